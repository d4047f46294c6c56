// The job procedures of the cache load, refresh, reload notice and station
// message application.
#include "threads/background_jobs.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "cache/business.h"
#include "common/app_state.h"
#include "common/event_log.h"
#include "common/log.h"
#include "common/platform/process.h"
#include "common/text.h"
#include "db/sql_conn_pool.h"
#include "messaging/messaging_globals.h"
#include "messaging/secret_mask.h"

namespace kirv {
namespace {

int64_t Post(void (*procedure)(TJob&), int64_t delay_ms) {
  return GWorkers != nullptr ? GWorkers->Post(procedure, nullptr, delay_ms) : kJobRefused;
}

const char* OkErr(bool ok) { return ok ? "OK" : "Err"; }

std::mutex g_go_live_mutex;
TGoLiveSteps g_go_live;

TGoLiveSteps GoLiveSteps() {
  std::lock_guard<std::mutex> lock(g_go_live_mutex);
  return g_go_live;
}

// Whether a bind of the endpoint has failed since the last success: the
// warning is written at the first failure, not at every retry.
std::atomic<bool> g_pub_waits{false};
std::atomic<bool> g_pull_waits{false};

// The reason of the last failed first load warned about: a load that keeps
// failing for the same reason is warned about once, a new reason again.
std::mutex g_load_failure_mutex;
std::string g_load_failure;

void WarnLoadFailed(std::string reason) {
  if (reason.empty()) reason = "原因见 SQL.log";
  {
    std::lock_guard<std::mutex> lock(g_load_failure_mutex);
    if (g_load_failure == reason) return;
    g_load_failure = reason;
  }
  const std::string line =
      StrFmt("首次加载缓存失败 - %s (每 %d 秒重试)", reason.c_str(), static_cast<int>(kLoadCacheRetryDelayMs / 1000));
  LogTo(GSysLog, line, llWarning);
  ReportToEventLog(TEventTopic::FirstLoadFailed, platform::EventLogKind::Error, line);
}

void ForgetLoadFailure() {
  std::lock_guard<std::mutex> lock(g_load_failure_mutex);
  g_load_failure.clear();
}

// Binds one endpoint unless it is bound already; the seed's line for each
// attempt, and at the first failure a warning with the system's reason.
bool StartEndpoint(TZmqEndpoint* endpoint, const char* name, std::atomic<bool>& waits) {
  if (endpoint == nullptr) return false;
  if (endpoint->Active()) return true;
  std::string error;
  const bool started = endpoint->Start(&error);
  const int port = static_cast<int>(endpoint->Port());
  LogTo(GSysLog, StrFmt("ZeroMQ-%s Port:%d 启动 - %s", name, port, OkErr(started)));
  if (started) {
    if (waits.exchange(false)) LogTo(GSysLog, StrFmt("ZeroMQ-%s Port:%d 已绑定 - 不再重试", name, port), llWarning);
  } else if (!waits.exchange(true)) {
    const std::string line = StrFmt("ZeroMQ-%s Port:%d 绑定失败 - %s (每 %d 秒重试)", name, port, error.c_str(),
                                    static_cast<int>(kBindEndpointsRetryDelayMs / 1000));
    LogTo(GSysLog, line, llWarning);
    ReportToEventLog(TEventTopic::PortNotBound, platform::EventLogKind::Error, line);
  }
  return started;
}

// Binds the endpoints not bound yet, publish first, and switches the relay
// on once both are bound. While one is not, the next attempt is posted: a
// port another program holds at go-live is taken as soon as it is freed.
void StartStationMessaging(const TGoLiveSteps& steps) {
  const bool pub_started = StartEndpoint(GPubServer, "GPubServer", g_pub_waits);
  const bool pull_started = StartEndpoint(GPullServer, "GPullServer", g_pull_waits);
  if (pub_started && pull_started) {
    const bool active = steps.ActiveZeroMQThread && steps.ActiveZeroMQThread();
    LogTo(GSysLog, StrFmt("[通讯线程(ActiveZeroMQThread)] 激活 - %s", OkErr(active)));
  } else {
    LogTo(GSysLog, "[通讯线程(ActiveZeroMQThread)] 激活 - Fail");
    if (GPubServer != nullptr && GPullServer != nullptr && !GClosing.load())
      Post(DoBindStationEndpoints, kBindEndpointsRetryDelayMs);
  }
}

}  // namespace

void SetGoLiveSteps(TGoLiveSteps steps) {
  std::lock_guard<std::mutex> lock(g_go_live_mutex);
  g_go_live = std::move(steps);
}

int64_t PostLoadCacheFromDB(int64_t delay_ms) { return Post(DoLoadCacheFromDB, delay_ms); }

namespace {

// The job of a message in the cache's queue of relayed messages: the
// account's queue is applied in the order relayed.
void DoApplyRelayedFromZMQ(TJob& job) {
  if (GClosing.load() || GBusiness == nullptr || job.Data == nullptr) return;
  try {
    const std::string& text = job.Data->AsString();
    // Failed messages are logged where they are applied; what is left is
    // a load from the database that failed.
    if (!GBusiness->ApplyRelayedMessages(text)) LogTo(GSysLog, "账户缓存更新 Err - " + MaskSecretsForLog(text));
  } catch (const std::exception& e) {
    LogTo(GSysLog, StrFmt("DoUpdateCacheFromZMQ Err - %s", e.what()));
  }
}

}  // namespace

int64_t PostUpdateCacheFromZMQ(const std::string& message, bool relayed) {
  if (GWorkers == nullptr) return kJobRefused;
  return GWorkers->Post(relayed ? DoApplyRelayedFromZMQ : DoUpdateCacheFromZMQ, std::make_unique<TJobExtData>(message),
                        kUpdateCacheFromZMQDelayMs, TJobBound{kUpdateCacheFromZMQKind, kUpdateCacheFromZMQMaxPending});
}

void DoLoadCacheFromDB(TJob& /*job*/) {
  if (GClosing.load() || GBusiness == nullptr) return;
  LoadCacheAndGoLive([] { return GBusiness->LoadCacheListFromDB(); });
}

void LoadCacheAndGoLive(const std::function<bool()>& load) {
  bool loaded = false;
  try {
    loaded = load();
    platform::ReleaseFreeMemory();
    if (loaded) {
      LogTo(GSysLog, "DoLoadCacheFromDB - OK");
      ForgetLoadFailure();
      const TGoLiveSteps steps = GoLiveSteps();
      if (steps.ActiveTaskThread) {
        LogTo(GSysLog, StrFmt("[任务线程(ActiveTaskThread)] 激活 - %s", OkErr(steps.ActiveTaskThread())));
      }
      StartStationMessaging(steps);
      Post(DoNoticeStationReLoadCache, kNoticeStationDelayMs);
      Post(DoUpdateCacheFromDB, kUpdateCacheFirstDelayMs);
    } else {
      LogTo(GSysLog, "DoLoadCacheFromDB - Fail");
      WarnLoadFailed(GSQLPool != nullptr ? GSQLPool->LastError() : std::string());
      PostLoadCacheFromDB(kLoadCacheRetryDelayMs);
    }
  } catch (const std::exception& e) {
    LogTo(GSysLog, StrFmt("DoLoadCacheFromDB Err - %s", e.what()));
    if (!loaded) WarnLoadFailed(e.what());
    // A load that raised is tried again like one that failed; without this
    // the service would never go live until restarted.
    if (!loaded) PostLoadCacheFromDB(kLoadCacheRetryDelayMs);
  }
}

void DoBindStationEndpoints(TJob& /*job*/) {
  if (GClosing.load()) return;
  if (GPubServer != nullptr && GPubServer->Active() && GPullServer != nullptr && GPullServer->Active()) return;
  try {
    StartStationMessaging(GoLiveSteps());
  } catch (const std::exception& e) {
    LogTo(GSysLog, StrFmt("DoBindStationEndpoints Err - %s", e.what()));
    Post(DoBindStationEndpoints, kBindEndpointsRetryDelayMs);
  }
}

void DoUpdateCacheFromDB(TJob& /*job*/) {
  if (!GClosing.load() && GBusiness != nullptr) {
    try {
      GBusiness->UpdateCacheListFromDB();
      platform::ReleaseFreeMemory();
    } catch (const std::exception& e) {
      LogTo(GSysLog, StrFmt("DoUpdateCacheFromDB Err - %s", e.what()));
    }
  }
  // The next run is posted at the end of this one, so runs never overlap.
  // Once the service closes the chain ends here.
  int64_t handle = GClosing.load() ? kJobRefused : Post(DoUpdateCacheFromDB, kUpdateCacheIntervalMs);
  while (handle < 0 && !GClosing.load() && GWorkers != nullptr) {
    const double scale = GWorkers->DelayScale();
    std::this_thread::sleep_for(
        std::chrono::microseconds(static_cast<int64_t>(static_cast<double>(kUpdateCacheRepostWaitMs) * scale * 1000)));
    handle = Post(DoUpdateCacheFromDB, kUpdateCacheIntervalMs);
  }
}

void DoNoticeStationReLoadCache(TJob& /*job*/) {
  if (GBusiness == nullptr) {
    LogTo(GSysLog, "通知工作站更新缓存 GBusiness - 对象未创建");
    return;
  }
  const bool ok = GBusiness->NoticeStationReLoadCache();
  LogTo(GSysLog, StrFmt("通知工作站更新缓存(DoNoticeStationReLoadCache) - %s", ok ? "OK" : "Fail"));
}

void DoUpdateCacheFromZMQ(TJob& job) {
  if (GClosing.load() || GBusiness == nullptr) return;
  try {
    if (job.Data == nullptr) return;
    // The relay hands over trimmed texts; only another poster's needs a copy.
    const std::string& data = job.Data->AsString();
    const bool trimmed = !data.empty() && static_cast<unsigned char>(data.front()) > ' ' &&
                         static_cast<unsigned char>(data.back()) > ' ';
    const std::string copy = trimmed ? std::string() : Trim(data);
    const std::string& text = trimmed ? data : copy;
    if (text.empty()) return;
    if (!GBusiness->UpdateTransCacheFromZMQ(text)) LogTo(GSysLog, "账户缓存更新 Err - " + MaskSecretsForLog(text));
  } catch (const std::exception& e) {
    LogTo(GSysLog, StrFmt("DoUpdateCacheFromZMQ Err - %s", e.what()));
  }
}

}  // namespace kirv
