/*
 * Checks ML-KEM-768 key generation, encapsulation and decapsulation against ACVP, Wycheproof and
 * CCTV vectors, then against random keys and wrong-length input. A vector test loads a document,
 * decodes its hex fields to bytes, calls the internal or the checked entry point and compares hex,
 * with the case label in the failure text. The state shared between tests is the selected backend,
 * which the fixture sets before a test body runs and puts back afterwards. Several tests also pin
 * the number of groups or cases, so a vector file that shrinks cannot pass by comparing nothing.
 */
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "crypto/keccak.hpp"
#include "crypto/mlkem768.hpp"
#include "test_vectors_support.hpp"

namespace kem = crypto::mlkem768;
namespace keccak = crypto::keccak;
using Bytes = std::vector<std::uint8_t>;
using nlohmann::json;

namespace mlkem768_test {

// The at lookup throws when the field is absent, so a misspelt or missing name ends the test
// instead of yielding empty bytes.
Bytes hex_field(const json& test, const char* name) { return crypto::testing::hex(test.at(name)); }

// A size mismatch is reported but does not stop the test. The copy is limited to the shorter
// length, so 1087 bytes into an array of 1088 leave the last byte zero, and a longer input loses
// its tail.
template <std::size_t N>
std::array<std::uint8_t, N> to_array(const Bytes& b) {
    std::array<std::uint8_t, N> a{};
    EXPECT_EQ(b.size(), N);
    std::copy_n(b.begin(), std::min(N, b.size()), a.begin());
    return a;
}

// Hex keeps failure output readable for kilobyte-sized keys; the vectors'
// hex is compared in the case to_hex writes.
using crypto::testing::to_hex;

// Decoding and encoding again brings "0A" and "0a" to the same string, so a comparison cannot fail
// on letter case alone.
std::string hex_of(const json& test, const char* name) { return to_hex(hex_field(test, name)); }

json load(const std::string& file) { return crypto::testing::load_vectors("mlkem768/" + file); }

// Comment and reason are optional in the vectors, while a missing tcId throws. Streamed into a
// gtest assertion, this runs only when the assertion fails, so passing cases do not pay for the
// formatting.
std::string label(const json& test) {
    std::string out = fmt::format("tcId {} {}", test.at("tcId").get<int>(), test.value("comment", std::string{}));
    if (test.contains("reason")) out += fmt::format(" {}", test.at("reason").get<std::string>());
    return out;
}

// The result is a view into b, so b has to outlive its use. A temporary such as span32(Bytes(32,
// 7)) is fine as a call argument because it lives until the full expression ends.
kem::Bytes32 span32(const Bytes& b) {
    // Static because the returned view may point here after the function has returned.
    static const std::array<std::uint8_t, 32> zeros{};
    if (b.size() != 32) {
        ADD_FAILURE() << "expected 32 bytes, got " << b.size();
        return zeros;
    }
    return kem::Bytes32(b.data(), 32);
}

// Every vector test runs once per backend; "portable" forces both the
// polynomial arithmetic and the 4-way Keccak onto their portable code.
class MlKem768 : public ::testing::TestWithParam<kem::Backend> {
protected:
    // If the first selection fails, the || leaves Keccak untouched and the test is skipped. Both
    // selections have to succeed, otherwise a run could mix one backend's polynomial code with the
    // other's Keccak.
    void SetUp() override {
        const bool avx2 = GetParam() == kem::Backend::avx2;
        if (!kem::set_backend(GetParam()) ||
            !keccak::set_x4_backend(avx2 ? keccak::Backend::avx2 : keccak::Backend::portable))
            GTEST_SKIP() << "CPU lacks AVX2";
        // A fatal failure in SetUp keeps the test body from running, so results are not credited
        // to a backend that is not active.
        ASSERT_EQ(kem::backend(), GetParam());
    }
    // The selection outlives the fixture object, so without this reset later tests in the same
    // process would inherit it. gtest calls TearDown after a skipped SetUp too.
    void TearDown() override {
        kem::set_backend(kem::Backend::automatic);
        keccak::set_x4_backend(keccak::Backend::automatic);
    }
};

TEST_P(MlKem768, AcvpKeyGen) {
    const json doc = load("acvp_ML-KEM-keyGen-FIPS203_internalProjection.json");
    int cases = 0;
    for (const auto& group : doc.at("testGroups"))
        for (const auto& test : group.at("tests")) {
            const Bytes d = hex_field(test, "d"), z = hex_field(test, "z");
            const auto pair = kem::keygen_internal(span32(d), span32(z));
            EXPECT_EQ(to_hex(pair.encapsulation_key), hex_of(test, "ek")) << label(test);
            EXPECT_EQ(to_hex(pair.decapsulation_key), hex_of(test, "dk")) << label(test);
            ++cases;
        }
    // Without the count, an empty testGroups array would pass with no comparison made.
    EXPECT_EQ(cases, 25);
}

// One document mixes several kinds of group. The function name picks the branch, and for
// decapsulation keyFormat decides whether the key comes as d and z or as the expanded 2400 bytes.
TEST_P(MlKem768, AcvpEncapDecap) {
    const json doc = load("acvp_ML-KEM-encapDecap-FIPS203_internalProjection.json");
    int groups = 0;
    for (const auto& group : doc.at("testGroups")) {
        const std::string function = group.at("function");
        // Groups without a keyFormat get an empty string, which matters only to the two
        // decapsulation branches and the failure text.
        const std::string format = group.value("keyFormat", "");
        ++groups;
        for (const auto& test : group.at("tests")) {
            if (function == "encapsulation") {
                const Bytes ek = hex_field(test, "ek"), m = hex_field(test, "m");
                // Passing m in makes encapsulation deterministic, which is what allows a
                // comparison with fixed c and k. The internal call takes a fixed-size key and
                // returns its result directly.
                const auto internal = kem::encaps_internal(to_array<1184>(ek), span32(m));
                EXPECT_EQ(to_hex(internal.ciphertext), hex_of(test, "c")) << label(test);
                EXPECT_EQ(to_hex(internal.shared_secret), hex_of(test, "k")) << label(test);
                const auto checked = kem::encapsulate(ek, span32(m));
                // The result has to be tested before it is dereferenced. An ASSERT leaves the
                // whole test function, so the remaining vectors are not run after such a failure.
                ASSERT_TRUE(checked) << label(test);
                EXPECT_EQ(checked->ciphertext, internal.ciphertext) << label(test);
            } else if (function == "decapsulation" && format == "seed") {
                Bytes seed = hex_field(test, "d");
                const Bytes z = hex_field(test, "z");
                // The 64-byte seed is d followed by z, 32 bytes each. Swapping them would give a
                // different key pair.
                seed.insert(seed.end(), z.begin(), z.end());
                const auto k = kem::decapsulate_from_seed(seed, hex_field(test, "c"));
                ASSERT_TRUE(k) << label(test);
                EXPECT_EQ(to_hex(*k), hex_of(test, "k")) << label(test);
            } else if (function == "decapsulation" && format == "expanded") {
                const Bytes dk = hex_field(test, "dk"), c = hex_field(test, "c");
                // The same key and ciphertext go through the fixed-size call and the
                // length-checking one, and both have to give the vector's secret.
                EXPECT_EQ(to_hex(kem::decaps_internal(to_array<2400>(dk), to_array<1088>(c))), hex_of(test, "k"))
                    << label(test);
                const auto k = kem::decapsulate(dk, c);
                ASSERT_TRUE(k) << label(test);
                EXPECT_EQ(to_hex(*k), hex_of(test, "k")) << label(test);
            } else if (function == "decapsulationKeyCheck") {
                EXPECT_EQ(kem::check_decapsulation_key(hex_field(test, "dk")), test.at("testPassed").get<bool>())
                    << label(test);
            } else if (function == "encapsulationKeyCheck") {
                const Bytes ek = hex_field(test, "ek");
                const bool pass = test.at("testPassed").get<bool>();
                EXPECT_EQ(kem::check_encapsulation_key(ek), pass) << label(test);
                // The message always has 32 bytes, so success here depends on the key alone and
                // has to match the verdict of the separate key check.
                EXPECT_EQ(kem::encapsulate(ek, span32(Bytes(32, 7))).has_value(), pass) << label(test);
            } else {
                // A new kind of group is reported as a failure instead of being passed over.
                ADD_FAILURE() << "unknown group " << function << "/" << format;
            }
        }
    }
    EXPECT_EQ(groups, 5);
}

TEST_P(MlKem768, WycheproofKeyGenSeed) {
    const json doc = load("wycheproof_mlkem_768_keygen_seed_test.json");
    for (const auto& group : doc.at("testGroups"))
        for (const auto& test : group.at("tests")) {
            // This test has no branch for refused seeds, so a vector with another result stops it
            // here.
            ASSERT_EQ(test.at("result"), "valid") << label(test);
            const Bytes seed = hex_field(test, "seed");
            // The views cover bytes 0 to 31 as d and 32 to 63 as z, so the seed needs 64 bytes.
            const auto pair = kem::keygen_internal(kem::Bytes32(seed.data(), 32), kem::Bytes32(seed.data() + 32, 32));
            EXPECT_EQ(to_hex(pair.encapsulation_key), hex_of(test, "ek")) << label(test);
            EXPECT_EQ(to_hex(pair.decapsulation_key), hex_of(test, "dk")) << label(test);
            // The checked call returns just the encapsulation key, which has to equal the one from
            // the internal call on the same seed.
            const auto ek = kem::keygen_from_seed(seed);
            ASSERT_TRUE(ek) << label(test);
            EXPECT_EQ(*ek, pair.encapsulation_key) << label(test);
        }
}

// Seed -> key pair -> decapsulation, including implicit rejection and the
// wrong-length seeds and ciphertexts that must be refused.
TEST_P(MlKem768, WycheproofDecapsulation) {
    const json doc = load("wycheproof_mlkem_768_test.json");
    int valid = 0, invalid = 0;
    for (const auto& group : doc.at("testGroups"))
        for (const auto& test : group.at("tests")) {
            const Bytes seed = hex_field(test, "seed"), c = hex_field(test, "c");
            const auto k = kem::decapsulate_from_seed(seed, c);
            // Implicit rejection counts as success: a well-formed ciphertext that does not match
            // still yields a secret. Such vectors therefore belong to the valid branch, and the
            // other branch expects an error.
            if (test.at("result") == "valid") {
                ++valid;
                const auto ek = kem::keygen_from_seed(seed);
                ASSERT_TRUE(ek) << label(test);
                EXPECT_EQ(to_hex(*ek), hex_of(test, "ek")) << label(test);
                ASSERT_TRUE(k) << label(test);
                EXPECT_EQ(to_hex(*k), hex_of(test, "K")) << label(test);
            } else {
                ++invalid;
                EXPECT_FALSE(k) << label(test);
            }
        }
    // The two counts, 193 cases together, show that both branches were really taken.
    EXPECT_EQ(valid, 153);
    EXPECT_EQ(invalid, 40);
}

TEST_P(MlKem768, WycheproofEncapsulation) {
    const json doc = load("wycheproof_mlkem_768_encaps_test.json");
    for (const auto& group : doc.at("testGroups"))
        for (const auto& test : group.at("tests")) {
            const Bytes ek = hex_field(test, "ek"), m = hex_field(test, "m");
            const auto result = kem::encapsulate(ek, span32(m));
            if (test.at("result") == "valid") {
                EXPECT_TRUE(kem::check_encapsulation_key(ek)) << label(test);
                ASSERT_TRUE(result) << label(test);
                EXPECT_EQ(to_hex(result->ciphertext), hex_of(test, "c")) << label(test);
                EXPECT_EQ(to_hex(result->shared_secret), hex_of(test, "K")) << label(test);
            } else {
                EXPECT_FALSE(kem::check_encapsulation_key(ek)) << label(test);
                ASSERT_FALSE(result) << label(test);
                // Checking the kind as well as the failure makes sure the key was refused, not
                // some other argument.
                EXPECT_EQ(result.error().kind(), "invalid_encapsulation_key") << label(test);
            }
        }
}

TEST_P(MlKem768, WycheproofSemiExpandedDecapsulation) {
    const json doc = load("wycheproof_mlkem_768_semi_expanded_decaps_test.json");
    for (const auto& group : doc.at("testGroups"))
        for (const auto& test : group.at("tests")) {
            const Bytes dk = hex_field(test, "dk"), c = hex_field(test, "c");
            const auto k = kem::decapsulate(dk, c);
            if (test.at("result") == "valid") {
                ASSERT_TRUE(k) << label(test);
                EXPECT_EQ(to_hex(*k), hex_of(test, "K")) << label(test);
                continue;
            }
            ASSERT_FALSE(k) << label(test);
            // The first flag selects the expected error, so the order of flags in a vector
            // matters. An empty list throws.
            const std::string flag = test.at("flags").at(0);
            const std::string_view expected =
                flag == "IncorrectCiphertextLength" ? "invalid_ciphertext" : "invalid_decapsulation_key";
            EXPECT_EQ(k.error().kind(), expected) << label(test);
            // A wrong ciphertext length says nothing about the key, so the key check is asserted
            // only for the other refusals.
            if (flag != "IncorrectCiphertextLength") {
                EXPECT_FALSE(kem::check_decapsulation_key(dk)) << label(test);
            }
        }
}

// Every line of the gzip file is an encapsulation key with one coefficient
// in [q, 4096). gzip is part of every Debian system, so no zlib link is needed.
TEST_P(MlKem768, CctvModulusKeysAreRefused) {
    const std::string path = std::string(VISTREL_VECTORS_DIR) + "/mlkem768/cctv_modulus_ML-KEM-768.txt.gz";
    // The quotes keep a path with spaces in one piece when the shell parses the command.
    FILE* pipe = popen(("gzip -dc '" + path + "'").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string text;
    char buf[65536];
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) text.append(buf, n);
    // popen succeeds even if gzip then finds no file or a damaged one. The exit status reveals
    // that, and it is known only once the pipe has been read and closed.
    ASSERT_EQ(pclose(pipe), 0);
    int lines = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // The last line may lack a newline. Then end is the text size, start moves one past it and
        // the loop stops.
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        ++lines;
        const Bytes ek = crypto::testing::hex(line);
        // With the length confirmed, the refusals below cannot be due to a wrong size and have to
        // come from the coefficient.
        ASSERT_EQ(ek.size(), kem::kEncapsulationKeySize) << "line " << lines;
        EXPECT_FALSE(kem::check_encapsulation_key(ek)) << "line " << lines;
        EXPECT_FALSE(kem::encapsulate(ek, span32(Bytes(32, 1)))) << "line " << lines;
    }
    EXPECT_EQ(lines, 780);
}

// Round trips on random keys, and a flipped ciphertext bit anywhere gives
// the implicit-rejection secret J(z || c), not the real one.
TEST_P(MlKem768, RoundTripAndImplicitRejection) {
    // The fixed seed repeats the same keys and flipped bits on each run, so a reported bit number
    // can be reproduced.
    std::mt19937_64 rng(42);
    auto random_bytes = [&](std::size_t n) {
        Bytes b(n);
        for (auto& x : b) x = static_cast<std::uint8_t>(rng());
        return b;
    };
    for (int round = 0; round < 20; ++round) {
        const Bytes seed = random_bytes(64), m = random_bytes(32);
        const auto ek = kem::keygen_from_seed(seed);
        ASSERT_TRUE(ek);
        const auto sent = kem::encapsulate(*ek, span32(m));
        ASSERT_TRUE(sent);
        const auto got = kem::decapsulate_from_seed(seed, sent->ciphertext);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, sent->shared_secret);

        Bytes tampered(sent->ciphertext.begin(), sent->ciphertext.end());
        const std::size_t bit = rng() % (tampered.size() * 8);
        // Bit 1003, for example, is byte 125 with mask 1 << 3. The XOR always changes the byte, so
        // the ciphertext really differs.
        tampered[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        // z is the second half of the seed. The hash input takes the tampered ciphertext, not the
        // one sent, giving 32 + 1088 bytes.
        Bytes j_in(seed.begin() + 32, seed.end());
        j_in.insert(j_in.end(), tampered.begin(), tampered.end());
        std::array<std::uint8_t, 32> rejection;
        keccak::shake256(rejection, j_in);
        const auto rejected = kem::decapsulate_from_seed(seed, tampered);
        ASSERT_TRUE(rejected);
        EXPECT_EQ(*rejected, rejection) << "bit " << bit;
    }
}

TEST_P(MlKem768, WrongLengthsAreErrors) {
    const Bytes seed(64, 3), short_seed(63, 3);
    const auto ek = kem::keygen_from_seed(seed);
    ASSERT_TRUE(ek);
    // Mapping the value to void lets results of different types share one array while keeping
    // their errors. Each row has a single wrong length, one byte short, so the expected kind is
    // unambiguous.
    const struct {
        tl::expected<void, kem::Error> outcome;
        std::string_view kind;
        std::string_view text;
    } cases[] = {
        {kem::keygen_from_seed(short_seed).map([](auto&&) {}), "invalid_seed",
         "ML-KEM-768 seed is 63 bytes, expected 64"},
        {kem::decapsulate_from_seed(short_seed, Bytes(1088)).map([](auto&&) {}), "invalid_seed",
         "ML-KEM-768 seed is 63 bytes, expected 64"},
        {kem::decapsulate_from_seed(seed, Bytes(1087)).map([](auto&&) {}), "invalid_ciphertext",
         "ML-KEM-768 ciphertext is 1087 bytes, expected 1088"},
        {kem::encapsulate(std::span(*ek).first(1183), span32(Bytes(32, 3))).map([](auto&&) {}),
         "invalid_encapsulation_key", "ML-KEM-768 encapsulation key is 1183 bytes, expected 1184"},
        {kem::decapsulate(Bytes(2399), Bytes(1088)).map([](auto&&) {}), "invalid_decapsulation_key",
         "ML-KEM-768 decapsulation key is 2399 bytes, expected 2400"},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.outcome.has_value()) << c.text;
        EXPECT_EQ(c.outcome.error().kind(), c.kind);
        // The formatted text is compared in full, so rewording an error message means updating
        // this table.
        EXPECT_EQ(fmt::format("{}", c.outcome.error()), c.text);
    }
    // Empty input has to be refused on its length, before a byte is read.
    EXPECT_FALSE(kem::check_encapsulation_key({}));
    EXPECT_FALSE(kem::check_decapsulation_key({}));
}

// Both backends are always listed. On a CPU without AVX2 the second set is skipped by SetUp, not
// dropped from the report.
INSTANTIATE_TEST_SUITE_P(Backends, MlKem768, ::testing::Values(kem::Backend::portable, kem::Backend::avx2));

}  // namespace mlkem768_test
