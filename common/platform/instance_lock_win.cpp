// The single-instance lock on Windows: a named mutex. The system closes the
// handle when the process ends, so the name lives exactly as long as one
// copy runs.
#include "common/platform/instance_lock.h"

#include <windows.h>

#include "common/platform/wide_path_win.h"

namespace kirv::platform {

struct SingleInstanceLock::Impl {
  HANDLE mutex = nullptr;
};

SingleInstanceLock::SingleInstanceLock() : impl_(std::make_unique<Impl>()) {}

SingleInstanceLock::~SingleInstanceLock() {
  if (impl_->mutex != nullptr) CloseHandle(impl_->mutex);
}

bool SingleInstanceLock::Acquire(const std::string& name, const std::string& /*folder*/) {
  // The mutex is created unowned: its existence is the lock. A second copy
  // opens the existing one (ERROR_ALREADY_EXISTS) and ends. It has the
  // creator's default security, not a NULL DACL: with no DACL any account
  // could change the mutex's security or owner. A copy of another account
  // that may not open it is refused (no handle) and ends alike.
  HANDLE mutex = CreateMutexW(nullptr, FALSE, Widen(name).c_str());
  if (mutex == nullptr) return false;
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    return false;
  }
  impl_->mutex = mutex;
  return true;
}

}  // namespace kirv::platform
