// TAccountGates: one lock per account id, so that everything that decides
// and then writes an account (a station message, a refresh merge, a single
// card load, a removal) does both as one step, while writers of different
// accounts never wait for each other. The gate exists whether or not the
// account is cached, so it also orders the insert of a new account.
//
// Lock order: an account gate is taken before any collection lock and any
// record lock, and a thread holds the gate of one account at a time. The
// gates are re-entrant: an operation holding an account's gate may call
// another that takes it again on the same thread.
//
// Thread-safe. A gate entry lives while someone holds or waits for it.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/text.h"

namespace kirv {

class TAccountGates {
 public:
  class Hold;

  TAccountGates() = default;
  TAccountGates(const TAccountGates&) = delete;
  TAccountGates& operator=(const TAccountGates&) = delete;

 private:
  struct Gate {
    std::recursive_mutex lock;
    int users = 0;  // holders and waiters; guarded by the shard's lock
  };
  // Sharded so that the short look-up of a gate rarely meets another.
  struct Shard {
    std::mutex lock;
    std::unordered_map<std::string, std::unique_ptr<Gate>, CaseInsensitiveHash, CaseInsensitiveEqual> gates;
  };
  static constexpr size_t kShards = 64;

  Shard& ShardOf(std::string_view account_id);
  Gate* Enter(std::string_view account_id);
  void Leave(std::string_view account_id, Gate* gate);

  std::array<Shard, kShards> shards_;
};

// Holds one account's gate for its lifetime. An empty account id holds
// nothing.
class TAccountGates::Hold {
 public:
  Hold(TAccountGates& gates, std::string_view account_id);
  ~Hold();
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  TAccountGates& gates_;
  std::string account_id_;
  Gate* gate_ = nullptr;
};

}  // namespace kirv
