#pragma once
// How the transport reads keys and verifies signatures: a narrow interface
// over the storage engine's federation directory, so the transport needs no
// storage code of its own. Inbound dispatch, the probe-pattern observer and
// the C ABI's peer calls use it; the Wendril builder takes it as the
// object's directory.
//
// A key verifies only while the directory holds it in force: one whose
// start has not come (as where its row came from sets it), has expired or is
// revoked is refused by the rule the engine's directory service applies to
// every signature it checks (daskor/engine/directory_service.hpp);
// lookup_public_key answers such a key as none, held_key says which key is
// held and why it is not in force.
//
// Thread-safety: any number of calls at once on the shared handle.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/export.hpp"
#include "common/result.hpp"
#include "common/task.hpp"
#include "verification/hybrid_verify.hpp"
#include "wendril/model/wendril_error.hpp"

namespace daskor::engine {
class DirectoryService;
}

namespace wendril::runtime {

struct AccordHolderKey {
  std::string key_id;
  std::string identity_ref;
  std::array<std::uint8_t, 32> ed25519_public_key{};
};

// A signer's registered public keys (base64), as the lookup that judged it
// in force found them.
struct SignerKeys {
  std::string key_id;
  std::string pubkey_ed25519_base64;
  std::optional<std::string> pubkey_ml_dsa_65_base64;
};

// A key the directory holds for a key id, in force or not.
struct HeldKey {
  std::array<std::uint8_t, 32> ed25519_public_key{};
  // Why it is not in force now ("key {} is not yet valid (valid_from {})",
  // "key {} has expired (valid_until {})", "key {} is revoked (effective_at
  // {})", as the directory words its standing); none: it is in force.
  std::optional<std::string> not_in_force;
};

// The hybrid signature check with keys already found: no directory lookup.
verification::HybridVerifyResult verify_hybrid_with(const SignerKeys& signer,
                                                    std::span<const std::uint8_t> canonical_bytes,
                                                    const std::string& ed25519_sig_b64,
                                                    const std::optional<std::string>& ml_dsa_65_sig_b64,
                                                    const verification::HybridPolicy& policy,
                                                    std::optional<verification::HybridDuration> row_age);

class VerifyDirectory {
 public:
  virtual ~VerifyDirectory() = default;
  // The signer's keys verify `ed25519_sig_b64` (and the ML-DSA-65 half) over
  // `canonical_bytes` under `policy`. An unknown key fails as Crypto
  // "verify_unknown_key".
  virtual common::Task<verification::HybridVerifyResult> verify_hybrid_via_directory(
      std::vector<std::uint8_t> canonical_bytes, std::string signing_key_id, std::string ed25519_sig_b64,
      std::optional<std::string> ml_dsa_65_sig_b64, verification::HybridPolicy policy,
      std::optional<verification::HybridDuration> row_age) = 0;
  // The signer as the directory holds it while in force, from one lookup,
  // or what verify_hybrid_via_directory would refuse before any signature
  // work, with the same failure (the key unknown, not in force, or its
  // lookup failing). Inbound dispatch asks it before building the signed
  // bytes, so nothing is built from the body of a sender the directory does
  // not hold, and then checks the signature with the keys it was given
  // (verify_hybrid_with), so an accepted envelope costs one lookup. None:
  // this directory hands out no keys, and the signer is judged by
  // verify_hybrid_via_directory alone (the default).
  virtual common::Task<common::Result<std::optional<SignerKeys>, verification::HybridVerifyError>> find_signer(
      std::string signing_key_id);
  // The accord holders' keys in force, by key id. Failures: verify_unavailable.
  virtual common::Task<common::Result<std::vector<AccordHolderKey>, model::VerifyError>> list_accord_holders() = 0;
  // The key id's Ed25519 key while in force, else none. Failures: verify_unavailable.
  virtual common::Task<common::Result<std::optional<std::array<std::uint8_t, 32>>, model::VerifyError>>
  lookup_public_key(std::string key_id) = 0;
  // The key id's Ed25519 key as the directory holds it, in force or not,
  // with its standing, from one lookup: what a refusal of a certificate
  // named after the key id tells (which key is held, and why it does not
  // serve), without a second read for it. None: not held. Failures:
  // verify_unavailable. The default answers from lookup_public_key, so a key
  // not in force reads as not held.
  virtual common::Task<common::Result<std::optional<HeldKey>, model::VerifyError>> held_key(std::string key_id);
};

// The implementation over an engine's directory service (either backend),
// whose copy it holds.
std::shared_ptr<VerifyDirectory> engine_verify_directory(const daskor::engine::DirectoryService& directory);

}  // namespace wendril::runtime
