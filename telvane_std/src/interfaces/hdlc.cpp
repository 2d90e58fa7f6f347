#include "telvane_std/interfaces/hdlc.hpp"

#include <algorithm>
#include <stdexcept>

namespace telvane_std::interfaces::hdlc {

void frame(std::span<const std::uint8_t> packet, std::vector<std::uint8_t>& out) {
  out.clear();
  out.reserve(2 * packet.size() + 2);
  out.push_back(FLAG);
  for (const std::uint8_t b : packet) {
    if (b == FLAG || b == ESCAPE) {
      out.push_back(ESCAPE);
      out.push_back(static_cast<std::uint8_t>(b ^ ESCAPE_MASK));
    } else {
      out.push_back(b);
    }
  }
  out.push_back(FLAG);
}

Deframer::Deframer(std::size_t max_frame) : max_frame_(max_frame) {
  if (max_frame == 0) throw std::invalid_argument("a deframer needs a frame limit of at least 1 byte");
  buffer_.reserve(std::min<std::size_t>(max_frame, 600));
}

void Deframer::reset() noexcept {
  buffer_.clear();
  discarding_ = false;
  in_frame_ = false;
  escape_ = false;
}

std::vector<std::vector<std::uint8_t>> Deframer::feed(std::span<const std::uint8_t> chunk) {
  std::vector<std::vector<std::uint8_t>> packets;
  for (const std::uint8_t b : chunk) {
    if (b == FLAG) {
      if (discarding_) {
        // The flag that closes a dropped frame opens none, as after any
        // completed frame: what follows up to the next flag is not a frame.
        discarding_ = false;
        reset();
        continue;
      }
      if (in_frame_ && !buffer_.empty()) {
        packets.push_back(buffer_);
        reset();
      } else {
        // Outside a frame, or an empty one: this flag opens a frame.
        buffer_.clear();
        in_frame_ = true;
        escape_ = false;
      }
      continue;
    }
    if (!in_frame_ || discarding_) continue;
    std::uint8_t value = b;
    if (escape_) {
      value = static_cast<std::uint8_t>(b ^ ESCAPE_MASK);
      escape_ = false;
    } else if (b == ESCAPE) {
      escape_ = true;
      continue;
    }
    if (buffer_.size() == max_frame_) {
      ++oversize_dropped_;
      buffer_.clear();
      escape_ = false;
      discarding_ = true;
      continue;
    }
    buffer_.push_back(value);
  }
  return packets;
}

}  // namespace telvane_std::interfaces::hdlc
