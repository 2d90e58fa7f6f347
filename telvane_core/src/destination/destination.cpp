/*
 * Names mesh destinations, builds and checks the signed announces that make them known, and keeps
 * the rolling ratchet keys a destination decrypts with. A name is hashed to 10 bytes, and that
 * hash together with the identity's hash gives the 16-byte address. Sending goes through
 * announce(), which may rotate the ratchets, and then build_announce_data(); on receipt
 * parse_announce() splits the payload and validate_announce() checks it, both sides signing over
 * the bytes announce_signed_data() lays out. The ratchet list, newest first, is shared by
 * rotation, announcing, decryption and the signed body that serialize_ratchets() writes and
 * load_ratchets() reads.
 */
#include "telvane_core/destination/destination.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "common/log.hpp"
#include "crypto/primitives.hpp"
#include "crypto/sha.hpp"

namespace telvane_core::destination {

namespace {

constexpr std::string_view kDestinationLog = "telvane_core::destination";
// Byte offsets in an announce payload: a 64-byte public key, a 10-byte name hash and a 10-byte
// random hash, placed the same with or without a ratchet. From 84 on the layout varies: with a
// 32-byte ratchet the 64-byte signature starts at 116 and the application data at 180, without one
// they start at 84 and 148.
constexpr std::size_t kAnnouncePublicKeyOffset = 0;
constexpr std::size_t kAnnounceNameHashOffset = 64;
constexpr std::size_t kAnnounceRandomHashOffset = 74;
constexpr std::size_t kAnnounceRatchetOffset = 84;
// The 10-byte random hash has two halves of this width: bytes 0 to 4 are random, bytes 5 to 9 hold
// the emission time.
constexpr std::size_t kEmissionTimeBytes = 5;

common::unexpected<AnnounceError> announce_failure(AnnounceError error) {
  return common::unexpected<AnnounceError>(error);
}
common::unexpected<DestinationError> destination_failure(DestinationError error) {
  return common::unexpected<DestinationError>(error);
}

// The caller must have checked that `bytes` holds at least N bytes, since nothing here does.
template <std::size_t N>
std::array<std::uint8_t, N> take_array(ByteView bytes) {
  std::array<std::uint8_t, N> out{};
  std::copy_n(bytes.begin(), N, out.begin());
  return out;
}

void append(Bytes& out, ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// Big-endian, the order MessagePack lengths use: 0x1234 with width 2 appends 0x12, then 0x34. Bits
// beyond `width` bytes are dropped, so callers pick the width from the value first.
void append_be(Bytes& out, std::uint64_t value, std::size_t width) {
  for (std::size_t i = width; i-- > 0;) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// ---- the ratchet file body: the small MessagePack subset it is written in ----

constexpr std::string_view kSignatureKey = "signature";
constexpr std::string_view kRatchetsKey = "ratchets";

// Reads the fixed shapes the ratchet file uses, refusing anything else; every
// length is checked against what is left before it is used.
class RatchetBodyReader {
 public:
  explicit RatchetBodyReader(ByteView bytes) : bytes_(bytes) {}

  std::optional<std::uint8_t> byte() {
    if (at_ >= bytes_.size()) return std::nullopt;
    return bytes_[at_++];
  }
  std::optional<std::uint64_t> be(std::size_t width) {
    if (bytes_.size() - at_ < width) return std::nullopt;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value = (value << 8) | bytes_[at_++];
    return value;
  }
  std::optional<ByteView> take(std::uint64_t length) {
    // at_ stays at or below bytes_.size(), so this subtraction cannot wrap, whereas at_ + length
    // could for a length near the 64-bit limit.
    if (bytes_.size() - at_ < length) return std::nullopt;
    const ByteView out = bytes_.subspan(at_, static_cast<std::size_t>(length));
    at_ += static_cast<std::size_t>(length);
    return out;
  }
  // fixstr, str 8 or str 16.
  std::optional<std::string_view> str() {
    const auto marker = byte();
    if (!marker) return std::nullopt;
    std::optional<std::uint64_t> length;
    // The top three bits mark a fixstr and the low five hold its length: 0xA9 announces 9
    // characters, as for "signature".
    if ((*marker & 0xE0) == 0xA0) {
      length = *marker & 0x1F;
    } else if (*marker == 0xD9) {
      length = be(1);
    } else if (*marker == 0xDA) {
      length = be(2);
    }
    // An unknown marker leaves the length empty and ends here, as does a length field cut off by
    // the end of the data.
    if (!length) return std::nullopt;
    const auto text = take(*length);
    if (!text) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(text->data()), text->size());
  }
  // bin 8, 16 or 32.
  std::optional<ByteView> bin() {
    const auto marker = byte();
    if (!marker) return std::nullopt;
    std::optional<std::uint64_t> length;
    if (*marker == 0xC4) {
      length = be(1);
    } else if (*marker == 0xC5) {
      length = be(2);
    } else if (*marker == 0xC6) {
      length = be(4);
    }
    if (!length) return std::nullopt;
    return take(*length);
  }
  // fixarray, array 16 or array 32: the element count.
  std::optional<std::uint64_t> array_header() {
    const auto marker = byte();
    if (!marker) return std::nullopt;
    if ((*marker & 0xF0) == 0x90) return *marker & 0x0F;
    if (*marker == 0xDC) return be(2);
    if (*marker == 0xDD) return be(4);
    return std::nullopt;
  }

 private:
  ByteView bytes_;
  std::size_t at_ = 0;
};

Bytes pack_ratchet_list(const std::vector<identity::Ratchet>& ratchets) {
  Bytes packed;
  // Room for the largest header and 34 bytes per ratchet, so the buffer does not reallocate while
  // it fills. A reallocation would free a block still holding private keys, out of reach of the
  // wipe in serialize_ratchets().
  packed.reserve(5 + ratchets.size() * (2 + kRatchetKeySize));
  // The shortest header that fits the count: three ratchets give 0x93 and 1 + 3 * 34 = 103 bytes
  // in total, while sixteen need 0xDC 0x00 0x10.
  if (ratchets.size() <= 15) {
    packed.push_back(static_cast<std::uint8_t>(0x90 | ratchets.size()));
  } else if (ratchets.size() <= 0xFFFF) {
    packed.push_back(0xDC);
    append_be(packed, ratchets.size(), 2);
  } else {
    packed.push_back(0xDD);
    append_be(packed, ratchets.size(), 4);
  }
  for (const auto& ratchet : ratchets) {
    packed.push_back(0xC4);
    packed.push_back(static_cast<std::uint8_t>(kRatchetKeySize));
    append(packed, ratchet.private_key.view());
  }
  return packed;
}

// Holds for texts of up to 31 bytes, as a longer length would spill into the marker bits. The two
// keys written with it have 9 and 8.
void append_fixstr(Bytes& out, std::string_view text) {
  out.push_back(static_cast<std::uint8_t>(0xA0 | text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

}  // namespace

std::string DestinationError::message() const { return common::case_message(*this); }
std::string AnnounceError::message() const { return common::case_message(*this); }

// Joins the parts with dots, so "app" with the aspects "a" and "b" hashes "app.a.b", and keeps the
// first 10 bytes of the digest.
NameHash name_hash(std::string_view app_name, std::span<const std::string> aspects) {
  std::string full(app_name);
  for (const auto& aspect : aspects) {
    full += '.';
    full += aspect;
  }
  return take_array<kNameHashSize>(crypto::sha256(std::string_view(full)));
}

// The address of a destination without an identity: the name hash is hashed once more on its own,
// as create() does in that case.
DestinationHash destination_hash(std::string_view app_name, std::span<const std::string> aspects) {
  const NameHash name = name_hash(app_name, aspects);
  // A SHA-256 digest has 32 bytes, so from_prefix finds its 16 and the dereference holds.
  return *DestinationHash::from_prefix(crypto::sha256(ByteView(name)));
}

DestinationHash destination_hash(const NameHash& name, const Hash16& identity_hash) {
  crypto::Sha256 hasher;
  hasher.update(name).update(identity_hash);
  return *DestinationHash::from_prefix(hasher.finish());
}

common::Result<Destination, DestinationError> Destination::create(std::optional<identity::Identity> identity,
                                                                  Direction direction, DestinationType type,
                                                                  std::string_view app_name,
                                                                  std::span<const std::string> aspects) {
  if (type == DestinationType::Plain && identity) return destination_failure(destination_error::PlainWithIdentity{});
  // An inbound destination may lack an identity whatever its type. Its address then rests on the
  // name alone, and announce() and decrypt() refuse it.
  if (direction == Direction::Out && !identity && type != DestinationType::Plain) {
    return destination_failure(destination_error::OutboundWithoutIdentity{});
  }
  Destination destination;
  destination.name_hash_ = destination::name_hash(app_name, aspects);
  // Needs name_hash_ set just above, and must read the identity's hash before the identity is
  // moved away below.
  destination.hash_ = identity ? destination_hash(destination.name_hash_, identity->hash())
                               : *DestinationHash::from_prefix(crypto::sha256(ByteView(destination.name_hash_)));
  destination.identity_ = std::move(identity);
  destination.direction_ = direction;
  destination.type_ = type;
  return destination;
}

common::Result<void, DestinationError> Destination::set_ratchets_enabled(bool enabled) {
  if (enabled && direction_ == Direction::Out) return destination_failure(destination_error::RatchetsOnOutbound{});
  // Switching off stops rotation and leaves the ratchet out of announces, but the held list stays
  // and decrypt() still tries it, so packets sent to an earlier ratchet can be opened.
  ratchets_enabled_ = enabled;
  return {};
}

common::Result<Bytes, DestinationError> Destination::decrypt(ByteView payload) const {
  if (!identity_) return destination_failure(destination_error::NoIdentity{});
  // Tries the ratchets in list order, newest first, and then, as `true` allows, the identity's
  // long-term key.
  auto decrypted = identity_->decrypt(payload, ratchets_, true);
  if (!decrypted) {
    switch (decrypted.error().kind()) {
      case identity::IdentityErrorKind::EncryptionFailed:
        return destination_failure(destination_error::EncryptionFailed{});
      case identity::IdentityErrorKind::NoPrivateKey: return destination_failure(destination_error::NoIdentity{});
      default: return destination_failure(destination_error::DecryptionFailed{});
    }
  }
  // An empty ratchet id means the long-term key opened the packet. Under enforcement the plaintext
  // is wiped before the refusal, so it does not linger in freed memory.
  if (enforce_ratchets_ && !decrypted->ratchet_id) {
    crypto::secure_wipe(decrypted->plaintext);
    VLOG_DEBUG(kDestinationLog, "Packet rejected: ratchet enforcement active, packet encrypted without ratchet key");
    return destination_failure(destination_error::RatchetRequired{});
  }
  return std::move(decrypted->plaintext);
}

void Destination::rotate_ratchet_if_due(RandomSource& random, std::uint64_t now_ms) {
  // A wall clock that stepped back counts as no time elapsed. Plain unsigned subtraction would
  // wrap to a huge interval and force a rotation.
  const std::uint64_t elapsed = now_ms >= last_ratchet_rotation_ms_ ? now_ms - last_ratchet_rotation_ms_ : 0;
  if (elapsed < ratchet_interval_ms) return;
  const std::size_t held = ratchets_.size();
  // The new key goes to the front because announce() publishes front() and decrypt() tries the
  // list from there.
  ratchets_.insert(ratchets_.begin(), identity::Ratchet::generate(random, now_ms));
  last_ratchet_rotation_ms_ = now_ms;
  ratchets_changed_ = true;
  // `held` is the count before the insertion, so the list is longer than the limit here and resize
  // only cuts. With a limit of 3 and 3 held, it grows to 4 and loses the oldest at the back.
  if (held >= retained_ratchets) ratchets_.resize(retained_ratchets);
}

common::Result<packet::Packet, AnnounceError> Destination::announce(std::optional<ByteView> app_data,
                                                                    RandomSource& random, std::uint64_t now_ms) {
  if (type_ != DestinationType::Single) return announce_failure(announce_error::OnlySingleCanAnnounce{});
  if (direction_ != Direction::In) return announce_failure(announce_error::WrongDirection{});
  if (!identity_) return announce_failure(announce_error::NoIdentity{});
  // Rotation must come before front() is read, so that the announce carries the newest key, whose
  // private half is already in the list when replies arrive.
  if (ratchets_enabled_) rotate_ratchet_if_due(random, now_ms);
  std::optional<identity::X25519Key> ratchet_key;
  if (ratchets_enabled_ && !ratchets_.empty()) ratchet_key = ratchets_.front().public_key;

  auto data = build_announce_data(*identity_, hash_, name_hash_, ratchet_key, app_data, random, now_ms);
  if (!data) return announce_failure(data.error());
  packet::Packet announce;
  announce.packet_type = packet::PacketType::Announce;
  announce.destination_type = type_;
  // Tells parse_announce() whether 32 ratchet bytes sit before the signature; a wrong flag would
  // shift the fields after them.
  announce.context_flag = ratchet_key ? 1 : 0;
  announce.destination_hash = hash_;
  announce.data =
      data->size() <= packet::MDU ? packet::PacketData::inline_copy(*data) : packet::PacketData::heap(std::move(*data));
  return announce;
}

common::Result<Bytes, AnnounceError> Destination::build_announce_data(
    const identity::Identity& identity, const DestinationHash& destination_hash, const NameHash& name_hash,
    const std::optional<identity::X25519Key>& ratchet_public_key, std::optional<ByteView> app_data,
    RandomSource& random, std::uint64_t now_ms) {
  const identity::PublicKeyBytes public_key = identity.public_key_bytes();
  std::array<std::uint8_t, 16> fresh{};
  // The 16 fresh bytes are not sent as they are: they are hashed, and the first 5 bytes of the
  // digest go into the random hash.
  random.fill(fresh);
  RandomHash random_hash{};
  const auto digest = crypto::sha256(ByteView(fresh));
  std::copy_n(digest.begin(), kEmissionTimeBytes, random_hash.begin());
  const std::uint64_t seconds = now_ms / 1000;
  // Writes whole seconds in big-endian order, as emission_time() reads them: 1700000000000 ms is
  // 1700000000 s, or 0x6553F100, stored as 00 65 53 F1 00.
  for (std::size_t i = 0; i < kEmissionTimeBytes; ++i) {
    random_hash[kEmissionTimeBytes + i] = static_cast<std::uint8_t>(seconds >> (8 * (kEmissionTimeBytes - 1 - i)));
  }
  const ByteView extra = app_data.value_or(ByteView{});
  // The destination hash is signed but not put in the payload, since the receiver takes it from
  // the packet header. An announce moved to another address therefore fails its signature.
  const auto signature = identity.sign(
      announce_signed_data(destination_hash, public_key, name_hash, random_hash, ratchet_public_key, extra));
  if (!signature) return announce_failure(announce_error::SigningFailed{});

  Bytes payload;
  payload.reserve(kAnnounceMinSizeWithRatchet + extra.size());
  append(payload, public_key);
  append(payload, name_hash);
  append(payload, random_hash);
  if (ratchet_public_key) append(payload, *ratchet_public_key);
  append(payload, *signature);
  append(payload, extra);
  return payload;
}

// Writes a two-entry map: the signature, then the packed list as one binary value. The signature
// covers exactly those packed bytes, and the returned body holds the private keys in clear.
std::optional<Bytes> Destination::serialize_ratchets() const {
  if (!identity_) return std::nullopt;
  Bytes packed = pack_ratchet_list(ratchets_);
  crypto::WipeOnExit wipe_packed(packed);
  const auto signature = identity_->sign(packed);
  if (!signature) return std::nullopt;

  Bytes body;
  // Map marker, both keys, both binary headers and the 64-byte signature take at most 91 bytes on
  // top of the list.
  body.reserve(packed.size() + 96);
  body.push_back(0x82);
  append_fixstr(body, kSignatureKey);
  body.push_back(0xC4);
  body.push_back(static_cast<std::uint8_t>(signature->size()));
  append(body, *signature);
  append_fixstr(body, kRatchetsKey);
  // With 34 bytes per ratchet, 1927 of them pack into 65521 bytes and still fit the 16-bit length;
  // 1928 need 65555 and the 32-bit form.
  if (packed.size() <= 0xFFFF) {
    body.push_back(0xC5);
    append_be(body, packed.size(), 2);
  } else {
    body.push_back(0xC6);
    append_be(body, packed.size(), 4);
  }
  append(body, packed);
  return body;
}

// Replaces the held ratchets with those of a stored body. The signature is checked before the list
// is decoded, and members change only after the last entry has been read, so a failure leaves the
// destination as it was.
common::Result<std::size_t, DestinationError> Destination::load_ratchets(ByteView body) {
  if (!identity_) return destination_failure(destination_error::NoIdentity{});
  const auto invalid = [] { return destination_failure(destination_error::InvalidRatchetData{}); };
  RatchetBodyReader reader(body);
  if (reader.byte() != std::optional<std::uint8_t>(0x82)) return invalid();
  std::optional<ByteView> signature;
  std::optional<ByteView> packed;
  for (int entry = 0; entry < 2; ++entry) {
    const auto key = reader.str();
    if (!key) return invalid();
    // An unknown key also selects `packed` here, but the next line refuses it before the slot is
    // written. The same line refuses a repeated key, so after two passes both slots are filled, in
    // whichever order the entries came.
    auto& slot = *key == kSignatureKey ? signature : packed;
    if ((*key != kSignatureKey && *key != kRatchetsKey) || slot) return invalid();
    slot = reader.bin();
    if (!slot) return invalid();
  }
  if (signature->size() != identity::kSignatureSize || !identity_->verify(*packed, *signature)) {
    return destination_failure(destination_error::RatchetSignatureInvalid{});
  }

  RatchetBodyReader list(*packed);
  const auto count = list.array_header();
  if (!count) return invalid();
  std::vector<identity::Ratchet> loaded;
  // The count comes from the data, so no memory is reserved from it; a count larger than the list
  // fails at the first missing entry.
  for (std::uint64_t i = 0; i < *count; ++i) {
    const auto key = list.bin();
    if (!key || key->size() != kRatchetKeySize) return invalid();
    // The body stores no creation time, so loaded ratchets get 0.
    loaded.push_back(identity::Ratchet::from_private_key(std::span<const std::uint8_t, 32>(key->data(), 32), 0));
  }
  ratchets_ = std::move(loaded);
  // The held list now matches the stored body, so there is nothing new to save.
  ratchets_changed_ = false;
  if (!ratchets_.empty()) ratchets_enabled_ = true;
  return ratchets_.size();
}

std::string ReceivedAnnounce::debug_string() const {
  return fmt::format("ReceivedAnnounce {{ destination_hash: {}, has_ratchet: {}, app_data_len: {} }}",
                     destination_hash.debug_string(), ratchet.has_value(), app_data.size());
}

// The one definition of what an announce signature covers. build_announce_data() and
// verify_announce_signature() both call it, so a change of order or content here makes existing
// announces fail to verify.
Bytes announce_signed_data(const DestinationHash& destination_hash, ByteView public_key, const NameHash& name_hash,
                           const RandomHash& random_hash, const std::optional<identity::X25519Key>& ratchet,
                           ByteView app_data) {
  Bytes signed_data;
  signed_data.reserve(DestinationHash::kSize + public_key.size() + 20 + kRatchetKeySize + app_data.size());
  append(signed_data, destination_hash.view());
  append(signed_data, public_key);
  append(signed_data, name_hash);
  append(signed_data, random_hash);
  if (ratchet) append(signed_data, *ratchet);
  append(signed_data, app_data);
  return signed_data;
}

// Splits the payload without judging it: neither the address nor the signature is checked until
// validate_announce().
common::Result<ReceivedAnnounce, AnnounceError> parse_announce(const packet::Packet& packet) {
  if (packet.packet_type != packet::PacketType::Announce) return announce_failure(announce_error::NotAnnounce{});
  const ByteView payload = packet.as_bytes();
  const bool has_ratchet = packet.context_flag != 0;
  // This check covers the fixed-size reads below, which do not test lengths themselves. What
  // follows the signature is application data, possibly empty.
  if (payload.size() < (has_ratchet ? kAnnounceMinSizeWithRatchet : kAnnounceMinSize)) {
    return announce_failure(announce_error::PayloadTooShort{});
  }
  ReceivedAnnounce announce;
  announce.destination_hash = packet.destination_hash;
  announce.public_key = take_array<identity::kPublicKeySize>(payload.subspan(kAnnouncePublicKeyOffset));
  announce.name_hash = take_array<kNameHashSize>(payload.subspan(kAnnounceNameHashOffset));
  announce.random_hash = take_array<kRandomHashSize>(payload.subspan(kAnnounceRandomHashOffset));
  std::size_t at = kAnnounceRatchetOffset;
  if (has_ratchet) {
    announce.ratchet = take_array<kRatchetKeySize>(payload.subspan(at));
    at += kRatchetKeySize;
  }
  announce.signature = take_array<identity::kSignatureSize>(payload.subspan(at));
  at += identity::kSignatureSize;
  announce.app_data.assign(payload.begin() + static_cast<std::ptrdiff_t>(at), payload.end());
  return announce;
}

common::Result<void, AnnounceError> validate_announce(const ReceivedAnnounce& announce) {
  // Hashing the 64 key bytes in one go gives the same result as identity::identity_hash(), which
  // feeds in the two halves in turn.
  const Hash16 identity_hash = take_array<16>(crypto::sha256(ByteView(announce.public_key)));
  // Ties the public key to the address. A valid signature alone shows that the sender holds some
  // key, not that the key belongs to this destination.
  if (destination_hash(announce.name_hash, identity_hash) != announce.destination_hash) {
    return announce_failure(announce_error::HashMismatch{});
  }
  return verify_announce_signature(announce);
}

common::Result<void, AnnounceError> verify_announce_signature(const ReceivedAnnounce& announce) {
  const ByteView public_key(announce.public_key);
  // The first 32 bytes are the X25519 key and the rest the Ed25519 key, the order
  // public_key_bytes() writes.
  const auto identity = identity::Identity::from_key_parts(public_key.first(32), public_key.subspan(32));
  if (!identity) return announce_failure(announce_error::InvalidPublicKey{});
  const Bytes signed_data = announce_signed_data(announce.destination_hash, public_key, announce.name_hash,
                                                 announce.random_hash, announce.ratchet, announce.app_data);
  if (!identity->verify(signed_data, announce.signature)) return announce_failure(announce_error::InvalidSignature{});
  return {};
}

// The last five bytes as a big-endian number of seconds: 00 65 53 F1 00 gives 1700000000.
std::uint64_t emission_time(const RandomHash& random_hash) noexcept {
  std::uint64_t seconds = 0;
  for (std::size_t i = kEmissionTimeBytes; i < kRandomHashSize; ++i) seconds = (seconds << 8) | random_hash[i];
  return seconds;
}

// An empty list gives 0, the same as a hash whose time bytes are zero.
std::uint64_t latest_emission_time(std::span<const RandomHash> random_hashes) noexcept {
  std::uint64_t latest = 0;
  for (const auto& random_hash : random_hashes) latest = std::max(latest, emission_time(random_hash));
  return latest;
}

}  // namespace telvane_core::destination
