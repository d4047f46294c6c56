// TAppRunClass: configuration, log levels and the status text.
#include "host/app_run.h"

#include <exception>

#include "cache/business.h"
#include "cache/purse_codes.h"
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
}

TAppRunClass::~TAppRunClass() { FreeBusiness(); }

bool TAppRunClass::LoadRunPara() { return LoadRunParaFromFile(FindIniFile(), FRunPara); }

bool TAppRunClass::InitGlobalParam() {
  FRunPara.iComport = 0;
  return true;
}

bool TAppRunClass::InitDBOBJ() {
  if (FBusiness != nullptr) return true;
  try {
    auto business = std::make_unique<TBusiness>();
    // The result is not needed here: every refresh loads the table again.
    business->PurseCodes().LoadFromDB();
    FBusiness = std::move(business);
    GBusiness = FBusiness.get();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void TAppRunClass::FreeBusiness() {
  GBusiness = nullptr;
  FBusiness.reset();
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
