// The per-account gates of the cache's writers.
#include "cache/account_gates.h"

#include "cache/test_points.h"

namespace kirv {

TAccountGates::Shard& TAccountGates::ShardOf(std::string_view account_id) {
  return shards_[CaseInsensitiveHash()(account_id) % kShards];
}

// The user is counted before the gate's own lock is taken, so the entry cannot be erased while its
// caller still waits for that lock. The pointer stays valid when the map grows, since the Gate
// sits behind a unique_ptr.
TAccountGates::Gate* TAccountGates::Enter(std::string_view account_id) {
  Shard& shard = ShardOf(account_id);
  std::lock_guard g(shard.lock);
  auto it = shard.gates.find(account_id);
  if (it == shard.gates.end()) it = shard.gates.emplace(std::string(account_id), std::make_unique<Gate>()).first;
  ++it->second->users;
  return it->second.get();
}

void TAccountGates::Leave(std::string_view account_id, Gate* gate) {
  Shard& shard = ShardOf(account_id);
  std::lock_guard g(shard.lock);
  if (--gate->users == 0) shard.gates.erase(std::string(account_id));
}

TAccountGates::Hold::Hold(TAccountGates& gates, std::string_view account_id) : gates_(gates), account_id_(account_id) {
  if (account_id_.empty()) return;
  gate_ = gates_.Enter(account_id_);
  CachePausePoint("gate.wait", account_id_);
  gate_->lock.lock();
}

TAccountGates::Hold::~Hold() {
  if (gate_ == nullptr) return;
  // Unlocked first, because Leave destroys the Gate together with its mutex when this was the last
  // user.
  gate_->lock.unlock();
  gates_.Leave(account_id_, gate_);
}

}  // namespace kirv
