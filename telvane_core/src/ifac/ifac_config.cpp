#include "telvane_core/ifac/ifac_config.hpp"

#include <algorithm>
#include <utility>

#include "crypto/primitives.hpp"
#include "crypto/sha.hpp"

namespace telvane_core::ifac {

namespace {

// The HKDF salt under which network name and passphrase become the interface
// key. It is this system's own constant, the SHA-256 of the text
// "vistrel telvane interface access code salt v1", so access-coded interfaces
// interoperate only between nodes of this system. It is public by design: the
// secret is the passphrase.
constexpr std::array<std::uint8_t, 32> kIfacDerivationSalt = {
    0x62, 0x32, 0xf2, 0xdf, 0x48, 0xd6, 0x49, 0x1a, 0x12, 0xbd, 0xdb, 0x28, 0x59, 0x65, 0x4f, 0xf1,
    0x7b, 0x81, 0x32, 0x5a, 0xd7, 0x42, 0x04, 0x34, 0x84, 0x0d, 0x94, 0x54, 0xc6, 0x37, 0x61, 0x02,
};

tl::unexpected<IfacError> ifac_failure(IfacError error) { return tl::unexpected(std::move(error)); }

// HKDF-SHA256 with empty info. Lengths here stay far below HKDF's limit
// (a frame plus 64), so a failure is the caller's identity error.
IfacResult<Bytes> ifac_hkdf(ByteView ikm, ByteView salt, std::size_t length) {
  auto out = crypto::hkdf_sha256(ikm, salt, {}, length);
  if (!out) return ifac_failure(ifac_error::IdentityError{});
  return std::move(*out);
}

}  // namespace

std::string IfacError::message() const { return common::case_message(*this); }

IfacResult<IfacConfig> IfacConfig::create(const std::optional<std::span<const std::uint8_t>>& network_name,
                                          const std::optional<std::span<const std::uint8_t>>& passphrase,
                                          std::size_t size) {
  if (size == 0) return ifac_failure(ifac_error::SizeTooSmall{});
  if (size > kMaxIfacSize) return ifac_failure(ifac_error::SizeTooLarge{});

  Bytes origin;
  crypto::WipeOnExit wipe_origin(origin);
  if (network_name) {
    const auto digest = crypto::sha256(*network_name);
    origin.insert(origin.end(), digest.begin(), digest.end());
  }
  if (passphrase) {
    auto digest = crypto::sha256(*passphrase);
    origin.insert(origin.end(), digest.begin(), digest.end());
    crypto::secure_wipe(digest);
  }
  auto origin_hash = crypto::sha256(origin);
  crypto::WipeOnExit wipe_origin_hash(origin_hash);

  auto derived = ifac_hkdf(origin_hash, kIfacDerivationSalt, kIfacKeySize);
  if (!derived) return ifac_failure(derived.error());
  crypto::WipeOnExit wipe_derived(*derived);
  const SecretBytes<kIfacKeySize> key(std::span<const std::uint8_t, kIfacKeySize>(derived->data(), kIfacKeySize));

  // The key is an identity's private key: X25519 secret, then Ed25519 seed.
  auto identity = identity::Identity::from_private_key(key.view());
  if (!identity) return ifac_failure(ifac_error::IdentityError{});
  return IfacConfig(std::move(*identity), key, size);
}

IfacResult<void> IfacConfig::make_code(ByteView packet, std::span<std::uint8_t> code) const {
  const auto signature = identity_.sign(packet);
  if (!signature) return ifac_failure(ifac_error::IdentityError{});
  std::copy(signature->end() - static_cast<std::ptrdiff_t>(size_), signature->end(), code.begin());
  return {};
}

IfacResult<Bytes> IfacConfig::apply(ByteView packet) const {
  if (packet.size() < 2) return ifac_failure(ifac_error::PacketTooShort{});

  Bytes out(packet.size() + size_);
  const std::span<std::uint8_t> code(out.data() + 2, size_);
  // The code covers the packet as verify() will rebuild it, with the flag
  // clear: a packet handed over with its flag already set must still verify.
  IfacResult<void> made;
  if ((packet[0] & kIfacFlag) != 0) {
    Bytes unflagged(packet.begin(), packet.end());
    unflagged[0] &= static_cast<std::uint8_t>(~kIfacFlag);
    made = make_code(unflagged, code);
  } else {
    made = make_code(packet, code);
  }
  if (!made) return ifac_failure(made.error());
  auto mask = ifac_hkdf(code, key_.view(), out.size());
  if (!mask) return ifac_failure(mask.error());

  out[0] = static_cast<std::uint8_t>(((packet[0] | kIfacFlag) ^ (*mask)[0]) | kIfacFlag);
  out[1] = static_cast<std::uint8_t>(packet[1] ^ (*mask)[1]);
  for (std::size_t i = size_ + 2; i < out.size(); ++i)
    out[i] = static_cast<std::uint8_t>(packet[i - size_] ^ (*mask)[i]);
  return out;
}

IfacResult<Bytes> IfacConfig::verify(ByteView frame) const {
  if (frame.size() < size_ + 2) return ifac_failure(ifac_error::PacketTooShort{});
  if ((frame[0] & kIfacFlag) == 0) return ifac_failure(ifac_error::MissingIfacFlag{});

  const auto code = frame.subspan(2, size_);
  auto mask = ifac_hkdf(code, key_.view(), frame.size());
  if (!mask) return ifac_failure(mask.error());

  Bytes packet(frame.size() - size_);
  packet[0] = static_cast<std::uint8_t>((frame[0] ^ (*mask)[0]) & ~kIfacFlag & 0xFF);
  packet[1] = static_cast<std::uint8_t>(frame[1] ^ (*mask)[1]);
  for (std::size_t i = size_ + 2; i < frame.size(); ++i)
    packet[i - size_] = static_cast<std::uint8_t>(frame[i] ^ (*mask)[i]);

  std::array<std::uint8_t, kMaxIfacSize> expected{};
  const std::span<std::uint8_t> expected_code(expected.data(), size_);
  if (auto made = make_code(packet, expected_code); !made) return ifac_failure(made.error());
  if (!crypto::constant_time_equal(expected_code, code)) return ifac_failure(ifac_error::VerificationFailed{});
  return packet;
}

}  // namespace telvane_core::ifac
