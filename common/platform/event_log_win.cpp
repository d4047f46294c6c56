// Windows: RegisterEventSourceW/ReportEventW on the Application log. No
// message file is registered, so the Event Viewer shows each entry's text
// after its note that the description could not be found; the text itself
// is complete and is what monitoring tools read.
#include "common/platform/event_log.h"

#include <windows.h>

#include <mutex>

#include "common/platform/wide_path_win.h"

namespace kirv::platform {
namespace {

std::mutex g_mutex;  // guards g_source against a close during a write
HANDLE g_source = nullptr;

// The one event identifier the service writes under: what differs between
// entries is their type and text.
constexpr DWORD kEventId = 1000;

WORD EventType(EventLogKind kind) {
  switch (kind) {
    case EventLogKind::Error: return EVENTLOG_ERROR_TYPE;
    case EventLogKind::Warning: return EVENTLOG_WARNING_TYPE;
    case EventLogKind::Information: break;
  }
  return EVENTLOG_INFORMATION_TYPE;
}

}  // namespace

void OpenServiceEventLog(const std::string& source) {
  HANDLE opened = RegisterEventSourceW(nullptr, Widen(source).c_str());
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_source != nullptr) DeregisterEventSource(g_source);
  g_source = opened;
}

void CloseServiceEventLog() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_source != nullptr) DeregisterEventSource(g_source);
  g_source = nullptr;
}

bool ServiceEventLogOpen() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_source != nullptr;
}

void WriteEventLogEntry(EventLogKind kind, std::string_view text) {
  const std::wstring wide = Widen(text);
  LPCWSTR strings[] = {wide.c_str()};
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_source == nullptr) return;
  ReportEventW(g_source, EventType(kind), 0, kEventId, nullptr, 1, 0, strings, nullptr);
}

}  // namespace kirv::platform
