// The trace filter's member names, and the policy and evidence members of the
// row values that peer-metadata and location-proof row hashes cover.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "daskor/derived/row_members.hpp"
#include "daskor/directory/peer.hpp"
#include "daskor/groups/location_proof.hpp"

namespace derived_row_members_test {

using daskor::derived::trace_filter_member_from_name;
using daskor::derived::TraceFilterMember;
namespace json = common::json;

TEST(TraceFilterMember, ExactNamesOnly) {
  struct Case {
    std::string name;
    TraceFilterMember member;
  };
  const std::vector<Case> cases = {
      {"time_window", TraceFilterMember::time_window},
      {"agent_id_hash", TraceFilterMember::agent_id_hash},
      {"agent_name", TraceFilterMember::agent_name},
      {"deployment_domain", TraceFilterMember::deployment_domain},
      {"deployment_type", TraceFilterMember::deployment_type},
      {"trace_level", TraceFilterMember::trace_level},
      {"signature_verified", TraceFilterMember::signature_verified},
      {"schema_version", TraceFilterMember::schema_version},
      {"cognitive_state", TraceFilterMember::cognitive_state},
      {"Agent_Name", TraceFilterMember::ignored},
      {"agent", TraceFilterMember::ignored},
      {"agentname", TraceFilterMember::ignored},
      {"agent_names", TraceFilterMember::ignored},
      {" agent_name", TraceFilterMember::ignored},
      {"", TraceFilterMember::ignored},
      {"since", TraceFilterMember::ignored},
      {"until", TraceFilterMember::ignored},
      {"cohort_scope", TraceFilterMember::ignored},
  };
  for (const Case& c : cases) EXPECT_EQ(trace_filter_member_from_name(c.name), c.member) << c.name;
  EXPECT_EQ(static_cast<int>(trace_filter_member_from_name("time_window")), 0);
  EXPECT_EQ(static_cast<int>(trace_filter_member_from_name("trace_level")), 5);
  EXPECT_EQ(static_cast<int>(trace_filter_member_from_name("deployment_type")), 4);
  EXPECT_EQ(static_cast<int>(trace_filter_member_from_name("cognitive_state")), 8);
}

daskor::directory::PeerMetadataRow peer_row() {
  daskor::directory::PeerMetadataRow row;
  row.key_id = "peer-1";
  row.inserted_at = common::UtcTime{1714557600, 0};
  row.updated_at = common::UtcTime{1714557601, 0};
  row.daskor_row_hash = "ignored";
  return row;
}

TEST(RowMembers, PolicyBlobIsCopiedUnchanged) {
  const json::Value blob = *json::parse(R"({"b":1,"a":[true,null],"n":1.50,"e":1e2})");
  json::Object built;
  daskor::derived::serialize_policy_blob(built, blob);
  EXPECT_EQ(json::to_string(json::Value(built)), R"({"policy_blob":{"a":[true,null],"b":1,"e":1e2,"n":1.50}})");

  // The peer row value carries the member exactly as this writer adds it.
  auto row = peer_row();
  row.policy_blob = blob;
  json::Value with_policy = row.to_row_value();
  json::Object expected = with_policy.as_object();
  expected.erase("policy_blob");
  daskor::derived::serialize_policy_blob(expected, blob);
  EXPECT_EQ(with_policy, json::Value(expected));

  json::Object null_blob;
  daskor::derived::serialize_policy_blob(null_blob, json::Value());
  EXPECT_EQ(json::to_string(json::Value(null_blob)), R"({"policy_blob":null})");
}

TEST(RowMembers, NoPolicyAndNullPolicyHashDifferently) {
  auto none = peer_row();
  auto null_policy = peer_row();
  null_policy.policy_blob = json::Value();
  EXPECT_EQ(none.to_row_value().find("policy_blob"), nullptr);
  ASSERT_NE(null_policy.to_row_value().find("policy_blob"), nullptr);
  EXPECT_TRUE(null_policy.to_row_value().find("policy_blob")->is_null());
  EXPECT_NE(daskor::directory::row_hash_peer_metadata(none), daskor::directory::row_hash_peer_metadata(null_policy));
}

TEST(RowMembers, AttestationEvidenceAsByteArray) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{0, 127, 128, 255}, "[0,127,128,255]"},
      {{1, 255}, "[1,255]"},
      {{}, "[]"},
  };
  for (const Case& c : cases) {
    json::Object built;
    daskor::derived::serialize_attestation_evidence(built, c.bytes);
    EXPECT_EQ(json::to_string(*built.find("attestation_evidence")), c.text);

    daskor::groups::LocationProof proof;
    proof.subject_key_id = "subject";
    proof.cell_id = "8928308280fffff";
    proof.cell_resolution = 9;
    proof.attestation_evidence = c.bytes;
    const json::Value row = proof.to_row_value();
    ASSERT_NE(row.find("attestation_evidence"), nullptr);
    EXPECT_EQ(*row.find("attestation_evidence"), *built.find("attestation_evidence")) << c.text;
  }
  daskor::groups::LocationProof without;
  EXPECT_EQ(without.to_row_value().find("attestation_evidence"), nullptr);
}

}  // namespace derived_row_members_test
