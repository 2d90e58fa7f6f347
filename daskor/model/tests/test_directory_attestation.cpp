#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daskor/directory/attestation.hpp"
#include "daskor/directory/local_attestation.hpp"
#include "record_test_support.hpp"

namespace directory_attestation_test {

using daskor::directory::Attestation;
using daskor::directory::AttestationFilter;
using daskor::directory::LocalAttestationInput;
using daskor::directory::SignedAttestation;
using recordtest::append;
using recordtest::edit;

// The eleven always-written members.
const std::string kMinimal =
    R"({"asserted_at":"2025-03-01T10:00:00Z","attestation_envelope":{"dimension":"d"},)"
    R"("attestation_id":"at1","attestation_type":"vouches_for","attested_key_id":"k2",)"
    R"("attesting_key_id":"k1","daskor_row_hash":"rh","original_content_hash":"h",)"
    R"("scrub_key_id":"k1","scrub_signature_classical":"sig","scrub_timestamp":"2025-03-01T10:00:00Z"})";

const std::string kHead =
    R"({"attestation_id":"at1","attesting_key_id":"k1","attested_key_id":"k2","attestation_type":"vouches_for",)";
const std::string kAfterEnvelope =
    R"("original_content_hash":"h","scrub_signature_classical":"sig","scrub_key_id":"k1",)"
    R"("scrub_timestamp":"2025-03-01T10:00:00Z","daskor_row_hash":"rh")";
const std::string kMinimalWritten =
    kHead + R"("asserted_at":"2025-03-01T10:00:00Z","attestation_envelope":{"dimension":"d"},)" + kAfterEnvelope + "}";

// kMinimalWritten with members added after daskor_row_hash.
std::string written_tail(std::string_view members) {
  return kMinimalWritten.substr(0, kMinimalWritten.size() - 1) + "," + std::string(members) + "}";
}

const std::string kArray15 = R"(["at1","k1","k2","vouches_for",null,"2025-03-01T10:00:00Z",null,{"dimension":"d"},)"
                             R"("h","sig",null,"k1","2025-03-01T10:00:00Z",null,"rh"])";

TEST(AttestationRead, ObjectForm) {
  recordtest::check_cases<Attestation>({
      {kMinimal, "ok " + kMinimalWritten},
      // Defaulted members at their default are neither required nor written.
      {edit(kMinimal, {{"subject_key_ids", "[]"},
                       {"tier", R"("federation")"},
                       {"cohort_scope", R"("federation")"},
                       {"weight", "null"},
                       {"withdraws_admission_rule", "null"},
                       {"promoted_at", "null"}}),
       "ok " + kMinimalWritten},
      {edit(kMinimal, {{"weight", "2"}}),
       "ok " + kHead +
           R"("weight":2.0,"asserted_at":"2025-03-01T10:00:00Z","attestation_envelope":{"dimension":"d"},)" +
           kAfterEnvelope + "}"},
      {edit(kMinimal, {{"weight", R"("2")"}}), "invalid type: string \"2\", expected f64"},
      {edit(kMinimal, {{"withdraws_admission_rule", "0"}}), "ok " + written_tail(R"("withdraws_admission_rule":0)")},
      {edit(kMinimal, {{"withdraws_admission_rule", "5"}}), "ok " + written_tail(R"("withdraws_admission_rule":5)")},
      {edit(kMinimal, {{"withdraws_admission_rule", "256"}}), "invalid value: integer `256`, expected u8"},
      {edit(kMinimal, {{"withdraws_admission_rule", "-1"}}), "invalid value: integer `-1`, expected u8"},
      {edit(kMinimal, {{"withdraws_admission_rule", "1.5"}}), "invalid type: floating point `1.5`, expected u8"},
      // The default comparison is exact.
      {edit(kMinimal, {{"tier", R"("local")"}}), "ok " + written_tail(R"("tier":"local")")},
      {edit(kMinimal, {{"tier", R"("Federation")"}}), "ok " + written_tail(R"("tier":"Federation")")},
      {edit(kMinimal, {{"cohort_scope", R"("global")"}}), "ok " + written_tail(R"("cohort_scope":"global")")},
      {edit(kMinimal, {{"subject_key_ids", "null"}}), "invalid type: null, expected a sequence"},
      {edit(kMinimal, {{"tier", "null"}}), "invalid type: null, expected a string"},
      {edit(kMinimal, {{"subject_key_ids", R"(["s1","s2"])"},
                       {"promoted_at", R"("2025-03-02T00:00:00+01:00")"},
                       {"cohort_scope", R"("self")"},
                       {"tier", R"("local")"}}),
       "ok " + written_tail(R"("subject_key_ids":["s1","s2"],"cohort_scope":"self","tier":"local",)"
                            R"("promoted_at":"2025-03-01T23:00:00Z")")},
      {edit(kMinimal, {{"attestation_envelope", "null"}}),
       "ok " + kHead + R"("asserted_at":"2025-03-01T10:00:00Z","attestation_envelope":null,)" + kAfterEnvelope + "}"},
      {edit(kMinimal, {{"attestation_id", std::nullopt}, {"asserted_at", std::nullopt}}),
       "missing field `attestation_id`"},
      {edit(kMinimal, {{"attestation_envelope", std::nullopt}}), "missing field `attestation_envelope`"},
      {append(kMinimal, R"("tier":"local","tier":"local")"), "duplicate field `tier`", true},
      {append(kMinimal, R"("weight":null,"weight":1)"), "duplicate field `weight`", true},
      {edit(kMinimal, {{"note", R"([{"a":null}])"}}), "ok " + kMinimalWritten},
      {"[1]", "invalid type: integer `1`, expected a string"},
      {"true", "invalid type: boolean `true`, expected struct Attestation"},
  });
}

TEST(AttestationRead, ArrayForm) {
  const std::string array14 = kArray15.substr(0, kArray15.rfind(',')) + "]";
  recordtest::check_cases<Attestation>({
      {kArray15, "ok " + kMinimalWritten},
      {kArray15.substr(0, kArray15.size() - 1) + R"(,["s"],3,"self","local","2025-03-02T00:00:00Z"])",
       "ok " + written_tail(R"("subject_key_ids":["s"],"withdraws_admission_rule":3,"cohort_scope":"self",)"
                            R"("tier":"local","promoted_at":"2025-03-02T00:00:00Z")")},
      {array14, "invalid length 14, expected struct Attestation with 20 elements"},
      {R"(["at1","k1","k2","vouches_for"])", "invalid length 5, expected struct Attestation with 20 elements"},
  });
}

TEST(AttestationWrite, RowValueListsAndRoundTrip) {
  auto a = common::json::from_text<Attestation>(kMinimal);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->tier, "federation");
  EXPECT_EQ(a->cohort_scope, "federation");
  EXPECT_TRUE(a->subject_key_ids.empty());
  EXPECT_EQ(a->to_row_value(), *common::json::parse(kMinimalWritten));

  // A weight that is not finite is written as null and reads back as none.
  Attestation nan_weight = *a;
  nan_weight.weight = std::numeric_limits<double>::quiet_NaN();
  const std::string written = common::json::to_text(nan_weight);
  EXPECT_NE(written.find(R"("weight":null)"), std::string::npos);
  auto back = common::json::from_text<Attestation>(written);
  ASSERT_TRUE(back.has_value());
  EXPECT_FALSE(back->weight.has_value());
  EXPECT_TRUE(nan_weight.to_row_value().find("weight")->is_null());

  EXPECT_EQ(common::json::to_text(std::vector<Attestation>{}), "[]");
  EXPECT_EQ(recordtest::read_list<Attestation>("[" + kArray15 + "," + kMinimal + "]"),
            "ok [" + kMinimalWritten + "," + kMinimalWritten + "]");

  recordtest::check_round_trip<Attestation>(edit(kMinimal, {{"weight", "0.1"},
                                                            {"withdraws_admission_rule", "4"},
                                                            {"expires_at", R"("2030-01-01T00:00:00.000001Z")"},
                                                            {"subject_key_ids", R"(["x"])"}}));
  recordtest::check_round_trip<SignedAttestation>(R"({"attestation":)" + kMinimal + "}");
}

TEST(AttestationWrite, WeightForms) {
  auto a = common::json::from_text<Attestation>(kMinimal);
  ASSERT_TRUE(a.has_value());
  struct WeightCase {
    double weight;
    std::string text;
  };
  const WeightCase cases[] = {
      {0.5, "0.5"},
      {1.0, "1.0"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {2e16, "2e+16"},
      {1e15, "1000000000000000.0"},
      {1.5e-7, "1.5e-7"},
      {12.75, "12.75"},
      {300.0, "300.0"},
      {-1e300, "-1e+300"},
      {0.0, "0.0"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const WeightCase& c : cases) {
    a->weight = c.weight;
    const std::string written = common::json::to_text(*a);
    EXPECT_NE(written.find(R"("weight":)" + c.text + ","), std::string::npos) << c.text << " in " << written;
    const common::json::Value row = a->to_row_value();
    const common::json::Value* row_weight = row.find("weight");
    ASSERT_NE(row_weight, nullptr);
    EXPECT_EQ(common::json::to_string(*row_weight), c.text);
    // What is written reads back as the same weight.
    if (c.text != "null") {
      EXPECT_EQ(common::json::from_text<Attestation>(written)->weight, c.weight);
    }
  }
}

TEST(SignedAttestationRead, Forms) {
  recordtest::check_cases<SignedAttestation>({
      {R"({"attestation":)" + kMinimal + R"(,"signature":1})", R"(ok {"attestation":)" + kMinimalWritten + "}"},
      {"[" + kArray15 + "]", R"(ok {"attestation":)" + kMinimalWritten + "}"},
      {"{}", "missing field `attestation`"},
      {"[]", "invalid length 0, expected struct SignedAttestation with 1 element"},
      {R"({"attestation":null})", "invalid type: null, expected struct Attestation"},
      {R"("x")", "invalid type: string \"x\", expected struct SignedAttestation"},
  });
}

TEST(AttestationFilterRead, ObjectAndArrayForms) {
  struct FilterCase {
    std::string input;
    std::string error;  // empty: reads
    AttestationFilter expect{};
    bool text_only = false;
  };
  AttestationFilter full;
  full.attesting_key_id = "k1";
  full.attested_key_id = "k2";
  full.attestation_type = "vouches_for";
  full.pqc_completed = true;
  full.dimension_prefixes = {"a_%", "b\\"};
  full.valid_at = common::UtcTime{1'740'823'200, 0};
  full.confidence_floor = 0.5;
  full.subject_key_id = "s";
  AttestationFilter first_two;
  first_two.attesting_key_id = "k1";
  first_two.pqc_completed = false;

  const std::vector<FilterCase> cases = {
      {"{}", "", {}},
      {R"({"attesting_key_id":null,"pqc_completed":null,"unknown":[1]})", "", {}},
      {R"({"attesting_key_id":"k1","attested_key_id":"k2","attestation_type":"vouches_for","pqc_completed":true,)"
       R"("dimension_prefixes":["a_%","b\\"],"valid_at":"2025-03-01T11:00:00+01:00","confidence_floor":0.5,)"
       R"("subject_key_id":"s"})",
       "", full},
      {R"({"attesting_key_id":"k1","pqc_completed":false})", "", first_two},
      {R"(["k1",null,null,false])", "", first_two},
      {R"(["k1","k2","vouches_for",true,["a_%","b\\"],"2025-03-01T10:00:00Z",0.5,"s"])", "", full},
      {R"([null,null,null,null])", "", {}},
      // The first four elements may be null but not left off.
      {R"([null,null,null])", "invalid length 3, expected struct AttestationFilter with 8 elements"},
      {"[]", "invalid length 0, expected struct AttestationFilter with 8 elements"},
      {R"({"dimension_prefixes":null})", "invalid type: null, expected a sequence"},
      {R"({"pqc_completed":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"confidence_floor":"high"})", "invalid type: string \"high\", expected f64"},
      {R"({"valid_at":"yesterday"})", "input contains invalid characters"},
      {R"({"subject_key_id":"a","subject_key_id":null})", "duplicate field `subject_key_id`", {}, true},
      {"null", "invalid type: null, expected struct AttestationFilter"},
  };
  // The filter has no writer: compare the fields read.
  auto check = [](const FilterCase& c, const common::json::Result<AttestationFilter>& read, const char* form) {
    if (c.error.empty()) {
      ASSERT_TRUE(read.has_value()) << form << c.input << ": " << read.error().to_string();
      EXPECT_EQ(*read, c.expect) << form << c.input;
    } else {
      ASSERT_FALSE(read.has_value()) << form << c.input;
      EXPECT_EQ(read.error().message(), c.error) << form << c.input;
    }
  };
  for (const FilterCase& c : cases) {
    check(c, common::json::from_text<AttestationFilter>(c.input), "text: ");
    if (!c.text_only) check(c, common::json::from_value<AttestationFilter>(*common::json::parse(c.input)), "value: ");
  }
}

const std::string kLocalMinimal =
    R"({"attesting_key_id":"k1","attestation_type":"scores","attestation_envelope":{"dimension":"d"}})";
const std::string kLocalMinimalWritten =
    R"({"attesting_key_id":"k1","attestation_type":"scores","attestation_envelope":{"dimension":"d"},)"
    R"("subject_key_ids":[],"cohort_scope":"self"})";

TEST(LocalAttestationInputRead, Forms) {
  recordtest::check_cases<LocalAttestationInput>({
      {kLocalMinimal, "ok " + kLocalMinimalWritten},
      {edit(kLocalMinimal, {{"attested_key_id", "null"}, {"weight", "null"}, {"expires_at", "null"}}),
       "ok " + kLocalMinimalWritten},
      {edit(kLocalMinimal, {{"weight", "1"}}),
       R"(ok {"attesting_key_id":"k1","attestation_type":"scores","weight":1.0,"attestation_envelope":{"dimension":"d"},)"
       R"("subject_key_ids":[],"cohort_scope":"self"})"},
      {edit(kLocalMinimal, {{"attestation_envelope", "null"}}),
       R"(ok {"attesting_key_id":"k1","attestation_type":"scores","attestation_envelope":null,)"
       R"("subject_key_ids":[],"cohort_scope":"self"})"},
      {edit(kLocalMinimal, {{"cohort_scope", "null"}}), "invalid type: null, expected a string"},
      {edit(kLocalMinimal, {{"subject_key_ids", "null"}}), "invalid type: null, expected a sequence"},
      {edit(kLocalMinimal, {{"attesting_key_id", "3"}}), "invalid type: integer `3`, expected a string"},
      {edit(kLocalMinimal, {{"expires_at", R"("soon")"}}), "input contains invalid characters"},
      {edit(kLocalMinimal, {{"attestation_type", std::nullopt}}), "missing field `attestation_type`"},
      {edit(kLocalMinimal, {{"attesting_key_id", std::nullopt}}), "missing field `attesting_key_id`"},
      {edit(kLocalMinimal, {{"attestation_envelope", std::nullopt}}), "missing field `attestation_envelope`"},
      {append(kLocalMinimal, R"("attesting_key_id":"k2")"), "duplicate field `attesting_key_id`", true},
      {edit(kLocalMinimal, {{"note", R"({"a":[1,2]})"}}), "ok " + kLocalMinimalWritten},
      {R"(["k1", null, "scores", null, null, {"dimension":"d"}])", "ok " + kLocalMinimalWritten},
      {R"(["k1", null, "scores", null, null, {"dimension":"d"}, ["s"], "family"])",
       R"(ok {"attesting_key_id":"k1","attestation_type":"scores","attestation_envelope":{"dimension":"d"},)"
       R"("subject_key_ids":["s"],"cohort_scope":"family"})"},
      {R"(["k1", null, "scores"])", "invalid length 5, expected struct LocalAttestationInput with 8 elements"},
      {R"(["k1"])", "invalid length 2, expected struct LocalAttestationInput with 8 elements"},
      {"[]", "invalid length 0, expected struct LocalAttestationInput with 8 elements"},
  });
}

TEST(LocalAttestationInputRead, RoundTrips) {
  recordtest::check_round_trip<LocalAttestationInput>(kLocalMinimal);
  recordtest::check_round_trip<LocalAttestationInput>(
      R"(["k1","k2","scores",0.25,"2026-01-01T00:00:00+00:00",[{"dimension":"d"}],["s1","s2"],"family"])");
}

TEST(LocalAttestationInputRead, Lists) {
  EXPECT_EQ(recordtest::read_list<LocalAttestationInput>("[]"), "ok []");
  EXPECT_EQ(recordtest::read_list<LocalAttestationInput>("[" + kLocalMinimal +
                                                         R"(,["k1", null, "scores", null, null, {"dimension":"d"}]])"),
            "ok [" + kLocalMinimalWritten + "," + kLocalMinimalWritten + "]");
  EXPECT_EQ(recordtest::read_list<LocalAttestationInput>(
                "[" + kLocalMinimal + "," + edit(kLocalMinimal, {{"attestation_type", std::nullopt}}) + "]"),
            "missing field `attestation_type`");
  EXPECT_EQ(recordtest::read_list<LocalAttestationInput>(kLocalMinimal), "invalid type: map, expected a sequence");
}

TEST(AttestationFromLocalInput, BuildsTheLocalTierRow) {
  const common::UtcTime now{1'740'823'200, 123'000'000};
  auto input = common::json::from_text<LocalAttestationInput>(kLocalMinimal);
  ASSERT_TRUE(input.has_value());
  const Attestation a = Attestation::from_local_input(*input, "id-1", now);
  EXPECT_EQ(a.attestation_id, "id-1");
  EXPECT_EQ(a.attesting_key_id, "k1");
  EXPECT_EQ(a.attested_key_id, "k1");
  EXPECT_EQ(a.scrub_key_id, "k1");
  EXPECT_EQ(a.attestation_type, "scores");
  EXPECT_EQ(a.asserted_at, now);
  EXPECT_EQ(a.scrub_timestamp, now);
  EXPECT_EQ(a.original_content_hash, "");
  EXPECT_EQ(a.scrub_signature_classical, "");
  EXPECT_EQ(a.daskor_row_hash, "");
  EXPECT_EQ(a.tier, "local");
  EXPECT_EQ(a.cohort_scope, "self");
  EXPECT_FALSE(a.scrub_signature_pqc || a.pqc_completed_at || a.withdraws_admission_rule || a.promoted_at || a.weight ||
               a.expires_at);
  EXPECT_EQ(a.attestation_envelope, *common::json::parse(R"({"dimension":"d"})"));
  // Both local-tier members are written (neither is at the federation default).
  EXPECT_EQ(
      common::json::to_text(a),
      R"({"attestation_id":"id-1","attesting_key_id":"k1","attested_key_id":"k1","attestation_type":"scores",)"
      R"("asserted_at":"2025-03-01T10:00:00.123Z","attestation_envelope":{"dimension":"d"},)"
      R"("original_content_hash":"","scrub_signature_classical":"","scrub_key_id":"k1",)"
      R"("scrub_timestamp":"2025-03-01T10:00:00.123Z","daskor_row_hash":"","cohort_scope":"self","tier":"local"})");

  auto named = common::json::from_text<LocalAttestationInput>(
      R"(["k1","k9","scores",0.75,"2026-01-01T00:00:00Z",null,["s1"],"community"])");
  ASSERT_TRUE(named.has_value());
  const Attestation b = Attestation::from_local_input(*named, "id-2", now);
  EXPECT_EQ(b.attested_key_id, "k9");
  EXPECT_EQ(b.scrub_key_id, "k1");
  EXPECT_EQ(b.weight, 0.75);
  EXPECT_EQ(b.expires_at, (common::UtcTime{1'767'225'600, 0}));
  EXPECT_EQ(b.subject_key_ids, std::vector<std::string>{"s1"});
  EXPECT_EQ(b.cohort_scope, "community");
  EXPECT_TRUE(b.attestation_envelope.is_null());
}

}  // namespace directory_attestation_test
