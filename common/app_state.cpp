// The application-wide state.
#include "common/app_state.h"

namespace kirv {

TAppRunBase* GAppRun = nullptr;
std::atomic<bool> GClosing{false};

}  // namespace kirv
