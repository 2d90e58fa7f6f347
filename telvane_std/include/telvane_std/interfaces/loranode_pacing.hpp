#pragma once
// The send queue of a LoRaNode radio interface and its pacing, apart from any
// I/O so that it runs on any clock: the interface task drives it with the
// steady clock, tests and benchmarks with a fake one.
//
// Frames wait in a bounded queue (the oldest is dropped when it is full;
// high-priority frames go ahead of normal ones). A frame that finds the
// interface idle waits a random jitter, so that radios that heard the same
// packet do not all answer at once; frames behind it leave a fixed gap apart;
// with flow control each frame after the first also waits for the device's
// ready report. On top of that the airtime limits (percent of time on the
// air, over a short and a long window) hold the transmissions back so that
// no window ever carries more airtime than its share; a frame that alone
// exceeds a window's share could never go and is dropped.
//
// A value owned by one task; not thread-safe.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace telvane_std::interfaces::loranode {

inline constexpr std::size_t kSendQueueCapacity = 64;
inline constexpr std::uint64_t kMinSpacingMs = 50;
// The windows the airtime limits count over: a burst window and the hour
// that duty-cycle rules for licence-free bands count over.
inline constexpr std::uint64_t kShortAirtimeWindowMs = 15'000;
inline constexpr std::uint64_t kLongAirtimeWindowMs = 3'600'000;

// Airtime used within a sliding window, against a share of it. Records are
// merged when there are too many, never so that the use is underestimated.
class AirtimeWindow {
 public:
  // `limit_basis`: hundredths of a percent (1000 = 10%).
  AirtimeWindow(std::uint64_t window_ms, std::uint16_t limit_basis);

  std::uint64_t allowance_ms() const noexcept { return allowance_ms_; }
  // Airtime of transmissions started within the window ending at `now_ms`.
  std::uint64_t used_ms(std::uint64_t now_ms);
  // The earliest time a transmission of `airtime_ms` fits; nothing when it
  // never fits (more than the whole allowance).
  std::optional<std::uint64_t> ready_at(std::uint64_t airtime_ms, std::uint64_t now_ms);
  void record(std::uint64_t start_ms, std::uint64_t airtime_ms);

 private:
  void expire(std::uint64_t now_ms);
  struct Use {
    std::uint64_t start_ms;
    std::uint64_t airtime_ms;
  };
  static constexpr std::size_t kMaxRecords = 4096;
  std::uint64_t window_ms_;
  std::uint64_t allowance_ms_;
  std::deque<Use> uses_;
  std::uint64_t used_ms_ = 0;
};

struct QueuedFrame {
  std::vector<std::uint8_t> frame;  // the KISS frame as written to the port
  std::size_t payload_length = 0;
  bool high_priority = false;
  std::uint64_t airtime_ms = 0;  // time on the air of the payload
};

struct PacerSettings {
  std::uint64_t jitter_max_ms = 500;  // at least 1
  std::uint64_t min_spacing_ms = kMinSpacingMs;
  bool flow_control = false;
  // Hundredths of a percent; absent means no host-side limit.
  std::optional<std::uint16_t> airtime_limit_short;
  std::optional<std::uint16_t> airtime_limit_long;
};

class SendPacer {
 public:
  explicit SendPacer(PacerSettings settings);

  // What queueing one frame did, for the interface's log.
  struct Queued {
    bool dropped_oldest = false;
    std::optional<std::size_t> priority_position;  // where a high-priority frame went
    bool bypassed_jitter = false;
    std::optional<std::uint64_t> jitter_ms;  // the wait drawn for it
  };
  // Queues a frame at `now_ms`; `random` is a fresh random value for the jitter.
  Queued push(QueuedFrame frame, std::uint64_t now_ms, std::uint64_t random);
  // The device reported ready for the next frame.
  void device_ready() noexcept { device_ready_ = true; }

  // What the transmit step decided.
  struct Step {
    std::optional<QueuedFrame> send;     // write this now
    std::size_t dropped_over_limit = 0;  // frames that never fit an airtime limit
  };
  // Fires a due timer, then takes the frame to send now, if any; the caller
  // writes it and waits for timer_deadline() before it asks again.
  Step step(std::uint64_t now_ms);
  std::optional<std::uint64_t> timer_deadline() const noexcept { return timer_; }
  std::size_t queued() const noexcept { return queue_.size(); }
  // The queued frames, head first (for tests).
  const std::deque<QueuedFrame>& queue() const noexcept { return queue_; }

 private:
  // Frames that wait for no limit: their earliest start; nothing when one
  // never fits.
  std::optional<std::uint64_t> limits_ready_at(std::uint64_t airtime_ms, std::uint64_t now_ms);

  PacerSettings settings_;
  std::deque<QueuedFrame> queue_;
  std::optional<std::uint64_t> timer_;
  bool ready_ = false;
  bool device_ready_ = true;
  std::optional<AirtimeWindow> short_window_;
  std::optional<AirtimeWindow> long_window_;
};

// bandwidth × spreading factor × 4 / (coding rate × 2^spreading factor), in
// 64 bits; 0 for a spreading factor of 64 or more, a zero bandwidth or coding rate.
std::uint32_t lora_bitrate(std::uint32_t bandwidth, std::uint8_t spreading_factor, std::uint8_t coding_rate);
// Twice the time 500 bytes take at the coding-rate-5 bit rate, at least 500 ms.
std::uint64_t jitter_max_ms(std::uint32_t bandwidth, std::uint8_t spreading_factor);

}  // namespace telvane_std::interfaces::loranode
