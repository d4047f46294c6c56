// TAppRunClass: configuration, log levels and the status text.
#include "host/app_run.h"

#include <exception>

#include "cache/business.h"
#include "cache/purse_codes.h"
#include "common/app_paths.h"
#include "common/job_pool.h"
#include "common/log.h"
#include "common/pub_func.h"
#include "common/text.h"
#include "host/config_check.h"
#include "threads/thread_progress.h"
#include "threads/background_jobs.h"
#include "threads/cns_sum_thread.h"
#include "threads/relay_thread.h"
#include "threads/task_thread.h"

namespace kirv {

namespace {

// One worker thread's piece of the status text.
std::string ThreadInfo(const char* name, const TBaseThread* thread) {
  if (thread == nullptr) return StrFmt("%s - 未创建", name);
  return StrFmt("%s - 状态 %s 循环 %llu 次", name, thread->IsLive() ? "OK" : "Err",
                static_cast<unsigned long long>(thread->LoopCount()));
}

// Terminates a worker thread, waits until its body has ended, empties the
// field and frees the thread.
template <class T>
void StopThread(std::unique_ptr<T>& field) {
  if (field == nullptr) return;
  field->Terminate();
  field->WaitFor();
  std::unique_ptr<T> thread = std::move(field);
}

}  // namespace

TAppRunClass::TAppRunClass() {
  FFileVer = GetFileVersionText();
  LogTo(GSysLog, StrFmt("一卡通服务(联机写卡) 版本 - %s", FFileVer.c_str()));
  LoadRunPara();
  // Said while the log still has its initial level, so that every mistake is
  // kept whatever level the file sets (without a file, level 0).
  LogSystemIniMistakes(FindIniFile());
  // SQL.log keeps its own level; the other three follow the configuration.
  const auto level = static_cast<uint8_t>(FRunPara.iLogLevel);
  for (THSLog* log : {GSysLog, GDbgLog, GZmqLog}) {
    if (log != nullptr) log->SetLevel(level);
  }
  if (FRunPara.fTestDelayScale < 1.0) {
    if (GWorkers != nullptr) GWorkers->SetDelayScale(FRunPara.fTestDelayScale);
    LogTo(GSysLog, StrFmt("测试设置 [TEST] DelayScale=%g - 后台作业的等待按此比例缩短", FRunPara.fTestDelayScale),
          llWarning);
  }
  FCOMPos = std::make_unique<TCOMPos>();
}

TAppRunClass::~TAppRunClass() {
  // The threads use the cache and the endpoints: they end before anything
  // they use goes.
  DestroyThread();
  FCOMPos.reset();
  FreeBusiness();
}

bool TAppRunClass::ActiveCommService() {
  if (FCommService != nullptr) FCommService->Start();
  return true;
}

bool TAppRunClass::UnActiveCommService() {
  if (FCommService != nullptr) {
    std::unique_ptr<TCommService> service = std::move(FCommService);
    service->Stop();
  }
  return true;
}

bool TAppRunClass::LoadRunPara() { return LoadRunParaFromFile(FindIniFile(), FRunPara); }

bool TAppRunClass::InitGlobalParam() {
  FRunPara.iComport = 0;
  return true;
}

bool TAppRunClass::InitDBOBJ() {
  if (FBusiness != nullptr) return true;
  try {
    auto business = std::make_unique<TBusiness>();
    business->SetRefreshMode(FRunPara.iRefreshMode == 1 ? TBusiness::TRefreshMode::kChangedOnly
                                                        : TBusiness::TRefreshMode::kFullSweep);
    // The result is not needed here: every refresh loads the table again.
    business->PurseCodes().LoadFromDB();
    FBusiness = std::move(business);
    GBusiness = FBusiness.get();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool TAppRunClass::InitThread(bool ASub) {
  try {
    CreateZeroMQThread();
    if (FCnsSumThread == nullptr) {
      TCnsSumThread::Timing timing;
      timing.FirstPollDelayMs =
          static_cast<int64_t>(static_cast<double>(timing.FirstPollDelayMs) * FRunPara.fTestDelayScale);
      FCnsSumThread = StartThread<TCnsSumThread>(ASub, timing);
    }
    if (FTaskThread == nullptr) FTaskThread = StartThread<TTaskThread>(true);
    // The first load binds the endpoints and wakes the threads once the
    // cache holds the accounts: what waking them takes is handed over first.
    SetGoLiveSteps({[this] { return ActiveTaskThread(); }, [this] { return ActiveZeroMQThread(); }});
    PostLoadCacheFromDB(kLoadCacheFirstDelayMs);
    LogTo(GSysLog, "投递 加载缓存线程 DoLoadCacheFromDB - OK");
    return true;
  } catch (const std::exception& e) {
    LogTo(GSysLog, StrFmt("InitThread Err - %s", e.what()));
    return false;
  }
}

bool TAppRunClass::DestroyThread() {
  // No job runs any more (the factory has cleared the pool): nothing can
  // wake a thread that is about to go.
  SetGoLiveSteps({});
  try {
    // Each thread ends its current pass (a post-processing batch after its
    // current record) before the next one is asked to stop.
    DestroyZeroMQThread();
    StopThread(FCnsSumThread);
    StopThread(FTaskThread);
    return true;
  } catch (const std::exception& e) {
    LogTo(GSysLog, StrFmt("DestroyThread Err - %s", e.what()));
    return false;
  }
}

void TAppRunClass::CreateZeroMQThread() {
  if (FZeroMQThread == nullptr) FZeroMQThread = StartThread<TZeroMQThread>(true);
}

void TAppRunClass::DestroyZeroMQThread() {
  if (FZeroMQThread == nullptr) return;
  FZeroMQThread->Terminate();
  FZeroMQThread->WaitFor();
  std::unique_ptr<TZeroMQThread> thread = std::move(FZeroMQThread);
  thread.reset();
}

void TAppRunClass::FreeBusiness() {
  GBusiness = nullptr;
  FBusiness.reset();
}

bool TAppRunClass::ActiveTaskThread() {
  try {
    if (FTaskThread == nullptr) return false;
    FTaskThread->Goon();
    return true;
  } catch (const std::exception& e) {
    LogTo(GSysLog, StrFmt("[任务线程激活](ActiveTaskThread)异常 - %s", e.what()));
    return false;
  }
}

bool TAppRunClass::ActiveZeroMQThread() {
  try {
    if (FZeroMQThread == nullptr) return false;
    FZeroMQThread->Goon();
    return true;
  } catch (const std::exception& e) {
    LogTo(GSysLog, StrFmt("[ZeroMQ线程激活](ActiveZeroMQThread)异常 - %s", e.what()));
    return false;
  }
}

std::string TAppRunClass::ZeroMQThreadInfo() const {
  if (FZeroMQThread == nullptr) return "FZeroMQThread - 未创建";
  return StrFmt("FZeroMQThread - 状态 %s 循环 %llu 次 转发量 %llu 次", FZeroMQThread->IsLive() ? "OK" : "Err",
                static_cast<unsigned long long>(FZeroMQThread->LoopCount()),
                static_cast<unsigned long long>(FZeroMQThread->ForwardCount()));
}

std::string MemoryStatusText(uint64_t bytes) {
  return StrFmt("内存占用: %.2f M", static_cast<double>(bytes) / 1048576.0);
}

std::string TAppRunClass::GetThreadsInfo(const std::string& sSeparator) const {
  std::string info;
  uint64_t bytes = 0;
  try {
    bytes = GetProcessMemoryUsed();
  } catch (...) {
    // An unreadable figure shows as zero rather than losing the status line.
  }
  info += MemoryStatusText(bytes) + sSeparator;
  info += ZeroMQThreadInfo() + sSeparator;
  info += ThreadInfo("FCnsSumThread", FCnsSumThread.get()) + sSeparator;
  info += ThreadInfo("FTaskThread", FTaskThread.get()) + sSeparator;
  // What the watchdog found: the thread that keeps systemd's watchdog from
  // being told all is well.
  for (size_t k = 0; k < kWatchedThreadCount; ++k) {
    const auto thread = static_cast<TWatchedThread>(k);
    if (ThreadProgress(thread).stuck.load(std::memory_order_relaxed))
      info += StrFmt("看门狗 - 线程 %s 停止运行", WatchedThreadName(thread)) + sSeparator;
  }
  return info;
}

}  // namespace kirv
