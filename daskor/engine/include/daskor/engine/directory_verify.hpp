// Hybrid signature verification against the keys of the engine's federation
// directory: the signer's key is looked up by its id (whatever its validity
// window or revocations), then verification::verify_hybrid checks the
// signatures with that key's public halves under the caller's policy.
//
//   auto directory = federation_directory(cell->backend());
//   auto verdict = co_await verify_via_directory(directory, bytes, "k1", ed_b64, ml_b64,
//                                                verification::HybridPolicy::strict(), std::nullopt);
//   // HybridVerifyOutcome, or HybridVerifyError:
//   //   Crypto "verify_unknown_key"                  no key of that id
//   //   Crypto "federation directory lookup: {}"     the lookup failed
//   //   then verify_hybrid's own refusals
//
// Ownership: the task shares the directory and owns its arguments.
// Thread-safety: any number of verifications may run at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/export.hpp"
#include "common/task.hpp"
#include "daskor/engine/backend_dispatch.hpp"
#include "daskor/store/federation/federation_directory.hpp"
#include "verification/hybrid_verify.hpp"

namespace daskor::engine {

// The text of the Crypto refusal for a key id the directory does not hold.
inline constexpr std::string_view kUnknownKeyText = "verify_unknown_key";

// The federation directory over the backend a dispatch holds.
VISTREL_EXPORT std::shared_ptr<store::federation::FederationDirectory> federation_directory(
    const BackendDispatch& backend);

VISTREL_EXPORT common::Task<verification::HybridVerifyResult> verify_via_directory(
    std::shared_ptr<store::federation::FederationDirectory> directory, std::vector<std::uint8_t> canonical_bytes,
    std::string signing_key_id, std::string ed25519_sig_b64, std::optional<std::string> ml_dsa_65_sig_b64,
    verification::HybridPolicy policy, std::optional<verification::HybridDuration> row_age);

}  // namespace daskor::engine
