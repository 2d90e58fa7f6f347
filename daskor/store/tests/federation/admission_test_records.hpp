// Signed records the admission tests of every backend build: attestations,
// organizations, memberships and partner records, signed with the
// deterministic hybrid keys of the verification tests; and the rules the
// engine hands the store's writes of the operational records, for the
// store's tests of what runs under a write's lock.
#pragma once

#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/time.hpp"
#include "daskor/directory/attestation.hpp"
#include "daskor/groups/organization.hpp"
#include "daskor/groups/partner_record.hpp"
#include "daskor/rules/operational_admission.hpp"
#include "common/encoding.hpp"
#include "crypto/sha.hpp"
#include "daskor/store/federation/federation_directory.hpp"
#include "directory_test_support.hpp"
#include "hybrid_test_keys.hpp"
#include "verification/python_canonical.hpp"
#include "verification/jcs.hpp"
#include "verification/threshold.hpp"

namespace store_test {

namespace admission {
inline common::UtcTime at(std::int64_t seconds) { return common::UtcTime::from_unix_seconds(seconds); }
}  // namespace admission

namespace fed_attestation {

using admission::at;
using daskor::directory::Attestation;

// `a` signed by its attesting key (keys_of) over its envelope, its digest
// written in upper-case digits (stored in lower case).
inline Attestation signed_by_attester(Attestation a) {
  // The digest and the signature are both taken over this one string, so the envelope must be
  // final before the call. A test that changes the envelope afterwards leaves both stale.
  const std::string canonical = verification::to_canonical_bytes(a.attestation_envelope);
  // Lookup from this namespace does not reach operational::keys_of further down, so changing the
  // seeds there is no way to change the key used here.
  const auto& keys = keys_of(a.attesting_key_id);
  a.original_content_hash = common::hex_encode(crypto::sha256(canonical));
  // Only the digits a to f change. The cast to unsigned char keeps the argument within the range
  // toupper accepts.
  for (char& c : a.original_content_hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  a.scrub_signature_classical = keys.ed_sign_b64(verification::testing::bytes_of(canonical));
  a.scrub_key_id = a.attesting_key_id;
  return a;
}

// An attestation by "alice", signed by her key.
inline Attestation attestation(std::string type, std::string attested, common::json::Object envelope) {
  Attestation a;
  // Each attestation built here carries this same id, so a test that needs two distinct ones must
  // set another. The id is not added to the envelope, so replacing it afterwards leaves the
  // signature matching.
  a.attestation_id = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  a.attesting_key_id = "alice";
  a.attested_key_id = std::move(attested);
  a.attestation_type = std::move(type);
  a.asserted_at = at(1'700'000'000);
  a.attestation_envelope = common::json::Value(std::move(envelope));
  a.scrub_timestamp = a.asserted_at;
  // Signing comes last because it reads the envelope and attesting_key_id set above.
  return signed_by_attester(std::move(a));
}

// Builds an object whose values are all JSON strings. A repeated name keeps its last value: {{"k",
// "1"}, {"k", "2"}} yields k = "2".
inline common::json::Object with(std::initializer_list<std::pair<const char*, const char*>> members) {
  common::json::Object o;
  for (const auto& [name, value] : members) o.insert_or_assign(name, common::json::Value(std::string(value)));
  return o;
}

}  // namespace fed_attestation

namespace operational {

using admission::at;

using daskor::groups::Organization;
using daskor::groups::OrgMembership;
using daskor::groups::PartnerRecord;
using daskor::groups::SignedPartnerRecord;
using verification::MemberRole;
using verification::ThresholdMember;
using verification::ThresholdSignature;

// Seeds 3.. stand for the keys "steward", "admin", "outsider".
inline const verification::testing::TestSigner& keys_of(const std::string& key_id) {
  if (key_id == "steward") return verification::testing::signer(3);
  if (key_id == "admin") return verification::testing::signer(4);
  // Any other id lands here, so "outsider", "ghost" and a misspelled name all share one key pair
  // and their signatures are interchangeable.
  return verification::testing::signer(5);
}

// The value must be one that JCS can canonicalize, since the result is dereferenced directly.
inline std::string jcs(const common::json::Value& v) { return *verification::canonicalize_jcs(v); }

// The public keys come from the same keys_of that sign() uses, so a member listed under an id
// matches what that id signs. Pass std::nullopt for a member with no role.
inline ThresholdMember member(const std::string& key_id, std::optional<MemberRole> role = MemberRole::founder) {
  return {key_id, keys_of(key_id).ed_pub_b64(), keys_of(key_id).pq_pub_b64(), role};
}

// Signs the record's envelope as `signer` (its Ed25519 half, and the bound
// ML-DSA-65 half when asked).
template <class R>
inline void sign(R& r, const std::string& signer, bool with_pqc = false) {
  // The envelope must be complete by now. `signer` is not compared with the record's
  // attesting_key_id, so a test can name one key and sign with another.
  const std::string bytes = jcs(r.signed_envelope);
  r.ed25519_signature_base64 = keys_of(signer).ed_sign_b64(verification::testing::bytes_of(bytes));
  // Without with_pqc the field keeps what it held, so signing a record a second time does not
  // clear an earlier value.
  if (with_pqc) r.mldsa65_signature_base64 = keys_of(signer).pq_sign_b64(verification::testing::bytes_of(bytes));
}

// The default time is taken anew at each call; pass `asserted` when several records must share one
// instant.
inline Organization org(std::string id, std::string attester, common::UtcTime asserted = common::utc_now()) {
  Organization o;
  o.attestation_id = std::move(id);
  o.org_id = "org-1";
  o.name = "Org";
  o.org_type = "partner";
  o.status = "active";
  o.asserted_at = asserted;
  o.attesting_key_id = attester;
  common::json::Object envelope;
  envelope.insert_or_assign("org_id", common::json::Value(std::string("org-1")));
  // Reads the field because `id` was moved into it. Name, type and status stay out of the
  // envelope, so a test can rename the organization without signing again.
  envelope.insert_or_assign("attestation_id", common::json::Value(o.attestation_id));
  o.signed_envelope = common::json::Value(std::move(envelope));
  sign(o, attester);
  return o;
}

// An org_admin membership of org-1 for `user`, attested by `signer`: grant("g-1", "admin",
// "active", "steward", now) has steward's key vouch for admin.
inline OrgMembership grant(std::string id, std::string user, std::string status, std::string signer,
                           common::UtcTime asserted) {
  OrgMembership m;
  m.attestation_id = std::move(id);
  m.user_id = user;
  m.org_id = "org-1";
  m.role = "org_admin";
  m.status = status;
  m.asserted_at = asserted;
  m.attesting_key_id = signer;
  common::json::Object envelope;
  envelope.insert_or_assign("role", common::json::Value(std::string("org_admin")));
  envelope.insert_or_assign("status", common::json::Value(status));
  envelope.insert_or_assign("user_id", common::json::Value(user));
  envelope.insert_or_assign("org_id", common::json::Value(std::string("org-1")));
  // Unlike org(), the signed bytes name the attester but not the attestation_id, so two grants
  // that differ only in id or time sign identical bytes.
  envelope.insert_or_assign("attesting_key_id", common::json::Value(signer));
  m.signed_envelope = common::json::Value(std::move(envelope));
  sign(m, signer);
  return m;
}

// All records share the license lic-1, so their revisions can be ordered against each other.
// `threshold` is stored without being compared with the number of signers, which lets a test build
// a record short of its quorum, such as one signer with a threshold of 2.
inline SignedPartnerRecord partner(std::string id, std::uint64_t revision, std::vector<std::string> signers,
                                   std::uint64_t threshold, std::vector<std::string> capabilities = {"a", "b"}) {
  SignedPartnerRecord s;
  PartnerRecord& p = s.partner_record;
  p.attestation_id = std::move(id);
  p.license_id = "lic-1";
  p.partner_id = "p-1";
  p.org_id = "org-1";
  p.license_type = "standard";
  p.max_autonomy_tier = "A1";
  p.status = "active";
  p.revision = revision;
  p.issued_at = at(1'700'000'000);
  p.expires_at = at(1'800'000'000);
  p.asserted_at = common::utc_now();
  common::json::Array granted;
  for (auto& c : capabilities) granted.push_back(common::json::Value(c));
  common::json::Object envelope;
  envelope.insert_or_assign("capabilities_granted", common::json::Value(std::move(granted)));
  // Revision and capabilities are the only signed content; changing either afterwards requires new
  // signatures.
  envelope.insert_or_assign("revision", common::json::Value(static_cast<std::int64_t>(revision)));
  p.signed_envelope = common::json::Value(std::move(envelope));
  const std::string bytes = jcs(p.signed_envelope);
  // Every signer signs the same bytes. An empty list leaves no signatures, and a repeated signer
  // adds a second entry.
  for (const auto& signer : signers)
    s.steward_signatures.push_back(
        {signer, keys_of(signer).ed_sign_b64(verification::testing::bytes_of(bytes)), std::nullopt});
  s.threshold = threshold;
  return s;
}

// The role gate of org-1 over its stored memberships, at the time it is made.
inline daskor::store::federation::FederationDirectory::OrgAdmission org_admin_gate(
    std::vector<ThresholdMember> key_directory, std::vector<std::string> roots) {
  // The lists are captured by value, so the gate can outlive the caller's arguments. `now` is
  // fixed once for all calls, so a record built after the gate with the default time may be
  // asserted later than the instant it is judged at.
  return [key_directory = std::move(key_directory), roots = std::move(roots), now = common::utc_now()](
             const daskor::groups::SignedAssertion& record, const std::vector<OrgMembership>& stored) {
    return daskor::rules::check_org_admin(record, "org-1", stored, key_directory, roots, now);
  };
}

// No revision rollback over the license's stored records.
inline daskor::store::federation::FederationDirectory::PartnerAdmission revision_order() {
  // Keeps no state between calls: the verdict rests on the rows handed in, so the same gate can
  // serve several writes.
  return [](const PartnerRecord& record, const std::vector<PartnerRecord>& stored) {
    return daskor::rules::check_partner_record_revision(record, stored);
  };
}

}  // namespace operational

}  // namespace store_test
