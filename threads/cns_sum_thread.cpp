// TCnsSumThread: the polling gates of the two staging tables, one batch per
// stage, and the set-aside of refused records.
#include "threads/cns_sum_thread.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "cache/load_tables.h"
#include "common/date_time.h"
#include "common/figures.h"
#include "common/event_log.h"
#include "common/log.h"
#include "common/pub_func.h"
#include "common/text.h"
#include "db/result_table.h"
#include "db/sql_conn_pool.h"
#include "threads/staging_row_json.h"

namespace kirv {

namespace {

// The fixed texts that differ between the two stages; the formatted lines
// are written out at their call sites.
struct StageText {
  const char* table;
  const char* query;
  const char* procedure;
  const char* query_failed;
  const char* call_failed;
  const char* name;  // in the set-aside lines
};

// The service clock as milliseconds of local time: the marks and gates
// compare these.
int64_t NowMs() { return std::llround(NowDateTime() * kMsPerDay); }

constexpr StageText kStep2Text{
    "T_C_middle_Step1",
    " SELECT TOP 300 * FROM T_C_middle_Step1 ORDER BY fKeyID ",
    "UP_InsertOnLineRecord_Step2",
    "Step2 查询 T_C_middle_Step1 失败",
    "存储过程 UP_InsertOnLineRecord_Step2 调用异常",
    "Step2",
};

constexpr StageText kStep3Text{
    "T_C_middle_Step2",
    " SELECT TOP 300 * FROM T_C_middle_Step2 ORDER BY fKeyID ",
    "UP_InsertOnLineRecord_Step3",
    "Step3 查询 T_C_middle_Step2 失败",
    "存储过程 UP_InsertOnLineRecord_Step3 调用异常",
    "Step3",
};

std::string KeyList(const std::set<int64_t>& keys) {
  std::string list;
  for (const int64_t key : keys) {
    if (!list.empty()) list.push_back(',');
    list += std::to_string(key);
  }
  return list;
}

// The distinct cards (first) or accounts of the records set aside, quoted
// for an IN list; empty when there are none.
std::string OwnerList(const std::map<int64_t, std::pair<std::string, std::string>>& owners, bool cards) {
  std::set<std::string> values;
  for (const auto& [key, owner] : owners) {
    const std::string& value = cards ? owner.first : owner.second;
    if (!value.empty()) values.insert(value);
  }
  std::string list;
  for (const std::string& value : values) {
    if (!list.empty()) list.push_back(',');
    list += "'" + SqlQuoted(value) + "'";
  }
  return list;
}

// The condition that picks the records waiting behind those set aside: of
// one of their cards or one of their accounts. Empty when none can wait.
std::string WaitingCondition(const std::map<int64_t, std::pair<std::string, std::string>>& owners) {
  const std::string cards = OwnerList(owners, true);
  const std::string accounts = OwnerList(owners, false);
  std::string condition;
  // COALESCE: a NULL column must read as "not of these", never as unknown,
  // or the NOT of the poll's query would leave its record out too.
  if (!cards.empty()) condition = "COALESCE(fUserCardID, '') IN (" + cards + ")";
  if (!accounts.empty())
    condition += (condition.empty() ? "" : " OR ") + ("COALESCE(fAccountID, '') IN (" + accounts + ")");
  return condition;
}

// The poll's query: the shipped text while nothing is set aside, otherwise
// the same batch without the keys set aside and the records waiting behind
// them.
std::string PollQuery(const StageText& stage, const std::set<int64_t>& skipped,
                      const std::map<int64_t, std::pair<std::string, std::string>>& owners) {
  if (skipped.empty()) return stage.query;
  const std::string waiting = WaitingCondition(owners);
  return StrFmt(" SELECT TOP 300 * FROM %s WHERE fKeyID NOT IN (%s)%s ORDER BY fKeyID ", stage.table,
                KeyList(skipped).c_str(), waiting.empty() ? "" : (" AND NOT (" + waiting + ")").c_str());
}

// A text column of the current row; empty when blank, NULL or absent.
std::string OwnerField(const TResultTable& rows, std::string_view name) {
  const TField field = rows.FindField(name);
  if (!field.IsValid() || field.IsNull()) return std::string();
  std::string value = field.AsString();
  if (Trim(value).empty()) value.clear();
  return value;
}

// The card and the account a staging row names.
std::pair<std::string, std::string> RowOwner(const TResultTable& rows) {
  return {OwnerField(rows, "fUserCardID"), OwnerField(rows, "fAccountID")};
}

// One call of the stage's procedure for one record; False when the call
// itself failed (the pool logs why).
bool CallStageProcedure(TSQLConnPool& pool, const StageText& stage, int64_t key, std::string& result) {
  TDBParams params;
  // The key is passed whole: a key beyond the 32-bit range must reach the
  // procedure as itself, never as another record's key.
  params.Add("@KeyID", TSQLValue(key));
  params.Add("@Ret", 2);
  return pool.SQLExecPro(stage.procedure, params, result, true, false);
}

// Whether the database answers at all: tells a failure of the connection
// (nothing may be skipped for it) from a failure of one record's own call.
bool DatabaseAnswers(TSQLConnPool& pool) {
  TResultTable probe;
  return pool.SQLQuery("SELECT 1", probe, false);
}

// The failure lines of a record the procedure refused (a result other than "0").
void LogRefused(bool second, const TResultTable& rows, const std::string& result) {
  std::string error;
  const std::string json = StagingRowJson(rows, second, &error);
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
}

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
      FStep3Mark(FStep2Mark) {
  FSetAside2.retried_at = NowMs();
  FSetAside3.retried_at = FSetAside2.retried_at;
  WatchAs(TWatchedThread::PostProcessing);
}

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
    TSQLConnPool* const pool = GSQLPool;
    if (pool == nullptr) {
      LogTo(GSysLog, stage.query_failed, llEmergency);
      return false;
    }
    // The records set aside are older than the batch: tried first when due.
    RetrySetAside(second);
    TResultTable rows;
    FigureSet(TFigure::PostProcLastPollMs, FigureNowMs());
    const SetAside& aside = StageSetAside(second);
    if (!pool->SQLQuery(PollQuery(stage, aside.keys, aside.owners), rows, false)) {
      LogTo(GSysLog, stage.query_failed, llEmergency);
      return false;
    }
    if (rows.IsEmpty()) return true;

    std::string result;
    rows.First();
    fetched = rows.RecordCount();
    _NeedContinue = fetched == kBatchSize;
    for (; !rows.Eof() && !Terminated(); rows.Next()) {
      try {
        key = rows.FieldByName("fKeyID").AsInt64();
        // A record set aside in this batch holds up the later ones of its
        // card and account: they are read, but left for after it.
        if (!aside.owners.empty()) {
          const auto [card, account] = RowOwner(rows);
          if (Waits(aside, card, account)) {
            --fetched;
            continue;
          }
        }
        step = 1;
        if (!CallStageProcedure(*pool, stage, key, result)) {
          step = 2;
          LogTo(GSysLog, stage.call_failed, llEmergency);
          // The rest of the batch is left for the next poll, which starts
          // again at the lowest key, unless this record is now set aside.
          if (!SetAsideFailedRecord(second, rows, key)) return false;
          continue;
        }
        CallRan(second, key);
        if (result == "0") {
          step = 3;
          ++succeeded;
          FigureAdd(second ? TFigure::Step2Booked : TFigure::Step3Booked);
          continue;
        }
        step = 4;
        FigureAdd(second ? TFigure::Step2Refused : TFigure::Step3Refused);
        LogRefused(second, rows, result);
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

bool TCnsSumThread::SetAsideFailedRecord(bool second, const TResultTable& rows, int64_t key) {
  SetAside& aside = StageSetAside(second);
  // A stop cancels the call, and a database that is away fails every call:
  // neither says anything about the record, and nothing may be skipped.
  TSQLConnPool* const pool = GSQLPool;
  if (Terminated() || pool == nullptr || !DatabaseAnswers(*pool)) return false;
  if (aside.failing_key != key) {
    aside.failing_key = key;
    aside.failed_polls = 0;
  }
  if (++aside.failed_polls < kSetAsideAfterPolls || aside.keys.size() >= kMaxSetAside) return false;
  const int polls = aside.failed_polls;
  aside.failing_key.reset();
  aside.failed_polls = 0;
  aside.keys.insert(key);
  aside.owners[key] = RowOwner(rows);
  FigureSet(TFigure::RecordsSetAside, FSetAsideCount.fetch_add(1, std::memory_order_relaxed) + 1);
  // Once per setting aside: the record stays in its staging table for the
  // retry and for the operators, who find it by this line, which also says
  // how many records of the same cards and accounts now wait behind it.
  LogTo(GSysLog,
        StrFmt("%s流水搁置 - KeyID:%llu 连续%d次调用异常, 本步骤共搁置%d条, 同卡或同账户的后续流水等待%s条 - %s",
               (second ? kStep2Text : kStep3Text).name, static_cast<unsigned long long>(key), polls,
               static_cast<int>(aside.keys.size()), WaitingText(second).c_str(),
               StagingRowJson(rows, second, nullptr).c_str()),
        llEmergency);
  // The reason beside it: the call's own failure, as the driver gave it.
  std::string reason = pool->LastError();
  if (reason.empty()) reason = "原因见 SQL.log";
  const std::string line = StrFmt("%s流水搁置原因 - KeyID:%llu - %s", (second ? kStep2Text : kStep3Text).name,
                                  static_cast<unsigned long long>(key), reason.c_str());
  LogTo(GSysLog, line, llWarning);
  ReportToEventLog(TEventTopic::RecordSetAside, platform::EventLogKind::Warning, line);
  return true;
}

bool TCnsSumThread::Waits(const SetAside& aside, const std::string& card, const std::string& account) {
  for (const auto& [key, owner] : aside.owners) {
    if (!card.empty() && owner.first == card) return true;
    if (!account.empty() && owner.second == account) return true;
  }
  return false;
}

std::string TCnsSumThread::WaitingText(bool second) {
  const SetAside& aside = StageSetAside(second);
  const std::string waiting = WaitingCondition(aside.owners);
  if (waiting.empty()) return "0";
  TSQLConnPool* const pool = GSQLPool;
  TResultTable count;
  const std::string query =
      StrFmt(" SELECT COUNT(*) AS n FROM %s WHERE fKeyID NOT IN (%s) AND (%s) ",
             (second ? kStep2Text : kStep3Text).table, KeyList(aside.keys).c_str(), waiting.c_str());
  if (pool == nullptr || !pool->SQLQuery(query, count, false) || count.IsEmpty()) return "?";
  count.First();
  return std::to_string(count.FieldByName("n").AsInt64());
}

void TCnsSumThread::CallRan(bool second, int64_t key) {
  SetAside& aside = StageSetAside(second);
  if (aside.failing_key != key) return;
  aside.failing_key.reset();
  aside.failed_polls = 0;
}

void TCnsSumThread::RetrySetAside(bool second) {
  SetAside& aside = StageSetAside(second);
  if (aside.keys.empty()) return;
  const int64_t now = NowMs();
  // A retry time ahead of the clock comes from a clock set back: count the
  // hour again from now rather than wait for the clock to catch up.
  if (aside.retried_at > now) aside.retried_at = now;
  if (now - aside.retried_at < FTiming.SetAsideRetryMs) return;
  TSQLConnPool* const pool = GSQLPool;
  const StageText& stage = second ? kStep2Text : kStep3Text;
  TResultTable rows;
  const std::string query =
      StrFmt(" SELECT * FROM %s WHERE fKeyID IN (%s) ORDER BY fKeyID ", stage.table, KeyList(aside.keys).c_str());
  // Unread now, tried again at the next poll.
  if (pool == nullptr || !pool->SQLQuery(query, rows, false)) return;

  // A record no longer in its staging table has been dealt with elsewhere.
  std::set<int64_t> still;
  for (rows.First(); !rows.Eof(); rows.Next()) still.insert(rows.FieldByName("fKeyID").AsInt64());
  int tried = 0;
  int ran = 0;
  std::string result;
  // Records still set aside after this retry, in key order: a later one of
  // the same card or account waits behind them also here.
  SetAside failing;
  for (rows.First(); !rows.Eof() && !Terminated(); rows.Next()) {
    const int64_t key = rows.FieldByName("fKeyID").AsInt64();
    const auto owner = RowOwner(rows);
    if (Waits(failing, owner.first, owner.second)) continue;
    ++tried;
    if (!CallStageProcedure(*pool, stage, key, result)) {
      LogTo(GSysLog, stage.call_failed, llEmergency);
      failing.owners[key] = owner;
      // The database went away: the rest waits for the next poll.
      if (!DatabaseAnswers(*pool)) break;
      continue;
    }
    ++ran;
    still.erase(key);
    if (result != "0") LogRefused(second, rows, result);
  }
  if (rows.Eof() || Terminated()) aside.retried_at = now;
  const int left = static_cast<int>(aside.keys.size() - still.size());
  FigureSet(TFigure::RecordsSetAside, FSetAsideCount.fetch_sub(left, std::memory_order_relaxed) - left);
  aside.keys.swap(still);
  for (auto it = aside.owners.begin(); it != aside.owners.end();)
    it = aside.keys.count(it->first) != 0 ? std::next(it) : aside.owners.erase(it);
  LogTo(GSysLog, StrFmt("%s搁置流水重试%d条, 其中调用成功%d条, 仍搁置%d条", stage.name, tried, ran,
                        static_cast<int>(aside.keys.size())));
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
