#pragma once
// HDLC-style framing of packets on a byte stream (TCP, the local socket,
// serial lines): a frame is a flag byte, the packet with its flag and escape
// bytes escaped, and a closing flag. No length, no checksum: a damaged frame
// is delivered like any other and the node decides what becomes of it.
//
// Values only; a Deframer belongs to the one connection it reads for and is
// not thread-safe.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace telvane_std::interfaces::hdlc {

inline constexpr std::uint8_t FLAG = 0x7E;
inline constexpr std::uint8_t ESCAPE = 0x7D;
inline constexpr std::uint8_t ESCAPE_MASK = 0x20;

// Clears `out` and writes the frame of `packet` into it (an empty packet gives
// the two flags alone, which no deframer delivers).
void frame(std::span<const std::uint8_t> packet, std::vector<std::uint8_t>& out);
// The same frame, appended to what `out` holds (frames of one write).
void append_frame(std::span<const std::uint8_t> packet, std::vector<std::uint8_t>& out);

// Reassembles packets from stream chunks. A peer decides how long a frame is,
// so the unfinished frame is held only up to `max_frame` bytes (the
// interface's hardware MTU): a longer one is dropped whole, and everything up
// to the next flag with it.
class Deframer {
 public:
  explicit Deframer(std::size_t max_frame);

  // The packets completed by `chunk`, in order; state carries over to the
  // next call.
  std::vector<std::vector<std::uint8_t>> feed(std::span<const std::uint8_t> chunk);

  // Frames dropped for being longer than max_frame.
  std::uint64_t oversize_dropped() const noexcept { return oversize_dropped_; }
  bool in_frame() const noexcept { return in_frame_; }
  // Bytes of the unfinished frame.
  std::size_t pending() const noexcept { return buffer_.size(); }
  // Forgets the unfinished frame (a serial line does so after a silence).
  void reset() noexcept;

 private:
  void on_flag(std::vector<std::vector<std::uint8_t>>& packets);
  // Adds `length` bytes to the unfinished frame, or drops the frame when
  // they do not fit.
  void keep(const std::uint8_t* from, std::size_t length);

  std::size_t max_frame_;
  std::vector<std::uint8_t> buffer_;
  bool in_frame_ = false;
  bool escape_ = false;
  bool discarding_ = false;  // the rest of an oversize frame, up to its closing flag
  std::uint64_t oversize_dropped_ = 0;
};

}  // namespace telvane_std::interfaces::hdlc
