// Fixed-size byte arrays as JSON arrays of N integers.

#include <array>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/record_fixed_bytes.hpp"

namespace record_fixed_bytes_test {

using namespace common::json;
using Four = std::array<std::uint8_t, 4>;
using FourCodec = FixedBytesCodec<4>;

// Uses the codec in both of its forms: a single array, and a list in which each element is itself
// an array of four integers.
struct Holder {
  Four tag{};
  std::vector<Four> list;
  static const auto& json_record() {
    // The default lets inputs leave "list" out. The refusal cases below rely on this: they give
    // only "tag", so the error concerns that member alone.
    static const auto r = record<Holder>("Holder", field<FourCodec>("tag", &Holder::tag),
                                         field<FixedBytesListCodec<4>>("list", &Holder::list).with_default({}));
    return r;
  }
};

TEST(FixedBytesCodec, RoundTrip) {
  // The bytes 0 and 255 cover both ends of the range an element may take.
  auto h = from_text<Holder>(R"({"tag":[81,76,77,49],"list":[[0,1,2,3],[255,255,255,255]]})");
  ASSERT_TRUE(h) << h.error().to_string();
  EXPECT_EQ(h->tag, (Four{81, 76, 77, 49}));
  ASSERT_EQ(h->list.size(), 2u);
  EXPECT_EQ(h->list[1], (Four{255, 255, 255, 255}));
  // The written text equals the input exactly, so bytes stay plain integers and no other encoding
  // is used.
  EXPECT_EQ(to_text(*h), R"({"tag":[81,76,77,49],"list":[[0,1,2,3],[255,255,255,255]]})");
  auto v = from_value<Holder>(to_value(*h));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->tag, h->tag);
}

TEST(FixedBytesCodec, ErrorsFromTextAndValues) {
  // The length must be exactly four. Three elements fail with the count found, while a fifth is
  // met by the text reader as trailing characters. 256 is one above the largest byte and is
  // refused instead of wrapping to 0. A string is the wrong type whatever it holds.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"tag":[1,2,3]})", "invalid length 3, expected an array of length 4"},
      {R"({"tag":[1,2,3,4,5]})", "trailing characters"},
      {R"({"tag":[1,2,3,256]})", "invalid value: integer `256`, expected u8"},
      {R"({"tag":"51544d31"})", "invalid type: string \"51544d31\", expected an array of length 4"},
      {R"({"tag":null})", "invalid type: null, expected an array of length 4"},
  };
  for (const auto& [text, message] : cases) {
    auto from_text_result = from_text<Holder>(text);
    ASSERT_FALSE(from_text_result) << text;
    EXPECT_EQ(from_text_result.error().message(), message) << text;
  }
  auto value = parse(R"({"tag":[1,2,3,4,5]})");
  ASSERT_TRUE(value);
  auto long_value = from_value<Holder>(*value);
  ASSERT_FALSE(long_value);
  // A parsed array knows its full length, so the same five elements that gave "trailing
  // characters" from text are now reported by count. Arrays that are too short get the same
  // wording from both sources.
  EXPECT_EQ(long_value.error().message(), "invalid length 5, expected fewer elements in array");
  auto short_value = from_value<Holder>(*parse(R"({"tag":[1]})"));
  ASSERT_FALSE(short_value);
  EXPECT_EQ(short_value.error().message(), "invalid length 1, expected an array of length 4");
}

}  // namespace record_fixed_bytes_test
