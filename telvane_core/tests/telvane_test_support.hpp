// Helpers the mesh core's tests share: a deterministic random source and
// byte helpers.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/encoding.hpp"
#include "crypto/sha.hpp"
#include "telvane_core/types.hpp"

namespace telvane_core::test_support {

// SHA-256 in counter mode over a seed: the same seed gives the same bytes,
// so keys, IVs and random hashes in tests are reproducible.
class SeededRandom final : public RandomSource {
 public:
  explicit SeededRandom(std::uint64_t seed) : seed_(seed) {}
  void fill(std::span<std::uint8_t> out) override {
    for (auto& byte : out) {
      if (used_ == block_.size()) refill();
      byte = block_[used_++];
    }
  }

 private:
  void refill() {
    crypto::Sha256 hasher;
    std::array<std::uint8_t, 16> input{};
    for (int i = 0; i < 8; ++i) {
      input[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(seed_ >> (8 * i));
      input[static_cast<std::size_t>(8 + i)] = static_cast<std::uint8_t>(counter_ >> (8 * i));
    }
    ++counter_;
    block_ = hasher.update(input).finish();
    used_ = 0;
  }
  std::uint64_t seed_;
  std::uint64_t counter_ = 0;
  std::array<std::uint8_t, 32> block_{};
  std::size_t used_ = 32;
};

// A clock the tests move by hand; the core only ever sees the numbers.
struct FakeClock {
  std::uint64_t now_ms = 1'700'000'000'000;
  void advance(std::uint64_t ms) { now_ms += ms; }
};

inline Bytes unhex(std::string_view text) { return *common::hex_decode(text); }
inline std::string hex(ByteView bytes) { return common::hex_encode(bytes); }

template <std::size_t N>
std::array<std::uint8_t, N> unhex_array(std::string_view text) {
  return *common::hex_decode_array<N>(text);
}

}  // namespace telvane_core::test_support
