/*
 * Tests the access code that IfacConfig adds to a packet and checks on arrival. Most tests build a
 * config from a network name, a passphrase and a code size, run a patterned packet through apply,
 * and give the frame to verify on the same or another config. The remainder pin one known frame,
 * the size limits and the error kinds. Packets start with a flags byte whose top bit marks a coded
 * frame, so many expectations turn on that bit.
 */
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "common/encoding.hpp"
#include "telvane_core/ifac/ifac_config.hpp"

namespace ifac_config_test {

using namespace telvane_core::ifac;

// A view, not a copy: the text must outlive the span. The tests pass string literals, which do.
std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// An absent name or passphrase stays absent instead of becoming an empty span. Use this only with
// settings that create accepts; refused sizes are tested by calling create directly.
IfacConfig config(std::optional<std::string_view> name, std::optional<std::string_view> pass, std::size_t size) {
  std::optional<std::span<const std::uint8_t>> name_bytes;
  std::optional<std::span<const std::uint8_t>> pass_bytes;
  if (name) name_bytes = bytes(*name);
  if (pass) pass_bytes = bytes(*pass);
  auto made = IfacConfig::create(name_bytes, pass_bytes, size);
  EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().message());
  return std::move(*made);
}

// A header-1 data packet: flags, hops, 16-byte destination, context, payload.
std::vector<std::uint8_t> packet_of(std::size_t length, std::uint8_t flags = 0x00) {
  std::vector<std::uint8_t> p(length);
  // Neighbouring bytes differ and the pattern repeats only after 256 bytes, so shifted or swapped
  // data shows up in a comparison. Byte 2, for example, is 17. The flags and hop bytes are
  // overwritten afterwards.
  for (std::size_t i = 0; i < length; ++i) p[i] = static_cast<std::uint8_t>(i * 7 + 3);
  p[0] = flags;
  // A one-byte packet, used for the too-short case, has no hop byte to set.
  if (length > 1) p[1] = 2;
  return p;
}

TEST(IfacConfig, AppliedCodeVerifiesBackToThePacket) {
  // Sizes 1 and 64 are the accepted limits, and length 2 is the shortest packet apply takes: flags
  // and hops with nothing behind them.
  for (const std::size_t size : {1, 8, 16, 64}) {
    const IfacConfig ifac = config("mesh-net", "correct horse", size);
    for (const std::size_t length : {2, 19, 83, 500}) {
      SCOPED_TRACE(testing::Message() << "size " << size << ", length " << length);
      // 0x51 has its top bit clear. Verify clears that bit, so a packet that started with it set
      // would not come back equal.
      const auto packet = packet_of(length, 0x51);
      auto coded = ifac.apply(packet);
      ASSERT_TRUE(coded.has_value());
      EXPECT_EQ(coded->size(), length + size);
      EXPECT_EQ((*coded)[0] & 0x80, 0x80);
      auto back = ifac.verify(*coded);
      ASSERT_TRUE(back.has_value()) << back.error().message();
      EXPECT_EQ(*back, packet);
    }
  }
}

// Computed outside this code base (RFC 5869 HKDF and RFC 8032 Ed25519 of
// another library) from the documented derivation: the salt or the order of
// the steps cannot change without this failing, which would cut every
// deployed access-coded network in two.
TEST(IfacConfig, KnownFrame) {
  const IfacConfig ifac = config("mesh-net", "correct horse", 8);
  // Two header bytes, a 16-byte destination, the context and "hello" make 24 bytes; with the
  // 8-byte code the frame is 32 bytes, or 64 hex digits.
  std::vector<std::uint8_t> packet = {0x00, 0x00};
  for (std::uint8_t i = 0; i < 16; ++i) packet.push_back(i);
  packet.push_back(0x00);
  for (const char c : std::string_view("hello")) packet.push_back(static_cast<std::uint8_t>(c));
  const auto coded = ifac.apply(packet);
  ASSERT_TRUE(coded.has_value());
  EXPECT_EQ(common::hex_encode(*coded), "c7bbdff2caabb1d02900d3b850bd560e6274930978deda60fb235902e442f690");
}

TEST(IfacConfig, FlagBitIsClearedOnTheWayBack) {
  const IfacConfig ifac = config(std::nullopt, "pass", 16);
  auto packet = packet_of(40, 0xC1);
  auto back = ifac.verify(*ifac.apply(packet));
  ASSERT_TRUE(back.has_value());
  // 0xC1 goes in with the top bit already set and comes back as 0x41: verify clears the bit and
  // does not restore its earlier state.
  packet[0] = 0x41;
  EXPECT_EQ(*back, packet);
}

TEST(IfacConfig, HeaderAndPayloadAreMasked) {
  const IfacConfig ifac = config("net", "pass", 8);
  const std::vector<std::uint8_t> packet(200, 0x00);
  const auto coded = *ifac.apply(packet);
  const std::vector<std::uint8_t> rest(coded.begin() + 10, coded.end());
  EXPECT_NE(rest, std::vector<std::uint8_t>(190, 0x00));
  // The same packet coded twice gives the same frame: codes are signatures.
  EXPECT_EQ(*ifac.apply(packet), coded);
}

TEST(IfacConfig, OtherSettingsRefuseTheFrame) {
  const IfacConfig ifac = config("net", "pass", 16);
  const auto coded = *ifac.apply(packet_of(60));
  struct Case {
    const char* name;
    IfacConfig other;
  };
  // Each row changes the name, the passphrase or the code size. The frame is 76 bytes and keeps
  // its flag, so every config gets past the length and flag checks and has to fail on the code
  // itself.
  const Case cases[] = {
      {"other passphrase", config("net", "pass2", 16)},
      {"other network name", config("net2", "pass", 16)},
      {"no network name", config(std::nullopt, "pass", 16)},
      {"neither", config(std::nullopt, std::nullopt, 16)},
      {"shorter code", config("net", "pass", 8)},
  };
  for (const Case& c : cases) {
    auto verified = c.other.verify(coded);
    ASSERT_FALSE(verified.has_value()) << c.name;
    EXPECT_EQ(verified.error().kind(), IfacErrorKind::VerificationFailed) << c.name;
  }
}

TEST(IfacConfig, ConfigurationWithoutNameOrPassphraseWorksWithItsTwin) {
  // Two separately built objects must agree, so the key has to follow from the settings, even when
  // both are absent, and not from anything random.
  const IfacConfig a = config(std::nullopt, std::nullopt, 16);
  const IfacConfig b = config(std::nullopt, std::nullopt, 16);
  const auto packet = packet_of(30);
  auto back = b.verify(*a.apply(packet));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, packet);
}

TEST(IfacConfig, AnyChangedByteIsRefused) {
  const IfacConfig ifac = config("net", "pass", 8);
  const auto coded = *ifac.apply(packet_of(40));
  for (std::size_t i = 0; i < coded.size(); ++i) {
    // 0x80 is left out because clearing the top bit of the first byte gives a different error,
    // which is checked after the loop. Every position is covered: code, header and payload.
    for (const std::uint8_t flip : {0x01, 0x10, 0x40}) {
      auto tampered = coded;
      tampered[i] ^= flip;
      auto verified = ifac.verify(tampered);
      ASSERT_FALSE(verified.has_value()) << "byte " << i << " flip " << int(flip);
      EXPECT_EQ(verified.error().kind(), IfacErrorKind::VerificationFailed) << "byte " << i;
    }
  }
  auto unflagged = coded;
  unflagged[0] &= 0x7F;
  EXPECT_EQ(ifac.verify(unflagged).error().kind(), IfacErrorKind::MissingIfacFlag);
}

TEST(IfacConfig, ShortInputsAndBadSizes) {
  const IfacConfig ifac = config("net", "pass", 16);
  EXPECT_EQ(ifac.apply(packet_of(1)).error().kind(), IfacErrorKind::PacketTooShort);
  EXPECT_EQ(ifac.apply(std::vector<std::uint8_t>{}).error().kind(), IfacErrorKind::PacketTooShort);
  // With a 16-byte code the minimum is 18 bytes. The 0x80 fill sets the flag, so 17 bytes fail for
  // length alone, and one more byte moves the failure on to the code.
  std::vector<std::uint8_t> short_frame(17, 0x80);
  EXPECT_EQ(ifac.verify(short_frame).error().kind(), IfacErrorKind::PacketTooShort);
  // Exactly size + 2 bytes is long enough to be checked.
  short_frame.push_back(0);
  EXPECT_EQ(ifac.verify(short_frame).error().kind(), IfacErrorKind::VerificationFailed);

  const auto pass = bytes("pass");
  // Accepted sizes run from 1 to 64, so 0 and 65 are the nearest refused values.
  EXPECT_EQ(IfacConfig::create(std::nullopt, pass, 0).error().kind(), IfacErrorKind::SizeTooSmall);
  EXPECT_EQ(IfacConfig::create(std::nullopt, pass, 65).error().kind(), IfacErrorKind::SizeTooLarge);
  EXPECT_EQ(IfacConfig::create(std::nullopt, pass, 1000).error().kind(), IfacErrorKind::SizeTooLarge);
  EXPECT_TRUE(IfacConfig::create(std::nullopt, pass, 64).has_value());
}

TEST(IfacConfig, ErrorsPrintTheirNames) {
  EXPECT_EQ(IfacError(ifac_error::SizeTooSmall{}).message(), "SizeTooSmall");
  EXPECT_EQ(IfacError(ifac_error::PacketTooShort{}).message(), "PacketTooShort");
  EXPECT_EQ(IfacError(ifac_error::VerificationFailed{}).message(), "VerificationFailed");
  EXPECT_EQ(IfacError(ifac_error::MissingIfacFlag{}).message(), "MissingIfacFlag");
  EXPECT_EQ(IfacError(ifac_error::IdentityError{}).message(), "IdentityError");
  // Formatting an error through fmt must give the same text as message().
  EXPECT_EQ(fmt::format("{}", IfacError(ifac_error::SizeTooLarge{})), "SizeTooLarge");
}

TEST(IfacConfig, CopiesOutliveTheOriginal) {
  std::optional<IfacConfig> original = config("net", "pass", 16);
  const IfacConfig copy = *original;
  const auto coded = *original->apply(packet_of(50));
  // Destroys the source before the copy is used, so a copy that still pointed into the original
  // would fail here.
  original.reset();
  EXPECT_TRUE(copy.verify(coded).has_value());
}

}  // namespace ifac_config_test
