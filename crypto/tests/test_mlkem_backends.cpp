// The AVX2 polynomial arithmetic must agree with the portable code mod q on
// arbitrary inputs within the documented bounds, not just on the vectors.
#include <gtest/gtest.h>

#include <random>

#include "crypto/keccak.hpp"
#include "mlkem_portable.hpp"

namespace mlkem = crypto::mlkem;
using mlkem::kN;
using mlkem::kQ;
using mlkem::Poly;

namespace mlkem_backends_test {

// C++ gives % the sign of the dividend, so a second step is needed for negatives. With q = 3329,
// -1 stays -1, becomes 3328 after adding q, and the last % keeps it there.
int canonical(int x) { return ((x % kQ) + kQ) % kQ; }

// The bound is exclusive on both sides: kQ gives -3328 to 3328. It has to fit int16, since the
// cast would otherwise change the value.
Poly random_poly(std::mt19937& rng, int bound) {
    std::uniform_int_distribution<int> dist(-bound + 1, bound - 1);
    Poly p;
    for (auto& c : p.coeffs) c = static_cast<std::int16_t>(dist(rng));
    return p;
}

// Residues are compared because two correct backends may choose different representatives, such as
// -1 and 3328. The range check covers b alone, so the AVX2 result goes second.
void expect_same_mod_q(const Poly& a, const Poly& b, int bound, const char* what) {
    for (int i = 0; i < kN; ++i) {
        ASSERT_EQ(canonical(a.coeffs[i]), canonical(b.coeffs[i])) << what << " coefficient " << i;
        ASSERT_LT(std::abs(b.coeffs[i]), bound) << what << " coefficient " << i;
    }
}

class MlKemBackends : public ::testing::Test {
protected:
    void SetUp() override {
        // The CPU is asked first, and a null backend is still possible afterwards. Both cases end
        // in the skip, so test bodies can dereference avx2_.
        avx2_ = crypto::keccak::cpu_has_avx2() ? mlkem::avx2_backend() : nullptr;
        if (avx2_ == nullptr) GTEST_SKIP() << "no AVX2 backend on this CPU";
    }
    const mlkem::Backend& portable_ = mlkem::portable_backend();
    const mlkem::Backend* avx2_ = nullptr;
    // gtest builds a new fixture for each test, so each starts from the same random sequence
    // whatever ran before it.
    std::mt19937 rng_{7};
};

TEST_F(MlKemBackends, NttAndInverseAgree) {
    for (int round = 0; round < 200; ++round) {
        // Extremes first: all at the bound, then random.
        Poly p = round == 0 ? Poly{} : random_poly(rng_, kQ);
        // Round 0 is the zero polynomial, and round 1 replaces its random draw with the largest
        // allowed coefficient in every place.
        if (round == 1)
            for (auto& c : p.coeffs) c = kQ - 1;
        Poly a = p, b = p;
        portable_.ntt(a);
        avx2_->ntt(b);
        expect_same_mod_q(a, b, kQ, "ntt");
        // Both inverses start from the portable result, so a mismatch here is not carried over
        // from the forward transform.
        Poly c = a, d = a;
        portable_.invntt(c);
        avx2_->invntt(d);
        expect_same_mod_q(c, d, kQ, "invntt");
    }
}

TEST_F(MlKemBackends, DotAgrees) {
    for (int round = 0; round < 200; ++round) {
        std::array<Poly, 3> a, b;
        for (auto& p : a) p = random_poly(rng_, kQ);
        for (auto& p : b) p = random_poly(rng_, kQ);
        // The first operand is passed as pointers to polynomials and the second as one contiguous
        // array, so the two cannot be swapped.
        const Poly* const rows[3] = {&a[0], &a[1], &a[2]};
        Poly x, y;
        portable_.dot(x, rows, b.data());
        avx2_->dot(y, rows, b.data());
        expect_same_mod_q(x, y, kQ, "dot");
    }
}

TEST_F(MlKemBackends, Cbd2AndUniformSamplingAgree) {
    for (int round = 0; round < 50; ++round) {
        std::array<std::uint8_t, 504> buf;
        for (auto& x : buf) x = static_cast<std::uint8_t>(rng_());
        Poly x, y;
        portable_.cbd2(x, buf.data());
        avx2_->cbd2(y, buf.data());
        // Samples are compared exactly, not mod q, so a different representative of the same
        // residue fails.
        for (int i = 0; i < kN; ++i) ASSERT_EQ(x.coeffs[i], y.coeffs[i]) << "cbd2 coefficient " << i;
        // Full and partial requests, buffer lengths on and off the vector step.
        for (unsigned want : {256u, 100u, 17u, 1u, 0u})
            for (unsigned len : {504u, 168u, 50u, 24u, 3u, 0u}) {
                // Both start at zero so that a write beyond the request shows up below.
                Poly u{}, v{};
                // Short input can give fewer samples than wanted: 3 bytes hold two 12-bit
                // candidates, so n is at most 2 there. Both backends have to return the same
                // count.
                const unsigned n = portable_.sample_uniform(u.coeffs, want, buf.data(), len);
                ASSERT_EQ(avx2_->sample_uniform(v.coeffs, want, buf.data(), len), n) << want << "/" << len;
                ASSERT_LE(n, want);
                for (unsigned i = 0; i < n; ++i) ASSERT_EQ(u.coeffs[i], v.coeffs[i]) << "uniform sample " << i;
                // Entries from n up to want are left unchecked, but nothing from want onwards may
                // be touched.
                for (unsigned i = want; i < kN; ++i) ASSERT_EQ(v.coeffs[i], 0) << "wrote past the request " << i;
            }
    }
}

TEST_F(MlKemBackends, Decode12AgreesAndFlagsValuesNotBelowQ) {
    for (int round = 0; round < 100; ++round) {
        std::array<std::uint8_t, 384> bytes;
        for (auto& x : bytes) x = static_cast<std::uint8_t>(rng_());
        // Most rounds: every value below q, except one planted value in [q, 4096).
        if (round % 4 != 0) {
            for (std::size_t i = 0; i < bytes.size(); i += 3) {
                bytes[i + 1] &= 0x07;  // both 12-bit values of the triple below 2048
                bytes[i + 2] &= 0x7F;
            }
            const std::size_t k = rng_() % 256;
            const unsigned big = kQ + (rng_() % (4096 - kQ));
            std::uint8_t* t = bytes.data() + 3 * (k / 2);
            // Three bytes hold two values. For 3329, or 0xD01, an even k stores 0x01 and puts D in
            // the low nibble of t[1]. An odd k puts 1 in the high nibble and stores 0xD0 in t[2].
            // The masks preserve the neighbour's nibble.
            if (k % 2 == 0) {
                t[0] = static_cast<std::uint8_t>(big);
                t[1] = static_cast<std::uint8_t>((t[1] & 0xF0) | (big >> 8));
            } else {
                t[1] = static_cast<std::uint8_t>((t[1] & 0x0F) | ((big & 0x0F) << 4));
                t[2] = static_cast<std::uint8_t>(big >> 4);
            }
            if (round % 2 == 0) {  // and sometimes the planted value repaired: all valid
                // Clears exactly the 12 planted bits, so the value becomes 0 and its neighbour
                // keeps its own.
                t[1] &= (k % 2 == 0) ? 0xF0 : 0x0F;
                t[k % 2 == 0 ? 0 : 2] = 0;
            }
        }
        Poly x, y;
        const bool ok_portable = portable_.decode12(x, bytes.data());
        const bool ok_avx2 = avx2_->decode12(y, bytes.data());
        ASSERT_EQ(ok_portable, ok_avx2) << "round " << round;
        bool all_below_q = true;
        for (int i = 0; i < kN; ++i) {
            const unsigned raw = i % 2 == 0 ? bytes[3 * (i / 2)] | ((bytes[3 * (i / 2) + 1] & 0x0Fu) << 8)
                                            : (bytes[3 * (i / 2) + 1] >> 4) | (unsigned{bytes[3 * (i / 2) + 2]} << 4);
            all_below_q = all_below_q && raw < unsigned(kQ);
            // A value not below q is still stored, reduced: 4095 becomes 766. Only the returned
            // flag tells the caller that it was out of range.
            ASSERT_EQ(x.coeffs[i], static_cast<int>(raw % kQ)) << "coefficient " << i;
            ASSERT_EQ(y.coeffs[i], x.coeffs[i]) << "coefficient " << i;
        }
        EXPECT_EQ(ok_portable, all_below_q) << "round " << round;
    }
}

// Every int16 value, so the vector Barrett and division tricks are checked
// on the whole input range, not only on reduced coefficients.
TEST_F(MlKemBackends, CanonicalAndCompressAgreeOnEveryInt16) {
    // Steps of 256 cover the 65536 values without gap or overlap, from -32768 to 32767.
    for (int start = -32768; start < 32768; start += kN) {
        Poly p;
        for (int i = 0; i < kN; ++i) p.coeffs[i] = static_cast<std::int16_t>(start + i);
        std::uint16_t x[kN], y[kN];
        portable_.to_canonical(x, p);
        avx2_->to_canonical(y, p);
        for (int i = 0; i < kN; ++i) {
            ASSERT_EQ(x[i], canonical(p.coeffs[i])) << p.coeffs[i];
            ASSERT_EQ(y[i], x[i]) << p.coeffs[i];
        }
        for (int d : {1, 4, 10}) {
            // The input is p itself, not the canonical form, so compress has to cope with negative
            // and unreduced coefficients.
            portable_.compress(x, p, d);
            avx2_->compress(y, p, d);
            for (int i = 0; i < kN; ++i) ASSERT_EQ(y[i], x[i]) << "d " << d << " value " << p.coeffs[i];
        }
    }
}

// Compression rounds half up exactly as round(2^d x / q) for every x < q.
TEST(MlKemCompress, MatchesExactDivisionForEveryCoefficient) {
    for (int d : {1, 4, 10}) {
        for (std::uint32_t x = 0; x < kQ; ++x) {
            // Adding kQ / 2 = 1664 before dividing does the rounding. For d = 1, 832 gives 3328 /
            // 3329 = 0 and 833 gives 3330 / 3329 = 1. The mask wraps the top: 3328 gives 8320 /
            // 3329 = 2, which becomes 0.
            const std::uint32_t expect = (((x << d) + kQ / 2) / kQ) & ((1u << d) - 1);
            ASSERT_EQ(mlkem::compress(x, d), expect) << "d " << d << " x " << x;
        }
    }
}

}  // namespace mlkem_backends_test
