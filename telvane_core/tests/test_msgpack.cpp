// The MessagePack subset against the encodings MessagePack publishes for it:
// each integer and bin boundary, floats, and readers refusing short or foreign
// input.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "telvane_core/resource/msgpack.hpp"

namespace telvane_core::resource::msgpack {
namespace msgpack_test {

using Bytes = std::vector<std::uint8_t>;

// Starts from an empty buffer, so the result holds one encoding alone and can be compared whole.
Bytes uint_bytes(std::uint64_t v) {
  Bytes out;
  write_uint(out, v);
  return out;
}

TEST(Msgpack, WriteUintPicksTheShortestForm) {
  struct Case {
    std::uint64_t value;
    Bytes expected;
  };
  // The values sit on both sides of each change of width. 127 still fits in the marker byte
  // itself, while 128 needs 0xCC and one more byte; 65536 is 0x00010000, so it takes 0xCE and four
  // bytes, highest first.
  const Case cases[] = {
      {0, {0x00}},
      {127, {0x7F}},
      {128, {0xCC, 0x80}},
      {255, {0xCC, 0xFF}},
      {256, {0xCD, 0x01, 0x00}},
      {65535, {0xCD, 0xFF, 0xFF}},
      {65536, {0xCE, 0x00, 0x01, 0x00, 0x00}},
      {0xFFFFFFFFull, {0xCE, 0xFF, 0xFF, 0xFF, 0xFF}},
      {0x100000000ull, {0xCF, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}},
      {std::numeric_limits<std::uint64_t>::max(), {0xCF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(uint_bytes(c.value), c.expected) << c.value;
    MsgpackCursor cursor;
    // Reads the expected bytes and not the writer's output, so a mistake shared by writer and
    // reader can't cancel out.
    EXPECT_EQ(read_uint(c.expected, cursor), c.value);
    EXPECT_EQ(cursor.position, c.expected.size());
  }
}

TEST(Msgpack, ReadUintRefusesSignedAndShortForms) {
  // The marker decides, not the value: the 0xD3 row holds a plain 1 and is still refused. The
  // empty row has no marker to read at all.
  const Bytes refused[] = {
      {0xFF},        // negative fixint
      {0xD0, 0x01},  // int8, even positive
      {0xD3, 0, 0, 0, 0, 0, 0, 0, 1},
      {0xCA, 0, 0, 0, 0},  // float32
      {0xCD, 0x01},        // uint16 cut short
      {0xCF, 0, 0, 0},     // uint64 cut short
      {},
  };
  for (const auto& input : refused) {
    MsgpackCursor cursor;
    EXPECT_FALSE(read_uint(input, cursor).has_value());
  }
}

TEST(Msgpack, BinBoundaries) {
  struct Case {
    std::size_t length;
    std::uint8_t marker;
    std::size_t header;
  };
  // The header is the marker plus a length field of 1, 2 or 4 bytes. For 65536 bytes of content
  // that makes 5 + 65536 = 65541 bytes in all.
  for (const Case& c :
       {Case{0, 0xC4, 2}, Case{255, 0xC4, 2}, Case{256, 0xC5, 3}, Case{65535, 0xC5, 3}, Case{65536, 0xC6, 5}}) {
    const Bytes content(c.length, 0xAB);
    Bytes out;
    write_bin(out, content);
    ASSERT_EQ(out.size(), c.header + c.length);
    EXPECT_EQ(out[0], c.marker) << c.length;
    MsgpackCursor cursor;
    auto read = read_bin(out, cursor);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(Bytes(read->begin(), read->end()), content);
    EXPECT_EQ(cursor.position, out.size());
    // One byte short of the declared length.
    out.pop_back();
    MsgpackCursor short_cursor;
    // At length 0 there is no content byte to drop: the pop took the length byte and left a bare
    // 0xC4, which is a different case from the one meant here.
    if (c.length > 0) {
      EXPECT_FALSE(read_bin(out, short_cursor).has_value());
    }
  }
  // A bin32 declaring 4 GiB over a few bytes is refused by its length check.
  const Bytes huge = {0xC6, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3};
  MsgpackCursor cursor;
  // The check must not add in 32 bits: 5 header bytes plus 0xFFFFFFFF would wrap to 4, which looks
  // as if it fits in the 8 bytes present.
  EXPECT_FALSE(read_bin(huge, cursor).has_value());
  // A whole str8 value has the same layout as a bin8, so the marker is the sole ground for
  // refusing it.
  const Bytes str8 = {0xD9, 0x01, 'a'};
  MsgpackCursor str_cursor;
  EXPECT_FALSE(read_bin(str8, str_cursor).has_value());
}

TEST(Msgpack, Floats) {
  Bytes out;
  write_f64(out, 1.5);
  EXPECT_EQ(out, (Bytes{0xCB, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0}));
  MsgpackCursor cursor;
  EXPECT_EQ(read_float(out, cursor), 1.5);
  const Bytes f32 = {0xCA, 0x3F, 0xC0, 0x00, 0x00};  // 1.5f
  MsgpackCursor c32;
  // 1.5 is exact in both widths, so widening the float32 loses nothing and plain equality holds.
  EXPECT_EQ(read_float(f32, c32), 1.5);
  EXPECT_EQ(c32.position, 5u);
  // The last input is a complete integer 1, which is refused and not converted; the other two are
  // cut short.
  for (const Bytes& bad : {Bytes{0xCA, 0x3F}, Bytes{0xCB, 0, 0}, Bytes{0x01}}) {
    MsgpackCursor c;
    EXPECT_FALSE(read_float(bad, c).has_value());
  }
}

TEST(Msgpack, HeadersAndNil) {
  Bytes out;
  // The count sits in the low four bits of the marker, so 2 gives 0x92 and 15, the largest that
  // fits, gives 0x9F. All three calls append to the same buffer.
  write_array_header(out, 2);
  write_array_header(out, 15);
  write_nil(out);
  EXPECT_EQ(out, (Bytes{0x92, 0x9F, 0xC0}));
}

TEST(Msgpack, FixedWidthReaders) {
  const Bytes in = {0x12, 0x34, 0x56, 0x78, 0x9A};
  MsgpackCursor cursor;
  EXPECT_EQ(read_u16_be(in, cursor), 0x1234);
  EXPECT_EQ(read_u16_be(in, cursor), 0x5678);
  // Two reads have used four of the five bytes, and the 0x9A left over can't fill a 16-bit value.
  EXPECT_FALSE(read_u16_be(in, cursor).has_value());
  MsgpackCursor c2;
  EXPECT_EQ(read_u32_be(in, c2), 0x12345678u);
  EXPECT_FALSE(read_u32_be(in, c2).has_value());
}

TEST(Msgpack, SkipValueStepsOverEveryTypeOfTheSubset) {
  struct Case {
    const char* name;
    Bytes value;
  };
  // The nested rows check that inner values are counted too. In the fixarray row, 0x92 owes two
  // values: 0x01, then another 0x92 that owes nil and 'x', six bytes in all. A map entry counts as
  // two values, its key and its value.
  const Case cases[] = {
      {"fixint", {0x05}},
      {"negative fixint", {0xE0}},
      {"nil", {0xC0}},
      {"bools", {0xC3}},
      {"uint8", {0xCC, 1}},
      {"int16", {0xD1, 1, 2}},
      {"float32", {0xCA, 1, 2, 3, 4}},
      {"uint64", {0xCF, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"fixstr", {0xA2, 'h', 'i'}},
      {"str8", {0xD9, 2, 'h', 'i'}},
      {"str16", {0xDA, 0, 1, 'x'}},
      {"bin8", {0xC4, 1, 9}},
      {"bin16", {0xC5, 0, 1, 9}},
      {"bin32", {0xC6, 0, 0, 0, 1, 9}},
      {"fixarray", {0x92, 0x01, 0x92, 0xC0, 0xA1, 'x'}},
      {"fixmap", {0x81, 0xA1, 'k', 0x81, 0x01, 0x02}},
  };
  for (const auto& c : cases) {
    Bytes input = c.value;
    input.push_back(0x77);  // a following value must stay unread
    MsgpackCursor cursor;
    EXPECT_TRUE(skip_value(input, cursor)) << c.name;
    EXPECT_EQ(cursor.position, c.value.size()) << c.name;
    MsgpackCursor raw_cursor;
    // Needs its own cursor, as the first already stands past the value. The raw bytes include the
    // marker and any length field.
    auto raw = read_raw_value(input, raw_cursor);
    ASSERT_TRUE(raw.has_value()) << c.name;
    EXPECT_EQ(Bytes(raw->begin(), raw->end()), c.value) << c.name;
    // Every proper prefix is too short.
    for (std::size_t n = 0; n < c.value.size(); ++n) {
      const Bytes prefix(c.value.begin(), c.value.begin() + static_cast<std::ptrdiff_t>(n));
      MsgpackCursor short_cursor;
      EXPECT_FALSE(skip_value(prefix, short_cursor)) << c.name << " cut at " << n;
    }
  }
}

TEST(Msgpack, SkipValueRefusesValuesOutsideTheSubset) {
  for (std::uint8_t marker : {0xC1, 0xC7, 0xC8, 0xC9, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xDB, 0xDC, 0xDD, 0xDE, 0xDF}) {
    // The zeros keep short input from being the reason for refusal: 0xDC 0 0, for example, is
    // already a complete empty array.
    const Bytes input = {marker, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    MsgpackCursor cursor;
    // Cast to int because a uint8_t would be printed as a character.
    EXPECT_FALSE(skip_value(input, cursor)) << int(marker);
  }
  // An ext value nested in an array fails the whole skip.
  const Bytes nested = {0x91, 0xD4, 0x01, 0x02};
  MsgpackCursor cursor;
  EXPECT_FALSE(skip_value(nested, cursor));
}

TEST(Msgpack, DeepNestingCostsNoStack) {
  // A million nested single-element arrays around a nil: a recursive skip
  // would overflow the stack here.
  Bytes input(1'000'000, 0x91);
  input.push_back(0xC0);
  MsgpackCursor cursor;
  // Each 0x91 supplies the element the previous one owed and owes one itself, so one value stays
  // outstanding until the nil settles it.
  EXPECT_TRUE(skip_value(input, cursor));
  EXPECT_EQ(cursor.position, input.size());
  // Without the nil, the innermost array lacks its element, so the skip must fail even after a
  // million valid markers.
  input.pop_back();
  MsgpackCursor short_cursor;
  EXPECT_FALSE(skip_value(input, short_cursor));
}

}  // namespace msgpack_test
}  // namespace telvane_core::resource::msgpack
