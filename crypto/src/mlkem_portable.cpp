// Portable ML-KEM polynomial arithmetic: Montgomery multiplication and
// Barrett reduction on int16 coefficients, no data-dependent branches on
// secret values.
#include "mlkem_portable.hpp"

#include <bit>
#include <cstring>

namespace crypto::mlkem {
namespace {

using constants::kGammas;
using constants::kZetas;

// One layer per instantiation: with the block length a constant the compiler
// can vectorize the butterflies with whatever SIMD the baseline target has.
template <int Len>
void ntt_layer(std::int16_t* r, int& k) noexcept {
    for (int start = 0; start < kN; start += 2 * Len) {
        // Each block takes the next table entry, and k runs on from layer to layer: Len = 128 uses
        // entry 1, Len = 64 entries 2 and 3, and so on up to entries 64 to 127 for Len = 2.
        const std::int16_t zeta = kZetas[k++];
        std::int16_t* lo = r + start;
        std::int16_t* hi = lo + Len;
        for (int j = 0; j < Len; ++j) {
            const std::int16_t t = fqmul(zeta, hi[j]);
            // Neither result is reduced here. fqmul keeps t within (-q, q), so a layer adds less
            // than q to the magnitude: inputs below q stay below 8q = 26632 after seven layers,
            // which still fits int16.
            hi[j] = static_cast<std::int16_t>(lo[j] - t);
            lo[j] = static_cast<std::int16_t>(lo[j] + t);
        }
    }
}

// Walks the table backwards, so the layers must run from Len = 2 up to 128 with k starting at 127,
// the reverse of ntt.
template <int Len>
void invntt_layer(std::int16_t* r, int& k) noexcept {
    for (int start = 0; start < kN; start += 2 * Len) {
        const std::int16_t zeta = kZetas[k--];
        std::int16_t* lo = r + start;
        std::int16_t* hi = lo + Len;
        for (int j = 0; j < Len; ++j) {
            const std::int16_t t = lo[j];
            // Sums would double with every layer, so they are reduced at once; the difference
            // needs no Barrett step because fqmul already brings it into (-q, q).
            lo[j] = barrett_reduce(static_cast<std::int16_t>(t + hi[j]));
            hi[j] = fqmul(zeta, static_cast<std::int16_t>(hi[j] - t));
        }
    }
}

void ntt(Poly& p) noexcept {
    int k = 1;
    ntt_layer<128>(p.coeffs, k);
    ntt_layer<64>(p.coeffs, k);
    ntt_layer<32>(p.coeffs, k);
    ntt_layer<16>(p.coeffs, k);
    ntt_layer<8>(p.coeffs, k);
    ntt_layer<4>(p.coeffs, k);
    ntt_layer<2>(p.coeffs, k);
    poly_reduce(p);
}

void invntt(Poly& p) noexcept {
    int k = 127;
    invntt_layer<2>(p.coeffs, k);
    invntt_layer<4>(p.coeffs, k);
    invntt_layer<8>(p.coeffs, k);
    invntt_layer<16>(p.coeffs, k);
    invntt_layer<32>(p.coeffs, k);
    invntt_layer<64>(p.coeffs, k);
    invntt_layer<128>(p.coeffs, k);
    for (auto& c : p.coeffs) c = fqmul(c, constants::kInvNttScale);
}

void dot(Poly& r, const Poly* const a[kK], const Poly* b) noexcept {
    for (int i = 0; i < kN / 2; ++i) {
        // Products are summed unreduced. With coefficients below q in magnitude and kK = 3, each
        // sum stays below 6 q^2 = 66493446, under montgomery_reduce's limit of q 2^15 = 109084672.
        std::int32_t even = 0, odd = 0;
        for (int j = 0; j < kK; ++j) {
            const std::int32_t a0 = a[j]->coeffs[2 * i], a1 = a[j]->coeffs[2 * i + 1];
            const std::int32_t b0 = b[j].coeffs[2 * i], b1 = b[j].coeffs[2 * i + 1];
            // The inner fqmul leaves a factor R^-1 on a1 * b1, so the two terms only add up if
            // kGammas carries a factor R. The final reduction puts R^-1 on both results.
            even += a0 * b0 +
                    std::int32_t{fqmul(static_cast<std::int16_t>(a1), static_cast<std::int16_t>(b1))} * kGammas[i];
            odd += a0 * b1 + a1 * b0;
        }
        r.coeffs[2 * i] = montgomery_reduce(even);
        r.coeffs[2 * i + 1] = montgomery_reduce(odd);
    }
}

// SamplePolyCBD with eta = 2 from 128 PRF bytes.
void cbd2(Poly& p, const std::uint8_t* buf) noexcept {
    for (int i = 0; i < kN / 8; ++i) {
        std::uint32_t t;
        std::memcpy(&t, buf + 4 * i, 4);
        if constexpr (std::endian::native == std::endian::big) t = __builtin_bswap32(t);
        // Adds neighbouring bits, so every 2-bit field of d holds 0 to 2. A low nibble of 0111
        // becomes 0110: a = 2, b = 1, coefficient 1.
        const std::uint32_t d = (t & 0x55555555u) + ((t >> 1) & 0x55555555u);
        for (int j = 0; j < 8; ++j) {
            const auto a = static_cast<std::int16_t>((d >> (4 * j)) & 3);
            const auto b = static_cast<std::int16_t>((d >> (4 * j + 2)) & 3);
            p.coeffs[8 * i + j] = static_cast<std::int16_t>(a - b);
        }
    }
}

// Writes all coefficients even when it returns false. The bytes 01 0D 00 give a = 0xD01 = 3329 =
// q, which is stored as 0 and makes over negative.
bool decode12(Poly& p, const std::uint8_t* in) noexcept {
    int over = 0;  // becomes negative when some value is >= q
    for (int i = 0; i < kN / 2; ++i) {
        const int a = in[3 * i] | ((in[3 * i + 1] & 0x0F) << 8);
        const int b = (in[3 * i + 1] >> 4) | (in[3 * i + 2] << 4);
        const int a_big = ~((a - kQ) >> 31), b_big = ~((b - kQ) >> 31);  // all ones when >= q
        p.coeffs[2 * i] = static_cast<std::int16_t>(a - (kQ & a_big));
        p.coeffs[2 * i + 1] = static_cast<std::int16_t>(b - (kQ & b_big));
        over |= a_big | b_big;
    }
    return over == 0;
}

void to_canonical(std::uint16_t* out, const Poly& p) noexcept {
    for (int i = 0; i < kN; ++i) out[i] = to_unsigned(p.coeffs[i]);
}

void compress_poly(std::uint16_t* out, const Poly& p, int d) noexcept {
    for (int i = 0; i < kN; ++i) out[i] = static_cast<std::uint16_t>(compress(to_unsigned(p.coeffs[i]), d));
}

}  // namespace

// Returns how many values were accepted, which is less than want when buf runs out first; one or
// two leftover bytes are ignored.
unsigned sample_uniform_portable(std::int16_t* out, unsigned want, const std::uint8_t* buf, unsigned len) noexcept {
    unsigned count = 0;
    unsigned pos = 0;
    // Branch-free while two slots are left: rejections are frequent and random,
    // so a branch per candidate would mispredict often.
    for (; count + 2 <= want && pos + 3 <= len; pos += 3) {
        const unsigned d1 = buf[pos] | ((buf[pos + 1] & 0x0Fu) << 8);
        const unsigned d2 = (buf[pos + 1] >> 4) | (unsigned{buf[pos + 2]} << 4);
        out[count] = static_cast<std::int16_t>(d1);
        // The value is written before it is judged; a rejected one is overwritten by the next. For
        // FF 0F 00, d1 = 4095 is refused and d2 = 0 takes the same slot.
        count += d1 < kQ;
        out[count] = static_cast<std::int16_t>(d2);
        count += d2 < kQ;
    }
    for (; count < want && pos + 3 <= len; pos += 3) {
        const unsigned d1 = buf[pos] | ((buf[pos + 1] & 0x0Fu) << 8);
        const unsigned d2 = (buf[pos + 1] >> 4) | (unsigned{buf[pos + 2]} << 4);
        if (d1 < kQ) out[count++] = static_cast<std::int16_t>(d1);
        // The first value may just have filled the last slot, so the room is checked again.
        if (d2 < kQ && count < want) out[count++] = static_cast<std::int16_t>(d2);
    }
    return count;
}

const Backend& portable_backend() noexcept {
    // Positional initialisation: the order must match the fields of Backend.
    static const Backend backend{&ntt,  &invntt,       &dot,           &sample_uniform_portable,
                                 &cbd2, &to_canonical, &compress_poly, &decode12};
    return backend;
}

}  // namespace crypto::mlkem
