// ML-DSA-65 against the NIST ACVP, Wycheproof and CCTV vectors, run once with
// the portable arithmetic and once with AVX2 (when the CPU has it).
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "crypto/keccak.hpp"
#include "crypto/mldsa65.hpp"
#include "mldsa65_internal.hpp"
#include "test_vectors_support.hpp"

namespace mldsa = crypto::mldsa65;
namespace keccak = crypto::keccak;
using nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

namespace mldsa65_test {

// The call is fully qualified because this function has the same name as the helper it wraps. It
// adds only the directory, so tests name just the file.
json load_vectors(const std::string& name) { return crypto::testing::load_vectors("mldsa65/" + name); }

using crypto::testing::hex;

// An absent or non-string member becomes empty bytes. Optional members rely on this: a test
// without "ctx" is run with an empty context.
Bytes field(const json& j, const char* name) {
    return j.contains(name) && j[name].is_string() ? hex(j[name]) : Bytes{};
}

// The result is a view into b, not a copy, so b must live as long as the span is used. Passing a
// temporary, as in fixed<64>(field(t, "mu")), works because the temporary lasts until the end of
// the full call.
template <std::size_t N>
std::span<const std::uint8_t, N> fixed(const Bytes& b) {
    EXPECT_EQ(b.size(), N);
    return std::span<const std::uint8_t, N>(b.data(), N);
}

// Keys and signatures have fixed-size types. Turning them into Bytes lets them be compared with
// the decoded vector fields.
template <typename A>
Bytes to_bytes(const A& a) {
    return Bytes(a.begin(), a.end());
}

// M' for pure signing: 0 || len(ctx) || ctx || msg.
// Sized once and filled in place: GCC 12 at -O3 misreads appending to a
// two-byte vector as a copy out of bounds (-Warray-bounds).
Bytes pure_message(const Bytes& msg, const Bytes& ctx) {
    // A 3-byte context and a 5-byte message give 10 bytes: 0, then 3, the context at 2 to 4 and
    // the message at 5 to 9.
    Bytes m(2 + ctx.size() + msg.size());
    m[0] = 0;
    // The length has a single byte, so the format can describe contexts of at most 255 bytes.
    m[1] = static_cast<std::uint8_t>(ctx.size());
    // The inner copy returns the position just past the context, which is where the outer copy
    // puts the message.
    std::copy(msg.begin(), msg.end(), std::copy(ctx.begin(), ctx.end(), m.begin() + 2));
    return m;
}

std::string case_name(const json& t) { return crypto::testing::label(t); }

// Runs every test once per arithmetic backend.
class MlDsa65 : public ::testing::TestWithParam<mldsa::Backend> {
protected:
    void SetUp() override {
        const auto backend = GetParam();
        // set_backend returns false when the CPU cannot run the requested code. The test is then
        // skipped, so a run without AVX2 does not count as a pass for it.
        if (!mldsa::set_backend(backend)) GTEST_SKIP() << "CPU lacks AVX2";
        // The four-way Keccak code has its own backend switch. It is set to match, so one run does
        // not mix portable arithmetic with AVX2 hashing.
        keccak::set_x4_backend(backend);
        ASSERT_EQ(mldsa::active_backend(), backend);
    }
    // The backend is chosen through free functions and stays in force after the test ends. Both
    // switches go back to automatic so that later tests are not bound to this one's choice. This
    // runs after a skipped SetUp too.
    void TearDown() override {
        mldsa::set_backend(mldsa::Backend::automatic);
        keccak::set_x4_backend(keccak::Backend::automatic);
    }
};

// ------------------------------------------------------------------ arithmetic

using crypto::mldsa65::detail::kQ;
using crypto::mldsa65::detail::Poly;

// The field operations are called through pointers, so one test body can run either implementation
// directly, without going through the library's own backend selection.
struct FieldOps {
    void (*power2round)(std::int32_t, std::int32_t&, std::int32_t&) noexcept;
    void (*decompose)(std::int32_t, std::int32_t&, std::int32_t&) noexcept;
    std::int32_t (*use_hint)(bool, std::int32_t) noexcept;
    void (*ntt)(Poly&) noexcept;
    void (*invntt)(Poly&) noexcept;
};

// The AVX2 names are used only in x86-64 builds. Elsewhere the argument is ignored and the
// portable set is returned.
FieldOps field_ops(mldsa::Backend backend) {
    namespace d = crypto::mldsa65::detail;
#if defined(__x86_64__)
    if (backend == mldsa::Backend::avx2)
        return {d::avx2::power2round, d::avx2::decompose, d::avx2::use_hint, d::avx2::ntt, d::avx2::invntt};
#else
    (void)backend;
#endif
    return {d::portable::power2round, d::portable::decompose, d::portable::use_hint, d::portable::ntt,
            d::portable::invntt};
}

std::int32_t mod_pm(std::int64_t r, std::int64_t m) {
    // In C++ the remainder keeps the sign of r, so m is added and the remainder taken again to
    // reach 0 to m - 1. For r = -3 and m = 10 that gives -3, then 7.
    std::int64_t v = ((r % m) + m) % m;
    // Values above half of m move down by m, which leaves the range above -m/2 up to m/2. With m =
    // 10, 7 becomes -3 while 5 stays 5.
    if (v > m / 2) v -= m;
    return static_cast<std::int32_t>(v);
}

// Decompose written straight from its definition, for gamma2 = (q-1)/88
// (ML-DSA-44, which the library does not implement).
void reference_decompose(std::int32_t r, std::int32_t gamma2, std::int32_t& r1, std::int32_t& r0) {
    r0 = mod_pm(r, 2 * gamma2);
    // This is the wrap-around at the top of the field. With gamma2 = 95232 and r = q - 1 =
    // 8380416, r0 is 0 and r1 would be 44, one past the last valid value 43. The pair becomes r1 =
    // 0 and r0 = -1, which still stands for q - 1 modulo q.
    if (r - r0 == kQ - 1) {
        r1 = 0;
        r0 -= 1;
    } else {
        r1 = (r - r0) / (2 * gamma2);
    }
}

TEST_P(MlDsa65, FieldOperationsMatchAccumulatedHash) {
    const json v = load_vectors("cctv_mldsa_accumulated.json")["field_operations_accumulated"];
    const FieldOps ops = field_ops(GetParam());
    constexpr std::int32_t gamma2_44 = (kQ - 1) / 88;
    // This comes to 8380416 / 190464 = 44, the number of values the high part can take, so hints
    // wrap modulo 44.
    constexpr std::int32_t m44 = (kQ - 1) / (2 * gamma2_44);
    keccak::Shake128 xof;
    std::string text;
    text.reserve(1 << 16);
    // The hash covers decimal text with one number per line, so the format matters as much as the
    // values. One extra or missing line changes the digest.
    auto line = [&](std::int64_t value) {
        text += std::to_string(value);
        text += '\n';
    };
    // Every field element is tried, 8380417 in all, with twelve lines each. The order of the
    // line() calls must match the order used to make the expected hash.
    for (std::int32_t r = 0; r < kQ; ++r) {
        const std::int32_t centered = mod_pm(r, kQ);
        line(centered);
        line(std::abs(centered));
        std::int32_t p1, p0;
        ops.power2round(r, p1, p0);
        line(p1);
        // The low part can be negative and is written as a field element, so -1 becomes 8380416.
        line((p0 + kQ) % kQ);
        std::int32_t h44, l44;
        reference_decompose(r, gamma2_44, h44, l44);
        line(h44);
        // This is the hint rule for gamma2 = (q-1)/88, written out because the library has no such
        // function. A positive low part moves the high part up by one, otherwise down by one, both
        // modulo 44: 43 goes up to 0 and 0 goes down to 43.
        line(l44 > 0 ? (h44 + 1) % m44 : (h44 - 1 + m44) % m44);
        line(l44);
        line(std::abs(l44));
        std::int32_t h65, l65;
        ops.decompose(r, h65, l65);
        line(h65);
        // The hint is always set here. With it unset the high part would simply repeat the line
        // before.
        line(ops.use_hint(true, r));
        line(l65);
        line(std::abs(l65));
        // At one chosen r the newest lines are compared as text, because a wrong final hash says
        // nothing about which operation went wrong. This has to come before the flush below, which
        // may clear those lines.
        if (r == v["example_r"].get<std::int32_t>()) {
            std::string expected;
            for (const auto& l : v["example_lines"]) expected += l.get<std::string>() + "\n";
            EXPECT_EQ(text.substr(text.size() - expected.size()), expected) << "r = " << r;
        }
        // Text is hashed in chunks, since holding all of it would take a great deal of memory. One
        // r adds well under 128 characters, so flushing within 128 of the reserved size keeps the
        // string from growing past it.
        if (text.size() > (1 << 16) - 128) {
            xof.absorb({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
            text.clear();
        }
    }
    // Whatever remains after the last flush is absorbed here. The digest depends on the joined
    // bytes and not on where the chunks were cut.
    xof.absorb({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    Bytes digest(32);
    xof.squeeze(digest);
    EXPECT_EQ(digest, hex(v["expected"].get<std::string>()));
}

// invNTT(NTT(a) o NTT(b)) must be the product in Z_q[X]/(X^256 + 1).
TEST_P(MlDsa65, NttMultiplicationMatchesSchoolbook) {
    const FieldOps ops = field_ops(GetParam());
    // A fixed seed gives the same polynomials in every run, so a failure reported by round and
    // coefficient can be repeated.
    std::mt19937 rng(7);
    for (int round = 0; round < 20; ++round) {
        Poly a, b;
        // Mix the input ranges the signer uses: full field, small, and extreme values.
        for (int i = 0; i < 256; ++i) {
            a.c[i] = static_cast<std::int32_t>(rng() % kQ);
            // Odd rounds draw small values from -4 to 4; even rounds draw from the whole field,
            // centred on zero.
            b.c[i] =
                round % 2 ? static_cast<std::int32_t>(rng() % 9) - 4 : static_cast<std::int32_t>(rng() % kQ) - kQ / 2;
        }
        // Round 0 drops its random values for the largest magnitudes, q - 1 against -(q - 1),
        // where an overflow in the transforms is most likely to show.
        if (round == 0) a.c.fill(kQ - 1), b.c.fill(-(kQ - 1));
        std::vector<std::int64_t> expected(256, 0);
        for (int i = 0; i < 256; ++i)
            for (int j = 0; j < 256; ++j) {
                // Each product is reduced before it is added. A sum of 256 such terms then stays
                // far inside 64 bits.
                const std::int64_t prod = static_cast<std::int64_t>(a.c[i]) * b.c[j] % kQ;
                // X^256 equals -1 in this ring, so terms past the end wrap round with their sign
                // flipped. For i = 200 and j = 100 the product is subtracted at position 44.
                if (i + j < 256)
                    expected[i + j] += prod;
                else
                    expected[i + j - 256] -= prod;
            }
        // The transforms work in place, so copies are used and a and b keep their original
        // coefficients.
        Poly a_hat = a, b_hat = b;
        ops.ntt(a_hat);
        ops.ntt(b_hat);
        Poly product;
        for (int i = 0; i < 256; ++i) {
            // Montgomery product: a * b * 2^-32 mod q.
            const std::int64_t x = static_cast<std::int64_t>(a_hat.c[i] % kQ) * (b_hat.c[i] % kQ) % kQ;
            const std::int64_t r_inv = 8265825;  // 2^-32 mod q
            // x is already below q, so x * r_inv is under q squared, about 7 * 10^13, and fits in
            // 64 bits. The factor 2^-32 has to be here because invntt puts a factor 2^32 back;
            // without it the result would not equal the plain product.
            product.c[i] = static_cast<std::int32_t>(x * r_inv % kQ);
        }
        ops.invntt(product);
        for (int i = 0; i < 256; ++i) {
            // The inverse transform may return either sign, so only the magnitude is bounded. The
            // next check therefore compares modulo q and not for equal integers.
            ASSERT_LT(std::abs(product.c[i]), kQ) << "round " << round << " coefficient " << i;
            ASSERT_EQ(((product.c[i] - expected[i]) % kQ + kQ) % kQ, 0) << "round " << round << " coefficient " << i;
        }
    }
}

// ------------------------------------------------------------------ ACVP

TEST_P(MlDsa65, AcvpKeyGen) {
    const json v = load_vectors("acvp_ML-DSA-keyGen-FIPS204_internalProjection.json");
    int checked = 0;
    for (const auto& group : v["testGroups"]) {
        for (const auto& t : group["tests"]) {
            const Bytes seed = field(t, "seed");
            // The key pair is built from the seed alone, so both encoded keys can be compared byte
            // for byte with the vector.
            const mldsa::KeyPair keys = mldsa::keygen_internal(fixed<32>(seed));
            EXPECT_EQ(to_bytes(keys.public_key), field(t, "pk")) << case_name(t);
            EXPECT_EQ(to_bytes(keys.secret_key), field(t, "sk")) << case_name(t);
            // The imported secret key must reproduce the same public key.
            auto imported = mldsa::SigningKey::from_secret_key(keys.secret_key);
            ASSERT_TRUE(imported.has_value()) << case_name(t);
            EXPECT_EQ(imported->public_key(), keys.public_key) << case_name(t);
            ++checked;
        }
    }
    // The count guards against a test that passes without checking anything, for instance when the
    // file's layout changes and the loops find no cases. The other vector tests end in the same
    // way.
    EXPECT_EQ(checked, 25);
}

TEST_P(MlDsa65, AcvpSigGenInternal) {
    const json v = load_vectors("acvp_v1.1.0.35_ML-DSA-sigGen-FIPS204_internalProjection.json");
    int checked = 0;
    for (const auto& group : v["testGroups"]) {
        const bool deterministic = group["deterministic"].get<bool>();
        for (const auto& t : group["tests"]) {
            auto key = mldsa::SigningKey::from_secret_key(field(t, "sk"));
            ASSERT_TRUE(key.has_value()) << case_name(t);
            // Deterministic signing uses 32 zero bytes in place of the random value. The other
            // groups supply their own in "rnd".
            const Bytes rnd = deterministic ? Bytes(32, 0) : field(t, "rnd");
            const Bytes message = field(t, "message");
            // The internal interface signs the message as given, with no context prefix in front.
            // The check after it therefore uses verify_internal, since verify would put the prefix
            // on.
            const auto sig = key->sign_internal(message, fixed<32>(rnd));
            EXPECT_EQ(to_bytes(sig), field(t, "signature")) << case_name(t);
            EXPECT_TRUE(mldsa::verify_internal(key->public_key(), message, sig)) << case_name(t);
            ++checked;
        }
    }
    EXPECT_EQ(checked, 20);
}

TEST_P(MlDsa65, AcvpSigVer) {
    const json prompt = load_vectors("acvp_ML-DSA-sigVer-FIPS204_prompt.json");
    const json results = load_vectors("acvp_ML-DSA-sigVer-FIPS204_expectedResults.json");
    // Prompts and answers are in separate files, so the answers are indexed first by the pair of
    // group id and test id, and each prompt is looked up below.
    std::map<std::pair<int, int>, bool> expected;
    for (const auto& group : results["testGroups"])
        for (const auto& t : group["tests"])
            expected[{group["tgId"].get<int>(), t["tcId"].get<int>()}] = t["testPassed"].get<bool>();

    int checked = 0, skipped = 0;
    for (const auto& group : prompt["testGroups"]) {
        const int tg = group["tgId"].get<int>();
        const bool external = group["signatureInterface"] == "external";
        // The groups skipped here are counted as well, so the 45 checked and 15 skipped cases
        // account for all 60. A new kind of group would upset one of the totals.
        if (external && group.value("preHash", "") == "preHash") {
            skipped += static_cast<int>(group["tests"].size());  // HashML-DSA is not offered
            continue;
        }
        // Groups without an externalMu member count as false, so they take the plain internal
        // path.
        const bool external_mu = !external && group.value("externalMu", false);
        for (const auto& t : group["tests"]) {
            const auto it = expected.find({tg, t["tcId"].get<int>()});
            ASSERT_NE(it, expected.end()) << "tgId " << tg << " " << case_name(t);
            const Bytes pk = field(t, "pk"), sig = field(t, "signature");
            bool accepted;
            // There are three ways in, one for each form of input: message with context, a ready
            // 64-byte mu, or an already formatted message. Sending a case down the wrong path
            // would hash different bytes and reject valid signatures.
            if (external) {
                accepted = mldsa::verify(pk, field(t, "message"), sig, field(t, "context"));
            } else if (external_mu) {
                auto key = mldsa::VerifyingKey::from_bytes(pk);
                ASSERT_TRUE(key.has_value());
                accepted = key->verify_mu(fixed<64>(field(t, "mu")), sig);
            } else {
                accepted = mldsa::verify_internal(pk, field(t, "message"), sig);
            }
            // Both answers are checked: a vector marked as failing must be refused, just as a
            // passing one must be accepted.
            EXPECT_EQ(accepted, it->second) << "tgId " << tg << " " << case_name(t);
            ++checked;
        }
    }
    EXPECT_EQ(checked, 45);
    EXPECT_EQ(skipped, 15);
    if (skipped) std::cout << "[ INFO ] skipped " << skipped << " HashML-DSA cases (pre-hash signing is not offered)\n";
}

// ------------------------------------------------------------------ Wycheproof

// One Wycheproof signing test against a key.
void check_wycheproof_sign(const mldsa::SigningKey& key, const json& t) {
    const std::string name = case_name(t);
    const bool valid = t["result"] == "valid";
    const Bytes ctx = field(t, "ctx"), expected = field(t, "sig");
    if (!t.contains("msg")) {
        // Internal-interface case: only mu is given.
        ASSERT_TRUE(valid) << name;
        const Bytes rnd = t.contains("rnd") ? field(t, "rnd") : Bytes(32, 0);
        EXPECT_EQ(to_bytes(key.sign_mu(fixed<64>(field(t, "mu")), fixed<32>(rnd))), expected) << name;
        return;
    }
    const Bytes msg = field(t, "msg");
    // Without "rnd" the shorter call is used, which signs with 32 zero bytes;
    // PureSigningIsSignInternalOfFormattedMessage pins that default. The signature is therefore
    // repeatable and can be compared exactly.
    tl::expected<mldsa::Signature, mldsa::Error> sig =
        t.contains("rnd") ? key.sign(msg, ctx, fixed<32>(field(t, "rnd"))) : key.sign(msg, ctx);
    // The one fault a signing vector may have at this point is an overlong context, because bad
    // keys and seeds were handled by the callers. An ASSERT here leaves just this helper, so the
    // caller goes on to its next test.
    if (!valid) {
        ASSERT_FALSE(sig.has_value()) << name;
        EXPECT_EQ(sig.error().kind(), "context_too_long") << name;
        return;
    }
    ASSERT_TRUE(sig.has_value()) << name;
    EXPECT_EQ(to_bytes(*sig), expected) << name;
    EXPECT_TRUE(mldsa::verify(key.public_key(), msg, *sig, ctx)) << name;
    if (t.contains("mu")) {
        // The signer's own mu must be the one the vector names.
        const Bytes rnd = t.contains("rnd") ? field(t, "rnd") : Bytes(32, 0);
        EXPECT_EQ(to_bytes(key.sign_mu(fixed<64>(field(t, "mu")), fixed<32>(rnd))), expected) << name;
    }
}

TEST_P(MlDsa65, WycheproofSignFromSeed) {
    const json v = load_vectors("wycheproof_mldsa_65_sign_seed_test.json");
    int checked = 0, skipped_seeds = 0;
    for (const auto& group : v["testGroups"]) {
        const Bytes seed = field(group, "privateSeed");
        // These groups are passed over as a whole and counted by group, while the other counter
        // counts single tests.
        if (seed.size() != mldsa::kSeedSize) {
            // Not applicable here: the seed parameter is a fixed 32-byte span,
            // so a wrong length cannot reach the key generator.
            ++skipped_seeds;
            continue;
        }
        const auto key = mldsa::SigningKey::from_seed(fixed<32>(seed));
        // The public key is compared once per group, before any signature, so an error in key
        // generation shows up separately from one in signing.
        EXPECT_EQ(to_bytes(key.public_key()), field(group, "publicKey"));
        for (const auto& t : group["tests"]) {
            check_wycheproof_sign(key, t);
            ++checked;
        }
    }
    EXPECT_EQ(checked, 102);
    EXPECT_EQ(skipped_seeds, 3);
    std::cout << "[ INFO ] skipped " << skipped_seeds
              << " wrong-length seed cases (the API takes a fixed 32-byte seed)\n";
}

TEST_P(MlDsa65, WycheproofSignFromSecretKey) {
    const json v = load_vectors("wycheproof_mldsa_65_sign_noseed_test.json");
    int checked = 0, refused_keys = 0;
    for (const auto& group : v["testGroups"]) {
        // The import result is kept unchecked for now, because whether it should succeed depends
        // on the flags of the group's tests.
        auto key = mldsa::SigningKey::from_secret_key(field(group, "privateKey"));
        const auto& tests = group["tests"];
        // The key counts as bad only when every test in its group carries one of the two key
        // flags. A group that mixes them with other tests is treated as having a usable key.
        const bool key_is_bad = std::all_of(tests.begin(), tests.end(), [](const json& t) {
            const auto& flags = t["flags"];
            return std::find(flags.begin(), flags.end(), "IncorrectPrivateKeyLength") != flags.end() ||
                   std::find(flags.begin(), flags.end(), "InvalidPrivateKey") != flags.end();
        });
        if (key_is_bad) {
            EXPECT_FALSE(key.has_value()) << case_name(tests[0]);
            // EXPECT_FALSE above does not stop the test, so the error is read only if there is
            // one.
            if (!key) {
                EXPECT_EQ(key.error().kind(), "bad_secret_key");
            }
            ++refused_keys;
            continue;
        }
        ASSERT_TRUE(key.has_value()) << case_name(tests[0]);
        EXPECT_EQ(to_bytes(key->public_key()), field(group, "publicKey"));
        for (const auto& t : tests) {
            check_wycheproof_sign(*key, t);
            ++checked;
        }
    }
    EXPECT_EQ(checked, 74);
    EXPECT_EQ(refused_keys, 4);
}

TEST_P(MlDsa65, WycheproofVerify) {
    const json v = load_vectors("wycheproof_mldsa_65_verify_test.json");
    int valid = 0, invalid = 0;
    for (const auto& group : v["testGroups"]) {
        const Bytes pk = field(group, "publicKey");
        auto key = mldsa::VerifyingKey::from_bytes(pk);
        // Parsing a public key depends on its length alone: 1952 bytes are accepted, whatever they
        // contain, and any other length is refused.
        EXPECT_EQ(key.has_value(), pk.size() == mldsa::kPublicKeySize);
        for (const auto& t : group["tests"]) {
            const bool expected = t["result"] == "valid";
            const Bytes msg = field(t, "msg"), sig = field(t, "sig"), ctx = field(t, "ctx");
            // This overload takes the raw key bytes, so groups whose key has the wrong length are
            // checked too. They must simply return false.
            EXPECT_EQ(mldsa::verify(pk, msg, sig, ctx), expected) << case_name(t);
            // Malformed encodings are refused without a key; valid ones pass.
            const auto& flags = t["flags"];
            const bool malformed = std::any_of(flags.begin(), flags.end(), [](const json& f) {
                return f == "InvalidHintsEncoding" || f == "InfinityNormViolation" || f == "IncorrectSignatureLength";
            });
            // The check runs one way only. A signature can be well formed and still be invalid,
            // for example when it belongs to another message, so unflagged failures are not tested
            // here.
            if (malformed) {
                EXPECT_FALSE(mldsa::signature_well_formed(sig)) << case_name(t);
            }
            if (expected) {
                EXPECT_TRUE(mldsa::signature_well_formed(sig)) << case_name(t);
            }
            // With a parsed key the same case goes through the VerifyingKey path too, and both
            // paths must agree with the vector.
            if (key) {
                EXPECT_EQ(key->verify(msg, sig, ctx), expected) << case_name(t);
            }
            (expected ? valid : invalid)++;
        }
    }
    EXPECT_EQ(valid, 79);
    EXPECT_EQ(invalid, 131);
}

// ------------------------------------------------------------------ CCTV

// Accumulated keygen + deterministic signing over a stream of seeds.
Bytes accumulated_keygen_sign(int iterations) {
    // Nothing is absorbed into this generator, so its output is a fixed stream and each squeeze
    // continues where the last one stopped. That gives every iteration its own seed.
    keccak::Shake128 seeds;
    keccak::Shake128 acc;
    std::array<std::uint8_t, 32> seed;
    for (int i = 0; i < iterations; ++i) {
        seeds.squeeze(seed);
        const auto key = mldsa::SigningKey::from_seed(seed);
        // The public key goes in first and the signature second. The expected hash was built over
        // the same order, so swapping them changes the result.
        acc.absorb(key.public_key());
        const auto sig = key.sign({});
        // EXPECT is used because gtest's ASSERT macros return without a value, and this function
        // returns the digest.
        EXPECT_TRUE(sig.has_value());
        acc.absorb(*sig);
        EXPECT_TRUE(mldsa::verify(key.public_key(), {}, *sig)) << "iteration " << i;
    }
    Bytes out(32);
    acc.squeeze(out);
    return out;
}

// The vector file lists hashes by iteration count, so a new count can be tested only if an entry
// for it exists. A missing entry is reported as a failure here.
std::string expected_accumulated(int iterations) {
    const json v = load_vectors("cctv_mldsa_accumulated.json");
    for (const auto& e : v["keygen_sign_accumulated"]["expected"])
        if (e["iterations"].get<int>() == iterations) return e["sha"].get<std::string>();
    ADD_FAILURE() << "no expected hash for " << iterations;
    return {};
}

TEST_P(MlDsa65, CctvAccumulated100) { EXPECT_EQ(accumulated_keygen_sign(100), hex(expected_accumulated(100))); }

// The first 100 iterations repeat the shorter test. The rest reach rarer paths, such as signatures
// that need many rejected attempts before one is accepted.
TEST_P(MlDsa65, CctvAccumulated10000) { EXPECT_EQ(accumulated_keygen_sign(10000), hex(expected_accumulated(10000))); }

// ------------------------------------------------------------------ own cases

class MlDsa65Key : public MlDsa65 {
protected:
    void SetUp() override {
        // The base SetUp comes first so that the key is built by the backend under test. If it
        // skips, it returns only from itself; the key is still built here, but the test body does
        // not run.
        MlDsa65::SetUp();
        std::array<std::uint8_t, 32> seed{};
        // The seed bytes are 1, 8, 15 and so on up to 218, so all of them differ and none needs
        // cutting to fit a byte.
        for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
        key_.emplace(mldsa::SigningKey::from_seed(seed));
    }
    // The optional stays empty until SetUp has chosen the backend, so no key is built before that
    // choice.
    std::optional<mldsa::SigningKey> key_;
    const Bytes msg_ = {'t', 'r', 'a', 'c', 'e'};
};

TEST_P(MlDsa65Key, VerifyRejectsAlteredInputs) {
    const Bytes ctx = {'c', 't', 'x'};
    const auto sig = key_->sign(msg_, ctx);
    ASSERT_TRUE(sig.has_value());
    const auto& pk = key_->public_key();
    // The unaltered signature must pass first. Otherwise the refusals below would prove nothing
    // about the changes.
    ASSERT_TRUE(mldsa::verify(pk, msg_, *sig, ctx));

    Bytes other_msg = msg_;
    other_msg[0] ^= 1;
    EXPECT_FALSE(mldsa::verify(pk, other_msg, *sig, ctx)) << "altered message";
    EXPECT_FALSE(mldsa::verify(pk, msg_, *sig)) << "context dropped";
    EXPECT_FALSE(mldsa::verify(pk, msg_, *sig, Bytes{'c', 't', 'y'})) << "other context";
    Bytes sig_short(sig->begin(), sig->end() - 1);
    EXPECT_FALSE(mldsa::verify(pk, msg_, sig_short, ctx)) << "short signature";
    Bytes sig_long(sig->begin(), sig->end());
    sig_long.push_back(0);
    EXPECT_FALSE(mldsa::verify(pk, msg_, sig_long, ctx)) << "long signature";
    EXPECT_FALSE(mldsa::verify(Bytes(pk.begin(), pk.end() - 1), msg_, *sig, ctx)) << "short key";
    EXPECT_FALSE(mldsa::verify(pk, msg_, *sig, Bytes(256, 0))) << "context over 255 bytes";
    // The positions cover all three parts of the 3309-byte signature. Bytes 0 and 47 are the ends
    // of the challenge hash, 48 and 2000 lie in the response vector, size - 62 = 3247 is its last
    // byte, and the final byte belongs to the hint.
    for (std::size_t pos : {std::size_t{0}, std::size_t{47}, std::size_t{48}, std::size_t{2000},
                            mldsa::kSignatureSize - 62, mldsa::kSignatureSize - 1}) {
        Bytes bad(sig->begin(), sig->end());
        bad[pos] ^= 0x01;
        EXPECT_FALSE(mldsa::verify(pk, msg_, bad, ctx)) << "bit flipped at byte " << pos;
    }
}

TEST_P(MlDsa65Key, ContextLengthLimit) {
    // 255 is the largest length that fits the one-byte field in the formatted message, so 255 must
    // pass and 256 must fail.
    EXPECT_TRUE(key_->sign(msg_, Bytes(255, 0xAA)).has_value());
    const auto too_long = key_->sign(msg_, Bytes(256, 0xAA));
    ASSERT_FALSE(too_long.has_value());
    EXPECT_EQ(too_long.error().kind(), "context_too_long");
    EXPECT_EQ(fmt::format("{}", too_long.error()), "ML-DSA-65 context is 256 bytes, at most 255");
}

TEST_P(MlDsa65Key, PureSigningIsSignInternalOfFormattedMessage) {
    const Bytes ctx = {1, 2, 3};
    const auto sig = key_->sign(msg_, ctx);
    ASSERT_TRUE(sig.has_value());
    // Equality holds only if sign puts the prefix on as pure_message does and uses 32 zero bytes
    // by default. The signature is then verified through the internal interface with the same
    // formatted message.
    EXPECT_EQ(*sig, key_->sign_internal(pure_message(msg_, ctx), std::array<std::uint8_t, 32>{}));
    EXPECT_TRUE(mldsa::verify_internal(key_->public_key(), pure_message(msg_, ctx), *sig));
}

TEST_P(MlDsa65Key, SecretKeyImportChecksConsistency) {
    const mldsa::SecretKey sk = key_->secret_key();
    auto same = mldsa::SigningKey::from_secret_key(sk);
    ASSERT_TRUE(same.has_value());
    EXPECT_EQ(same->public_key(), key_->public_key());
    // Signing is deterministic here, so equal signatures show that the import restored the private
    // parts too and not just the public key.
    EXPECT_EQ(*same->sign(msg_), *key_->sign(msg_));

    struct Case {
        const char* what;
        std::size_t offset;
        std::uint8_t value;
    };
    // The encoding holds rho at 0, tr at 64, s1 at 128, s2 at 128 + 640 = 768 and t0 from 1536 to
    // the last byte, 4031. Coefficients of s1 and s2 take four bits each, stored as 4 minus the
    // value, so 0 to 8 are legal. The masks change one half of the byte and keep its neighbour.
    const Case cases[] = {
        {"tr byte changed", 64, static_cast<std::uint8_t>(sk[64] ^ 1)},
        {"s1 coefficient 4 - 9 = -5", 128, static_cast<std::uint8_t>((sk[128] & 0xF0) | 9)},
        {"s2 coefficient 4 - 15 = -11", 128 + 640, static_cast<std::uint8_t>((sk[768] & 0x0F) | 0xF0)},
        {"t0 changed", 4031, static_cast<std::uint8_t>(sk[4031] ^ 0x10)},
        {"rho changed", 0, static_cast<std::uint8_t>(sk[0] ^ 0x80)},
    };
    for (const auto& c : cases) {
        mldsa::SecretKey bad = sk;
        bad[c.offset] = c.value;
        const auto imported = mldsa::SigningKey::from_secret_key(bad);
        ASSERT_FALSE(imported.has_value()) << c.what;
        EXPECT_EQ(imported.error().kind(), "bad_secret_key") << c.what;
        // All five faults give the same text. The import says that the key is inconsistent, not
        // which part of it is wrong.
        EXPECT_EQ(fmt::format("{}", imported.error()),
                  "ML-DSA-65 secret key is malformed: a coefficient is out of range or t0/tr do not match rho, s1 "
                  "and s2")
            << c.what;
    }
    // The length has its own message with both numbers, unlike the content faults above.
    const auto short_key = mldsa::SigningKey::from_secret_key(Bytes(sk.begin(), sk.end() - 1));
    ASSERT_FALSE(short_key.has_value());
    EXPECT_EQ(fmt::format("{}", short_key.error()), "ML-DSA-65 secret key is 4031 bytes, expected 4032");
    const auto short_public = mldsa::VerifyingKey::from_bytes(Bytes(100, 0));
    ASSERT_FALSE(short_public.has_value());
    EXPECT_EQ(fmt::format("{}", short_public.error()), "ML-DSA-65 public key is 100 bytes, expected 1952");
}

// Both backends must produce the same keys and signatures.
TEST(MlDsa65Backends, ProduceIdenticalSignatures) {
    if (!mldsa::set_backend(mldsa::Backend::avx2)) GTEST_SKIP() << "CPU lacks AVX2";
    const Bytes msg_ = {'t', 'r', 'a', 'c', 'e'};
    std::vector<mldsa::Signature> avx2_sigs;
    std::vector<mldsa::SigningKey> avx2_keys;
    std::array<std::uint8_t, 32> seed{};
    for (int i = 0; i < 20; ++i) {
        seed[0] = static_cast<std::uint8_t>(i);
        avx2_keys.push_back(mldsa::SigningKey::from_seed(seed));
        // sign uses no randomness here, so the portable code can be held to exactly the same bytes
        // later.
        avx2_sigs.push_back(*avx2_keys.back().sign(msg_));
    }
    // From here on the portable code runs, while avx2_keys still holds keys expanded by the AVX2
    // code.
    mldsa::set_backend(mldsa::Backend::portable);
    for (int i = 0; i < 20; ++i) {
        seed[0] = static_cast<std::uint8_t>(i);
        const auto key = mldsa::SigningKey::from_seed(seed);
        EXPECT_EQ(*key.sign(msg_), avx2_sigs[i]) << "seed " << i;
        EXPECT_TRUE(mldsa::verify(key.public_key(), msg_, avx2_sigs[i])) << "seed " << i;
        // Expanded keys hold the same values whichever code built them.
        EXPECT_EQ(*avx2_keys[i].sign(msg_), avx2_sigs[i]) << "seed " << i;
    }
    // This test has no fixture to reset the backend, so it does so itself. The loop uses EXPECT
    // and not ASSERT, so a mismatch cannot leave early and skip this line.
    mldsa::set_backend(mldsa::Backend::automatic);
}

// Named "portable" and "avx2" by the backend's printer.
INSTANTIATE_TEST_SUITE_P(Backends, MlDsa65, ::testing::Values(mldsa::Backend::portable, mldsa::Backend::avx2));
// The derived fixture is a test suite of its own and does not inherit the instantiation above.
// Without this line its tests would have no parameters and would not run.
INSTANTIATE_TEST_SUITE_P(Backends, MlDsa65Key, ::testing::Values(mldsa::Backend::portable, mldsa::Backend::avx2));

}  // namespace mldsa65_test
