// The shut-down's database watchdog.
#include "host/stop_watchdog.h"

#include "common/log.h"
#include "db/sql_conn_pool.h"

namespace kirv {

// Waits on its own thread for the destructor or the end of the grace period, whichever comes
// first, and cancels the pool's running statements in the second case.
TStopWatchdog::TStopWatchdog(std::chrono::milliseconds grace)
    : thread_([this, grace] {
        // thread_ is declared last, so the members used here already exist.
        std::unique_lock<std::mutex> lock(mutex_);
        if (wake_.wait_for(lock, grace, [this] { return done_; })) return;
        fired_ = true;
        lock.unlock();
        if (GSQLPool == nullptr) return;
        LogTo(GSysLog, "停止服务 - 数据库操作未及时结束, 取消正在执行的语句");
        GSQLPool->CancelRunning();
      }) {}

TStopWatchdog::~TStopWatchdog() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool TStopWatchdog::Fired() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fired_;
}

}  // namespace kirv
