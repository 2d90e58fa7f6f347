// The directory's exactness contract, as tests both dialects run unchanged:
// a signed envelope reads back with the bytes that were signed, whatever its
// number texts and escapes, so that its signatures still verify, its
// post-quantum half can still be attached, and every row hash still matches
// the row read back.
//
// Included once by each backend's contract test file, after
// key_directory_contract.hpp (whose suite these cases extend).
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "admission_test_records.hpp"
#include "common/json.hpp"
#include "daskor/db/db.hpp"
#include "daskor/directory/attestation.hpp"
#include "daskor/directory/key_record.hpp"
#include "daskor/directory/peer.hpp"
#include "daskor/directory/row_hash.hpp"
#include "daskor/directory/revocation.hpp"
#include "daskor/groups/family.hpp"
#include "daskor/groups/organization.hpp"
#include "daskor/groups/partner_record.hpp"
#include "daskor/store/federation/store_directory.hpp"
#include "key_directory_contract.hpp"
#include "topology_test_records.hpp"
#include "verification/python_canonical.hpp"

namespace store_test {
namespace exactness_contract {

using key_directory_contract::kAtt1;
using key_records::at;
using key_records::key_revocation;
using key_records::Signer;

// Number texts a document store would rewrite (exponents, negative zeros, a
// fraction of zero, integers past 2^53, the smallest subnormal) and escaped
// text, as another deployment may sign them: each alone, then all at once.
constexpr std::string_view kAwkwardMembers =
    R"({"exponent":1.5e-7,"upper_exponent":1E+2,"negative_zero":-0,"negative_zero_fraction":-0.0,"one":1.0,)"
    R"("past_2_53":9007199254740993,"huge":123456789012345678901234567890,"subnormal":5e-324,)"
    R"("trailing_zeros":2.50,"nested":[{"x":-1.25E-3}],"text":"caf\u00e9 \"q\" \\ \ud83d\ude00 \u0001\t/"})";
inline const std::vector<std::string_view> kAwkwardTexts{
    R"({"exponent":1.5e-7})",
    R"({"upper_exponent":1E+2})",
    R"({"negative_zero":-0})",
    R"({"negative_zero_fraction":-0.0})",
    R"({"one":1.0})",
    R"({"past_2_53":9007199254740993})",
    R"({"huge":123456789012345678901234567890})",
    R"({"subnormal":5e-324})",
    R"({"trailing_zeros":2.50})",
    R"({"nested":[{"x":-1.25E-3}]})",
    R"({"text":"caf\u00e9 \"q\" \\ \ud83d\ude00 \u0001\t/"})",
    kAwkwardMembers,
};

// `base`'s members with those of `members` added.
inline common::json::Value awkward(common::json::Object base, std::string_view members = kAwkwardMembers) {
  auto extra = common::json::parse(members);
  EXPECT_TRUE(extra) << extra.error().to_string();
  for (const auto& m : extra->as_object()) base.insert_or_assign(m.name, m.value);
  return common::json::Value(std::move(base));
}

// The envelope as signed and as read back are one value, number texts
// included, with the same canonical bytes.
inline void expect_same_envelope(const common::json::Value& read, const common::json::Value& signed_envelope,
                                 std::string_view kind) {
  EXPECT_EQ(verification::to_canonical_bytes(read), verification::to_canonical_bytes(signed_envelope)) << kind;
  EXPECT_EQ(read, signed_envelope) << kind;
}

// Signs the stewards' quorum over the partner record's envelope again.
inline void resign_partner(daskor::groups::SignedPartnerRecord& s) {
  const std::string bytes = operational::jcs(s.partner_record.signed_envelope);
  for (auto& signature : s.steward_signatures)
    signature.ed25519_signature_base64 =
        operational::keys_of(signature.member_id).ed_sign_b64(verification::testing::bytes_of(bytes));
}

TEST_P(KeyDirectoryContractTest, SignedKeyAttestationAndRevocationEnvelopesReadBackAsSigned) {
  const Signer signer(1);
  seed_keys({"k1"});
  for (std::size_t i = 0; i < kAwkwardTexts.size(); ++i) {
    const std::string_view members = kAwkwardTexts[i];
    SCOPED_TRACE(members);
    // A key registered with its classical half over the envelope, then
    // completed: the completion checks the envelope read back against the
    // digest the registration carried.
    const std::string key_id = fmt::format("signer-{}", i);
    auto key = signer.key(key_id, false);
    key.registration_envelope = awkward({{"key_id", key_id}}, members);
    key.original_content_hash = Signer::digest(key.registration_envelope);
    key.scrub_signature_classical = signer.classical(key.registration_envelope);
    key.scrub_key_id = key_id;
    ASSERT_TRUE(run(dir().put_public_key(key)));
    const std::string ml_dsa = signer.key("x").pubkey_ml_dsa_65_base64.value();
    auto completed = run(dir().attach_key_pqc_signature(key_id, ml_dsa, signer.pqc(key.registration_envelope)));
    EXPECT_TRUE(completed) << completed.error().message();

    const std::string attestation_id = fmt::format("a1a1a1a1-0000-4000-8000-{:012}", 100 + i);
    auto attestation = key_records::pending_attestation(signer, attestation_id, key_id, 1'700'000'000);
    attestation.attestation_envelope = awkward({{"dimension", "care:v1"}, {"id", attestation_id}}, members);
    attestation.original_content_hash = Signer::digest(attestation.attestation_envelope);
    attestation.scrub_signature_classical = signer.classical(attestation.attestation_envelope);
    auto put_attestation = run(dir().put_attestation(attestation));
    ASSERT_TRUE(put_attestation) << put_attestation.error().message();
    auto attested =
        run(dir().attach_attestation_pqc_signature(attestation_id, signer.pqc(attestation.attestation_envelope)));
    EXPECT_TRUE(attested) << attested.error().message();

    auto revocation = key_revocation(fmt::format("5b6f8e52-3c1a-4d7e-8f90-{:012}", i), "k1",
                                     1'700'000'100 + static_cast<std::int64_t>(i));
    revocation.revoking_key_id = revocation.scrub_key_id = key_id;
    revocation.revocation_envelope = awkward({{"revoked_key_id", "k1"}}, members);
    revocation.original_content_hash = Signer::digest(revocation.revocation_envelope);
    revocation.scrub_signature_classical = signer.classical(revocation.revocation_envelope);
    auto put_revocation = run(dir().put_revocation(revocation));
    ASSERT_TRUE(put_revocation) << put_revocation.error().message();
    auto revoked = run(
        dir().attach_revocation_pqc_signature(revocation.revocation_id, signer.pqc(revocation.revocation_envelope)));
    EXPECT_TRUE(revoked) << revoked.error().message();

    auto stored_key = run(dir().lookup_public_key(key_id));
    ASSERT_TRUE(stored_key && *stored_key);
    expect_same_envelope((*stored_key)->registration_envelope, key.registration_envelope, "key");
    EXPECT_EQ((*stored_key)->daskor_row_hash, daskor::directory::row_hash_key(**stored_key));
    auto stored_attestation = run(dir().get_attestation(attestation_id));
    ASSERT_TRUE(stored_attestation && *stored_attestation);
    expect_same_envelope((*stored_attestation)->attestation_envelope, attestation.attestation_envelope, "attestation");
    EXPECT_EQ((*stored_attestation)->daskor_row_hash, daskor::directory::row_hash_attestation(**stored_attestation));
    auto stored_revocations = run(dir().revocations_for("k1"));
    ASSERT_TRUE(stored_revocations && stored_revocations->size() == i + 1);
    // Newest effective first: this case's.
    expect_same_envelope(stored_revocations->front().revocation_envelope, revocation.revocation_envelope, "revocation");
    EXPECT_EQ(stored_revocations->front().daskor_row_hash,
              daskor::directory::row_hash_revocation(stored_revocations->front()));

    // The envelope's members stay reachable to the queries that look inside it.
    auto local = run(dir().list_attestations_by(key_id));
    ASSERT_TRUE(local) << local.error().message();
    EXPECT_EQ(local->size(), 1u);
  }
}

// A document member (a key's hardware evidence, a peer's or a community's
// policy) reads back as it was stored, its number texts included, and its
// row hash still matches the row: a document store would rewrite them
// ([1.50,-0,1E+2] as [1.50,0,100]) and write 1e100000 out as 100,001 digits.
TEST_P(KeyDirectoryContractTest, DocumentMembersReadBackAsStored) {
  std::vector<std::string_view> documents(kAwkwardTexts.begin(), kAwkwardTexts.end());
  documents.insert(documents.end(), {"[1.50,-0,1E+2]", R"({"v":1e100000})", "-1E-100000"});
  for (std::size_t i = 0; i < documents.size(); ++i) {
    SCOPED_TRACE(documents[i]);
    auto document = common::json::parse(documents[i]);
    ASSERT_TRUE(document) << document.error().to_string();
    const std::string text = common::json::to_text(*document);  // its members in order

    auto key = contract_key(fmt::format("evidence-{}", i));
    key.attestation_evidence = *document;
    ASSERT_TRUE(run(dir().put_public_key(key)));
    auto stored_key = run(dir().lookup_public_key(key.key_id));
    ASSERT_TRUE(stored_key && *stored_key);
    ASSERT_TRUE((*stored_key)->attestation_evidence);
    EXPECT_EQ(common::json::to_text(*(*stored_key)->attestation_evidence), text);
    EXPECT_EQ((*stored_key)->daskor_row_hash, daskor::directory::row_hash_key(**stored_key));
    auto by_identity = run(dir().lookup_keys_for_identity(key.identity_ref));
    ASSERT_TRUE(by_identity && by_identity->size() == 1);
    EXPECT_EQ(by_identity->front(), **stored_key);

    const std::string peer = fmt::format("peer-{}", i);
    ASSERT_TRUE(run(dir().add_peer_record(peer, key.pubkey_ed25519_base64, "temporary", std::nullopt)));
    auto changed = run(dir().update_peer_metadata(peer, set_peer([&](auto& row) { row.policy_blob = *document; })));
    ASSERT_TRUE(changed) << changed.error().message();
    auto stored_peer = run(dir().peer_metadata_for(peer));
    ASSERT_TRUE(stored_peer && *stored_peer);
    ASSERT_TRUE((*stored_peer)->policy_blob);
    EXPECT_EQ(common::json::to_text(*(*stored_peer)->policy_blob), text);
    EXPECT_EQ((*stored_peer)->daskor_row_hash, daskor::directory::row_hash_peer_metadata(**stored_peer));

    auto community = topology_contract::community(fmt::format("community-{}", i), {"m"}, std::nullopt);
    community.policy_blob = *document;
    ASSERT_TRUE(run(dir().put_community(community)));
    auto stored_community = run(dir().lookup_community(community.community_key_id));
    ASSERT_TRUE(stored_community && *stored_community);
    ASSERT_TRUE((*stored_community)->policy_blob);
    EXPECT_EQ(common::json::to_text(*(*stored_community)->policy_blob), text);
    EXPECT_EQ((*stored_community)->daskor_row_hash, daskor::groups::row_hash_community(**stored_community));
  }
}

// The stored row of `attestation_id` among `rows`, or none.
template <class Row, class Of>
const Row* row_named(const std::vector<Row>& rows, const std::string& attestation_id, Of of) {
  for (const auto& r : rows)
    if (of(r).attestation_id == attestation_id) return &r;
  return nullptr;
}

TEST_P(KeyDirectoryContractTest, SignedOperationalEnvelopesReadBackAsSigned) {
  using namespace operational;
  const std::vector<ThresholdMember> key_directory{member("steward"), member("admin")};
  const std::vector<std::string> roots{"steward"};
  const auto itself = [](const auto& r) -> const auto& { return r; };
  for (std::size_t i = 0; i < kAwkwardTexts.size(); ++i) {
    const std::string_view members = kAwkwardTexts[i];
    SCOPED_TRACE(members);
    auto organization = org(fmt::format("o-awkward-{}", i), "steward");
    organization.signed_envelope = awkward(organization.signed_envelope.as_object(), members);
    sign(organization, "steward");
    auto membership = grant(fmt::format("g-awkward-{}", i), "admin", "active", "steward", common::utc_now());
    membership.signed_envelope = awkward(membership.signed_envelope.as_object(), members);
    sign(membership, "steward");
    auto partner_record = partner(fmt::format("p-awkward-{}", i), i, {"steward"}, 1);
    partner_record.partner_record.signed_envelope =
        awkward(partner_record.partner_record.signed_envelope.as_object(), members);
    resign_partner(partner_record);

    // The signatures still verify over the awkward envelopes, as the
    // engine's admission would judge them before and inside the writes.
    auto put_org = run(dir().put_organization(organization, org_admin_gate(key_directory, roots)));
    ASSERT_TRUE(put_org) << put_org.error().message();
    auto put_membership = run(dir().put_org_membership(membership, org_admin_gate(key_directory, roots)));
    ASSERT_TRUE(put_membership) << put_membership.error().message();
    auto quorum = daskor::rules::check_partner_record_quorum(partner_record, key_directory);
    ASSERT_TRUE(quorum) << quorum.error().message();
    auto put_partner = run(dir().put_partner_record(partner_record, revision_order()));
    ASSERT_TRUE(put_partner) << put_partner.error().message();

    auto orgs = run(dir().list_organizations_for("org-1"));
    ASSERT_TRUE(orgs);
    const auto* stored_org = row_named(*orgs, organization.attestation_id, itself);
    ASSERT_TRUE(stored_org);
    expect_same_envelope(stored_org->signed_envelope, organization.signed_envelope, "organization");
    EXPECT_EQ(stored_org->daskor_row_hash, daskor::groups::row_hash_organization(*stored_org));
    auto memberships = run(dir().list_org_memberships_for("org-1"));
    ASSERT_TRUE(memberships);
    const auto* stored_membership = row_named(*memberships, membership.attestation_id, itself);
    ASSERT_TRUE(stored_membership);
    expect_same_envelope(stored_membership->signed_envelope, membership.signed_envelope, "membership");
    EXPECT_EQ(stored_membership->daskor_row_hash, daskor::groups::row_hash_org_membership(*stored_membership));
    auto partners = run(dir().list_signed_partner_records_since(std::nullopt, 100));
    ASSERT_TRUE(partners);
    const auto* stored_partner = row_named(*partners, partner_record.partner_record.attestation_id,
                                           [](const auto& s) -> const auto& { return s.partner_record; });
    ASSERT_TRUE(stored_partner);
    expect_same_envelope(stored_partner->partner_record.signed_envelope,
                         partner_record.partner_record.signed_envelope, "partner record");
    EXPECT_EQ(stored_partner->partner_record.daskor_row_hash,
              daskor::groups::row_hash_partner_record(stored_partner->partner_record));
  }
}

// A stored steward set that is no array of signatures fails the signed
// listing with the set's own text; the unsigned listing still reads the row.
TEST_P(KeyDirectoryContractTest, AStewardSetThatDoesNotDecodeFailsTheSignedListing) {
  using namespace operational;
  ASSERT_TRUE(run(dir().put_partner_record(partner("p-1", 1, {"steward"}, 1), revision_order())));
  for (const char* stored : {"{}", R"([{"member_id":1}])", R"("text")"}) {
    auto changed = run(under_.lane->run([stored](daskor::db::Db& db) {
      return db.execute(fmt::format("UPDATE vistrel.federation_partner_records SET steward_signatures = '{}'", stored),
                        daskor::db::SqlValues());
    }));
    ASSERT_TRUE(changed && *changed) << stored;
    auto broken = run(dir().list_signed_partner_records_since(std::nullopt, 10));
    ASSERT_FALSE(broken) << stored;
    EXPECT_TRUE(broken.error().message().starts_with(
        "backend: list_signed_partner_records_since: deserialize steward signatures: "))
        << stored << ": " << broken.error().message();
  }
  auto unsigned_records = run(dir().list_partner_records_since(std::nullopt, 10));
  ASSERT_TRUE(unsigned_records) << unsigned_records.error().message();
  EXPECT_EQ(unsigned_records->size(), 1u);
}

}  // namespace exactness_contract
}  // namespace store_test
