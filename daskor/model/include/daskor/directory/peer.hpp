// Managed peers and content-encryption keys: the payload that makes a key a
// managed peer, the operator-local metadata row kept beside it, and the
// X25519 / ML-KEM-768 public keys of an identity occurrence.
//
// Plain values that own their members; copyable. Safe from any thread like any
// value (the record descriptions are built once, on first use).
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "common/json.hpp"
#include "common/record.hpp"
#include "common/record_codecs.hpp"
#include "common/time.hpp"
#include "daskor/directory/key_record.hpp"
#include "daskor/errors.hpp"

namespace daskor::directory {

// What the host passes to add a managed peer (read only).
struct AddPeerRecordPayload {
  std::string key_id;
  std::string pubkey_ed25519_base64;
  std::string identity_type;
  std::optional<std::string> transport_identity;  // kept verbatim, never parsed

  // The checks before the peer is stored, in order: empty key_id, empty
  // pubkey_ed25519_base64, empty identity_type (invalid arguments).
  tl::expected<void, FederationError> validate() const;

  static const auto& json_record() {
    using namespace common::json;
    using P = AddPeerRecordPayload;
    static const auto r = record<P>(
        "AddPeerRecordPayload", field("key_id", &P::key_id), field("pubkey_ed25519_base64", &P::pubkey_ed25519_base64),
        field("identity_type", &P::identity_type), field("transport_identity", &P::transport_identity));
    return r;
  }
  friend bool operator==(const AddPeerRecordPayload&, const AddPeerRecordPayload&) = default;
};

// The key row add_peer_record writes for a peer it does not hold yet: the
// operator's word for the key, signed by nobody. Its registration envelope
// only says so ({"peer_added_by_operator": true}); it names itself as its
// identity and its scrub key, its content hash is 64 zeros, its valid_from
// and scrub_timestamp are the one instant `now`, and it carries no
// signature, no ML-DSA-65 key, no roles and no evidence. The row hash is
// left to the caller.
KeyRecord operator_peer_key_row(std::string key_id, std::string pubkey_ed25519_base64, std::string identity_type,
                                common::UtcTime now);

// Content-encryption public keys of an identity occurrence; both or none.
struct EncryptionPubkeys {
  std::string x25519_base64;
  std::string ml_kem_768_base64;

  static const auto& json_record() {
    using namespace common::json;
    using K = EncryptionPubkeys;
    static const auto r = record<K>("EncryptionPubkeys", field("x25519_base64", &K::x25519_base64),
                                    field("ml_kem_768_base64", &K::ml_kem_768_base64));
    return r;
  }
  friend bool operator==(const EncryptionPubkeys&, const EncryptionPubkeys&) = default;
};

// The operator's trust class of a managed peer; a new peer is untrusted.
enum class TrustClass { untrusted, trusted, restricted, blocked };

}  // namespace daskor::directory

template <>
struct common::json::EnumNames<daskor::directory::TrustClass> {
  using E = daskor::directory::TrustClass;
  static constexpr std::array<std::pair<E, std::string_view>, 4> names{{
      {E::untrusted, "untrusted"},
      {E::trusted, "trusted"},
      {E::restricted, "restricted"},
      {E::blocked, "blocked"},
  }};
};

namespace daskor::directory {

// The word a trust class is stored and written as.
constexpr std::string_view as_wire_str(TrustClass trust) noexcept { return common::json::enum_name(trust); }

// A row of the operator-local peer metadata beside a managed peer's key.
struct PeerMetadataRow {
  std::string key_id;
  std::optional<std::string> alias;
  TrustClass trust = TrustClass::untrusted;
  std::optional<std::string> notes;
  // A policy that is the JSON value null is written as null; no policy is left out.
  std::optional<common::json::Value> policy_blob;
  std::optional<std::string> transport_identity;
  std::optional<common::UtcTime> removed_at;
  common::UtcTime inserted_at;
  common::UtcTime updated_at;
  std::string daskor_row_hash;

  // The row as a JSON object value; members without a value are left out.
  common::json::Value to_row_value() const;

  static const auto& json_record() {
    using namespace common::json;
    using P = PeerMetadataRow;
    static const auto r =
        record<P>("PeerMetadataRow", field("key_id", &P::key_id), field("alias", &P::alias), field("trust", &P::trust),
                  field("notes", &P::notes), field("policy_blob", &P::policy_blob),
                  field("transport_identity", &P::transport_identity), field("removed_at", &P::removed_at),
                  field("inserted_at", &P::inserted_at), field("updated_at", &P::updated_at),
                  field("daskor_row_hash", &P::daskor_row_hash));
    return r;
  }
  friend bool operator==(const PeerMetadataRow&, const PeerMetadataRow&) = default;
};

// The row's daskor_row_hash (see row_hash_key).
std::string row_hash_peer_metadata(const PeerMetadataRow& row);

}  // namespace daskor::directory

// The JSON codecs of these records are compiled once, in the library.
extern template struct common::json::RecordCodec<daskor::directory::AddPeerRecordPayload>;
extern template struct common::json::RecordCodec<daskor::directory::EncryptionPubkeys>;
extern template struct common::json::RecordCodec<daskor::directory::PeerMetadataRow>;
