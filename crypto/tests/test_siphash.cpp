#include "crypto/siphash.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

namespace siphash_test {

std::vector<std::uint8_t> counting_bytes(std::size_t n) {
    std::vector<std::uint8_t> out(n);
    std::iota(out.begin(), out.end(), std::uint8_t{0});
    return out;
}

// Key 00 01 .. 0f, as the published vectors use it.
constexpr crypto::SipHashKey kCountingKey{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};

struct Vector {
    std::size_t length;  // message 00 01 .. length-1
    std::uint64_t expected;
};

// SipHash-2-4 reference vectors of the SipHash paper: they check the round
// function, the key schedule and the length padding that SipHash-1-3 shares.
TEST(SipHash24, PublishedVectors) {
    for (const Vector v :
         {Vector{0, 0x726fdb47dd0e0e31ULL}, Vector{1, 0x74f839c593dc67fdULL}, Vector{2, 0x0d6c8009d9a94f5aULL},
          Vector{3, 0x85676696d7fb7e2dULL}, Vector{15, 0xa129ca6149be45e5ULL}}) {
        EXPECT_EQ(crypto::siphash_2_4(kCountingKey, counting_bytes(v.length)), v.expected) << v.length;
    }
}

// Values derived with the independent implementation in
// tests/python/test_siphash_reference.py, which pins the same numbers.
TEST(SipHash13, PinnedValues) {
    EXPECT_EQ(crypto::siphash_1_3(kCountingKey, {}), 0xabac0158050fc4dcULL);
    EXPECT_EQ(crypto::siphash_1_3(kCountingKey, counting_bytes(15)), 0xd320d86d2a519956ULL);
    EXPECT_EQ(crypto::siphash_1_3(kCountingKey, counting_bytes(64)), 0xf17997ec4b4a6065ULL);
    EXPECT_EQ(crypto::siphash_1_3({0, 0}, {}), 0xd1fba762150c532cULL);

    crypto::SipHasher h({1, 3}, {0, 0});
    const std::vector<std::uint8_t> version_le = {1, 0, 0, 0};
    const std::vector<std::uint8_t> ff = {0xff};
    h.update("trace_events").update(ff).update(version_le).update("CREATE TABLE t (x INTEGER);\n").update(ff);
    EXPECT_EQ(h.finish(), 0x61ec8075c1c87b05ULL);
}

// Input fed in pieces of every size hashes like input fed at once: the
// buffering of partial words is where an incremental hasher goes wrong.
TEST(SipHash13, SplitInputMatchesOneShot) {
    const auto data = counting_bytes(41);
    const std::uint64_t whole = crypto::siphash_1_3(kCountingKey, data);
    for (std::size_t piece = 1; piece <= 9; ++piece) {
        crypto::SipHasher h({1, 3}, kCountingKey);
        for (std::size_t at = 0; at < data.size(); at += piece)
            h.update(std::span(data).subspan(at, std::min(piece, data.size() - at)));
        EXPECT_EQ(h.finish(), whole) << "piece " << piece;
    }
}

TEST(SipHash13, FinishLeavesTheHasherUsable) {
    const auto data = counting_bytes(16);
    crypto::SipHasher h({1, 3}, kCountingKey);
    h.update(std::span(data).first(7));
    const std::uint64_t first = h.finish();
    EXPECT_EQ(h.finish(), first);
    h.update(std::span(data).subspan(7));
    EXPECT_EQ(h.finish(), crypto::siphash_1_3(kCountingKey, counting_bytes(16)));
}

}  // namespace siphash_test
