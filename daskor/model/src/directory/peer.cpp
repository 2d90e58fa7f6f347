#include "daskor/directory/peer.hpp"

#include <fmt/format.h>

#include "directory/invalid_argument.hpp"

#include "common/encoding.hpp"
#include "daskor/directory/row_hash.hpp"

namespace daskor::directory {

tl::expected<void, FederationError> AddPeerRecordPayload::validate() const {
  if (key_id.empty()) return invalid_argument("key_id must be non-empty");
  if (pubkey_ed25519_base64.empty()) return invalid_argument("pubkey_ed25519_base64 must be non-empty");
  if (identity_type.empty()) return invalid_argument("identity_type must be non-empty");
  return {};
}

tl::expected<void, FederationError> validate_encryption_pubkeys(std::string_view field_name,
                                                                std::string_view base64,
                                                                std::size_t required_length) {
  auto bytes = common::base64_decode(base64);
  if (!bytes)
    return invalid_argument(
        fmt::format("encryption_pubkeys.{} not valid base64: {}", field_name, bytes.error()));
  if (bytes->size() != required_length)
    return invalid_argument(fmt::format("encryption_pubkeys.{} must be {} raw bytes, got {}",
                                        field_name, required_length, bytes->size()));
  return {};
}

tl::expected<void, FederationError> validate_encryption_pubkeys(const EncryptionPubkeys& keys) {
  if (auto r = validate_encryption_pubkeys("x25519_base64", keys.x25519_base64, kX25519PublicKeySize);
      !r)
    return r;
  return validate_encryption_pubkeys("ml_kem_768_base64", keys.ml_kem_768_base64,
                                     kMlKem768EncapsulationKeySize);
}

common::json::Value PeerMetadataRow::to_row_value() const { return common::json::to_value(*this); }

std::string row_hash_peer_metadata(const PeerMetadataRow& row) {
  return row_hash_of_value(row.to_row_value());
}

}  // namespace daskor::directory
