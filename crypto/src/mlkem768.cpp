/*
 * Implements ML-KEM-768 key generation, encapsulation and decapsulation over an inner public-key
 * scheme, with polynomial arithmetic reached through a backend pointer that can be switched at run
 * time. The span-taking entry points check lengths, and the shared work then runs in encaps_with
 * and decaps_finish, which both end in pke_encrypt because decapsulation encrypts again to test
 * the ciphertext. Hashing, matrix expansion and noise sampling are queued in an XofBatch, whose
 * outputs exist only after run(). The backend pointer is the only state kept between calls.
 */
#include "crypto/mlkem768.hpp"

#include <string.h>  // explicit_bzero
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

#include <fmt/core.h>

#include "crypto/keccak.hpp"
#include "declassify.hpp"
#include "mlkem_portable.hpp"

namespace crypto::mlkem768 {
namespace {

using mlkem::kK;
using mlkem::kN;
using mlkem::kQ;
using mlkem::Poly;
using mlkem::PolyVec;
using Matrix = std::array<PolyVec, kK>;  // a[i][j] = Â[i, j]
using Block32 = std::array<std::uint8_t, 32>;

// 256 coefficients of 12 bits take 384 bytes. The same count gives 320 bytes at 10 bits for each
// polynomial of u and 128 bytes at 4 bits for v.
constexpr std::size_t kPolyBytes = 384;
constexpr std::size_t kPolyVecBytes = kK * kPolyBytes;                        // 1152
constexpr std::size_t kU = kK * 320;                                          // compressed u, d_u = 10
// A decapsulation key is s_hat (1152 bytes), ek (1184), H(ek) at offset 2336 and z at 2368, 2400
// bytes in total.
constexpr std::size_t kEkHashOffset = kPolyVecBytes + kEncapsulationKeySize;  // H(ek) in dk
static_assert(kEncapsulationKeySize == kPolyVecBytes + 32);
static_assert(kDecapsulationKeySize == kPolyVecBytes + kEncapsulationKeySize + 64);
static_assert(kCiphertextSize == kU + 128);

// ---- backend selection ----

const mlkem::Backend* pick(Backend b) noexcept {
    // An explicit avx2 request is not checked against the CPU here; set_backend does that before
    // calling. A null avx2_backend() falls through to the portable one, so the result is never
    // null.
    if (b == Backend::avx2 || (b == Backend::automatic && keccak::cpu_has_avx2())) {
        if (const auto* avx2 = mlkem::avx2_backend()) return avx2;
    }
    return &mlkem::portable_backend();
}

std::atomic<const mlkem::Backend*>& current() noexcept {
    // Initialised on first use, so the CPU probe runs once and no static initialisation order
    // matters.
    static std::atomic<const mlkem::Backend*> selected{pick(Backend::automatic)};
    return selected;
}

// The pointer is read afresh on every call, so a switch by set_backend takes effect at the next
// ops() call, even inside a running operation.
const mlkem::Backend& ops() noexcept { return *current().load(std::memory_order_relaxed); }

// Clears sizeof(secret) bytes, so T must hold its data inline, as an array or plain struct does.
// Given a pointer or span it would clear only the handle.
template <class T>
void wipe(T& secret) noexcept {
    explicit_bzero(&secret, sizeof(secret));
}

// Hides a value from the optimizer so mask arithmetic stays branch-free.
std::uint8_t value_barrier(std::uint8_t v) noexcept {
    // The empty asm claims to modify v, so the compiler can no longer deduce that a mask is just 0
    // or 0xFF and turn the selection into a branch.
    __asm__ volatile("" : "+r"(v));
    return v;
}

// ---- encoding ----

void encode12(std::uint8_t* out, const std::uint16_t* c) noexcept {
    // Packs two 12-bit values into three bytes, low bits first: a = 0x123 and b = 0xABC give 23 C1
    // AB. Inputs must be below 4096, or the high bits of a would run into b's low nibble.
    for (int i = 0; i < kN / 2; ++i) {
        const std::uint16_t a = c[2 * i], b = c[2 * i + 1];
        out[3 * i] = static_cast<std::uint8_t>(a);
        out[3 * i + 1] = static_cast<std::uint8_t>((a >> 8) | (b << 4));
        out[3 * i + 2] = static_cast<std::uint8_t>(b >> 4);
    }
}

void encode12(std::uint8_t* out, const Poly& p) noexcept {
    // Poly coefficients are signed, while the packer above needs unsigned 12-bit values, hence the
    // detour through to_canonical.
    alignas(32) std::uint16_t c[kN];
    ops().to_canonical(c, p);
    encode12(out, c);
}

// ByteDecode_12 of a key part: reduces mod q (keys that passed no check may
// hold values in [q, 4096)) and tells whether every value was below q.
bool decode12(Poly& p, const std::uint8_t* in) noexcept { return ops().decode12(p, in); }

void compress10(std::uint8_t* out, const Poly& p) noexcept {
    alignas(32) std::uint16_t t[kN];
    ops().compress(t, p, 10);
    for (int i = 0; i < kN / 4; ++i) {
        // Four 10-bit values fill 40 bits, that is five bytes. The fourth occupies bits 30 to 39,
        // which is why the sum is 64 bits wide. Nothing is masked, so each value must already be
        // below 1024.
        const std::uint64_t packed = t[4 * i] | (std::uint64_t{t[4 * i + 1]} << 10) |
                                     (std::uint64_t{t[4 * i + 2]} << 20) | (std::uint64_t{t[4 * i + 3]} << 30);
        std::uint8_t* o = out + 5 * i;
        o[0] = static_cast<std::uint8_t>(packed);
        o[1] = static_cast<std::uint8_t>(packed >> 8);
        o[2] = static_cast<std::uint8_t>(packed >> 16);
        o[3] = static_cast<std::uint8_t>(packed >> 24);
        o[4] = static_cast<std::uint8_t>(packed >> 32);
    }
}

void decompress10(Poly& p, const std::uint8_t* in) noexcept {
    for (int i = 0; i < kN / 4; ++i) {
        // Value j starts at bit 10j of the five bytes and straddles two of them: value 1 takes the
        // top six bits of b[1] and the low four of b[2]. The mask drops the bits that belong to
        // the next value.
        const std::uint8_t* b = in + 5 * i;
        const std::uint32_t t[4] = {
            (b[0] | (std::uint32_t{b[1]} << 8)) & 0x3FF,
            ((b[1] >> 2) | (std::uint32_t{b[2]} << 6)) & 0x3FF,
            ((b[2] >> 4) | (std::uint32_t{b[3]} << 4)) & 0x3FF,
            ((b[3] >> 6) | (std::uint32_t{b[4]} << 2)) & 0x3FF,
        };
        for (int j = 0; j < 4; ++j) p.coeffs[4 * i + j] = mlkem::decompress(t[j], 10);
    }
}

void compress4(std::uint8_t* out, const Poly& p) noexcept {
    alignas(32) std::uint16_t t[kN];
    ops().compress(t, p, 4);
    // The even coefficient goes in the low nibble, the order decompress4 reads back. Both values
    // must be below 16.
    for (int i = 0; i < kN / 2; ++i) out[i] = static_cast<std::uint8_t>(t[2 * i] | (t[2 * i + 1] << 4));
}

void decompress4(Poly& p, const std::uint8_t* in) noexcept {
    for (int i = 0; i < kN / 2; ++i) {
        p.coeffs[2 * i] = mlkem::decompress(in[i] & 0x0F, 4);
        p.coeffs[2 * i + 1] = mlkem::decompress(in[i] >> 4, 4);
    }
}

// Message bit i becomes (q+1)/2 or 0, without branching on the secret bit.
void message_to_poly(Poly& p, const std::uint8_t* m) noexcept {
    for (int i = 0; i < kN; ++i) {
        // Bits are taken lowest first, so coefficient 9 comes from bit 1 of byte 1. Negating the
        // bit gives 0 or all ones, and the AND then yields 0 or 1665.
        const auto bit = static_cast<std::int16_t>((m[i / 8] >> (i % 8)) & 1);
        p.coeffs[i] = static_cast<std::int16_t>(-bit & ((kQ + 1) / 2));
    }
}

void poly_to_message(std::uint8_t* m, const Poly& p) noexcept {
    alignas(32) std::uint16_t t[kN];
    // One-bit compression rounds to the nearer of 0 and q/2: residues 833 to 2496 become 1, the
    // rest 0. That margin absorbs the noise left by decryption. The bits in t are the message
    // itself, so t is wiped below.
    ops().compress(t, p, 1);
    for (int i = 0; i < 32; ++i) {
        unsigned byte = 0;
        for (int j = 0; j < 8; ++j) byte |= unsigned{t[8 * i + j]} << j;
        m[i] = static_cast<std::uint8_t>(byte);
    }
    wipe(t);
}

// ---- sampling ----

// XOF and PRF work of one step, run four lanes at a time. Jobs keep
// pointers into this object, so it must stay put until run() returns.
class XofBatch {
public:
    XofBatch() = default;
    XofBatch(const XofBatch&) = delete;
    XofBatch& operator=(const XofBatch&) = delete;
    // Only inputs_ holds seeds; the other arrays keep pointers, lengths and counters. Digest
    // inputs are not copied here, so wiping those is up to the caller.
    ~XofBatch() { wipe(inputs_); }

    // out = the first out_len bytes of SHA3-256 (domain 0x06) or SHAKE256 (0x1F).
    void add_digest(std::span<const std::uint8_t> input, std::uint8_t domain, std::uint8_t* out,
                    std::size_t out_len) noexcept {
        // SHA3-256 and SHAKE256 share the 136-byte rate, so one rate serves both and only the
        // domain byte differs. The input is referenced, not copied, and must outlive run().
        // on_digest takes its output from a single block, so out_len may not exceed 136.
        digests_[digest_count_] = Digest{out, out_len};
        add({input.data(), input.size(), keccak::kShake256Rate, domain, &on_digest, &digests_[digest_count_++]});
    }

    // Â[i][j] = SampleNTT(rho || j || i).
    void add_matrix(Matrix& a, const std::uint8_t* rho) noexcept {
        for (int i = 0; i < kK; ++i)
            for (int j = 0; j < kK; ++j) {
                auto& in = next_input();
                std::memcpy(in.data(), rho, 32);
                // Column comes before row. Swapping the two bytes would produce the transposed
                // matrix and keys that do not interoperate.
                in[32] = static_cast<std::uint8_t>(j);
                in[33] = static_cast<std::uint8_t>(i);
                uniform_[uniform_count_] = Uniform{&a[i][j], 0};
                add({in.data(), 34, keccak::kShake128Rate, 0x1F, &on_uniform, &uniform_[uniform_count_++]});
            }
    }

    // out[k] = SamplePolyCBD_2(PRF(seed, first_nonce + k)).
    void add_noise(Poly* out, int count, const Block32& seed, std::uint8_t first_nonce) noexcept {
        for (int k = 0; k < count; ++k) {
            // Uses 33 of the slot's 34 bytes. The nonce separates polynomials drawn from one seed,
            // so ranges used with the same seed must not overlap.
            auto& in = next_input();
            std::memcpy(in.data(), seed.data(), 32);
            in[32] = static_cast<std::uint8_t>(first_nonce + k);
            add({in.data(), 33, keccak::kShake256Rate, 0x1F, &on_noise, &out[k]});
        }
    }

    // Call once, after the last add; until then the destinations hold nothing usable.
    void run() noexcept { keccak::run_x4(std::span(jobs_.data(), job_count_)); }

private:
    struct Digest {
        std::uint8_t* out;
        std::size_t len;
    };
    struct Uniform {
        Poly* poly;
        unsigned have;
    };

    static bool on_digest(void* context, const std::uint8_t* block) noexcept {
        const auto* d = static_cast<const Digest*>(context);
        std::memcpy(d->out, block, d->len);
        return false;
    }
    static bool on_uniform(void* context, const std::uint8_t* block) noexcept {
        // Rejection sampling accepts a varying number of values per block, so the count is carried
        // in the context and true asks for another block. A 168-byte block holds 112 candidates,
        // so filling 256 coefficients takes at least three blocks.
        auto* u = static_cast<Uniform*>(context);
        u->have += ops().sample_uniform(u->poly->coeffs + u->have, kN - u->have, block, keccak::kShake128Rate);
        return u->have < kN;
    }
    static bool on_noise(void* context, const std::uint8_t* block) noexcept {
        // With eta = 2 a coefficient uses four bits, 128 bytes for the polynomial, so the first
        // 136-byte block is enough.
        ops().cbd2(*static_cast<Poly*>(context), block);
        return false;
    }

    std::array<std::uint8_t, 34>& next_input() noexcept { return inputs_[input_count_++]; }
    void add(const keccak::XofJob& job) noexcept { jobs_[job_count_++] = job; }

    // Room for 16 seeded inputs plus 2 digests. The add functions do not check these limits, so a
    // larger batch needs larger arrays. The fullest one here is in pke_keygen, with 9 matrix
    // entries and 6 noise polynomials.
    std::array<keccak::XofJob, 18> jobs_;
    std::array<std::array<std::uint8_t, 34>, 16> inputs_;  // seeds are secret: wiped
    std::array<Uniform, kK * kK> uniform_;
    std::array<Digest, 2> digests_;
    std::size_t job_count_ = 0, input_count_ = 0, uniform_count_ = 0, digest_count_ = 0;
};

// The domain bytes carry the suffix bits of each function followed by the first padding bit.
constexpr std::uint8_t kSha3Domain = 0x06;
constexpr std::uint8_t kShakeDomain = 0x1F;

// ---- K-PKE ----

struct PublicPart {
    // The two members are filled separately: t_hat by decode_public or pke_keygen, a by a batch
    // that expands rho. Both must be ready before pke_encrypt.
    Matrix a;
    PolyVec t_hat;
};

// Only s_hat is secret, which is why callers wipe that member and leave the rest.
struct PrivatePart {
    PublicPart pub;
    PolyVec s_hat;
    EncapsulationKey ek;
};

void dot_row(Poly& r, const Matrix& a, int row, const PolyVec& v) noexcept {
    // Key generation multiplies by A, encryption by its transpose; dot_row and dot_column pick the
    // entries from the same stored matrix. Pointers are passed because a column is not contiguous
    // in memory.
    const Poly* const entries[kK] = {&a[row][0], &a[row][1], &a[row][2]};
    ops().dot(r, entries, v.data());
}

void dot_column(Poly& r, const Matrix& a, int column, const PolyVec& v) noexcept {
    const Poly* const entries[kK] = {&a[0][column], &a[1][column], &a[2][column]};
    ops().dot(r, entries, v.data());
}

void dot_vec(Poly& r, const PolyVec& a, const PolyVec& v) noexcept {
    const Poly* const entries[kK] = {&a[0], &a[1], &a[2]};
    ops().dot(r, entries, v.data());
}

// K-PKE.KeyGen(d), keeping the expanded matrix for re-encryption. The
// caller hashes ek (it can often share the lanes with other work).
void pke_keygen(PrivatePart& key, Bytes32 d) noexcept {
    const auto& backend = ops();
    std::array<std::uint8_t, 33> seed_in;
    std::memcpy(seed_in.data(), d.data(), 32);
    // The module rank is appended to d, so the same d gives unrelated keys under another parameter
    // set.
    seed_in[32] = kK;
    auto rho_sigma = keccak::sha3_512(seed_in);
    declassify(rho_sigma.data(), 32);  // rho: the matrix seed, published in ek
    Block32 sigma;
    std::memcpy(sigma.data(), rho_sigma.data() + 32, 32);

    std::array<Poly, 2 * kK> noise;  // s then e
    {
        XofBatch batch;
        batch.add_matrix(key.pub.a, rho_sigma.data());
        // Nonces 0 to 2 give s and 3 to 5 give e, which is the layout of noise that the loops
        // below index.
        batch.add_noise(noise.data(), 2 * kK, sigma, 0);
        batch.run();
    }
    // e is transformed along with s, because t = A s + e is formed entirely in the NTT domain.
    for (auto& p : noise) backend.ntt(p);
    for (int i = 0; i < kK; ++i) key.s_hat[i] = noise[i];
    for (int i = 0; i < kK; ++i) {
        Poly& t = key.pub.t_hat[i];
        dot_row(t, key.pub.a, i, key.s_hat);
        for (int n = 0; n < kN; ++n) {
            // The dot product carries a Montgomery factor R^-1. A Montgomery multiplication by R^2
            // cancels it, so that e, which has no such factor, can be added.
            const std::int16_t plain = mlkem::fqmul(t.coeffs[n], mlkem::constants::kRSquared);
            t.coeffs[n] = static_cast<std::int16_t>(plain + noise[kK + i].coeffs[n]);
        }
        alignas(32) std::uint16_t canonical[kN];
        backend.to_canonical(canonical, t);
        encode12(key.ek.data() + kPolyBytes * i, canonical);
        for (int n = 0; n < kN; ++n)
            t.coeffs[n] = static_cast<std::int16_t>(canonical[n]);  // as a decoded key holds it
    }
    // rho follows the three encoded polynomials; encaps_with and decaps_internal read it from this
    // offset to expand the matrix.
    std::memcpy(key.ek.data() + kPolyVecBytes, rho_sigma.data(), 32);
    wipe(seed_in);
    wipe(rho_sigma);
    wipe(sigma);
    wipe(noise);
}

// K-PKE.Encrypt with the matrix already expanded.
void pke_encrypt(Ciphertext& ct, const PublicPart& pub, const std::uint8_t* m, const Block32& r) noexcept {
    // Computes u = A^T y + e1 and v = t y + e2 + mu, then compresses both. The result depends on
    // nothing but the key, m and r, which is what lets decaps_finish compare a second encryption
    // byte for byte.
    const auto& backend = ops();
    std::array<Poly, 2 * kK + 1> noise;  // y, e1, e2
    {
        XofBatch batch;
        // Nonces 0 to 2 give y, 3 to 5 give e1 and 6 gives e2. Only y is transformed; e1 and e2
        // are added after the inverse transform.
        batch.add_noise(noise.data(), 2 * kK + 1, r, 0);
        batch.run();
    }
    PolyVec y_hat;
    for (int i = 0; i < kK; ++i) {
        y_hat[i] = noise[i];
        backend.ntt(y_hat[i]);
    }
    Poly p;
    for (int i = 0; i < kK; ++i) {
        dot_column(p, pub.a, i, y_hat);
        backend.invntt(p);
        for (int n = 0; n < kN; ++n) p.coeffs[n] = static_cast<std::int16_t>(p.coeffs[n] + noise[kK + i].coeffs[n]);
        compress10(ct.data() + 320 * i, p);
    }
    Poly mu;
    message_to_poly(mu, m);
    dot_vec(p, pub.t_hat, y_hat);
    backend.invntt(p);
    // The sum goes to compress without a reduction: e2 adds at most 2 in magnitude and mu at most
    // 1665 to what invntt returns.
    for (int n = 0; n < kN; ++n)
        p.coeffs[n] = static_cast<std::int16_t>(p.coeffs[n] + noise[2 * kK].coeffs[n] + mu.coeffs[n]);
    compress4(ct.data() + kU, p);
    wipe(noise);
    wipe(y_hat);
    wipe(p);
    wipe(mu);
}

void pke_decrypt(std::uint8_t* m, const PolyVec& s_hat, const Ciphertext& ct) noexcept {
    const auto& backend = ops();
    PolyVec u;
    for (int i = 0; i < kK; ++i) {
        decompress10(u[i], ct.data() + 320 * i);
        backend.ntt(u[i]);
    }
    Poly w, v;
    // v - s u leaves mu plus a small error from the noise and the compression, which
    // poly_to_message rounds away.
    dot_vec(w, s_hat, u);
    backend.invntt(w);
    decompress4(v, ct.data() + kU);
    for (int n = 0; n < kN; ++n) w.coeffs[n] = static_cast<std::int16_t>(v.coeffs[n] - w.coeffs[n]);
    poly_to_message(m, w);
    wipe(w);
}

// ---- ML-KEM ----

// Decodes t from ek; false when a coefficient is not below q.
bool decode_public(PolyVec& t_hat, std::span<const std::uint8_t> ek) noexcept {
    // The non-short-circuit &= decodes all three polynomials even after a failure, so t_hat is
    // complete for encaps_internal, which ignores the result.
    bool reduced = true;
    for (int i = 0; i < kK; ++i) reduced &= decode12(t_hat[i], ek.data() + kPolyBytes * i);
    return reduced;
}

// Encaps_internal once t is decoded: H(ek) shares the lanes with the matrix expansion.
Encapsulation encaps_with(PublicPart& pub, std::span<const std::uint8_t> ek, Bytes32 m) noexcept {
    // g_in is m || H(ek), and the batch writes the hash straight into its second half, so run()
    // must come before sha3_512. On entry pub.t_hat must be decoded; pub.a is filled here.
    std::array<std::uint8_t, 64> g_in;
    std::memcpy(g_in.data(), m.data(), 32);
    {
        XofBatch batch;
        batch.add_digest(ek, kSha3Domain, g_in.data() + 32, 32);
        batch.add_matrix(pub.a, ek.data() + kPolyVecBytes);
        batch.run();
    }
    auto k_r = keccak::sha3_512(g_in);
    Block32 r;
    std::memcpy(r.data(), k_r.data() + 32, 32);
    Encapsulation result;
    // The first half of the SHA3-512 output is the shared secret, the second half the encryption
    // randomness r.
    std::memcpy(result.shared_secret.data(), k_r.data(), 32);
    pke_encrypt(result.ciphertext, pub, m.data(), r);
    wipe(g_in);
    wipe(k_r);
    wipe(r);
    return result;
}

// The rest of Decaps_internal once H(ek) and J(z || c) are known.
SharedSecret decaps_finish(const PublicPart& pub, const PolyVec& s_hat, const std::uint8_t* ek_hash,
                           const SharedSecret& rejection, const Ciphertext& ct) noexcept {
    // Recovers a candidate message, derives its key and randomness as encaps_with does, and
    // encrypts again. pub must be complete, with the matrix expanded, and ek_hash must be the hash
    // of the same key, or valid ciphertexts would be rejected.
    std::array<std::uint8_t, 64> g_in;
    pke_decrypt(g_in.data(), s_hat, ct);
    std::memcpy(g_in.data() + 32, ek_hash, 32);
    auto k_r = keccak::sha3_512(g_in);
    Block32 r;
    std::memcpy(r.data(), k_r.data() + 32, 32);

    Ciphertext again;
    pke_encrypt(again, pub, g_in.data(), r);
    // Differences are gathered over the whole ciphertext, with no early exit that would reveal
    // where it diverges. For the mask, diff = 0 gives (255 >> 8) - 1, truncated to 0xFF, while
    // diff = 1 gives (256 >> 8) - 1 = 0.
    std::uint8_t diff = 0;
    for (std::size_t i = 0; i < kCiphertextSize; ++i) diff |= static_cast<std::uint8_t>(ct[i] ^ again[i]);
    // keep = 0xFF when the ciphertexts match, 0 otherwise.
    const auto keep = value_barrier(static_cast<std::uint8_t>(((unsigned{diff} + 0xFFu) >> 8) - 1u));
    SharedSecret out;
    // Both candidates are read for every byte. On a mismatch the caller gets the pseudorandom
    // rejection value, not an error, so a failed comparison is not reported.
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::uint8_t>((k_r[i] & keep) | (rejection[i] & ~keep));
    wipe(g_in);
    wipe(k_r);
    wipe(r);
    wipe(again);
    return out;
}

// z || c, the input of J.
std::array<std::uint8_t, 32 + kCiphertextSize> rejection_input(const std::uint8_t* z, const Ciphertext& ct) noexcept {
    // The returned buffer contains the secret z, so callers wipe it.
    std::array<std::uint8_t, 32 + kCiphertextSize> in;
    std::memcpy(in.data(), z, 32);
    std::memcpy(in.data() + 32, ct.data(), kCiphertextSize);
    return in;
}

}  // namespace

bool set_backend(Backend b) noexcept {
    // Without this test pick would quietly hand back the portable backend. A refusal leaves the
    // current selection unchanged.
    if (b == Backend::avx2 && (!keccak::cpu_has_avx2() || mlkem::avx2_backend() == nullptr)) return false;
    current().store(pick(b), std::memory_order_relaxed);
    return true;
}

// Reports the backend in use, so the answer is never automatic.
Backend backend() noexcept { return &ops() == &mlkem::portable_backend() ? Backend::portable : Backend::avx2; }

KeyPair keygen_internal(Bytes32 d, Bytes32 z) noexcept {
    PrivatePart key;
    pke_keygen(key, d);
    KeyPair pair;
    pair.encapsulation_key = key.ek;
    // s_hat is stored in its NTT form, so decapsulation can decode it and use it without a
    // transform.
    for (int i = 0; i < kK; ++i) encode12(pair.decapsulation_key.data() + kPolyBytes * i, key.s_hat[i]);
    std::memcpy(pair.decapsulation_key.data() + kPolyVecBytes, key.ek.data(), kEncapsulationKeySize);
    const auto ek_hash = keccak::sha3_256(key.ek);
    std::memcpy(pair.decapsulation_key.data() + kEkHashOffset, ek_hash.data(), 32);
    std::memcpy(pair.decapsulation_key.data() + kEkHashOffset + 32, z.data(), 32);
    wipe(key.s_hat);
    return pair;
}

Encapsulation encaps_internal(const EncapsulationKey& ek, Bytes32 m) noexcept {
    PublicPart pub;
    // The range result is dropped: coefficients of q or more are reduced and used. encapsulate is
    // the entry point that refuses such keys.
    decode_public(pub.t_hat, ek);
    return encaps_with(pub, ek, m);
}

SharedSecret decaps_internal(const DecapsulationKey& dk, const Ciphertext& ct) noexcept {
    // Takes dk as consistent and uses its stored H(ek) without recomputing it; decapsulate makes
    // that check first.
    const std::uint8_t* ek = dk.data() + kPolyVecBytes;
    const std::uint8_t* z = dk.data() + kEkHashOffset + 32;
    PublicPart pub;
    decode_public(pub.t_hat, std::span(ek, kEncapsulationKeySize));
    PolyVec s_hat;
    for (int i = 0; i < kK; ++i) decode12(s_hat[i], dk.data() + kPolyBytes * i);
    auto j_in = rejection_input(z, ct);
    SharedSecret rejection;
    {
        XofBatch batch;
        batch.add_digest(j_in, kShakeDomain, rejection.data(), 32);
        // The rejection value is computed for every ciphertext, valid or not, and shares the batch
        // with the matrix expansion.
        batch.add_matrix(pub.a, ek + kPolyVecBytes);
        batch.run();
    }
    const SharedSecret out = decaps_finish(pub, s_hat, dk.data() + kEkHashOffset, rejection, ct);
    wipe(s_hat);
    wipe(j_in);
    wipe(rejection);
    return out;
}

bool check_encapsulation_key(std::span<const std::uint8_t> ek) noexcept {
    // The size test must come first, since decoding reads a fixed 1152 bytes. The trailing 32
    // bytes are rho, for which any value is acceptable.
    if (ek.size() != kEncapsulationKeySize) return false;
    // ByteEncode(ByteDecode(ek)) == ek exactly when every coefficient is below q.
    PolyVec t_hat;
    return decode_public(t_hat, ek);
}

bool check_decapsulation_key(std::span<const std::uint8_t> dk) noexcept {
    if (dk.size() != kDecapsulationKeySize) return false;
    // The hash covers only the embedded ek, so a match says nothing about s_hat or z.
    const auto hash = keccak::sha3_256(dk.subspan(kPolyVecBytes, kEncapsulationKeySize));
    return std::memcmp(hash.data(), dk.data() + kEkHashOffset, 32) == 0;
}

std::string error::InvalidEncapsulationKey::message() const {
    // The error carries only a length, so a correct length implies the other cause. The
    // decapsulation-key message below works the same way.
    if (length != kEncapsulationKeySize)
        return fmt::format("ML-KEM-768 encapsulation key is {} bytes, expected {}", length, kEncapsulationKeySize);
    return "ML-KEM-768 encapsulation key holds a coefficient not below q";
}

std::string error::InvalidDecapsulationKey::message() const {
    if (length != kDecapsulationKeySize)
        return fmt::format("ML-KEM-768 decapsulation key is {} bytes, expected {}", length, kDecapsulationKeySize);
    return "ML-KEM-768 decapsulation key does not match its embedded encapsulation-key hash";
}

std::string error::InvalidCiphertext::message() const {
    return fmt::format("ML-KEM-768 ciphertext is {} bytes, expected {}", length, kCiphertextSize);
}

std::string error::InvalidSeed::message() const {
    return fmt::format("ML-KEM-768 seed is {} bytes, expected {}", length, kSeedSize);
}

std::string Error::message() const { return common::case_message(*this); }

tl::expected<EncapsulationKey, Error> keygen_from_seed(std::span<const std::uint8_t> seed) noexcept {
    if (seed.size() != kSeedSize) return tl::unexpected<Error>(error::InvalidSeed{seed.size()});
    PrivatePart key;
    // Only the first half of the seed, d, affects the encapsulation key; z matters for
    // decapsulation alone.
    pke_keygen(key, Bytes32(seed.data(), 32));
    wipe(key.s_hat);
    return key.ek;
}

tl::expected<Encapsulation, Error> encapsulate(std::span<const std::uint8_t> ek, Bytes32 m) noexcept {
    PublicPart pub;
    // The length is tested first so that decode_public runs only on a full-size key.
    if (ek.size() != kEncapsulationKeySize || !decode_public(pub.t_hat, ek))
        return tl::unexpected<Error>(error::InvalidEncapsulationKey{ek.size()});
    return encaps_with(pub, ek, m);
}

tl::expected<SharedSecret, Error> decapsulate_from_seed(std::span<const std::uint8_t> seed,
                                                        std::span<const std::uint8_t> ct) noexcept {
    if (seed.size() != kSeedSize) return tl::unexpected<Error>(error::InvalidSeed{seed.size()});
    if (ct.size() != kCiphertextSize) return tl::unexpected<Error>(error::InvalidCiphertext{ct.size()});
    PrivatePart key;
    // Rebuilds the whole key from d, including the expanded matrix, so the batch below needs no
    // matrix jobs.
    pke_keygen(key, Bytes32(seed.data(), 32));
    Ciphertext c;
    std::memcpy(c.data(), ct.data(), kCiphertextSize);
    // H(ek) and J(z || c) take the same number of blocks: run them side by side.
    auto j_in = rejection_input(seed.data() + 32, c);
    Block32 ek_hash;
    SharedSecret rejection;
    {
        XofBatch batch;
        // ek has 1184 bytes and z || c has 1120; with padding both absorb in nine 136-byte blocks.
        batch.add_digest(key.ek, kSha3Domain, ek_hash.data(), 32);
        batch.add_digest(j_in, kShakeDomain, rejection.data(), 32);
        batch.run();
    }
    const SharedSecret out = decaps_finish(key.pub, key.s_hat, ek_hash.data(), rejection, c);
    wipe(key.s_hat);
    wipe(j_in);
    wipe(rejection);
    return out;
}

tl::expected<SharedSecret, Error> decapsulate(std::span<const std::uint8_t> dk,
                                              std::span<const std::uint8_t> ct) noexcept {
    // Both lengths are verified before the copies into fixed-size arrays. A ciphertext of the
    // right length never produces an error; if it does not match, decaps_internal returns the
    // rejection secret.
    if (ct.size() != kCiphertextSize) return tl::unexpected<Error>(error::InvalidCiphertext{ct.size()});
    if (!check_decapsulation_key(dk)) return tl::unexpected<Error>(error::InvalidDecapsulationKey{dk.size()});
    DecapsulationKey key;
    Ciphertext c;
    std::memcpy(key.data(), dk.data(), kDecapsulationKeySize);
    std::memcpy(c.data(), ct.data(), kCiphertextSize);
    const SharedSecret out = decaps_internal(key, c);
    wipe(key);
    return out;
}

}  // namespace crypto::mlkem768
