/*
 * Checks the Keccak code in layers, each resting on the one before. The one-shot SHA3 and SHAKE
 * functions are compared with OpenSSL, and those results then serve as the reference for
 * incremental absorbing and squeezing and for the four-way sponges. The four-way permutation and
 * the job scheduler are compared with the single permutation and the single sponge. Tests of the
 * four-way code run once per backend, and because the chosen backend is shared state, the fixture
 * sets it before each test and restores it afterwards.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "crypto/keccak.hpp"
#include "test_primitives_support.hpp"

namespace keccak = crypto::keccak;

namespace keccak_test {

// Repeatable test bytes from a linear congruential generator with 32-bit wraparound. The top byte
// is taken because the low bits of such a generator repeat quickly. Equal seeds give equal
// streams, so a shorter pattern is a prefix of a longer one, and tests that need distinct inputs
// have to pass distinct seeds.
std::vector<std::uint8_t> pattern(std::size_t len, std::uint8_t seed) {
    std::vector<std::uint8_t> v(len);
    std::uint32_t x = 0x9E3779B9u * (seed + 1u);
    for (auto& b : v) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return v;
}

// The reference: OpenSSL's EVP digests (SHAKE output length via EVP_DigestFinalXOF).
std::vector<std::uint8_t> openssl_digest(const char* name, std::span<const std::uint8_t> in, std::size_t out_len) {
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::vector<std::uint8_t> out(out_len);
    bool ok = md && ctx && EVP_DigestInit_ex(ctx, md, nullptr) == 1 && EVP_DigestUpdate(ctx, in.data(), in.size()) == 1;
    if (ok) {
        // An extendable-output digest writes as many bytes as it is asked for. The others write
        // their own fixed size whatever out_len says, so callers have to pass exactly 32 for
        // SHA3-256 and 64 for SHA3-512.
        if (EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF)
            ok = EVP_DigestFinalXOF(ctx, out.data(), out.size()) == 1;
        else
            ok = EVP_DigestFinal_ex(ctx, out.data(), nullptr) == 1;
    }
    // Both free functions accept null, so a failed fetch or allocation takes this same path.
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
    EXPECT_TRUE(ok) << name;
    return out;
}

// Input lengths around every rate boundary that matters, plus a few multi-block ones.
const std::vector<std::size_t> kLengths = {0,   1,   7,   8,   9,   71,  72,  73,  135, 136, 137,  143, 144,
                                           167, 168, 169, 271, 272, 273, 335, 336, 337, 500, 1000, 4097};

TEST(Keccak, Sha3MatchesOpenSsl) {
    // The rates are 136 bytes for SHA3-256 and 72 for SHA3-512. At exactly one rate of input the
    // padding needs a block of its own, while one byte less leaves a single byte for all of it.
    for (std::size_t len : kLengths) {
        const auto in = pattern(len, 1);
        const auto h256 = keccak::sha3_256(in);
        const auto h512 = keccak::sha3_512(in);
        EXPECT_EQ(std::vector<std::uint8_t>(h256.begin(), h256.end()), openssl_digest("SHA3-256", in, 32))
            << "len " << len;
        EXPECT_EQ(std::vector<std::uint8_t>(h512.begin(), h512.end()), openssl_digest("SHA3-512", in, 64))
            << "len " << len;
    }
}

TEST(Keccak, ShakeMatchesOpenSslForInputAndOutputLengths) {
    // SHAKE128 yields 168 bytes per permutation and SHAKE256 136, so 169 and 137 are the first
    // lengths that need a second one.
    const std::vector<std::size_t> out_lengths = {0, 1, 32, 135, 136, 137, 167, 168, 169, 336, 337, 1000};
    for (std::size_t len : kLengths) {
        const auto in = pattern(len, 2);
        for (std::size_t out_len : out_lengths) {
            std::vector<std::uint8_t> a(out_len), b(out_len);
            keccak::shake128(a, in);
            keccak::shake256(b, in);
            EXPECT_EQ(a, openssl_digest("SHAKE128", in, out_len)) << "in " << len << " out " << out_len;
            EXPECT_EQ(b, openssl_digest("SHAKE256", in, out_len)) << "in " << len << " out " << out_len;
        }
    }
}

// Absorbing and squeezing in uneven pieces must give the one-shot result.
TEST(Keccak, IncrementalPiecesMatchOneShot) {
    const auto in = pattern(1000, 3);
    std::vector<std::uint8_t> expect128(700), expect256(700);
    keccak::shake128(expect128, in);
    keccak::shake256(expect256, in);
    // Steps equal to a rate keep one sponge aligned while the other drifts, and the small steps
    // leave partial blocks behind. The last piece is cut to what remains: with step 169 the input
    // goes in as five full pieces and one of 155 bytes.
    for (std::size_t step : {1u, 3u, 8u, 13u, 135u, 136u, 167u, 168u, 169u}) {
        keccak::Shake128 x128;
        keccak::Shake256 x256;
        for (std::size_t off = 0; off < in.size(); off += step) {
            const std::size_t n = std::min(step, in.size() - off);
            x128.absorb(std::span(in).subspan(off, n));
            x256.absorb(std::span(in).subspan(off, n));
        }
        std::vector<std::uint8_t> got128(700), got256(700);
        for (std::size_t off = 0; off < got128.size(); off += step) {
            const std::size_t n = std::min(step, got128.size() - off);
            x128.squeeze(std::span(got128).subspan(off, n));
            x256.squeeze(std::span(got256).subspan(off, n));
        }
        EXPECT_EQ(got128, expect128) << "step " << step;
        EXPECT_EQ(got256, expect256) << "step " << step;
    }
}

TEST(Keccak, SqueezeBlocksAfterPartialSqueezeContinuesTheStream) {
    const auto in = pattern(34, 4);
    std::vector<std::uint8_t> expect(5 + 2 * 168 + 3 * 168);
    keccak::shake128(expect, in);
    keccak::Shake128 x;
    x.absorb(in);
    std::vector<std::uint8_t> got(expect.size());
    // Asking for zero blocks right after absorbing must leave the stream at its start, or
    // everything after it would be shifted.
    x.squeeze_blocks(got.data(), 0);
    x.squeeze(std::span(got).first(5));
    x.squeeze_blocks(got.data() + 5, 2);  // unaligned: falls back to the byte path
    // Starts at byte 341, still 5 bytes past a block boundary, so the position has to survive the
    // previous block call.
    x.squeeze_blocks(got.data() + 5 + 2 * 168, 3);
    EXPECT_EQ(got, expect);
}

TEST(Keccak, ResetStartsOver) {
    const auto in = pattern(200, 5);
    keccak::Sha3_256 h;
    h.absorb(pattern(50, 6));
    (void)h.digest();
    h.reset();
    h.absorb(in);
    EXPECT_EQ(h.digest(), keccak::sha3_256(in));
}

class KeccakX4 : public ::testing::TestWithParam<keccak::Backend> {
protected:
    void SetUp() override {
        // Setting the backend returns false when it cannot run here, and the skip keeps the test
        // body from running on another one.
        if (!keccak::set_x4_backend(GetParam())) GTEST_SKIP() << "CPU lacks AVX2";
    }
    // The setting outlives the test, so without this step later tests would run on whichever
    // backend came last.
    void TearDown() override { keccak::set_x4_backend(keccak::Backend::automatic); }
};

TEST_P(KeccakX4, PermutationMatchesFourSinglePermutations) {
    EXPECT_EQ(keccak::x4_backend(), GetParam());
    keccak::StateX4 states;
    std::array<keccak::State, 4> singles;
    for (std::size_t j = 0; j < 4; ++j) {
        const auto bytes = pattern(200, static_cast<std::uint8_t>(10 + j));
        for (std::size_t i = 0; i < 25; ++i) {
            std::uint64_t lane = 0;
            for (std::size_t k = 0; k < 8; ++k) lane |= std::uint64_t{bytes[8 * i + k]} << (8 * k);
            singles[j][i] = lane;
            // The four states are interleaved by lane: lane i of instance j sits at 4 * i + j, so
            // lane 2 of instance 3 is at index 11. Bytes are packed into lanes in little-endian
            // order, as Keccak defines.
            states[4 * i + j] = lane;
        }
    }
    // Repeating feeds each output back in, so the layout has to be the same on the way out as on
    // the way in.
    for (int rep = 0; rep < 3; ++rep) {
        keccak::permute_x4(states);
        for (auto& s : singles) keccak::permute(s);
    }
    for (std::size_t j = 0; j < 4; ++j)
        for (std::size_t i = 0; i < 25; ++i) ASSERT_EQ(states[4 * i + j], singles[j][i]) << j << "/" << i;
}

TEST_P(KeccakX4, ShakeX4MatchesSingleShake) {
    for (std::size_t len : {0u, 1u, 33u, 34u, 66u, 135u, 136u, 137u, 167u, 168u, 169u, 400u}) {
        std::array<std::vector<std::uint8_t>, 4> inputs;
        // The four inputs share one length, because absorb_once takes a single len, but they
        // differ in content, so mixed-up instances would show.
        for (std::size_t j = 0; j < 4; ++j) inputs[j] = pattern(len, static_cast<std::uint8_t>(20 + j + len));
        const std::array<const std::uint8_t*, 4> in = {inputs[0].data(), inputs[1].data(), inputs[2].data(),
                                                       inputs[3].data()};
        constexpr std::size_t kBlocks = 3;
        std::array<std::vector<std::uint8_t>, 4> out128, out256;
        for (auto& o : out128) o.resize(kBlocks * keccak::kShake128Rate);
        for (auto& o : out256) o.resize(kBlocks * keccak::kShake256Rate);
        keccak::Shake128x4 x128;
        keccak::Shake256x4 x256;
        x128.absorb_once(in, len);
        x256.absorb_once(in, len);
        // Two calls, so state carries over between squeezes.
        x128.squeeze_blocks({out128[0].data(), out128[1].data(), out128[2].data(), out128[3].data()}, 1);
        x128.squeeze_blocks(
            {out128[0].data() + 168, out128[1].data() + 168, out128[2].data() + 168, out128[3].data() + 168},
            kBlocks - 1);
        x256.squeeze_blocks({out256[0].data(), out256[1].data(), out256[2].data(), out256[3].data()}, kBlocks);
        for (std::size_t j = 0; j < 4; ++j) {
            std::vector<std::uint8_t> e128(out128[j].size()), e256(out256[j].size());
            keccak::shake128(e128, inputs[j]);
            keccak::shake256(e256, inputs[j]);
            EXPECT_EQ(out128[j], e128) << "len " << len << " instance " << j;
            EXPECT_EQ(out256[j], e256) << "len " << len << " instance " << j;
        }
    }
}

// Jobs of different lengths, rates, domains and squeeze counts, more jobs
// than lanes, each must equal its one-at-a-time result.
TEST_P(KeccakX4, SchedulerMatchesSingleSponges) {
    struct Collect {
        std::vector<std::uint8_t> out;
        std::size_t rate;
        std::size_t blocks_left;
    };
    // The scheduler calls this once per output block, and the return value asks for another one.
    // The count drops before the test, so a job for 5 blocks answers true four times and then
    // false. A job has to start with at least 1, since 0 would wrap around.
    auto on_block = [](void* context, const std::uint8_t* block) noexcept {
        auto* c = static_cast<Collect*>(context);
        c->out.insert(c->out.end(), block, block + c->rate);
        return --c->blocks_left > 0;
    };
    struct Spec {
        std::size_t len, rate;
        std::uint8_t domain;
        std::size_t blocks;
    };
    // Nine jobs for four lanes force lanes to be refilled while others are still running. Domain
    // 0x06 is the SHA3 padding and 0x1F the SHAKE one, and several lengths equal their rate, so
    // the padding falls into an extra block.
    const std::vector<Spec> specs = {{1184, 136, 0x06, 1}, {1120, 136, 0x1F, 1}, {34, 168, 0x1F, 5},
                                     {0, 168, 0x1F, 1},    {136, 136, 0x1F, 2},  {167, 168, 0x1F, 1},
                                     {168, 168, 0x1F, 3},  {33, 136, 0x1F, 1},   {72, 72, 0x06, 1}};
    std::vector<std::vector<std::uint8_t>> inputs;
    std::vector<Collect> collected;
    std::vector<keccak::XofJob> jobs;
    collected.reserve(specs.size());
    for (std::size_t k = 0; k < specs.size(); ++k) {
        inputs.push_back(pattern(specs[k].len, static_cast<std::uint8_t>(40 + k)));
        collected.push_back(Collect{{}, specs[k].rate, specs[k].blocks});
    }
    // Jobs keep raw pointers into inputs and collected, so they are built after both vectors have
    // stopped growing.
    for (std::size_t k = 0; k < specs.size(); ++k)
        jobs.push_back({inputs[k].data(), specs[k].len, specs[k].rate, specs[k].domain, on_block, &collected[k]});
    keccak::run_x4(jobs);
    for (std::size_t k = 0; k < specs.size(); ++k) {
        keccak::Sponge single(specs[k].rate, specs[k].domain);
        single.absorb(inputs[k]);
        // The comparison includes the length, so a callback made once too often or too few times
        // also fails.
        std::vector<std::uint8_t> expect(specs[k].rate * specs[k].blocks);
        single.squeeze(expect);
        EXPECT_EQ(collected[k].out, expect) << "job " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, KeccakX4, ::testing::Values(keccak::Backend::portable, keccak::Backend::avx2));

}  // namespace keccak_test
