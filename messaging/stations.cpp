// The station list: identifiers trimmed, matched without regard to case.
#include "messaging/stations.h"

namespace kirv {

// Keeps a set of station identifiers under one lock. Identifiers are trimmed before the lock is
// taken, and each change stores the set's size in an atomic while the lock is still held, so Count
// can be read without locking.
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
  FCount.store(static_cast<int>(FStationList.size()), std::memory_order_relaxed);
  return true;
}

bool TStations::Local(std::string_view AStationID) {
  std::string id = Trim(AStationID);
  if (id.empty()) return false;
  std::lock_guard g(FCS);
  return FStationList.find(id) != FStationList.end();
}

}  // namespace kirv
