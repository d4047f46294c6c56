// Per-thread objects released when their thread ends, on every platform.
// A C++ thread_local object with a destructor is not safe on Windows:
// mingw's emulated thread storage that holds the object is released before
// the object's destructor runs at the thread's end. Here the object lives
// on the heap, the thread keeps only a pointer to it, and the platform calls
// back at the thread's end: thread_end_posix.cpp through a thread key,
// thread_end_win.cpp through fiber-local storage.
//
//   static platform::ThreadOwned<Buffer> buffers;  // one per process
//   Buffer& mine = buffers.Get();                  // this thread's, made on first use
#pragma once

#include <memory>

namespace kirv::platform {

// One pointer per thread. When a thread that holds a non-null pointer ends,
// `release` is called with it on that thread. A slot lives as long as the
// process (the threads' values may outlive any owner): make it static.
// Get and Set are safe from any thread; each touches only its own value.
class ThreadEndSlot {
 public:
  using Release = void (*)(void* value);
  explicit ThreadEndSlot(Release release);
  ThreadEndSlot(const ThreadEndSlot&) = delete;
  ThreadEndSlot& operator=(const ThreadEndSlot&) = delete;

  void* Get() const;
  // Stores the calling thread's pointer; the one it replaces is not released.
  void Set(void* value);

 private:
  unsigned long key_ = 0;
};

// A T per thread, made by its default constructor on the thread's first
// Get and destroyed on that thread when it ends.
template <class T>
class ThreadOwned {
 public:
  ThreadOwned() : slot_([](void* value) { std::unique_ptr<T> ended(static_cast<T*>(value)); }) {}

  T& Get() {
    if (void* value = slot_.Get()) return *static_cast<T*>(value);
    auto made = std::make_unique<T>();
    slot_.Set(made.get());
    return *made.release();
  }

 private:
  ThreadEndSlot slot_;
};

}  // namespace kirv::platform
