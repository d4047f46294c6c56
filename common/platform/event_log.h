// The system's event log, where a site's monitoring looks for a service's
// failures. Windows: entries in the Application log under the source the
// service registers (its own name). Linux: nothing; the journal already
// holds the service's output and the system log its lines.
#pragma once

#include <string>
#include <string_view>

namespace kirv::platform {

enum class EventLogKind { Information, Warning, Error };

// Opens the source `source` for the entries that follow. Called once at
// start, before any thread writes; a second call replaces the first.
void OpenServiceEventLog(const std::string& source);
// Closes the source; later entries are dropped. Idempotent.
void CloseServiceEventLog();
// Whether an entry written now would reach the log.
bool ServiceEventLogOpen();
// Writes one entry of UTF-8 `text`. Nothing when the log is not open or the
// system refuses it: an entry never fails what it reports. Any thread.
void WriteEventLogEntry(EventLogKind kind, std::string_view text);

}  // namespace kirv::platform
