// Row hashes of the group and operational records against digests computed
// outside this code base: Python's
//   sha256(json.dumps(form, sort_keys=True, separators=(",", ":"), ensure_ascii=True))
// over each record's row form written out by hand (times in UTC with "Z",
// absent and default members left out, no daskor_row_hash). The inputs use
// other zones, a caller's daskor_row_hash and explicit nulls, so a digest
// only matches when the record is turned into exactly that form.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "daskor/groups/family.hpp"
#include "daskor/groups/goal.hpp"
#include "daskor/groups/identity_occurrence.hpp"
#include "daskor/groups/location_proof.hpp"
#include "daskor/groups/membership_revocation.hpp"
#include "daskor/groups/organization.hpp"
#include "daskor/groups/partner_record.hpp"

namespace groups_row_hash_test {

using namespace daskor::groups;

template <class T, std::string (*Hash)(const T&)>
std::function<std::string(std::string_view)> hashing() {
  return [](std::string_view text) -> std::string {
    auto record = common::json::from_text<T>(text);
    if (!record) return "unreadable: " + record.error().to_string();
    return Hash(*record);
  };
}

TEST(GroupRowHash, EachRowTypeHashesItsRowForm) {
  struct Case {
    const char* name;
    std::function<std::string(std::string_view)> hash;
    const char* input;
    const char* digest;
  };
  const Case cases[] = {
      {"identity occurrence: fraction of 3 digits, no hardware attestation, with encryption keys",
       hashing<IdentityOccurrence, row_hash_identity_occurrence>(),
       R"({"identity_key_id":"id-1","occurrence_key_id":"occ-1","device_class":"server","hardware_attestation":null,)"
       R"("asserted_at":"2025-03-01T12:00:00.25+02:00","valid_until":null,)"
       R"("encryption_pubkeys":{"x25519_base64":"WA==","ml_kem_768_base64":"TQ=="},"daskor_row_hash":"caller's"})",
       "5b07f22887a90d769989718fe008d94fcc90bbac144aefad2c2616fd784f12c8"},
      {"occurrence revocation: non-ASCII reason, 6 fraction digits, no witnesses",
       hashing<IdentityOccurrenceRevocation, row_hash_identity_occurrence_revocation>(),
       R"({"identity_key_id":"id-1","occurrence_key_id":"occ-1","revoked_at":"2025-03-01T12:00:00Z",)"
       R"("effective_at":"2025-03-01T12:00:00.000001Z","reason":"lost é","witness_set":[],"daskor_row_hash":""})",
       "c29b013fc86073dfc27f68a73a278c571a7587fcb7eaced37dbce5285cc4cbe7"},
      {"family: members with and without role, 9 fraction digits, entrenched", hashing<Family, row_hash_family>(),
       R"({"family_key_id":"fam-1","family_name":"Fam","members":[)"
       R"({"key_id":"id-1","joined_at":"2025-01-01T00:00:00Z","role":"elder"},)"
       R"({"key_id":"id-2","joined_at":"2025-01-02T00:00:00.123456789Z","role":null}],)"
       R"("founded_at":"2025-01-01T01:00:00+01:00","consensus_protocol":"unanimous",)"
       R"("consensus_protocol_entrenched":true,"daskor_row_hash":"x"})",
       "a3fe80c5456bd9a399c639eb2af574e882b6d145cf1c04f29dadb0b57dca7fa9"},
      {"family membership revocation: witnesses, no reason",
       hashing<FamilyMembershipRevocation, row_hash_family_membership_revocation>(),
       R"({"family_key_id":"fam-1","removed_identity_key_id":"id-2","removed_at":"2025-02-01T00:00:00Z",)"
       R"("effective_at":"2025-02-01T00:00:00Z","witness_set":["w1","w2"],"daskor_row_hash":"x"})",
       "f28a7fa6d46fa5b48e1a47b3eebba71362d8d312896c6a501dd25cc5bfe5b8ed"},
      {"community: policy with a nested daskor_row_hash and members out of name order",
       hashing<Community, row_hash_community>(),
       R"({"community_key_id":"com-1","community_name":"Com","members":[{"key_id":"id-1","joined_at":"2025-01-01T00:00:00Z"}],)"
       R"("founded_at":"2025-01-01T00:00:00Z","consensus_protocol":"majority",)"
       R"("policy_blob":{"z":[1,{"daskor_row_hash":"kept"}],"a":null},"daskor_row_hash":"x"})",
       "5b30ca4d25a4f5d58b74143b154281a8144acb8754fc19f389c00bdad5a6e0bc"},
      {"community membership revocation",
       hashing<CommunityMembershipRevocation, row_hash_community_membership_revocation>(),
       R"({"community_key_id":"com-1","removed_identity_key_id":"id-1","removed_at":"2025-02-01T00:00:00Z",)"
       R"("effective_at":"2025-02-02T00:00:00Z","reason":"left","daskor_row_hash":"x"})",
       "1c2488b06ea6980dc3ab4b48cca7188349805407caf619078892ea7319b801ac"},
      {"location proof: evidence bytes as integers, withdrawn", hashing<LocationProof, row_hash_location_proof>(),
       R"({"subject_key_id":"id-1","cell_id":"89283082803ffff","cell_resolution":9,"asserted_at":"2025-03-01T10:00:00Z",)"
       R"("valid_until":null,"attestation_evidence":[1,255],"withdrawn_at":"2025-04-01T00:00:00Z","daskor_row_hash":"x"})",
       "0e373eb752fa0ab078b4db13d12f5b75e49dc7d990f239bb6ec49fdd246b8101"},
      {"organization: DEL in a name, no parent, classical signature only",
       hashing<Organization, row_hash_organization>(),
       R"({"attestation_id":"a-1","org_id":"org-1","name":"Org \u007f","org_type":"company","parent_org_id":null,)"
       R"("partner_id":"p-1","status":"active","asserted_at":"2025-03-01T10:00:00Z","attesting_key_id":"steward",)"
       R"("signed_envelope":{"org_id":"org-1","n":[true,false,null]},"ed25519_signature_base64":"c2ln",)"
       R"("daskor_row_hash":"x"})",
       "4fccb63527d9b42d7cb77f01c3ab31ab3001974668626804444aaa110410bf15"},
      {"org membership: both signature halves, valid_until", hashing<OrgMembership, row_hash_org_membership>(),
       R"({"attestation_id":"a-2","user_id":"u-1","org_id":"org-1","role":"org_admin","status":"active",)"
       R"("asserted_at":"2025-03-01T10:00:00Z","valid_until":"2026-03-01T10:00:00Z","attesting_key_id":"steward",)"
       R"("signed_envelope":{"user_id":"u-1"},"ed25519_signature_base64":"c2ln","mldsa65_signature_base64":"cHE="})",
       "58b97a2364596ef9f9d3968d463d937f061d3912e554beba49c6159f8edfa84e"},
      {"partner record: the largest 32- and 64-bit counts", hashing<PartnerRecord, row_hash_partner_record>(),
       R"({"attestation_id":"a-3","license_id":"lic-1","partner_id":"p-1","org_id":"org-1","license_type":"standard",)"
       R"("max_autonomy_tier":"A2","requires_supervisor":true,"deployment_limit":4294967295,"offline_grace_hours":72,)"
       R"("status":"active","revision":18446744073709551615,"issued_at":"2025-01-01T00:00:00Z",)"
       R"("expires_at":"2026-01-01T00:00:00Z","asserted_at":"2025-01-01T00:00:00Z",)"
       R"("signed_envelope":{"license_id":"lic-1"},"withdrawn_at":null,"daskor_row_hash":"x"})",
       "1ff731d778d0579fe88c342c9d5d46c7e7adecc2169a22921f28245aaf263f5f"},
      {"goal: cohort scope, deliberation reference, white space kept", hashing<Goal, row_hash_goal>(),
       R"({"goal_id":"6f1c2a9e-0b7d-4c55-9a43-2d1e8f0a7b61","declared_by_key_id":"id-1",)"
       R"("declared_at":"2025-03-01T10:00:00Z","goal_text":"Keep\tit  simple","scope":{"kind":"cohort","cohort_id":"c-1"},)"
       R"("meta_goal_alignment":{"dimension":"justice","rationale":"fair",)"
       R"("deliberation_ref":{"artifact_type":"adr","artifact_id":"7"}}})",
       "53b32fe945f9c37aa752da5d321de08d7d0ab438121579b1484970b32b108c83"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.hash(c.input), c.digest) << c.name;
}

}  // namespace groups_row_hash_test
