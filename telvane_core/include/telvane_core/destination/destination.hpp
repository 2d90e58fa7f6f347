// Destinations and announces. A destination is an addressable endpoint: a
// name (application name and aspects), an optional identity, a direction and
// a type, and for local destinations that use them a list of ratchet keys.
// Its 16-byte hash is SHA-256(name hash || identity hash) truncated (name
// hash alone without an identity).
//
// An announce tells the mesh that a destination is reachable and which keys
// reach it: public key (64) || name hash (10) || random hash (10) ||
// [ratchet public key (32)] || signature (64) || application data. The
// signature covers the destination hash and every field before it plus the
// application data, so nothing in an announce can be changed or moved to
// another destination without the identity's key.
//
// A Destination owns its identity (shared private part, see identity.hpp)
// and its ratchets. It has no lock: the node that owns it is used by one task
// at a time. Parsed announces are plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error_cases.hpp"
#include "common/result.hpp"
#include "telvane_core/identity/identity.hpp"
#include "telvane_core/packet/packet.hpp"
#include "telvane_core/types.hpp"

namespace telvane_core::destination {

using packet::DestinationType;

enum class Direction : std::uint8_t { In = 0x11, Out = 0x12 };

// Whether the node proves packets delivered to a destination.
inline constexpr std::uint8_t PROVE_NONE = 0x21;
inline constexpr std::uint8_t PROVE_APP = 0x22;
inline constexpr std::uint8_t PROVE_ALL = 0x23;

inline constexpr std::uint64_t kDefaultRatchetIntervalMs = 1'800'000;
inline constexpr std::size_t kDefaultRetainedRatchets = 512;

inline constexpr std::size_t kNameHashSize = 10;
inline constexpr std::size_t kRandomHashSize = 10;
inline constexpr std::size_t kRatchetKeySize = 32;
// Public key, name hash, random hash, signature.
inline constexpr std::size_t kAnnounceMinSize = 148;
inline constexpr std::size_t kAnnounceMinSizeWithRatchet = kAnnounceMinSize + kRatchetKeySize;

using NameHash = Hash10;
using RandomHash = Hash10;

enum class DestinationErrorKind : std::uint8_t {
  PlainWithIdentity,
  OutboundWithoutIdentity,
  NoIdentity,
  RatchetRequired,
  DecryptionFailed,
  EncryptionFailed,
  RatchetsOnOutbound,
  InvalidRatchetData,
  RatchetSignatureInvalid,
};

namespace destination_error {
using PlainWithIdentity =
    FixedCase<DestinationErrorKind::PlainWithIdentity, "PLAIN destination type cannot hold an identity">;
using OutboundWithoutIdentity =
    FixedCase<DestinationErrorKind::OutboundWithoutIdentity, "Outbound SINGLE/GROUP destinations require an identity">;
using NoIdentity = FixedCase<DestinationErrorKind::NoIdentity, "Operation requires an identity">;
using RatchetRequired =
    FixedCase<DestinationErrorKind::RatchetRequired, "Ratchets are required but no ratchet was used">;
using DecryptionFailed = FixedCase<DestinationErrorKind::DecryptionFailed, "Decryption failed">;
using EncryptionFailed = FixedCase<DestinationErrorKind::EncryptionFailed, "Encryption failed">;
using RatchetsOnOutbound =
    FixedCase<DestinationErrorKind::RatchetsOnOutbound, "Cannot enable ratchets on OUT destination">;
using InvalidRatchetData = FixedCase<DestinationErrorKind::InvalidRatchetData, "Invalid serialized ratchet data">;
using RatchetSignatureInvalid =
    FixedCase<DestinationErrorKind::RatchetSignatureInvalid, "Ed25519 signature verification failed">;
}  // namespace destination_error

class DestinationError
    : public common::ErrorCases<destination_error::PlainWithIdentity, destination_error::OutboundWithoutIdentity,
                                destination_error::NoIdentity, destination_error::RatchetRequired,
                                destination_error::DecryptionFailed, destination_error::EncryptionFailed,
                                destination_error::RatchetsOnOutbound, destination_error::InvalidRatchetData,
                                destination_error::RatchetSignatureInvalid> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

enum class AnnounceErrorKind : std::uint8_t {
  PayloadTooShort,
  NotAnnounce,
  InvalidPublicKey,
  InvalidSignature,
  HashMismatch,
  SigningFailed,
  NoIdentity,
  WrongDirection,
  OnlySingleCanAnnounce,
  PacketTooLarge,
  DestinationNotFound,
};

namespace announce_error {
using PayloadTooShort = FixedCase<AnnounceErrorKind::PayloadTooShort, "Announce payload too short">;
using NotAnnounce = FixedCase<AnnounceErrorKind::NotAnnounce, "Not an announce packet">;
using InvalidPublicKey = FixedCase<AnnounceErrorKind::InvalidPublicKey, "Invalid public key in announce">;
using InvalidSignature = FixedCase<AnnounceErrorKind::InvalidSignature, "Signature verification failed">;
using HashMismatch = FixedCase<AnnounceErrorKind::HashMismatch, "Destination hash mismatch">;
using SigningFailed = FixedCase<AnnounceErrorKind::SigningFailed, "Failed to sign announce">;
using NoIdentity = FixedCase<AnnounceErrorKind::NoIdentity, "Destination has no identity">;
using WrongDirection = FixedCase<AnnounceErrorKind::WrongDirection, "OUT destinations cannot announce">;
using OnlySingleCanAnnounce =
    FixedCase<AnnounceErrorKind::OnlySingleCanAnnounce, "Only SINGLE destinations can announce">;
using PacketTooLarge = FixedCase<AnnounceErrorKind::PacketTooLarge, "Announce packet too large for MTU">;
using DestinationNotFound =
    FixedCase<AnnounceErrorKind::DestinationNotFound, "Destination not registered on this node">;
}  // namespace announce_error

class AnnounceError
    : public common::ErrorCases<announce_error::PayloadTooShort, announce_error::NotAnnounce,
                                announce_error::InvalidPublicKey, announce_error::InvalidSignature,
                                announce_error::HashMismatch, announce_error::SigningFailed, announce_error::NoIdentity,
                                announce_error::WrongDirection, announce_error::OnlySingleCanAnnounce,
                                announce_error::PacketTooLarge, announce_error::DestinationNotFound> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

// SHA-256 over the full name (app, then "." and each aspect), first 10 bytes.
NameHash name_hash(std::string_view app_name, std::span<const std::string> aspects);
// The hash of a destination without identity (PLAIN): SHA-256 over the name
// hash alone, first 16 bytes.
DestinationHash destination_hash(std::string_view app_name, std::span<const std::string> aspects);
// SHA-256(name hash || identity hash), first 16 bytes.
DestinationHash destination_hash(const NameHash& name, const Hash16& identity_hash);

class Destination {
 public:
  // Named `create` (not `new`, a C++ keyword). A PLAIN destination cannot
  // hold an identity; OUT SINGLE and GROUP destinations need one.
  static common::Result<Destination, DestinationError> create(std::optional<identity::Identity> identity,
                                                              Direction direction, DestinationType type,
                                                              std::string_view app_name,
                                                              std::span<const std::string> aspects);

  const std::optional<identity::Identity>& identity() const noexcept { return identity_; }
  const DestinationHash& hash() const noexcept { return hash_; }
  const NameHash& name_hash() const noexcept { return name_hash_; }
  Direction direction() const noexcept { return direction_; }
  DestinationType type() const noexcept { return type_; }

  // Ratchets, newest first.
  const std::vector<identity::Ratchet>& ratchets() const noexcept { return ratchets_; }
  bool ratchets_enabled() const noexcept { return ratchets_enabled_; }
  // Refused on OUT destinations, whose keys are the peer's.
  common::Result<void, DestinationError> set_ratchets_enabled(bool enabled);
  bool enforce_ratchets() const noexcept { return enforce_ratchets_; }
  void set_enforce_ratchets(bool enforce) noexcept { enforce_ratchets_ = enforce; }
  // Set when a rotation changed the list; the node saves it and clears this.
  bool ratchets_changed() const noexcept { return ratchets_changed_; }
  void clear_ratchets_changed() noexcept { ratchets_changed_ = false; }
  std::uint64_t last_ratchet_rotation_ms() const noexcept { return last_ratchet_rotation_ms_; }
  void set_last_ratchet_rotation_ms(std::uint64_t ms) noexcept { last_ratchet_rotation_ms_ = ms; }

  // Settings the node keeps on its registered destinations.
  std::uint64_t ratchet_interval_ms = kDefaultRatchetIntervalMs;
  std::size_t retained_ratchets = kDefaultRetainedRatchets;
  std::uint8_t proof_strategy = PROVE_NONE;
  // Whether link requests to this destination are taken up.
  bool accepts_links = true;
  // The application data of the announces the node makes of this
  // destination on its own (on an interface that came up, in answer to a
  // path request): those announces stand for the destination as much as the
  // application's, so a peer that hears only them must learn the same.
  // Replaced by each announce the application makes with application data.
  Bytes announce_app_data;

  // Decrypts a payload addressed to this destination (ratchets first, then
  // the identity key); refuses one that used no ratchet while ratchets are
  // enforced.
  common::Result<Bytes, DestinationError> decrypt(ByteView payload) const;

  // The announce packet; rotates a new ratchet in first when ratchets are
  // enabled and the interval has passed since the last rotation.
  common::Result<packet::Packet, AnnounceError> announce(std::optional<ByteView> app_data, RandomSource& random,
                                                         std::uint64_t now_ms);

  // The announce payload (see the header comment), signed by `identity`.
  static common::Result<Bytes, AnnounceError> build_announce_data(
      const identity::Identity& identity, const DestinationHash& destination_hash, const NameHash& name_hash,
      const std::optional<identity::X25519Key>& ratchet_public_key, std::optional<ByteView> app_data,
      RandomSource& random, std::uint64_t now_ms);

  // The signed ratchet file body (MessagePack map of "signature" and
  // "ratchets"), or nothing without an identity or when signing fails.
  std::optional<Bytes> serialize_ratchets() const;
  // Replaces the ratchet list with the one in a ratchet file body whose
  // signature verifies under this destination's identity; returns the count.
  // On any failure the destination is unchanged.
  common::Result<std::size_t, DestinationError> load_ratchets(ByteView body);

 private:
  Destination() = default;
  // Puts a new ratchet in front when the interval has passed.
  void rotate_ratchet_if_due(RandomSource& random, std::uint64_t now_ms);

  std::optional<identity::Identity> identity_;
  DestinationHash hash_;
  NameHash name_hash_{};
  Direction direction_ = Direction::In;
  DestinationType type_ = DestinationType::Single;
  std::vector<identity::Ratchet> ratchets_;
  std::uint64_t last_ratchet_rotation_ms_ = 0;
  bool enforce_ratchets_ = false;
  bool ratchets_enabled_ = false;
  bool ratchets_changed_ = false;
};

// A parsed announce, not yet validated.
struct ReceivedAnnounce {
  DestinationHash destination_hash;
  identity::PublicKeyBytes public_key{};
  NameHash name_hash{};
  RandomHash random_hash{};
  std::optional<identity::X25519Key> ratchet;
  identity::Signature signature{};
  Bytes app_data;

  // Lists destination_hash, has_ratchet and app_data_len.
  std::string debug_string() const;
};

// The bytes an announce signature covers: destination hash, public key, name
// hash, random hash, the ratchet key when present, application data.
Bytes announce_signed_data(const DestinationHash& destination_hash, ByteView public_key, const NameHash& name_hash,
                           const RandomHash& random_hash, const std::optional<identity::X25519Key>& ratchet,
                           ByteView app_data);

// Splits an announce packet's payload; the ratchet is present exactly when
// the context flag is set.
common::Result<ReceivedAnnounce, AnnounceError> parse_announce(const packet::Packet& packet);
// The destination hash must follow from the name hash and the public key,
// and the signature must verify.
common::Result<void, AnnounceError> validate_announce(const ReceivedAnnounce& announce);
common::Result<void, AnnounceError> verify_announce_signature(const ReceivedAnnounce& announce);

// The emission time (whole seconds) carried in bytes 5..10 of a random hash.
std::uint64_t emission_time(const RandomHash& random_hash) noexcept;
// The largest emission time among the random hashes (0 for none).
std::uint64_t latest_emission_time(std::span<const RandomHash> random_hashes) noexcept;

}  // namespace telvane_core::destination
