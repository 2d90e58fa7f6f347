/*
 * Ties a transport public key to a federation key through an Ed25519 signature and carries that
 * binding as JSON. Signer and verifier both build the signed message with signing_bytes(), which
 * takes the raw key, the federation key id and the epoch rather than the JSON text, so member
 * order and spacing do not matter to the signature. decode() settles only the JSON shape; the
 * base64 members are decoded and measured later, in transport_identity_key() and verify(). The JWT
 * claims reader at the end shares nothing with this but the record machinery.
 */
#include "wendril/model/announce_attestation.hpp"

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "crypto/primitives.hpp"
#include "json_records.hpp"
#include "signing_bytes.hpp"

// The specialization has to stand before the first from_text or to_text on the type: specializing
// a template after it was implicitly instantiated is ill-formed.
template <>
struct common::json::RecordOf<wendril::model::AnnounceAttestation> {
  static const auto& get() {
    using A = wendril::model::AnnounceAttestation;
    static const auto r =
        record<A>("AnnounceAttestation", field("transport_identity_pubkey", &A::transport_identity_pubkey),
                  field("federation_key_id", &A::federation_key_id),
                  field("federation_pubkey_ed25519_base64", &A::federation_pubkey_ed25519_base64),
                  field("epoch", &A::epoch), field("signature", &A::signature));
    return r;
  }
};

template <>
struct common::json::RecordOf<wendril::model::FederationJwtClaims> {
  static const auto& get() {
    using C = wendril::model::FederationJwtClaims;
    static const auto r = record<C>("FederationJwtClaims", field("iss", &C::iss), field("sub", &C::sub),
                                    field("iat", &C::iat), field("exp", &C::exp), field("aud", &C::aud));
    return r;
  }
};

namespace wendril::model {

namespace json = common::json;

namespace attestation_error {
std::string Codec::message() const { return "attestation parse: " + detail; }
std::string Field::message() const { return "attestation field decode: " + detail; }
std::string BadSignature::message() const { return "attestation signature verification failed"; }
}  // namespace attestation_error

std::string AttestationError::message() const { return common::case_message(*this); }

namespace {
// A base64 member of a fixed decoded length.
template <std::size_t N>
tl::expected<std::array<std::uint8_t, N>, AttestationError> decode_member(std::string_view name,
                                                                          std::string_view text) {
  auto bytes = common::base64_decode(text);
  if (!bytes)
    return tl::unexpected(
        AttestationError(attestation_error::Field{fmt::format("{}: base64: {}", name, bytes.error())}));
  // The length is settled before the copy because std::copy would run past the end of `out` on
  // longer input and leave trailing zeros on shorter. A 31-byte key gives
  // "transport_identity_pubkey: expected 32 bytes, got 31".
  if (bytes->size() != N)
    return tl::unexpected(AttestationError(
        attestation_error::Field{fmt::format("{}: expected {} bytes, got {}", name, N, bytes->size())}));
  std::array<std::uint8_t, N> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}
}  // namespace

std::vector<std::uint8_t> AnnounceAttestation::signing_bytes(const std::array<std::uint8_t, 32>& transport_key,
                                                             std::string_view federation_key_id, std::uint64_t epoch) {
  detail::SignedBytes out;
  // The tag is part of the signed message, so a signature over these bytes does not fit a message
  // that begins with another tag. Changing the tag, or the order of the fields below, makes
  // existing attestations fail to verify.
  detail::append_raw(out, std::string_view("wendril/announce-attestation/v1"));
  detail::append_field(out, transport_key);
  detail::append_field(out, federation_key_id);
  detail::append_u64(out, epoch);
  return out;
}

std::string AnnounceAttestation::encode() const { return json::to_text(*this); }

tl::expected<AnnounceAttestation, AttestationError> AnnounceAttestation::decode(std::string_view bytes) {
  auto a = json::from_text<AnnounceAttestation>(bytes);
  if (!a) return tl::unexpected(AttestationError(attestation_error::Codec{"deserialize: " + a.error().to_string()}));
  return *a;
}

tl::expected<std::array<std::uint8_t, 32>, AttestationError> AnnounceAttestation::transport_identity_key() const {
  return decode_member<32>("transport_identity_pubkey", transport_identity_pubkey);
}

// Checks against the key the caller passes in; the record's own federation_pubkey_ed25519_base64
// is not read here.
tl::expected<void, AttestationError> AnnounceAttestation::verify(
    const std::array<std::uint8_t, 32>& federation_public_key) const {
  auto key = transport_identity_key();
  if (!key) return tl::unexpected(std::move(key.error()));
  auto sig = decode_member<64>("signature", signature);
  if (!sig) return tl::unexpected(std::move(sig.error()));
  const auto bytes = signing_bytes(*key, federation_key_id, epoch);
  auto ok = crypto::ed25519_verify(federation_public_key, bytes, *sig);
  // Two layers of result: an error means the check could not be carried out and becomes Field,
  // while a false value means it ran and the signature did not match. The error has to be ruled
  // out before `*ok` is read.
  if (!ok) return tl::unexpected(AttestationError(attestation_error::Field{"ed25519 verify: " + ok.error().message()}));
  if (!*ok) return tl::unexpected(AttestationError(attestation_error::BadSignature{}));
  return {};
}

tl::expected<AnnounceAttestation, SignError> sign_announce_attestation(
    const std::array<std::uint8_t, 32>& transport_key, const EnvelopeSigner& federation_signer, std::uint64_t epoch) {
  AnnounceAttestation a;
  a.transport_identity_pubkey = common::base64_encode(transport_key);
  a.federation_key_id = federation_signer.key_id();
  a.federation_pubkey_ed25519_base64 = common::base64_encode(federation_signer.ed25519_public_key());
  a.epoch = epoch;
  // The key id is set above because the signed bytes take it from the record. They take the raw
  // transport key, the same 32 bytes that verify() gets back by decoding the base64 member.
  auto sig =
      federation_signer.sign_ed25519(AnnounceAttestation::signing_bytes(transport_key, a.federation_key_id, epoch));
  if (!sig) return tl::unexpected(std::move(sig.error()));
  a.signature = common::base64_encode(*sig);
  return a;
}

// Success says only that the JSON has the shape of the claims: `exp`, `aud` and the token's
// signature are not examined here.
json::Result<FederationJwtClaims> read_federation_jwt_claims(std::string_view payload_json) {
  return json::from_text<FederationJwtClaims>(payload_json);
}

}  // namespace wendril::model
