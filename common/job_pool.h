// The shared job pool `GWorkers`: short one-shot jobs, run at once or after a
// delay on a small set of worker threads. The cache load and refresh, the
// reload notice to the stations and the application of station account
// messages all run here, beside the three long-running threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace kirv {

// The data a job carries: one text (a station message as the relay thread
// received it). The pool owns it from Post on and frees it after the job has
// run, or at once when the job is refused or dropped.
class TJobExtData {
 public:
  explicit TJobExtData(std::string text) : FText(std::move(text)) {}
  const std::string& AsString() const { return FText; }

 private:
  std::string FText;
};

class TYXDWorkers;

// What a job procedure receives: its handle and its data (null for a job
// posted without data). Valid only while the procedure runs.
struct TJob {
  int64_t Handle = 0;
  TJobExtData* Data = nullptr;
  TYXDWorkers* Workers = nullptr;
};

using TJobProc = std::function<void(TJob& job)>;

// Handles returned by Post: positive for an accepted job.
constexpr int64_t kJobRefused = 0;       // the pool is shutting down
constexpr int64_t kJobRefusedFull = -1;  // the kind's pending bound is reached

// A cap on the jobs of one kind that wait in the pool (queued or delayed, not
// yet running). A poster that can be flooded (the relay thread posting one job
// per station message) names its kind and the most it lets wait.
struct TJobBound {
  std::string_view kind;
  size_t max_pending = 0;
};

class TYXDWorkers {
 public:
  struct Options {
    // Workers kept ready even when idle.
    size_t min_workers = 2;
    // Upper bound under load; 0 means twice the processors plus one.
    size_t max_workers = 0;
    // A worker above min_workers ends after this long without a job.
    std::chrono::milliseconds idle_timeout{30000};
    // Every delay passed to Post is multiplied by this factor. 1 in the
    // service; tests and a shortened test run lower it so that the 30 s and
    // 60 s waits of the cache jobs take milliseconds.
    double delay_scale = 1.0;
  };

  TYXDWorkers();
  explicit TYXDWorkers(const Options& options);
  // Refuses new jobs, drops the waiting ones, waits for the running ones and
  // ends every worker. Must not be called from one of the pool's own jobs.
  ~TYXDWorkers();
  TYXDWorkers(const TYXDWorkers&) = delete;
  TYXDWorkers& operator=(const TYXDWorkers&) = delete;

  // Queues a one-shot job that runs on a worker no earlier than `delay_ms`
  // (times the delay scale) after the call. Returns its handle (positive), or
  // kJobRefused once the pool is shutting down; a refused job's data is freed
  // at once.
  int64_t Post(TJobProc procedure, std::unique_ptr<TJobExtData> data = nullptr, int64_t delay_ms = 0);
  // As above, but refused with kJobRefusedFull while `bound.max_pending` jobs
  // of `bound.kind` are already waiting.
  int64_t Post(TJobProc procedure, std::unique_ptr<TJobExtData> data, int64_t delay_ms, const TJobBound& bound);

  // Drops every queued and every delayed job. With `wait_running`, returns only
  // when the jobs that were running at the call have finished; a Clear called
  // from inside a job does not wait for that job itself.
  void Clear(bool wait_running = true);

  // Refuses every later Post (handle 0) and then clears, waiting for the
  // running jobs. The destructor calls it; the host may call it earlier.
  void Shutdown();

  void SetDelayScale(double scale);
  double DelayScale() const;

  // Figures for tests, benchmarks and the status text.
  size_t WorkerCount() const;
  size_t BusyCount() const;
  size_t PendingCount() const;
  size_t PendingCount(std::string_view kind) const;
  size_t MaxWorkers() const { return FMaxWorkers; }

 private:
  using Clock = std::chrono::steady_clock;

  // A job reaches the timer's attention again this long after the previous
  // round while jobs keep falling due, so that a stream of delayed jobs (one
  // per station message) wakes it once per span rather than once per job;
  // a job runs at most this much later than its delay.
  static constexpr std::chrono::microseconds kTimerSlack{1000};
  // A worker is added (up to the bound) only once the oldest ready job has
  // waited this long: a burst of short jobs is served by the workers there
  // are, which on a small machine leaves the processors to the relay; a
  // job stuck behind long ones still gets a worker soon.
  static constexpr std::chrono::milliseconds kGrowAfter{10};

  struct Job {
    int64_t handle = 0;
    TJobProc procedure;
    std::unique_ptr<TJobExtData> data;
    size_t* pending = nullptr;  // its kind's count in FPendingByKind; null: unbounded
    Clock::time_point due;      // when it may run; once ready, when it became ready
  };
  struct Worker {
    std::thread thread;
    std::thread::id id;
    uint64_t running_epoch = 0;  // Clear epoch the current job started in; 0 idle
    bool finished = false;       // left its loop, waits to be joined
  };

  int64_t Enqueue(TJobProc procedure, std::unique_ptr<TJobExtData> data, int64_t delay_ms, const TJobBound* bound);
  // Both run under FLock.
  void MakeReady(Job job);
  void StartWorker();
  void ReapFinishedWorkers();
  void DropJob(Job& job);
  void WorkerLoop(Worker* self);
  void TimerLoop();
  // Under FLock: when the timer must look again (delayed jobs falling due,
  // a ready job waiting for a worker); Clock::time_point::max() for never.
  Clock::time_point TimerDue() const;
  void RunJob(Job& job);

  const size_t FMinWorkers;
  const size_t FMaxWorkers;
  const std::chrono::milliseconds FIdleTimeout;

  mutable std::mutex FLock;            // guards everything below
  std::condition_variable FJobReady;   // workers wait for ready jobs
  std::condition_variable FTimerWake;  // the timer waits for the earliest delayed job
  std::condition_variable FJobDone;    // Clear waits for running jobs
  std::list<Job> FReady;
  std::multimap<Clock::time_point, Job> FDelayed;
  // Entries are never removed, so a job may hold a pointer to its count.
  std::unordered_map<std::string, size_t> FPendingByKind;
  std::list<Worker> FWorkers;
  std::thread FTimer;
  size_t FIdle = 0;
  size_t FBusy = 0;
  int64_t FNextHandle = 1;
  uint64_t FEpoch = 1;
  double FDelayScale;
  bool FRefusing = false;
  bool FStopping = false;  // workers and timer leave their loops
};

// The process-wide pool. Created by the host at process start before the SQL
// pool and freed after it at exit; code tests it for emptiness before use.
extern TYXDWorkers* GWorkers;
void CreateWorkers(const TYXDWorkers::Options& options = {});
void FreeWorkers();

}  // namespace kirv
