#pragma once
// The order in which each sender's envelopes arrived, kept by the run loop
// for the one step of inbound dispatch whose order a consumer sees: the
// hand-over of texts to the inline-text subscribers.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "common/task.hpp"
#include "common/wakeup.hpp"

namespace wendril::runtime {

class ArrivalTurn;


// The order in which one sender's envelopes arrived, kept for the one step
// whose order a consumer sees: each envelope hands its text to the
// inline-text subscribers only once every envelope of its sender that
// arrived before it got past that step or ended. Senders are told apart by
// the signer an envelope claims (read before any check): a forged claim can
// hold the claimed sender's texts back for one dispatch, never reorder them.
//
// Bounded by the turns alive: a sender is remembered while one of its turns
// is, so at most one entry (and one waiter) per envelope the run loop holds,
// and one entry more kept empty for the next sender to come (a sender's
// envelopes one at a time leave and take an entry each).
// Thread-safety: every member from any thread; the lock is held for one
// step and never across a wait.
class ArrivalOrder : public std::enable_shared_from_this<ArrivalOrder> {
 public:
  // The turn of `sender`'s next envelope, after every turn it was given before.
  std::shared_ptr<ArrivalTurn> take(std::string sender);
  // Senders with a turn alive.
  std::size_t senders() const;

 private:
  friend class ArrivalTurn;
  struct Sender {
    std::uint64_t next = 0;                // the ticket the next turn gets
    std::uint64_t served = 0;              // every ticket below it has passed
    std::set<std::uint64_t> passed_ahead;  // passed, above `served`
    std::map<std::uint64_t, std::shared_ptr<common::Wakeup>> waiting;
  };
  void pass(const std::string& sender, std::uint64_t ticket);
  common::Task<void> reached(const std::string& sender, std::uint64_t ticket);

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Sender> senders_;
  // The entry of the last sender that left, its name's room kept.
  std::unordered_map<std::string, Sender>::node_type spare_;
};

// One envelope's place in its sender's order; passed at the latest when dropped.
class ArrivalTurn {
 public:
  ArrivalTurn(std::shared_ptr<ArrivalOrder> order, std::string sender, std::uint64_t ticket);
  ~ArrivalTurn();
  ArrivalTurn(const ArrivalTurn&) = delete;
  ArrivalTurn& operator=(const ArrivalTurn&) = delete;
  // Ends once every earlier turn of the sender has passed.
  common::Task<void> reached() const;
  // Lets the sender's later envelopes by; once only, from one task at a time.
  void pass();

 private:
  std::shared_ptr<ArrivalOrder> order_;
  std::string sender_;
  std::uint64_t ticket_;
  bool passed_ = false;
};

}  // namespace wendril::runtime
