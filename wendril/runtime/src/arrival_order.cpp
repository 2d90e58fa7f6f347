#include "wendril/runtime/arrival_order.hpp"

#include <vector>

VISTREL_FRAME_DELETE_WARNING_OFF

namespace wendril::runtime {

std::shared_ptr<ArrivalTurn> ArrivalOrder::take(std::string sender) {
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = senders_.find(sender);
    if (it == senders_.end()) {
      if (spare_) {
        spare_.key() = sender;
        spare_.mapped() = Sender{};
        it = senders_.insert(std::move(spare_)).position;
      } else {
        it = senders_.try_emplace(sender).first;
      }
    }
    ticket = it->second.next++;
  }
  return std::make_shared<ArrivalTurn>(shared_from_this(), std::move(sender), ticket);
}

std::size_t ArrivalOrder::senders() const {
  std::lock_guard lock(mutex_);
  return senders_.size();
}

void ArrivalOrder::pass(const std::string& sender, std::uint64_t ticket) {
  std::vector<std::shared_ptr<common::Wakeup>> reached;
  {
    std::lock_guard lock(mutex_);
    auto it = senders_.find(sender);
    if (it == senders_.end()) return;
    Sender& s = it->second;
    if (ticket != s.served) {
      s.passed_ahead.insert(ticket);
      return;
    }
    ++s.served;
    while (!s.passed_ahead.empty() && *s.passed_ahead.begin() == s.served) {
      s.passed_ahead.erase(s.passed_ahead.begin());
      ++s.served;
    }
    // The turn now first in line (and any that passed early while waiting).
    while (!s.waiting.empty() && s.waiting.begin()->first <= s.served) {
      reached.push_back(std::move(s.waiting.begin()->second));
      s.waiting.erase(s.waiting.begin());
    }
    // Every turn given has passed: nothing of the sender is left to order.
    if (s.served == s.next) spare_ = senders_.extract(it);
  }
  for (const auto& woken : reached) woken->wake();
}

common::Task<void> ArrivalOrder::reached(const std::string& sender, std::uint64_t ticket) {
  // `sender` is read only here, before the first wait (the turn holding it
  // awaits this task); the wakeup is made only for a turn that waits.
  std::shared_ptr<common::Wakeup> woken;
  {
    std::lock_guard lock(mutex_);
    auto it = senders_.find(sender);
    if (it == senders_.end() || it->second.served >= ticket) co_return;
    woken = std::make_shared<common::Wakeup>();
    it->second.waiting.emplace(ticket, woken);
  }
  // Woken once `served` reaches this ticket, which cannot pass it: the turn is still held.
  co_await woken->wait();
}

ArrivalTurn::ArrivalTurn(std::shared_ptr<ArrivalOrder> order, std::string sender, std::uint64_t ticket)
    : order_(std::move(order)), sender_(std::move(sender)), ticket_(ticket) {}

ArrivalTurn::~ArrivalTurn() { pass(); }

common::Task<void> ArrivalTurn::reached() const {
  if (passed_) co_return;
  co_await order_->reached(sender_, ticket_);
}

void ArrivalTurn::pass() {
  if (passed_) return;
  passed_ = true;
  order_->pass(sender_, ticket_);
}

}  // namespace wendril::runtime

VISTREL_FRAME_DELETE_WARNING_ON
