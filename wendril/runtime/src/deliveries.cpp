/*
 * Gathers the answers of a text's consumers into one outcome and tracks which deliveries are under
 * way. Each DeliveryReceipt passes at most one answer to its shared Handover, whose last answer
 * runs the settled callback; recorded then releases a consumer waiting for the outcome to be
 * written down. DeliveriesInProgress separately holds a key from begin to end, with settle moving
 * it to a second, separately limited count in between.
 */
#include "wendril/runtime/deliveries.hpp"

namespace wendril::runtime {

// A consumer that lets its receipt go unanswered has not said it handled the
// text (it may have failed on its way, an exception unwinding past it): its
// sender is to send it again.
DeliveryReceipt::~DeliveryReceipt() { (void)answer(false); }

void DeliveryReceipt::handled(std::chrono::milliseconds for_record) {
  // answer is true only for the receipt that completes the handover, so the other consumers return
  // without waiting for the record.
  if (answer(true) && for_record.count() > 0) (void)handover_->wait_recorded(for_record);
}

void DeliveryReceipt::failed() { (void)answer(false); }

bool DeliveryReceipt::answer(bool handled) {
  // The exchange lets one call through, so the destructor's failure after handled or failed
  // changes nothing.
  if (answered_.exchange(true, std::memory_order_acq_rel)) return false;
  return handover_->answer(handled);
}

Handover::Handover(std::size_t consumers, Settled settled, bool record_awaited)
    : remaining_(consumers), record_awaited_(record_awaited), settled_(std::move(settled)) {}

std::shared_ptr<DeliveryReceipt> Handover::receipt() { return std::make_shared<DeliveryReceipt>(shared_from_this()); }

bool Handover::answer(bool handled) {
  bool all = false;
  {
    std::lock_guard lock(mutex_);
    if (remaining_ == 0) return false;
    // One failure decides the outcome whatever the order: answers of true, false, true count 3
    // down to 0 and settle with false.
    if (!handled) all_handled_ = false;
    if (--remaining_ != 0) return false;
    all = all_handled_;
  }
  // Settled outside the lock: it may record, spawn and answer waiters.
  Settled settled = std::move(settled_);
  if (settled) settled(all, shared_from_this());
  return true;
}

void Handover::recorded(bool ok) {
  {
    std::lock_guard lock(mutex_);
    // The first report stands; a later one neither changes the result nor wakes anyone.
    if (recorded_) return;
    recorded_ = ok;
  }
  cv_.notify_all();
}

bool Handover::wait_recorded(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // With no record awaited this returns at once. Running out of time gives false, the same as a
  // record that failed.
  if (record_awaited_) cv_.wait_for(lock, limit, [&] { return recorded_.has_value(); });
  return recorded_.value_or(false);
}

std::optional<DeliveriesInProgress::BodyHash> DeliveriesInProgress::body_of(const DeliveryKey& key) const {
  std::lock_guard lock(mutex_);
  auto it = keys_.find(key);
  if (it == keys_.end()) return std::nullopt;
  return it->second.body;
}

bool DeliveriesInProgress::begin(const DeliveryKey& key, const BodyHash& body_sha256) {
  std::lock_guard lock(mutex_);
  // Settling keys do not use up this limit: with 5 keys held, 2 of them settling, a capacity of 3
  // is full. A key already held also gives false and keeps its first body hash.
  if (keys_.size() - settling_ >= capacity_) return false;
  return keys_.emplace(key, Held{body_sha256}).second;
}

bool DeliveriesInProgress::settle(const DeliveryKey& key) {
  std::lock_guard lock(mutex_);
  auto it = keys_.find(key);
  // On false the key stays counted as in progress, still taking a place that begin checks.
  if (it == keys_.end() || it->second.settling || settling_ >= settling_capacity_) return false;
  it->second.settling = true;
  ++settling_;
  return true;
}

void DeliveriesInProgress::end(const DeliveryKey& key) {
  std::lock_guard lock(mutex_);
  auto it = keys_.find(key);
  if (it == keys_.end()) return;
  // The count must drop along with its key, or the sizes computed by subtracting it would come out
  // too small.
  if (it->second.settling) --settling_;
  keys_.erase(it);
}

std::size_t DeliveriesInProgress::size() const {
  std::lock_guard lock(mutex_);
  return keys_.size();
}

std::size_t DeliveriesInProgress::in_progress() const {
  std::lock_guard lock(mutex_);
  return keys_.size() - settling_;
}

}  // namespace wendril::runtime
