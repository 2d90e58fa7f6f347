#pragma once
// Tasks waiting for one entry of a table to change, found by the entry's key
// (a send waiting for its link to come up, for its proof, for its turn; a
// caller waiting for its queued message to be acknowledged).
// Whoever changes an entry calls wake(key): only the waiters of that key
// wake, and each looks again at its own condition. Where only one waiter
// can use the change (a turn given back), wake_one(key) wakes the longest
// waiting. Nothing wakes a waiter on a clock of its own: it sleeps until a
// wake for its key or its deadline.
//
//   KeyedWaiters<LinkId>::Place place(waiters, link);   // before the first look
//   while (!condition())
//     if (!co_await place.wait_until(deadline)) break;  // timed out
//
// The place is taken before the first look, so a change made between the
// look and the wait is not missed (the wake is kept for the next wait).
//
// Ownership: a Place holds its key's entry and removes it when it goes, so
// a wait that timed out or was cancelled leaves nothing behind; a wake it
// took and never acted on goes to the next waiter of its key. The table
// must outlive its places. Thread-safety: wake(), size() and places on any
// thread; one Place is used by one task at a time.
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "common/task.hpp"
#include "common/watch.hpp"

namespace common {

template <class Key>
class KeyedWaiters {
 public:
  class Place {
   public:
    Place(KeyedWaiters& table, Key key) : table_(table) {
      auto [sender, receiver] = make_watch();
      sender_.emplace(std::move(sender));
      receiver_.emplace(std::move(receiver));
      std::lock_guard lock(table_.mutex_);
      it_ = table_.places_.emplace(std::move(key), &*sender_);
    }
    ~Place() {
      std::lock_guard lock(table_.mutex_);
      auto node = table_.places_.extract(it_);
      if (receiver_->has_changed()) table_.wake_first(node.key());
    }
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;

    // True once the key is woken (at once for a wake since the last wait);
    // false when `deadline` passes first.
    Task<bool> wait_until(std::chrono::steady_clock::time_point deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds::zero()) co_return false;
      co_return co_await receiver_->changed_within(left) == WatchWake::changed;
    }

   private:
    KeyedWaiters& table_;
    std::optional<WatchSender> sender_;
    std::optional<WatchReceiver> receiver_;
    typename std::multimap<Key, WatchSender*>::iterator it_;
  };

  // Wakes every task waiting on `key`; with none waiting, nothing is kept.
  void wake(const Key& key) {
    std::lock_guard lock(mutex_);
    auto [first, last] = places_.equal_range(key);
    for (; first != last; ++first) first->second->send(true);
  }

  // Wakes every task waiting on any key (what they wait for is gone: the
  // table's owner shut down); with none waiting, nothing is kept.
  void wake_all() {
    std::lock_guard lock(mutex_);
    for (auto& entry : places_) entry.second->send(true);
  }

  // Wakes the longest waiting task on `key`, if any.
  void wake_one(const Key& key) {
    std::lock_guard lock(mutex_);
    wake_first(key);
  }

  // How many places are held now.
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return places_.size();
  }

  // Whether a task holds a place on `key` now.
  bool held(const Key& key) const {
    std::lock_guard lock(mutex_);
    return places_.contains(key);
  }

 private:
  // Under mutex_. Places of one key sit in the order they were taken.
  void wake_first(const Key& key) {
    auto it = places_.lower_bound(key);
    if (it != places_.end() && !(key < it->first)) it->second->send(true);
  }

  mutable std::mutex mutex_;
  std::multimap<Key, WatchSender*> places_;
};

}  // namespace common
