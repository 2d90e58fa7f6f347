/*
 * Checks a hybrid Ed25519 and ML-DSA-65 signature against the signer's keys as the federation
 * directory holds them. A failed lookup and an unknown key both end as a Crypto error before any
 * verification, so only the message text tells them apart when a refusal is turned into a code.
 */
#include "daskor/store/directory_verify.hpp"

#include <utility>

#include <fmt/format.h>

namespace daskor::store {

using verification::HybridVerifyError;

// Parameters are taken by value so that the coroutine frame owns them across the suspension at the
// lookup.
common::Task<verification::HybridVerifyResult> verify_via_directory(
    std::shared_ptr<federation::FederationDirectory> directory, std::vector<std::uint8_t> canonical_bytes,
    std::string signing_key_id, std::string ed25519_sig_b64, std::optional<std::string> ml_dsa_65_sig_b64,
    verification::HybridPolicy policy, std::optional<verification::HybridDuration> row_age) {
  auto key = co_await directory->lookup_public_key(std::move(signing_key_id));
  if (!key)
    co_return tl::unexpected(HybridVerifyError(
        HybridVerifyError::Crypto{fmt::format("federation directory lookup: {}", key.error().message())}));
  // The lookup succeeded but found no record, unlike the failed lookup above.
  if (!*key) co_return tl::unexpected(HybridVerifyError(HybridVerifyError::Crypto{std::string(kUnknownKeyText)}));
  const directory::KeyRecord& record = **key;
  // The views borrow from the parameter and from the record inside `key`, both alive until
  // verify_hybrid returns. An absent ML-DSA-65 half is passed on as nullopt, not as an empty
  // string.
  std::optional<std::string_view> pqc_sig;
  if (ml_dsa_65_sig_b64) pqc_sig = *ml_dsa_65_sig_b64;
  std::optional<std::string_view> pqc_pub;
  if (record.pubkey_ml_dsa_65_base64) pqc_pub = *record.pubkey_ml_dsa_65_base64;
  co_return verification::verify_hybrid(canonical_bytes, ed25519_sig_b64, pqc_sig, record.pubkey_ed25519_base64,
                                        pqc_pub, policy, row_age);
}

std::string_view verify_refusal_code(const HybridVerifyError& error) {
  // A substring match, so the unknown-key text is found even with other words around it in the
  // message.
  if (error.message().find(kUnknownKeyText) != std::string::npos) return kUnknownKeyText;
  return error.token();
}

std::string verify_refusal_text(const HybridVerifyError& error) { return error.message(); }

}  // namespace daskor::store
