// Deterministic Ed25519 + ML-DSA-65 key pairs for the verification tests,
// and the base64 texts the checks take.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/encoding.hpp"
#include "crypto/hybrid_signature.hpp"
#include "crypto/primitives.hpp"

namespace verification::testing {

inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class TestSigner {
 public:
  explicit TestSigner(std::uint8_t seed_byte)
      : ed_(*crypto::Ed25519SigningKey::from_seed(seed(seed_byte))),
        pq_(*crypto::mldsa65_signing_key_from_seed(seed(static_cast<std::uint8_t>(seed_byte + 100)))),
        pq_pub_(crypto::mldsa65_public_key(pq_)) {}

  std::string ed_pub_b64() const { return common::base64_encode(ed_.public_key()); }
  std::string pq_pub_b64() const { return common::base64_encode(pq_pub_); }
  std::span<const std::uint8_t> ed_pub() const { return ed_.public_key(); }
  std::span<const std::uint8_t> pq_pub() const { return pq_pub_; }

  crypto::Ed25519Signature ed_sign(std::span<const std::uint8_t> message) const { return ed_.sign(message); }
  std::string ed_sign_b64(std::span<const std::uint8_t> message) const {
    return common::base64_encode(ed_.sign(message));
  }
  // The bound half: over the message followed by its Ed25519 signature.
  std::string pq_sign_b64(std::span<const std::uint8_t> message) const {
    const auto ed_sig = ed_.sign(message);
    return common::base64_encode(crypto::mldsa65_sign(pq_, crypto::hybrid_pqc_message(message, ed_sig)));
  }
  // An unbound half over the message alone.
  std::string pq_sign_unbound_b64(std::span<const std::uint8_t> message) const {
    return common::base64_encode(crypto::mldsa65_sign(pq_, message));
  }

 private:
  static std::array<std::uint8_t, 32> seed(std::uint8_t b) {
    std::array<std::uint8_t, 32> s{};
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(b + i);
    return s;
  }
  crypto::Ed25519SigningKey ed_;
  crypto::MlDsa65SigningKey pq_;
  crypto::mldsa65::PublicKey pq_pub_;
};

// One signer per seed for the whole test program (key expansion is not free).
inline const TestSigner& signer(std::uint8_t seed_byte) {
  static std::map<std::uint8_t, std::unique_ptr<TestSigner>> cache;
  auto& slot = cache[seed_byte];
  if (!slot) slot = std::make_unique<TestSigner>(seed_byte);
  return *slot;
}

}  // namespace verification::testing
