// The job procedures of the cache load, refresh, reload notice and station
// message application.
#include "threads/background_jobs.h"

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "cache/business.h"
#include "common/app_state.h"
#include "common/log.h"
#include "common/platform/process.h"
#include "common/text.h"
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

// Binds the two endpoints, publish first, and switches the relay on when
// both are bound. A failed bind is not retried: the relay then stays paused
// for the life of the process while the cache work goes on.
void StartStationMessaging(const TGoLiveSteps& steps) {
  bool pub_started = false;
  if (GPubServer != nullptr) {
    pub_started = GPubServer->Start();
    LogTo(GSysLog,
          StrFmt("ZeroMQ-GPubServer Port:%d 启动 - %s", static_cast<int>(GPubServer->Port()), OkErr(pub_started)));
  }
  bool pull_started = false;
  if (GPullServer != nullptr) {
    pull_started = GPullServer->Start();
    LogTo(GSysLog,
          StrFmt("ZeroMQ-GPullServer Port:%d 启动 - %s", static_cast<int>(GPullServer->Port()), OkErr(pull_started)));
  }
  if (pub_started && pull_started) {
    const bool active = steps.ActiveZeroMQThread && steps.ActiveZeroMQThread();
    LogTo(GSysLog, StrFmt("[通讯线程(ActiveZeroMQThread)] 激活 - %s", OkErr(active)));
  } else {
    LogTo(GSysLog, "[通讯线程(ActiveZeroMQThread)] 激活 - Fail");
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
      const TGoLiveSteps steps = GoLiveSteps();
      if (steps.ActiveTaskThread) {
        LogTo(GSysLog, StrFmt("[任务线程(ActiveTaskThread)] 激活 - %s", OkErr(steps.ActiveTaskThread())));
      }
      StartStationMessaging(steps);
      Post(DoNoticeStationReLoadCache, kNoticeStationDelayMs);
      Post(DoUpdateCacheFromDB, kUpdateCacheFirstDelayMs);
    } else {
      LogTo(GSysLog, "DoLoadCacheFromDB - Fail");
      PostLoadCacheFromDB(kLoadCacheRetryDelayMs);
    }
  } catch (const std::exception& e) {
    LogTo(GSysLog, StrFmt("DoLoadCacheFromDB Err - %s", e.what()));
    // A load that raised is tried again like one that failed; without this
    // the service would never go live until restarted.
    if (!loaded) PostLoadCacheFromDB(kLoadCacheRetryDelayMs);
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
