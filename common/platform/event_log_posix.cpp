// Linux: the journal and the system log already say what the event log
// would, so nothing is written.
#include "common/platform/event_log.h"

namespace kirv::platform {

void OpenServiceEventLog(const std::string& /*source*/) {}
void CloseServiceEventLog() {}
bool ServiceEventLogOpen() { return false; }
void WriteEventLogEntry(EventLogKind /*kind*/, std::string_view /*text*/) {}

}  // namespace kirv::platform
