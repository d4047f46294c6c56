// The soak's traffic: the accounts it works on, the stations pushing account
// updates and heartbeats, the subscriber counting what the service
// publishes, and the database's own changes and consumption records.
//
// Each loop runs on a thread of its own until its stop flag in Shared is
// set; what a loop records belongs to that thread until it is joined.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "bench/e2e/soak_database.h"

namespace kirv::soak {

struct Account {
  std::string id, serial, rver;
};

// The accounts the service caches (active, with a main card), split: the
// stations update three quarters, the database changes the rest, so that no
// station update holds back a database change (a station's change wins for
// two minutes).
struct RunAccounts {
  std::vector<Account> stations;
  std::vector<Account> database;
  int changes_per_minute = 1;  // 1% of all accounts, at least one
};

// Reads the run's accounts from the run's database; false (said on
// standard error) when that failed or found none for either side.
bool ReadRunAccounts(const Database& db, RunAccounts& out);

// What every thread records; each member is written by one thread only and
// read after that thread has been joined, or is atomic.
struct Shared {
  std::atomic<bool> stop_stations{false};
  // While set, the stations send nothing (the service's clock is being
  // moved, and a message stamped by the new clock would reach a service
  // that still reads the old one, or the other way round).
  std::atomic<bool> hold_stations{false};
  std::atomic<bool> stop_subscriber{false};
  std::atomic<bool> stop_changer{false};
  std::atomic<int64_t> next_seq{0};
  std::atomic<int64_t> account_sent{0};
  std::atomic<int64_t> heartbeats_sent{0};
  std::atomic<int64_t> send_failures{0};
  std::atomic<int64_t> late_sends{0};  // paced sends that started over 1 s late
  // Progress figures for the minute lines.
  std::atomic<int64_t> frames{0};
  std::atomic<int64_t> relayed{0};
  std::atomic<int64_t> changes{0};
  std::atomic<int64_t> staged{0};
  std::mutex unsent_lock;
  std::vector<int64_t> unsent;  // numbers given out but never sent
};

// A station's PUSH socket; a send waits at most a second for room. Used by
// one thread at a time; closed before its context is terminated.
class PushSocket {
 public:
  PushSocket(void* ctx, uint16_t port);
  ~PushSocket();
  PushSocket(const PushSocket&) = delete;
  PushSocket& operator=(const PushSocket&) = delete;
  bool Send(const std::string& text);

 private:
  void* sock_;
};

// A station's heartbeat, stamped now.
std::string Heartbeat(const std::string& station);

// Sends probe heartbeats from station "99" (no station of the run; its
// echoes are counted apart) until the subscriber has seen a frame, for up to
// 20 s: then its subscription is in place.
void WaitForSubscription(void* ctx, uint16_t pull_port, const Shared& shared);

// One station (`index` 1 to 99): a heartbeat every second and account
// updates at `account_rate` a second, paced, for random accounts of
// `accounts`, until shared.stop_stations. A send that times out is tried
// again with the same number, so the subscriber may expect every number
// once. Writes the heartbeats it sent to heartbeats_out[index].
void StationLoop(void* ctx, int index, double account_rate, uint16_t pull_port, const std::vector<Account>& accounts,
                 Shared& shared, std::vector<int64_t>& heartbeats_out);

struct Published {
  int64_t wall_ms;
  std::string account;
};

// What the subscriber counted; written by the subscriber thread only.
struct Received {
  std::vector<uint8_t> seen;        // per sequence number: times received
  std::vector<int64_t> relayed_at;  // wall time of every relayed account message
  int64_t relayed = 0;
  int64_t relayed_bad = 0;      // relayed with a wrong command or station
  std::vector<int64_t> echoes;  // per station index
  int64_t echo_foreign = 0;     // echoes under a topic that is no station of ours
  int64_t own_update = 0, own_del = 0, own_reload = 0, own_other = 0;
  std::vector<Published> own_updates;
  std::vector<int64_t> day_totals_at;  // wall times of own updates with a day total other than 0
  std::vector<int64_t> reloads_at;     // wall times of CACHE_RELOAD notices
  int64_t other_frames = 0;
};

// Subscribes to everything the service publishes on `pub_port` and counts
// it into `r` until shared.stop_subscriber.
void SubscriberLoop(uint16_t pub_port, int stations, Shared& shared, Received& r);

struct Change {
  int64_t wall_ms;
  std::string account;
};

struct Staged {
  int64_t wall_ms;
  std::string key;
};

// What the database side did; written by the changer thread only.
struct DbWork {
  std::vector<Change> changes;
  int64_t change_failures = 0;
  std::vector<Staged> staged;
  int64_t stage_failures = 0;
};

// `per_minute` of `changing` a minute, one every few seconds, each change a
// new name (the row version moves with it); one consumption record of an
// account of `paying` staged per minute, from its 20th second on, tried
// again every few seconds while the database is down; until
// shared.stop_changer. `run_tag` marks the run's records.
void ChangerLoop(const Database& db, const std::vector<Account>& changing, const std::vector<Account>& paying,
                 int per_minute, const std::string& run_tag, Shared& shared, DbWork& work);

// The keys of the run's records that post-processing booked; empty when the
// query failed.
std::set<std::string> ReadBooked(const Database& db, const std::string& run_tag);

}  // namespace kirv::soak
