// Destinations, announces and ratchets.
#include <gtest/gtest.h>

#include "common/log.hpp"
#include "crypto/sha.hpp"
#include "telvane_core/destination/destination.hpp"
#include "telvane_test_support.hpp"

namespace telvane_core::destination {
namespace test_destination {

using identity::Identity;
using test_support::FakeClock;
using test_support::hex;
using test_support::SeededRandom;

// name_hash joins these to the app name with dots, so "app" with this list hashes the text
// "app.a.b". Changing a value or the order changes the expected text in NameAndDestinationHashes.
const std::vector<std::string> kAspects = {"a", "b"};

// An inbound Single destination with a full identity, which is the combination that may announce.
// Members are built in the order they are declared: the identity draws its keys from random, and
// local is created from the identity, so moving one above the other would use an object that does
// not exist yet.
class DestinationTest : public testing::Test {
 protected:
  SeededRandom random{11};
  FakeClock clock;
  Identity identity = Identity::generate(random);
  // Dereferenced unchecked; IdentityRulesPerType asserts that this same combination is accepted.
  Destination local = *Destination::create(identity, Direction::In, DestinationType::Single, "app", kAspects);

  // Sends an announce through pack, unpack and parse, so a test sees what a receiver would get and
  // not the packet object the sender built. The call can change local, because an announce rotates
  // the ratchet when one is due. The checks are EXPECT because gtest's ASSERT macros need a
  // function that returns void.
  ReceivedAnnounce announced(std::optional<ByteView> app_data = std::nullopt) {
    const auto packet = local.announce(app_data, random, clock.now_ms);
    EXPECT_TRUE(packet);
    const auto wire = Packet::unpack(*packet->pack());
    EXPECT_TRUE(wire);
    auto parsed = parse_announce(*wire);
    EXPECT_TRUE(parsed);
    return *parsed;
  }
  using Packet = packet::Packet;
};

TEST(DestinationNames, NameAndDestinationHashes) {
  // With no aspects there is no trailing dot: the hashed text is just "app", cut to the first 10
  // bytes of the digest.
  EXPECT_EQ(hex(name_hash("app", {})), hex(ByteView(crypto::sha256(std::string_view("app"))).first(10)));
  const auto name = name_hash("app", kAspects);
  EXPECT_EQ(hex(name), hex(ByteView(crypto::sha256(std::string_view("app.a.b"))).first(10)));

  // A Plain destination has no identity, so its hash is SHA-256 over the 10 bytes of the name hash
  // alone, cut to 16. It is the digest that goes in, not the dotted text.
  const auto plain = Destination::create(std::nullopt, Direction::Out, DestinationType::Plain, "app", kAspects);
  ASSERT_TRUE(plain);
  EXPECT_EQ(hex(plain->hash().view()), hex(ByteView(crypto::sha256(ByteView(name))).first(16)));
  EXPECT_EQ(plain->hash(), destination_hash("app", kAspects));
}

// Plain refuses an identity, while Single and Group refuse to be outbound without one. Inbound
// Single without an identity can be created; WhoMayAnnounceInCheckOrder depends on that.
TEST(DestinationCreate, IdentityRulesPerType) {
  SeededRandom random(3);
  const Identity identity = Identity::generate(random);
  EXPECT_EQ(fmt::format("{}", Destination::create(identity, Direction::In, DestinationType::Plain, "x", {}).error()),
            "PLAIN destination type cannot hold an identity");
  for (const auto type : {DestinationType::Single, DestinationType::Group}) {
    EXPECT_EQ(Destination::create(std::nullopt, Direction::Out, type, "x", {}).error().kind(),
              DestinationErrorKind::OutboundWithoutIdentity);
  }
  const auto single = Destination::create(identity, Direction::In, DestinationType::Single, "app", kAspects);
  ASSERT_TRUE(single);
  // With an identity, the hash covers 10 bytes of name hash followed by 16 bytes of identity hash,
  // in that order. Two identities using the same name therefore get different destinations.
  crypto::Sha256 hasher;
  hasher.update(name_hash("app", kAspects)).update(identity.hash());
  EXPECT_EQ(hex(single->hash().view()), hex(ByteView(hasher.finish()).first(16)));
  EXPECT_EQ(single->proof_strategy, PROVE_NONE);
  EXPECT_FALSE(single->ratchets_enabled());
  // Zero means no rotation so far, which is what makes the first announce with ratchets enabled
  // create one.
  EXPECT_EQ(single->last_ratchet_rotation_ms(), 0u);
}

TEST_F(DestinationTest, AnnounceRoundTripAndSizes) {
  const auto packet = local.announce(std::nullopt, random, clock.now_ms);
  ASSERT_TRUE(packet);
  // 64 bytes of public key, 10 of name hash, 10 of random hash and 64 of signature make 148; there
  // is no app data here.
  EXPECT_EQ(packet->as_bytes().size(), 148u);
  // A ratchet would add the context flag, bit 0x20, giving the 0x21 seen in
  // RatchetsRotateOnTheirInterval.
  EXPECT_EQ(packet->flags(), 0x01);
  EXPECT_EQ(packet->destination_hash, local.hash());

  const Bytes app_data = {9, 8, 7};
  const ReceivedAnnounce announce = announced(app_data);
  EXPECT_EQ(announce.destination_hash, local.hash());
  EXPECT_EQ(hex(announce.public_key), hex(identity.public_key_bytes()));
  EXPECT_EQ(hex(announce.name_hash), hex(local.name_hash()));
  EXPECT_EQ(announce.app_data, app_data);
  EXPECT_FALSE(announce.ratchet);
  // The announce carries its time in whole seconds while the clock counts milliseconds, hence the
  // division.
  EXPECT_EQ(emission_time(announce.random_hash), clock.now_ms / 1000);
  EXPECT_TRUE(validate_announce(announce));
  EXPECT_EQ(announce.debug_string(), "ReceivedAnnounce { destination_hash: " + local.hash().debug_string() +
                                         ", has_ratchet: false, app_data_len: 3 }");
}

TEST_F(DestinationTest, AnnouncesInOneSecondShareTheTimeNotTheRandomBytes) {
  const ReceivedAnnounce first = announced();
  // One millisecond on, still within the same second as long as the fake clock does not start on
  // the last millisecond of one.
  clock.advance(1);
  const ReceivedAnnounce second = announced();
  EXPECT_EQ(emission_time(first.random_hash), emission_time(second.random_hash));
  // The first five bytes of the random hash are drawn anew for each announce, so two announces in
  // one second still differ.
  EXPECT_NE(hex(ByteView(first.random_hash).first(5)), hex(ByteView(second.random_hash).first(5)));
  const std::vector<RandomHash> seen = {first.random_hash, second.random_hash};
  EXPECT_EQ(latest_emission_time(seen), clock.now_ms / 1000);
  // An empty list gives 0, not an error.
  EXPECT_EQ(latest_emission_time({}), 0u);
}

TEST_F(DestinationTest, TamperedAnnouncesAreRefused) {
  // Needed for the two ratchet cases below, one of which dereferences the ratchet.
  ASSERT_TRUE(local.set_ratchets_enabled(true));
  const ReceivedAnnounce good = announced(Bytes{1, 2, 3});
  ASSERT_TRUE(good.ratchet);
  ASSERT_TRUE(validate_announce(good));

  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*spoil)(ReceivedAnnounce&);
    AnnounceErrorKind expected;
  };
  // The destination hash is recomputed from the name hash and the key, so touching either hash
  // field gives HashMismatch. The other changes leave that sum intact and are caught by the
  // signature, which therefore covers the ratchet, its absence, the random hash and the app data.
  const Case cases[] = {
      {"signature", [](ReceivedAnnounce& a) { a.signature[5] ^= 1; }, AnnounceErrorKind::InvalidSignature},
      {"name hash", [](ReceivedAnnounce& a) { a.name_hash[0] ^= 1; }, AnnounceErrorKind::HashMismatch},
      {"destination", [](ReceivedAnnounce& a) { a.destination_hash.bytes[3] ^= 1; }, AnnounceErrorKind::HashMismatch},
      {"ratchet", [](ReceivedAnnounce& a) { (*a.ratchet)[0] ^= 1; }, AnnounceErrorKind::InvalidSignature},
      {"ratchet dropped", [](ReceivedAnnounce& a) { a.ratchet.reset(); }, AnnounceErrorKind::InvalidSignature},
      {"random hash", [](ReceivedAnnounce& a) { a.random_hash[9] ^= 1; }, AnnounceErrorKind::InvalidSignature},
      {"app data", [](ReceivedAnnounce& a) { a.app_data.push_back(0); }, AnnounceErrorKind::InvalidSignature},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so that one change does not carry over into the next.
    ReceivedAnnounce spoiled = good;
    c.spoil(spoiled);
    const auto result = validate_announce(spoiled);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind(), c.expected) << c.name;
  }
}

TEST_F(DestinationTest, AnnounceUnderAnInvalidKeyIsRefused) {
  ReceivedAnnounce announce = announced();
  // A key that is not a curve point, with the destination hash made to match it.
  std::fill(announce.public_key.begin() + 32, announce.public_key.end(), 0);
  // Bytes 32 to 63 are the Ed25519 half, stored little-endian, so this encodes y = 2.
  announce.public_key[32] = 2;
  // The identity hash is the first 16 bytes of SHA-256 over the whole public key. Rebuilding it
  // and the destination hash rules out a hash mismatch as the reason for the refusal.
  Hash16 id{};
  const auto digest = crypto::sha256(ByteView(announce.public_key));
  std::copy_n(digest.begin(), 16, id.begin());
  announce.destination_hash = destination_hash(announce.name_hash, id);
  EXPECT_EQ(validate_announce(announce).error().kind(), AnnounceErrorKind::InvalidPublicKey);
}

TEST_F(DestinationTest, ParseChecksTypeAndLength) {
  auto packet = *local.announce(std::nullopt, random, clock.now_ms);
  // The payload is still a good announce; the packet type alone causes the refusal.
  packet.packet_type = packet::PacketType::Data;
  EXPECT_EQ(parse_announce(packet).error().kind(), AnnounceErrorKind::NotAnnounce);

  // 179 bytes: too short with the ratchet flag, 31 bytes of app data without it.
  packet.packet_type = packet::PacketType::Announce;
  Bytes payload(packet.as_bytes().begin(), packet.as_bytes().end());
  // The 148 bytes of a plain announce plus 31 more, which is one short of the 180 that an announce
  // with a ratchet needs.
  payload.resize(179, 0xAA);
  packet.data = packet::PacketData::heap(payload);
  packet.context_flag = 1;
  EXPECT_EQ(parse_announce(packet).error().kind(), AnnounceErrorKind::PayloadTooShort);
  packet.context_flag = 0;
  // App data has no length field: it is whatever follows the fixed fields, here 179 - 148 = 31
  // bytes. Parsing does not check the signature, which does not cover this padding; that is left
  // to validate_announce.
  const auto parsed = parse_announce(packet);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->app_data, Bytes(31, 0xAA));
  // One byte below the 148-byte minimum.
  packet.data = packet::PacketData::heap(Bytes(147));
  EXPECT_EQ(parse_announce(packet).error().kind(), AnnounceErrorKind::PayloadTooShort);
}

TEST(DestinationAnnounce, WhoMayAnnounceInCheckOrder) {
  SeededRandom random(5);
  const Identity identity = Identity::generate(random);
  // Same public key but no private half, so it gets through the earlier checks and fails when the
  // announce has to be signed.
  const auto public_only = *Identity::from_public_key(identity.public_key_bytes());
  struct Case {
    std::optional<Identity> identity;
    Direction direction;
    DestinationType type;
    AnnounceErrorKind expected;
  };
  // The second row breaks both the type rule and the direction rule and reports the type, so the
  // type is checked first.
  const Case cases[] = {
      {identity, Direction::In, DestinationType::Group, AnnounceErrorKind::OnlySingleCanAnnounce},
      {identity, Direction::Out, DestinationType::Group, AnnounceErrorKind::OnlySingleCanAnnounce},
      {identity, Direction::Out, DestinationType::Single, AnnounceErrorKind::WrongDirection},
      {std::nullopt, Direction::In, DestinationType::Single, AnnounceErrorKind::NoIdentity},
      {public_only, Direction::In, DestinationType::Single, AnnounceErrorKind::SigningFailed},
  };
  for (const Case& c : cases) {
    auto destination = *Destination::create(c.identity, c.direction, c.type, "app", {});
    const auto result = destination.announce(std::nullopt, random, 5000);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), c.expected) << result.error();
  }
}

TEST_F(DestinationTest, RatchetsRotateOnTheirInterval) {
  ASSERT_TRUE(local.set_ratchets_enabled(true));
  const auto first = local.announce(std::nullopt, random, clock.now_ms);
  ASSERT_TRUE(first);
  // The 148 bytes of a plain announce plus a 32-byte ratchet key.
  EXPECT_EQ(first->as_bytes().size(), 180u);
  EXPECT_EQ(first->flags(), 0x21);
  ASSERT_EQ(local.ratchets().size(), 1u);
  EXPECT_TRUE(local.ratchets_changed());
  EXPECT_EQ(local.last_ratchet_rotation_ms(), clock.now_ms);
  // The flag stays up until it is cleared, so without this the check after the next announce could
  // not tell an old change from a new one.
  local.clear_ratchets_changed();

  // One millisecond short of the interval: the announce reuses the current ratchet and leaves the
  // changed flag down.
  clock.advance(kDefaultRatchetIntervalMs - 1);
  const ReceivedAnnounce same = announced();
  EXPECT_EQ(local.ratchets().size(), 1u);
  EXPECT_EQ(hex(*same.ratchet), hex(local.ratchets()[0].public_key));
  EXPECT_FALSE(local.ratchets_changed());

  // The elapsed time now equals the interval exactly, and that is enough to rotate.
  clock.advance(1);
  const ReceivedAnnounce rotated = announced();
  ASSERT_EQ(local.ratchets().size(), 2u);
  // The newest ratchet sits at index 0.
  EXPECT_EQ(hex(*rotated.ratchet), hex(local.ratchets()[0].public_key));
  EXPECT_NE(hex(*rotated.ratchet), hex(*same.ratchet));

  // A clock that went back counts as no time passed.
  local.set_last_ratchet_rotation_ms(clock.now_ms + 10);
  // Called for its effect on local. The times are unsigned, so a plain subtraction would wrap to a
  // huge elapsed time and rotate at once.
  announced();
  EXPECT_EQ(local.ratchets().size(), 2u);
}

TEST_F(DestinationTest, RatchetListIsCutToTheRetainedCount) {
  ASSERT_TRUE(local.set_ratchets_enabled(true));
  // With a zero interval each announce rotates, so 513 announces make one ratchet more than the
  // 512 that are kept.
  local.ratchet_interval_ms = 0;
  for (int i = 0; i < 513; ++i) {
    ASSERT_TRUE(local.announce(std::nullopt, random, clock.now_ms));
    clock.advance(1);
  }
  EXPECT_EQ(local.ratchets().size(), 512u);
}

TEST(DestinationRatchets, OutboundDestinationsCannotEnableThem) {
  SeededRandom random(9);
  // The identity holds its private key, so the direction is the reason for the refusal.
  auto remote = *Destination::create(Identity::generate(random), Direction::Out, DestinationType::Single, "app", {});
  EXPECT_EQ(remote.set_ratchets_enabled(true).error().kind(), DestinationErrorKind::RatchetsOnOutbound);
}

TEST_F(DestinationTest, DecryptWithRatchetsAndEnforcement) {
  ASSERT_TRUE(local.set_ratchets_enabled(true));
  const ReceivedAnnounce announce = announced();
  // Built from the announced key alone, as a remote sender would have it.
  const Identity sender_view = *Identity::from_public_key(announce.public_key);
  const Bytes message = {4, 5, 6};
  const auto to_ratchet = sender_view.encrypt(message, random, announce.ratchet);
  // Without a ratchet the message is encrypted to the identity's own key.
  const auto to_identity = sender_view.encrypt(message, random);
  EXPECT_EQ(*local.decrypt(*to_ratchet), message);
  EXPECT_EQ(*local.decrypt(*to_identity), message);

  // From here the identity key no longer opens messages for the caller, although local still holds
  // it.
  local.set_enforce_ratchets(true);
  common::log::ScopedCapture capture("telvane_core::destination=debug");
  EXPECT_EQ(*local.decrypt(*to_ratchet), message);
  EXPECT_EQ(local.decrypt(*to_identity).error().kind(), DestinationErrorKind::RatchetRequired);
  // Data that no key opens is reported as DecryptionFailed, which keeps it apart from a message
  // made for the identity key.
  EXPECT_EQ(local.decrypt(Bytes(100)).error().kind(), DestinationErrorKind::DecryptionFailed);

  auto plain = *Destination::create(std::nullopt, Direction::In, DestinationType::Plain, "app", {});
  EXPECT_EQ(plain.decrypt(*to_identity).error().kind(), DestinationErrorKind::NoIdentity);
}

TEST_F(DestinationTest, RatchetFileRoundTrip) {
  ASSERT_TRUE(local.set_ratchets_enabled(true));
  local.ratchet_interval_ms = 0;
  // Seventeen ratchets are more than the 15 a one-byte MessagePack array header can count, so the
  // writer and the reader must use a longer form.
  for (int i = 0; i < 17; ++i) ASSERT_TRUE(local.announce(std::nullopt, random, clock.now_ms + i));
  const auto body = local.serialize_ratchets();
  ASSERT_TRUE(body);
  // The MessagePack header of a map with two entries.
  EXPECT_EQ((*body)[0], 0x82);

  // Must have the same identity, since the stored list is signed and a body from another signer is
  // refused.
  auto restored = *Destination::create(identity, Direction::In, DestinationType::Single, "app", kAspects);
  const auto loaded = restored.load_ratchets(*body);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, 17u);
  // Loading turns ratchets on by itself, and does not raise the changed flag.
  EXPECT_TRUE(restored.ratchets_enabled());
  EXPECT_FALSE(restored.ratchets_changed());
  ASSERT_EQ(restored.ratchets().size(), 17u);
  for (std::size_t i = 0; i < 17; ++i) {
    EXPECT_EQ(hex(restored.ratchets()[i].public_key), hex(local.ratchets()[i].public_key));
    // Creation times are not restored; the order, newest first, is.
    EXPECT_EQ(restored.ratchets()[i].created_ms, 0u);
  }
  // The first announce after loading rotates (the last rotation is still 0).
  restored.ratchet_interval_ms = kDefaultRatchetIntervalMs;
  // The default interval is back, so this rotation comes from the elapsed time being counted from
  // 0 and not from a zero interval.
  ASSERT_TRUE(restored.announce(std::nullopt, random, clock.now_ms));
  EXPECT_EQ(restored.ratchets().size(), 18u);
}

// Hand-built bodies: the reader takes the two entries in either order and
// every length form, and refuses anything else.
class RatchetBodies : public DestinationTest {
 protected:
  // A MessagePack short string: 0xA0 combined with the length, so "signature" starts with 0xA9.
  // The form holds at most 31 characters.
  static void put_str(Bytes& out, std::string_view text) {
    out.push_back(static_cast<std::uint8_t>(0xA0 | text.size()));
    out.insert(out.end(), text.begin(), text.end());
  }
  // A MessagePack array of byte strings. The one-byte header counts up to 15 keys (two give 0x92),
  // and each key has a one-byte length, which lets a test build keys of the wrong size.
  static Bytes list_of(const std::vector<Bytes>& keys) {
    Bytes list = {static_cast<std::uint8_t>(0x90 | keys.size())};
    for (const auto& key : keys) {
      list.push_back(0xC4);
      list.push_back(static_cast<std::uint8_t>(key.size()));
      list.insert(list.end(), key.begin(), key.end());
    }
    return list;
  }
  static Bytes body(const Bytes& list, const identity::Signature& signature, bool ratchets_first) {
    Bytes out = {0x82};
    auto put_signature = [&] {
      put_str(out, "signature");
      out.insert(out.end(), {0xC4, 64});
      out.insert(out.end(), signature.begin(), signature.end());
    };
    auto put_ratchets = [&] {
      put_str(out, "ratchets");
      // The packed list is itself wrapped as a byte string with a four-byte big-endian length.
      // Just the lowest byte is filled in, so the list must stay within 255 bytes; two 32-byte
      // keys take 1 + 2 * 34 = 69.
      out.insert(out.end(), {0xC6, 0, 0, 0, static_cast<std::uint8_t>(list.size())});
      out.insert(out.end(), list.begin(), list.end());
    };
    if (ratchets_first) {
      put_ratchets();
      put_signature();
    } else {
      put_signature();
      put_ratchets();
    }
    return out;
  }
};

TEST_F(RatchetBodies, EitherOrderLoads) {
  const Bytes list = list_of({Bytes(32, 1), Bytes(32, 2)});
  // The signature covers the packed list, not the map around it, which is why the entries can
  // change places.
  const Bytes reversed = body(list, *identity.sign(list), true);
  const auto loaded = local.load_ratchets(reversed);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, 2u);
}

TEST_F(RatchetBodies, MalformedOrForeignBodiesLeaveTheDestinationUnchanged) {
  const Bytes good_list = list_of({Bytes(32, 1)});
  // A good load first, so that there is a state the refused bodies could damage.
  ASSERT_TRUE(local.load_ratchets(body(good_list, *identity.sign(good_list), false)));
  const auto kept = hex(local.ratchets()[0].public_key);

  SeededRandom other_random(99);
  const Identity other = Identity::generate(other_random);
  // Signed correctly further down, so the key length is what gets it refused.
  const Bytes short_list = list_of({Bytes(31, 1)});
  Bytes truncated = body(good_list, *identity.sign(good_list), false);
  // The ratchets entry comes last here, so its length now promises one byte more than is there.
  truncated.pop_back();
  Bytes wrong_key = body(good_list, *identity.sign(good_list), false);
  // Bytes 0 and 1 are the map and string headers, so this changes the first letter of "signature".
  wrong_key[2] = 'X';
  Bytes three_entries = body(good_list, *identity.sign(good_list), false);
  // The header announces three entries while two follow.
  three_entries[0] = 0x83;
  struct Case {
    const char* name;
    Bytes bytes;
    DestinationErrorKind expected;
  };
  const Case cases[] = {
      {"31-byte ratchet", body(short_list, *identity.sign(short_list), false),
       DestinationErrorKind::InvalidRatchetData},
      {"other signer", body(good_list, *other.sign(good_list), false), DestinationErrorKind::RatchetSignatureInvalid},
      {"truncated", truncated, DestinationErrorKind::InvalidRatchetData},
      {"unknown key", wrong_key, DestinationErrorKind::InvalidRatchetData},
      {"not a two-entry map", three_entries, DestinationErrorKind::InvalidRatchetData},
      {"empty", Bytes{}, DestinationErrorKind::InvalidRatchetData},
  };
  // The cases share one destination, so a refusal that left something behind would show up here or
  // in a later round.
  for (const Case& c : cases) {
    const auto result = local.load_ratchets(c.bytes);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind(), c.expected) << c.name;
    ASSERT_EQ(local.ratchets().size(), 1u) << c.name;
    EXPECT_EQ(hex(local.ratchets()[0].public_key), kept) << c.name;
  }
}

TEST(DestinationRatchets, NeedAnIdentity) {
  auto plain = *Destination::create(std::nullopt, Direction::In, DestinationType::Plain, "app", {});
  EXPECT_FALSE(plain.serialize_ratchets());
  // The lone byte is also a malformed body; getting NoIdentity shows that the identity is checked
  // before the body is read.
  EXPECT_EQ(plain.load_ratchets(Bytes{0x82}).error().kind(), DestinationErrorKind::NoIdentity);
}

}  // namespace test_destination
}  // namespace telvane_core::destination
