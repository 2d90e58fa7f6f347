#include "telvane_std/interfaces/hdlc.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace telvane_std::interfaces::hdlc {

namespace {

bool special(std::uint8_t b) { return b == FLAG || b == ESCAPE; }

// The first flag or escape byte from `from` on, or `end`. Packets rarely
// hold either, so the scan is what framing and deframing cost per byte: it
// tests sixteen bytes at a time where the processor has the vector compare
// for it, then eight at a time (a byte equal to the one looked for leaves a
// zero byte in the exclusive or, which the borrow test below finds).
const std::uint8_t* next_special(const std::uint8_t* from, const std::uint8_t* end) {
#if defined(__SSE2__)
  const __m128i flags = _mm_set1_epi8(static_cast<char>(FLAG));
  const __m128i escapes = _mm_set1_epi8(static_cast<char>(ESCAPE));
  while (end - from >= 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    const int hits = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(block, flags), _mm_cmpeq_epi8(block, escapes)));
    if (hits != 0) return from + __builtin_ctz(static_cast<unsigned>(hits));
    from += 16;
  }
#endif
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  auto has_zero_byte = [](std::uint64_t v) { return ((v - kOnes) & ~v & kHighs) != 0; };
  while (end - from >= 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, from, sizeof word);
    if (has_zero_byte(word ^ (kOnes * FLAG)) || has_zero_byte(word ^ (kOnes * ESCAPE))) break;
    from += 8;
  }
  while (from != end && !special(*from)) ++from;
  return from;
}

}  // namespace

void append_frame(std::span<const std::uint8_t> packet, std::vector<std::uint8_t>& out) {
  // One pass: runs of plain bytes are copied whole as the scan finds them.
  // The buffer grows as a vector grows, so a burst appended frame after
  // frame reallocates rarely, and a reused buffer not at all.
  const std::size_t room = packet.size() + 2;  // escapes aside
  if (out.capacity() - out.size() < room) out.reserve(std::max(out.size() + room, 2 * out.capacity()));
  out.push_back(FLAG);
  const std::uint8_t* from = packet.data();
  const std::uint8_t* const end = from + packet.size();
  while (from != end) {
    const std::uint8_t* run = next_special(from, end);
    out.insert(out.end(), from, run);
    if (run == end) break;
    const std::uint8_t escaped[2] = {ESCAPE, static_cast<std::uint8_t>(*run ^ ESCAPE_MASK)};
    out.insert(out.end(), escaped, escaped + 2);
    from = run + 1;
  }
  out.push_back(FLAG);
}

void frame(std::span<const std::uint8_t> packet, std::vector<std::uint8_t>& out) {
  out.clear();
  append_frame(packet, out);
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

void Deframer::on_flag(std::vector<std::vector<std::uint8_t>>& packets) {
  if (discarding_) {
    // The flag that closes a dropped frame opens none, as after any
    // completed frame: what follows up to the next flag is not a frame.
    reset();
    return;
  }
  if (in_frame_ && !buffer_.empty()) {
    packets.push_back(buffer_);
    reset();
    return;
  }
  // Outside a frame, or an empty one: this flag opens a frame.
  buffer_.clear();
  in_frame_ = true;
  escape_ = false;
}

void Deframer::keep(const std::uint8_t* from, std::size_t length) {
  if (length > max_frame_ - buffer_.size()) {
    ++oversize_dropped_;
    buffer_.clear();
    escape_ = false;
    discarding_ = true;
    return;
  }
  buffer_.insert(buffer_.end(), from, from + length);
}

std::vector<std::vector<std::uint8_t>> Deframer::feed(std::span<const std::uint8_t> chunk) {
  std::vector<std::vector<std::uint8_t>> packets;
  const std::uint8_t* at = chunk.data();
  const std::uint8_t* const end = at + chunk.size();
  while (at != end) {
    if (!in_frame_ || discarding_) {
      // Nothing is kept up to the next flag.
      const auto* flag = static_cast<const std::uint8_t*>(std::memchr(at, FLAG, static_cast<std::size_t>(end - at)));
      if (flag == nullptr) break;
      on_flag(packets);
      at = flag + 1;
      continue;
    }
    if (*at == FLAG) {
      on_flag(packets);
      ++at;
      continue;
    }
    if (escape_) {
      const auto value = static_cast<std::uint8_t>(*at++ ^ ESCAPE_MASK);
      escape_ = false;
      keep(&value, 1);
      continue;
    }
    if (*at == ESCAPE) {
      escape_ = true;
      ++at;
      continue;
    }
    // A run of plain bytes is kept in one step; a run that would pass the
    // limit drops the frame, and the rest of the run with it.
    const std::uint8_t* run = next_special(at, end);
    keep(at, static_cast<std::size_t>(run - at));
    at = run;
  }
  return packets;
}

}  // namespace telvane_std::interfaces::hdlc
