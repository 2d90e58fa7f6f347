/*
 * Paces outgoing LoRa frames through one queue, gated by random jitter, sliding airtime windows, a
 * minimum spacing and optional device flow control. push() places a frame and then either arms the
 * timer or marks the pacer ready; step() turns an expired timer into readiness and hands out at
 * most one frame. A sent frame is recorded in the configured windows, whose later answers decide
 * how long the next one waits. The caller supplies the time, and expiry looks only at the front
 * record, so start times must not go backwards.
 */
#include "telvane_std/interfaces/loranode_pacing.hpp"

#include <algorithm>
#include <stdexcept>

namespace telvane_std::interfaces::loranode {

std::uint32_t lora_bitrate(std::uint32_t bandwidth, std::uint8_t spreading_factor, std::uint8_t coding_rate) {
  if (spreading_factor >= 64 || bandwidth == 0 || coding_rate == 0) return 0;
  const std::uint64_t numerator = std::uint64_t{bandwidth} * spreading_factor * 4;  // below 2^40
  // From 2^40 on the divisor exceeds any numerator.
  if (spreading_factor >= 40) return 0;
  // For bandwidth 125,000, spreading factor 7 and coding rate 5 this is 3,500,000 / 640 = 5468.
  // The divisor is widened before the shift and stays below 2^47.
  const std::uint64_t rate = numerator / (std::uint64_t{coding_rate} << spreading_factor);
  return rate > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(rate);
}

std::uint64_t jitter_max_ms(std::uint32_t bandwidth, std::uint8_t spreading_factor) {
  constexpr std::uint64_t kFloor = 500;
  const std::uint32_t rate = lora_bitrate(bandwidth, spreading_factor, 5);
  // Also keeps the division below from dividing by zero. At a rate of 5468 the result is 2 * 731 =
  // 1462 ms; at 62,500 it would be 128, so the floor of 500 applies.
  if (rate == 0) return kFloor;
  // 4,000,000 / rate: the milliseconds 500 bytes take.
  return std::max(kFloor, 2 * (4'000'000 / static_cast<std::uint64_t>(rate)));
}

// --- airtime window ---

AirtimeWindow::AirtimeWindow(std::uint64_t window_ms, std::uint16_t limit_basis)
    : window_ms_(window_ms), allowance_ms_(window_ms * std::min<std::uint16_t>(limit_basis, 10'000) / 10'000) {}

void AirtimeWindow::expire(std::uint64_t now_ms) {
  while (!uses_.empty() && uses_.front().start_ms + window_ms_ <= now_ms) {
    used_ms_ -= uses_.front().airtime_ms;
    uses_.pop_front();
  }
}

std::uint64_t AirtimeWindow::used_ms(std::uint64_t now_ms) {
  expire(now_ms);
  return used_ms_;
}

// Returns the earliest time the airtime fits, or nullopt if it exceeds the whole allowance and
// waiting cannot help. A limit of 100 on a 3,600,000 ms window allows 36,000 ms.
std::optional<std::uint64_t> AirtimeWindow::ready_at(std::uint64_t airtime_ms, std::uint64_t now_ms) {
  expire(now_ms);
  if (airtime_ms > allowance_ms_) return std::nullopt;
  if (used_ms_ + airtime_ms <= allowance_ms_) return now_ms;
  // With 1000 ms allowed, 900 used and 300 asked, 200 must expire. If the oldest records hold 150
  // and 100, the second one's expiry is the answer.
  const std::uint64_t needed = used_ms_ + airtime_ms - allowance_ms_;
  std::uint64_t freed = 0;
  for (const Use& use : uses_) {
    freed += use.airtime_ms;
    if (freed >= needed) return use.start_ms + window_ms_;
  }
  return now_ms;  // unreachable: the whole window frees used_ms_ >= needed
}

void AirtimeWindow::record(std::uint64_t start_ms, std::uint64_t airtime_ms) {
  uses_.push_back(Use{start_ms, airtime_ms});
  used_ms_ += airtime_ms;
  if (uses_.size() > kMaxRecords) {
    // The merged record keeps the later start: its airtime then leaves the
    // window late, never early.
    uses_[1].airtime_ms += uses_[0].airtime_ms;
    uses_.pop_front();
  }
}

// --- pacer ---

SendPacer::SendPacer(PacerSettings settings) : settings_(settings) {
  if (settings_.jitter_max_ms == 0) throw std::invalid_argument("a send pacer needs a jitter range of at least 1 ms");
  if (settings_.airtime_limit_short) short_window_.emplace(kShortAirtimeWindowMs, *settings_.airtime_limit_short);
  if (settings_.airtime_limit_long) long_window_.emplace(kLongAirtimeWindowMs, *settings_.airtime_limit_long);
}

SendPacer::Queued SendPacer::push(QueuedFrame frame, std::uint64_t now_ms, std::uint64_t random) {
  Queued queued;
  if (queue_.size() >= kSendQueueCapacity) {
    queue_.pop_front();
    queued.dropped_oldest = true;
  }
  const bool high = frame.high_priority;
  if (!high) {
    queue_.push_back(std::move(frame));
  } else {
    const auto first_normal =
        std::find_if(queue_.begin(), queue_.end(), [](const QueuedFrame& f) { return !f.high_priority; });
    // High-priority frames go behind earlier high-priority ones and before the first normal one,
    // so each class keeps its arrival order.
    queued.priority_position = static_cast<std::size_t>(first_normal - queue_.begin());
    queue_.insert(first_normal, std::move(frame));
    // A running timer is left alone, so priority skips the initial jitter but not spacing or an
    // airtime wait.
    if (queue_.front().high_priority && !timer_) {
      ready_ = true;
      queued.bypassed_jitter = true;
      return queued;
    }
  }
  if (!timer_ && !ready_) {
    // Yields 0 to jitter_max_ms - 1; the constructor rejects zero because of this modulo.
    const std::uint64_t jitter = random % settings_.jitter_max_ms;
    timer_ = now_ms + jitter;
    queued.jitter_ms = jitter;
  }
  return queued;
}

std::optional<std::uint64_t> SendPacer::limits_ready_at(std::uint64_t airtime_ms, std::uint64_t now_ms) {
  std::uint64_t at = now_ms;
  for (auto* window : {short_window_ ? &*short_window_ : nullptr, long_window_ ? &*long_window_ : nullptr}) {
    if (window == nullptr) continue;
    const auto ready = window->ready_at(airtime_ms, now_ms);
    if (!ready) return std::nullopt;
    // Both limits must hold, so the later time wins.
    at = std::max(at, *ready);
  }
  return at;
}

SendPacer::Step SendPacer::step(std::uint64_t now_ms) {
  Step step;
  if (timer_ && *timer_ <= now_ms) {
    timer_.reset();
    ready_ = true;
  }
  if (!ready_ || (settings_.flow_control && !device_ready_)) return step;
  while (!queue_.empty()) {
    const auto at = limits_ready_at(queue_.front().airtime_ms, now_ms);
    // This frame could never fit, and keeping it at the front would block those behind it.
    if (!at) {
      queue_.pop_front();
      ++step.dropped_over_limit;
      continue;
    }
    if (*at > now_ms) {
      // Held back by a limit: the timer brings the step back when it fits.
      ready_ = false;
      timer_ = *at;
      return step;
    }
    QueuedFrame frame = std::move(queue_.front());
    queue_.pop_front();
    if (short_window_) short_window_->record(now_ms, frame.airtime_ms);
    if (long_window_) long_window_->record(now_ms, frame.airtime_ms);
    ready_ = false;
    if (settings_.flow_control) device_ready_ = false;
    timer_ = now_ms + settings_.min_spacing_ms;
    step.send = std::move(frame);
    return step;
  }
  // The queue ran empty, so the next normal frame draws fresh jitter.
  ready_ = false;
  return step;
}

}  // namespace telvane_std::interfaces::loranode
