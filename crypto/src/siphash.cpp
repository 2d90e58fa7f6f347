/*
 * Computes the 64-bit SipHash of a byte stream under a 128-bit key, with configurable round
 * counts. Input is gathered into little-endian 64-bit words that are mixed into four state words;
 * up to seven leftover bytes wait in tail_ between updates, so how the input is split does not
 * change the result.
 */
#include "crypto/siphash.hpp"

#include <bit>

namespace crypto {

namespace {

inline void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
}

}  // namespace

SipHasher::SipHasher(Rounds rounds, SipHashKey key)
    : rounds_(rounds),
      v0_(key.k0 ^ 0x736f6d6570736575ULL),
      v1_(key.k1 ^ 0x646f72616e646f6dULL),
      v2_(key.k0 ^ 0x6c7967656e657261ULL),
      v3_(key.k1 ^ 0x7465646279746573ULL) {}

// The word enters v3 before the rounds and v0 after them; this order is part of the algorithm.
void SipHasher::compress(std::uint64_t word) {
    v3_ ^= word;
    for (int i = 0; i < rounds_.compression; ++i) sip_round(v0_, v1_, v2_, v3_);
    v0_ ^= word;
}

SipHasher& SipHasher::update(std::span<const std::uint8_t> data) {
    total_size_ += data.size();
    std::size_t i = 0;
    // Fill a pending partial word first, then whole words, then keep the rest.
    while (tail_size_ != 0 && i < data.size()) {
        // With three bytes pending, the next byte lands in bits 24 to 31.
        tail_ |= std::uint64_t{data[i++]} << (8 * tail_size_);
        if (++tail_size_ == 8) {
            compress(tail_);
            tail_ = 0;
            tail_size_ = 0;
        }
    }
    for (; i + 8 <= data.size(); i += 8) {
        std::uint64_t word = 0;
        // Reading from the highest byte down gives little-endian order on any host: bytes 01 02
        // followed by six zeros become 0x0201.
        for (int b = 7; b >= 0; --b) word = (word << 8) | data[i + static_cast<std::size_t>(b)];
        compress(word);
    }
    for (; i < data.size(); ++i) tail_ |= std::uint64_t{data[i]} << (8 * tail_size_++);
    return *this;
}

SipHasher& SipHasher::update(std::string_view text) {
    return update(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Works on a copy, so the hasher can take more data afterwards. The tail fills at most 56 bits,
// leaving the top byte for the length: 300 bytes give 0x2c.
std::uint64_t SipHasher::finish() const {
    SipHasher s = *this;
    // The last word carries the message length modulo 256 in its top byte.
    const std::uint64_t last = s.tail_ | ((s.total_size_ & 0xff) << 56);
    s.compress(last);
    s.v2_ ^= 0xff;
    for (int i = 0; i < s.rounds_.finalization; ++i) sip_round(s.v0_, s.v1_, s.v2_, s.v3_);
    return s.v0_ ^ s.v1_ ^ s.v2_ ^ s.v3_;
}

std::uint64_t siphash_1_3(SipHashKey key, std::span<const std::uint8_t> data) {
    return SipHasher({1, 3}, key).update(data).finish();
}

std::uint64_t siphash_2_4(SipHashKey key, std::span<const std::uint8_t> data) {
    return SipHasher({2, 4}, key).update(data).finish();
}

}  // namespace crypto
