// The job pool under real threads: delays and their order, Clear from outside
// and from inside a job, refusal during shut-down, throwing jobs, growth
// under load and the pending bound of one kind of job.
#include "common/job_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/log.h"
#include "tests/support/process_objects.h"
#include "tests/support/wait_until.h"

namespace kirv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A gate jobs wait at until the test opens it.
class Gate {
 public:
  // Opens for good: open_ never goes back to false, so a job arriving later passes straight
  // through.
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  // The predicate covers both a gate opened before the wait and a spurious wake-up. The time limit
  // keeps a failed test from holding a worker forever; the result is false when it runs out.
  bool Wait(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

using testing::WaitUntil;

// Equal bounds keep the pool from growing or shrinking, so a test knows exactly how many jobs can
// run at once; with one worker they run one by one.
TYXDWorkers::Options Fixed(size_t workers) {
  TYXDWorkers::Options o;
  o.min_workers = workers;
  o.max_workers = workers;
  return o;
}

TEST(JobPool, DelayedJobsRunInDueOrderAndNeverEarly) {
  // The cache jobs' own delays, scaled down a hundredfold.
  TYXDWorkers::Options o;
  // Turns 3000 into 30 ms, 30000 into 300 ms and 60000 into 600 ms.
  o.delay_scale = 0.01;
  TYXDWorkers pool(o);
  struct Ran {
    int64_t delay;
    Clock::duration after;
  };
  std::mutex mutex;
  std::vector<Ran> ran;
  // Taken before the first post, so the measured time is never shorter than the job's real wait
  // and a job on time cannot look early.
  const Clock::time_point start = Clock::now();
  for (int64_t delay : {30000, 10, 60000, 3000, 0, 30000}) {
    const int64_t handle = pool.Post(
        [&, delay](TJob&) {
          // Jobs that fall due together may run on different workers, so the shared list needs the
          // lock.
          std::lock_guard<std::mutex> lock(mutex);
          ran.push_back({delay, Clock::now() - start});
        },
        nullptr, delay);
    EXPECT_GT(handle, 0);
  }
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return ran.size() == 6;
  }));
  std::lock_guard<std::mutex> lock(mutex);
  for (size_t i = 0; i < ran.size(); ++i) {
    // A delay of d ms scaled by 0.01 is d × 10 µs: 3000 gives 30000 µs, which is 30 ms.
    EXPECT_GE(ran[i].after, std::chrono::microseconds(ran[i].delay * 10)) << ran[i].delay;
    // Delays of 0 and 10 ms (0.1 ms scaled) fall due within the time the
    // posting loop itself takes, so only the longer delays have an order.
    auto rank = [](int64_t delay) { return delay <= 10 ? 0 : delay; };
    if (i > 0) {
      EXPECT_LE(rank(ran[i - 1].delay), rank(ran[i].delay)) << "ran out of order";
    }
  }
  // Posted third but due last, which shows that the due time sets the order and not the order of
  // posting.
  EXPECT_EQ(ran.back().delay, 60000);
}

TEST(JobPool, HandlesArePositiveAndDistinctAndDataReachesTheJob) {
  TYXDWorkers pool;
  std::promise<std::string> seen;
  const int64_t a = pool.Post([&](TJob& job) { seen.set_value(job.Data ? job.Data->AsString() : "no data"); },
                              std::make_unique<TJobExtData>("{\"cmd\":\"ACC_UPDATE\"}"));
  const int64_t b = pool.Post([](TJob& job) { EXPECT_EQ(job.Data, nullptr); });
  EXPECT_GT(a, 0);
  EXPECT_GT(b, 0);
  EXPECT_NE(a, b);
  auto f = seen.get_future();
  // The bounded wait comes before get, which would otherwise block forever if the job never ran.
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), "{\"cmd\":\"ACC_UPDATE\"}");
}

TEST(JobPool, SeveralJobsOfOneProcedureRunAtOnce) {
  TYXDWorkers pool;
  std::atomic<int> arrived{0};
  std::atomic<int> met{0};
  // Each job waits for the other: only parallel runs get past the wait.
  TJobProc proc = [&](TJob&) {
    ++arrived;
    if (WaitUntil([&] { return arrived.load() == 2; }, 5s)) ++met;
  };
  pool.Post(proc);
  pool.Post(proc);
  // An idle pool alone proves nothing, as it is also idle before the first job starts; both
  // arrivals are needed as well.
  ASSERT_TRUE(WaitUntil([&] { return pool.BusyCount() == 0 && arrived == 2; }));
  pool.Clear(true);
  EXPECT_EQ(met.load(), 2);
}

TEST(JobPool, ClearDropsQueuedAndDelayedJobsAndWaitsForRunningOnes) {
  TYXDWorkers pool(Fixed(2));
  Gate gate;
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  std::atomic<int> dropped_ran{0};
  for (int i = 0; i < 2; ++i)
    pool.Post([&](TJob&) {
      ++started;
      gate.Wait();
      // Widens the gap between the gate opening and the job's end, so that a Clear returning too
      // soon would be caught with finished below 2.
      std::this_thread::sleep_for(20ms);
      ++finished;
    });
  // Both jobs must be running before Clear is called, since it would drop them if they were still
  // queued.
  ASSERT_TRUE(WaitUntil([&] { return started == 2; }));
  for (int i = 0; i < 5; ++i) pool.Post([&](TJob&) { ++dropped_ran; });  // queued behind the busy workers
  for (int64_t delay : {1, 50, 100000})
    pool.Post([&](TJob&) { ++dropped_ran; }, std::make_unique<TJobExtData>("x"), delay);
  // Five queued and three delayed jobs; the two running ones are not pending.
  EXPECT_EQ(pool.PendingCount(), 8u);

  // Runs on another thread because Clear(true) blocks until the gate is opened below.
  auto clearing = std::async(std::launch::async, [&] { pool.Clear(true); });
  EXPECT_EQ(clearing.wait_for(100ms), std::future_status::timeout) << "Clear returned while jobs ran";
  gate.Open();
  ASSERT_EQ(clearing.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(finished.load(), 2) << "Clear returned before the running jobs ended";
  EXPECT_EQ(pool.PendingCount(), 0u);

  // The pool keeps working after a Clear; the dropped jobs stay dropped.
  std::atomic<bool> later{false};
  EXPECT_GT(pool.Post([&](TJob&) { later = true; }, nullptr, 10), 0);
  ASSERT_TRUE(WaitUntil([&] { return later.load(); }));
  std::this_thread::sleep_for(100ms);  // past the 1 ms and 50 ms delays of the dropped jobs
  EXPECT_EQ(dropped_ran.load(), 0);
}

TEST(JobPool, ClearWithoutWaitReturnsAtOnce) {
  TYXDWorkers pool(Fixed(1));
  Gate gate;
  std::atomic<bool> started{false};
  pool.Post([&](TJob&) {
    started = true;
    gate.Wait();
  });
  ASSERT_TRUE(WaitUntil([&] { return started.load(); }));
  pool.Clear(false);
  // The job is still at the gate: Clear(false) neither waited for it nor ended it.
  EXPECT_EQ(pool.BusyCount(), 1u);
  gate.Open();
}

TEST(JobPool, ClearFromInsideAJobWaitsForOthersButNotForItself) {
  // One worker is held at the gate, which leaves the other for the job that calls Clear.
  TYXDWorkers pool(Fixed(2));
  Gate gate;
  std::atomic<bool> other_started{false};
  std::atomic<bool> other_finished{false};
  std::atomic<bool> dropped_ran{false};
  std::promise<bool> cleared;
  pool.Post([&](TJob&) {
    other_started = true;
    gate.Wait();
    other_finished = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return other_started.load(); }));
  pool.Post([&](TJob&) { dropped_ran = true; }, nullptr, 50);
  pool.Post([&](TJob& job) {
    job.Workers->Clear(true);
    // Records what was true at the moment Clear returned; true means that the other job had ended
    // by then.
    cleared.set_value(other_finished.load());
  });
  auto f = cleared.get_future();
  EXPECT_EQ(f.wait_for(100ms), std::future_status::timeout) << "did not wait for the other running job";
  gate.Open();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready) << "Clear from a job waited for itself";
  EXPECT_TRUE(f.get());
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(dropped_ran.load());
}

TEST(JobPool, RefusesAfterShutdownAndFreesTheRefusedJob) {
  TYXDWorkers pool;
  pool.Shutdown();
  auto alive = std::make_shared<int>(1);
  // The lambda becomes the sole owner of the value, so watch expires only when the job itself is
  // destroyed. It must be gone as soon as Post has refused it.
  std::weak_ptr<int> watch = alive;
  EXPECT_EQ(pool.Post([keep = std::move(alive)](TJob&) {}, std::make_unique<TJobExtData>("x"), 0), kJobRefused);
  EXPECT_TRUE(watch.expired()) << "a refused job is kept";
  EXPECT_EQ(pool.Post([](TJob&) {}, nullptr, 1000), kJobRefused);
}

TEST(JobPool, ExtremeDelaysAndScalesAreHarmless) {
  TYXDWorkers pool;
  // The largest possible delay must not overflow into a time already past; the job stays pending
  // to the end of the test.
  EXPECT_GT(pool.Post([](TJob&) { ADD_FAILURE() << "a far-off job ran"; }, nullptr, INT64_MAX), 0);
  std::promise<void> ran;
  EXPECT_GT(pool.Post([&](TJob&) { ran.set_value(); }, nullptr, -5), 0);  // a negative delay is no delay
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
  // NaN would spoil any due time computed from it, so it is stored as 0, which means no delay.
  pool.SetDelayScale(std::nan(""));
  EXPECT_EQ(pool.DelayScale(), 0.0);
  std::promise<void> scaled;
  EXPECT_GT(pool.Post([&](TJob&) { scaled.set_value(); }, nullptr, 3600000), 0);  // scale 0: at once
  EXPECT_EQ(scaled.get_future().wait_for(10s), std::future_status::ready);
  // The new scale does not touch a job already waiting: the far-off one keeps its due time.
  EXPECT_EQ(pool.PendingCount(), 1u);  // the far-off one
}

TEST(JobPool, AJobRunningDuringShutdownIsAwaitedAndItsRepostRefused) {
  // The refresh's pattern: it posts its successor at its end; during
  // shut-down that post gets 0 and the chain ends.
  auto pool = std::make_unique<TYXDWorkers>();
  Gate gate;
  std::atomic<bool> started{false};
  // Starts at a value other than kJobRefused, so the check below fails if the job never got as far
  // as its repost.
  std::atomic<int64_t> repost{-99};
  pool->Post([&](TJob& job) {
    started = true;
    gate.Wait();
    repost = job.Workers->Post([](TJob&) {}, nullptr, 60000);
  });
  ASSERT_TRUE(WaitUntil([&] { return started.load(); }));
  auto stopping = std::async(std::launch::async, [&] { pool->Shutdown(); });
  // Shutdown begins on another thread at an unknown moment, so empty jobs are posted until one is
  // refused. Only then is it certain that the repost falls into the shut-down.
  ASSERT_TRUE(WaitUntil([&] { return pool->Post([](TJob&) {}) == kJobRefused; }));
  EXPECT_EQ(stopping.wait_for(50ms), std::future_status::timeout);
  gate.Open();
  ASSERT_EQ(stopping.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(repost.load(), kJobRefused);
  pool.reset();
}

TEST(JobPool, AThrowingJobIsLoggedAndItsWorkerCarriesOn) {
  const std::string folder = (std::filesystem::temp_directory_path() / "kirv_job_pool_log").string();
  // Files left by an earlier run that was cut short would otherwise still lie in the folder.
  std::filesystem::remove_all(folder);
  std::vector<std::string> lines;
  {
    THSLog::Options lo;
    lo.folder = folder;
    THSLog log("SYS.log", true, true, lo);
    {
      // Declared before the pool, so the pool and its worker are gone before GSysLog is put back.
      testing::ScopedGlobal sys_log(GSysLog, &log);
      TYXDWorkers pool(Fixed(1));  // one worker: if a throw ended it, nothing would run after
      pool.Post([](TJob&) { throw std::runtime_error("database gone"); });
      // An int does not derive from std::exception, so this takes the other path and is logged as
      // an unknown exception.
      pool.Post([](TJob&) { throw 42; });
      std::promise<void> ran;
      pool.Post([&](TJob&) { ran.set_value(); });
      ASSERT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
      EXPECT_EQ(pool.WorkerCount(), 1u);
    }
    // Read after the pool has ended, when no job can add another line.
    lines = log.LogList();
  }  // the log's file is closed before its folder goes (Windows keeps open files)
  int database_gone = 0, unknown = 0;
  for (const std::string& line : lines) {
    database_gone += line.find("Err - database gone") != std::string::npos;
    unknown += line.find("Err - unknown exception") != std::string::npos;
  }
  EXPECT_EQ(database_gone, 1);
  EXPECT_EQ(unknown, 1);
  std::filesystem::remove_all(folder);
}

TEST(JobPool, GrowsUnderLoadUpToTheBoundAndShrinksWhenIdle) {
  // Eight hardware threads give 17 workers. hardware_concurrency may return 0 when the number is
  // unknown; it then counts as 1 and gives 3.
  EXPECT_EQ(TYXDWorkers().MaxWorkers(), std::max(1u, std::thread::hardware_concurrency()) * 2 + 1);

  TYXDWorkers::Options o;
  o.min_workers = 2;
  o.max_workers = 4;
  o.idle_timeout = 50ms;
  TYXDWorkers pool(o);
  EXPECT_EQ(pool.WorkerCount(), 2u);
  Gate gate;
  std::atomic<int> done{0};
  for (int i = 0; i < 6; ++i)
    pool.Post([&](TJob&) {
      gate.Wait();
      ++done;
    });
  // The gate holds each started job, so the pool has to add workers up to its maximum of 4 while
  // the other two jobs wait.
  ASSERT_TRUE(WaitUntil([&] { return pool.BusyCount() == 4; }));
  EXPECT_EQ(pool.WorkerCount(), 4u);
  EXPECT_EQ(pool.PendingCount(), 2u);  // the bound holds: two jobs wait
  gate.Open();
  ASSERT_TRUE(WaitUntil([&] { return done == 6; }));
  ASSERT_TRUE(WaitUntil([&] { return pool.WorkerCount() == 2; })) << "idle workers above the minimum stay";
  // The two kept workers still serve.
  std::promise<void> ran;
  pool.Post([&](TJob&) { ran.set_value(); }, nullptr, 1);
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
}

TEST(JobPool, PendingBoundRefusesPastTheCapUntilJobsStart) {
  TYXDWorkers pool(Fixed(1));
  Gate gate;
  std::atomic<bool> blocked{false};
  pool.Post([&](TJob&) {
    blocked = true;
    gate.Wait();
  });
  ASSERT_TRUE(WaitUntil([&] { return blocked.load(); }));
  // The name marks the kind of job and the number is how many of that kind may be pending at once.
  const TJobBound bound{"DoUpdateCacheFromZMQ", 3};
  std::atomic<int> ran{0};
  auto job = [&](TJob&) { ++ran; };
  // The only worker is blocked, so these three stay pending and use up the bound.
  for (int i = 0; i < 3; ++i) EXPECT_GT(pool.Post(job, std::make_unique<TJobExtData>("m"), 0, bound), 0);
  EXPECT_EQ(pool.Post(job, std::make_unique<TJobExtData>("m"), 0, bound), kJobRefusedFull);
  EXPECT_EQ(pool.Post(job, nullptr, 100000, bound), kJobRefusedFull) << "delayed jobs count as pending";
  EXPECT_GT(pool.Post(job, nullptr, 0, TJobBound{"other", 1}), 0) << "another kind has its own count";
  EXPECT_GT(pool.Post(job), 0) << "unbounded posts are not counted";
  EXPECT_EQ(pool.PendingCount("DoUpdateCacheFromZMQ"), 3u);
  gate.Open();
  // Three bounded jobs, one of the other kind and one unbounded; the two refused posts never run.
  ASSERT_TRUE(WaitUntil([&] { return ran == 5; }));
  EXPECT_EQ(pool.PendingCount("DoUpdateCacheFromZMQ"), 0u);
  // The count fell as the jobs started, so the same bound accepts again.
  EXPECT_GT(pool.Post(job, nullptr, 100000, bound), 0);
  pool.Clear(true);
  EXPECT_EQ(pool.PendingCount("DoUpdateCacheFromZMQ"), 0u) << "dropped jobs are no longer pending";
}

TEST(JobPool, PendingBoundHoldsUnderConcurrentPosters) {
  TYXDWorkers pool;
  const TJobBound bound{"flood", 20};
  std::atomic<int> accepted{0};
  std::atomic<int> ran{0};
  // The highest number of pending jobs that any poster saw.
  std::atomic<size_t> most{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t)
    posters.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        const int64_t h = pool.Post([&](TJob&) { ++ran; }, std::make_unique<TJobExtData>("m"), 0, bound);
        // Only accepted posts are counted, so in the end ran has to match this number exactly.
        if (h > 0) ++accepted;
        size_t now = pool.PendingCount("flood");
        size_t prev = most.load();
        // Raises the maximum without a lock: a failed exchange reloads prev, and the loop ends
        // once the stored value is at least now.
        while (now > prev && !most.compare_exchange_weak(prev, now)) {
        }
      }
    });
  // After the joins accepted no longer changes, so the wait below has a fixed target.
  for (auto& t : posters) t.join();
  ASSERT_TRUE(WaitUntil([&] { return ran == accepted; }));
  EXPECT_LE(most.load(), 20u);
  // Without this the test would also pass if the pool refused every post.
  EXPECT_GT(accepted.load(), 0);
}

TEST(JobPool, GlobalPoolIsCreatedAndFreedExplicitly) {
  // Also fails when an earlier test in the same process left its global pool behind.
  EXPECT_EQ(GWorkers, nullptr);
  CreateWorkers();
  ASSERT_NE(GWorkers, nullptr);
  std::promise<void> ran;
  EXPECT_GT(GWorkers->Post([&](TJob&) { ran.set_value(); }), 0);
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
  FreeWorkers();
  EXPECT_EQ(GWorkers, nullptr);
}

}  // namespace
}  // namespace kirv
