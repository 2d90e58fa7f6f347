// The small value types every part of the mesh core shares: byte views, the
// 16-byte identifiers that address destinations, links and transport nodes,
// secret byte arrays that wipe themselves, the random source that callers
// pass in, and the helper that gives the core's error kinds their fixed texts.
//
// The mesh core does no I/O and reads no clock: every operation that needs
// randomness takes a RandomSource, so tests drive it with a deterministic one.
// Time comes in two kinds. Timers run on the caller's monotonic clock: the
// `now` every entry point takes, in milliseconds from any start, which never
// steps. Wall time is asked of a WallClock only where the protocol carries it
// (the emission time of an announce, the time of a request, the ages of
// ratchets, which outlive the process), so a wall clock that steps moves
// those and nothing else.
//
// Values only; safe to use from any thread like any value type. A
// RandomSource is used by one caller at a time unless its implementation says
// otherwise.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/encoding.hpp"

namespace telvane_core {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// A full SHA-256 digest (packet hashes, proved hashes).
using Hash32 = std::array<std::uint8_t, 32>;
// A SHA-256 digest cut to 16 bytes (identity hashes, truncated packet hashes).
using Hash16 = std::array<std::uint8_t, 16>;
// A SHA-256 digest cut to 10 bytes (name hashes, ratchet ids, random hashes).
using Hash10 = std::array<std::uint8_t, 10>;

// A mesh interface, as the node numbers them; logs write it as "iface:{}".
using InterfaceId = std::uint64_t;

// A 16-byte identifier of one kind. The tag only keeps the kinds apart (a
// link id cannot be passed where a destination hash is wanted) and names the
// type in its debug form.
template <class Tag>
struct Id16 {
  static constexpr std::size_t kSize = 16;
  std::array<std::uint8_t, kSize> bytes{};

  constexpr Id16() = default;
  constexpr explicit Id16(const std::array<std::uint8_t, kSize>& value) : bytes(value) {}

  // The first 16 bytes of `raw`, or nothing when it is shorter.
  static std::optional<Id16> from_prefix(ByteView raw) {
    if (raw.size() < kSize) return std::nullopt;
    Id16 id;
    std::copy_n(raw.begin(), kSize, id.bytes.begin());
    return id;
  }

  ByteView view() const noexcept { return bytes; }
  // 32 lower-case hexadecimal digits: the form log fields use.
  std::string hex() const { return common::hex_encode(view()); }
  // "<Name>(" + hex + ")".
  std::string debug_string() const { return std::string(Tag::kName) + "(" + hex() + ")"; }

  friend constexpr auto operator<=>(const Id16&, const Id16&) = default;
};

struct DestinationHashTag {
  static constexpr std::string_view kName = "DestinationHash";
};
struct LinkIdTag {
  static constexpr std::string_view kName = "LinkId";
};
struct TransportIdTag {
  static constexpr std::string_view kName = "TransportId";
};

using DestinationHash = Id16<DestinationHashTag>;
using LinkId = Id16<LinkIdTag>;
// The identity hash of a transport node that is to forward a packet.
using TransportId = Id16<TransportIdTag>;

// A fixed-size secret that overwrites itself with zeros when it is destroyed
// or assigned over, so copies never outlive their holder in memory.
template <std::size_t N>
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::span<const std::uint8_t, N> value) {
    std::copy(value.begin(), value.end(), bytes_.begin());
  }
  SecretBytes(const SecretBytes&) = default;
  SecretBytes& operator=(const SecretBytes& other) {
    if (this != &other) bytes_ = other.bytes_;
    return *this;
  }
  ~SecretBytes() { wipe(); }

  std::span<const std::uint8_t, N> view() const noexcept { return bytes_; }
  std::span<std::uint8_t, N> mutable_view() noexcept { return bytes_; }
  void wipe() noexcept;

 private:
  std::array<std::uint8_t, N> bytes_{};
};

namespace detail {
void wipe_bytes(std::span<std::uint8_t> bytes) noexcept;
}  // namespace detail

template <std::size_t N>
void SecretBytes<N>::wipe() noexcept {
  detail::wipe_bytes(bytes_);
}

// Where the core draws random bytes from. The node passes the operating
// system's source; tests pass a deterministic one.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual void fill(std::span<std::uint8_t> out) = 0;
};

// The caller's monotonic clock, as a std::chrono clock type without a now()
// (the core reads no clock): instants in milliseconds from any start. The
// node's entry points take a MonotonicInstant and report its next deadline
// as one.
struct MonotonicTime {
  using rep = std::int64_t;
  using period = std::milli;
  using duration = std::chrono::milliseconds;
  using time_point = std::chrono::time_point<MonotonicTime>;
  static constexpr bool is_steady = true;
};
using MonotonicInstant = MonotonicTime::time_point;

// The instant `ms` milliseconds after the clock's start.
constexpr MonotonicInstant at_ms(std::uint64_t ms) noexcept {
  return MonotonicInstant(std::chrono::milliseconds(
      static_cast<std::int64_t>(std::min<std::uint64_t>(ms, std::numeric_limits<std::int64_t>::max()))));
}
// Milliseconds since the clock's start; 0 for an instant before it.
constexpr std::uint64_t to_ms(MonotonicInstant at) noexcept {
  const auto ms = at.time_since_epoch().count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Where the core reads wall time: milliseconds since 1970-01-01 UTC. The
// driver passes the system's clock; tests pass one they can step.
class WallClock {
 public:
  virtual ~WallClock() = default;
  virtual std::uint64_t now_ms() const = 0;
};

// The operating system's source (through the crypto layer); it never returns
// weak bytes and ends the process if the system source fails.
class OsRandomSource final : public RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override;
};

// A display text fixed at compile time, usable as a template argument.
template <std::size_t N>
struct FixedText {
  char chars[N]{};
  constexpr FixedText(const char (&text)[N]) {  // NOLINT: implicit from a literal
    std::copy_n(text, N, chars);
  }
  constexpr std::string_view view() const { return std::string_view(chars, N - 1); }
};

// An error case that carries nothing but its kind and its fixed text: most
// of the core's error kinds. The kind is an enum whose value is the case's
// position in its error's list.
template <auto Kind, FixedText Text>
struct FixedCase {
  static constexpr auto kind = Kind;
  static constexpr std::string_view text = Text.view();
  std::string message() const { return std::string(text); }
};

}  // namespace telvane_core

template <class Tag>
struct std::hash<telvane_core::Id16<Tag>> {
  std::size_t operator()(const telvane_core::Id16<Tag>& id) const noexcept {
    // The bytes are already uniform (truncated SHA-256): any 8 of them serve.
    std::size_t h = 0;
    for (std::size_t i = 0; i < sizeof(std::size_t); ++i) h = (h << 8) | id.bytes[i];
    return h;
  }
};

// "{}" writes the 32 hexadecimal digits.
template <class Tag>
struct fmt::formatter<telvane_core::Id16<Tag>> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(const telvane_core::Id16<Tag>& id, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", id.hex());
  }
};
