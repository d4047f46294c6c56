// TCnsSumThread: the polling gates of the two staging tables, one batch per
// stage, and the failure JSON of a refused record.
#include "threads/cns_sum_thread.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <string>

#include "common/date_time.h"
#include "common/log.h"
#include "common/pub_func.h"
#include "common/text.h"
#include "db/result_table.h"
#include "db/sql_conn_pool.h"
#include "messaging/message_json_writer.h"

namespace kirv {

namespace {

// The fixed texts that differ between the two stages; the formatted lines
// are written out at their call sites.
struct StageText {
  const char* query;
  const char* procedure;
  const char* query_failed;
  const char* call_failed;
  bool step2_flags;  // the row JSON ends with the two Step2 flags
};

// The service clock as milliseconds of local time: the marks and gates
// compare these.
int64_t NowMs() { return std::llround(NowDateTime() * kMsPerDay); }

// The JSON of a refused record is built in the writer's indented layout
// (CR LF, two blanks per level) and then squeezed by CompactJsonText, which
// is what makes the logged text single-line; doing it the same way keeps a
// text value's double blanks squeezed exactly as in the lines the card
// system's operators already search.
class IndentedObject {
 public:
  IndentedObject() : text_("{") {}
  std::string& Member(const char* name) {
    text_.append(members_++ == 0 ? "\r\n  " : ",\r\n  ");
    AppendJsonString(text_, name);
    text_.push_back(':');
    return text_;
  }
  std::string Finish() {
    if (members_ > 0) text_.append("\r\n");
    text_.push_back('}');
    return CompactJsonText(text_);
  }

 private:
  std::string text_;
  int members_ = 0;
};

enum class Conv { Integer, Text, DateTime, Float, Boolean };

struct ColumnSpec {
  const char* name;
  Conv conv;
};

// The staging row's columns in the order of the failure JSON; the last two
// only for Step2 rows.
constexpr ColumnSpec kRowColumns[] = {
    {"fFlowType", Conv::Integer},     {"fRecType", Conv::Integer},       {"fUserCardID", Conv::Text},
    {"fPosID", Conv::Integer},        {"fCreateTime", Conv::DateTime},   {"fRecvTime", Conv::DateTime},
    {"fAmount", Conv::Float},         {"fDiscount", Conv::Float},        {"fSourceID", Conv::Integer},
    {"fTaskID", Conv::Integer},       {"fOperID", Conv::Integer},        {"fFee1", Conv::Float},
    {"fFee2", Conv::Float},           {"fFee3", Conv::Float},            {"fFee4", Conv::Float},
    {"fOffTranNo", Conv::Integer},    {"fPosTranNo", Conv::Integer},     {"fPosOffTranNo", Conv::Integer},
    {"ffRecKey", Conv::Text},         {"ffExternalOrder", Conv::Text},   {"fOldMoney", Conv::Float},
    {"fBalance", Conv::Float},        {"fStationID", Conv::Text},        {"fMealID", Conv::Text},
    {"fAccountID", Conv::Text},       {"fLimitCountEnabled", Conv::Boolean},
    {"fIsRepeatWater", Conv::Integer}, {"fIsPendingConsRec", Conv::Integer},
};
constexpr int kStep3Columns = 26;
constexpr int kStep2Columns = 28;

void AppendValue(std::string& out, const TField& field, Conv conv) {
  switch (conv) {
    case Conv::Integer: AppendJsonInt(out, field.AsInteger()); break;
    case Conv::Text: AppendJsonString(out, field.AsString()); break;
    case Conv::DateTime: AppendJsonString(out, FormatDateTimeMs(DecodeDateTime(field.AsDateTime()))); break;
    case Conv::Float: AppendJsonDouble(out, field.AsFloat()); break;
    case Conv::Boolean: out.append(field.AsBoolean() ? "true" : "false"); break;
  }
}

}  // namespace

std::string StagingRowJson(const TResultTable& rows, bool with_step2_flags, std::string* error) {
  IndentedObject json;
  const int count = with_step2_flags ? kStep2Columns : kStep3Columns;
  try {
    for (int i = 0; i < count; ++i) {
      // The column is looked up before the member is opened, so a missing
      // column leaves no half-written member behind.
      const TField field = rows.FieldByName(kRowColumns[i].name);
      std::string value;
      AppendValue(value, field, kRowColumns[i].conv);
      json.Member(kRowColumns[i].name).append(value);
    }
  } catch (const std::exception& e) {
    if (error != nullptr) *error = e.what();
  }
  return json.Finish();
}

namespace {

constexpr StageText kStep2Text{
    " SELECT TOP 300 * FROM T_C_middle_Step1 ORDER BY fKeyID ",
    "UP_InsertOnLineRecord_Step2",
    "Step2 查询 T_C_middle_Step1 失败",
    "存储过程 UP_InsertOnLineRecord_Step2 调用异常",
    true,
};

constexpr StageText kStep3Text{
    " SELECT TOP 300 * FROM T_C_middle_Step2 ORDER BY fKeyID ",
    "UP_InsertOnLineRecord_Step3",
    "Step3 查询 T_C_middle_Step2 失败",
    "存储过程 UP_InsertOnLineRecord_Step3 调用异常",
    false,
};

}  // namespace

TCnsSumThread::TCnsSumThread(bool _Sub) : TCnsSumThread(_Sub, Timing{}) {}

TCnsSumThread::TCnsSumThread(bool _Sub, const Timing& timing)
    : TBaseThread(_Sub),
      TPauseFlag(_Sub),
      FTiming(timing),
      // The first poll of each table waits for the rest of the service to
      // come up. Taken here rather than when the body starts, which follows
      // at once, so that the delay counts from a moment the creator knows.
      FStep2Mark(NowMs() + timing.FirstPollDelayMs),
      FStep3Mark(FStep2Mark) {}

TCnsSumThread::~TCnsSumThread() { StopBody(); }

bool TCnsSumThread::Step2(bool& _NeedContinue) { return RunStage(true, _NeedContinue); }

bool TCnsSumThread::Step3(bool& _NeedContinue) { return RunStage(false, _NeedContinue); }

bool TCnsSumThread::RunStage(bool second, bool& _NeedContinue) {
  const StageText& stage = second ? kStep2Text : kStep3Text;
  _NeedContinue = false;
  int fetched = 0;
  int succeeded = 0;
  int step = 0;
  // The key of the row being handled; a row whose key cannot be read shows
  // the previous row's key, as its step number shows the previous row's step.
  int64_t key = 0;
  try {
    TResultTable rows;
    TSQLConnPool* const pool = GSQLPool;
    if (pool == nullptr || !pool->SQLQuery(stage.query, rows, false)) {
      LogTo(GSysLog, stage.query_failed, llEmergency);
      return false;
    }
    if (rows.IsEmpty()) return true;

    TDBParams params;
    std::string result;
    rows.First();
    fetched = rows.RecordCount();
    _NeedContinue = fetched == kBatchSize;
    for (; !rows.Eof() && !Terminated(); rows.Next()) {
      try {
        // The key is read whole: a key beyond the 32-bit range must reach the
        // procedure as itself, never as another record's key.
        key = rows.FieldByName("fKeyID").AsInt64();
        params.Clear();
        params.Add("@KeyID", TSQLValue(key));
        params.Add("@Ret", 2);
        step = 1;
        if (!pool->SQLExecPro(stage.procedure, params, result, true, false)) {
          // The database refused the call itself: the rest of the batch is
          // left for the next poll, which starts again at the lowest key.
          step = 2;
          LogTo(GSysLog, stage.call_failed, llEmergency);
          return false;
        }
        if (result == "0") {
          step = 3;
          ++succeeded;
          continue;
        }
        step = 4;
        std::string error;
        const std::string json = StagingRowJson(rows, stage.step2_flags, &error);
        if (!error.empty()) {
          LogTo(GSysLog,
                second ? StrFmt("Step2处理失败 JSON失败 - %s", error.c_str())
                       : StrFmt("Step3处理失败 JSON失败 - %s", error.c_str()),
                llEmergency);
        }
        LogTo(GSysLog,
              second ? StrFmt("Step2处理失败 结果[%s] - %s", result.c_str(), json.c_str())
                     : StrFmt("Step3处理失败 结果[%s] - %s", result.c_str(), json.c_str()),
              llEmergency);
      } catch (const std::exception& e) {
        const auto shown = static_cast<unsigned long long>(key);
        LogTo(GSysLog,
              second ? StrFmt("Step2处理过程中出现错误 step:%d - KeyID:%llu %s", step, shown, e.what())
                     : StrFmt("Step3处理过程中出现错误 - KeyID:%llu %s", shown, e.what()),
              llEmergency);
      }
    }
    LogTo(GSysLog, second ? StrFmt("Step2流水处理完成，本次处理流水条数%d,其中成功%d", fetched, succeeded)
                          : StrFmt("Step3流水处理完成，本次处理流水条数%d,其中成功%d", fetched, succeeded));
    return true;
  } catch (const std::exception& e) {
    LogTo(GSysLog, second ? StrFmt("Step2 程序异常 - %s", e.what()) : StrFmt("Step3 程序异常 - %s", e.what()),
          llEmergency);
    return false;
  }
}

void TCnsSumThread::Execute() {
  int64_t& mark2 = FStep2Mark;
  int64_t& mark3 = FStep3Mark;
  bool continue2 = false;
  bool continue3 = false;

  // One gate: polls when the mark is more than `interval` seconds behind,
  // and moves the mark unless the batch was full.
  auto gate = [this](int64_t& mark, uint16_t interval, bool& more, bool second) {
    const int64_t now = NowMs();
    // A mark further ahead than the start delay can only come from a clock
    // set back (a correction, or the end of summer time): start the gap
    // again from now, or the staging tables would wait until the clock has
    // caught up with the old time.
    if (mark - now > std::max<int64_t>(FTiming.FirstPollDelayMs, 0)) mark = now;
    if ((now - mark) / 1000 <= interval) return;
    try {
      const bool ok = second ? Step2(more) : Step3(more);
      if (!(ok && more)) mark = NowMs();
    } catch (const std::exception& e) {
      LogTo(GSysLog, second ? StrFmt("TCnsSumThread - Step2 Err %s", e.what())
                            : StrFmt("TCnsSumThread - Step3 Err %s", e.what()));
    }
  };

  while (!Terminated()) {
    if (Paused()) {
      Sleep(FTiming.PausedSleepMs);
      continue;
    }
    gate(mark2, FStep2Interval, continue2, true);
    // Step3 waits while Step2 keeps finding full batches: the third stage
    // takes what the second one hands on.
    if (!continue2) {
      gate(mark3, FStep3Interval, continue3, false);
    }
    PassDone();
    Sleep(FTiming.PassDelayMs);
  }
}

}  // namespace kirv
