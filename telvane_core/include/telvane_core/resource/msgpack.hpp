// The mesh core's own small MessagePack codec: the subset that resource
// advertisements, hashmap updates and the node's requests and responses over
// links use, as free functions over byte slices.
//
// Readers take the whole input and a cursor; on success they leave the cursor
// just past the value they read and return it (borrowed slices point into the
// input). On failure they return nothing and the cursor is unspecified: the
// caller abandons the whole decode. Every length is compared with what remains
// before anything is read, so no input makes a reader allocate or read out of
// bounds. Writers append to a buffer the caller owns and cannot fail.
//
// Supported: positive fixint, uint 8/16/32/64, float 32/64, nil, bin 8/16/32;
// skip_value also steps over fixmap, fixarray, fixstr, str 8/16, booleans,
// signed integers and negative fixints. Everything else (ext, map/array 16 and
// 32, str 32, 0xC1) fails.
//
// Stateless functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace telvane_core::resource::msgpack {

struct MsgpackCursor {
  std::size_t position = 0;
};

using Input = std::span<const std::uint8_t>;

std::optional<std::uint16_t> read_u16_be(Input input, MsgpackCursor& cursor);
std::optional<std::uint32_t> read_u32_be(Input input, MsgpackCursor& cursor);

// Positive fixint or uint 8/16/32/64; signed forms fail even when positive.
std::optional<std::uint64_t> read_uint(Input input, MsgpackCursor& cursor);
// float 32 (widened) or float 64.
std::optional<double> read_float(Input input, MsgpackCursor& cursor);
// bin 8/16/32: the content, borrowed from the input.
std::optional<Input> read_bin(Input input, MsgpackCursor& cursor);
// Steps over one value of the subset, nested arrays and maps included. It
// works without recursion, so nesting depth costs no stack.
bool skip_value(Input input, MsgpackCursor& cursor);
// The encoded bytes of the next value, its marker included.
std::optional<Input> read_raw_value(Input input, MsgpackCursor& cursor);

// Shortest form of the value.
void write_uint(std::vector<std::uint8_t>& out, std::uint64_t value);
// Always float 64.
void write_f64(std::vector<std::uint8_t>& out, double value);
// Shortest bin form for the length.
void write_bin(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes);
// fixarray; count must be at most 15.
void write_array_header(std::vector<std::uint8_t>& out, std::uint8_t count);
void write_nil(std::vector<std::uint8_t>& out);

}  // namespace telvane_core::resource::msgpack
