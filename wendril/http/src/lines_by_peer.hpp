#pragma once
// Which of many like events are logged at their level: at most one a second
// for each peer (a certificate's name, an address), so that a peer refused
// again and again is told of once a second and never drowned by another's.
// Peers are whatever their clients claim, so the peers told within the last
// second are at most `capacity`; past them the rest share one line a second.
// The others are the caller's to log at DEBUG.
//
//   LinesByPeer lines(1024);
//   if (lines.admit("key " + name, Clock::now())) VLOG_WARN(...); else VLOG_DEBUG(...);
//
// Memory: at most `capacity` names (as the caller bounds them) and their
// times. Thread-safe.
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace wendril::http {

class LinesByPeer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kInterval{1};

  explicit LinesByPeer(std::size_t capacity) : capacity_(capacity) {}

  // Whether `peer`'s event at `now` is logged at its level.
  bool admit(const std::string& peer, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (auto found = told_.find(peer); found != told_.end()) {
      if (now - found->second < kInterval) return false;
      found->second = now;
      return true;
    }
    // A name told more than an interval ago restricts nothing: it goes
    // when room is needed.
    if (told_.size() >= capacity_) std::erase_if(told_, [&](const auto& t) { return now - t.second >= kInterval; });
    if (told_.size() < capacity_) {
      told_.emplace(peer, now);
      return true;
    }
    if (others_told_ && now - *others_told_ < kInterval) return false;
    others_told_ = now;
    return true;
  }

 private:
  const std::size_t capacity_;
  std::mutex mutex_;
  std::unordered_map<std::string, Clock::time_point> told_;  // under mutex_: by peer, when last told
  std::optional<Clock::time_point> others_told_;             // under mutex_: the peers past the capacity
};

}  // namespace wendril::http
