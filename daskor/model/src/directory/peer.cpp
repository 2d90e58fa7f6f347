/*
 * Builds the key row for a peer an operator adds by hand, checks the payload of such a request,
 * and hashes peer metadata rows.
 */
#include "daskor/directory/peer.hpp"

#include <fmt/format.h>

#include "directory/invalid_argument.hpp"

#include "common/encoding.hpp"
#include "daskor/directory/row_hash.hpp"

namespace daskor::directory {

namespace {

constexpr std::string_view kOperatorMarker = "peer_added_by_operator";

common::json::Value operator_envelope() {
  common::json::Object envelope;
  envelope.insert_or_assign(std::string(kOperatorMarker), common::json::Value(true));
  return common::json::Value(std::move(envelope));
}

}  // namespace

KeyRecord operator_peer_key_row(std::string key_id, std::string pubkey_ed25519_base64, std::string identity_type,
                                common::UtcTime now) {
  KeyRecord key;
  key.key_id = std::move(key_id);
  key.pubkey_ed25519_base64 = std::move(pubkey_ed25519_base64);
  key.algorithm = "hybrid";
  key.identity_type = std::move(identity_type);
  // Read from key.key_id because the parameter has been moved from. The row names itself as
  // identity and as scrub key, which makes it count as self-signed in the key chain checks.
  key.identity_ref = key.key_id;
  key.valid_from = now;
  key.registration_envelope = operator_envelope();
  // No content is hashed here; the field gets a fixed text as long as a SHA-256 digest in hex.
  key.original_content_hash = std::string(64, '0');
  key.scrub_key_id = key.key_id;
  key.scrub_timestamp = now;
  return key;
}

// Reports the first empty member only, and tests for nothing beyond emptiness: the key's base64 is
// not decoded.
tl::expected<void, FederationError> AddPeerRecordPayload::validate() const {
  if (key_id.empty()) return invalid_argument("key_id must be non-empty");
  if (pubkey_ed25519_base64.empty()) return invalid_argument("pubkey_ed25519_base64 must be non-empty");
  if (identity_type.empty()) return invalid_argument("identity_type must be non-empty");
  return {};
}

common::json::Value PeerMetadataRow::to_row_value() const { return common::json::to_value(*this); }

std::string row_hash_peer_metadata(const PeerMetadataRow& row) { return row_hash_of_value(row.to_row_value()); }

}  // namespace daskor::directory
