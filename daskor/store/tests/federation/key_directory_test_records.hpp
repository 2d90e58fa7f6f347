// The rows the key, attestation, revocation and trust tests of every backend
// build: deterministic hybrid signers, attestations waiting for their
// post-quantum half, key revocations, and a trust scorer that knows no key.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/encoding.hpp"
#include "common/json.hpp"
#include "common/time.hpp"
#include "crypto/sha.hpp"
#include "daskor/directory/local_attestation.hpp"
#include "daskor/directory/signed_members.hpp"
#include "daskor/directory/trust_scoring.hpp"
#include "directory_test_support.hpp"
#include "hybrid_test_keys.hpp"
#include "verification/python_canonical.hpp"

namespace store_test::key_records {

inline common::UtcTime at(std::int64_t seconds) { return common::UtcTime::from_unix_seconds(seconds); }

// Deterministic hybrid key pairs and their signatures over an envelope's
// canonical bytes.
class Signer {
 public:
  explicit Signer(std::uint8_t seed_byte) : keys_(verification::testing::signer(seed_byte)) {}

  daskor::directory::KeyRecord key(std::string key_id, bool with_ml_dsa = true) const {
    auto k = contract_key(std::move(key_id));
    k.pubkey_ed25519_base64 = keys_.ed_pub_b64();
    if (with_ml_dsa) k.pubkey_ml_dsa_65_base64 = keys_.pq_pub_b64();
    return k;
  }
  static std::string bytes(const common::json::Value& envelope) { return verification::to_canonical_bytes(envelope); }
  static std::string digest(const common::json::Value& envelope) {
    return common::hex_encode(crypto::sha256(bytes(envelope)));
  }
  std::string classical(const common::json::Value& envelope) const {
    return keys_.ed_sign_b64(verification::testing::bytes_of(bytes(envelope)));
  }
  std::string pqc(const common::json::Value& envelope) const {
    return keys_.pq_sign_b64(verification::testing::bytes_of(bytes(envelope)));
  }

 private:
  const verification::testing::TestSigner& keys_;
};

// `envelope` naming what `record` says as it stands (what it named of the
// record's members before dropped), as every record this engine signs
// names it.
template <class Record>
common::json::Value naming_envelope(const Record& record, common::json::Value envelope) {
  if (auto* members = envelope.if_object()) {
    for (const char* name :
         {"key_id", "pubkey_ed25519_base64", "identity_type", "identity_ref", "valid_from", "valid_until", "roles",
          "pubkey_ml_dsa_65_base64", "algorithm", "scrub_key_id", "scrub_timestamp", "attested_key_id",
          "attestation_type", "weight", "expires_at", "attesting_key_id", "asserted_at", "subject_key_ids",
          "cohort_scope", "withdraws_admission_rule", "revoked_key_id", "revoking_key_id", "revoked_at",
          "effective_at", "reason", "observed_region"})
      members->erase(name);
  }
  auto named = daskor::directory::envelope_naming_members(record, std::move(envelope));
  EXPECT_TRUE(named) << named.error().text("envelope");
  return named ? std::move(*named) : common::json::Value();
}

// A federation-tier attestation signed classically by `signer_key`, still
// without its post-quantum half.
inline daskor::directory::Attestation pending_attestation(const Signer& signer, std::string id, std::string signer_key,
                                                          std::int64_t seconds) {
  daskor::directory::Attestation a;
  a.attestation_id = std::move(id);
  a.attesting_key_id = signer_key;
  a.attested_key_id = signer_key;
  a.attestation_type = "vouch";
  a.asserted_at = at(seconds);
  common::json::Object envelope;
  envelope.insert_or_assign("dimension", common::json::Value(std::string("care:v1")));
  envelope.insert_or_assign("id", common::json::Value(a.attestation_id));
  a.scrub_key_id = signer_key;
  a.scrub_timestamp = a.asserted_at;
  a.attestation_envelope = naming_envelope(a, common::json::Value(std::move(envelope)));
  a.original_content_hash = Signer::digest(a.attestation_envelope);
  a.scrub_signature_classical = signer.classical(a.attestation_envelope);
  return a;
}

// `k` as it stands signed classically by `signer` as `scrub_key`, its
// envelope naming what it says.
inline daskor::directory::KeyRecord signed_key(daskor::directory::KeyRecord k, const Signer& signer,
                                               std::string scrub_key) {
  k.scrub_key_id = std::move(scrub_key);
  common::json::Object envelope;
  envelope.insert_or_assign("key_id", common::json::Value(k.key_id));
  k.registration_envelope = naming_envelope(k, common::json::Value(std::move(envelope)));
  k.original_content_hash = Signer::digest(k.registration_envelope);
  k.scrub_signature_classical = signer.classical(k.registration_envelope);
  return k;
}

// A key registered with its classical half only: `scrub_key` signs the
// registration envelope.
inline daskor::directory::KeyRecord classical_key(const Signer& signer, std::string key_id, std::string scrub_key) {
  return signed_key(signer.key(std::move(key_id), false), signer, std::move(scrub_key));
}

// A local-tier attestation input of type "scores".
inline daskor::directory::LocalAttestationInput local_input(std::string writer, common::json::Value envelope,
                                                            std::string cohort_scope = "self") {
  daskor::directory::LocalAttestationInput in;
  in.attesting_key_id = std::move(writer);
  in.attestation_type = "scores";
  in.attestation_envelope = std::move(envelope);
  in.cohort_scope = std::move(cohort_scope);
  return in;
}

// The signer of the tests' "steward" (the keys of contract_key("steward")),
// whose key rows and revocations are signed for real.
inline const Signer& steward_signer() {
  static const Signer signer(seed_of("steward"));
  return signer;
}

// The steward's key row, of identity type "steward", signed by itself
// with both halves and its ML-DSA-65 key: a steward bootstrap.
inline daskor::directory::KeyRecord steward_key(std::string key_id = "steward") {
  auto k = steward_signer().key(key_id);
  k.identity_type = "steward";
  k = signed_key(std::move(k), steward_signer(), std::move(key_id));
  k.scrub_signature_pqc = steward_signer().pqc(k.registration_envelope);
  k.pqc_completed_at = k.valid_from;
  return k;
}

// A key row the steward registered: its provenance roots under "steward",
// which may revoke it (its own signature is not checked by a seed).
inline daskor::directory::KeyRecord steward_issued_key(std::string key_id) {
  auto k = contract_key(std::move(key_id));
  k.scrub_key_id = "steward";
  return k;
}

// `r` signed classically by `signer` (its post-quantum half still to come):
// the digest and signature of its envelope, as `scrub_key_id`.
inline daskor::directory::Revocation signed_revocation(daskor::directory::Revocation r, const Signer& signer,
                                                       std::string scrub_key_id) {
  r.scrub_key_id = std::move(scrub_key_id);
  r.revocation_envelope = naming_envelope(r, std::move(r.revocation_envelope));
  r.original_content_hash = Signer::digest(r.revocation_envelope);
  r.scrub_signature_classical = signer.classical(r.revocation_envelope);
  return r;
}

// A revocation of `revoked` by "steward", signed at `signed_at` by the
// steward's key.
inline daskor::directory::Revocation key_revocation(std::string id, std::string revoked, std::int64_t signed_at) {
  daskor::directory::Revocation r;
  r.revocation_id = std::move(id);
  r.revoked_key_id = std::move(revoked);
  r.revoking_key_id = "steward";
  r.revoked_at = at(signed_at);
  r.effective_at = at(signed_at);
  common::json::Object envelope;
  envelope.insert_or_assign("revoked_key_id", common::json::Value(r.revoked_key_id));
  r.revocation_envelope = common::json::Value(std::move(envelope));
  r.scrub_timestamp = at(signed_at);
  r.observed_region = "eu";
  return signed_revocation(std::move(r), steward_signer(), "steward");
}

// `a` signed classically by `signer` as `scrub_key_id`.
inline daskor::directory::Attestation signed_attestation(daskor::directory::Attestation a, const Signer& signer,
                                                         std::string scrub_key_id) {
  a.scrub_key_id = std::move(scrub_key_id);
  a.attestation_envelope = naming_envelope(a, std::move(a.attestation_envelope));
  a.original_content_hash = Signer::digest(a.attestation_envelope);
  a.scrub_signature_classical = signer.classical(a.attestation_envelope);
  return a;
}

// A key row of `key_id` with `signer`'s keys, signed by itself over an
// envelope naming it, its post-quantum half made too when `with_pqc`.
inline daskor::directory::KeyRecord self_signed_key(const Signer& signer, std::string key_id, bool with_pqc = false) {
  auto k = signer.key(key_id, with_pqc);
  k.scrub_key_id = key_id;
  common::json::Object envelope;
  envelope.insert_or_assign("key_id", common::json::Value(key_id));
  k.registration_envelope = naming_envelope(k, common::json::Value(std::move(envelope)));
  k.original_content_hash = Signer::digest(k.registration_envelope);
  k.scrub_signature_classical = signer.classical(k.registration_envelope);
  if (with_pqc) {
    k.scrub_signature_pqc = signer.pqc(k.registration_envelope);
    k.pqc_completed_at = k.valid_from;
  }
  k.scrub_key_id = std::move(key_id);
  return k;
}

class UnknownKeys final : public daskor::directory::TrustScoring {
 public:
  common::Task<common::Result<double, daskor::TrustScoringError>> score_key(std::string key_id,
                                                                            std::uint32_t) override {
    co_return common::Result<double, daskor::TrustScoringError>(
        common::make_unexpected(daskor::TrustScoringError(daskor::TrustScoringError::KeyNotFound{key_id})));
  }
};

}  // namespace store_test::key_records
