// Hybrid signatures checked against the keys the federation directory holds:
// the signer is looked up by key id and must be in force now, then its registered Ed25519 and
// ML-DSA-65 public keys verify the signature (verification/hybrid_verify.hpp).
//
//   auto outcome = co_await verify_via_directory(directory, bytes, "k1", ed_b64, pqc_b64,
//                                                verification::HybridPolicy::strict(), std::nullopt);
//   if (!outcome) ... outcome.error().token() ...   // "verify_hybrid_crypto", ...
//
// A key id the directory does not know fails as Crypto "verify_unknown_key"
// (rules::kUnknownKeyText, with the codes callers report in
// daskor/rules/verify_refusal.hpp);
// a lookup that fails as Crypto "federation directory lookup: {}". A key that
// may not verify now, judged as ingest judges a trace's signing key, fails as
// Crypto naming the key and why: "key {} is not yet valid (valid_from {})",
// "key {} has expired (valid_until {})" or "key {} is revoked (effective_at
// {})" (the earliest revocation whose effective time has come).
//
// Thread-safety: as the directory; the call holds a reference to it until it
// completes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/task.hpp"
#include "daskor/rules/verify_refusal.hpp"
#include "daskor/store/federation/federation_directory.hpp"
#include "verification/hybrid_verify.hpp"

namespace daskor::store {

common::Task<verification::HybridVerifyResult> verify_via_directory(
    std::shared_ptr<federation::FederationDirectory> directory, std::vector<std::uint8_t> canonical_bytes,
    std::string signing_key_id, std::string ed25519_sig_b64, std::optional<std::string> ml_dsa_65_sig_b64,
    verification::HybridPolicy policy, std::optional<verification::HybridDuration> row_age);

// The signer as the directory holds it, while in force, from one lookup;
// else the failure verify_via_directory gives before any signature work.
common::Task<tl::expected<federation::SigningKey, verification::HybridVerifyError>> usable_signer(
    const std::shared_ptr<federation::FederationDirectory>& directory, std::string signing_key_id);

// What verify_via_directory refuses before any signature work (the key
// unknown, not in force, or its lookup failing), with the same failure; none
// when it would go on to check the signature. A caller that must build the
// signed bytes first asks this before it builds them.
common::Task<std::optional<verification::HybridVerifyError>> signer_refusal(
    std::shared_ptr<federation::FederationDirectory> directory, std::string signing_key_id);

}  // namespace daskor::store
