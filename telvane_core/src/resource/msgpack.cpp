#include "telvane_core/resource/msgpack.hpp"

#include <bit>
#include <cassert>
#include <cstring>

namespace telvane_core::resource::msgpack {

namespace {

std::size_t remaining(Input input, const MsgpackCursor& cursor) {
  return cursor.position <= input.size() ? input.size() - cursor.position : 0;
}

// Big-endian unsigned of `width` bytes at the cursor, advancing past it.
std::optional<std::uint64_t> read_be(Input input, MsgpackCursor& cursor, std::size_t width) {
  if (remaining(input, cursor) < width) return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value = (value << 8) | input[cursor.position + i];
  cursor.position += width;
  return value;
}

void append_be(std::vector<std::uint8_t>& out, std::uint64_t value, std::size_t width) {
  for (std::size_t i = width; i-- > 0;) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// How a marker is stepped over: a fixed size, a length prefix of some width,
// or a container of n further values.
struct Step {
  std::size_t fixed = 0;         // bytes after the marker
  std::size_t length_width = 0;  // 1, 2 or 4: a length-prefixed payload follows
  std::uint64_t children = 0;    // values nested inside (arrays, maps)
};

std::optional<Step> step_of(std::uint8_t marker) {
  if (marker <= 0x7F || marker >= 0xE0) return Step{};
  if (marker <= 0x8F) return Step{0, 0, 2u * (marker & 0x0Fu)};
  if (marker <= 0x9F) return Step{0, 0, marker & 0x0Fu};
  if (marker <= 0xBF) return Step{marker & 0x1Fu, 0, 0};
  switch (marker) {
    case 0xC0:
    case 0xC2:
    case 0xC3: return Step{};
    case 0xC4:
    case 0xD9: return Step{0, 1, 0};
    case 0xC5:
    case 0xDA: return Step{0, 2, 0};
    case 0xC6: return Step{0, 4, 0};
    case 0xCC:
    case 0xD0: return Step{1, 0, 0};
    case 0xCD:
    case 0xD1: return Step{2, 0, 0};
    case 0xCA:
    case 0xCE:
    case 0xD2: return Step{4, 0, 0};
    case 0xCB:
    case 0xCF:
    case 0xD3: return Step{8, 0, 0};
    default: return std::nullopt;
  }
}

}  // namespace

std::optional<std::uint16_t> read_u16_be(Input input, MsgpackCursor& cursor) {
  auto value = read_be(input, cursor, 2);
  if (!value) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

std::optional<std::uint32_t> read_u32_be(Input input, MsgpackCursor& cursor) {
  auto value = read_be(input, cursor, 4);
  if (!value) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

std::optional<std::uint64_t> read_uint(Input input, MsgpackCursor& cursor) {
  if (remaining(input, cursor) < 1) return std::nullopt;
  const std::uint8_t marker = input[cursor.position++];
  if (marker <= 0x7F) return marker;
  switch (marker) {
    case 0xCC: return read_be(input, cursor, 1);
    case 0xCD: return read_be(input, cursor, 2);
    case 0xCE: return read_be(input, cursor, 4);
    case 0xCF: return read_be(input, cursor, 8);
    default: return std::nullopt;
  }
}

std::optional<double> read_float(Input input, MsgpackCursor& cursor) {
  if (remaining(input, cursor) < 1) return std::nullopt;
  const std::uint8_t marker = input[cursor.position++];
  if (marker == 0xCA) {
    auto bits = read_be(input, cursor, 4);
    if (!bits) return std::nullopt;
    return static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(*bits)));
  }
  if (marker == 0xCB) {
    auto bits = read_be(input, cursor, 8);
    if (!bits) return std::nullopt;
    return std::bit_cast<double>(*bits);
  }
  return std::nullopt;
}

std::optional<Input> read_bin(Input input, MsgpackCursor& cursor) {
  if (remaining(input, cursor) < 1) return std::nullopt;
  const std::uint8_t marker = input[cursor.position++];
  std::size_t width = 0;
  switch (marker) {
    case 0xC4: width = 1; break;
    case 0xC5: width = 2; break;
    case 0xC6: width = 4; break;
    default: return std::nullopt;
  }
  auto length = read_be(input, cursor, width);
  if (!length || *length > remaining(input, cursor)) return std::nullopt;
  Input content = input.subspan(cursor.position, static_cast<std::size_t>(*length));
  cursor.position += content.size();
  return content;
}

bool skip_value(Input input, MsgpackCursor& cursor) {
  // Values still to step over; containers add their children here instead of
  // recursing. Each value consumes at least its marker byte, so the count of
  // pending values never needs more than the input can hold.
  std::uint64_t pending = 1;
  while (pending > 0) {
    --pending;
    if (remaining(input, cursor) < 1) return false;
    auto step = step_of(input[cursor.position++]);
    if (!step) return false;
    if (step->children > remaining(input, cursor)) return false;
    pending += step->children;
    std::uint64_t size = step->fixed;
    if (step->length_width > 0) {
      auto length = read_be(input, cursor, step->length_width);
      if (!length) return false;
      size = *length;
    }
    if (size > remaining(input, cursor)) return false;
    cursor.position += static_cast<std::size_t>(size);
  }
  return true;
}

std::optional<Input> read_raw_value(Input input, MsgpackCursor& cursor) {
  const std::size_t start = cursor.position;
  if (start > input.size() || !skip_value(input, cursor)) return std::nullopt;
  return input.subspan(start, cursor.position - start);
}

void write_uint(std::vector<std::uint8_t>& out, std::uint64_t value) {
  if (value < 128) {
    out.push_back(static_cast<std::uint8_t>(value));
  } else if (value < 0x100) {
    out.push_back(0xCC);
    append_be(out, value, 1);
  } else if (value < 0x10000) {
    out.push_back(0xCD);
    append_be(out, value, 2);
  } else if (value < 0x100000000ull) {
    out.push_back(0xCE);
    append_be(out, value, 4);
  } else {
    out.push_back(0xCF);
    append_be(out, value, 8);
  }
}

void write_f64(std::vector<std::uint8_t>& out, double value) {
  out.push_back(0xCB);
  append_be(out, std::bit_cast<std::uint64_t>(value), 8);
}

void write_bin(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  if (n < 0x100) {
    out.push_back(0xC4);
    append_be(out, n, 1);
  } else if (n < 0x10000) {
    out.push_back(0xC5);
    append_be(out, n, 2);
  } else {
    assert(n <= 0xFFFFFFFFu);
    out.push_back(0xC6);
    append_be(out, n, 4);
  }
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void write_array_header(std::vector<std::uint8_t>& out, std::uint8_t count) {
  assert(count <= 15);
  out.push_back(static_cast<std::uint8_t>(0x90 | (count & 0x0F)));
}

void write_nil(std::vector<std::uint8_t>& out) { out.push_back(0xC0); }

}  // namespace telvane_core::resource::msgpack
