// The station list: identifiers trimmed, matched without regard to case.
#include "messaging/stations.h"

namespace kirv {

// Keeps a set of station identifiers and, for stations heard from, a record of their traffic.
// Methods that take an identifier trim it and turn away an empty one before locking FCS. Changes
// to the set are followed, still under the lock, by a store to FCount, so that Count can read the
// size without locking.
bool TStations::Add(std::string_view AStationID) {
  std::string id = Trim(AStationID);
  if (id.empty()) return false;
  std::lock_guard g(FCS);
  FStationList.insert(std::move(id));
  FCount.store(static_cast<int>(FStationList.size()), std::memory_order_relaxed);
  return true;
}

bool TStations::Del(std::string_view AStationID) {
  std::string id = Trim(AStationID);
  if (id.empty()) return false;
  std::lock_guard g(FCS);
  FStationList.erase(id);
  FActivity.erase(id);
  FCount.store(static_cast<int>(FStationList.size()), std::memory_order_relaxed);
  return true;
}

bool TStations::Local(std::string_view AStationID) {
  std::string id = Trim(AStationID);
  if (id.empty()) return false;
  std::lock_guard g(FCS);
  return FStationList.find(id) != FStationList.end();
}

void TStations::Heard(std::string_view AStationID, std::string_view address, int64_t now_ms, bool heartbeat,
                      size_t max_id_length, int max_count) {
  // The limit applies to the identifier as received, so surrounding blanks count towards it.
  if (AStationID.size() > max_id_length) return;
  std::string id = Trim(AStationID);
  if (id.empty()) return;
  std::lock_guard g(FCS);
  if (FStationList.find(id) == FStationList.end()) {
    // A full list turns away new stations only; one already listed still has its activity updated.
    if (static_cast<int>(FStationList.size()) >= max_count) return;
    FStationList.insert(id);
    FCount.store(static_cast<int>(FStationList.size()), std::memory_order_relaxed);
  }
  TStationActivity& a = FActivity[id];
  // Zero frames marks an entry that operator[] has just created.
  if (a.frames == 0) {
    a.id = std::move(id);
    a.first_ms = now_ms;
  }
  a.last_ms = now_ms;
  if (!address.empty()) a.address.assign(address);
  ++a.frames;
  if (heartbeat) ++a.heartbeats;
}

std::vector<TStationActivity> TStations::Activity() {
  std::lock_guard g(FCS);
  std::vector<TStationActivity> list;
  list.reserve(FActivity.size());
  for (const auto& entry : FActivity) list.push_back(entry.second);
  return list;
}

}  // namespace kirv
