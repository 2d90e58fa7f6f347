// SipHash (Aumasson and Bernstein, 2012): a keyed 64-bit hash of short inputs.
// The round counts are a parameter of the family: SipHash-2-4 is the published
// default, SipHash-1-3 the faster variant that schema-migration checksums use.
//
//   crypto::SipHasher h(crypto::SipHasher::Rounds{1, 3}, {0, 0});
//   h.update(part_one).update(part_two);
//   std::uint64_t sum = h.finish();
//
// A keyed checksum, not a MAC of long-lived secrets: with the all-zero key it
// only detects accidental change. Values; not thread-safe, copy freely.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace crypto {

// The two 64-bit key words, read little-endian from the 16-byte key.
struct SipHashKey {
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;
};

class SipHasher {
public:
    struct Rounds {
        int compression = 2;   // per 8-byte message word
        int finalization = 4;  // after the last word
    };

    SipHasher(Rounds rounds, SipHashKey key);

    SipHasher& update(std::span<const std::uint8_t> data);
    SipHasher& update(std::string_view text);
    // The hash of everything given so far; the hasher is left unchanged and
    // may take more input.
    std::uint64_t finish() const;

private:
    void compress(std::uint64_t word);

    Rounds rounds_;
    std::uint64_t v0_, v1_, v2_, v3_;
    std::uint64_t tail_ = 0;     // pending bytes, little-endian
    std::size_t tail_size_ = 0;  // 0..7
    std::uint64_t total_size_ = 0;
};

std::uint64_t siphash_1_3(SipHashKey key, std::span<const std::uint8_t> data);
std::uint64_t siphash_2_4(SipHashKey key, std::span<const std::uint8_t> data);

}  // namespace crypto
