#include "wendril/runtime/deliveries.hpp"

namespace wendril::runtime {

// A consumer that lets its receipt go unanswered has not said it handled the
// text (it may have failed on its way, an exception unwinding past it): its
// sender is to send it again.
DeliveryReceipt::~DeliveryReceipt() { (void)answer(false); }

void DeliveryReceipt::handled(std::chrono::milliseconds for_record) {
  if (answer(true) && for_record.count() > 0) (void)handover_->wait_recorded(for_record);
}

void DeliveryReceipt::failed() { (void)answer(false); }

bool DeliveryReceipt::answer(bool handled) {
  bool last = false;
  std::call_once(answered_, [&] { last = handover_->answer(handled); });
  return last;
}

Handover::Handover(std::size_t consumers, Settled settled)
    : remaining_(consumers), settled_(std::move(settled)) {}

std::shared_ptr<DeliveryReceipt> Handover::receipt() { return std::make_shared<DeliveryReceipt>(shared_from_this()); }

bool Handover::answer(bool handled) {
  bool all = false;
  {
    std::lock_guard lock(mutex_);
    if (remaining_ == 0) return false;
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
    if (recorded_) return;
    recorded_ = ok;
  }
  cv_.notify_all();
}

bool Handover::wait_recorded(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, limit, [&] { return recorded_.has_value(); });
  return recorded_.value_or(false);
}

std::optional<DeliveriesInProgress::BodyHash> DeliveriesInProgress::body_of(const DeliveryKey& key) const {
  std::lock_guard lock(mutex_);
  auto it = keys_.find(key);
  if (it == keys_.end()) return std::nullopt;
  return it->second;
}

bool DeliveriesInProgress::begin(const DeliveryKey& key, const BodyHash& body_sha256) {
  std::lock_guard lock(mutex_);
  if (keys_.size() >= capacity_) return false;
  return keys_.emplace(key, body_sha256).second;
}

void DeliveriesInProgress::end(const DeliveryKey& key) {
  std::lock_guard lock(mutex_);
  keys_.erase(key);
}

std::size_t DeliveriesInProgress::size() const {
  std::lock_guard lock(mutex_);
  return keys_.size();
}

}  // namespace wendril::runtime
