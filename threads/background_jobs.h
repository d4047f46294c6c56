// The four jobs the service runs on the job pool GWorkers, and their posts:
//
//   DoLoadCacheFromDB           first full load of the account cache; on
//                               success wakes the task thread, binds the
//                               ZeroMQ endpoints, wakes the relay and
//                               schedules the two jobs below; otherwise
//                               tries again 30 s later
//   DoBindStationEndpoints      binds the endpoints the go-live could not
//                               bind and then wakes the relay; otherwise
//                               tries again 30 s later
//   DoUpdateCacheFromDB         the incremental refresh from the database,
//                               60 s after the end of the previous run
//   DoNoticeStationReLoadCache  one reload notice to every station, 30 s
//                               after the first successful load
//   DoUpdateCacheFromZMQ        applies one station account message; posted
//                               by the relay thread per message, once its
//                               frame has left; a message the relay left in
//                               the cache's queue of relayed messages is
//                               applied with those of its account before it
//
// Every delay passes through the pool's delay scale, so a test runs the
// whole chain in seconds. All lines go to GSysLog.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/job_pool.h"

namespace kirv {

inline constexpr int64_t kLoadCacheFirstDelayMs = 3000;       // InitThread's post
inline constexpr int64_t kLoadCacheRetryDelayMs = 30000;      // after a failed load
inline constexpr int64_t kBindEndpointsRetryDelayMs = 30000;  // after a failed bind
inline constexpr int64_t kNoticeStationDelayMs = 30000;       // after the first load
inline constexpr int64_t kUpdateCacheFirstDelayMs = 30000;    // after the first load
inline constexpr int64_t kUpdateCacheIntervalMs = 60000;      // after each refresh
inline constexpr int64_t kUpdateCacheRepostWaitMs = 10000;    // before posting again
inline constexpr int64_t kUpdateCacheFromZMQDelayMs = 10;     // the relay's post

// The applications of station account messages that may wait in the pool at
// once. Past it the relay's post is refused (kJobRefusedFull): the message is
// still relayed to every station but not applied to the service's cache,
// which takes the change with its refresh from the database. With the frame
// size limit of the PULL endpoint this caps the memory a flood can hold in
// the pool (about 15 MB for the 1.5 KB messages stations send).
inline constexpr std::string_view kUpdateCacheFromZMQKind = "DoUpdateCacheFromZMQ";
inline constexpr size_t kUpdateCacheFromZMQMaxPending = 10000;

// What going live asks of the threads the host owns: switching the task
// thread on, and the relay once both endpoints are bound. Each returns False
// when its thread does not exist or refused. The start-up sequence hands
// them over before it posts the first load, and takes them back (an empty
// set) once no job runs; a step left empty counts as not there.
struct TGoLiveSteps {
  std::function<bool()> ActiveTaskThread;
  std::function<bool()> ActiveZeroMQThread;
};
void SetGoLiveSteps(TGoLiveSteps steps);

void DoLoadCacheFromDB(TJob& job);
void DoBindStationEndpoints(TJob& job);
void DoUpdateCacheFromDB(TJob& job);
void DoNoticeStationReLoadCache(TJob& job);
void DoUpdateCacheFromZMQ(TJob& job);

// The body of DoLoadCacheFromDB with its load step given: on success the
// service goes live (task thread, endpoints, relay, notice and refresh
// posted); on failure, and when the load raises, the job is posted again.
void LoadCacheAndGoLive(const std::function<bool()>& load);

// The posts of the chain; each returns the pool's handle (0 without a pool
// or once it refuses).
int64_t PostLoadCacheFromDB(int64_t delay_ms);
// The relay's post of one message as received; kJobRefusedFull past the
// bound above.
// `relayed`: the message is in the cache's queue of relayed messages
// (TBusiness::RelayStationMessage), whence the job applies it.
int64_t PostUpdateCacheFromZMQ(const std::string& message, bool relayed = false);

}  // namespace kirv
