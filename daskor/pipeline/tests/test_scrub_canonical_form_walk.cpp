// The envelope walk that holds member values to the timestamp, hex and
// signing-time rules chosen by their names.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/json.hpp"
#include "common/time.hpp"
#include "daskor/scrub/canonical_form_walk.hpp"

namespace scrub_canonical_form_walk_test {

using daskor::scrub::validate_canonical_form;

// The walk is given its clock as an argument, so pinning it here keeps the signing-time cases
// stable whatever day the tests run. The limits in the cases are measured from this instant:
// 12:05:00 is 300 seconds ahead and passes, while 12:05:01 is 301 seconds ahead and is refused.
const common::UtcTime kNow = *common::parse_rfc3339_utc("2025-06-01T12:00:00.000Z");

struct WalkCase {
  const char* name;
  std::string envelope;
  // The violation's kind token and message, or nothing for a pass.
  std::optional<std::string> token;
  // When left empty for an expected violation, only the kind token is compared and the wording is
  // left open.
  std::string message = {};
};

// Cases are printed, and so named, by their name.
void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.name; }

class CanonicalFormWalk : public ::testing::TestWithParam<WalkCase> {};

// A null token takes the early return, so the error is read only once the walk is known to have
// failed. The envelope must parse first, since the walk works on the parsed tree.
TEST_P(CanonicalFormWalk, FindsTheFirstViolation) {
  const auto& c = GetParam();
  auto value = common::json::parse(c.envelope);
  ASSERT_TRUE(value) << c.envelope;
  auto result = validate_canonical_form(*value, kNow);
  if (!c.token) {
    EXPECT_TRUE(result) << result.error().message();
    return;
  }
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind_token(), *c.token);
  if (!c.message.empty()) {
    EXPECT_EQ(result.error().message(), c.message);
  }
}

// Six fraction digits give 10 + 1 + 8 + 7 + 1 = 27 characters, where the accepted form with three
// digits has 24.
const std::string kLength27 =
    "KVX §0.5 invalid datetime: 2025-01-01T00:00:00.000000Z — length 27 != 24 "
    "(expected YYYY-MM-DDTHH:MM:SS.sssZ)";

// Several cases pin precedence. In first_by_name, a_hash is reported although b_at is written
// first, so members are visited in name order. In at_beats_hash, "abcd" is good hex, yet the _at
// ending selects the timestamp rule. In signed_at_bad_shape, the shape is judged before the
// distance from now. Numbers, nulls and strings directly inside an array are passed over, but
// objects inside arrays are walked. A signature made of hex digits alone is held to the hex rule,
// while one with other base64 characters passes.
INSTANTIATE_TEST_SUITE_P(
    Rules, CanonicalFormWalk,
    ::testing::Values(
        WalkCase{"micro_fraction", R"({"created_at":"2025-01-01T00:00:00.000000Z"})", "canonicalization_timestamp",
                 kLength27},
        WalkCase{"lower_z", R"({"valid_from":"2025-01-01T00:00:00.000z"})", "canonicalization_timestamp",
                 "KVX §0.5 invalid datetime: 2025-01-01T00:00:00.000z — trailing character is not "
                 "literal uppercase 'Z' (KVX §0.5 forbids '+00:00' and 'z')"},
        WalkCase{"offset", R"({"valid_from":"2025-01-01T00:00:00.000+00:00"})", "canonicalization_timestamp"},
        WalkCase{"scrub_timestamp", R"({"scrub_timestamp":"2025-01-01"})", "canonicalization_timestamp"},
        WalkCase{"future_301", R"({"signed_at":"2025-06-01T12:05:01.000Z"})", "signed_at_in_future",
                 "KVX §0.7 signed_at in future: 2025-06-01T12:05:01.000Z (301s ahead of now)"},
        WalkCase{"future_300", R"({"signed_at":"2025-06-01T12:05:00.000Z"})", std::nullopt},
        WalkCase{"past", R"({"signed_at":"2020-01-01T00:00:00.000Z"})", std::nullopt},
        WalkCase{"signed_at_bad_shape", R"({"signed_at":"2099-01-01T00:00:00Z"})", "canonicalization_timestamp"},
        WalkCase{"odd_hex", R"({"original_content_hash_hex":"abc"})", "canonicalization_hex",
                 "KVX §0.6 invalid hex: abc — odd hex length 3 (not a whole-byte sequence)"},
        WalkCase{"even_hex", R"({"original_content_hash_hex":"abcdef"})", std::nullopt},
        WalkCase{"upper_hash", R"({"content_hash":"abC0"})", "canonicalization_hex",
                 "KVX §0.6 invalid hex: abC0 — uppercase digit 'C' at position 2 (KVX §0.6: hex MUST "
                 "be lowercase)"},
        WalkCase{"base64_signature", R"({"scrub_signature":"SGVsbG8gd29ybGQ="})", std::nullopt},
        WalkCase{"upper_hex_signature", R"({"scrub_signature":"ABCD"})", "canonicalization_hex"},
        WalkCase{"capital_hash", R"({"Hash":"XYZ"})", std::nullopt},
        WalkCase{"at_beats_hash", R"({"hash_at":"abcd"})", "canonicalization_timestamp"},
        WalkCase{"array_elements", R"({"signed_at_list":["bad","2099-01-01T00:00:00.000Z"]})", std::nullopt},
        WalkCase{"first_by_name", R"({"b_at":"x","a_hash":"Z"})", "canonicalization_hex"},
        WalkCase{"empty_hash", R"({"hash":""})", std::nullopt},
        WalkCase{"empty_created_at", R"({"created_at":""})", "canonicalization_timestamp"},
        WalkCase{"number_under_rule", R"({"created_at":5,"hash":null})", std::nullopt},
        WalkCase{"nested", R"({"outer":[{"inner":{"key_hash":"0G"}}]})", "canonicalization_hex"},
        WalkCase{"empty_object", "{}", std::nullopt}, WalkCase{"empty_array", "[]", std::nullopt},
        WalkCase{"bare_string", R"("2099")", std::nullopt}));

}  // namespace scrub_canonical_form_walk_test
