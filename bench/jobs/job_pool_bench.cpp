// Figures of the job pool: how long a posted job waits before it runs (idle
// pool, and the 10 ms delay of a station message job), and how many trivial
// jobs per second the pool runs from one and from several posters.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "common/job_pool.h"

namespace {

using namespace kirv;
using Clock = std::chrono::steady_clock;

// Sorts the caller's samples in place; they must not be empty, or size() - 1 wraps round.
void PrintLatency(const char* what, std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  // The rank is rounded down: with 20000 samples p99 is element 19799.
  auto at = [&](double q) { return us[static_cast<size_t>(q * static_cast<double>(us.size() - 1))]; };
  std::printf("%-44s n=%zu  p50 %.1f us  p99 %.1f us  max %.1f us\n", what, us.size(), at(0.5), at(0.99), us.back());
}

// Posts one job at a time and waits for it: the wake-up cost of an idle pool.
void Latency(TYXDWorkers& pool, int samples, int64_t delay_ms, const char* what) {
  std::vector<double> us;
  us.reserve(samples);
  std::mutex mutex;
  std::condition_variable cv;
  for (int i = 0; i < samples; ++i) {
    // The job refers to these locals, so the wait below must see it finish before the next round
    // replaces them.
    bool done = false;
    double late = 0;
    const Clock::time_point posted = Clock::now();
    pool.Post(
        [&](TJob&) {
          // Read before taking the lock, so waiting for the mutex is not counted as latency.
          const double waited = std::chrono::duration<double, std::micro>(Clock::now() - posted).count();
          std::lock_guard<std::mutex> lock(mutex);
          // Only the excess over the requested delay is kept: a 10 ms job that ran after 10150 us
          // counts as 150.
          late = waited - static_cast<double>(delay_ms) * 1000.0;
          done = true;
          cv.notify_one();
        },
        nullptr, delay_ms);
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate covers a job that finished before the wait began, whose notification nobody
    // heard.
    cv.wait(lock, [&] { return done; });
    us.push_back(late);
  }
  PrintLatency(what, us);
}

// Lets `posters` threads post at once and times from before they start until the last accepted job
// has run, so the rate covers posting and draining together.
void Throughput(TYXDWorkers& pool, int posters, int jobs_each, bool bounded) {
  std::atomic<int64_t> ran{0};
  std::atomic<int64_t> accepted{0};
  const TJobBound bound{"DoUpdateCacheFromZMQ", 10000};
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < posters; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < jobs_each; ++i) {
        auto job = [&](TJob& j) {
          // Reads the data so that the bounded run proves it arrived; jobs posted without data
          // skip the test.
          if (j.Data != nullptr && j.Data->AsString().empty()) std::abort();
          ran.fetch_add(1, std::memory_order_relaxed);
        };
        const int64_t h = bounded ? pool.Post(job, std::make_unique<TJobExtData>("{\"cmd\":\"ACC_UPDATE\"}"), 0, bound)
                                  : pool.Post(job);
        // A positive handle means the job was accepted. A refused one is not posted again, and the
        // wait below must not count on it.
        if (h > 0) accepted.fetch_add(1, std::memory_order_relaxed);
      }
    });
  // Joining first makes `accepted` final; the wait after it also keeps `ran` alive until the last
  // job has counted itself.
  for (auto& t : threads) t.join();
  while (ran.load() < accepted.load()) std::this_thread::sleep_for(std::chrono::microseconds(200));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%d poster(s)%s: %lld jobs run in %.3f s = %.0f jobs/s (%lld refused at the bound)\n", posters,
              bounded ? ", bounded 10000, with data" : "", static_cast<long long>(ran.load()), seconds,
              static_cast<double>(ran.load()) / seconds,
              static_cast<long long>(static_cast<int64_t>(posters) * jobs_each - accepted.load()));
}

}  // namespace

int main(int argc, char** argv) {
  // A missing, unreadable or negative argument gives a scale of 1.
  const int scale = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
  TYXDWorkers pool;
  std::printf("job pool: %zu workers ready, at most %zu\n", pool.WorkerCount(), pool.MaxWorkers());
  Latency(pool, 20000 * scale, 0, "post-to-run latency, idle pool");
  Latency(pool, 200 * scale, 10, "lateness of a 10 ms delayed job");
  Throughput(pool, 1, 500000 * scale, false);
  // Four posters with 125000 jobs each make the same 500000 as the single poster, so the figures
  // compare directly.
  Throughput(pool, 4, 125000 * scale, false);
  Throughput(pool, 4, 125000 * scale, true);
  std::printf("workers after the load: %zu\n", pool.WorkerCount());
  return 0;
}
