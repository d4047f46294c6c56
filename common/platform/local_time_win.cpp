// The local calendar through the runtime's localtime_s.
#include "common/platform/local_time.h"

namespace kirv::platform {

bool LocalCalendar(std::time_t t, std::tm& out) { return localtime_s(&out, &t) == 0; }

}  // namespace kirv::platform
