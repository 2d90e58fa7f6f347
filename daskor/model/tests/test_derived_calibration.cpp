// Calibration bundles: read from text and from a value, written back.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "daskor/derived/calibration.hpp"
#include "record_test_support.hpp"

namespace derived_calibration_test {

using daskor::derived::CalibrationBundle;
using recordtest::array_of;
using recordtest::object_of;
using recordtest::with;
namespace json = common::json;

// Member names with their values as raw JSON, so text values carry their own quotes. The order is
// that of the record's fields, and array_of relies on it because the array form has no names. The
// rows below use with() to replace a value, to add a member under a new name, or to drop one by
// giving it empty text.
const std::vector<std::pair<std::string, std::string>> kBundle = {
    {"orvel_calibration_version", "3"},
    {"projection_version", R"("proj-v2")"},
    {"calibrated_at", R"("2024-05-01T05:00:00-05:00")"},
    {"calibration_corpus_sha256", R"("not checked")"},
    {"calibration_corpus_n", "500"},
    {"sample_size_gate", "30"},
    {"manifold_threshold_global", "0.5"},
    {"projection_metadata", R"({"dims":16,"basis":"pca"})"},
    {"cohort_centroids", R"([{"cell":"a","n":31,"c":[0.10,2e-3]}])"},
    {"is_current", "true"},
    {"canonical_bytes", "[1,2]"},
    {"ed25519_sig", "[255]"},
    {"ml_dsa_65_sig", "[]"},
    {"signing_key_id", R"("cal-key")"},
    {"inserted_at", R"("2024-05-01T10:00:00.000001Z")"},
};

// What kBundle looks like once read and written again. The time moves to UTC, 05:00 at -05:00
// becoming 10:00Z, and keys inside the free-form members are sorted. Numbers in those members keep
// their spelling, as 0.10 and 2e-3 show.
const std::string kWritten =
    R"(ok {"orvel_calibration_version":3,"projection_version":"proj-v2","calibrated_at":"2024-05-01T10:00:00Z",)"
    R"("calibration_corpus_sha256":"not checked","calibration_corpus_n":500,"sample_size_gate":30,)"
    R"("manifold_threshold_global":0.5,"projection_metadata":{"basis":"pca","dims":16},)"
    R"("cohort_centroids":[{"c":[0.10,2e-3],"cell":"a","n":31}],"is_current":true,"canonical_bytes":[1,2],)"
    R"("ed25519_sig":[255],"ml_dsa_65_sig":[],"signing_key_id":"cal-key","inserted_at":"2024-05-01T10:00:00.000001Z"})";

std::string written_with(const std::string& from, const std::string& to) {
  std::string out = kWritten;
  const std::size_t at = out.find(from);
  // If from is not in the text, the returned phrase matches no written bundle, so a misspelt row
  // fails instead of silently comparing against the unchanged text.
  return at == std::string::npos ? "member not found" : out.replace(at, from.size(), to);
}

TEST(CalibrationBundle, ReadsAndRefuses) {
  // In object form the members may come in any order, and the output must still follow the
  // record's order.
  std::vector<std::pair<std::string, std::string>> reversed(kBundle.rbegin(), kBundle.rend());
  // After the label and input comes the expected result, then a second one where reading from a
  // parsed value differs from reading text: a repeated is_current is refused in text, but the
  // later false wins in a value. Thresholds are limited to f32, so 1e39 is refused, being above
  // about 3.4e38. Integers must be spelled as integers: 1e3 and 500.0 fail. For 500.0 the column
  // is 34: brace, quoted name and colon take 29 characters, the number five more. Changing
  // kBundle's lengths moves the 488 of the last row.
  recordtest::check_named_cases<CalibrationBundle>({
      {"object", object_of(kBundle), kWritten, ""},
      {"any order", object_of(reversed), kWritten, ""},
      {"array", array_of(kBundle), kWritten, ""},
      {"extra member", object_of(with(kBundle, "schema", R"({"v":[null]})")), kWritten, ""},
      {"threshold two", object_of(with(kBundle, "manifold_threshold_global", "2")),
       written_with(R"("manifold_threshold_global":0.5)", R"("manifold_threshold_global":2.0)"), ""},
      {"threshold one tenth", object_of(with(kBundle, "manifold_threshold_global", "0.1")),
       written_with(R"("manifold_threshold_global":0.5)", R"("manifold_threshold_global":0.1)"), ""},
      {"threshold large", object_of(with(kBundle, "manifold_threshold_global", "1e30")),
       written_with(R"("manifold_threshold_global":0.5)", R"("manifold_threshold_global":1e+30)"), ""},
      {"negative corpus size", object_of(with(kBundle, "calibration_corpus_n", "-5")),
       written_with(R"("calibration_corpus_n":500)", R"("calibration_corpus_n":-5)"), ""},
      {"null metadata", object_of(with(kBundle, "projection_metadata", "null")),
       written_with(R"("projection_metadata":{"basis":"pca","dims":16})", R"("projection_metadata":null)"), ""},
      {"empty signature", object_of(with(kBundle, "ml_dsa_65_sig", "[]")), kWritten, ""},
      // Refusals.
      {"threshold null", object_of(with(kBundle, "manifold_threshold_global", "null")),
       "invalid type: null, expected f32", ""},
      {"threshold beyond f32", object_of(with(kBundle, "manifold_threshold_global", "1e39")),
       "invalid value: floating point `1e39`, expected a finite f32", ""},
      {"threshold beyond f64", object_of(with(kBundle, "manifold_threshold_global", "-1e999")), "number out of range",
       ""},
      {"threshold as text", object_of(with(kBundle, "manifold_threshold_global", R"("0.5")")),
       R"(invalid type: string "0.5", expected f32)", ""},
      {"corpus size with exponent", object_of(with(kBundle, "calibration_corpus_n", "1e3")),
       "invalid type: floating point `1000.0`, expected i32", ""},
      {"corpus size with fraction", object_of(with(kBundle, "calibration_corpus_n", "12.5")),
       "invalid type: floating point `12.5`, expected i32", ""},
      {"version 500.0", object_of(with(kBundle, "orvel_calibration_version", "500.0")),
       "invalid type: floating point `500.0`, expected i32 at line 1 column 34", ""},
      {"gate too large", object_of(with(kBundle, "sample_size_gate", "2147483648")),
       "invalid value: integer `2147483648`, expected i32", ""},
      {"current as number", object_of(with(kBundle, "is_current", "1")),
       "invalid type: integer `1`, expected a boolean", ""},
      {"current as text", object_of(with(kBundle, "is_current", R"("true")")),
       R"(invalid type: string "true", expected a boolean)", ""},
      {"signature as base64", object_of(with(kBundle, "ml_dsa_65_sig", R"("AAEC")")),
       R"(invalid type: string "AAEC", expected a sequence)", ""},
      {"byte as text", object_of(with(kBundle, "canonical_bytes", R"([1,"2"])")),
       R"(invalid type: string "2", expected u8)", ""},
      {"version null", object_of(with(kBundle, "orvel_calibration_version", "null")),
       "invalid type: null, expected i32 at line 1 column 33", ""},
      {"key id null", object_of(with(kBundle, "signing_key_id", "null")), "invalid type: null, expected a string", ""},
      {"date not text", object_of(with(kBundle, "calibrated_at", "20240501")),
       "invalid type: integer `20240501`, expected an RFC 3339 formatted date and time string", ""},
      {"date bad", object_of(with(kBundle, "calibrated_at", R"("2024-05-01T25:00:00Z")")), "input is out of range", ""},
      {"no inserted_at", object_of(with(kBundle, "inserted_at", "")), "missing field `inserted_at`", ""},
      {"no projection_version nor inserted_at",
       object_of(with(with(kBundle, "inserted_at", ""), "projection_version", "")),
       "missing field `projection_version`", ""},
      {"no centroids", object_of(with(kBundle, "cohort_centroids", "")), "missing field `cohort_centroids`", ""},
      {"current twice", object_of(kBundle).substr(0, object_of(kBundle).size() - 1) + R"(,"is_current":false})",
       "duplicate field `is_current`", written_with(R"("is_current":true)", R"("is_current":false)")},
      {"fourteen elements", array_of(with(kBundle, "inserted_at", "")),
       "invalid length 14, expected struct CalibrationBundle with 15 elements", ""},
      {"sixteen elements", array_of(with(kBundle, "extra", "0")), "trailing characters",
       "invalid length 16, expected fewer elements in array"},
      {"bool", "true", "invalid type: boolean `true`, expected struct CalibrationBundle at line 1 column 4", ""},
      {"trailing text", object_of(kBundle) + " x", "trailing characters at line 1 column 488",
       "unparsable: trailing characters at line 1 column 488"},
  });
}

TEST(CalibrationBundle, NestingLimit) {
  // Builds the given number of empty arrays inside each other; 3 gives [[[]]].
  const auto nested = [](int levels) {
    return object_of(with(kBundle, "cohort_centroids", std::string(levels, '[') + std::string(levels, ']')));
  };
  // The record's own object counts as one level, so 126 arrays make 127, the deepest accepted, and
  // 127 arrays make 128.
  EXPECT_TRUE(CalibrationBundle::from_json_text(nested(126)).has_value());
  auto deep = CalibrationBundle::from_json_text(nested(127));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(recordtest::without_position(deep.error().to_string()), "recursion limit exceeded");
}

TEST(CalibrationBundle, RoundTrips) {
  auto b = CalibrationBundle::from_json_text(object_of(kBundle));
  ASSERT_TRUE(b.has_value()) << b.error().to_string();
  EXPECT_EQ(b->manifold_threshold_global, 0.5f);
  // 1714557600 is 2024-05-01T10:00:00Z, the UTC moment of the sample's 05:00 at -05:00.
  EXPECT_EQ(b->calibrated_at, (common::UtcTime{1714557600, 0}));
  recordtest::expect_round_trip(*b);
  // Values where a careless writer would lose something: fractions with no exact binary form, the
  // largest and the smallest positive float, and negative zero. 16777217 is 2^24 + 1, which a
  // float cannot hold, so t is already 16777216 and that must come back.
  const float thresholds[] = {
      0.1f,  1.0f / 3.0f, std::numeric_limits<float>::max(), std::numeric_limits<float>::denorm_min(),
      -0.0f, 16777217.0f};
  for (float t : thresholds) {
    b->manifold_threshold_global = t;
    const std::string text = b->to_json_text();
    auto back = CalibrationBundle::from_json_text(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(back->manifold_threshold_global, t) << text;
    // Needed for -0.0, which compares equal to 0.0 and would pass the check above without its
    // sign.
    EXPECT_EQ(std::signbit(back->manifold_threshold_global), std::signbit(t)) << text;
  }
  b->manifold_threshold_global = 0.1f;
  // The comma in the pattern ends the number, so a longer spelling such as 0.10000000149 would not
  // match.
  EXPECT_NE(b->to_json_text().find(R"("manifold_threshold_global":0.1,)"), std::string::npos);
}

}  // namespace derived_calibration_test
