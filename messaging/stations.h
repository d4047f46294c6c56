// The list of station identifiers the relay has heard from (GStations).
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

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

class TStations : public messaging::TObjBase {
 public:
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
  std::atomic<int> FCount{0};
};

}  // namespace kirv
