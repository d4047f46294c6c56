// The asynchronous file writer behind THSLog. Callers only copy the raw line
// into a queue of fixed-size byte chunks under a short lock (a chunk is never
// reallocated, so a long queue costs a caller nothing); the writer thread
// takes the whole queue at once, formats and encodes the lines as UTF-16LE
// into one buffer and writes it with few system calls, rolling the file over
// at a day change and at the size limit. Control characters in a line's text
// are escaped there too, so that every line of the file is one call.
#include "common/log_writer.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/app_paths.h"
#include "common/date_time.h"
#include "common/log_compressor.h"
#include "common/log_day_file.h"
#include "common/platform/process.h"
#include "common/text.h"

namespace kirv {
namespace {

// What the queue holds in front of each line's text.
struct RecordHead {
  SysTime::rep time;  // posting time on the service clock
  uint64_t thread_id;
  uint32_t length;  // bytes of text that follow
  uint8_t level;
};

// The encoded buffer goes to the disk at this size even within one batch.
constexpr size_t kWriteChunk = 1 << 20;
// A burst can leave the encoding buffer large; give the memory back above this.
constexpr size_t kKeepCapacity = 16u << 20;
// Queue chunks: their size, and how many emptied ones are kept for reuse
// (reused memory is already mapped, so a caller meets no page fault).
constexpr size_t kQueueChunk = 256 * 1024;
constexpr size_t kSpareChunks = 64;
// Lines gather this long before the writer takes them, so that a caller
// rarely has to wake it (a wake-up is a system call on the caller's time)...
constexpr auto kNap = std::chrono::milliseconds(10);
// ...unless this much is queued already.
constexpr size_t kWakeBytes = kQueueChunk;

static_assert(std::endian::native == std::endian::little, "the widening below writes little-endian units");

// Spreads four ASCII bytes into four UTF-16LE code units (8 bytes).
inline uint64_t Widen4(uint64_t v) {
  v = (v | (v << 16)) & 0x0000FFFF0000FFFFull;
  return (v | (v << 8)) & 0x00FF00FF00FF00FFull;
}

// Widens ASCII bytes to UTF-16LE, eight at a time: this and the copy into
// the file are most of the writer's work.
void AppendAsciiUtf16LE(std::string& out, const char* ascii, size_t n) {
  const size_t at = out.size();
  out.resize(at + 2 * n);
  char* p = out.data() + at;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, ascii + i, 8);
    const uint64_t lo = Widen4(v & 0xFFFFFFFFull);
    const uint64_t hi = Widen4(v >> 32);
    std::memcpy(p + 2 * i, &lo, 8);
    std::memcpy(p + 2 * i + 8, &hi, 8);
  }
  for (; i < n; ++i) {
    p[2 * i] = ascii[i];
    p[2 * i + 1] = '\0';
  }
}

// UTF-16LE of a UTF-8 text: runs of ASCII (nearly all of a log line) are
// widened in one pass; the rest goes through AppendUtf16LE (U+FFFD for
// ill-formed bytes). Cutting at ASCII bytes changes nothing, as no UTF-8
// sequence holds one.
void AppendTextUtf16LE(std::string& out, std::string_view text) {
  const char* s = text.data();
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    size_t j = i;
    for (uint64_t v; j + 8 <= n; j += 8) {
      std::memcpy(&v, s + j, 8);
      if ((v & 0x8080808080808080ull) != 0) break;
    }
    while (j < n && static_cast<unsigned char>(s[j]) < 0x80) ++j;
    AppendAsciiUtf16LE(out, s + i, j - i);
    size_t k = j;
    while (k < n && static_cast<unsigned char>(s[k]) >= 0x80) ++k;
    if (k > j) AppendUtf16LE(out, text.substr(j, k - j));
    i = k;
  }
}

char* PutTwo(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10 % 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

}  // namespace

struct LogFileWriter::Impl {
  Impl(std::string folder, const std::string& file_name, uint64_t limit)
      : size_limit(limit), file(std::move(folder), file_name, compressor) {}

  void Run();
  void WriteBatch(const std::string& records);
  const LocalTime& LocalOf(SysTime::rep time);
  bool OpenFile(int day_key, std::string& error);
  void AppendLine(const RecordHead& head, std::string_view text);
  void WriteOut();
  void NoteError(const std::string& error);

  // Shared with the posting threads; guarded by `mutex`.
  std::mutex mutex;
  std::condition_variable wake;     // the writer sleeps here
  std::condition_variable written;  // Flush waits here
  std::vector<std::string> queue;   // chunks of RecordHead + text, one after another
  std::vector<std::string> spare;   // emptied chunks, capacity kept
  size_t queued_bytes = 0;
  uint64_t posted = 0;  // lines queued so far
  uint64_t done = 0;    // lines handed to the file so far
  int flush_waiters = 0;
  bool waiting = false;  // the writer waits for `wake` (napping or asleep)
  bool asleep = false;   // ...and only a notify brings it back
  bool stopping = false;

  // The writer thread's own (the constructor's before the thread starts).
  const uint64_t size_limit;
  LogCompressor compressor;  // declared before `file`: outlives it
  LogDayFile file;
  int current_day = 0;     // day of the last file opened
  std::string out;         // encoded lines not yet written
  uint64_t out_lines = 0;  // lines in `out`
  std::string escaped;     // a line's text with its control characters escaped
  std::vector<std::string> batch;
  SysTime::rep cached_second = LLONG_MIN;
  LocalTime cached_local;
  int cached_day = 0;

  // For other threads' questions; guarded by `info_mutex`.
  mutable std::mutex info_mutex;
  std::string current_path;
  std::string last_error;

  // Written by the writer thread, read by any.
  std::atomic<uint64_t> lines_written{0};
  std::atomic<uint64_t> lines_dropped{0};
  std::atomic<uint64_t> bytes_written{0};
  std::atomic<uint64_t> roll_overs{0};

  std::thread thread;
};

LogFileWriter::LogFileWriter(const std::string& file_name, const THSLog::Options& options) {
  std::string folder = options.folder.empty() ? TAppPara::AppPath() + "log/" : options.folder;
  if (folder.back() != '/') folder.push_back('/');
  impl_ = std::make_unique<Impl>(folder, file_name, options.size_limit);
  // The file is opened here, on the creating thread, so that a log that
  // cannot write stops the start instead of failing quietly later.
  const LocalTime now = NowLocal();
  const int today = DayKeyOf(now.year, now.month, now.day);
  std::string error;
  if (!impl_->OpenFile(today, error)) throw std::runtime_error(error);
  impl_->current_day = today;
  impl_->thread = std::thread([d = impl_.get()] { d->Run(); });
}

LogFileWriter::~LogFileWriter() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->stopping = true;
    impl_->waiting = false;
  }
  impl_->wake.notify_one();
  impl_->thread.join();
  // Members go now: the file is closed, then the compressor finishes the
  // files it was handed.
}

void LogFileWriter::Post(std::string_view text, TQLogLevel level) {
  Impl& d = *impl_;
  RecordHead head{};
  head.thread_id = platform::CurrentThreadId();
  head.length = static_cast<uint32_t>(std::min<size_t>(text.size(), UINT32_MAX));
  head.level = level;
  const size_t need = sizeof head + head.length;
  bool wake_writer = false;
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    if (d.stopping) return;
    if (d.queue.empty() || d.queue.back().capacity() - d.queue.back().size() < need) {
      if (!d.spare.empty() && need <= kQueueChunk) {
        d.queue.push_back(std::move(d.spare.back()));
        d.spare.pop_back();
      } else {
        d.queue.emplace_back();
        d.queue.back().reserve(std::max(need, kQueueChunk));
      }
    }
    std::string& chunk = d.queue.back();
    // Read under the lock so that the queue is in time order and a day
    // change is seen once, not back and forth between racing threads.
    head.time = ServiceClock::Now().time_since_epoch().count();
    chunk.append(reinterpret_cast<const char*>(&head), sizeof head);
    chunk.append(text.data(), head.length);
    d.queued_bytes += need;
    ++d.posted;
    if (d.waiting && (d.asleep || d.queued_bytes >= kWakeBytes)) {
      d.waiting = false;
      wake_writer = true;
    }
  }
  if (wake_writer) d.wake.notify_one();
}

void LogFileWriter::Flush() {
  Impl& d = *impl_;
  std::unique_lock<std::mutex> lock(d.mutex);
  const uint64_t target = d.posted;
  if (d.done >= target) return;
  ++d.flush_waiters;
  if (d.waiting) {
    d.waiting = false;
    d.wake.notify_one();
  }
  d.written.wait(lock, [&] { return d.done >= target; });
  --d.flush_waiters;
}

std::string LogFileWriter::CurrentFileName() const {
  std::lock_guard<std::mutex> lock(impl_->info_mutex);
  return impl_->current_path;
}

TLogFigures LogFileWriter::Figures() const {
  TLogFigures f;
  f.lines_written = impl_->lines_written.load(std::memory_order_relaxed);
  f.lines_dropped = impl_->lines_dropped.load(std::memory_order_relaxed);
  f.bytes_written = impl_->bytes_written.load(std::memory_order_relaxed);
  f.roll_overs = impl_->roll_overs.load(std::memory_order_relaxed);
  return f;
}

std::string LogFileWriter::LastError() const {
  std::lock_guard<std::mutex> lock(impl_->info_mutex);
  return impl_->last_error;
}

void LogFileWriter::Impl::Run() {
  platform::SetCurrentThreadName("log-writer");
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    if (!stopping && flush_waiters == 0 && queued_bytes < kWakeBytes) {
      waiting = true;
      wake.wait_for(lock, kNap, [&] { return !waiting; });
    }
    while (queue.empty() && !stopping) {
      waiting = true;
      asleep = true;
      wake.wait(lock, [&] { return !waiting; });
    }
    waiting = false;
    asleep = false;
    if (queue.empty()) break;  // stopping, and every line is written
    batch.swap(queue);
    queued_bytes = 0;
    const uint64_t upto = posted;
    lock.unlock();
    try {
      for (const std::string& chunk : batch) WriteBatch(chunk);
      WriteOut();
      if (out.capacity() > kKeepCapacity) out.shrink_to_fit();
      if (escaped.capacity() > kKeepCapacity) std::string().swap(escaped);
    } catch (const std::exception& e) {
      // Out of memory while encoding: these lines are lost, the log goes on.
      lines_dropped.fetch_add(out_lines, std::memory_order_relaxed);
      out_lines = 0;
      out.clear();
      NoteError(e.what());
    }
    std::vector<std::string> freed;  // released outside the lock
    lock.lock();
    done = upto;
    written.notify_all();
    for (std::string& chunk : batch) {
      if (spare.size() < kSpareChunks && chunk.capacity() >= kQueueChunk && chunk.capacity() < 2 * kQueueChunk) {
        chunk.clear();
        spare.push_back(std::move(chunk));
      } else {
        freed.push_back(std::move(chunk));
      }
    }
    batch.clear();
    if (!freed.empty()) {
      lock.unlock();
      freed.clear();
      lock.lock();
    }
  }
}

const LocalTime& LogFileWriter::Impl::LocalOf(SysTime::rep time) {
  using namespace std::chrono;
  const SysTime at{SysTime::duration(time)};
  const auto second = floor<seconds>(at);
  if (second.time_since_epoch().count() != cached_second) {
    cached_second = second.time_since_epoch().count();
    cached_local = ToLocalTime(second);
    cached_day = DayKeyOf(cached_local.year, cached_local.month, cached_local.day);
  }
  cached_local.millisecond = static_cast<int>(duration_cast<milliseconds>(at - second).count());
  return cached_local;
}

void LogFileWriter::Impl::WriteBatch(const std::string& records) {
  bool cannot_open = false;  // try to open once per chunk, not once per line
  size_t pos = 0;
  while (pos + sizeof(RecordHead) <= records.size()) {
    RecordHead head;
    std::memcpy(&head, records.data() + pos, sizeof head);
    pos += sizeof head;
    const std::string_view text(records.data() + pos, head.length);
    pos += head.length;
    const LocalTime& t = LocalOf(head.time);
    const int day = cached_day;
    if (!file.IsOpen() || file.DayKey() != day) {
      if (file.IsOpen()) {
        WriteOut();
        file.RollOver();
        roll_overs.fetch_add(1, std::memory_order_relaxed);
      }
      std::string error;
      if (cannot_open || !OpenFile(day, error)) {
        if (!cannot_open) NoteError(error);
        cannot_open = true;
        lines_dropped.fetch_add(1, std::memory_order_relaxed);
        continue;  // the line is lost; the next batch tries again
      }
      if (day != current_day) {
        const std::string mark = StrFmt("[%04d-%02d-%02d]\r\n", t.year, t.month, t.day);
        AppendAsciiUtf16LE(out, mark.data(), mark.size());
        current_day = day;
      }
    }
    AppendLine(head, text);
    if (file.Size() + out.size() >= size_limit) {
      // The line that reached the limit stays in this file; the next line
      // starts a new one.
      WriteOut();
      file.RollOver();
      roll_overs.fetch_add(1, std::memory_order_relaxed);
      std::string error;
      if (!OpenFile(day, error)) {
        NoteError(error);
        cannot_open = true;
      }
    } else if (out.size() >= kWriteChunk) {
      WriteOut();
    }
  }
}

bool LogFileWriter::Impl::OpenFile(int day_key, std::string& error) {
  if (!file.Open(day_key, error)) return false;
  std::lock_guard<std::mutex> lock(info_mutex);
  current_path = file.Path();
  return true;
}

void LogFileWriter::Impl::AppendLine(const RecordHead& head, std::string_view text) {
  // "[mm-dd hh:nn:ss.zzz][tid][TAG]:"
  const LocalTime& t = cached_local;
  char buf[96];
  char* p = buf;
  *p++ = '[';
  p = PutTwo(p, t.month);
  *p++ = '-';
  p = PutTwo(p, t.day);
  *p++ = ' ';
  p = PutTwo(p, t.hour);
  *p++ = ':';
  p = PutTwo(p, t.minute);
  *p++ = ':';
  p = PutTwo(p, t.second);
  *p++ = '.';
  *p++ = static_cast<char>('0' + t.millisecond / 100);
  p = PutTwo(p, t.millisecond % 100);
  *p++ = ']';
  *p++ = '[';
  char digits[24];
  int n = 0;
  uint64_t id = head.thread_id;
  do {
    digits[n++] = static_cast<char>('0' + id % 10);
    id /= 10;
  } while (id != 0);
  while (n > 0) *p++ = digits[--n];
  *p++ = ']';
  const char* tag = LevelTag(static_cast<TQLogLevel>(head.level));
  const size_t tag_len = std::strlen(tag);
  std::memcpy(p, tag, tag_len);
  p += tag_len;
  *p++ = ':';
  AppendAsciiUtf16LE(out, buf, static_cast<size_t>(p - buf));
  // One call is one line: a logged text cannot end the line early, forge a
  // record of its own or steer the terminal of whoever reads the file.
  if (HasLineControls(text)) {
    escaped.clear();
    AppendLineControlsEscaped(escaped, text);
    text = escaped;
  }
  AppendTextUtf16LE(out, text);
  AppendAsciiUtf16LE(out, "\r\n", 2);
  ++out_lines;
}

void LogFileWriter::Impl::WriteOut() {
  if (out.empty()) return;
  std::string error;
  // A failed write loses these lines; the writer notes why and goes on.
  if (file.Write(out.data(), out.size(), error)) {
    lines_written.fetch_add(out_lines, std::memory_order_relaxed);
    bytes_written.fetch_add(out.size(), std::memory_order_relaxed);
  } else {
    lines_dropped.fetch_add(out_lines, std::memory_order_relaxed);
    NoteError(file.Path() + ": " + error);
  }
  out_lines = 0;
  out.clear();
}

void LogFileWriter::Impl::NoteError(const std::string& error) {
  platform::DebugOutput(error);
  std::lock_guard<std::mutex> lock(info_mutex);
  last_error = error;
}

}  // namespace kirv
