// Fiber-local storage: its callback runs on the ending thread for each
// non-null value, and needs none of the C++ runtime's per-thread storage.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "common/platform/thread_end.h"

namespace kirv::platform {

ThreadEndSlot::ThreadEndSlot(Release release) {
  // The callback's calling convention is the system's; on x64 it is the one
  // every function has.
  const DWORD index = FlsAlloc(reinterpret_cast<PFLS_CALLBACK_FUNCTION>(release));
  // A process has over a thousand slots and uses a handful: running out is
  // a fault of the program, not a condition to carry on from.
  if (index == FLS_OUT_OF_INDEXES) {
    std::fputs("no fiber-local slot left\n", stderr);
    std::abort();
  }
  key_ = index;
}

void* ThreadEndSlot::Get() const { return FlsGetValue(static_cast<DWORD>(key_)); }

void ThreadEndSlot::Set(void* value) { FlsSetValue(static_cast<DWORD>(key_), value); }

}  // namespace kirv::platform
