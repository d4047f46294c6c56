// The process and its threads on Windows.
#include "common/platform/process.h"

#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "common/platform/wide_path_win.h"
#include "common/text.h"

namespace kirv::platform {

namespace {

// One argument as the C runtime's command line parser gives it back:
// quoted when it holds blanks or quotes, with the backslashes before a quote
// doubled.
std::wstring QuotedArgument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

}  // namespace

int RunProgram(const std::vector<std::string>& argv) {
  if (argv.empty()) return -1;
  std::wstring command;
  for (const auto& arg : argv) command += (command.empty() ? L"" : L" ") + QuotedArgument(Widen(arg));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child)) {
    return -1;
  }
  CloseHandle(child.hThread);
  DWORD code = 0;
  const bool ended =
      WaitForSingleObject(child.hProcess, INFINITE) == WAIT_OBJECT_0 && GetExitCodeProcess(child.hProcess, &code) != 0;
  CloseHandle(child.hProcess);
  return ended ? static_cast<int>(code) : -1;
}

std::string ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(buf.size() * 2);
  }
  // The program splits folders at "/" on both platforms; Windows takes it too.
  std::string path = Narrow(buf);
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

uint64_t ResidentSetBytes() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) {
    throw std::runtime_error("cannot read the process memory counters");
  }
  return static_cast<uint64_t>(counters.WorkingSetSize);
}

// The C++ runtime's heap on Windows hands large free blocks back by itself;
// there is no arena to trim and no threshold to set.
void ReleaseFreeMemory() {}
void MapLargeBlocksApart() {}

uint64_t RaiseDescriptorLimit() { return kWantedDescriptors; }

bool DebugOutputEnabled() { return IsDebuggerPresent() != 0; }

void DebugOutput(std::string_view text) {
  if (!DebugOutputEnabled()) return;
  OutputDebugStringW(Widen(EchoLine(text)).c_str());
}

uint64_t CurrentThreadId() { return static_cast<uint64_t>(GetCurrentThreadId()); }

int CurrentProcessId() { return static_cast<int>(GetCurrentProcessId()); }

namespace {

// Thread descriptions exist from Windows 10 1607 on; the headers of the
// cross compiler do not declare them, so they are looked up in kernel32.
using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);

template <typename Function>
Function Kernel32Function(const char* name) {
  const HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  return kernel32 == nullptr ? nullptr
                             : reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(kernel32, name)));
}

}  // namespace

void SetCurrentThreadName(const char* name) {
  static const auto set = Kernel32Function<SetDescription>("SetThreadDescription");
  if (set == nullptr) return;
  char short_name[16] = {};
  std::strncpy(short_name, name, sizeof short_name - 1);
  set(GetCurrentThread(), Widen(short_name).c_str());
}

std::string CurrentThreadName() {
  static const auto get = Kernel32Function<GetDescription>("GetThreadDescription");
  PWSTR name = nullptr;
  if (get == nullptr || FAILED(get(GetCurrentThread(), &name)) || name == nullptr) return {};
  std::string out = Narrow(name);
  LocalFree(name);
  return out;
}

bool LowerCurrentThreadPriority() { return SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_LOWEST) != 0; }

}  // namespace kirv::platform
