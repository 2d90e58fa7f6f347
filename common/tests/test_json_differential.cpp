// Mutated documents: our reader must accept exactly what a second,
// independent JSON reader (nlohmann) accepts, and never crash.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/json_reader.hpp"

namespace json_differential_test {

using namespace common::json;

struct Rng {
  std::uint64_t s = 0x243F6A8885A308D3ULL;
  std::uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
};

const std::vector<std::string> kSeeds = {
    R"({"events":[{"event_type":"complete_trace","trace":{"id":"a\"b\\c","n":-12.5e+3,"ok":true,"z":null,"list":[1,2,[3,{"k":"v"}]]}}],"t":"\u00e9\ud83d\ude00"})",
    R"([0,-0,1.0,1e5,1E-5,123456789012345678901234567890,"\b\f\n\r\t\/",{},[],{"":""}])",
    "{\"utf8\":\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\",\"ctl\":\"\\u001f\",\"a\" : [ true , false ] }",
    R"("just a string")",
    R"(  [ { "a" : { "b" : { "c" : [ [ [ ] ] ] } } } ]  )",
};

// No NUL: the other reader stops at one, where a NUL after the value is
// "trailing characters" to us.
const std::string kAlphabet = std::string("{}[],:\"\\u0123456789-+.eEtrufalsn \n\t\r") +
                              std::string("\x01\x1f\x7f\x80\xbf\xc0\xc3\xa9\xe2\xed\xa0\xf0\xf4\xff", 14);

std::string mutate(Rng& rng, std::string s) {
  const std::size_t edits = 1 + rng.below(3);
  for (std::size_t e = 0; e < edits; ++e) {
    const char c = kAlphabet[rng.below(kAlphabet.size())];
    const std::size_t at = s.empty() ? 0 : rng.below(s.size());
    switch (rng.below(3)) {
      case 0:
        if (!s.empty()) s[at] = c;
        break;
      case 1: s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), c); break;
      default:
        if (!s.empty()) s.erase(at, 1);
        break;
    }
  }
  return s;
}

// The other reader refuses numbers beyond double range; we keep their text.
bool has_number_beyond_double(const Value& v) {
  switch (v.kind()) {
    case Kind::number: return !v.to_double().has_value();
    case Kind::array:
      for (const Value& e : v.as_array())
        if (has_number_beyond_double(e)) return true;
      return false;
    case Kind::object:
      for (const Member& m : v.as_object())
        if (has_number_beyond_double(m.value)) return true;
      return false;
    default: return false;
  }
}

TEST(JsonDifferential, AcceptsExactlyWhatAnIndependentReaderAccepts) {
  Rng rng;
  std::size_t accepted = 0;
  for (int i = 0; i < 40000; ++i) {
    const std::string text = mutate(rng, kSeeds[rng.below(kSeeds.size())]);
    auto ours = parse(text);
    const bool theirs = nlohmann::json::accept(text);
    if (ours && !theirs && has_number_beyond_double(*ours)) continue;
    ASSERT_EQ(ours.has_value(), theirs) << "input: " << text
                                        << "\nours: " << (ours ? to_string(*ours) : ours.error().to_string());
    if (!ours) {
      // Every refusal names a position inside (or just past) the input.
      EXPECT_TRUE(ours.error().has_position());
      continue;
    }
    ++accepted;
    // What we write reads back as the same value.
    const std::string written = to_string(*ours);
    auto again = parse(written);
    ASSERT_TRUE(again) << written;
    EXPECT_EQ(*again, *ours);
    // Skipping accepts what parsing accepts.
    Reader r(text);
    EXPECT_TRUE(r.skip_value() && r.finish()) << text;
  }
  // The mutations must exercise both outcomes.
  EXPECT_GT(accepted, 1000u);
  EXPECT_LT(accepted, 39000u);
}

TEST(JsonDifferential, ValuesMatchAnIndependentReader) {
  for (const std::string& seed : kSeeds) {
    auto ours = parse(seed);
    ASSERT_TRUE(ours);
    // nlohmann keeps objects sorted by key too; numbers are compared as read back.
    const nlohmann::json theirs = nlohmann::json::parse(seed);
    const nlohmann::json ours_read_by_them = nlohmann::json::parse(to_string(*ours));
    EXPECT_EQ(ours_read_by_them, theirs) << seed;
  }
}

}  // namespace json_differential_test
