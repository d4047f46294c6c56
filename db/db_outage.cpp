// The outage record and its two lines.
#include "db/db_outage.h"

#include <chrono>
#include <utility>

#include "common/event_log.h"
#include "common/log.h"
#include "common/text.h"

namespace kirv {
namespace {

// Steady time, so setting the machine's clock does not change an outage's measured length.
int64_t SteadyNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

TDbOutage::TDbOutage(std::function<int64_t()> now_ms) : now_ms_(now_ms ? std::move(now_ms) : SteadyNowMs) {}

void TDbOutage::NoteUnreachable(const std::string& message) {
  const int64_t now = now_ms_();
  std::string warning;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    last_error_ = message;
    // Only the first failure sets the start; repeated ones leave it alone, so the length counts
    // from the beginning.
    if (!unreachable_) {
      unreachable_ = true;
      warned_ = false;
      since_ms_ = now;
    }
    // No timer runs: the warning waits for a failure at 180000 ms or later. From a start at 0, a
    // failure at 179999 returns here and one at 200000 warns with 3 minutes.
    if (warned_ || now - since_ms_ < kWarnAfterMs) return;
    // Set under the lock, so of several threads failing together only one writes the warning.
    warned_ = true;
    warning = StrFmt("数据库连接中断已超过 %lld 分钟 - %s", static_cast<long long>((now - since_ms_) / 60000),
                     message.c_str());
  }
  // Outside the lock: the log's writer may wait on the disk.
  LogTo(GSysLog, warning, llWarning);
  ReportToEventLog(TEventTopic::DatabaseLost, platform::EventLogKind::Error, warning);
}

void TDbOutage::NoteFailure(const std::string& message) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The outage state stays as it is: this neither starts an outage nor ends one.
  last_error_ = message;
}

void TDbOutage::NoteReachable() {
  const int64_t now = now_ms_();
  std::string line;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!unreachable_) return;
    unreachable_ = false;
    // A short outage ends silently, since no warning needs an answer.
    if (!warned_) return;
    line = StrFmt("数据库连接恢复 - 中断 %lld 分钟", static_cast<long long>((now - since_ms_) / 60000));
  }
  LogTo(GSysLog, line, llWarning);
  ReportToEventLog(TEventTopic::DatabaseBack, platform::EventLogKind::Information, line);
}

std::string TDbOutage::LastError() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_error_;
}

bool TDbOutage::Unreachable() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return unreachable_;
}

}  // namespace kirv
