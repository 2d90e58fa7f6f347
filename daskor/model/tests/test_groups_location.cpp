/*
 * Checks the JSON forms and row hash of a location proof and its signed wrapper, then the
 * functions that work on H3 cell ids. Reading and cell checking are separate steps: a proof with
 * cell_resolution 16 is read without complaint, and it is validate_location_proof_cell that
 * compares the resolution with the cell id. The remaining tests cover whether one cell lies inside
 * another and how a cohort policy yields its cell id. Those two answer bad input with false or
 * nullopt, whereas validation returns a message.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daskor/groups/location_proof.hpp"
#include "record_test_support.hpp"

namespace groups_location_test {

using daskor::groups::LocationProof;
using daskor::groups::SignedLocationProof;
using daskor::groups::location::h3_cell_within;
using daskor::groups::location::policy_geographic_cell_id;
using daskor::groups::location::validate_location_proof_cell;
using recordtest::append;
using recordtest::edit;

// Serves both as input and as expected output, so its members must stay in written order.
// daskor_row_hash is required even when its value is empty.
const std::string kProof = R"({"subject_key_id":"s1","cell_id":"874d81541ffffff","cell_resolution":7,)"
                           R"("asserted_at":"2025-01-02T03:04:05Z","daskor_row_hash":""})";
// The first three members of kProof, ending in a comma so that asserted_at can follow.
const std::string kHead = R"({"subject_key_id":"s1","cell_id":"874d81541ffffff","cell_resolution":7,)";

// kProof with `members` (member texts) between asserted_at and daskor_row_hash.
std::string written(std::string_view members) {
  // Each member text passed in must end with its own comma, because daskor_row_hash comes right
  // after it. Empty members give kProof again.
  return kHead + R"("asserted_at":"2025-01-02T03:04:05Z",)" + std::string(members) + R"("daskor_row_hash":""})";
}

TEST(LocationProofRead, ObjectForm) {
  // attestation_evidence is a list of numbers from 0 to 255, not base64 text. Null means absent
  // and is not written, while [] is kept as an empty list. cell_resolution takes whatever fits in
  // an unsigned byte, so 16 is kept although H3 stops at 15, while 256, -1 and 7.0 are refused.
  // With two required members missing, the earlier one is named.
  recordtest::check_cases<LocationProof>({
      {kProof, "ok " + kProof},
      {edit(kProof, {{"valid_until", "null"}, {"attestation_evidence", "null"}, {"withdrawn_at", "null"}}),
       "ok " + kProof},
      {edit(kProof, {{"attestation_evidence", "[]"}}), "ok " + written(R"("attestation_evidence":[],)")},
      {edit(kProof, {{"attestation_evidence", "[1,2,255]"},
                     {"valid_until", R"("2026-01-01T00:00:00Z")"},
                     {"withdrawn_at", R"("2025-06-01T00:00:00.250Z")"}}),
       "ok " + written(R"("valid_until":"2026-01-01T00:00:00Z","attestation_evidence":[1,2,255],)"
                       R"("withdrawn_at":"2025-06-01T00:00:00.250Z",)")},
      {edit(kProof, {{"attestation_evidence", "[256]"}}), "invalid value: integer `256`, expected u8"},
      {edit(kProof, {{"attestation_evidence", R"("AQI=")"}}), "invalid type: string \"AQI=\", expected a sequence"},
      {edit(kProof, {{"cell_resolution", "16"}}),
       std::string("ok ") + R"({"subject_key_id":"s1","cell_id":"874d81541ffffff","cell_resolution":16,)"
                            R"("asserted_at":"2025-01-02T03:04:05Z","daskor_row_hash":""})"},
      {edit(kProof, {{"cell_resolution", "256"}}), "invalid value: integer `256`, expected u8"},
      {edit(kProof, {{"cell_resolution", "-1"}}), "invalid value: integer `-1`, expected u8"},
      {edit(kProof, {{"cell_resolution", "7.0"}}), "invalid type: floating point `7.0`, expected u8"},
      {edit(kProof, {{"subject_key_id", std::nullopt}}), "missing field `subject_key_id`"},
      {edit(kProof, {{"cell_resolution", std::nullopt}, {"asserted_at", std::nullopt}}),
       "missing field `cell_resolution`"},
      {edit(kProof, {{"daskor_row_hash", std::nullopt}}), "missing field `daskor_row_hash`"},
      {append(kProof, R"("cell_id":"874d81541ffffff")"), "duplicate field `cell_id`", true},
      {edit(kProof, {{"geo", R"({"lat":1.5,"lng":[2]})"}}), "ok " + kProof},
  });
}

TEST(LocationProofRead, ArrayFormAndWrapper) {
  const std::vector<std::string> elements = {
      R"("s1")", R"("874d81541ffffff")", "7", R"("2025-01-02T03:04:05Z")", "null", "null", "null", R"("")"};
  // Positions 4 to 6 (valid_until, attestation_evidence, withdrawn_at) are optional, so arrays of
  // four to seven elements all fail at position 7, the row hash. Unlike those three, the row hash
  // cannot be left off the end.
  recordtest::check_array_prefixes<LocationProof>(elements, {0, 1, 2, 3, 7, 7, 7, 7, -1},
                                                  "struct LocationProof with 8 elements", kProof);
  std::vector<std::string> nine = elements;
  nine.push_back(R"("x")");
  recordtest::check_too_long<LocationProof>(recordtest::array_of(nine, 9));

  const std::string wrapped = R"({"location_proof":)" + kProof + "}";
  // The wrapper accepts object or array form independently of the proof inside it, so an array
  // within an array is read too. The output is in object form either way, without the unknown
  // member.
  recordtest::check_cases<SignedLocationProof>({
      {R"({"extra":null,"location_proof":)" + kProof + "}", "ok " + wrapped},
      {"[" + recordtest::array_of(elements, 8) + "]", "ok " + wrapped},
      {"{}", "missing field `location_proof`"},
      {"[]", "invalid length 0, expected struct SignedLocationProof with 1 element"},
      {R"({"location_proof":)" + kProof + R"(,"location_proof":)" + kProof + "}", "duplicate field `location_proof`",
       true},
  });
  recordtest::check_round_trip<SignedLocationProof>(wrapped);
}

TEST(LocationProofWrite, RowValueAndHash) {
  // Gives an optional that is set but holds an empty list, the state that the hash check at the
  // end tells apart from an unset one.
  auto proof = common::json::from_text<LocationProof>(edit(kProof, {{"attestation_evidence", "[]"}}));
  ASSERT_TRUE(proof.has_value());
  ASSERT_TRUE(proof->attestation_evidence.has_value());
  // Compared as parsed values rather than as text; the empty evidence list must still be there.
  EXPECT_EQ(proof->to_row_value(), *common::json::parse(written(R"("attestation_evidence":[],)")));

  const std::string hash = daskor::groups::row_hash_location_proof(*proof);
  LocationProof changed = *proof;
  // The row hash leaves out daskor_row_hash itself, so filling that member must not change the
  // result.
  changed.daskor_row_hash = "given";
  EXPECT_EQ(daskor::groups::row_hash_location_proof(changed), hash);
  changed.attestation_evidence.reset();  // none and empty differ
  // changed still carries the other daskor_row_hash, which was just shown not to matter, so the
  // difference comes from the evidence alone.
  EXPECT_NE(daskor::groups::row_hash_location_proof(changed), hash);
}

// The order of the checks decides which error is seen: lower case first, then hex, then a valid H3
// cell, and last the resolution. Sixteen f digits with resolution 15 therefore fail as an invalid
// cell before any resolutions are compared.
TEST(LocationProofCell, ChecksInOrder) {
  struct Case {
    std::string cell_id;
    // Cast to std::uint8_t at the call, so table values must stay within 0 to 255.
    int resolution;
    std::string error;  // empty: passes
  };
  // H3 keeps the resolution in bits 52 to 55, the second digit of a 15-digit id: 8a2a1072b59ffff
  // has a, so 10, and 874d81541ffffff has 7. One leading plus and any number of leading zeros are
  // accepted, but a minus, a second plus, a 0x prefix or white space is not. 1ffffffffffffffff has
  // 17 significant digits, too many for 64 bits, and is reported as not hex. Empty text already
  // fails the lower-case check.
  const std::vector<Case> cases = {
      {"8a2a1072b59ffff", 10, ""},
      {"8a2a1072b59ffff", 9, "location_proof cell_resolution 9 disagrees with cell_id's encoded resolution 10"},
      {"8A2A1072B59FFFF", 10, "location_proof cell_id must be lowercase hex (got 8A2A1072B59FFFF)"},
      {"8a2a1072b59fffF", 10, "location_proof cell_id must be lowercase hex (got 8a2a1072b59fffF)"},
      {"", 0, "location_proof cell_id must be lowercase hex (got )"},
      {"+8a2a1072b59ffff", 10, ""},
      {"08a2a1072b59ffff", 10, ""},
      {"0000000000000000008a2a1072b59ffff", 10, ""},
      {"0x8a2a1072b59ffff", 10, "location_proof cell_id is not hex: 0x8a2a1072b59ffff"},
      {"8a2a 1072b59ffff", 10, "location_proof cell_id is not hex: 8a2a 1072b59ffff"},
      {" 8a2a1072b59ffff", 10, "location_proof cell_id is not hex:  8a2a1072b59ffff"},
      {"8a2a1072b59ffff\n", 10, "location_proof cell_id is not hex: 8a2a1072b59ffff\n"},
      {"8a2a1072b59ff\xc3\xa9", 10, "location_proof cell_id is not hex: 8a2a1072b59ff\xc3\xa9"},
      {"+", 10, "location_proof cell_id is not hex: +"},
      {"-", 10, "location_proof cell_id is not hex: -"},
      {"++8a2a1072b59ffff", 10, "location_proof cell_id is not hex: ++8a2a1072b59ffff"},
      {"-8a2a1072b59ffff", 10, "location_proof cell_id is not hex: -8a2a1072b59ffff"},
      {"1ffffffffffffffff", 10, "location_proof cell_id is not hex: 1ffffffffffffffff"},
      {"ffffffffffffffff", 15, "location_proof cell_id is not a valid H3 cell: ffffffffffffffff"},
      {"0", 0, "location_proof cell_id is not a valid H3 cell: 0"},
      {"874d81541ffffff", 16, "location_proof cell_resolution 16 disagrees with cell_id's encoded resolution 7"},
  };
  for (const Case& c : cases) {
    auto r = validate_location_proof_cell(c.cell_id, static_cast<std::uint8_t>(c.resolution));
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.cell_id << ": " << r.error().message();
      // Each passing row spells the same cell, so one constant serves them all. A passing row with
      // another cell would need its own expected value.
      EXPECT_EQ(*r, 0x8a2a1072b59ffffULL);
    } else {
      ASSERT_FALSE(r.has_value()) << c.cell_id;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(LocationProofCell, Containment) {
  struct Case {
    std::string cell, container;
    bool within;
  };
  // The second digit of an id gives its level: the first row goes from f (15) up to 7, the next
  // two from 7 up to 3 and to 0. Containment runs one way only, from finer to coarser or equal.
  // Unlike validation, this accepts upper-case ids, and an id that is empty, not hex or not a cell
  // gives false.
  const std::vector<Case> cases = {
      {"8f4d815414c6196", "874d81541ffffff", true},  // grandchild in its res-7 ancestor
      {"874d81541ffffff", "834d81fffffffff", true},
      {"874d81541ffffff", "804dfffffffffff", true},
      {"874d81541ffffff", "874d81541ffffff", true},   // a cell lies within itself
      {"834d81fffffffff", "874d81541ffffff", false},  // the parent is not within the child
      {"874d81541ffffff", "874D81541FFFFFF", true},   // either case
      {"+874d81541ffffff", "0874d81541ffffff", true},
      {"8a2a1072b59ffff", "874d81541ffffff", false},  // elsewhere
      {"874d81541ffffff", "ffffffffffffffff", false},
      {"874d81541ffffff", "not a cell", false},
      {"", "874d81541ffffff", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(h3_cell_within(c.cell, c.container), c.within) << c.cell << " in " << c.container;
}

TEST(LocationProofCell, GeographicPolicyCell) {
  struct Case {
    std::string policy;
    std::optional<std::string> cell;
  };
  // A cell comes back only if cohort_subkind is exactly the string "geographic" and
  // geographic_constraint is an object with a string cell_id. The text is returned as it stands,
  // so even NOT CHECKED comes through and a caller that needs a real cell has to check it. Any
  // other shape, including a policy that is not an object, gives nullopt.
  const std::vector<Case> cases = {
      {R"({"cohort_subkind":"geographic","geographic_constraint":{"cell_id":"NOT CHECKED"}})", "NOT CHECKED"},
      {R"({"cohort_subkind":"Geographic","geographic_constraint":{"cell_id":"874d81541ffffff"}})", std::nullopt},
      {R"({"cohort_subkind":"geographic"})", std::nullopt},
      {R"({"cohort_subkind":"geographic","geographic_constraint":{"cell_id":874}})", std::nullopt},
      {R"({"cohort_subkind":"geographic","geographic_constraint":"874d81541ffffff"})", std::nullopt},
      {R"({"cohort_subkind":"geographic","geographic_constraint":{}})", std::nullopt},
      {R"({"cohort_subkind":["geographic"],"geographic_constraint":{"cell_id":"c"}})", std::nullopt},
      {R"({"geographic_constraint":{"cell_id":"c"}})", std::nullopt},
      {R"("geographic")", std::nullopt},
      {"null", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto policy = common::json::parse(c.policy);
    ASSERT_TRUE(policy.has_value());
    EXPECT_EQ(policy_geographic_cell_id(&*policy), c.cell) << c.policy;
  }
  // A null pointer and an empty optional both mean there is no policy, and the answer is nullopt
  // rather than a failure.
  EXPECT_EQ(policy_geographic_cell_id(nullptr), std::nullopt);
  EXPECT_EQ(policy_geographic_cell_id(std::optional<common::json::Value>()), std::nullopt);
  EXPECT_EQ(policy_geographic_cell_id(
                common::json::parse(
                    R"({"cohort_subkind":"geographic","geographic_constraint":{"cell_id":"874d81541ffffff"}})")
                    .value()),
            "874d81541ffffff");
}

}  // namespace groups_location_test
