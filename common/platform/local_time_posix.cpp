// The local calendar through localtime_r.
#include "common/platform/local_time.h"

namespace kirv::platform {

bool LocalCalendar(std::time_t t, std::tm& out) { return localtime_r(&t, &out) != nullptr; }

}  // namespace kirv::platform
