/*
 * Builds and reads the attestation envelopes by which a holder claims a blob's bytes or withdraws
 * an earlier attestation. holds_bytes_envelope puts the full hash as hex into evidence_refs, and
 * claimed_blob and evidences_blob look for it there. The attestation type carries only a shortened
 * hash, so the envelope is what identifies the blob.
 */
#include "daskor/content/holder_claims.hpp"

#include <algorithm>

#include "common/encoding.hpp"

namespace daskor::content {

namespace {

// Null when the envelope is no object or evidence_refs is absent or no array. The pointer leads
// into the envelope and must not outlive it.
const common::json::Array* evidence_refs(const common::json::Value& envelope) {
  if (!envelope.is_object()) return nullptr;
  const common::json::Value* refs = envelope.as_object().find("evidence_refs");
  if (refs == nullptr || !refs->is_array()) return nullptr;
  return &refs->as_array();
}

}  // namespace

std::string holds_bytes_attestation_type(const Sha256& sha256) {
  std::string type(kHoldsBytesTypePrefix);
  // Four bytes give eight hex digits: a hash starting 01 23 45 67 ends the type in "01234567".
  // Blobs that share those bytes share the type.
  type += common::hex_encode(std::span<const std::uint8_t>(sha256.data(), 4));
  return type;
}

common::json::Value holds_bytes_envelope(const Sha256& sha256) {
  common::json::Array refs;
  refs.emplace_back(common::hex_encode(sha256));
  return common::json::Value(common::json::Object{{"evidence_refs", common::json::Value(std::move(refs))},
                                                  {"kind", common::json::Value("holds_bytes")}});
}

common::json::Value withdraw_envelope(std::string_view attestation_id, std::string_view attestation_type) {
  return common::json::Value(
      common::json::Object{{"kind", common::json::Value(kWithdrawsType)},
                           {"references_attestation_id", common::json::Value(attestation_id)},
                           {"references_attestation_type", common::json::Value(attestation_type)}});
}

bool is_holds_bytes_type(std::string_view attestation_type) noexcept {
  return attestation_type.starts_with(kHoldsBytesTypePrefix);
}

std::optional<Sha256> claimed_blob(const common::json::Value& envelope) {
  const common::json::Array* refs = evidence_refs(envelope);
  // Only the first reference counts as the claim; later ones are ignored here.
  if (refs == nullptr || refs->empty() || !refs->front().is_string()) return std::nullopt;
  const std::string& text = refs->front().as_string();
  if (text.size() != 64) return std::nullopt;
  auto bytes = common::hex_decode(text);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  Sha256 sha{};
  std::copy(bytes->begin(), bytes->end(), sha.begin());
  return sha;
}

// Looks at every reference, unlike claimed_blob, and compares text exactly, so sha256_hex must use
// the envelope's letter case.
bool evidences_blob(const common::json::Value& envelope, std::string_view sha256_hex) {
  const common::json::Array* refs = evidence_refs(envelope);
  if (refs == nullptr) return false;
  return std::any_of(refs->begin(), refs->end(),
                     [&](const common::json::Value& v) { return v.is_string() && v.as_string() == sha256_hex; });
}

}  // namespace daskor::content
