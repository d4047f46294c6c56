// The list of station identifiers the relay has heard from (GStations).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/text.h"

namespace kirv {

namespace messaging {

// Base of the station messaging's data objects: one lock around the
// object's contents.
class TObjBase {
 public:
  TObjBase() = default;
  virtual ~TObjBase() = default;
  TObjBase(const TObjBase&) = delete;
  TObjBase& operator=(const TObjBase&) = delete;
  virtual void Clear() = 0;

 protected:
  std::mutex FCS;
};

}  // namespace messaging

// What the relay saw of one station, for the status page.
struct TStationActivity {
  std::string id;
  std::string address;   // the peer's address of its last frame ("" when unknown)
  int64_t first_ms = 0;  // Unix ms on the service clock
  int64_t last_ms = 0;
  uint64_t frames = 0;  // frames that named it as their sender
  uint64_t heartbeats = 0;
};

class TStations : public messaging::TObjBase {
 public:
  // The relay's record of a frame from `AStationID` (trimmed): added as Add
  // adds it when new, unless it is longer than `max_id_length` bytes or
  // `max_count` stations are listed already; its activity updated. One lock.
  void Heard(std::string_view AStationID, std::string_view address, int64_t now_ms, bool heartbeat,
             size_t max_id_length, int max_count);
  // Every listed station's activity, in no particular order. Any thread.
  std::vector<TStationActivity> Activity();

  // Trims; False for an empty identifier. Otherwise adds it unless an equal
  // one (ignoring case) is present; True in both cases.
  bool Add(std::string_view AStationID);
  // Trims; False for an empty identifier; otherwise removes it if present.
  bool Del(std::string_view AStationID);
  // Trims; False for an empty identifier; otherwise True when present.
  bool Local(std::string_view AStationID);
  // Does nothing: the list empties only when the object is destroyed.
  void Clear() override {}
  // Without the lock.
  int Count() const { return FCount.load(std::memory_order_relaxed); }

 private:
  std::unordered_set<std::string, CaseInsensitiveHash, CaseInsensitiveEqual> FStationList;
  // Only stations the relay heard have an entry; FCS guards it.
  std::unordered_map<std::string, TStationActivity, CaseInsensitiveHash, CaseInsensitiveEqual> FActivity;
  std::atomic<int> FCount{0};
};

}  // namespace kirv
