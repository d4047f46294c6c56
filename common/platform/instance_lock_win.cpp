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
  // opens the existing one (ERROR_ALREADY_EXISTS) and ends.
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
