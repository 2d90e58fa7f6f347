// A key registration as the directory stores it, signed the way the
// directory's rooting checks: over the canonical bytes of its envelope. For
// the tests that need a directory to root a key (the rooting walk, the mesh
// transport, the C ABI's links).
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>

#include "common/encoding.hpp"
#include "common/json.hpp"
#include "common/time.hpp"
#include "crypto/primitives.hpp"
#include "crypto/sha.hpp"
#include "daskor/directory/key_record.hpp"
#include "daskor/directory/revocation.hpp"
#include "daskor/directory/signed_members.hpp"
#include "verification/python_canonical.hpp"

namespace wendril_test {

// `k` as it stands signed by `signer_id` with `signer`, its envelope naming
// what it says.
inline daskor::directory::KeyRecord signed_as(daskor::directory::KeyRecord k, const std::string& signer_id,
                                              const crypto::Ed25519SigningKey& signer) {
  k.scrub_key_id = signer_id;
  common::json::Object envelope;
  envelope.insert_or_assign("key_id", common::json::Value(k.key_id));
  k.registration_envelope = *daskor::directory::envelope_naming_members(k, common::json::Value(std::move(envelope)));
  const std::string content = verification::to_canonical_bytes(k.registration_envelope);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(content.data());
  k.original_content_hash = common::hex_encode(crypto::sha256(std::span(bytes, content.size())));
  k.scrub_signature_classical = common::base64_encode(signer.sign(std::span(bytes, content.size())));
  return k;
}

// The registration of `key_id` with the public key of `own`, signed by
// `signer_id` with `signer` (for a steward: itself), valid from a day ago
// (or `valid_from`, also its signing time), its envelope naming what it says
// as a registration names it.
inline daskor::directory::KeyRecord signed_registration(const std::string& key_id,
                                                        const crypto::Ed25519SigningKey& own,
                                                        const std::string& signer_id,
                                                        const crypto::Ed25519SigningKey& signer,
                                                        const std::string& identity_type = "agent",
                                                        std::optional<common::UtcTime> valid_from = std::nullopt) {
  daskor::directory::KeyRecord k;
  k.key_id = key_id;
  k.pubkey_ed25519_base64 = common::base64_encode(own.public_key());
  k.algorithm = "hybrid";
  k.identity_type = identity_type;
  k.identity_ref = "ref-" + key_id;
  k.valid_from = valid_from.value_or(*common::utc_now().plus(-std::chrono::hours(24)));
  k.scrub_timestamp = k.valid_from;
  return signed_as(std::move(k), signer_id, signer);
}

// A revocation of `revoked_id` by `revoking_id`, signed with `revoking`
// over its envelope's canonical bytes, effective at `effective_at`; a key
// may revoke itself, or be revoked by a key its registration roots under.
inline daskor::directory::Revocation signed_revocation(std::string revocation_id, const std::string& revoked_id,
                                                       const std::string& revoking_id,
                                                       const crypto::Ed25519SigningKey& revoking,
                                                       common::UtcTime effective_at) {
  daskor::directory::Revocation r;
  r.revocation_id = std::move(revocation_id);
  r.revoked_key_id = revoked_id;
  r.revoking_key_id = revoking_id;
  r.revoked_at = common::utc_now();
  r.effective_at = effective_at;
  r.scrub_key_id = revoking_id;
  r.scrub_timestamp = r.revoked_at;
  r.revocation_envelope = *daskor::directory::envelope_naming_members(r, common::json::Value());
  const std::string content = verification::to_canonical_bytes(r.revocation_envelope);
  const auto bytes = common::bytes_of(content);
  r.original_content_hash = common::hex_encode(crypto::sha256(bytes));
  r.scrub_signature_classical = common::base64_encode(revoking.sign(bytes));
  return r;
}

}  // namespace wendril_test
