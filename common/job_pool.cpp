// The job pool: a ready queue served by worker threads, and a timer thread
// that moves delayed jobs into the ready queue when they fall due and adds a
// worker when a ready job has waited too long. One lock guards both queues
// and the worker list; jobs run outside it.
#include "common/job_pool.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <system_error>

#include "common/log.h"
#include "common/platform/process.h"
#include "common/text.h"

namespace kirv {

TYXDWorkers* GWorkers = nullptr;

namespace {

std::unique_ptr<TYXDWorkers> g_workers_owner;

size_t DefaultMaxWorkers() {
  const size_t processors = std::max<size_t>(1, std::thread::hardware_concurrency());
  return processors * 2 + 1;
}

}  // namespace

void CreateWorkers(const TYXDWorkers::Options& options) {
  FreeWorkers();
  g_workers_owner = std::make_unique<TYXDWorkers>(options);
  GWorkers = g_workers_owner.get();
}

void FreeWorkers() {
  // Shut down while still reachable: a running job may test GWorkers and post;
  // such a post is refused instead of reaching a freed pool.
  if (g_workers_owner) g_workers_owner->Shutdown();
  GWorkers = nullptr;
  g_workers_owner.reset();
}

TYXDWorkers::TYXDWorkers() : TYXDWorkers(Options{}) {}

TYXDWorkers::TYXDWorkers(const Options& options)
    : FMinWorkers(std::max<size_t>(1, options.min_workers)),
      FMaxWorkers(std::max(FMinWorkers, options.max_workers ? options.max_workers : DefaultMaxWorkers())),
      FIdleTimeout(options.idle_timeout),
      FDelayScale(options.delay_scale >= 0 ? options.delay_scale : 0) {
  std::lock_guard<std::mutex> lock(FLock);
  for (size_t i = 0; i < FMinWorkers; ++i) StartWorker();
  FTimer = std::thread(&TYXDWorkers::TimerLoop, this);
}

TYXDWorkers::~TYXDWorkers() { Shutdown(); }

int64_t TYXDWorkers::Post(TJobProc procedure, std::unique_ptr<TJobExtData> data, int64_t delay_ms) {
  return Enqueue(std::move(procedure), std::move(data), delay_ms, nullptr);
}

int64_t TYXDWorkers::Post(TJobProc procedure, std::unique_ptr<TJobExtData> data, int64_t delay_ms,
                          const TJobBound& bound) {
  return Enqueue(std::move(procedure), std::move(data), delay_ms, &bound);
}

int64_t TYXDWorkers::Enqueue(TJobProc procedure, std::unique_ptr<TJobExtData> data, int64_t delay_ms,
                             const TJobBound* bound) {
  // Take the time first: "no earlier than the delay after the call".
  const Clock::time_point called = Clock::now();
  std::unique_lock<std::mutex> lock(FLock);
  if (FRefusing) return kJobRefused;  // `data` is freed on return
  Job job;
  if (bound != nullptr && !bound->kind.empty()) {
    auto it = FPendingByKind.find(std::string(bound->kind));
    if (it == FPendingByKind.end()) it = FPendingByKind.emplace(std::string(bound->kind), 0).first;
    if (it->second >= bound->max_pending) return kJobRefusedFull;
    ++it->second;
    job.pending = &it->second;
  }
  job.handle = FNextHandle++;
  job.procedure = std::move(procedure);
  job.data = std::move(data);
  // Capped at about 30 years so that no delay overflows the clock.
  constexpr double kLongestDelayUs = 1e15;
  const double scaled_us =
      std::min(kLongestDelayUs, std::max<double>(0, static_cast<double>(delay_ms)) * FDelayScale * 1000.0);
  const auto delay = std::chrono::microseconds(static_cast<int64_t>(std::ceil(scaled_us)));
  job.due = called + delay;
  const int64_t handle = job.handle;
  if (delay.count() <= 0) {
    job.due = called;
    MakeReady(std::move(job));
  } else {
    const bool earliest = FDelayed.empty() || job.due < FDelayed.begin()->first;
    const Clock::time_point due = job.due;
    FDelayed.emplace(due, std::move(job));
    if (earliest) FTimerWake.notify_one();
  }
  return handle;
}

void TYXDWorkers::MakeReady(Job job) {
  FReady.push_back(std::move(job));
  if (FReady.size() <= FIdle) {
    FJobReady.notify_one();
  } else if (FReady.size() == FIdle + 1) {
    // The first job more than the idle workers can take: the timer watches
    // how long the ready jobs wait. (The difference between ready jobs and
    // idle workers grows only here, one at a time, so it passes this point.)
    FJobReady.notify_one();
    FTimerWake.notify_one();
  }
}

TYXDWorkers::Clock::time_point TYXDWorkers::TimerDue() const {
  Clock::time_point due = FDelayed.empty() ? Clock::time_point::max() : FDelayed.begin()->first;
  if (!FReady.empty()) {
    size_t live = 0;
    for (const Worker& w : FWorkers) live += w.finished ? 0 : 1;
    if (live < FMaxWorkers) due = std::min(due, FReady.front().due + kGrowAfter);
  }
  return due;
}

void TYXDWorkers::StartWorker() {
  // Ended workers are joined before a new one starts, so at most
  // FMaxWorkers thread objects ever wait to be joined.
  ReapFinishedWorkers();
  FWorkers.emplace_back();
  Worker* w = &FWorkers.back();
  try {
    w->thread = std::thread(&TYXDWorkers::WorkerLoop, this, w);
  } catch (const std::system_error& e) {
    // Out of threads: the job waits for a running worker instead. Only the
    // first workers, started by the constructor, let the failure through.
    FWorkers.pop_back();
    LogTo(GSysLog, StrFmt("TYXDWorkers Worker Err - %s", e.what()));
    if (FWorkers.empty()) throw;
    return;
  }
  w->id = w->thread.get_id();
}

void TYXDWorkers::ReapFinishedWorkers() {
  // A finished worker set its flag under the lock and only returns after
  // that, so joining it here, under the lock, cannot block on the lock.
  for (auto it = FWorkers.begin(); it != FWorkers.end();) {
    if (it->finished) {
      it->thread.join();
      it = FWorkers.erase(it);
    } else {
      ++it;
    }
  }
}

void TYXDWorkers::DropJob(Job& job) {
  if (job.pending != nullptr && *job.pending > 0) --*job.pending;
  job.pending = nullptr;
}

void TYXDWorkers::WorkerLoop(Worker* self) {
  platform::SetCurrentThreadName("job-worker");
  std::unique_lock<std::mutex> lock(FLock);
  while (!FStopping) {
    if (!FReady.empty()) {
      Job job = std::move(FReady.front());
      FReady.pop_front();
      DropJob(job);
      self->running_epoch = FEpoch;
      ++FBusy;
      lock.unlock();
      RunJob(job);
      // The job's data is freed here, before the job counts as finished, so a
      // Clear that waited for it finds nothing of it left.
      job = Job{};
      lock.lock();
      self->running_epoch = 0;
      --FBusy;
      FJobDone.notify_all();
      continue;
    }
    ++FIdle;
    size_t live = 0;
    for (const Worker& w : FWorkers) live += w.finished ? 0 : 1;
    if (live > FMinWorkers) {
      const bool woken = FJobReady.wait_for(lock, FIdleTimeout, [this] { return FStopping || !FReady.empty(); });
      --FIdle;
      if (!woken) {
        // Recount: another worker may have ended meanwhile.
        live = 0;
        for (const Worker& w : FWorkers) live += w.finished ? 0 : 1;
        if (live > FMinWorkers) {
          self->finished = true;
          return;
        }
      }
    } else {
      FJobReady.wait(lock, [this] { return FStopping || !FReady.empty(); });
      --FIdle;
    }
  }
}

void TYXDWorkers::RunJob(Job& job) {
  TJob view;
  view.Handle = job.handle;
  view.Data = job.data.get();
  view.Workers = this;
  // A job that throws is logged and ends there; its worker carries on.
  try {
    job.procedure(view);
  } catch (const std::exception& e) {
    LogTo(GSysLog, StrFmt("TYXDWorkers Job %lld Err - %s", static_cast<long long>(job.handle), e.what()));
  } catch (...) {
    LogTo(GSysLog, StrFmt("TYXDWorkers Job %lld Err - %s", static_cast<long long>(job.handle), "unknown exception"));
  }
}

void TYXDWorkers::TimerLoop() {
  platform::SetCurrentThreadName("job-timer");
  std::unique_lock<std::mutex> lock(FLock);
  Clock::time_point last_round{};
  while (!FStopping) {
    const Clock::time_point due = TimerDue();
    if (due == Clock::time_point::max()) {
      FTimerWake.wait(lock);
      continue;
    }
    // Not sooner than the slack after the previous round: jobs falling due
    // meanwhile are taken together.
    const Clock::time_point wake = std::max(due, last_round + kTimerSlack);
    if (Clock::now() < wake) {
      FTimerWake.wait_until(lock, wake);
      continue;
    }
    const Clock::time_point now = Clock::now();
    last_round = now;
    while (!FDelayed.empty() && FDelayed.begin()->first <= now) {
      Job job = std::move(FDelayed.begin()->second);
      FDelayed.erase(FDelayed.begin());
      job.due = now;
      MakeReady(std::move(job));
    }
    // A ready job that has waited kGrowAfter with no idle worker: one more
    // worker, up to the bound; the next round looks again.
    if (!FReady.empty() && FIdle == 0 && now - FReady.front().due >= kGrowAfter) {
      size_t live = 0;
      for (const Worker& w : FWorkers) live += w.finished ? 0 : 1;
      if (live < FMaxWorkers) StartWorker();
    }
  }
}

void TYXDWorkers::Clear(bool wait_running) {
  std::list<Job> dropped;
  {
    std::unique_lock<std::mutex> lock(FLock);
    const uint64_t epoch = ++FEpoch;
    dropped.splice(dropped.end(), FReady);
    for (auto& entry : FDelayed) dropped.push_back(std::move(entry.second));
    FDelayed.clear();
    for (auto& entry : FPendingByKind) entry.second = 0;
    FTimerWake.notify_one();
    if (wait_running) {
      const std::thread::id me = std::this_thread::get_id();
      FJobDone.wait(lock, [&] {
        for (const Worker& w : FWorkers)
          if (w.running_epoch != 0 && w.running_epoch < epoch && w.id != me) return false;
        return true;
      });
    }
  }
  // The dropped jobs' procedures and data are freed outside the lock.
}

void TYXDWorkers::Shutdown() {
  {
    std::lock_guard<std::mutex> lock(FLock);
    if (FStopping) return;
    for (const Worker& w : FWorkers)
      if (w.id == std::this_thread::get_id()) throw std::logic_error("TYXDWorkers shut down from its own job");
    FRefusing = true;
  }
  Clear(true);
  std::list<Worker> workers;
  {
    std::lock_guard<std::mutex> lock(FLock);
    FStopping = true;
    workers.splice(workers.end(), FWorkers);
    FJobReady.notify_all();
    FTimerWake.notify_all();
  }
  for (Worker& w : workers) w.thread.join();
  if (FTimer.joinable()) FTimer.join();
}

void TYXDWorkers::SetDelayScale(double scale) {
  std::lock_guard<std::mutex> lock(FLock);
  FDelayScale = scale >= 0 ? scale : 0;  // also catches NaN
}

double TYXDWorkers::DelayScale() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FDelayScale;
}

size_t TYXDWorkers::WorkerCount() const {
  std::lock_guard<std::mutex> lock(FLock);
  size_t live = 0;
  for (const Worker& w : FWorkers) live += w.finished ? 0 : 1;
  return live;
}

size_t TYXDWorkers::BusyCount() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FBusy;
}

size_t TYXDWorkers::PendingCount() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FReady.size() + FDelayed.size();
}

size_t TYXDWorkers::PendingCount(std::string_view kind) const {
  std::lock_guard<std::mutex> lock(FLock);
  auto it = FPendingByKind.find(std::string(kind));
  return it == FPendingByKind.end() ? 0 : it->second;
}

}  // namespace kirv
