// The keyed collection behind each of the cache's three collections: entries
// in the order of adding, addressed by position (deleting shifts the later
// ones down), with a hash index on the key that matches without regard to
// case and finds the entry added first among equal keys. Adding never checks
// for an existing key. Not locked: TBusiness guards each collection with its
// own lock; only Count may be read without it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/text.h"

namespace kirv {

template <class T>
class TKeyedList {
 public:
  using Ptr = std::shared_ptr<T>;

  TKeyedList() = default;
  TKeyedList(const TKeyedList&) = delete;
  TKeyedList& operator=(const TKeyedList&) = delete;

  // Safe without the collection's lock (a relaxed read of the last count).
  int Count() const { return count_.load(std::memory_order_relaxed); }

  // The record of the first-added entry with this key, or nothing.
  Ptr Find(std::string_view key) const {
    const Node* n = FindHead(key);
    return n != nullptr ? n->record : nullptr;
  }
  // The record at a position, or nothing when the position is out of range.
  Ptr At(int position) const {
    if (position < 0 || position >= static_cast<int>(order_.size())) return nullptr;
    return order_[static_cast<size_t>(position)]->record;
  }
  // The key of the entry at a position (empty when out of range).
  std::string KeyAt(int position) const {
    if (position < 0 || position >= static_cast<int>(order_.size())) return {};
    return order_[static_cast<size_t>(position)]->key;
  }
  // Position of the first-added entry with this key, or -1.
  int IndexOf(std::string_view key) const {
    const Node* n = FindHead(key);
    if (n == nullptr) return -1;
    auto it = std::find_if(order_.begin(), order_.end(), [n](const std::unique_ptr<Node>& p) { return p.get() == n; });
    return static_cast<int>(it - order_.begin());
  }

  // Appends an entry; an existing entry with the same key stays first.
  void Append(std::string key, Ptr record) {
    auto node = std::make_unique<Node>(Node{std::move(key), std::move(record), nullptr});
    IndexInsert(node.get());
    order_.push_back(std::move(node));
    count_.store(static_cast<int>(order_.size()), std::memory_order_relaxed);
  }
  // Removes the first-added entry with this key; false when there is none.
  bool Delete(std::string_view key) {
    int position = IndexOf(key);
    if (position < 0) return false;
    DeleteAt(position);
    return true;
  }
  void DeleteAt(int position) {
    if (position < 0 || position >= static_cast<int>(order_.size())) return;
    IndexRemove(order_[static_cast<size_t>(position)].get());
    order_.erase(order_.begin() + position);
    count_.store(static_cast<int>(order_.size()), std::memory_order_relaxed);
  }
  // Exchanges the whole contents with another list, in constant time.
  void Swap(TKeyedList& other) {
    order_.swap(other.order_);
    slots_.swap(other.slots_);
    std::swap(distinct_, other.distinct_);
    const int mine = count_.load(std::memory_order_relaxed);
    count_.store(other.count_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    other.count_.store(mine, std::memory_order_relaxed);
  }
  void Clear() {
    order_.clear();
    slots_.clear();
    distinct_ = 0;
    count_.store(0, std::memory_order_relaxed);
  }

 private:
  struct Node {
    std::string key;
    Ptr record;
    Node* next_same;  // the next entry added with an equal key
  };

  // The case-blind hash, mixed so that its low bits (the slot) depend on
  // every byte: account ids and serial numbers differ mostly at the end.
  static size_t Hash(std::string_view key) {
    uint64_t h = CaseInsensitiveHash()(key);
    h ^= h >> 29;
    h *= 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 32;
    return static_cast<size_t>(h);
  }
  size_t Mask() const { return slots_.size() - 1; }

  // The slot of the chain of entries with this key, or of the empty slot
  // where it would go. Open addressing with linear probing.
  size_t SlotOf(std::string_view key) const {
    size_t i = Hash(key) & Mask();
    while (slots_[i] != nullptr && !SameText(slots_[i]->key, key)) i = (i + 1) & Mask();
    return i;
  }
  const Node* FindHead(std::string_view key) const {
    if (slots_.empty()) return nullptr;
    return slots_[SlotOf(key)];
  }
  void IndexInsert(Node* node) {
    if ((distinct_ + 1) * 2 > slots_.size()) Grow();
    size_t i = SlotOf(node->key);
    if (slots_[i] == nullptr) {
      slots_[i] = node;
      ++distinct_;
      return;
    }
    Node* tail = slots_[i];
    while (tail->next_same != nullptr) tail = tail->next_same;
    tail->next_same = node;
  }
  void IndexRemove(Node* node) {
    size_t i = SlotOf(node->key);
    Node* head = slots_[i];
    if (head == node) {
      if (node->next_same != nullptr) {
        slots_[i] = node->next_same;
      } else {
        EraseSlot(i);
        --distinct_;
      }
      return;
    }
    for (Node* p = head; p != nullptr; p = p->next_same) {
      if (p->next_same == node) {
        p->next_same = node->next_same;
        return;
      }
    }
  }
  // Backward-shift deletion keeps every probe sequence unbroken.
  void EraseSlot(size_t hole) {
    size_t j = hole;
    for (;;) {
      j = (j + 1) & Mask();
      if (slots_[j] == nullptr) break;
      size_t home = Hash(slots_[j]->key) & Mask();
      bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
      if (stays) continue;
      slots_[hole] = slots_[j];
      hole = j;
    }
    slots_[hole] = nullptr;
  }
  void Grow() {
    std::vector<Node*> old;
    old.swap(slots_);
    slots_.assign(old.empty() ? 16 : old.size() * 2, nullptr);
    for (Node* head : old)
      if (head != nullptr) slots_[SlotOf(head->key)] = head;
  }

  std::vector<std::unique_ptr<Node>> order_;
  std::vector<Node*> slots_;  // heads of the chains of equal keys
  size_t distinct_ = 0;
  std::atomic<int> count_{0};
};

}  // namespace kirv
