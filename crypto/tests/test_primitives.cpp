// The primitive wrappers' lengths, check order and error texts, and the
// crypto error's text forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "crypto/primitives.hpp"
#include "random_health.hpp"
#include "test_vectors_support.hpp"

namespace crypto {
namespace primitives_test {

using testing::bytes;
using testing::hex;
using testing::label;
using testing::load_vectors;

namespace e = crypto_error;

// Pins what the crypto wrappers report: which check fires first, the exact error text, and whether
// bad input is an error or just a negative answer. Signature verification answers on two levels,
// an error for a key or signature that cannot be decoded and otherwise a bool for whether it
// verifies, so the tests check the outer result before the inner one. Fixtures derive key, public
// key and signature from a fixed seed, and tables of damaged inputs are run against them. The
// random-source tests exercise the health checks on chosen samples and expect the process-wide
// source to stay healthy throughout.
constexpr CryptoKind kQlm1{81, 76, 77, 49};

// ---- CryptoError -------------------------------------------------------------

TEST(CryptoError, TextFormsInDeclarationOrder) {
    // One row per error value. The text is compared in full, so rewording a message in the library
    // breaks the row that covers it.
    struct Case {
        CryptoError error;
        CryptoError::Kind kind;
        const char* text;
    };
    const std::vector<Case> cases = {
        {e::InvalidSignature{"x"}, CryptoError::Kind::InvalidSignature, "Invalid signature: x"},
        {e::VerificationFailed{}, CryptoError::Kind::VerificationFailed, "Signature verification failed"},
        {e::ClassicalVerificationFailed{ClassicalSignatureAlgorithm::Ed25519},
         CryptoError::Kind::ClassicalVerificationFailed, "Classical signature verification failed: Ed25519"},
        {e::PqcVerificationFailed{PqcSignatureAlgorithm::SlhDsaSha2_128s}, CryptoError::Kind::PqcVerificationFailed,
         "PQC signature verification failed: SlhDsaSha2_128s"},
        {e::InvalidPublicKey{"k"}, CryptoError::Kind::InvalidPublicKey, "Invalid public key: k"},
        {e::InvalidPrivateKey{"k"}, CryptoError::Kind::InvalidPrivateKey, "Invalid private key: k"},
        {e::KeyGenerationFailed{"g"}, CryptoError::Kind::KeyGenerationFailed, "Key generation failed: g"},
        {e::SigningFailed{"s"}, CryptoError::Kind::SigningFailed, "Signing failed: s"},
        {e::UnsupportedAlgorithm{"RSA"}, CryptoError::Kind::UnsupportedAlgorithm, "Algorithm not supported: RSA"},
        {e::InsufficientPqcAlgorithm{PqcSignatureAlgorithm::MlDsa44}, CryptoError::Kind::InsufficientPqcAlgorithm,
         "PQC algorithm MlDsa44 does not meet minimum requirement (ML-DSA-65+)"},
        {e::KindMismatch{kQlm1, {0, 0, 0, 0}}, CryptoError::Kind::KindMismatch,
         "Crypto kind mismatch: expected [81, 76, 77, 49], got [0, 0, 0, 0]"},
        {e::MissingSignature{"PQC"}, CryptoError::Kind::MissingSignature, "Missing PQC signature in hybrid mode"},
        {e::Serialization{"s"}, CryptoError::Kind::Serialization, "Serialization error: s"},
        {e::AesGcm{e::AesGcmOperation::decrypt, "AES-256-GCM open failed (tag mismatch or malformed ciphertext)"},
         CryptoError::Kind::AesGcm,
         "AES-256-GCM decrypt failed: AES-256-GCM open failed (tag mismatch or malformed ciphertext)"},
        {e::AesGcm{e::AesGcmOperation::encrypt, "AES-256-GCM seal failed"}, CryptoError::Kind::AesGcm,
         "AES-256-GCM encrypt failed: AES-256-GCM seal failed"},
        {e::KdfError{"k"}, CryptoError::Kind::KdfError, "KDF parameter error: k"},
        {e::RngHealthCheck{"r"}, CryptoError::Kind::RngHealthCheck, "RNG health-check failed: r"},
    };
    // Collects the distinct kinds the table reaches. The 17 rows give 16 kinds, because AesGcm
    // appears twice, once for each operation.
    std::set<CryptoError::Kind> kinds;
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.message(), c.text);
        // The three routes to text, message(), fmt and to_string, must agree, so a caller may log
        // an error through whichever is at hand.
        EXPECT_EQ(fmt::format("{}", c.error), c.text);
        EXPECT_EQ(to_string(c.error), c.text);
        EXPECT_EQ(c.error.kind(), c.kind) << c.text;
        kinds.insert(c.kind);
    }
    EXPECT_EQ(kinds.size(), 16u);
    // Sixteen kinds counted from 0 put the last one at 15. A kind inserted ahead of it or a
    // reordering that moves it shows up here.
    EXPECT_EQ(static_cast<int>(CryptoError::Kind::RngHealthCheck), 15);
}

// The numeric codes are pinned as literals, so renumbering an enumerator fails here even if the
// rest of the code still agrees with itself.
TEST(SignatureAlgorithms, CodesNamesAndLookups) {
    EXPECT_EQ(static_cast<int>(ClassicalSignatureAlgorithm::EcdsaP256), 1);
    EXPECT_EQ(static_cast<int>(ClassicalSignatureAlgorithm::Ed25519), 2);
    EXPECT_EQ(static_cast<int>(ClassicalSignatureAlgorithm::EcdsaP384), 3);
    EXPECT_EQ(static_cast<int>(PqcSignatureAlgorithm::MlDsa65), 2);
    EXPECT_EQ(static_cast<int>(PqcSignatureAlgorithm::SlhDsaSha2_128s), 10);
    EXPECT_EQ(static_cast<int>(PqcSignatureAlgorithm::SlhDsaSha2_256s), 11);
    EXPECT_EQ(static_cast<int>(SignatureMode::PqcOnly), 3);
    // Round trip from value to name and back. A name that is misspelt on one side, or shared by
    // two algorithms, makes the lookup return something other than the starting value.
    for (auto a : kClassicalSignatureAlgorithms) EXPECT_EQ(classical_signature_algorithm_from_name(name(a)), a);
    for (auto a : kPqcSignatureAlgorithms) EXPECT_EQ(pqc_signature_algorithm_from_name(name(a)), a);
    for (auto m : kSignatureModes) EXPECT_EQ(signature_mode_from_name(name(m)), m);
    // Lookups need an exact match: an unknown number finds nothing, and neither does a known name
    // in the wrong case.
    EXPECT_FALSE(pqc_signature_algorithm_from_name("MlDsa66"));
    EXPECT_FALSE(pqc_signature_algorithm_from_name("mldsa65"));
    EXPECT_FALSE(classical_signature_algorithm_from_name("ed25519"));
    EXPECT_FALSE(signature_mode_from_name(""));
}

// ---- Ed25519 -----------------------------------------------------------------

struct Ed25519Fixture : ::testing::Test {
    // Fields are initialised in the order they are declared, and the later ones read the earlier
    // ones: the public key needs the key, and the signature needs both key and message. Keep that
    // order when adding or moving fields.
    Ed25519SigningKey key = *Ed25519SigningKey::from_seed(std::vector<std::uint8_t>(32, 9));
    std::vector<std::uint8_t> message = bytes("canonical bytes");
    std::vector<std::uint8_t> public_key{key.public_key().begin(), key.public_key().end()};
    // Copied into a vector so that the tables can hold it beside signatures of the wrong length.
    std::vector<std::uint8_t> signature = [this] {
        const auto s = key.sign(message);
        return std::vector<std::uint8_t>(s.begin(), s.end());
    }();
};

// The order under test is key length, then point decoding, then signature length. Two rows prove
// it by being wrong twice: a 31-byte key with a 3-byte signature reports the key, and an
// undecodable point with a 65-byte signature reports the point.
TEST_F(Ed25519Fixture, CheckOrderAndTexts) {
    // y = 2 has no x on the curve; y = p (non-canonical) and "x = 0 with the sign bit" fail decoding too.
    auto not_a_point = std::vector<std::uint8_t>(32, 0);
    not_a_point[0] = 2;
    // Little-endian p = 2^255 - 19, hence the low byte 0xed (256 - 19 = 237) and the clear top
    // bit. Reduced modulo p it would be y = 0, which does decode, so this row fails only if the
    // decoder insists on the canonical form.
    auto y_equals_p = hex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
    // y = 1 forces x = 0, and the 0x80 in the last byte sets the sign bit, asking for the negative
    // of zero.
    auto negative_zero_x = hex("0100000000000000000000000000000000000000000000000000000000000080");
    const std::string bad_point = "Invalid public key: signature error: Cannot decompress Edwards point";
    struct Case {
        const char* name;
        std::vector<std::uint8_t> public_key;
        std::vector<std::uint8_t> signature;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"31-byte key before a bad signature", std::vector<std::uint8_t>(31, 1), std::vector<std::uint8_t>(3, 0),
         "Invalid public key: Ed25519 public key must be 32 bytes, got 31"},
        {"33-byte key", std::vector<std::uint8_t>(33, 1), signature,
         "Invalid public key: Ed25519 public key must be 32 bytes, got 33"},
        {"key that is not a point", not_a_point, signature, bad_point},
        {"point checked before signature length", not_a_point, std::vector<std::uint8_t>(65, 0), bad_point},
        {"non-canonical y", y_equals_p, signature, bad_point},
        {"x = 0 with sign bit set", negative_zero_x, signature, bad_point},
        {"65-byte signature", public_key, std::vector<std::uint8_t>(65, 0),
         "Invalid signature: Ed25519 signature must be 64 bytes, got 65"},
        {"empty signature", public_key, {}, "Invalid signature: Ed25519 signature must be 64 bytes, got 0"},
    };
    for (const auto& c : cases) {
        auto verified = ed25519_verify(c.public_key, message, c.signature);
        // Looks at the outer result only: these inputs must give an error, not a successful call
        // that answers false.
        ASSERT_FALSE(verified) << c.name;
        EXPECT_EQ(verified.error().message(), c.error) << c.name;
    }
    // The untouched key, message and signature verify, so the failures above come from what each
    // row changed.
    EXPECT_TRUE(*ed25519_verify(public_key, message, signature));
}

// Here each input has the right length and the key decodes, so the call itself must succeed and
// the answer must be false. Callers can thus tell a malformed input from a signature that does not
// match.
TEST_F(Ed25519Fixture, MathFailuresAreInvalidNotErrors) {
    // S + L: the same point equation, but S is not canonical.
    auto s_plus_l = signature;
    // The group order L, little-endian like S, so both can be added from byte 0 upwards.
    const auto l = hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
    unsigned carry = 0;
    // Schoolbook addition over the S half, bytes 32 to 63. A byte sum of 0x1dd, for example,
    // stores 0xdd and carries 1. Nothing is lost after the last byte: S is below L and the top
    // byte of L is 0x10, so the top byte of the sum stays at or below 0x21.
    for (std::size_t i = 0; i < 32; ++i) {
        const unsigned sum = s_plus_l[32 + i] + l[i] + carry;
        s_plus_l[32 + i] = static_cast<std::uint8_t>(sum);
        carry = sum >> 8;
    }
    auto flipped = signature;
    // Byte 0 lies in the R half (bytes 0 to 31), so S keeps its valid value.
    flipped[0] ^= 1;
    auto other_message = message;
    other_message.push_back('!');
    auto small_order_key = std::vector<std::uint8_t>(32, 0);  // y = 0: a point of order 4
    for (const auto& [name, pk, msg, sig] : std::vector<
             std::tuple<const char*, std::vector<std::uint8_t>, std::vector<std::uint8_t>, std::vector<std::uint8_t>>>{
             {"S >= L", public_key, message, s_plus_l},
             {"R changed", public_key, message, flipped},
             {"other message", public_key, other_message, signature},
             {"small-order key decodes, then fails", small_order_key, message, signature},
         }) {
        auto verified = ed25519_verify(pk, msg, sig);
        // The streamed error() is evaluated only when the assertion fails, which is when there is
        // an error to read.
        ASSERT_TRUE(verified) << name << ": " << verified.error();
        EXPECT_FALSE(*verified) << name;
    }
}

TEST(Ed25519, SeedLength) {
    // One byte either side of 32, and no bytes at all. The accepted length is exercised by the
    // fixture's own key.
    for (std::size_t n : {0u, 31u, 33u}) {
        auto key = Ed25519SigningKey::from_seed(std::vector<std::uint8_t>(n, 1));
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error().message(), fmt::format("Invalid private key: Ed25519 seed must be 32 bytes, got {}", n));
    }
}

// ---- ML-DSA-65 ---------------------------------------------------------------

struct MlDsaFixture : ::testing::Test {
    std::vector<std::uint8_t> seed = std::vector<std::uint8_t>(32, 0x5a);
    // Built from seed, then used by the public key and the signature below, so it must stay
    // between them. The key is moved out of the temporary result.
    MlDsa65SigningKey key = std::move(*mldsa65_signing_key_from_seed(seed));
    std::vector<std::uint8_t> message = bytes("record bytes");
    mldsa65::PublicKey public_key = mldsa65_public_key(key);
    mldsa65::Signature signature = mldsa65_sign(key, message);
};

// The same seed must rebuild the same public key and, for the same message, the same signature
// byte for byte. Signing that mixed in fresh randomness would fail the second comparison.
TEST_F(MlDsaFixture, SeedLengthAndDeterminism) {
    auto too_long = mldsa65_signing_key_from_seed(std::vector<std::uint8_t>(33, 0));
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().message(), "Invalid private key: ML-DSA-65 seed must be 32 bytes, got 33");
    auto again = mldsa65_signing_key_from_seed(seed);
    ASSERT_TRUE(again);
    EXPECT_EQ(mldsa65_public_key(*again), public_key);
    EXPECT_EQ(mldsa65_sign(*again, message), signature);
    EXPECT_EQ(public_key.size(), kMlDsa65PublicKeySize);
    EXPECT_EQ(signature.size(), kMlDsa65SignatureSize);
}

// Key length is checked before anything in the signature, as the first row shows by getting both
// wrong. Wrong length and bad encoding share one signature text, so only the row's name tells
// which rule was broken.
TEST_F(MlDsaFixture, VerifyCheckOrderAndTexts) {
    const std::string key_error = "Invalid public key: ML-DSA-65: could not convert slice to array";
    const std::string sig_error = "Invalid signature: ML-DSA-65: signature error";
    const std::vector<std::uint8_t> pk(public_key.begin(), public_key.end());
    const std::vector<std::uint8_t> sig(signature.begin(), signature.end());
    // Hint section: 55 index bytes, then 6 running counts.
    const std::size_t hint = kMlDsa65SignatureSize - 61;
    auto count_over_omega = sig;
    // The last byte is the sixth running count, the total number of hints. There are 55 index
    // bytes, so 56 points one past them.
    count_over_omega[kMlDsa65SignatureSize - 1] = 56;
    auto decreasing_counts = sig;
    // Running counts may not fall: with 5 then 4, the second polynomial would end before the first
    // one did.
    decreasing_counts[hint + 55] = 5;
    decreasing_counts[hint + 56] = 4;
    auto stray_index = sig;
    // An all-zero hint section is well formed and means no hints, so the byte set next is the only
    // thing wrong with it.
    std::fill(stray_index.begin() + static_cast<long>(hint), stray_index.end(), 0);
    stray_index[hint + 54] = 1;  // an unused slot that is not zero
    auto repeated_index = sig;
    std::fill(repeated_index.begin() + static_cast<long>(hint), repeated_index.end(), 0);
    // Indexes within one polynomial must strictly increase. With all six counts at 2, the first
    // polynomial owns slots 0 and 1, both holding 7, and the other five own none, so the repeat is
    // the only violation.
    repeated_index[hint + 0] = 7;
    repeated_index[hint + 1] = 7;
    for (std::size_t i = 0; i < 6; ++i) repeated_index[hint + 55 + i] = 2;
    auto z_too_large = sig;  // first z coefficient encodes gamma1 - 0 = gamma1
    // z starts after the 48-byte challenge hash and packs each coefficient in 20 bits: bytes 48
    // and 49 plus the low half of byte 50. The mask keeps the high half, which belongs to the next
    // coefficient. The decoded value is 2^19 = 524288, while the norm must stay below 524288 - 196
    // = 524092.
    z_too_large[48] = 0;
    z_too_large[49] = 0;
    z_too_large[50] &= 0xf0;
    struct Case {
        const char* name;
        std::vector<std::uint8_t> public_key;
        std::vector<std::uint8_t> signature;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"1951-byte key before 3308-byte signature", std::vector<std::uint8_t>(1951, 0),
         std::vector<std::uint8_t>(3308, 0), key_error},
        {"1953-byte key", std::vector<std::uint8_t>(1953, 0), sig, key_error},
        {"3308-byte signature", pk, std::vector<std::uint8_t>(3308, 0), sig_error},
        {"3310-byte signature", pk, std::vector<std::uint8_t>(3310, 0), sig_error},
        {"hint count above omega", pk, count_over_omega, sig_error},
        {"hint counts decreasing", pk, decreasing_counts, sig_error},
        {"non-zero unused hint slot", pk, stray_index, sig_error},
        {"repeated hint index", pk, repeated_index, sig_error},
        {"z coefficient out of range", pk, z_too_large, sig_error},
    };
    for (const auto& c : cases) {
        auto verified = mldsa65_verify(c.public_key, message, c.signature);
        ASSERT_FALSE(verified) << c.name;
        EXPECT_EQ(verified.error().message(), c.error) << c.name;
    }
    EXPECT_TRUE(*mldsa65_verify(pk, message, sig));
    auto other = message;
    // Even a single zero byte at the end makes it a different message. The signature still
    // decodes, so the answer is false and not an error.
    other.push_back(0);
    auto wrong_message = mldsa65_verify(pk, other, sig);
    ASSERT_TRUE(wrong_message);
    EXPECT_FALSE(*wrong_message);
}

// The wrapper's decoding check must agree with the vectors: malformed hints
// and z over the bound are decoding errors, valid signatures verify, and no
// other case is accepted. Cases with a non-empty context do not apply (the
// wrapper always signs and verifies with the empty context).
TEST(MlDsaVectors, WycheproofVerifyThroughWrapper) {
    const auto doc = load_vectors("mldsa65/wycheproof_mldsa_65_verify_test.json");
    std::size_t checked = 0;
    for (const auto& group : doc["testGroups"]) {
        const auto public_key = hex(group["publicKey"]);
        for (const auto& t : group["tests"]) {
            // The field may be absent, so its presence is tested before it is read.
            if (t.contains("ctx") && !t["ctx"].get<std::string>().empty()) continue;
            const auto flags = t["flags"].get<std::vector<std::string>>();
            const auto has = [&](const char* f) { return std::find(flags.begin(), flags.end(), f) != flags.end(); };
            auto verified = mldsa65_verify(public_key, hex(t["msg"]), hex(t["sig"]));
            // Three outcomes: valid cases must verify, the two flagged kinds must be decoding
            // errors, and the remaining invalid cases may either fail to decode or answer false.
            if (t["result"] == "valid") {
                ASSERT_TRUE(verified) << label(t) << ": " << verified.error();
                EXPECT_TRUE(*verified) << label(t);
            } else if (has("InfinityNormViolation") || has("InvalidHintsEncoding")) {
                ASSERT_FALSE(verified) << label(t);
                EXPECT_EQ(verified.error().message(), "Invalid signature: ML-DSA-65: signature error") << label(t);
            } else {
                // The && keeps a failed result from being dereferenced.
                EXPECT_FALSE(verified && *verified) << label(t);
            }
            ++checked;
        }
    }
    // Counts only the cases that were run, so a vector file that is nearly empty or mostly skipped
    // cannot pass unnoticed.
    EXPECT_GT(checked, 100u);
}

// ---- HKDF, random source, helpers ----------------------------------------------

TEST(RandomSource, GatedDraws) {
    EXPECT_TRUE(rng_healthy());
    // Drawing nothing from a healthy source is a success with an empty vector, not an error.
    auto none = random_bytes(0);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    auto a = random_bytes(64);
    auto b = random_bytes(64);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 64u);
    // Two independent 64-byte draws agree with probability 2^-512, so equality means the source
    // repeats itself.
    EXPECT_NE(*a, *b);
    std::array<std::uint8_t, 12> nonce{};
    EXPECT_TRUE(os_rng_fill(nonce));
    EXPECT_TRUE(os_rng_fill({}));
    EXPECT_TRUE(rng_healthy());
}

TEST(RandomSource, HealthTestsOnChosenSamples) {
    std::vector<std::uint8_t> good(detail::kStartupSampleSize);
    // A fixed sample that looks well spread. Since 167 is odd, each full run of 256 bytes holds
    // every value exactly once, and i / 256 shifts the next run: index 0 gives 0, index 1 gives
    // 167, index 256 gives 1.
    for (std::size_t i = 0; i < good.size(); ++i) good[i] = static_cast<std::uint8_t>((i * 167 + i / 256) & 0xff);
    EXPECT_TRUE(detail::startup_test_passes(good));

    auto repeated_block = good;
    // Bytes 64 to 95 overwrite bytes 96 to 127, making two neighbouring 32-byte blocks equal. That
    // trips the repetition test alone, as the proportion test still passes, so the startup test
    // must be heeding the repetition result.
    std::copy(good.begin() + 64, good.begin() + 96, repeated_block.begin() + 96);
    EXPECT_FALSE(detail::repetition_test_passes(repeated_block));
    EXPECT_FALSE(detail::startup_test_passes(repeated_block));
    EXPECT_TRUE(detail::proportion_test_passes(repeated_block));

    // The second window's first value occurs 19 times (passes), then 20 (fails).
    auto skewed = good;
    // Here 512 * 167 is a multiple of 256 and 512 / 256 is 2, so the value is 2.
    const std::uint8_t value = skewed[512];
    const auto occurrences = [&] { return std::count(skewed.begin() + 512, skewed.end(), value); };
    // Overwrites the first byte after the window's first one that does not hold the value yet, so
    // each call raises the count by exactly one. It relies on such a byte still being there.
    const auto add_one = [&] {
        auto it = std::find_if(skewed.begin() + 513, skewed.end(), [&](std::uint8_t b) { return b != value; });
        *it = value;
    };
    while (occurrences() < static_cast<long>(detail::kProportionCutoff) - 1) add_one();
    // The count is now one below the cutoff, 19, the highest that passes. One more reaches the
    // cutoff itself, which already fails.
    EXPECT_TRUE(detail::proportion_test_passes(skewed));
    add_one();
    EXPECT_FALSE(detail::proportion_test_passes(skewed));

    // A source stuck on one value repeats its blocks and also fills the window with a single
    // value.
    EXPECT_FALSE(detail::startup_test_passes(std::vector<std::uint8_t>(detail::kStartupSampleSize, 0)));
}

// ---- X25519 and ML-KEM-768 ------------------------------------------------------

TEST(MlKem768, WrapperCheckOrderAndTexts) {
    const auto pair = mlkem768_generate();
    // Copied into vectors so that keys of the wrong length can share a table with the real ones.
    const std::vector<std::uint8_t> ek(pair.encapsulation_key.begin(), pair.encapsulation_key.end());
    const std::vector<std::uint8_t> dk(pair.decapsulation_key.begin(), pair.decapsulation_key.end());
    auto encapsulated = mlkem768_encapsulate(ek);
    ASSERT_TRUE(encapsulated) << encapsulated.error();
    auto shared = mlkem768_decapsulate(dk, encapsulated->ciphertext);
    ASSERT_TRUE(shared);
    EXPECT_EQ(*shared, encapsulated->shared_secret);

    // A coefficient of 3329 (= q) in the first slot: 12 bits, little-endian.
    auto unreduced = ek;
    // 3329 is 0xd01: 0x01 goes into byte 0 and 0xd into the low half of byte 1. The high half of
    // byte 1 belongs to the second coefficient and is kept. The largest reduced value is 3328, so
    // this is the smallest one to be refused.
    unreduced[0] = 0x01;
    unreduced[1] = static_cast<std::uint8_t>((unreduced[1] & 0xf0) | 0x0d);
    struct EncapsCase {
        const char* name;
        std::vector<std::uint8_t> key;
        const char* error;
    };
    for (const auto& c : std::vector<EncapsCase>{
             {"1183 bytes", std::vector<std::uint8_t>(1183, 0),
              "Invalid public key: ML-KEM-768 pubkey wrong length (expected 1184, got 1183)"},
             {"1185 bytes", std::vector<std::uint8_t>(1185, 0),
              "Invalid public key: ML-KEM-768 pubkey wrong length (expected 1184, got 1185)"},
             {"coefficient 3329", unreduced, "Invalid public key: ML-KEM-768 pubkey invalid"},
         }) {
        auto result = mlkem768_encapsulate(c.key);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().message(), c.error) << c.name;
    }

    const std::vector<std::uint8_t> ct(encapsulated->ciphertext.begin(), encapsulated->ciphertext.end());
    struct DecapsCase {
        const char* name;
        std::vector<std::uint8_t> key;
        std::vector<std::uint8_t> ciphertext;
        const char* error;
    };
    // Key length comes before ciphertext length, as the first row shows with both wrong. The
    // private key is the 64-byte form, so the 2400-byte expanded key is refused too. A bad
    // ciphertext length is reported as a serialization error, not a key error.
    for (const auto& c : std::vector<DecapsCase>{
             {"32-byte key before a short ciphertext", std::vector<std::uint8_t>(32, 0),
              std::vector<std::uint8_t>(1087, 0),
              "Invalid private key: ML-KEM-768 privkey wrong length (expected 64, got 32)"},
             {"2400-byte expanded key", std::vector<std::uint8_t>(2400, 0), ct,
              "Invalid private key: ML-KEM-768 privkey wrong length (expected 64, got 2400)"},
             {"1087-byte ciphertext", dk, std::vector<std::uint8_t>(1087, 0),
              "Serialization error: ML-KEM-768 ciphertext wrong length (expected 1088, got 1087)"},
         }) {
        auto result = mlkem768_decapsulate(c.key, c.ciphertext);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().message(), c.error) << c.name;
    }

    // Implicit rejection: a modified ciphertext gives some other secret, not an error.
    auto modified = ct;
    modified[0] ^= 1;
    auto rejected = mlkem768_decapsulate(dk, modified);
    // A successful return therefore does not show that the ciphertext arrived unchanged; the two
    // sides merely end up with different secrets.
    ASSERT_TRUE(rejected);
    EXPECT_NE(*rejected, encapsulated->shared_secret);
}

TEST(Helpers, ConstantTimeEqual) {
    const auto a = bytes("abcdef");
    EXPECT_TRUE(constant_time_equal(a, bytes("abcdef")));
    // The difference sits in the last byte, so a comparison that stopped early would miss it. The
    // next line drops that byte, so a plain prefix must not count as equal.
    EXPECT_FALSE(constant_time_equal(a, bytes("abcdeg")));
    EXPECT_FALSE(constant_time_equal(a, bytes("abcde")));
    EXPECT_TRUE(constant_time_equal({}, {}));
    auto secret = bytes("secret");
    secure_wipe(secret);
    // Wiping zeroes the contents but keeps the length, so six zero bytes remain.
    EXPECT_EQ(secret, std::vector<std::uint8_t>(6, 0));
}

// A guard on a vector wipes what it holds at scope end, also when the secret
// was put there after the guard was made; a guard on a span wipes those bytes.
TEST(Helpers, WipeOnExitWipesTheBytesHeldWhenTheScopeEnds) {
    // Declared outside the inner scope so that it outlives the guard and can be inspected
    // afterwards.
    std::vector<std::uint8_t> filled_later;
    {
        // The vector is still empty here, and the assignment below gives it new contents. The
        // guard must therefore look up the vector's data when it is destroyed; a pointer and
        // length taken now would cover no bytes.
        const WipeOnExit wipe(filled_later);
        filled_later = bytes("secret");
    }
    EXPECT_EQ(filled_later, std::vector<std::uint8_t>(6, 0));

    // An array has no later contents to follow, so the guard is given a span over these four
    // bytes, and its one-line scope ends at once.
    std::array<std::uint8_t, 4> fixed{1, 2, 3, 4};
    { const WipeOnExit wipe{std::span<std::uint8_t>(fixed)}; }
    EXPECT_EQ(fixed, (std::array<std::uint8_t, 4>{}));
}

}  // namespace primitives_test
}  // namespace crypto
