// Delivery attestations and refusals: what a node answers when it receives
// a `FederationAnnouncement` or `StewardDirective` envelope. Accepted, it
// signs a DeliveryAttestation (this peer received the announcement whose body
// text hashes to this value, at this time, over this kind of transport);
// refused at the accord-carrier gate, a DeliveryRefusalAttestation with the
// RefusalReason. Both are signed with the node's own keys (signing.hpp) over
// their signing bytes and travel back as envelope bodies.
//
//   auto att = attest_delivery(signer, received.body, medium_of_transport("telvane"), common::utc_now());
//   auto body = to_value(*att);   // for build_envelope(MessageType::DeliveryAttestation, ...)
//
// Signing bytes: the tag "wendril-delivery-attestation-v1" (refusals:
// "wendril-delivery-refusal-attestation-v1"), then, with 64-bit big-endian
// lengths: the announcement id, the 32 hash bytes (no length), the peer key
// id, the peer public key's base64 text, the instant in milliseconds (signed
// 64-bit), the transport's wire name; a refusal adds its reason as compact
// JSON in declaration order. The signatures are never covered.
//
// This system writes both records and reads both (a refusal only where it
// answers a text sent over the mesh); it never checks their inner signatures
// (the envelope's signature vouches). Reading either costs at most 2 bytes of
// heap per byte of the body text at its peak, the record returned included,
// whatever the peer put in it and however its escapes run (a text is
// decoded once, into room sized for it, then kept): members it does not
// know, in the record or in the refusal's reason, are skipped where they
// stand, never built (a value of a wide array costs some 40 bytes per byte);
// the texts it keeps are copied once
// (wendril/model/tests/test_envelope_memory.cpp).
// Plain values; thread-safe as values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "common/error_cases.hpp"
#include "common/json.hpp"
#include "common/json_error.hpp"
#include "common/record.hpp"
#include "common/time.hpp"
#include "wendril/model/announcement.hpp"
#include "wendril/model/envelope.hpp"
#include "wendril/model/signing.hpp"

namespace wendril::model {

enum class TransportMedium : std::uint8_t { telvane, tcp_tls, http_over_tls, other };

}  // namespace wendril::model

template <>
struct common::json::EnumNames<wendril::model::TransportMedium> {
  using M = wendril::model::TransportMedium;
  static constexpr std::array<std::pair<M, std::string_view>, 4> names{
      {{M::telvane, "telvane"}, {M::tcp_tls, "tcp_tls"}, {M::http_over_tls, "http_over_tls"}, {M::other, "other"}}};
};

namespace wendril::model {

constexpr std::string_view wire_name(TransportMedium m) noexcept { return common::json::enum_name(m); }
// "telvane" -> telvane, "http" -> http_over_tls, any other transport id -> other.
TransportMedium medium_of_transport(std::string_view transport_id) noexcept;

struct DeliveryAttestation {
  std::string announcement_id;                     // a v4-shaped UUID made from the hash
  std::string announcement_canonical_hash_base64;  // SHA-256 of the announcement's body text
  std::string peer_key_id;                         // the attesting node's signing key id
  std::string peer_pubkey_ed25519_base64;
  common::UtcTime received_at;
  TransportMedium transport_id = TransportMedium::other;
  std::string signature_classical_base64;
  std::optional<std::string> signature_pqc_base64;
  friend bool operator==(const DeliveryAttestation&, const DeliveryAttestation&) = default;
};

struct DeliveryRefusalAttestation {
  std::string announcement_id;
  std::string announcement_canonical_hash_base64;
  std::string peer_key_id;
  std::string peer_pubkey_ed25519_base64;
  common::UtcTime refused_at;
  TransportMedium transport_id = TransportMedium::other;
  RefusalReason refusal_reason;
  std::string signature_classical_base64;
  std::optional<std::string> signature_pqc_base64;
  friend bool operator==(const DeliveryRefusalAttestation&, const DeliveryRefusalAttestation&) = default;
};

// The SHA-256 a record names its envelope by (its
// announcement_canonical_hash_base64); none when that text is not
// canonical base64 of 32 bytes.
std::optional<Digest32> attested_hash(std::string_view hash_base64);

// The id an announcement goes by: the hash's first 16 bytes with the version
// nibble set to 4 and the variant bits to 10, lower-case hyphenated.
std::string announcement_id_of(const Digest32& body_hash);

// Why a record's signing bytes cannot be made: its hash text is not
// canonical base64 or not of 32 bytes.
namespace delivery_bytes_error {
struct HashNotBase64 {
  static constexpr std::string_view kind = "hash_not_base64";
  std::string detail;           // the decoder's text
  std::string message() const;  // "announcement_canonical_hash_base64 base64: {}"
};
struct HashLength {
  static constexpr std::string_view kind = "hash_length";
  std::size_t got = 0;
  std::string message() const;  // "announcement_canonical_hash_base64 must decode to 32 bytes (got {})"
};
}  // namespace delivery_bytes_error

class DeliveryBytesError
    : public common::ErrorCases<delivery_bytes_error::HashNotBase64, delivery_bytes_error::HashLength> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

// The record a signing failure names.
enum class AttestedRecord : std::uint8_t { delivery, refusal };

// Why a record could not be signed.
namespace attest_error {
struct SigningBytes {
  static constexpr std::string_view kind = "signing_bytes";
  AttestedRecord record = AttestedRecord::delivery;
  DeliveryBytesError error;
  // "delivery_attestation canonical_bytes: {}" ("delivery_refusal_attestation ...")
  std::string message() const;
};
struct Sign {
  static constexpr std::string_view kind = "sign";
  AttestedRecord record = AttestedRecord::delivery;
  HybridSignError error;
  // "attestation classical sign: {}", "attestation pqc sign: {}" ("refusal ...")
  std::string message() const;
};
}  // namespace attest_error

class AttestError : public common::ErrorCases<attest_error::SigningBytes, attest_error::Sign> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

// The signing bytes; fail as DeliveryBytesError says.
tl::expected<std::vector<std::uint8_t>, DeliveryBytesError> canonical_bytes(const DeliveryAttestation& a);
tl::expected<std::vector<std::uint8_t>, DeliveryBytesError> canonical_bytes(const DeliveryRefusalAttestation& r);

// A signed record for the announcement whose exact body text is given.
tl::expected<DeliveryAttestation, AttestError> attest_delivery(const EnvelopeSigner& signer,
                                                               std::string_view announcement_body_text,
                                                               TransportMedium medium, common::UtcTime received_at);
// The same from the SHA-256 of that body text (all the record keeps of it).
tl::expected<DeliveryAttestation, AttestError> attest_delivery(const EnvelopeSigner& signer,
                                                               const Digest32& announcement_body_sha256,
                                                               TransportMedium medium, common::UtcTime received_at);
tl::expected<DeliveryRefusalAttestation, AttestError> attest_refusal(const EnvelopeSigner& signer,
                                                                     std::string_view announcement_body_text,
                                                                     TransportMedium medium, RefusalReason reason,
                                                                     common::UtcTime refused_at);
// The same from the SHA-256 of that body text.
tl::expected<DeliveryRefusalAttestation, AttestError> attest_refusal(const EnvelopeSigner& signer,
                                                                     const Digest32& announcement_body_sha256,
                                                                     TransportMedium medium, RefusalReason reason,
                                                                     common::UtcTime refused_at);

// A DeliveryAttestation from the body text of a `DeliveryAttestation` envelope.
common::json::Result<DeliveryAttestation> read_delivery_attestation(std::string_view body_text);
// A DeliveryRefusalAttestation from the body text of a
// `DeliveryRefusalAttestation` envelope (what a mesh sender reads of the
// refusal of its text).
common::json::Result<DeliveryRefusalAttestation> read_delivery_refusal_attestation(std::string_view body_text);

// The bodies as JSON values (members in name order), for build_envelope.
common::json::Value to_value(const DeliveryAttestation& a);
common::json::Value to_value(const DeliveryRefusalAttestation& r);

}  // namespace wendril::model
