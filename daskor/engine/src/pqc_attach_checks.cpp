#include "pqc_attach_checks.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "crypto/hybrid_signature.hpp"
#include "crypto/mldsa65.hpp"
#include "crypto/sha.hpp"
#include "verification/python_canonical.hpp"

namespace daskor::engine {

namespace {

using store::federation::PqcAttachCandidate;
using store::federation::PqcRowKind;
using AttachVerdict = directory::DirectoryResult<void>;

AttachVerdict refuse(std::string text) {
  return AttachVerdict(common::make_unexpected(FederationError(FederationError::InvalidArgument{std::move(text)})));
}

// A signing key's two public keys, decoded once (the ML-DSA-65 key with its
// matrix expanded) for checking the halves of many rows: expanding the
// matrix costs about as much as an ML-DSA-65 signature.
struct CompletionKeys {
  std::vector<std::uint8_t> ed25519;
  crypto::mldsa65::VerifyingKey ml_dsa_65;
};

common::Result<std::vector<std::uint8_t>, std::string> ed25519_key(std::string_view base64) {
  auto key = common::base64_decode(base64);
  if (!key) return common::make_unexpected(fmt::format("base64 decode ed25519_pubkey: {}", key.error()));
  if (key->size() != crypto::kEd25519PublicKeySize)
    return common::make_unexpected(fmt::format("invalid length for ed25519_pubkey: got {}, expected {}", key->size(),
                                               crypto::kEd25519PublicKeySize));
  return std::move(*key);
}

common::Result<CompletionKeys, std::string> completion_keys(std::string_view ed25519_pubkey,
                                                            std::string_view ml_dsa_65_pubkey) {
  auto ed25519 = ed25519_key(ed25519_pubkey);
  if (!ed25519) return common::make_unexpected(std::move(ed25519).error());
  auto ml_dsa = common::base64_decode(ml_dsa_65_pubkey);
  if (!ml_dsa) return common::make_unexpected(fmt::format("base64 decode ml_dsa_65_pubkey: {}", ml_dsa.error()));
  auto verifying = crypto::mldsa65::VerifyingKey::from_bytes(*ml_dsa);
  if (!verifying) return common::make_unexpected(fmt::format("ml_dsa_65_pubkey: {}", verifying.error().message()));
  return CompletionKeys{std::move(*ed25519), std::move(*verifying)};
}

// The classical half of a row's hybrid signature, checked: the canonical
// bytes of the envelope, which hash to original_content_hash, and the
// decoded Ed25519 signature over them that `ed25519_pubkey` verifies. With
// `resign` (the signing key's own Ed25519 signer), a signature equal to
// resign(canonical bytes) passes without a verification.
struct ClassicalHalf {
  std::string canonical;
  std::vector<std::uint8_t> signature;
};

common::Result<ClassicalHalf, std::string> verify_classical_half(
    const PqcAttachCandidate& row, std::span<const std::uint8_t> ed25519_pubkey,
    const std::function<crypto::Ed25519Signature(std::span<const std::uint8_t>)>* resign = nullptr) {
  ClassicalHalf half{verification::to_canonical_bytes(*row.envelope), {}};
  const auto bytes = common::bytes_of(half.canonical);
  const auto digest = common::hex_encode(crypto::sha256(bytes));
  if (digest != row.original_content_hash)
    return common::make_unexpected(
        fmt::format("envelope digest {} does not match original_content_hash {}", digest, row.original_content_hash));
  auto classical = common::base64_decode(row.scrub_signature_classical);
  if (!classical) return common::make_unexpected(fmt::format("base64 decode ed25519_sig: {}", classical.error()));
  if (classical->size() != crypto::kEd25519SignatureSize)
    return common::make_unexpected(fmt::format("invalid length for ed25519_sig: got {}, expected {}", classical->size(),
                                               crypto::kEd25519SignatureSize));
  const bool own = resign != nullptr && std::ranges::equal((*resign)(bytes), *classical);
  if (!own) {
    auto classical_verdict = crypto::ed25519_verify(ed25519_pubkey, bytes, *classical);
    if (!classical_verdict || !*classical_verdict)
      return common::make_unexpected(std::string("ed25519 signature mismatch"));
  }
  half.signature = std::move(*classical);
  return half;
}

// Whether the candidate's half completes the row's hybrid signature: the
// classical half, and the post-quantum half over the canonical bytes
// followed by the classical signature, against the signing key's `keys`.
common::Result<void, std::string> verify_completion(const PqcAttachCandidate& row, const CompletionKeys& keys) {
  auto classical = verify_classical_half(row, keys.ed25519);
  if (!classical) return common::make_unexpected(std::move(classical).error());
  auto pqc = common::base64_decode(row.scrub_signature_pqc);
  if (!pqc) return common::make_unexpected(fmt::format("base64 decode ml_dsa_65_sig: {}", pqc.error()));
  if (!keys.ml_dsa_65.verify(crypto::hybrid_pqc_message(common::bytes_of(classical->canonical), classical->signature),
                             *pqc))
    return common::make_unexpected(std::string("ml-dsa-65 signature mismatch"));
  return {};
}

// The keys a row's hybrid signature is checked against, as stored.
struct SigningKeys {
  std::string ed25519;
  std::string ml_dsa_65;
  bool operator<(const SigningKeys& other) const {
    return std::tie(ed25519, ml_dsa_65) < std::tie(other.ed25519, other.ml_dsa_65);
  }
};

// A decoded value per text, each decoded once for every row that meets it.
template <class Key, class Value>
class Decoded {
 public:
  template <class Decode>
  const Value& operator()(const Key& key, Decode decode) {
    auto found = decoded_.find(key);
    if (found == decoded_.end()) found = decoded_.emplace(key, decode(key)).first;
    return found->second;
  }

 private:
  std::map<Key, Value> decoded_;
};

using DecodedKeys = Decoded<SigningKeys, common::Result<CompletionKeys, std::string>>;
using DecodedEd25519 = Decoded<std::string, common::Result<std::vector<std::uint8_t>, std::string>>;

// The bare key row an operator wrote for a peer (add_peer_record, as
// canonical_bootstrap_peers does): it signs nothing a half could be checked
// over. Its Ed25519 key is the operator's word; so is the ML-DSA-65 half the
// operator attaches to it, from the peer's own record. Which rows are such a
// row is what wrote them, as the row records it: an unsigned row that came
// another way (put_public_key, a peer's replica of its own operator's row, a
// replacement of the operator's row) is a record like any other, whatever it
// holds, and its half must verify.
bool operator_peer_row(const PqcAttachCandidate& row) { return row.kind == PqcRowKind::key && row.bare_peer_row; }

// What an operator's half must be to be stored: an ML-DSA-65 public key and a
// signature of the size that key makes.
AttachVerdict operator_half_in_form(const PqcAttachCandidate& row) {
  auto key = common::base64_decode(row.pubkey_ml_dsa_65_base64);
  if (!key)
    return refuse(
        fmt::format("pubkey_ml_dsa_65_base64 of {} row {}: base64 decode: {}", row.table, row.id, key.error()));
  if (auto verifying = crypto::mldsa65::VerifyingKey::from_bytes(*key); !verifying)
    return refuse(
        fmt::format("pubkey_ml_dsa_65_base64 of {} row {}: {}", row.table, row.id, verifying.error().message()));
  auto signature = common::base64_decode(row.scrub_signature_pqc);
  if (!signature)
    return refuse(
        fmt::format("scrub_signature_pqc of {} row {}: base64 decode: {}", row.table, row.id, signature.error()));
  if (signature->size() != crypto::mldsa65::kSignatureSize)
    return refuse(fmt::format("scrub_signature_pqc of {} row {}: invalid length: got {}, expected {}", row.table,
                              row.id, signature->size(), crypto::mldsa65::kSignatureSize));
  return {};
}

AttachVerdict verified(const PqcAttachCandidate& row, DecodedKeys& decoded) {
  if (!row.found) return refuse(fmt::format("{} row {} does not exist", row.table, row.id));
  if (row.complete)
    return AttachVerdict(common::make_unexpected(FederationError(
        FederationError::Conflict{fmt::format("{} row {} is already PQC-complete", row.table, row.id)})));
  if (operator_peer_row(row)) return operator_half_in_form(row);
  // A key that signed its own registration is checked against the key it
  // submits, since no other ML-DSA-65 key of it exists yet; any other row
  // against its signer's registered keys.
  SigningKeys keys;
  if (row.kind == PqcRowKind::key && row.scrub_key_id == row.row_key_id) {
    keys = {std::string(row.row_pubkey_ed25519_base64), std::string(row.pubkey_ml_dsa_65_base64)};
  } else {
    if (row.signer == nullptr)
      return refuse(fmt::format("scrub key {} of {} row {} does not exist", row.scrub_key_id, row.table, row.id));
    if (!row.signer->pubkey_ml_dsa_65_base64)
      return refuse(fmt::format("scrub key {} of {} row {} has no registered ML-DSA-65 key", row.scrub_key_id,
                                row.table, row.id));
    keys = {row.signer->pubkey_ed25519_base64, *row.signer->pubkey_ml_dsa_65_base64};
  }
  const auto& checking = decoded(keys, [](const SigningKeys& k) { return completion_keys(k.ed25519, k.ml_dsa_65); });
  auto verdict = checking ? verify_completion(row, *checking)
                          : common::Result<void, std::string>(common::make_unexpected(checking.error()));
  if (!verdict)
    return refuse(
        fmt::format("scrub_signature_pqc of {} row {} does not verify: {}", row.table, row.id, verdict.error()));
  return {};
}

AttachVerdict own(const PqcAttachCandidate& row, DecodedEd25519& decoded,
            const std::optional<OwnClassicalKey>& own_classical) {
  const directory::KeyRecord* signer = row.signer;
  if (signer == nullptr || signer->key_id != row.scrub_key_id)
    return refuse(fmt::format("scrub key {} of {} row {} does not exist", row.scrub_key_id, row.table, row.id));
  if (row.kind != PqcRowKind::key) {
    if (!signer->pubkey_ml_dsa_65_base64)
      return refuse(fmt::format("scrub key {} of {} row {} has no registered ML-DSA-65 key", row.scrub_key_id,
                                row.table, row.id));
    if (*signer->pubkey_ml_dsa_65_base64 != row.pubkey_ml_dsa_65_base64)
      return refuse(fmt::format(
          "scrub_signature_pqc of {} row {} is by an ML-DSA-65 key other than scrub key {}'s registered one", row.table,
          row.id, row.scrub_key_id));
  }
  const auto& ed25519 = decoded(signer->pubkey_ed25519_base64, [](const std::string& k) { return ed25519_key(k); });
  // The signer's own key signs again only for a row its public key checks.
  const auto* resign = own_classical && own_classical->pubkey_ed25519_base64 == signer->pubkey_ed25519_base64
                           ? &own_classical->sign
                           : nullptr;
  auto classical = ed25519 ? verify_classical_half(row, *ed25519, resign)
                           : common::Result<ClassicalHalf, std::string>(common::make_unexpected(ed25519.error()));
  if (!classical)
    return refuse(fmt::format("classical half of {} row {} does not verify: {}", row.table, row.id, classical.error()));
  return {};
}

}  // namespace

store::federation::StoreDirectory::PqcAttachCheck verified_attach_check() {
  auto decoded = std::make_shared<DecodedKeys>();
  return [decoded](const PqcAttachCandidate& row) { return verified(row, *decoded); };
}

store::federation::StoreDirectory::PqcAttachCheck own_attach_check(std::optional<OwnClassicalKey> own_classical) {
  auto decoded = std::make_shared<DecodedEd25519>();
  return [decoded, own_classical = std::move(own_classical)](const PqcAttachCandidate& row) {
    return own(row, *decoded, own_classical);
  };
}

}  // namespace daskor::engine
