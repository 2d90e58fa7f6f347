// HKDF-SHA256 against RFC 5869 and Wycheproof, and its length bound.
#include <gtest/gtest.h>

#include "crypto/primitives.hpp"
#include "test_vectors_support.hpp"

namespace crypto {
namespace hkdf_test {

using testing::bytes;
using testing::hex;
using testing::label;
using testing::load_vectors;
using testing::to_hex;

// Both tests that expect a refusal compare against this exact text, so a reworded error fails them
// as surely as a changed limit does.
constexpr const char* kTooLong = "KDF parameter error: hkdf_sha256: invalid number of blocks, too large output";

TEST(HkdfVectors, Rfc5869) {
    const auto doc = load_vectors("hkdf/rfc5869_appendixA.json");
    for (const auto& t : doc["tests"]) {
        const std::string name = t["name"];
        // Extract takes the salt first and the keying material second, while the one-shot
        // hkdf_sha256 below takes the keying material first. Both parameters are byte strings, so
        // a swap compiles and shows up only as a wrong PRK.
        const auto prk = hkdf_sha256_extract(hex(t["salt"]), hex(t["IKM"]));
        EXPECT_EQ(to_hex(prk), t["PRK"].get<std::string>()) << name;
        const auto length = t["L"].get<std::size_t>();
        auto expanded = hkdf_sha256_expand(prk, hex(t["info"]), length);
        ASSERT_TRUE(expanded) << name;
        EXPECT_EQ(to_hex(*expanded), t["OKM"].get<std::string>()) << name;
        auto okm = hkdf_sha256(hex(t["IKM"]), hex(t["salt"]), hex(t["info"]), length);
        ASSERT_TRUE(okm) << name;
        EXPECT_EQ(to_hex(*okm), t["OKM"].get<std::string>()) << name;
    }
}

TEST(HkdfVectors, Wycheproof) {
    const auto doc = load_vectors("hkdf/wycheproof_hkdf_sha256_test.json");
    std::size_t count = 0;
    for (const auto& group : doc["testGroups"]) {
        for (const auto& t : group["tests"]) {
            auto okm = hkdf_sha256(hex(t["ikm"]), hex(t["salt"]), hex(t["info"]), t["size"].get<std::size_t>());
            if (t["result"] == "valid") {
                ASSERT_TRUE(okm) << label(t) << ": " << okm.error();
                EXPECT_EQ(to_hex(*okm), t["okm"].get<std::string>()) << label(t);
            } else {
                // A vector not marked valid has to fail for the length limit, so a refusal with
                // another message does not pass.
                ASSERT_FALSE(okm) << label(t);
                EXPECT_EQ(okm.error().message(), kTooLong) << label(t);
            }
            ++count;
        }
    }
    EXPECT_EQ(count, doc["numberOfTests"].get<std::size_t>());
}

TEST(Hkdf, OutputBoundsAndEmptySalt) {
    const auto ikm = bytes("input keying material");
    const auto info = bytes("QUELM-FED-KEX-V1");
    struct Case {
        std::size_t length;
        bool ok;
    };
    // HKDF numbers its blocks with one byte, so SHA-256 gives at most 255 * 32 = 8160 bytes. 8161
    // would need a 256th block and is refused, while length 0 succeeds with an empty output.
    for (const auto& c :
         {Case{0, true}, Case{1, true}, Case{32, true}, Case{8160, true}, Case{8161, false}, Case{1u << 20, false}}) {
        auto okm = hkdf_sha256(ikm, {}, info, c.length);
        ASSERT_EQ(okm.has_value(), c.ok) << c.length;
        if (c.ok) {
            EXPECT_EQ(okm->size(), c.length);
        } else {
            EXPECT_EQ(okm.error().message(), kTooLong) << c.length;
            EXPECT_TRUE(okm.error().is<crypto_error::KdfError>());
        }
        // Here the 21-byte ikm stands in as the PRK, so expand keeps the same length bound on its
        // own and takes a PRK shorter than one hash.
        auto expanded = hkdf_sha256_expand(ikm, info, c.length);
        EXPECT_EQ(expanded.has_value(), c.ok) << c.length;
    }
    // RFC 5869 defines a missing salt as 32 zero bytes, and an empty span has to mean the same.
    const std::vector<std::uint8_t> zero_salt(32, 0);
    EXPECT_EQ(*hkdf_sha256(ikm, {}, info, 64), *hkdf_sha256(ikm, zero_salt, info, 64));
    // A prefix property: shorter outputs are prefixes of longer ones.
    const auto long_okm = *hkdf_sha256(ikm, zero_salt, info, 100);
    // 33 bytes end one byte into the second block, so the comparison covers a block boundary and a
    // cut block.
    const auto short_okm = *hkdf_sha256(ikm, zero_salt, info, 33);
    EXPECT_TRUE(std::equal(short_okm.begin(), short_okm.end(), long_okm.begin()));
}

}  // namespace hkdf_test
}  // namespace crypto
