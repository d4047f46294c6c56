// Linux: the journal and the system log already say what the event log
// would, so nothing is written.
#include "common/platform/event_log.h"

namespace kirv::platform {

void OpenEventLog(const std::string& /*source*/) {}
void CloseEventLog() {}
bool EventLogOpen() { return false; }
void WriteEventLogEntry(EventLogKind /*kind*/, std::string_view /*text*/) {}

}  // namespace kirv::platform
