// Thread keys: their destructor runs on the ending thread for each non-null
// value.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>

#include "common/platform/thread_end.h"

namespace kirv::platform {

ThreadEndSlot::ThreadEndSlot(Release release) {
  pthread_key_t key;
  // A process has over a hundred keys and uses a handful: running out is a
  // fault of the program, not a condition to carry on from.
  if (pthread_key_create(&key, release) != 0) {
    std::fputs("no thread key left\n", stderr);
    std::abort();
  }
  key_ = key;
}

void* ThreadEndSlot::Get() const { return pthread_getspecific(static_cast<pthread_key_t>(key_)); }

void ThreadEndSlot::Set(void* value) { pthread_setspecific(static_cast<pthread_key_t>(key_), value); }

}  // namespace kirv::platform
