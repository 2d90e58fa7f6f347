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

common::json::Value PeerMetadataRow::to_row_value() const { return common::json::to_value(*this); }

std::string row_hash_peer_metadata(const PeerMetadataRow& row) { return row_hash_of_value(row.to_row_value()); }

}  // namespace daskor::directory
