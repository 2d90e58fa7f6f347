#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "telvane_std/msgpack/value.hpp"

namespace msgpack_value_test {

using namespace telvane_std::msgpack;
using Bytes = std::vector<std::uint8_t>;

Value decoded(const Bytes& bytes) {
  auto result = decode(bytes);
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message());
  EXPECT_EQ(result->consumed, bytes.size());
  return result->value;
}

TEST(MsgpackValue, SmallestEncodingsAndBack) {
  struct Case {
    const char* name;
    Value value;
    Bytes bytes;
  };
  const Case cases[] = {
      {"nil", Nil{}, {0xC0}},
      {"false", false, {0xC2}},
      {"true", true, {0xC3}},
      {"fixint", std::uint64_t{127}, {0x7F}},
      {"uint8", std::uint64_t{128}, {0xCC, 0x80}},
      {"uint16", std::uint64_t{256}, {0xCD, 0x01, 0x00}},
      {"uint32", std::uint64_t{65536}, {0xCE, 0x00, 0x01, 0x00, 0x00}},
      {"uint64", std::uint64_t{1} << 32, {0xCF, 0, 0, 0, 1, 0, 0, 0, 0}},
      {"negative fixint", std::int64_t{-32}, {0xE0}},
      {"int8", std::int64_t{-33}, {0xD0, 0xDF}},
      {"int16", std::int64_t{-129}, {0xD1, 0xFF, 0x7F}},
      {"int32", std::int64_t{-32769}, {0xD2, 0xFF, 0xFF, 0x7F, 0xFF}},
      {"int64", std::numeric_limits<std::int64_t>::min(), {0xD3, 0x80, 0, 0, 0, 0, 0, 0, 0}},
      {"float32", 1.5f, {0xCA, 0x3F, 0xC0, 0x00, 0x00}},
      {"float64", 1.5, {0xCB, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0}},
      {"fixstr", std::string("ratchet"), {0xA7, 'r', 'a', 't', 'c', 'h', 'e', 't'}},
      {"bin8", Binary{{1, 2}}, {0xC4, 0x02, 1, 2}},
      {"fixarray", Array{std::uint64_t{1}, Nil{}}, {0x92, 0x01, 0xC0}},
      {"fixmap", Map{{std::string("a"), true}}, {0x81, 0xA1, 'a', 0xC3}},
      {"fixext4", Extension{5, {1, 2, 3, 4}}, {0xD6, 0x05, 1, 2, 3, 4}},
      {"ext8", Extension{-1, {1, 2, 3}}, {0xC7, 0x03, 0xFF, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encode(c.value), c.bytes) << c.name;
    EXPECT_EQ(decoded(c.bytes), c.value) << c.name;
  }
}

TEST(MsgpackValue, LongerFormsReadAsTheSameValue) {
  EXPECT_EQ(decoded({0xD0, 0x05}), Value(std::uint64_t{5}));  // int8 holding a positive number
  EXPECT_EQ(decoded({0xCF, 0, 0, 0, 0, 0, 0, 0, 7}), Value(std::uint64_t{7}));
  EXPECT_EQ(decoded({0xD9, 0x01, 'x'}), Value(std::string("x")));
  EXPECT_EQ(decoded({0xDC, 0x00, 0x01, 0xC2}), Value(Array{false}));
  EXPECT_EQ(decoded({0xDE, 0x00, 0x00}), Value(Map{}));
  // A non-negative signed integer is written as the unsigned number it is.
  EXPECT_EQ(encode(Value(std::int64_t{5})), (Bytes{0x05}));
}

Bytes prefix(const Bytes& bytes) { return {bytes.begin(), bytes.begin() + 3}; }

TEST(MsgpackValue, LengthBoundaries) {
  const std::string text31(31, 'a');
  const std::string text32(32, 'a');
  EXPECT_EQ(encode(text31)[0], 0xBF);
  EXPECT_EQ(encode(text32)[0], 0xD9);
  const Bytes bin256(256, 0);
  EXPECT_EQ(prefix(encode(Binary{bin256})), (Bytes{0xC5, 0x01, 0x00}));
  const Array sixteen(16, Value(Nil{}));
  EXPECT_EQ(encode(Array(15, Value(Nil{})))[0], 0x9F);
  EXPECT_EQ(prefix(encode(sixteen)), (Bytes{0xDC, 0x00, 0x10}));
  EXPECT_EQ(decoded(encode(sixteen)), Value(sixteen));
}

TEST(MsgpackValue, BadInputIsRefusedWithoutAllocating) {
  struct Case {
    const char* name;
    Bytes bytes;
    MsgpackErrorKind kind;
  };
  const Case cases[] = {
      {"empty", {}, MsgpackErrorKind::Truncated},
      {"never-used marker", {0xC1}, MsgpackErrorKind::InvalidMarker},
      {"short uint32", {0xCE, 0x00, 0x01}, MsgpackErrorKind::Truncated},
      {"short string", {0xA3, 'a'}, MsgpackErrorKind::Truncated},
      {"bin32 claiming 4 GiB", {0xC6, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}, MsgpackErrorKind::Truncated},
      {"array32 claiming 4 billion", {0xDD, 0xFF, 0xFF, 0xFF, 0xFF, 0xC0}, MsgpackErrorKind::Truncated},
      {"map32 claiming 4 billion", {0xDF, 0xFF, 0xFF, 0xFF, 0xFF, 0xC0, 0xC0}, MsgpackErrorKind::Truncated},
      {"map missing its last value", {0x82, 0xC0, 0xC0, 0xC0}, MsgpackErrorKind::Truncated},
      {"ext without type", {0xD4}, MsgpackErrorKind::Truncated},
  };
  for (const Case& c : cases) {
    auto result = decode(c.bytes);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().kind(), c.kind) << c.name;
  }
}

TEST(MsgpackValue, NestingLimit) {
  const auto nested = [](std::size_t levels) {
    Bytes bytes(levels, 0x91);
    bytes.push_back(0xC0);
    return bytes;
  };
  EXPECT_TRUE(decode(nested(1024)).has_value());
  auto too_deep = decode(nested(1025));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().message(), "MessagePack value nested deeper than 1024 levels");
  EXPECT_TRUE(decode(nested(2), 2).has_value());
  EXPECT_FALSE(decode(nested(3), 2).has_value());
  EXPECT_TRUE(decode(Bytes{0xC0}, 0).has_value());
}

TEST(MsgpackValue, TrailingBytesAreLeftToTheCaller) {
  auto result = decode(Bytes{0x01, 0x02, 0x03});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->consumed, 1u);
  EXPECT_EQ(result->value, Value(std::uint64_t{1}));
}

TEST(MsgpackValue, FloatsKeepTheirBits) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const auto bytes = encode(nan);
  auto back = decode(bytes);
  ASSERT_TRUE(back.has_value());
  ASSERT_NE(back->value.get_if<double>(), nullptr);
  EXPECT_TRUE(std::isnan(*back->value.get_if<double>()));
  EXPECT_EQ(encode(back->value), bytes);
}

}  // namespace msgpack_value_test
