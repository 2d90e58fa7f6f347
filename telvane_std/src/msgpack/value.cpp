/*
 * Turns MessagePack bytes into Value trees and back. decode runs a MsgpackReader, whose value
 * method reads one marker and hands containers to array or map, which call it again one level
 * deeper. One cursor and one budget of values serve the whole recursion, and the first error ends
 * it. encode visits a Value and appends to the caller's buffer, picking the marker by the type and
 * its size or value. The reader and the number writer here both work high byte first.
 */
#include "telvane_std/msgpack/value.hpp"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "telvane_core/resource/msgpack.hpp"

namespace telvane_std::msgpack {

namespace msgpack_error {
std::string Truncated::message() const { return "MessagePack value ends early"; }
std::string TooDeep::message() const {
  return fmt::format("MessagePack value nested deeper than {} levels", max_depth);
}
std::string InvalidMarker::message() const { return fmt::format("MessagePack marker {:#04x} is never used", marker); }
std::string TooMany::message() const { return fmt::format("MessagePack value holds more than {} values", max_values); }
}  // namespace msgpack_error

std::string MsgpackError::message() const { return common::case_message(*this); }

namespace {

// The core's subset writers already give the smallest forms of the types
// they share with the full format.
namespace core_msgpack = telvane_core::resource::msgpack;

class MsgpackReader {
 public:
  MsgpackReader(std::span<const std::uint8_t> bytes, std::size_t max_depth, std::size_t max_values)
      : bytes_(bytes), max_depth_(max_depth), max_values_(max_values), values_left_(max_values) {}

  std::size_t position() const { return position_; }

  // Reads one complete value at the cursor, children included. depth is the number of containers
  // around it, so the outermost value has depth 0.
  tl::expected<Value, MsgpackError> value(std::size_t depth) {
    // The budget is charged before the marker is read, and a container is charged like a scalar:
    // an array of three integers costs four.
    if (values_left_ == 0) return tl::unexpected(too_many());
    --values_left_;
    const auto marker_byte = take(1);
    if (!marker_byte) return tl::unexpected(marker_byte.error());
    const std::uint8_t m = (*marker_byte)[0];
    // The one-byte forms carry their payload in the marker itself, so they are sorted out by range
    // before the switch: 0x05 is 5, 0xFF is -1, and 0x93 opens an array of three.
    if (m <= 0x7F) return Value(std::uint64_t{m});
    if (m >= 0xE0) return Value(std::int64_t{static_cast<std::int8_t>(m)});
    if (m >= 0x80 && m <= 0x8F) return map(m & 0x0F, depth);
    if (m >= 0x90 && m <= 0x9F) return array(m & 0x0F, depth);
    if (m >= 0xA0 && m <= 0xBF) return string(m & 0x1F);
    switch (m) {
      case 0xC0: return Value(Nil{});
      case 0xC2: return Value(false);
      case 0xC3: return Value(true);
      case 0xC4: return with_length(1, [&](std::size_t n) { return binary(n); });
      case 0xC5: return with_length(2, [&](std::size_t n) { return binary(n); });
      case 0xC6: return with_length(4, [&](std::size_t n) { return binary(n); });
      case 0xC7: return with_length(1, [&](std::size_t n) { return extension(n); });
      case 0xC8: return with_length(2, [&](std::size_t n) { return extension(n); });
      case 0xC9: return with_length(4, [&](std::size_t n) { return extension(n); });
      case 0xCA: {
        auto bits = number(4);
        if (!bits) return tl::unexpected(bits.error());
        // The bits are kept as a float rather than widened to double, so encode can write the same
        // four-byte form again.
        return Value(std::bit_cast<float>(static_cast<std::uint32_t>(*bits)));
      }
      case 0xCB: {
        auto bits = number(8);
        if (!bits) return tl::unexpected(bits.error());
        return Value(std::bit_cast<double>(*bits));
      }
      case 0xCC: return unsigned_of(1);
      case 0xCD: return unsigned_of(2);
      case 0xCE: return unsigned_of(4);
      case 0xCF: return unsigned_of(8);
      case 0xD0: return signed_of(1);
      case 0xD1: return signed_of(2);
      case 0xD2: return signed_of(4);
      case 0xD3: return signed_of(8);
      case 0xD4: return extension(1);
      case 0xD5: return extension(2);
      case 0xD6: return extension(4);
      case 0xD7: return extension(8);
      case 0xD8: return extension(16);
      case 0xD9: return with_length(1, [&](std::size_t n) { return string(n); });
      case 0xDA: return with_length(2, [&](std::size_t n) { return string(n); });
      case 0xDB: return with_length(4, [&](std::size_t n) { return string(n); });
      case 0xDC: return with_length(2, [&](std::size_t n) { return array(n, depth); });
      case 0xDD: return with_length(4, [&](std::size_t n) { return array(n, depth); });
      case 0xDE: return with_length(2, [&](std::size_t n) { return map(n, depth); });
      case 0xDF: return with_length(4, [&](std::size_t n) { return map(n, depth); });
      // With the ranges above and the cases of this switch taken out, 0xC1 is the one marker that
      // gets here.
      default: return tl::unexpected(MsgpackError(msgpack_error::InvalidMarker{m}));
    }
  }

 private:
  std::size_t remaining() const { return bytes_.size() - position_; }
  MsgpackError too_many() const { return MsgpackError(msgpack_error::TooMany{max_values_}); }

  tl::expected<std::span<const std::uint8_t>, MsgpackError> take(std::size_t n) {
    // Comparing with what remains, instead of adding n to the position, cannot overflow even for a
    // huge announced length. On failure the cursor stays where it was.
    if (n > remaining()) return tl::unexpected(MsgpackError(msgpack_error::Truncated{}));
    const auto taken = bytes_.subspan(position_, n);
    position_ += n;
    return taken;
  }

  // Reads width bytes as an unsigned number, high byte first: 0x01 0x2C gives 300. The width must
  // be at most 8, or the leading bytes would be shifted out.
  tl::expected<std::uint64_t, MsgpackError> number(std::size_t width) {
    auto taken = take(width);
    if (!taken) return tl::unexpected(taken.error());
    std::uint64_t v = 0;
    for (const std::uint8_t b : *taken) v = (v << 8) | b;
    return v;
  }

  // Reads a length field of width bytes, then passes the length to read, which continues from the
  // cursor just after that field.
  template <class Read>
  tl::expected<Value, MsgpackError> with_length(std::size_t width, Read read) {
    auto n = number(width);
    if (!n) return tl::unexpected(n.error());
    return read(static_cast<std::size_t>(*n));
  }

  tl::expected<Value, MsgpackError> unsigned_of(std::size_t width) {
    auto n = number(width);
    if (!n) return tl::unexpected(n.error());
    return Value(*n);
  }

  tl::expected<Value, MsgpackError> signed_of(std::size_t width) {
    auto n = number(width);
    if (!n) return tl::unexpected(n.error());
    // Sign-extend the two's complement of `width` bytes.
    const unsigned shift = static_cast<unsigned>(64 - 8 * width);
    // The shift left puts the sign bit of the narrow number at bit 63, and the arithmetic shift
    // right copies it down. For the byte 0xFE the shift is 56 and the result is -2.
    const auto v = static_cast<std::int64_t>(*n << shift) >> shift;
    // Numbers from zero up become uint64_t whatever marker they came with, so a decoded int64_t is
    // negative and 5 is the same Value from 0x05 as from 0xD0 0x05.
    if (v >= 0) return Value(static_cast<std::uint64_t>(v));
    return Value(v);
  }

  tl::expected<Value, MsgpackError> string(std::size_t n) {
    auto taken = take(n);
    if (!taken) return tl::unexpected(taken.error());
    return Value(std::string(taken->begin(), taken->end()));
  }

  tl::expected<Value, MsgpackError> binary(std::size_t n) {
    auto taken = take(n);
    if (!taken) return tl::unexpected(taken.error());
    return Value(Binary{{taken->begin(), taken->end()}});
  }

  // The type byte stands between the length and the data and is not counted in n: 0xD4 is followed
  // by two bytes, the type and one of data.
  tl::expected<Value, MsgpackError> extension(std::size_t n) {
    auto type = take(1);
    if (!type) return tl::unexpected(type.error());
    auto taken = take(n);
    if (!taken) return tl::unexpected(taken.error());
    return Value(Extension{static_cast<std::int8_t>((*type)[0]), {taken->begin(), taken->end()}});
  }

  // Every element takes at least one byte, so a count beyond the bytes left
  // is refused at once. Nothing is reserved for the count: room is taken as
  // the elements come, so a header costs nothing until its elements are
  // there (a message of nested headers, each announcing as many elements as
  // the bytes left allow, held several hundred times its size).
  tl::expected<Value, MsgpackError> array(std::size_t n, std::size_t depth) {
    // With a max_depth of 1 an array of integers passes, but an array inside it arrives with depth
    // 1 and is refused. A limit of 0 refuses even an empty container.
    if (depth >= max_depth_) return tl::unexpected(MsgpackError(msgpack_error::TooDeep{max_depth_}));
    if (n > remaining()) return tl::unexpected(MsgpackError(msgpack_error::Truncated{}));
    // The array itself has already been charged, so with a max_values of 3 an array of three
    // integers fails here: two values are left for three elements.
    if (n > values_left_) return tl::unexpected(too_many());
    Array items;
    for (std::size_t i = 0; i < n; ++i) {
      auto item = value(depth + 1);
      if (!item) return tl::unexpected(item.error());
      items.push_back(std::move(*item));
    }
    return Value(std::move(items));
  }

  tl::expected<Value, MsgpackError> map(std::size_t n, std::size_t depth) {
    if (depth >= max_depth_) return tl::unexpected(MsgpackError(msgpack_error::TooDeep{max_depth_}));
    // An entry takes at least two bytes, one for the key and one for the value, so five bytes left
    // allow two entries. Halving the rest instead of doubling n avoids an overflow.
    if (n > remaining() / 2) return tl::unexpected(MsgpackError(msgpack_error::Truncated{}));
    if (n > values_left_ / 2) return tl::unexpected(too_many());
    Map entries;
    for (std::size_t i = 0; i < n; ++i) {
      auto key = value(depth + 1);
      if (!key) return tl::unexpected(key.error());
      auto item = value(depth + 1);
      if (!item) return tl::unexpected(item.error());
      // Entries stay in the order they were read, and a repeated key is kept as a further entry. A
      // key may be of any type, containers included.
      entries.push_back({std::move(*key), std::move(*item)});
    }
    return Value(std::move(entries));
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
  std::size_t max_depth_;
  // Kept unchanged for the error message, while values_left_ counts down.
  std::size_t max_values_;
  std::size_t values_left_;
};

// Writes the marker, then the low width bytes of value, high byte first: 300 in two bytes gives
// 0x01 0x2C. Higher bits are dropped, so the caller must pick a width that fits.
void msgpack_put_number(std::vector<std::uint8_t>& out, std::uint8_t marker, std::uint64_t value, std::size_t width) {
  out.push_back(marker);
  for (std::size_t i = width; i > 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * (i - 1))));
}

// Negative numbers get the narrowest form that holds them: -32 is the single byte 0xE0, -33 is
// 0xD0 0xDF, and -200 needs two bytes, 0xD1 0xFF 0x38.
void msgpack_put_signed(std::vector<std::uint8_t>& out, std::int64_t v) {
  if (v >= 0) return core_msgpack::write_uint(out, static_cast<std::uint64_t>(v));
  // The cast keeps the two's complement, so its low bytes are already the narrow form of the
  // number.
  const auto bits = static_cast<std::uint64_t>(v);
  if (v >= -32)
    out.push_back(static_cast<std::uint8_t>(bits));
  else if (v >= std::numeric_limits<std::int8_t>::min())
    msgpack_put_number(out, 0xD0, bits, 1);
  else if (v >= std::numeric_limits<std::int16_t>::min())
    msgpack_put_number(out, 0xD1, bits, 2);
  else if (v >= std::numeric_limits<std::int32_t>::min())
    msgpack_put_number(out, 0xD2, bits, 4);
  else
    msgpack_put_number(out, 0xD3, bits, 8);
}

// Ends the process when a length does not fit in 32 bits. A plain cast would write a wrong length,
// and readers would lose their place in everything after it.
std::uint32_t msgpack_checked_length(std::size_t n) {
  if (n > std::numeric_limits<std::uint32_t>::max()) {
    std::fputs("MessagePack cannot carry a length above 2^32 - 1\n", stderr);
    std::abort();
  }
  return static_cast<std::uint32_t>(n);
}

// A length after one of three markers of growing width; `fix` is the base of
// the one-byte form holding lengths up to `fix_max`, when the type has one.
void msgpack_put_length(std::vector<std::uint8_t>& out, std::size_t length, int fix, std::uint32_t fix_max,
                        std::uint8_t marker8, std::uint8_t marker16, std::uint8_t marker32) {
  // A negative fix means there is no one-byte form, and a marker8 of 0 means there is no 8-bit
  // length, as for arrays and maps. A string of 31 bytes thus starts with 0xBF and one of 32 with
  // 0xD9 0x20, while an array of 16 goes straight to 0xDC 0x00 0x10.
  const std::uint32_t n = msgpack_checked_length(length);
  if (fix >= 0 && n <= fix_max)
    out.push_back(static_cast<std::uint8_t>(fix + static_cast<int>(n)));
  else if (marker8 != 0 && n <= 0xFF)
    msgpack_put_number(out, marker8, n, 1);
  else if (n <= 0xFFFF)
    msgpack_put_number(out, marker16, n, 2);
  else
    msgpack_put_number(out, marker32, n, 4);
}

void msgpack_put_extension(std::vector<std::uint8_t>& out, const Extension& ext) {
  const std::size_t n = ext.data.size();
  // Five sizes have a marker that implies the length. Any other size, zero included, gets a length
  // field: three bytes of data start with 0xC7 0x03, then the type.
  const std::uint8_t fixed = n == 1 ? 0xD4 : n == 2 ? 0xD5 : n == 4 ? 0xD6 : n == 8 ? 0xD7 : n == 16 ? 0xD8 : 0;
  if (fixed != 0)
    out.push_back(fixed);
  else
    msgpack_put_length(out, n, -1, 0, 0xC7, 0xC8, 0xC9);
  out.push_back(static_cast<std::uint8_t>(ext.type));
  out.insert(out.end(), ext.data.begin(), ext.data.end());
}

}  // namespace

tl::expected<Decoded, MsgpackError> decode(std::span<const std::uint8_t> bytes, std::size_t max_depth,
                                           std::size_t max_values) {
  MsgpackReader reader(bytes, max_depth, max_values);
  auto value = reader.value(0);
  if (!value) return tl::unexpected(value.error());
  // Bytes after the first value are no error. The position tells the caller how many were used, so
  // it can read on or refuse the rest.
  return Decoded{std::move(*value), reader.position()};
}

// Appends to out and leaves what is already there, which lets the recursion for arrays and maps
// write its items in place.
void encode(const Value& value, std::vector<std::uint8_t>& out) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Nil>) {
          out.push_back(0xC0);
        } else if constexpr (std::is_same_v<T, bool>) {
          out.push_back(v ? 0xC3 : 0xC2);
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          core_msgpack::write_uint(out, v);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          msgpack_put_signed(out, v);
        } else if constexpr (std::is_same_v<T, float>) {
          msgpack_put_number(out, 0xCA, std::bit_cast<std::uint32_t>(v), 4);
        } else if constexpr (std::is_same_v<T, double>) {
          core_msgpack::write_f64(out, v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          msgpack_put_length(out, v.size(), 0xA0, 31, 0xD9, 0xDA, 0xDB);
          out.insert(out.end(), v.begin(), v.end());
        } else if constexpr (std::is_same_v<T, Binary>) {
          // Called for its length check alone, before write_bin gets the bytes.
          msgpack_checked_length(v.bytes.size());
          core_msgpack::write_bin(out, v.bytes);
        } else if constexpr (std::is_same_v<T, Array>) {
          msgpack_put_length(out, v.size(), 0x90, 15, 0, 0xDC, 0xDD);
          for (const Value& item : v) encode(item, out);
        } else if constexpr (std::is_same_v<T, Map>) {
          msgpack_put_length(out, v.size(), 0x80, 15, 0, 0xDE, 0xDF);
          for (const MapEntry& entry : v) {
            encode(entry.key, out);
            encode(entry.value, out);
          }
        } else {
          // Extension is what remains after the branches above. Another alternative in Value needs
          // a branch of its own before this one.
          msgpack_put_extension(out, v);
        }
      },
      value.data);
}

std::vector<std::uint8_t> encode(const Value& value) {
  std::vector<std::uint8_t> out;
  encode(value, out);
  return out;
}

}  // namespace telvane_std::msgpack
