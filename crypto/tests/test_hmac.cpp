// HMAC-SHA256 against RFC 4231, NIST ACVP and Wycheproof.
#include <gtest/gtest.h>

#include <algorithm>

#include "crypto/hmac.hpp"
#include "test_vectors_support.hpp"

namespace crypto {
namespace hmac_test {

using testing::bytes;
using testing::hex;
using testing::label;
using testing::load_vectors;
using testing::to_hex;

TEST(HmacVectors, Rfc4231) {
    const auto doc = load_vectors("hmac/rfc4231.json");
    for (const auto& t : doc["tests"]) {
        const auto expected = hex(t["mac"]);
        // The published tag can be shorter than the full 32 bytes, as in the truncation case of
        // RFC 4231, so only its leading bytes are compared. The verify call below gets that same
        // shortened tag and has to accept it.
        const auto mac = hmac_sha256(hex(t["key"]), hex(t["data"]));
        EXPECT_EQ(to_hex(std::span(mac).first(expected.size())), to_hex(expected)) << t["name"];
        EXPECT_TRUE(hmac_sha256_verify(hex(t["key"]), hex(t["data"]), expected)) << t["name"];
    }
}

TEST(HmacVectors, Acvp) {
    const auto doc = load_vectors("hmac/acvp_HMAC-SHA2-256-2.0_internalProjection.json");
    std::size_t count = 0;
    for (const auto& group : doc["testGroups"]) {
        for (const auto& t : group["tests"]) {
            const auto key = hex(t["key"]);
            const auto msg = hex(t["msg"]);
            // The vector files give lengths in bits. Checking them against the decoded bytes stops
            // the test if a key or message was not read in full.
            ASSERT_EQ(key.size() * 8, t["keyLen"].get<std::size_t>()) << label(t);
            ASSERT_EQ(msg.size() * 8, t["msgLen"].get<std::size_t>()) << label(t);
            const auto mac_len = t["macLen"].get<std::size_t>() / 8;
            const auto mac = hmac_sha256(key, msg);
            EXPECT_EQ(to_hex(std::span(mac).first(mac_len)), to_hex(hex(t["mac"]))) << label(t);
            ++count;
        }
    }
    // The fixed total catches a vector file that lost groups or was read as empty, where the loops
    // would pass without checking anything.
    EXPECT_EQ(count, 150u);
}

TEST(HmacVectors, Wycheproof) {
    const auto doc = load_vectors("hmac/wycheproof_hmac_sha256_test.json");
    std::size_t count = 0;
    for (const auto& group : doc["testGroups"]) {
        const auto tag_size = group["tagSize"].get<std::size_t>() / 8;
        for (const auto& t : group["tests"]) {
            const auto tag = hex(t["tag"]);
            // With the tag length settled first, the verdict below depends on the tag's content
            // and not on a wrong size.
            ASSERT_EQ(tag.size(), tag_size) << label(t);
            EXPECT_EQ(hmac_sha256_verify(hex(t["key"]), hex(t["msg"]), tag), t["result"] == "valid") << label(t);
            ++count;
        }
    }
    EXPECT_EQ(count, doc["numberOfTests"].get<std::size_t>());
}

TEST(Hmac, IncrementalMatchesOneShotAndRestarts) {
    const auto key = bytes("key");
    const auto message = bytes("The quick brown fox jumps over the lazy dog");
    const auto expected = hmac_sha256(key, message);
    EXPECT_EQ(to_hex(expected), "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
    HmacSha256 mac(key);
    // One object serves all four splits, so finish has to return it to the keyed start. Otherwise
    // the second tag would also cover the first message. Splits 0 and 43, the message size, make
    // one of the two updates empty.
    for (std::size_t split : {std::size_t{0}, std::size_t{1}, std::size_t{20}, message.size()}) {
        mac.update(std::span(message).first(split)).update(std::span(message).subspan(split));
        EXPECT_EQ(mac.finish(), expected) << "split at " << split;
    }
    // Empty key and empty message are valid inputs.
    EXPECT_EQ(to_hex(hmac_sha256({}, {})), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(Hmac, VerifyRefusesEmptyAndOverlongTags) {
    const auto key = bytes("k");
    const auto message = bytes("m");
    const auto mac = hmac_sha256(key, message);
    // An empty tag is a prefix of every MAC, so a plain prefix comparison would accept it.
    EXPECT_FALSE(hmac_sha256_verify(key, message, {}));
    // The first 32 of these 33 bytes are the correct MAC, so the refusal comes from the length
    // alone.
    std::vector<std::uint8_t> overlong(mac.begin(), mac.end());
    overlong.push_back(0);
    EXPECT_FALSE(hmac_sha256_verify(key, message, overlong));
    // A 10-byte prefix passes, which leaves the choice of an adequate tag length to the caller.
    EXPECT_TRUE(hmac_sha256_verify(key, message, std::span(mac).first(10)));
}

}  // namespace hmac_test
}  // namespace crypto
