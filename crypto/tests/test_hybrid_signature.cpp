// The hybrid rule and the HybridSignature record with its JSON form.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crypto/hybrid_signature.hpp"
#include "test_primitives_support.hpp"

namespace crypto {
namespace hybrid_signature_test {

using testing::bytes;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Fixed 32-byte seeds give every test the same keys and the same signed record, and googletest
// builds a fresh fixture for each test. Members are initialized in declaration order, so signature
// has to stay below both keys and the message it is made from.
struct HybridFixture : ::testing::Test {
    Ed25519SigningKey ed_key = *Ed25519SigningKey::from_seed(std::vector<std::uint8_t>(32, 1));
    Ed25519SigningKey other_ed_key = *Ed25519SigningKey::from_seed(std::vector<std::uint8_t>(32, 2));
    MlDsa65SigningKey pq_key = std::move(*mldsa65_signing_key_from_seed(std::vector<std::uint8_t>(32, 3)));
    std::vector<std::uint8_t> message = bytes(R"({"key_id":"k1","v":1})");
    HybridSignature signature = hybrid_sign(ed_key, pq_key, message);

    // Folds a verification into one string, "ok" or the error's message, so that the tables below
    // can compare outcomes with a single equality.
    std::string verify_error(const HybridSignature& s) {
        auto verified = verify_hybrid_signature(s, message);
        return verified ? std::string("ok") : verified.error().message();
    }
};

TEST_F(HybridFixture, SignedRecordShapeAndRule) {
    EXPECT_EQ(signature.crypto_kind, (CryptoKind{81, 76, 77, 49}));
    EXPECT_EQ(signature.classical.algorithm, ClassicalSignatureAlgorithm::Ed25519);
    // These are the fixed sizes of the two schemes: 64 and 32 bytes for Ed25519, 3309 and 1952 for
    // ML-DSA-65.
    EXPECT_EQ(signature.classical.signature.size(), 64u);
    EXPECT_EQ(signature.classical.public_key.size(), 32u);
    EXPECT_EQ(signature.pqc.algorithm, PqcSignatureAlgorithm::MlDsa65);
    EXPECT_EQ(signature.pqc.signature.size(), 3309u);
    EXPECT_EQ(signature.pqc.public_key.size(), 1952u);
    EXPECT_EQ(signature.mode, SignatureMode::HybridRequired);
    EXPECT_EQ(verify_error(signature), "ok");
    // The post-quantum half covers M || classical signature, exactly.
    EXPECT_TRUE(*mldsa65_verify(signature.pqc.public_key, hybrid_pqc_message(message, signature.classical.signature),
                                signature.pqc.signature));
    // Equality covers both signatures, so it would break if the ML-DSA half were signed with fresh
    // randomness.
    EXPECT_EQ(hybrid_sign(ed_key, pq_key, message), signature);  // deterministic
}

// Each record starts as a copy of the good one and is then damaged, so the expected message shows
// which check refuses it. Key parsing problems are reported as an invalid public key, apart from a
// signature that does not match.
TEST_F(HybridFixture, BrokenPairs) {
    // The post-quantum half made over M alone.
    auto pq_over_m_only = signature;
    // This signature is valid for the message by itself. It fails because the verifier rebuilds
    // the longer input that includes the classical signature, which ties the two halves together.
    const auto bare = mldsa65_sign(pq_key, message);
    pq_over_m_only.pqc.signature.assign(bare.begin(), bare.end());

    // Another valid Ed25519 signature of M (other key): the classical half
    // verifies, the post-quantum half no longer matches it.
    auto swapped_classical = signature;
    // The signature and its public key are replaced together. With only one of them changed the
    // classical check would fail first, and the binding of the second half would go untested.
    const auto other = other_ed_key.sign(message);
    swapped_classical.classical.signature.assign(other.begin(), other.end());
    swapped_classical.classical.public_key.assign(other_ed_key.public_key().begin(), other_ed_key.public_key().end());

    // One flipped bit in each half makes both fail, which pins the precedence: the error names the
    // classical half.
    auto both_wrong = signature;
    both_wrong.classical.signature[10] ^= 1;
    both_wrong.pqc.signature[10] ^= 1;

    auto short_pq_key = signature;
    // One byte short of 1952, so the key fails to parse before any signature can be checked
    // against it.
    short_pq_key.pqc.public_key.pop_back();

    auto bad_point = signature;
    // The encoding is the little-endian y coordinate 2, for which the curve has no x, so
    // decompression fails. The length stays at the correct 32 bytes.
    bad_point.classical.public_key.assign(32, 0);
    bad_point.classical.public_key[0] = 2;

    struct Case {
        const char* name;
        HybridSignature record;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"pqc half over M alone", pq_over_m_only, "PQC signature verification failed: MlDsa65"},
        {"classical half replaced", swapped_classical, "PQC signature verification failed: MlDsa65"},
        {"both halves wrong: classical named", both_wrong, "Classical signature verification failed: Ed25519"},
        {"ML-DSA key of 1951 bytes", short_pq_key, "Invalid public key: ML-DSA-65: could not convert slice to array"},
        {"Ed25519 key not a point", bad_point, "Invalid public key: signature error: Cannot decompress Edwards point"},
    };
    for (const auto& c : cases) EXPECT_EQ(verify_error(c.record), c.error) << c.name;

    // With the ML-DSA-65 key parsed once, every pair whose key parses answers
    // the same, and a signature that does not decode is refused as from the
    // key's bytes.
    auto undecodable = signature;
    undecodable.pqc.signature.back() = 0xff;  // hint positions past the last one
    // Uses the overload that takes the ML-DSA key as raw bytes and parses it during the call.
    auto from_bytes = [](const HybridSignature& s, std::span<const std::uint8_t> m) {
        auto verified = verify_ed25519_mldsa65_pair(m, s.classical.signature, s.classical.public_key, s.pqc.signature,
                                                    s.pqc.public_key);
        return verified ? std::string("ok") : verified.error().message();
    };
    // Uses the overload that takes an already parsed key. A key that does not parse returns its
    // own error here, and the 1951-byte case relies on that text being the same as the one from
    // the raw-bytes overload.
    auto parsed = [](const HybridSignature& s, std::span<const std::uint8_t> m) -> std::string {
        auto key = mldsa65_verifying_key(s.pqc.public_key);
        if (!key) return key.error().message();
        auto verified =
            verify_ed25519_mldsa65_pair(m, s.classical.signature, s.classical.public_key, s.pqc.signature, *key);
        return verified ? std::string("ok") : verified.error().message();
    };
    EXPECT_EQ(from_bytes(undecodable, message), "Invalid signature: ML-DSA-65: signature error");
    EXPECT_EQ(parsed(signature, message), "ok");
    EXPECT_EQ(parsed(undecodable, message), from_bytes(undecodable, message));
    // The same table runs through the parsed-key path, so the two overloads cannot drift apart in
    // verdict, message or precedence.
    for (const auto& c : cases) EXPECT_EQ(parsed(c.record, message), c.error) << c.name << " (key parsed)";
}

// Each record changes one tag and keeps both signatures and keys valid, so the refusal rests on
// the tag alone.
TEST_F(HybridFixture, RecordTagsThatAreNotVerifiable) {
    auto other_kind = signature;
    other_kind.crypto_kind = {0, 0, 0, 0};
    auto classical_only = signature;
    // Both halves would still verify, yet the record is refused, so its mode tag cannot switch off
    // the post-quantum half.
    classical_only.mode = SignatureMode::ClassicalOnly;
    auto ecdsa = signature;
    ecdsa.classical.algorithm = ClassicalSignatureAlgorithm::EcdsaP256;
    auto mldsa44 = signature;
    // ML-DSA-44 gets its own message for falling below the minimum level, while SLH-DSA is
    // reported as plainly unsupported.
    mldsa44.pqc.algorithm = PqcSignatureAlgorithm::MlDsa44;
    auto slh = signature;
    slh.pqc.algorithm = PqcSignatureAlgorithm::SlhDsaSha2_128s;
    struct Case {
        const char* name;
        HybridSignature record;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"kind", other_kind, "Crypto kind mismatch: expected [81, 76, 77, 49], got [0, 0, 0, 0]"},
        {"mode", classical_only, "Algorithm not supported: ClassicalOnly mode"},
        {"classical algorithm", ecdsa, "Algorithm not supported: EcdsaP256"},
        {"ML-DSA-44", mldsa44, "PQC algorithm MlDsa44 does not meet minimum requirement (ML-DSA-65+)"},
        {"SLH-DSA", slh, "Algorithm not supported: SlhDsaSha2_128s"},
    };
    for (const auto& c : cases) EXPECT_EQ(verify_error(c.record), c.error) << c.name;
}

// The byte arrays are too long to spell out, so the text is pinned by its start, the joints
// between the parts and its end. Together they fix the field order and the writing of bytes as
// number arrays.
TEST_F(HybridFixture, JsonWrittenFormAndBothReaders) {
    const std::string text = hybrid_signature_to_json(signature);
    EXPECT_THAT(text, StartsWith(R"({"crypto_kind":[81,76,77,49],"classical":{"algorithm":"Ed25519","signature":[)"));
    EXPECT_THAT(text, HasSubstr(R"(]},"pqc":{"algorithm":"MlDsa65","signature":[)"));
    EXPECT_THAT(text, HasSubstr(R"(],"public_key":[)"));
    EXPECT_THAT(text, ::testing::EndsWith(R"(]},"mode":"HybridRequired"})"));
    // The output is compact. No string value in it holds a space, so a single one would mean added
    // formatting.
    EXPECT_EQ(text.find(' '), std::string::npos);

    // The reader takes text or raw bytes. Both have to return an equal record, and the last check
    // shows that the record still verifies after the round trip.
    auto from_text = hybrid_signature_from_json(text);
    ASSERT_TRUE(from_text) << from_text.error().to_string();
    EXPECT_EQ(*from_text, signature);
    auto from_bytes = hybrid_signature_from_json(bytes(text));
    ASSERT_TRUE(from_bytes);
    EXPECT_EQ(*from_bytes, signature);
    EXPECT_EQ(verify_error(*from_bytes), "ok");
}

TEST(HybridSignatureJson, EmptyBuffersRoundTrip) {
    // A default record already carries the kind, both algorithms and the mode that signing sets.
    // Its empty buffers are written as [] and read back as empty, not left out.
    HybridSignature empty;
    const std::string text = hybrid_signature_to_json(empty);
    EXPECT_EQ(text,
              R"({"crypto_kind":[81,76,77,49],"classical":{"algorithm":"Ed25519","signature":[],"public_key":[]},)"
              R"("pqc":{"algorithm":"MlDsa65","signature":[],"public_key":[]},"mode":"HybridRequired"})");
    auto back = hybrid_signature_from_json(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, empty);
}

// One-byte buffers are enough for the reading tests, because the reader checks the form of a
// record and not the sizes of its keys and signatures.
constexpr const char* kClassical = R"({"algorithm":"Ed25519","signature":[1],"public_key":[2]})";
constexpr const char* kPqc = R"({"algorithm":"MlDsa65","signature":[3],"public_key":[4]})";

// The arguments are pasted in as raw JSON, so a case can put a value of the wrong type in any
// field. A string value has to bring its own quotes, as mode does below. The doubled braces are
// fmt's escape for literal ones.
std::string record_with(std::string_view kind, std::string_view classical, std::string_view pqc,
                        std::string_view mode) {
    return fmt::format(R"({{"crypto_kind":{},"classical":{},"pqc":{},"mode":{}}})", kind, classical, pqc, mode);
}

TEST(HybridSignatureJson, ReadingRules) {
    struct Case {
        const char* name;
        std::string text;
        const char* error;  // substring of the error's message ("": any refusal); nullptr: reads
    };
    const std::string kind = "[81,76,77,49]";
    const std::string mode = R"("HybridRequired")";
    // Two cases edit the finished text. The unknown-key case drops the opening brace with
    // substr(1) and puts a new start before it, and the duplicate case inserts a first pqc right
    // after the brace, so the regular one becomes the repeat. Reading accepts any four bytes as
    // the kind; a kind that does not match is refused later, by verify_hybrid_signature.
    const std::vector<Case> cases = {
        {"plain record", record_with(kind, kClassical, kPqc, mode), nullptr},
        {"unknown key skipped",
         R"({"extra":{"deep":[1,{"x":null}]},)" + record_with(kind, kClassical, kPqc, mode).substr(1), nullptr},
        {"any four bytes as kind", record_with("[0,0,0,255]", kClassical, kPqc, mode), nullptr},
        {"mode as one-key object", record_with(kind, kClassical, kPqc, R"({"PqcOnly":null})"), nullptr},
        {"array form", fmt::format("[{},{},{},{}]", kind, kClassical, kPqc, mode), nullptr},
        {"array form missing mode", fmt::format("[{},{},{}]", kind, kClassical, kPqc),
         "invalid length 3, expected struct HybridSignature with 4 elements"},
        {"array form with a fifth element", fmt::format("[{},{},{},{},1]", kind, kClassical, kPqc, mode), ""},
        {"duplicate pqc", record_with(kind, kClassical, kPqc, mode).insert(1, std::string(R"("pqc":)") + kPqc + ","),
         "duplicate field `pqc`"},
        {"missing mode", fmt::format(R"({{"crypto_kind":{},"classical":{},"pqc":{}}})", kind, kClassical, kPqc),
         "missing field `mode`"},
        {"null mode", record_with(kind, kClassical, kPqc, "null"), "expected value"},
        {"kind as string", record_with(R"("QLM1")", kClassical, kPqc, mode), "invalid type"},
        {"kind of three numbers", record_with("[81,76,77]", kClassical, kPqc, mode), "invalid length 3"},
        {"kind of five numbers", record_with("[81,76,77,49,50]", kClassical, kPqc, mode), "trailing characters"},
        {"kind byte above 255", record_with("[81,76,77,256]", kClassical, kPqc, mode), "invalid value"},
        {"unknown pqc algorithm",
         record_with(kind, kClassical, R"({"algorithm":"MlDsa66","signature":[],"public_key":[]})", mode),
         "unknown variant `MlDsa66`, expected one of `MlDsa44`, `MlDsa65`, `MlDsa87`, `SlhDsaSha2_128s`, "
         "`SlhDsaSha2_256s`"},
        {"signature as base64 text",
         record_with(kind, R"({"algorithm":"Ed25519","signature":"AQ==","public_key":[]})", kPqc, mode),
         "invalid type: string \"AQ==\", expected a sequence"},
        {"not an object", R"("HybridSignature")",
         "invalid type: string \"HybridSignature\", expected struct HybridSignature"},
    };
    for (const auto& c : cases) {
        auto parsed = hybrid_signature_from_json(c.text);
        if (c.error == nullptr) {
            // The streamed part is evaluated only when the check fails, so error() is not called
            // on a successful parse.
            EXPECT_TRUE(parsed) << c.name << ": " << parsed.error().to_string();
        } else {
            ASSERT_FALSE(parsed) << c.name;
            EXPECT_THAT(parsed.error().message(), HasSubstr(c.error)) << c.name;
        }
    }
    // The array form is positional: kind, classical, pqc, mode. Comparing it with the object form
    // shows that each position lands in the right field, which the table's plain success check
    // does not.
    auto array_form = hybrid_signature_from_json(fmt::format("[{},{},{},{}]", kind, kClassical, kPqc, mode));
    auto object_form = hybrid_signature_from_json(record_with(kind, kClassical, kPqc, mode));
    ASSERT_TRUE(array_form && object_form);
    EXPECT_EQ(*array_form, *object_form);
}

TEST(HybridSignatureJson, TaggedHalvesAndAlgorithmNames) {
    using common::json::from_text;
    auto pqc = from_text<TaggedPqcSignature>(kPqc);
    ASSERT_TRUE(pqc);
    EXPECT_EQ(pqc->algorithm, PqcSignatureAlgorithm::MlDsa65);
    EXPECT_EQ(pqc->signature, std::vector<std::uint8_t>{3});
    EXPECT_EQ(pqc->public_key, std::vector<std::uint8_t>{4});
    // An algorithm may also be written as an object whose one key is the name and whose value is
    // null. It reads the same as the plain string.
    auto object_algorithm =
        from_text<TaggedPqcSignature>(R"({"algorithm":{"MlDsa65":null},"signature":[],"public_key":[]})");
    ASSERT_TRUE(object_algorithm);
    EXPECT_EQ(object_algorithm->algorithm, PqcSignatureAlgorithm::MlDsa65);
    auto slh = from_text<TaggedPqcSignature>(R"({"algorithm":"SlhDsaSha2_256s","signature":[],"public_key":[]})");
    ASSERT_TRUE(slh);
    // Pins the enumerator's numeric value, so inserting or reordering algorithms ahead of it fails
    // here.
    EXPECT_EQ(static_cast<int>(slh->algorithm), 11);
    // Names match by exact case, a number is not accepted in place of a name, the object form
    // allows no value but null, and null by itself names no algorithm.
    for (const char* refused : {R"({"algorithm":"mldsa65","signature":[],"public_key":[]})",
                                R"({"algorithm":2,"signature":[],"public_key":[]})",
                                R"({"algorithm":{"MlDsa65":1},"signature":[],"public_key":[]})",
                                R"({"algorithm":null,"signature":[],"public_key":[]})"}) {
        EXPECT_FALSE(from_text<TaggedPqcSignature>(refused)) << refused;
    }
    // An empty array is taken as the positional form with no elements, so the error is about the
    // length and not the type.
    auto not_classical = from_text<TaggedClassicalSignature>("[]");
    ASSERT_FALSE(not_classical);
    EXPECT_EQ(not_classical.error().message(),
              "invalid length 0, expected struct TaggedClassicalSignature with 3 elements");
    // A half can be read from an array too. Reading accepts an algorithm other than Ed25519 and
    // leaves the refusal to verification, as the EcdsaP256 record above shows.
    auto ecdsa = from_text<TaggedClassicalSignature>(R"(["EcdsaP384",[],[9]])");
    ASSERT_TRUE(ecdsa);
    EXPECT_EQ(ecdsa->algorithm, ClassicalSignatureAlgorithm::EcdsaP384);
}

}  // namespace hybrid_signature_test
}  // namespace crypto
