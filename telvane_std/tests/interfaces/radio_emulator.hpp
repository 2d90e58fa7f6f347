#pragma once
// A LoRaNode radio played on the device side of a pseudo-terminal, for the
// tests of the LoRaNode interface and of drivers started with one.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "interfaces/pty_pair.hpp"
#include "telvane_core/loranode/kiss.hpp"

namespace telvane_std_tests {

namespace kiss = telvane_core::loranode;
using RadioBytes = std::vector<std::uint8_t>;

// Plays a LoRaNode on the device side of a pseudo-terminal: answers
// detection, echoes the radio settings it is given (through `report`, which
// a test may change to lie), and records every frame it receives.
struct Behaviour {
  bool answer_detect = true;
  std::optional<RadioBytes> firmware = RadioBytes{1, 60};
  bool confirm = true;
  // The payload reported back for a setting command (given the command and its payload).
  std::function<RadioBytes(std::uint8_t, const RadioBytes&)> report = [](std::uint8_t, const RadioBytes& d) { return d; };
};

class RadioEmulator {
 public:
  explicit RadioEmulator(Behaviour behaviour = Behaviour()) : behaviour_(std::move(behaviour)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~RadioEmulator() {
    stop_ = true;
    thread_.join();
  }
  const std::string& path() const { return pty_.path(); }

  std::vector<kiss::KissFrame> frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  RadioBytes raw() const {
    std::lock_guard lock(mutex_);
    return raw_;
  }
  std::size_t count(std::uint8_t command) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(frames_.begin(), frames_.end(), [&](const auto& f) { return f.command == command; }));
  }
  // Sends a frame from the device.
  void send(std::uint8_t command, const RadioBytes& data) { pty_.write(kiss::kiss_command(command, data)); }

 private:
  void serve() {
    kiss::KissDecoder decoder(1024);
    while (!stop_) {
      const RadioBytes bytes = pty_.read_some(std::chrono::milliseconds(20));
      if (bytes.empty()) continue;
      std::vector<kiss::KissFrame> decoded = decoder.feed(bytes);
      {
        std::lock_guard lock(mutex_);
        raw_.insert(raw_.end(), bytes.begin(), bytes.end());
        frames_.insert(frames_.end(), decoded.begin(), decoded.end());
      }
      for (const auto& frame : decoded) answer(frame);
    }
  }
  void answer(const kiss::KissFrame& frame) {
    switch (frame.command) {
      case kiss::kCmdDetect:
        if (behaviour_.answer_detect && !frame.data.empty() && frame.data[0] == 0x73) send(kiss::kCmdDetect, {0x46});
        break;
      case 0x50:
        if (behaviour_.firmware) send(0x50, *behaviour_.firmware);
        break;
      case 0x48: send(0x48, {0x80}); break;
      case 0x49: send(0x49, {0x81}); break;
      case kiss::kCmdFrequency:
      case kiss::kCmdBandwidth:
      case kiss::kCmdTxPower:
      case kiss::kCmdSpreadingFactor:
      case kiss::kCmdCodingRate:
      case kiss::kCmdRadioState:
        if (behaviour_.confirm) send(frame.command, behaviour_.report(frame.command, frame.data));
        break;
      default: break;
    }
  }

  Behaviour behaviour_;
  PtyPair pty_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<kiss::KissFrame> frames_;
  RadioBytes raw_;
  std::thread thread_;
};

}  // namespace telvane_std_tests
