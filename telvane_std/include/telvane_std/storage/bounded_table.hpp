// An ordered map with a size limit, for the mesh node's tables that peers'
// packets fill. When a new key arrives at a full table, the entry written
// longest ago goes first, so a flood of fresh keys can push out only state
// that nobody has refreshed recently, and memory stays bounded whatever peers
// send.
//
// Keys iterate in ascending order (byte order for hash keys), as every table
// of the node must. A value type, not synchronised: the owning storage is
// serialised by the node.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <utility>

#include "telvane_core/transport/tables.hpp"

namespace telvane_std::storage {

template <class Key, class Value>
class BoundedTable {
 public:
  explicit BoundedTable(std::size_t capacity) : capacity_(capacity) {}

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::size_t capacity() const { return capacity_; }
  // Entries pushed out by inserts into a full table, since construction.
  std::uint64_t evictions() const { return evictions_; }

  const Value* find(const Key& key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second.value;
  }
  Value* find(const Key& key) {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second.value;
  }
  bool contains(const Key& key) const { return entries_.contains(key); }

  // Inserts or replaces; a replaced entry counts as freshly written. A table
  // of capacity 0 keeps nothing. Answers the entry a full table pushed out.
  using Evicted = std::optional<std::pair<Key, Value>>;
  Evicted insert(const Key& key, Value value) {
    return insert(key, std::move(value), [](const Value&) { return true; });
  }

  // As insert, but a full table evicts the oldest entry that `expendable`
  // accepts, and the oldest of all only when it accepts none.
  template <class Expendable>
  Evicted insert(const Key& key, Value value, Expendable&& expendable) {
    if (capacity_ == 0) return std::nullopt;
    auto it = entries_.find(key);
    if (it != entries_.end()) {
      order_.erase(it->second.written);
      it->second.value = std::move(value);
      it->second.written = next_write_;
      order_.emplace(next_write_++, key);
      return std::nullopt;
    }
    Evicted evicted;
    if (entries_.size() >= capacity_) {
      auto victim = order_.begin();
      for (auto candidate = order_.begin(); candidate != order_.end(); ++candidate) {
        if (expendable(entries_.find(candidate->second)->second.value)) {
          victim = candidate;
          break;
        }
      }
      auto gone = entries_.find(victim->second);
      evicted.emplace(gone->first, std::move(gone->second.value));
      entries_.erase(gone);
      order_.erase(victim);
      ++evictions_;
    }
    entries_.emplace(key, Slot{std::move(value), next_write_});
    order_.emplace(next_write_++, key);
    return evicted;
  }

  std::optional<Value> erase(const Key& key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    std::optional<Value> removed(std::move(it->second.value));
    order_.erase(it->second.written);
    entries_.erase(it);
    return removed;
  }

  // One pass in key order; removes the entries `remove(key, value)` picks
  // and hands each to `removed(key, value)` before it goes.
  template <class Remove, class Removed>
  void erase_if(Remove&& remove, Removed&& removed) {
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (remove(it->first, it->second.value)) {
        removed(it->first, it->second.value);
        order_.erase(it->second.written);
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }
  template <class Remove>
  std::size_t erase_if(Remove&& remove) {
    std::size_t before = entries_.size();
    erase_if(std::forward<Remove>(remove), [](const Key&, const Value&) {});
    return before - entries_.size();
  }

  // Visits every entry in key order.
  template <class Visit>
  void for_each(Visit&& visit) const {
    for (const auto& [key, slot] : entries_) visit(key, slot.value);
  }

 private:
  struct Slot {
    Value value;
    std::uint64_t written;
  };
  std::size_t capacity_;
  std::map<Key, Slot, telvane_core::transport::ByteKeyOrder> entries_;
  std::map<std::uint64_t, Key> order_;
  std::uint64_t next_write_ = 0;
  std::uint64_t evictions_ = 0;
};

}  // namespace telvane_std::storage
