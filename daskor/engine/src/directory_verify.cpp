/*
 * Checks a hybrid signature against the key row a federation directory holds for its signer, the
 * directory being built over whichever backend is open. A failed lookup or an unknown key comes
 * back as a Crypto error, in the same result type as verify_hybrid's own verdict.
 */
#include "daskor/engine/directory_verify.hpp"

#include <utility>

#include <fmt/format.h>

#include "daskor/store/federation/postgres_directory.hpp"
#include "daskor/store/federation/sqlite_directory.hpp"

namespace daskor::engine {

namespace {

verification::HybridVerifyResult crypto_refusal(std::string detail) {
  return tl::unexpected(verification::HybridVerifyError(verification::HybridVerifyError::Crypto{std::move(detail)}));
}

}  // namespace

std::shared_ptr<store::federation::FederationDirectory> federation_directory(const BackendDispatch& backend) {
  if (auto sqlite = backend.sqlite()) return std::make_shared<store::federation::SqliteDirectory>(std::move(sqlite));
  return std::make_shared<store::federation::PostgresDirectory>(backend.postgres());
}

// Taken by value so that the coroutine's frame owns them across the lookup's suspension;
// references could dangle by then.
common::Task<verification::HybridVerifyResult> verify_via_directory(
    std::shared_ptr<store::federation::FederationDirectory> directory, std::vector<std::uint8_t> canonical_bytes,
    std::string signing_key_id, std::string ed25519_sig_b64, std::optional<std::string> ml_dsa_65_sig_b64,
    verification::HybridPolicy policy, std::optional<verification::HybridDuration> row_age) {
  auto found = co_await directory->lookup_public_key(std::move(signing_key_id));
  if (!found) co_return crypto_refusal(fmt::format("federation directory lookup: {}", found.error().message()));
  // The outer result tells whether the lookup ran, the inner one whether it found a row.
  if (!*found) co_return crypto_refusal(std::string(kUnknownKeyText));
  const auto& key = **found;
  // Views into the frame's own string and the found row, so both must outlive the verify_hybrid
  // call. A missing half stays nullopt and is not refused here.
  std::optional<std::string_view> ml_dsa_65_sig;
  if (ml_dsa_65_sig_b64) ml_dsa_65_sig = *ml_dsa_65_sig_b64;
  std::optional<std::string_view> ml_dsa_65_pubkey;
  if (key.pubkey_ml_dsa_65_base64) ml_dsa_65_pubkey = *key.pubkey_ml_dsa_65_base64;
  co_return verification::verify_hybrid(canonical_bytes, ed25519_sig_b64, ml_dsa_65_sig, key.pubkey_ed25519_base64,
                                        ml_dsa_65_pubkey, policy, row_age);
}

}  // namespace daskor::engine
