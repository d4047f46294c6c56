// TAppFactory: the start-up and shut-down sequences of the application.
#include "host/app_factory.h"

#include "common/log.h"
#include "host/app_run.h"

namespace kirv {

TAppFactory* GAppFactory = nullptr;
std::atomic<bool> GClosing{false};

TAppFactory::TAppFactory() {
  GClosing = false;
  FAppRun = std::make_unique<TAppRunClass>();
  GAppRun = FAppRun.get();
}

TAppFactory::~TAppFactory() {
  GClosing = true;
  try {
    GAppRun = nullptr;
    FAppRun.reset();
  } catch (...) {
    // Shut-down goes on whatever a step raised; the factory is freed anyway.
  }
}

bool TAppFactory::Factory(std::string& error) {
  if (GAppRun == nullptr || !GAppRun->InitGlobalParam()) {
    error = "初始化错误- 系统参数";
    return false;
  }
  return true;
}

}  // namespace kirv
