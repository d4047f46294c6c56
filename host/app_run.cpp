// TAppRunClass: configuration, log levels and the status text.
#include "host/app_run.h"

#include "common/app_paths.h"
#include "common/log.h"
#include "common/pub_func.h"
#include "common/text.h"

namespace kirv {

TAppRunClass::TAppRunClass() {
  FFileVer = GetFileVersionText();
  LogTo(GSysLog, StrFmt("一卡通服务(联机写卡) 版本 - %s", FFileVer.c_str()));
  LoadRunPara();
  // SQL.log keeps its own level; the other three follow the configuration.
  const auto level = static_cast<uint8_t>(FRunPara.iLogLevel);
  for (THSLog* log : {GSysLog, GDbgLog, GZmqLog}) {
    if (log != nullptr) log->SetLevel(level);
  }
  FCOMPos = std::make_unique<TCOMPos>();
}

TAppRunClass::~TAppRunClass() { FCOMPos.reset(); }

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

bool TAppRunClass::ActiveTaskThread() { return false; }

bool TAppRunClass::ActiveZeroMQThread() { return false; }

std::string TAppRunClass::GetThreadsInfo(const std::string& sSeparator) const {
  std::string info;
  double megabytes = 0;
  try {
    megabytes = GetProcessMemoryUsed() / 1048576.0;
  } catch (...) {
    // An unreadable figure shows as zero rather than losing the status line.
  }
  info += StrFmt("内存占用: %.2f M", megabytes) + sSeparator;
  info += "FZeroMQThread - 未创建" + sSeparator;
  info += "FCnsSumThread - 未创建" + sSeparator;
  info += "FTaskThread - 未创建" + sSeparator;
  return info;
}

}  // namespace kirv
