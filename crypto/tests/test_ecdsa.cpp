// ECDSA P-256 / SHA-256 with RFC 6979 nonces: RFC 6979, CCTV, NIST ACVP and
// Wycheproof vectors, plus the key, encoding and error paths.
#include <gtest/gtest.h>

#include <algorithm>

#include "crypto/ecdsa_p256.hpp"
#include "crypto/sha.hpp"
#include "test_vectors_support.hpp"

namespace crypto {
namespace ecdsa_test {

using testing::bytes;
using testing::hex;
using testing::label;
using testing::load_vectors;
using testing::to_hex;

// A big-endian integer as exactly 32 bytes (ACVP drops leading zeros now and then).
std::vector<std::uint8_t> int32(const nlohmann::json& value) {
    auto raw = hex(value);
    while (raw.size() > 32 && raw.front() == 0) raw.erase(raw.begin());
    // Only zero bytes are stripped, so a value that really needs more than 32 bytes throws and
    // fails the test instead of being truncated.
    if (raw.size() > 32) throw std::runtime_error("integer wider than 32 bytes");
    // Pads on the left, which keeps the big-endian value: a 31-byte integer gains one zero byte,
    // and a 32-byte one gains none.
    raw.insert(raw.begin(), 32 - raw.size(), 0);
    return raw;
}

// Builds the 65-byte SEC1 form: the 0x04 prefix, then x and y at 32 bytes each. Without the fixed
// width, a coordinate with a dropped leading zero would shift the bytes after it.
std::vector<std::uint8_t> uncompressed(const nlohmann::json& x, const nlohmann::json& y) {
    std::vector<std::uint8_t> out{0x04};
    for (const auto& part : {int32(x), int32(y)}) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Joins r and s into the fixed 64-byte form that sign returns and verify takes.
std::vector<std::uint8_t> signature_of(const nlohmann::json& r, const nlohmann::json& s) {
    auto out = int32(r);
    const auto s_bytes = int32(s);
    out.insert(out.end(), s_bytes.begin(), s_bytes.end());
    return out;
}

// Checks one vector in three steps: the nonce, the signature, then verification under the key's
// own public half. Comparing the nonce separately tells a fault in its derivation from one in the
// signing arithmetic. The ASSERT leaves only this helper, so the calling test goes on to its next
// vector.
void expect_deterministic_kat(const std::string& name, const EcdsaP256PrivateKey& key,
                              std::span<const std::uint8_t> message, const nlohmann::json& k, const nlohmann::json& r,
                              const nlohmann::json& s) {
    // The nonce is derived from the digest, while sign takes the message and hashes it itself.
    const auto digest = sha256(message);
    EXPECT_EQ(to_hex(key.deterministic_nonce(digest)), to_hex(int32(k))) << name;
    const auto signature = key.sign(message);
    EXPECT_EQ(to_hex(signature), to_hex(signature_of(r, s))) << name;
    auto verified = ecdsa_p256_verify(key.public_key_uncompressed(), message, signature);
    // The outer result says whether the inputs were well formed, the inner bool whether the
    // signature matched. Both are needed, because a mismatch is not reported as an error.
    ASSERT_TRUE(verified) << name << ": " << verified.error();
    EXPECT_TRUE(*verified) << name;
}

TEST(EcdsaP256Vectors, Rfc6979AndRejectionSampling) {
    const auto doc = load_vectors("ecdsa_p256/rfc6979_p256_sha256.json");
    auto key = EcdsaP256PrivateKey::from_scalar(int32(doc["x"]));
    ASSERT_TRUE(key) << key.error();
    // Checks the derived public key first, so a wrong scalar conversion shows up before the
    // signature comparisons.
    EXPECT_EQ(to_hex(key->public_key_uncompressed()), to_hex(uncompressed(doc["Ux"], doc["Uy"])));
    for (const auto& t : doc["signatures"]) {
        expect_deterministic_kat(t["source"].get<std::string>() + " " + t["message"].get<std::string>(), *key,
                                 hex(t["messageHex"]), t["k"], t["r"], t["s"]);
    }
}

TEST(EcdsaP256Vectors, AcvpDetEcdsaSigGen) {
    const auto doc = load_vectors("ecdsa_p256/acvp_DetECDSA-SigGen-FIPS186-5_internalProjection.json");
    std::size_t count = 0;
    for (const auto& group : doc["testGroups"]) {
        // Each group has its own key, and the tests inside it share that key.
        auto key = EcdsaP256PrivateKey::from_scalar(int32(group["d"]));
        ASSERT_TRUE(key) << "tgId " << group["tgId"];
        EXPECT_EQ(to_hex(key->public_key_uncompressed()), to_hex(uncompressed(group["qx"], group["qy"])));
        for (const auto& t : group["tests"]) {
            expect_deterministic_kat("tgId " + group["tgId"].dump() + " " + label(t), *key, hex(t["message"]), t["k"],
                                     t["r"], t["s"]);
            ++count;
        }
    }
    // The expected count is fixed here, so a vector file that lost or gained cases fails even when
    // the remaining ones pass.
    EXPECT_EQ(count, 11u);
}

TEST(EcdsaP256Vectors, AcvpSigVer) {
    const auto doc = load_vectors("ecdsa_p256/acvp_ECDSA-SigVer-FIPS186-5_internalProjection.json");
    for (const auto& group : doc["testGroups"]) {
        for (const auto& t : group["tests"]) {
            auto verified =
                ecdsa_p256_verify(uncompressed(t["qx"], t["qy"]), hex(t["message"]), signature_of(t["r"], t["s"]));
            // A refused input and a failed verification both count as not accepted, because the
            // vectors record only pass or fail.
            const bool accepted = verified && *verified;
            EXPECT_EQ(accepted, t["testPassed"].get<bool>()) << label(t) << " reason " << t["reason"];
        }
    }
}

// An error (malformed key or signature) counts as a rejection.
bool accepts(const CryptoResult<bool>& verified) { return verified && *verified; }

TEST(EcdsaP256Vectors, WycheproofP1363) {
    const auto doc = load_vectors("ecdsa_p256/wycheproof_ecdsa_secp256r1_sha256_p1363_test.json");
    std::size_t count = 0;
    for (const auto& group : doc["testGroups"]) {
        const auto public_key = hex(group["publicKey"]["uncompressed"]);
        for (const auto& t : group["tests"]) {
            // The signature is passed on exactly as listed, without padding, so vectors of a wrong
            // length reach the verifier's own length check. Any listed result other than "valid"
            // requires a rejection.
            EXPECT_EQ(accepts(ecdsa_p256_verify(public_key, hex(t["msg"]), hex(t["sig"]))), t["result"] == "valid")
                << label(t) << " flags " << t["flags"];
            ++count;
        }
    }
    EXPECT_EQ(count, doc["numberOfTests"].get<std::size_t>());
}

// Runs the DER vectors through two stages, the parser and then the fixed-size verifier. A
// signature may be turned down by either one, and the test asks only for the combined verdict.
TEST(EcdsaP256Vectors, WycheproofDer) {
    const auto doc = load_vectors("ecdsa_p256/wycheproof_ecdsa_secp256r1_sha256_test.json");
    std::size_t count = 0;
    for (const auto& group : doc["testGroups"]) {
        const auto public_key = hex(group["publicKey"]["uncompressed"]);
        for (const auto& t : group["tests"]) {
            const auto der = hex(t["sig"]);
            auto signature = ecdsa_signature_from_der(der);
            // The parsed signature is read only after parsing succeeded; the short circuit guards
            // the dereference.
            const bool accepted = signature && accepts(ecdsa_p256_verify(public_key, hex(t["msg"]), *signature));
            EXPECT_EQ(accepted, t["result"] == "valid") << label(t) << " flags " << t["flags"];
            if (signature) {
                // Strict DER allows one encoding per value, so whatever the parser accepts must
                // encode back to the same bytes. This is checked even for signatures that then
                // fail to verify, and it would expose a parser that tolerates a loose encoding.
                EXPECT_EQ(to_hex(ecdsa_signature_to_der(*signature)), to_hex(der)) << label(t);
            }
            ++count;
        }
    }
    EXPECT_EQ(count, doc["numberOfTests"].get<std::size_t>());
}

// 1 <= d < n, as 32 bytes.
TEST(EcdsaP256, PrivateKeyChecks) {
    // The order n of the P-256 group, the first value above the allowed range.
    const auto n = hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
    auto n_minus_1 = n;
    // The last byte is 0x51, so subtracting one gives 0x50 and needs no borrow from the bytes
    // before it.
    n_minus_1.back() -= 1;
    struct Case {
        const char* name;
        std::vector<std::uint8_t> scalar;
        const char* error;  // nullptr: accepted
    };
    // The lengths sit one byte either side of 32, and the values on both edges of the range: 0 and
    // n are refused, 1 and n - 1 accepted. A wrong length reports the size it got, a bad value
    // names the range.
    const std::vector<Case> cases = {
        {"31 bytes", std::vector<std::uint8_t>(31, 1),
         "Invalid private key: ECDSA P-256 private key must be 32 bytes, got 31"},
        {"33 bytes", std::vector<std::uint8_t>(33, 1),
         "Invalid private key: ECDSA P-256 private key must be 32 bytes, got 33"},
        {"zero", std::vector<std::uint8_t>(32, 0), "Invalid private key: ECDSA P-256 private key must be in 1..n-1"},
        {"n", n, "Invalid private key: ECDSA P-256 private key must be in 1..n-1"},
        {"all ones", std::vector<std::uint8_t>(32, 0xff),
         "Invalid private key: ECDSA P-256 private key must be in 1..n-1"},
        {"n - 1", n_minus_1, nullptr},
        {"one", hex("0000000000000000000000000000000000000000000000000000000000000001"), nullptr},
    };
    for (const auto& c : cases) {
        auto key = EcdsaP256PrivateKey::from_scalar(c.scalar);
        if (c.error == nullptr) {
            EXPECT_TRUE(key) << c.name;
        } else {
            ASSERT_FALSE(key) << c.name;
            EXPECT_EQ(key.error().message(), c.error) << c.name;
            // The error's type is part of the contract too, not just its text.
            EXPECT_TRUE(key.error().is<crypto_error::InvalidPrivateKey>()) << c.name;
        }
    }
}

TEST(EcdsaP256, GeneratorKeyEncodingsAndCompressedVerify) {
    auto key =
        EcdsaP256PrivateKey::from_scalar(hex("0000000000000000000000000000000000000000000000000000000000000001"));
    ASSERT_TRUE(key);
    // d = 1: Q is the generator of P-256.
    EXPECT_EQ(to_hex(key->public_key_uncompressed()),
              "046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
              "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5");
    // The prefix is 03 because y is odd: its last byte is f5. An even y would give 02.
    EXPECT_EQ(to_hex(key->public_key_compressed()),
              "036b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296");
    const auto message = bytes("compressed keys verify too");
    const auto signature = key->sign(message);
    EXPECT_EQ(signature, key->sign(message));  // deterministic
    // Verifying with the compressed key makes the verifier recover y from x and the prefix.
    auto verified = ecdsa_p256_verify(key->public_key_compressed(), message, signature);
    ASSERT_TRUE(verified);
    EXPECT_TRUE(*verified);
    auto widened = ecdsa_p256_uncompressed_public_key(key->public_key_compressed());
    ASSERT_TRUE(widened);
    // Widening must restore the same y, not its negative, which is also on the curve for this x.
    EXPECT_EQ(*widened, key->public_key_uncompressed());
}

TEST(EcdsaP256, VerifyInputErrors) {
    // Any scalar in range would do; 32 bytes of 0x07 are well below n, whose first byte is 0xff.
    auto key = EcdsaP256PrivateKey::from_scalar(std::vector<std::uint8_t>(32, 7));
    ASSERT_TRUE(key);
    const auto public_key = key->public_key_uncompressed();
    const auto message = bytes("m");
    const auto signature = key->sign(message);
    auto off_curve = std::vector<std::uint8_t>(public_key.begin(), public_key.end());
    // Only two values of y fit a given x, so changing the lowest bit of y leaves the curve while
    // length and prefix stay correct.
    off_curve.back() ^= 1;
    auto hybrid_form = std::vector<std::uint8_t>(public_key.begin(), public_key.end());
    // The length is still 65, so this case shows that the prefix is checked as well. It shares the
    // message for a wrong length, which is why that message reads "got 65 bytes".
    hybrid_form[0] = 0x06;
    struct Case {
        const char* name;
        std::vector<std::uint8_t> public_key;
        std::vector<std::uint8_t> signature;
        const char* error;
    };
    const std::vector<std::uint8_t> good_key(public_key.begin(), public_key.end());
    const std::vector<std::uint8_t> good_sig(signature.begin(), signature.end());
    // Each case spoils one input and keeps the other good, except the one with both a bad key and
    // a 3-byte signature. That one fixes the order of the checks: the key's error must win.
    const std::vector<Case> cases = {
        {"key of 64 bytes", std::vector<std::uint8_t>(64, 4), good_sig,
         "Invalid public key: ECDSA P-256 public key must be a 65-byte uncompressed or 33-byte compressed SEC1 point, "
         "got 64 bytes"},
        {"hybrid SEC1 form", hybrid_form, good_sig,
         "Invalid public key: ECDSA P-256 public key must be a 65-byte uncompressed or 33-byte compressed SEC1 point, "
         "got 65 bytes"},
        {"point off the curve", off_curve, good_sig,
         "Invalid public key: ECDSA P-256 public key is not a point of the curve"},
        {"key checked before signature",
         off_curve,
         {1, 2, 3},
         "Invalid public key: ECDSA P-256 public key is not a point of the curve"},
        {"signature of 63 bytes", good_key, std::vector<std::uint8_t>(63, 1),
         "Invalid signature: ECDSA P-256 signature must be 64 bytes, got 63"},
    };
    for (const auto& c : cases) {
        auto verified = ecdsa_p256_verify(c.public_key, message, c.signature);
        ASSERT_FALSE(verified) << c.name;
        EXPECT_EQ(verified.error().message(), c.error) << c.name;
    }
    // Out-of-range r or s is a plain rejection, not an error.
    for (std::size_t half : {0u, 32u}) {
        // Offset 0 clears r and offset 32 clears s. Each pass starts from a new copy of the good
        // signature, so only one half is zero at a time.
        auto zeroed = good_sig;
        std::fill(zeroed.begin() + static_cast<long>(half), zeroed.begin() + static_cast<long>(half) + 32, 0);
        auto verified = ecdsa_p256_verify(good_key, message, zeroed);
        // The call itself must succeed and carry false. Zero is outside 1..n-1, but the signature
        // has the right length, so it counts as well formed.
        ASSERT_TRUE(verified);
        EXPECT_FALSE(*verified);
    }
}

TEST(EcdsaP256, DerRoundTripAndStrictness) {
    // Leading zero bytes are stripped and a sign byte added where the top bit is set.
    auto sig =
        hex("0000000000000000000000000000000000000000000000000000000000000001"
            "80000000000000000000000000000000000000000000000000000000000000ff");
    EcdsaP256Signature fixed{};
    std::copy(sig.begin(), sig.end(), fixed.begin());
    // Here r is 1 and shrinks to 02 01 01, three bytes. The top bit of s is set, so s takes a zero
    // byte in front and becomes 02 21 00 and its 32 bytes, 35 in all. Together that is 38, the
    // 0x26 in the header.
    const auto der = ecdsa_signature_to_der(fixed);
    EXPECT_EQ(to_hex(der),
              "3026020101022100"
              "80000000000000000000000000000000000000000000000000000000000000ff");
    auto back = ecdsa_signature_from_der(der);
    ASSERT_TRUE(back);
    // Decoding must put the stripped zeros of r back and drop the sign byte of s, giving the fixed
    // 64 bytes again.
    EXPECT_EQ(*back, fixed);
    struct Refused {
        const char* name;
        const char* der;
    };
    const std::vector<Refused> refused = {
        {"trailing byte", "30060201010201010000"},
        {"non-minimal integer", "300702010102020001"},
        {"negative s", "30060201010201ff"},
        {"long-form length", "3081060201010201 01"},
        {"r wider than 32 bytes", "302502210101010101010101010101010101010101010101010101010101010101010101020101"},
        {"empty", ""},
    };
    for (const auto& c : refused) {
        std::string text = c.der;
        // The long-form entry is written with a space in it, so spaces are removed before the text
        // is decoded as hex.
        text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
        auto parsed = ecdsa_signature_from_der(hex(text));
        ASSERT_FALSE(parsed) << c.name;
        // One message covers the whole list, so the parser does not report which rule was broken.
        EXPECT_EQ(parsed.error().message(), "Invalid signature: ECDSA signature is not strict DER") << c.name;
    }
}

}  // namespace ecdsa_test
}  // namespace crypto
