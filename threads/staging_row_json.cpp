#include "threads/staging_row_json.h"

#include <exception>

#include "common/date_time.h"
#include "common/pub_func.h"
#include "db/result_table.h"
#include "messaging/message_json_writer.h"

namespace kirv {
namespace {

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
    {"fFlowType", Conv::Integer},
    {"fRecType", Conv::Integer},
    {"fUserCardID", Conv::Text},
    {"fPosID", Conv::Integer},
    {"fCreateTime", Conv::DateTime},
    {"fRecvTime", Conv::DateTime},
    {"fAmount", Conv::Float},
    {"fDiscount", Conv::Float},
    {"fSourceID", Conv::Integer},
    {"fTaskID", Conv::Integer},
    {"fOperID", Conv::Integer},
    {"fFee1", Conv::Float},
    {"fFee2", Conv::Float},
    {"fFee3", Conv::Float},
    {"fFee4", Conv::Float},
    {"fOffTranNo", Conv::Integer},
    {"fPosTranNo", Conv::Integer},
    {"fPosOffTranNo", Conv::Integer},
    {"ffRecKey", Conv::Text},
    {"ffExternalOrder", Conv::Text},
    {"fOldMoney", Conv::Float},
    {"fBalance", Conv::Float},
    {"fStationID", Conv::Text},
    {"fMealID", Conv::Text},
    {"fAccountID", Conv::Text},
    {"fLimitCountEnabled", Conv::Boolean},
    {"fIsRepeatWater", Conv::Integer},
    {"fIsPendingConsRec", Conv::Integer},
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

}  // namespace kirv
