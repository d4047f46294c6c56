// The local calendar of a time: the zone rules of the system (TZ and the
// zone database on Linux, the time zone settings on Windows). Safe from any
// thread.
#pragma once

#include <ctime>

namespace kirv::platform {

// Fills `out` with the local calendar time of `t`; False when the system
// cannot (a time outside its range).
bool LocalCalendar(std::time_t t, std::tm& out);

}  // namespace kirv::platform
