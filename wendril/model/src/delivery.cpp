/*
 * Makes the signed records in which a peer states that it received or refused an announcement.
 * attest_delivery() and attest_refusal() start from the hash of the announcement's body, fill the
 * common members through attested() and end in signed_record(), which signs canonical_bytes() and
 * stores the classical and post-quantum signatures. Both records take their byte layout from
 * attested_bytes(); a different leading tag keeps them apart, and a refusal adds its reason at the
 * end. Everything canonical_bytes() covers must therefore be set before signing.
 */
#include "wendril/model/delivery.hpp"

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "common/uuid.hpp"
#include "crypto/sha.hpp"
#include "json_records.hpp"
#include "signing_bytes.hpp"

template <>
struct common::json::RecordOf<wendril::model::DeliveryAttestation> {
  static const auto& get() {
    using A = wendril::model::DeliveryAttestation;
    static const auto r = record<A>("DeliveryAttestation", field("announcement_id", &A::announcement_id),
                                    field("announcement_canonical_hash_base64", &A::announcement_canonical_hash_base64),
                                    field("peer_key_id", &A::peer_key_id),
                                    field("peer_pubkey_ed25519_base64", &A::peer_pubkey_ed25519_base64),
                                    field("received_at", &A::received_at), field("transport_id", &A::transport_id),
                                    field("signature_classical_base64", &A::signature_classical_base64),
                                    field("signature_pqc_base64", &A::signature_pqc_base64));
    return r;
  }
};

// The refusal reason goes through the same codec that writes its signed text, so the JSON member
// and the signed form cannot drift apart.
template <>
struct common::json::RecordOf<wendril::model::DeliveryRefusalAttestation> {
  static const auto& get() {
    using R = wendril::model::DeliveryRefusalAttestation;
    static const auto r = record<R>(
        "DeliveryRefusalAttestation", field("announcement_id", &R::announcement_id),
        field("announcement_canonical_hash_base64", &R::announcement_canonical_hash_base64),
        field("peer_key_id", &R::peer_key_id), field("peer_pubkey_ed25519_base64", &R::peer_pubkey_ed25519_base64),
        field("refused_at", &R::refused_at), field("transport_id", &R::transport_id),
        field<wendril::model::detail::RefusalReasonCodec>("refusal_reason", &R::refusal_reason),
        field("signature_classical_base64", &R::signature_classical_base64),
        field("signature_pqc_base64", &R::signature_pqc_base64));
    return r;
  }
};

namespace wendril::model {

namespace json = common::json;

namespace delivery_bytes_error {
std::string HashNotBase64::message() const { return "announcement_canonical_hash_base64 base64: " + detail; }
std::string HashLength::message() const {
  return fmt::format("announcement_canonical_hash_base64 must decode to 32 bytes (got {})", got);
}
}  // namespace delivery_bytes_error

std::string DeliveryBytesError::message() const { return common::case_message(*this); }

namespace attest_error {
// Names the record, then the cause. A refusal whose hash decodes to 20 bytes reads
// "delivery_refusal_attestation canonical_bytes: announcement_canonical_hash_base64 must decode to
// 32 bytes (got 20)".
std::string SigningBytes::message() const {
  return fmt::format("{} canonical_bytes: {}",
                     record == AttestedRecord::refusal ? "delivery_refusal_attestation" : "delivery_attestation",
                     error.message());
}
std::string Sign::message() const {
  return fmt::format("{} {}", record == AttestedRecord::refusal ? "refusal" : "attestation", error.message());
}
}  // namespace attest_error

std::string AttestError::message() const { return common::case_message(*this); }

// The match is exact and case-sensitive, and an id that is not listed is no error: "HTTP" gives
// `other`.
TransportMedium medium_of_transport(std::string_view transport_id) noexcept {
  if (transport_id == "telvane") return TransportMedium::telvane;
  if (transport_id == "http") return TransportMedium::http_over_tls;
  return TransportMedium::other;
}

// Bad base64 and a wrong length both come back as no value; attested_bytes() makes the same two
// checks where the caller needs to know which one failed.
std::optional<Digest32> attested_hash(std::string_view hash_base64) {
  auto hash = common::base64_decode(hash_base64);
  if (!hash || hash->size() != 32) return std::nullopt;
  Digest32 out{};
  std::copy(hash->begin(), hash->end(), out.begin());
  return out;
}

// The id depends on the hash alone, so whoever holds the same body arrives at the same id without
// any exchange.
std::string announcement_id_of(const Digest32& body_hash) {
  common::Uuid id;
  std::copy_n(body_hash.begin(), 16, id.bytes.begin());
  // Sets the UUID version to 4 and the variant bits to 10, keeping the other bits of the hash:
  // 0xab in byte 6 becomes 0x4b, and 0xff in byte 8 becomes 0xbf. Of the 128 bits taken, 122 still
  // come from the hash.
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0f) | 0x40);
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3f) | 0x80);
  return common::to_string(id);
}

namespace {

// The fields both records share, in their order in the signing bytes.
struct AttestedFields {
  // Apart from the medium, the members only refer to data held elsewhere, so this value must not
  // outlive the record it describes. canonical_bytes() builds it as a temporary inside the call,
  // which is long enough.
  std::string_view tag;
  const std::string& announcement_id;
  const std::string& hash_base64;
  const std::string& peer_key_id;
  const std::string& peer_pubkey_base64;
  const common::UtcTime& at;
  TransportMedium medium;
};

tl::expected<detail::SignedBytes, DeliveryBytesError> attested_bytes(const AttestedFields& f) {
  using namespace detail;
  auto hash = common::base64_decode(f.hash_base64);
  if (!hash)
    return tl::unexpected(DeliveryBytesError(delivery_bytes_error::HashNotBase64{hash.error().message()}));
  if (hash->size() != 32) return tl::unexpected(DeliveryBytesError(delivery_bytes_error::HashLength{hash->size()}));
  SignedBytes out;
  append_raw(out, f.tag);
  append_field(out, f.announcement_id);
  // The hash goes in as its decoded bytes, not as base64 text. The check above holds it to 32
  // bytes, so its end in the message is known without further marking.
  append_raw(out, *hash);
  append_field(out, f.peer_key_id);
  append_field(out, f.peer_pubkey_base64);
  append_millis(out, f.at);
  append_field(out, wire_name(f.medium));
  return out;
}

// Fills the signatures of a record from its signing bytes; `which` names the
// record in the failures.
template <class R>
tl::expected<R, AttestError> signed_record(const EnvelopeSigner& signer, R record, AttestedRecord which) {
  // The signature members are not part of canonical_bytes(), so the bytes can be built while those
  // are still empty and stay the same once they are filled. The record is a copy owned by this
  // function: on failure the caller gets the error and no half-signed record.
  auto bytes = canonical_bytes(record);
  if (!bytes) return tl::unexpected(AttestError(attest_error::SigningBytes{which, std::move(bytes.error())}));
  auto sig = sign_hybrid(signer, *bytes);
  if (!sig) return tl::unexpected(AttestError(attest_error::Sign{which, std::move(sig.error())}));
  record.signature_classical_base64 = std::move(sig->ed25519_base64);
  record.signature_pqc_base64 = std::move(sig->mldsa65_base64);
  return record;
}

}  // namespace

tl::expected<std::vector<std::uint8_t>, DeliveryBytesError> canonical_bytes(const DeliveryAttestation& a) {
  // The tag differs from the refusal's, so a signature on a receipt cannot be presented as one on
  // a refusal of the same announcement.
  return attested_bytes({"wendril-delivery-attestation-v1", a.announcement_id, a.announcement_canonical_hash_base64,
                         a.peer_key_id, a.peer_pubkey_ed25519_base64, a.received_at, a.transport_id});
}

tl::expected<std::vector<std::uint8_t>, DeliveryBytesError> canonical_bytes(const DeliveryRefusalAttestation& r) {
  auto out = attested_bytes({"wendril-delivery-refusal-attestation-v1", r.announcement_id,
                             r.announcement_canonical_hash_base64, r.peer_key_id, r.peer_pubkey_ed25519_base64,
                             r.refused_at, r.transport_id});
  // The reason is appended only when the shared part could be built; otherwise the error passes
  // through untouched. Being signed, it cannot be altered afterwards without the signature
  // failing.
  if (out) detail::append_field(*out, refusal_reason_declared_text(r.refusal_reason));
  return out;
}

namespace {
// The members both records fill alike, `at` naming the record's instant.
template <class R>
R attested(const EnvelopeSigner& signer, const Digest32& hash, TransportMedium medium, common::UtcTime R::*at,
           common::UtcTime when) {
  // `at` is a pointer to member, which lets one body fill received_at in one record and refused_at
  // in the other. The key id and public key come from the signer, so the record names the key that
  // is about to sign it. A refusal's reason and both signatures are still unset on return.
  R r;
  r.announcement_id = announcement_id_of(hash);
  r.announcement_canonical_hash_base64 = common::base64_encode(hash);
  r.peer_key_id = signer.key_id();
  r.peer_pubkey_ed25519_base64 = common::base64_encode(signer.ed25519_public_key());
  r.*at = when;
  r.transport_id = medium;
  return r;
}
}  // namespace

tl::expected<DeliveryAttestation, AttestError> attest_delivery(const EnvelopeSigner& signer,
                                                               std::string_view announcement_body_text,
                                                               TransportMedium medium, common::UtcTime received_at) {
  // The hash covers the text byte for byte, so the body must be passed exactly as it was received:
  // {"a":1} and {"a": 1} hold equal JSON but give different hashes and different announcement ids.
  return attest_delivery(signer, crypto::sha256(announcement_body_text), medium, received_at);
}

// For a caller that already has the digest of the body. It must be the SHA-256 of the same text
// the other overload would take, or the two records would name different announcements.
tl::expected<DeliveryAttestation, AttestError> attest_delivery(const EnvelopeSigner& signer,
                                                               const Digest32& announcement_body_sha256,
                                                               TransportMedium medium, common::UtcTime received_at) {
  return signed_record(
      signer, attested(signer, announcement_body_sha256, medium, &DeliveryAttestation::received_at, received_at),
      AttestedRecord::delivery);
}

tl::expected<DeliveryRefusalAttestation, AttestError> attest_refusal(const EnvelopeSigner& signer,
                                                                     std::string_view announcement_body_text,
                                                                     TransportMedium medium, RefusalReason reason,
                                                                     common::UtcTime refused_at) {
  return attest_refusal(signer, crypto::sha256(announcement_body_text), medium, std::move(reason), refused_at);
}

tl::expected<DeliveryRefusalAttestation, AttestError> attest_refusal(const EnvelopeSigner& signer,
                                                                     const Digest32& announcement_body_sha256,
                                                                     TransportMedium medium, RefusalReason reason,
                                                                     common::UtcTime refused_at) {
  auto r = attested(signer, announcement_body_sha256, medium, &DeliveryRefusalAttestation::refused_at, refused_at);
  // The reason has to be in place before signed_record() runs, as the signed bytes include it; set
  // later, it would no longer match the signatures.
  r.refusal_reason = std::move(reason);
  return signed_record(signer, std::move(r), AttestedRecord::refusal);
}

// Reads the shape only. The hash stays base64 text that may still prove malformed in
// canonical_bytes() or attested_hash(), and neither signature is checked.
json::Result<DeliveryAttestation> read_delivery_attestation(std::string_view body_text) {
  return json::from_text<DeliveryAttestation>(body_text);
}

json::Result<DeliveryRefusalAttestation> read_delivery_refusal_attestation(std::string_view body_text) {
  return json::from_text<DeliveryRefusalAttestation>(body_text);
}

json::Value to_value(const DeliveryAttestation& a) { return json::to_value(a); }

json::Value to_value(const DeliveryRefusalAttestation& r) { return json::to_value(r); }

}  // namespace wendril::model
