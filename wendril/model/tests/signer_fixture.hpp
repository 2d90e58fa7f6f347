// Signers over fixed seeds for the tests.
#pragma once

#include <cstdint>
#include <memory>
#include <numeric>
#include <optional>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "wendril/model/signing.hpp"

namespace signer_fixture {

inline std::vector<std::uint8_t> seed(std::uint8_t first) {
  std::vector<std::uint8_t> s(32);
  std::iota(s.begin(), s.end(), first);
  return s;
}

// Ed25519 seed = first, first+1, ...; with_pqc adds an ML-DSA-65 key from
// the seed first+32, ...
inline std::shared_ptr<const wendril::model::KeyPairSigner> make_signer(const char* key_id, std::uint8_t first,
                                                                        bool with_pqc) {
  const auto ed = seed(first);
  const auto pqc = seed(static_cast<std::uint8_t>(first + 32));
  auto s = wendril::model::KeyPairSigner::from_seeds(
      key_id, ed, with_pqc ? std::optional<std::span<const std::uint8_t>>(pqc) : std::nullopt);
  EXPECT_TRUE(s);
  return s ? *s : nullptr;
}

}  // namespace signer_fixture
