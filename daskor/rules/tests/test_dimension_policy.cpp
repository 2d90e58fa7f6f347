#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/json.hpp"
#include "daskor/rules/dimension_policy.hpp"

namespace daskor::rules {
namespace dimension_policy_test {

common::json::Value json(std::string_view text) { return *common::json::parse(text); }

TEST(EnvelopeDimensionTest, OnlyAStringMemberOfAnObjectCounts) {
  EXPECT_EQ(envelope_dimension(json(R"({"dimension":"q:v1","x":1})")), "q:v1");
  for (const char* envelope : {R"({})", R"({"dimension":null})", R"({"dimension":5})", R"({"dimension":{}})",
                               R"({"dimension":["q:v1"]})", R"(["dimension","q:v1"])", R"("q:v1")"}) {
    SCOPED_TRACE(envelope);
    EXPECT_EQ(envelope_dimension(json(envelope)), std::nullopt);
  }
}

struct DimensionCase {
  const char* label;
  const char* type;
  std::optional<std::string> dimension;
  const char* identity_type;
  std::string outcome;  // empty: accepted
  std::string kind;
};

TEST(ValidateDimensionTest, FirstFailingStepDecides) {
  const std::string rejected = "dimension rejected by admission policy: ";
  const DimensionCase cases[] = {
      {"other types are not checked", "recants", std::nullopt, "agent", "", ""},
      {"absent", "scores", std::nullopt, "agent", rejected + "empty_or_missing_dimension (dimension=\"\")",
       "federation_dimension_rejected"},
      {"blank only", "scores", " \t\u3000", "agent", rejected + "empty_or_missing_dimension (dimension=\"\")",
       "federation_dimension_rejected"},
      {"trimmed and accepted", "scores", "  capacity:coding:v1  ", "agent", "", ""},
      {"errors quote the trimmed name", "scores", "  quality  ", "agent",
       rejected + "missing_version_segment (dimension=\"quality\")", "federation_dimension_rejected"},
      {"stem folded inside a word", "scores", "Harmony:score:v1", "agent",
       rejected + "morally_charged_stem (dimension=\"Harmony:score:v1\")", "federation_dimension_rejected"},
      {"stem at the end of a word", "scores", "charm:v1", "agent",
       rejected + "morally_charged_stem (dimension=\"charm:v1\")", "federation_dimension_rejected"},
      {"accord from an agent", "scores", "accord:quorum:v1", "agent",
       "accord:* dimensions require identity_type=accord_holder (got dimension=\"accord:quorum:v1\", attesting "
       "identity_type=\"agent\")",
       "federation_accord_dimension_requires_accord_holder"},
      {"accord from a holder", "scores", "accord:quorum:v1", "accord_holder", "", ""},
      {"accord from a holder goes on to the stems", "scores", "accord:lies:v1", "accord_holder",
       rejected + "morally_charged_stem (dimension=\"accord:lies:v1\")", "federation_dimension_rejected"},
      {"reserved prefix, wrong emitter", "scores", "system:load:v1", "agent",
       "reserved-prefix emitter mismatch: dimension \"system:load:v1\" requires identity_type \u2208 "
       "[\"substrate_daskor\"] but got identity_type=\"agent\"",
       "federation_reserved_prefix_emitter_mismatch"},
      {"reserved prefix, owner", "scores", "system:load:v1", "substrate_daskor", "", ""},
      {"owner still needs a version", "scores", "system:load", "substrate_daskor",
       rejected + "missing_version_segment (dimension=\"system:load\")", "federation_dimension_rejected"},
      {"witness prefix", "scores", "transparency_log:cosigned:head:v1", "substrate_daskor",
       "reserved-prefix emitter mismatch: dimension \"transparency_log:cosigned:head:v1\" requires "
       "identity_type \u2208 [\"witness\"] but got identity_type=\"substrate_daskor\"",
       "federation_reserved_prefix_emitter_mismatch"},
      {"publisher prefix", "scores", "content_rating:g:v1", "trusted_publisher", "", ""},
      {"stem without a prefix", "scores", "evil:system:v1", "agent",
       rejected + "morally_charged_stem (dimension=\"evil:system:v1\")", "federation_dimension_rejected"},
      {"prefix before stem", "scores", "system:evil:v1", "agent",
       "reserved-prefix emitter mismatch: dimension \"system:evil:v1\" requires identity_type \u2208 "
       "[\"substrate_daskor\"] but got identity_type=\"agent\"",
       "federation_reserved_prefix_emitter_mismatch"},
      {"prefixes are case-sensitive", "scores", "System:load:v1", "agent", "", ""},
      {"named attestation class", "scores", "attestation:hardware_rooted", "agent", "", ""},
      {"level attestation class", "scores", "attestation:l3:tpm", "agent", "", ""},
      {"level without digits", "scores", "attestation:l:tpm", "agent",
       rejected + "missing_version_segment (dimension=\"attestation:l:tpm\")", "federation_dimension_rejected"},
      {"dimension quoted with escapes", "scores", "a\"b", "agent",
       rejected + "missing_version_segment (dimension=\"a\\\"b\")", "federation_dimension_rejected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = validate_dimension(DimensionPolicy::default_policy(), c.type, c.dimension, c.identity_type);
    if (c.outcome.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.outcome);
      EXPECT_EQ(r.error().kind(), c.kind);
    }
  }
}

TEST(ValidateDimensionTest, PolicyKnobs) {
  DimensionPolicy policy = DimensionPolicy::default_policy();
  policy.require_version_segment = false;
  EXPECT_TRUE(validate_dimension(policy, "scores", std::string("quality"), "agent"));
  policy.stems.push_back("");  // an empty stem matches every name
  EXPECT_FALSE(validate_dimension(policy, "scores", std::string("quality"), "agent"));

  // The allowed list is reported sorted, whatever the row's order.
  policy = DimensionPolicy::default_policy();
  policy.reserved_prefixes.insert(policy.reserved_prefixes.begin(), {"x:", {"zeta", "alpha"}});
  auto r = validate_dimension(policy, "scores", std::string("x:y:v1"), "agent");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "reserved-prefix emitter mismatch: dimension \"x:y:v1\" requires identity_type \u2208 [\"alpha\", "
            "\"zeta\"] but got identity_type=\"agent\"");
}

TEST(VersionSegmentTest, ColonVDigitsThenColonOrEnd) {
  const std::pair<const char*, bool> cases[] = {
      {"quality:v2:latency", true}, {"quality:v12", true}, {"a:v1x:v2", true}, {":v0", true}, {"quality:v2x", false},
      {"quality:v", false},         {"quality-v2", false}, {"v2", false},      {":v", false}, {"", false},
      {"quality:V2", false},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(has_version_segment(text), expected);
  }
}

TEST(AttestationClassTest, NamedClassesAndLevels) {
  const std::tuple<const char*, bool, bool> cases[] = {
      // text, lenient answer, strict answer
      {"attestation:self_verify", true, true},
      {"attestation:license_validity", true, true},
      {"attestation:hardware_rooted", true, true},
      {"attestation:agent_integrity", true, true},
      {"attestation:registry_consensus", true, true},
      {"attestation:hardware_rooted:x", false, false},
      {"attestation:l3:tpm", true, false},
      {"attestation:l12:x", true, false},
      {"attestation:l:tpm", false, false},
      {"attestation:l3x:tpm", false, false},
      {"attestation:l3:", false, false},
      {"attestation:l3", false, false},
      {"attestation:l", false, false},
  };
  for (const auto& [text, lenient, strict] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(is_attestation_class_dimension(false, text), lenient);
    EXPECT_EQ(is_attestation_class_dimension(true, text), strict);
  }
}

}  // namespace dimension_policy_test
}  // namespace daskor::rules
