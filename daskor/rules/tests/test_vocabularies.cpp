/*
 * Runs tables of inputs and expected outcomes through the rules for closed word sets, consensus
 * protocol strings, cohort scope admission and local-tier eligibility. Where a rule in a table
 * returns an error, its whole message or value is compared, so rewording a message in the rules
 * breaks the matching row. Rows with two faults fix the order in which a rule makes its checks. No
 * state passes between the tests.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "daskor/rules/vocabularies.hpp"

namespace daskor::rules {
namespace vocabularies_test {

// The validators share one signature, so a single loop can run them all through the function
// pointer.
struct ClosedSetCase {
  const char* label;
  common::Result<void, FederationError> (*check)(std::string_view);
  std::string text;
  std::string outcome;  // empty: accepted
};

TEST(ClosedSetsTest, ExactMembersOnly) {
  const std::string scope_set =
      " is not in the closed set {self, family, community, affiliations, species, biosphere, federation}";
  const std::string device_set = " is not in the closed set {phone, laptop, server, embedded, agent, service}";
  const std::string region_set = " is not in the closed set {us, eu, apac}";
  // Near misses show that matching is exact: a capital, a trailing blank or a longer word such as
  // "us-east" is refused. The message quotes the text with its newline escaped, so the newline
  // after eu shows as a backslash and an n.
  const ClosedSetCase cases[] = {
      {"scope", validate_cohort_scope, "affiliations", ""},
      {"scope", validate_cohort_scope, "federation", ""},
      {"scope", validate_cohort_scope, "Family", "cohort_scope \"Family\"" + scope_set},
      {"scope", validate_cohort_scope, "family ", "cohort_scope \"family \"" + scope_set},
      {"scope", validate_cohort_scope, "global", "cohort_scope \"global\"" + scope_set},
      {"scope", validate_cohort_scope, "", "cohort_scope \"\"" + scope_set},
      {"device", validate_device_class, "embedded", ""},
      {"device", validate_device_class, "service", ""},
      {"device", validate_device_class, "desktop", "device_class \"desktop\"" + device_set},
      {"device", validate_device_class, "Phone", "device_class \"Phone\"" + device_set},
      {"region", validate_observed_region, "apac", ""},
      {"region", validate_observed_region, "EU", "observed_region \"EU\"" + region_set},
      {"region", validate_observed_region, "us-east", "observed_region \"us-east\"" + region_set},
      {"region", validate_observed_region, "eu\n", "observed_region \"eu\\n\"" + region_set},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " " + c.text);
    auto r = c.check(c.text);
    if (c.outcome.empty()) {
      EXPECT_TRUE(r);
    } else {
      // A wrongly accepted text has no error to read, so the test stops here and the rows after it
      // do not run.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.outcome);
    }
  }
  // Each vocabulary has its own error kind, although the messages are built alike.
  EXPECT_EQ(validate_cohort_scope("x").error().kind(), "federation_cohort_scope_rejected");
  EXPECT_EQ(validate_device_class("x").error().kind(), "federation_device_class_rejected");
  EXPECT_EQ(validate_observed_region("x").error().kind(), "federation_region_rejected");
}

TEST(ConsensusProtocolTest, CanonicalShapes) {
  // In quorum:M/N both parts are ASCII digits with at most one leading '+', N lies between 1 and
  // 4294967295, and M is at most N. So 0/1 and 3/3 pass, 3/2 fails, and 0/0 fails on N although M
  // equals it. The custom: and weighted: prefixes need text after them; custom:a:b/c shows that
  // this text may hold further separators.
  const std::pair<const char*, bool> cases[] = {
      {"majority", true},
      {"unanimous", true},
      {"founder_only", true},
      {"quorum:2/3", true},
      {"quorum:0/1", true},
      {"quorum:+2/3", true},
      {"quorum:3/3", true},
      {"quorum:+0/+1", true},
      {"quorum:4294967295/4294967295", true},
      {"quorum:1/4294967295", true},
      {"quorum:+2/+3", true},
      {"weighted:x", true},
      {"custom:a", true},
      {"custom:a:b/c", true},
      {"quorum:3/2", false},
      {"quorum:1/0", false},
      {"quorum:0/0", false},
      {"quorum:2", false},
      {"quorum:/3", false},
      {"quorum:2/", false},
      {"quorum:2/3/4", false},
      {"quorum:-1/3", false},
      {"quorum: 2/3", false},
      {"quorum:+/3", false},
      {"quorum:++2/3", false},
      {"quorum:2/4294967296", false},
      {"quorum:2a/3", false},
      {"quorum:", false},
      {"2/3", false},
      {"custom:", false},
      {"weighted:", false},
      {"Majority", false},
      {"Quorum:2/3", false},
      {"custom", false},
      {"majority ", false},
      {"", false},
      {"quorum:\xd9\xa1/3", false},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(validate_consensus_protocol(text), expected);
  }
}

struct AdmitCase {
  const char* label;
  std::string scope;
  std::optional<std::string> group_key;
  std::optional<ScopeRefusalReason> refusal;  // none: admitted
};

TEST(CohortScopeAdmitsTest, MembershipDecidesFamilyAndCommunity) {
  // Family and community keys are held apart: com-1 is no family and fam-1 no community, so a key
  // from the wrong list counts as no membership.
  const WriterScope member{{"fam-1", "fam-2"}, {"com-1"}};
  const WriterScope nobody{};
  // Only family and community depend on the key: federation passes with "anything". A missing key
  // and another group's key give the same refusal. The label is judged first, so "family " with
  // the valid key fam-1 is an invalid scope, not a missing membership.
  const AdmitCase cases[] = {
      {"self, no memberships", "self", std::nullopt, std::nullopt},
      {"species", "species", std::nullopt, std::nullopt},
      {"biosphere", "biosphere", std::nullopt, std::nullopt},
      {"federation", "federation", "anything", std::nullopt},
      {"affiliations", "affiliations", std::nullopt, std::nullopt},
      {"family member", "family", "fam-2", std::nullopt},
      {"family without a key", "family", std::nullopt, ScopeRefusalReason(ScopeRefusalReason::NoFamilyMembership{})},
      {"family of another", "family", "fam-3", ScopeRefusalReason(ScopeRefusalReason::NoFamilyMembership{})},
      {"family key is a community", "family", "com-1", ScopeRefusalReason(ScopeRefusalReason::NoFamilyMembership{})},
      {"community member", "community", "com-1", std::nullopt},
      {"community without a key", "community", std::nullopt,
       ScopeRefusalReason(ScopeRefusalReason::NoCommunityMembership{})},
      {"community key is a family", "community", "fam-1",
       ScopeRefusalReason(ScopeRefusalReason::NoCommunityMembership{})},
      {"empty label", "", std::nullopt, ScopeRefusalReason(ScopeRefusalReason::InvalidCohortScope{""})},
      {"other case", "Self", std::nullopt, ScopeRefusalReason(ScopeRefusalReason::InvalidCohortScope{"Self"})},
      {"trailing blank", "family ", "fam-1", ScopeRefusalReason(ScopeRefusalReason::InvalidCohortScope{"family "})},
      {"unknown label", "global", std::nullopt, ScopeRefusalReason(ScopeRefusalReason::InvalidCohortScope{"global"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = cohort_scope_admits(member, c.scope, c.group_key);
    // Without a writer only the label is judged, and by the same rule.
    const bool unknown_label = c.refusal && c.refusal->is<ScopeRefusalReason::InvalidCohortScope>();
    auto label = cohort_label_admits(c.scope);
    // A known label passes here even when the writer is refused: "family" with fam-3 fails on
    // membership alone.
    EXPECT_EQ(label.has_value(), !unknown_label);
    // The expectation above does not stop the test, so the error is read only if there is one.
    if (unknown_label && !label) {
      EXPECT_EQ(label.error(), *c.refusal);
    }
    if (!c.refusal) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.refusal);
    }
  }
  // A writer with no memberships is still admitted to self, while naming a family key grants
  // nothing by itself.
  EXPECT_TRUE(cohort_scope_admits(nobody, "self", std::nullopt));
  EXPECT_FALSE(cohort_scope_admits(nobody, "family", std::string("fam-1")));
}

// The dimension is optional because a withdrawal can come without one; writer is matched against
// subjects to tell a subject's own revocation from someone else's.
struct LocalTierCase {
  const char* label;
  const char* type;
  std::optional<std::string> dimension;
  const char* writer;
  std::vector<std::string> subjects;
  const char* scope;
  std::string outcome;  // empty: eligible
};

TEST(LocalTierTest, SelfScopeNoCapacityNoSubjectRevocation) {
  // Compared in full, section signs and dash included, so the rule's text and this one have to
  // change together.
  const std::string capacity =
      "invalid argument: capacity:* attestations are ineligible for the local tier (KVX \u00a77.5 "
      "anti-Goodhart, AV-62): capacity is third-party-attested \u2014 federation-tier, signed, "
      "attesting_key_id != attested_key_id";
  const std::string subject_revocation =
      "invalid argument: a subject-side revocation (the writer is a member of subject_key_ids) is NOT "
      "local-tier-eligible (KVX \u00a710.1.3, AV-61): it must be federation-tier signed / promoted within the "
      "bounded window";
  // Scope is judged first: a capacity dimension with an empty scope gets the scope message. Two
  // forms count as a revocation: the type withdraws, with or without a dimension, and scores on
  // consent:state:revoked:v1. They are refused only if the writer is among the subjects, so writer
  // w fails with subjects a and w but passes with a and b. Subjects match exactly: "W" and "w "
  // are not w.
  const LocalTierCase cases[] = {
      {"scores, self", "scores", "quality:v1", "w", {"s"}, "self", ""},
      {"family scope",
       "scores",
       "quality:v1",
       "w",
       {"s"},
       "family",
       "invalid argument: local-tier attestations must be cohort_scope='self' (private to the producing "
       "occurrence until promotion; KVX \u00a710.1.5 tier read-gate, AV-59) \u2014 got 'family'"},
      {"scope before capacity",
       "scores",
       "capacity:coding:v1",
       "w",
       {},
       "",
       "invalid argument: local-tier attestations must be cohort_scope='self' (private to the producing "
       "occurrence until promotion; KVX \u00a710.1.5 tier read-gate, AV-59) \u2014 got ''"},
      {"capacity", "scores", "capacity:coding:v1", "w", {}, "self", capacity},
      {"withdraws by a subject", "withdraws", "quality:v1", "w", {"a", "w"}, "self", subject_revocation},
      {"withdraws by another", "withdraws", "quality:v1", "w", {"a", "b"}, "self", ""},
      {"withdraws without a dimension", "withdraws", std::nullopt, "w", {"w"}, "self", subject_revocation},
      {"consent revoked by a subject", "scores", "consent:state:revoked:v1", "w", {"w"}, "self", subject_revocation},
      {"consent revoked by another", "scores", "consent:state:revoked:v1", "w", {"x"}, "self", ""},
      {"subject match is exact", "withdraws", std::nullopt, "w", {"W", "w "}, "self", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = check_local_tier_eligibility(c.type, c.dimension, c.writer, c.subjects, c.scope);
    if (c.outcome.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.outcome);
      // The refusals share one kind; only the message tells them apart.
      EXPECT_EQ(r.error().kind(), "federation_invalid_argument");
    }
  }
}

}  // namespace vocabularies_test
}  // namespace daskor::rules
