// Ed25519 against RFC 8032, NIST ACVP, Wycheproof and the CCTV edge cases.
#include <gtest/gtest.h>

#include <algorithm>

#include "crypto/primitives.hpp"
#include "test_vectors_support.hpp"

namespace crypto {
namespace ed25519_test {

using testing::bytes;
using testing::hex;
using testing::label;
using testing::load_vectors;
using testing::to_hex;

// Signing reproduces the published signature from the seed, and it verifies.
void expect_signing_kat(const std::string& name, std::span<const std::uint8_t> seed,
                        std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                        std::span<const std::uint8_t> signature) {
    auto key = Ed25519SigningKey::from_seed(seed);
    ASSERT_TRUE(key) << name;
    EXPECT_EQ(to_hex(key->public_key()), to_hex(public_key)) << name;
    EXPECT_EQ(to_hex(key->sign(message)), to_hex(signature)) << name;
    auto verified = ed25519_verify(public_key, message, signature);
    ASSERT_TRUE(verified) << name << ": " << verified.error();
    EXPECT_TRUE(*verified) << name;
}

TEST(Ed25519Vectors, Rfc8032Section71) {
    const auto doc = load_vectors("ed25519/rfc8032_section7.1.json");
    ASSERT_EQ(doc["tests"].size(), 5u);
    for (const auto& t : doc["tests"]) {
        expect_signing_kat(t["name"], hex(t["secretKey"]), hex(t["publicKey"]), hex(t["message"]), hex(t["signature"]));
    }
}

TEST(Ed25519Vectors, AcvpSigGen) {
    const auto doc = load_vectors("ed25519/acvp_EDDSA-SigGen-1.0_internalProjection.json");
    std::size_t count = 0;
    for (const auto& group : doc["testGroups"]) {
        for (const auto& t : group["tests"]) {
            ASSERT_EQ(t["context"].get<std::string>(), "");
            expect_signing_kat("tgId " + group["tgId"].dump() + " " + label(t), hex(group["d"]), hex(group["q"]),
                               hex(t["message"]), hex(t["signature"]));
            ++count;
        }
    }
    EXPECT_GT(count, 0u);
}

TEST(Ed25519Vectors, AcvpSigVer) {
    const auto doc = load_vectors("ed25519/acvp_EDDSA-SigVer-1.0_internalProjection.json");
    for (const auto& group : doc["testGroups"]) {
        for (const auto& t : group["tests"]) {
            auto verified = ed25519_verify(hex(t["q"]), hex(t["message"]), hex(t["signature"]));
            const bool accepted = verified && *verified;
            EXPECT_EQ(accepted, t["testPassed"].get<bool>()) << label(t) << " reason " << t["reason"];
        }
    }
}

TEST(Ed25519Vectors, Wycheproof) {
    const auto doc = load_vectors("ed25519/wycheproof_ed25519_test.json");
    std::size_t count = 0;
    for (const auto& group : doc["testGroups"]) {
        const auto public_key = hex(group["publicKey"]["pk"]);
        for (const auto& t : group["tests"]) {
            auto verified = ed25519_verify(public_key, hex(t["msg"]), hex(t["sig"]));
            const bool accepted = verified && *verified;
            EXPECT_EQ(accepted, t["result"] == "valid") << label(t);
            ++count;
        }
    }
    EXPECT_EQ(count, doc["numberOfTests"].get<std::size_t>());
}

// Our verification is RFC 8032 cofactorless with strict point decoding and no
// small-order refusal. So: a non-canonical A fails to decode (an error); a
// non-canonical R never equals the canonical encoding of R' (invalid); a
// low-order residue breaks the cofactorless equation (invalid); every other
// edge case, small-order A and R included, verifies.
TEST(Ed25519Vectors, CctvEdgeCases) {
    const auto doc = load_vectors("ed25519/cctv_ed25519vectors.json");
    std::size_t accepted_count = 0;
    for (const auto& t : doc) {
        const auto flags =
            t["flags"].is_null() ? std::vector<std::string>{} : t["flags"].get<std::vector<std::string>>();
        const auto has = [&](const char* flag) { return std::find(flags.begin(), flags.end(), flag) != flags.end(); };
        const std::string name = "number " + t["number"].dump() + " flags " + t["flags"].dump();
        auto verified = ed25519_verify(hex(t["key"]), bytes(t["msg"].get<std::string>()), hex(t["sig"]));
        if (has("non_canonical_A")) {
            ASSERT_FALSE(verified) << name;
            EXPECT_EQ(verified.error().message(),
                      "Invalid public key: signature error: Cannot decompress Edwards point")
                << name;
            continue;
        }
        ASSERT_TRUE(verified) << name << ": " << verified.error();
        const bool expected = !has("non_canonical_R") && !has("low_order_residue");
        EXPECT_EQ(*verified, expected) << name;
        accepted_count += *verified ? 1 : 0;
    }
    EXPECT_GT(accepted_count, 43u);  // more than the 43 a small-order-refusing verifier takes
}

}  // namespace ed25519_test
}  // namespace crypto
