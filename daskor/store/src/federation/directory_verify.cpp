/*
 * Decides whether a signing key held in the directory may be used now, and checks hybrid
 * signatures against it. Both verify_via_directory and signer_refusal go through usable_signer,
 * which looks the key up, applies the standing rules and reports a refusal as a Crypto error. Only
 * verify_via_directory goes on to test a signature, using the public keys of the record found.
 */
#include "daskor/store/federation/directory_verify.hpp"

#include <utility>

#include <fmt/format.h>

#include "daskor/ingest/ingest_backend.hpp"

namespace daskor::store {

using verification::HybridVerifyError;

namespace {

HybridVerifyError crypto_failure(std::string text) {
  return HybridVerifyError(HybridVerifyError::Crypto{std::move(text)});
}

// Why the key may not verify now, as the Crypto text names it; none while it
// is in force. The standing is ingest's, so a key verifies through the
// directory exactly when it would sign an ingested trace.
std::optional<std::string> unusable_reason(const federation::SigningKey& signing, const common::UtcTime& now) {
  const directory::KeyRecord& key = signing.key;
  ingest::SignerKeyRow standing;
  standing.valid_from = key.valid_from;
  standing.valid_until = key.valid_until;
  standing.revoked_from = signing.revoked_from;
  // The expired and revoked cases dereference optionals, relying on the standing to give those
  // answers only when the matching time is set.
  switch (ingest::signer_key_standing(standing, now)) {
    case ingest::SignerKeyStanding::in_force: return std::nullopt;
    case ingest::SignerKeyStanding::not_yet_valid:
      return fmt::format("key {} is not yet valid (valid_from {})", key.key_id, key.valid_from);
    case ingest::SignerKeyStanding::expired:
      return fmt::format("key {} has expired (valid_until {})", key.key_id, *key.valid_until);
    case ingest::SignerKeyStanding::revoked:
      return fmt::format("key {} is revoked (effective_at {})", key.key_id, *standing.revoked_from);
  }
  return std::nullopt;
}

}  // namespace

// The directory is taken by reference, so the caller must keep its pointer alive until the task
// ends; both callers hold it in their own frame and await at once.
common::Task<tl::expected<federation::SigningKey, HybridVerifyError>> usable_signer(
    const std::shared_ptr<federation::FederationDirectory>& directory, std::string signing_key_id) {
  // Three outcomes are told apart: the lookup failed, it found no key, or it found one whose
  // standing is judged next.
  auto key = co_await directory->lookup_signing_key(std::move(signing_key_id));
  if (!key)
    co_return tl::unexpected(crypto_failure(fmt::format("federation directory lookup: {}", key.error().message())));
  if (!*key) co_return tl::unexpected(crypto_failure(std::string(rules::kUnknownKeyText)));
  if (auto reason = unusable_reason(**key, common::utc_now())) co_return tl::unexpected(crypto_failure(*reason));
  co_return std::move(**key);
}

common::Task<verification::HybridVerifyResult> verify_via_directory(
    std::shared_ptr<federation::FederationDirectory> directory, std::vector<std::uint8_t> canonical_bytes,
    std::string signing_key_id, std::string ed25519_sig_b64, std::optional<std::string> ml_dsa_65_sig_b64,
    verification::HybridPolicy policy, std::optional<verification::HybridDuration> row_age) {
  auto key = co_await usable_signer(directory, std::move(signing_key_id));
  if (!key) co_return tl::unexpected(std::move(key.error()));
  const directory::KeyRecord& record = key->key;
  // The optional views point into strings owned by this coroutine's frame, so they hold until
  // verify_hybrid returns. A missing post-quantum signature or key is passed on as empty, together
  // with the policy.
  std::optional<std::string_view> pqc_sig;
  if (ml_dsa_65_sig_b64) pqc_sig = *ml_dsa_65_sig_b64;
  std::optional<std::string_view> pqc_pub;
  if (record.pubkey_ml_dsa_65_base64) pqc_pub = *record.pubkey_ml_dsa_65_base64;
  co_return verification::verify_hybrid(canonical_bytes, ed25519_sig_b64, pqc_sig, record.pubkey_ed25519_base64,
                                        pqc_pub, policy, row_age);
}

// An empty result means the key is usable now; it says nothing about any signature.
common::Task<std::optional<HybridVerifyError>> signer_refusal(
    std::shared_ptr<federation::FederationDirectory> directory, std::string signing_key_id) {
  auto key = co_await usable_signer(directory, std::move(signing_key_id));
  if (!key) co_return std::move(key.error());
  co_return std::nullopt;
}

}  // namespace daskor::store
