/*
 * Checks how doubles and floats travel between C++ records and JSON text when a field goes through
 * FloatCodec. Figures, with one member of each width, is the shared vehicle: the tests write it
 * with to_text, read it with from_text, and repeat the trip through the JSON value model with
 * to_value and from_value. BothForms sets the default codec beside FloatCodec to pin where their
 * text differs. Tables of exact texts cover formatting, range errors and null, and a seeded random
 * loop covers the general round trip.
 */
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/record.hpp"
#include "common/record_float.hpp"

namespace record_float_test {

struct Figures {
  double wide = 0;
  float narrow = 0;
  // The description is a function-local static, built on the first call, so the returned reference
  // outlives the call.
  static const auto& json_record() {
    using namespace common::json;
    static const auto r = record<Figures>("Figures", field<FloatCodec<double>>("wide", &Figures::wide),
                                          field<FloatCodec<float>>("narrow", &Figures::narrow));
    return r;
  }
  // Compares by value, so -0.0 equals 0.0: a zero that lost its sign would pass here and shows
  // only in the random test's comparison of bits.
  friend bool operator==(const Figures&, const Figures&) = default;
};

TEST(RecordFloat, WrittenShortestWithSignedExponent) {
  struct Case {
    double wide;
    float narrow;
    std::string text;
  };
  const std::vector<Case> cases = {
      {0.0, 0.0f, R"({"wide":0.0,"narrow":0.0})"},
      {2.0, 2.0f, R"({"wide":2.0,"narrow":2.0})"},
      {0.5, 0.5f, R"({"wide":0.5,"narrow":0.5})"},
      {1e20, 1e20f, R"({"wide":1e+20,"narrow":1e+20})"},
      {1.5e-7, 1.5e-7f, R"({"wide":1.5e-7,"narrow":1.5e-7})"},
      {0.1, 0.1f, R"({"wide":0.1,"narrow":0.1})"},
      {-3.25, std::numeric_limits<float>::max(), R"({"wide":-3.25,"narrow":3.4028235e+38})"},
  };
  for (const Case& c : cases) {
    const Figures f{c.wide, c.narrow};
    EXPECT_EQ(common::json::to_text(f), c.text);
    // Both sides are printed by the same to_string, so this compares the values that the codec and
    // the parser build rather than the text to_text writes.
    EXPECT_EQ(common::json::to_string(common::json::to_value(f)),
              common::json::to_string(*common::json::parse(c.text)));
    EXPECT_EQ(common::json::from_text<Figures>(c.text), f) << c.text;
  }
}

// The two number forms side by side: the default codec writes the JSON
// model's form, FloatCodec signs a positive exponent.
struct BothForms {
  double plain = 0;
  double signed_exponent = 0;
  static const auto& json_record() {
    using namespace common::json;
    static const auto r = record<BothForms>("BothForms", field("plain", &BothForms::plain),
                                            field<FloatCodec<double>>("signed_exponent", &BothForms::signed_exponent));
    return r;
  }
};

TEST(RecordFloat, DefaultAndFloatCodecForms) {
  struct Case {
    double v;
    std::string plain;
    std::string signed_exponent;
  };
  // 1e15 and 1e16 straddle the switch to exponent form: the first is written out in digits, the
  // second as 1e16 or 1e+16.
  const std::vector<Case> cases = {
      {0.0, "0.0", "0.0"},          {2.0, "2.0", "2.0"},
      {0.5, "0.5", "0.5"},          {1e20, "1e20", "1e+20"},
      {1.5e-7, "1.5e-7", "1.5e-7"}, {-2.5e300, "-2.5e300", "-2.5e+300"},
      {1e16, "1e16", "1e+16"},      {1e15, "1000000000000000.0", "1000000000000000.0"},
  };
  for (const Case& c : cases) {
    const std::string text = common::json::to_text(BothForms{c.v, c.v});
    EXPECT_EQ(text, R"({"plain":)" + c.plain + R"(,"signed_exponent":)" + c.signed_exponent + "}") << c.v;
    // The default form is the JSON model's own number text.
    EXPECT_EQ(common::json::Value(c.v).number_text(), c.plain);
  }
}

TEST(RecordFloat, ReadsAnyFiniteNumberAndRefusesOverflow) {
  struct Case {
    std::string text;
    std::string result;  // "ok <written>" or the error from text
  };
  // The column in an error is that of the refused token's last character: in
  // {"wide":1,"narrow":1e39} the number fills columns 20 to 23, so the message says 23.
  const std::vector<Case> cases = {
      {R"({"wide":3,"narrow":-7})", R"(ok {"wide":3.0,"narrow":-7.0})"},
      {R"({"wide":1e300,"narrow":3.4028235e38})", R"(ok {"wide":1e+300,"narrow":3.4028235e+38})"},
      {R"({"wide":1e400,"narrow":1})", "number out of range at line 1 column 13"},
      {R"({"wide":1,"narrow":1e39})",
       "invalid value: floating point `1e39`, expected a finite f32 at line 1 column 23"},
      {R"({"wide":1,"narrow":-1e39})",
       "invalid value: floating point `-1e39`, expected a finite f32 at line 1 column 24"},
      {R"({"wide":null,"narrow":1})", "invalid type: null, expected f64 at line 1 column 12"},
      {R"({"wide":1,"narrow":"1"})", R"(invalid type: string "1", expected f32 at line 1 column 22)"},
  };
  for (const Case& c : cases) {
    auto r = common::json::from_text<Figures>(c.text);
    EXPECT_EQ(r ? "ok " + common::json::to_text(*r) : r.error().to_string(), c.result) << c.text;
    auto parsed = common::json::parse(c.text);
    if (!parsed) continue;  // 1e400 cannot even be held as a value
    auto v = common::json::from_value<Figures>(*parsed);
    // Errors from from_value carry no position, so it is cut from the expected text. An "ok"
    // result has no " at line ", so find gives npos and substr keeps the whole string.
    const std::string without_position = c.result.substr(0, c.result.find(" at line "));
    EXPECT_EQ(v ? "ok " + common::json::to_text(*v) : v.error().to_string(), without_position) << c.text;
  }
}

TEST(RecordFloat, NonFiniteFollowsWriterOptions) {
  // Both are written as null, which the table above shows is refused for a double, so such a
  // record does not read back.
  const Figures f{std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<float>::infinity()};
  EXPECT_EQ(common::json::to_text(f), R"({"wide":null,"narrow":null})");
  EXPECT_FALSE(common::json::to_text_strict(f).has_value());
}

// Whatever finite value a member holds, its written text reads back to it.
TEST(RecordFloat, RandomValuesRoundTrip) {
  // The fixed seed gives the same draws on every run, so a failure can be repeated.
  std::mt19937_64 rng(20240501);
  for (int i = 0; i < 200000; ++i) {
    const std::uint64_t bits = rng();
    // One draw feeds both members: the double takes all 64 bits, the float bits 17 to 48. The
    // float's exponent comes from bits 40 to 47, clear of the double's at 52 to 62, so the two
    // magnitudes vary independently.
    Figures f{std::bit_cast<double>(bits), std::bit_cast<float>(static_cast<std::uint32_t>(bits >> 17))};
    if (!std::isfinite(f.wide) || !std::isfinite(f.narrow)) continue;
    const std::string text = common::json::to_text(f);
    auto back = common::json::from_text<Figures>(text);
    ASSERT_TRUE(back.has_value()) << text;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back->wide), std::bit_cast<std::uint64_t>(f.wide)) << text;
    ASSERT_EQ(std::bit_cast<std::uint32_t>(back->narrow), std::bit_cast<std::uint32_t>(f.narrow)) << text;
  }
}

}  // namespace record_float_test
