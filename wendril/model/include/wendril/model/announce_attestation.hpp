// Two small records that bind a transport-level identity to a federation key
// of the directory.
//
// AnnounceAttestation rides as the application data of the node's mesh
// announces: the node's mesh transport identity (its Ed25519 public key) acts
// for the named federation key, whose Ed25519 signature over a
// domain-separated byte string says so; `epoch` orders re-announces. A peer
// checks the signature with the federation key its own directory confirms,
// never with the key the attestation carries.
//
//   auto att = sign_announce_attestation(transport_key, federation_signer, epoch);
//   std::string app_data = att->encode();
//   auto heard = AnnounceAttestation::decode(app_data);
//   if (auto ok = heard->verify(directory_key); !ok) ... ok.error().message()
//
// FederationJwtClaims are the claims of the bearer token a peer presents to
// the HTTP inbound endpoint; this system only reads them.
//
// Signing bytes: "wendril/announce-attestation/v1", then 32 (unsigned 64-bit
// big-endian) and the 32 transport key bytes, the key id's length and bytes,
// and `epoch`. Base64 is RFC 4648 section 4, padded, decoded strictly.
// Plain values; thread-safe as values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "common/error_cases.hpp"
#include "common/json_error.hpp"
#include "wendril/model/signing.hpp"

namespace wendril::model {

namespace attestation_error {
// The JSON could not be read or written: "attestation parse: {}" with
// "deserialize: {}" or "serialize: {}" around the reader's message.
struct Codec {
  static constexpr std::string_view kind = "attestation_codec";
  std::string detail;
  std::string message() const;
};
// A member that does not decode: "attestation field decode: {}".
struct Field {
  static constexpr std::string_view kind = "attestation_field";
  std::string detail;
  std::string message() const;
};
struct BadSignature {
  static constexpr std::string_view kind = "attestation_bad_signature";
  std::string message() const;  // "attestation signature verification failed"
};
}  // namespace attestation_error

class AttestationError
    : public common::ErrorCases<attestation_error::Codec, attestation_error::Field, attestation_error::BadSignature> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

struct AnnounceAttestation {
  std::string transport_identity_pubkey;  // base64 of the 32-byte Ed25519 half of the mesh identity
  std::string federation_key_id;
  std::string federation_pubkey_ed25519_base64;  // carried, not trusted
  std::uint64_t epoch = 0;
  std::string signature;  // base64 of the federation key's Ed25519 signature

  friend bool operator==(const AnnounceAttestation&, const AnnounceAttestation&) = default;

  static std::vector<std::uint8_t> signing_bytes(const std::array<std::uint8_t, 32>& transport_key,
                                                 std::string_view federation_key_id, std::uint64_t epoch);
  // Compact JSON, members in declaration order.
  std::string encode() const;
  static tl::expected<AnnounceAttestation, AttestationError> decode(std::string_view bytes);
  tl::expected<std::array<std::uint8_t, 32>, AttestationError> transport_identity_key() const;
  // Checks `signature` with `federation_public_key` (the directory's).
  tl::expected<void, AttestationError> verify(const std::array<std::uint8_t, 32>& federation_public_key) const;
};

// An attestation for `transport_key` signed by the federation signer's
// Ed25519 key (its key id and public key fill the other members); fails
// with the signer's error.
tl::expected<AnnounceAttestation, SignError> sign_announce_attestation(
    const std::array<std::uint8_t, 32>& transport_key, const EnvelopeSigner& federation_signer, std::uint64_t epoch);

struct FederationJwtClaims {
  std::string iss;  // the sender's federation key id
  std::string sub;
  std::int64_t iat = 0;
  std::int64_t exp = 0;
  std::optional<std::string> aud;  // a single audience only
  friend bool operator==(const FederationJwtClaims&, const FederationJwtClaims&) = default;
};

// The claims from a token's JSON payload: unknown claims ignored, a missing
// required one "missing field `x`", `aud` a string or null.
common::json::Result<FederationJwtClaims> read_federation_jwt_claims(std::string_view payload_json);

}  // namespace wendril::model
