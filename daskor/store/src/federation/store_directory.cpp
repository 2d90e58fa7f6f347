/*
 * Checks the text of an Ed25519 public key and gives a StoreDirectory the database lanes it works
 * on. The key check is a free function that touches neither the directory nor a database.
 */
#include "daskor/store/federation/store_directory.hpp"

#include <sodium.h>

#include <fmt/format.h>

#include "common/encoding.hpp"

namespace daskor::store::federation {

using KeyRecord = FederationDirectory::KeyRecord;
using Attestation = FederationDirectory::Attestation;
using LocalAttestationInput = FederationDirectory::LocalAttestationInput;
using Revocation = FederationDirectory::Revocation;
using EncryptionPubkeys = FederationDirectory::EncryptionPubkeys;
using TrustGrant = FederationDirectory::TrustGrant;
using TrustRow = FederationDirectory::TrustRow;
using TrustClass = FederationDirectory::TrustClass;
using PeerMetadataRow = FederationDirectory::PeerMetadataRow;
using IdentityOccurrence = FederationDirectory::IdentityOccurrence;
using Family = FederationDirectory::Family;
using Community = FederationDirectory::Community;
using IdentityOccurrenceRevocation = FederationDirectory::IdentityOccurrenceRevocation;
using FamilyMembershipRevocation = FederationDirectory::FamilyMembershipRevocation;
using CommunityMembershipRevocation = FederationDirectory::CommunityMembershipRevocation;
using LocationProof = FederationDirectory::LocationProof;
using Organization = FederationDirectory::Organization;
using OrgMembership = FederationDirectory::OrgMembership;
using PartnerRecord = FederationDirectory::PartnerRecord;
using SignedPartnerRecord = FederationDirectory::SignedPartnerRecord;
using Goal = FederationDirectory::Goal;
using TrustFilter = FederationDirectory::TrustFilter;
using GoalsFilter = FederationDirectory::GoalsFilter;
using Since = FederationDirectory::Since;

// Goes from the cheapest test to the dearest: base64, length, then the curve point. Success
// carries no value, so a caller that needs the key bytes decodes the text again. Every refusal is
// InvalidArgument, even when libsodium fails to start.
DirectoryResult<void> parse_ed25519_public_key(std::string_view pubkey_ed25519_base64) {
  auto refused = [](std::string detail) {
    return DirectoryResult<void>(
        common::make_unexpected(FederationError(FederationError::InvalidArgument{std::move(detail)})));
  };
  auto bytes = common::base64_decode(pubkey_ed25519_base64);
  if (!bytes) return refused(fmt::format("public_key_base64 decode: {}", bytes.error()));
  // The point check below takes a bare pointer and reads 32 bytes, so the length must be settled
  // first. A 64-byte value in valid base64 stops here with "got 64, expected 32".
  if (bytes->size() != crypto_core_ed25519_BYTES)
    return refused(
        fmt::format("public_key_base64 wrong length: got {}, expected {}", bytes->size(), crypto_core_ed25519_BYTES));
  // sodium_init returns 0 on the first call and 1 once the library is set up, so repeated calls
  // are fine and only a negative result is a failure.
  if (sodium_init() < 0) return refused("public_key parse: libsodium unavailable");
  // Refuses non-canonical encodings, points off the curve and points of
  // small or mixed order: such a key makes signatures that verify for any
  // message or under several keys.
  if (crypto_core_ed25519_is_valid_point(bytes->data()) != 1)
    return refused("public_key parse: not a point of the prime-order group");
  return {};
}

// A null `listing_lane` makes both members share one lane. The fallback reads the member `lane_`,
// since the parameter `lane` has been moved from; `lane_` must therefore stay declared before
// `listing_lane_`.
StoreDirectory::StoreDirectory(std::shared_ptr<db::DbLane> lane, std::shared_ptr<db::DbLane> listing_lane)
    : lane_(std::move(lane)), listing_lane_(listing_lane ? std::move(listing_lane) : lane_) {}

StoreDirectory::~StoreDirectory() = default;

}  // namespace daskor::store::federation
