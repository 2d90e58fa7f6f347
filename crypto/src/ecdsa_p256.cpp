/*
 * Signs and verifies with ECDSA on P-256, using OpenSSL for curve and big-number arithmetic and
 * RFC 6979 for the nonces. A private key comes from from_scalar(), which checks the range and
 * derives the public point; signing then hashes the message, draws nonce candidates and returns r
 * and s as 64 raw bytes. Verification parses the public key first, then judges the signature.
 * Malformed input comes back as an error result, a well-formed signature that doesn't match as
 * false, and a failing OpenSSL operation goes to fatal_openssl. Two converters at the end
 * translate between raw and DER signatures.
 */
#include "crypto/ecdsa_p256.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/obj_mac.h>

#include "crypto/hmac.hpp"
#include "crypto/primitives.hpp"
#include "crypto/sha.hpp"
#include "openssl_util.hpp"

namespace crypto {

namespace {

using detail::Bn;
using detail::BnCtx;
using detail::new_bn;
using detail::new_bn_ctx;
using Point = detail::EcPoint;

// Immutable once built, so one instance serves every thread.
const EC_GROUP* p256() {
    // Initialisation of a function-local static is thread-safe, so concurrent first calls still
    // build one group. It is kept for the life of the process.
    static EC_GROUP* const group = [] {
        EC_GROUP* made = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
        if (made == nullptr) detail::fatal_openssl("P-256 unavailable");
        return made;
    }();
    return group;
}

const BIGNUM* order() { return EC_GROUP_get0_order(p256()); }

// n as 32 big-endian bytes, for range checks on byte strings.
const EcdsaP256Scalar& order_bytes() {
    static const EcdsaP256Scalar bytes = [] {
        EcdsaP256Scalar out{};
        // The padded form keeps leading zeros, so the result always fills 32 bytes and can be
        // compared byte by byte.
        if (BN_bn2binpad(order(), out.data(), static_cast<int>(out.size())) != 32) detail::fatal_openssl("P-256 order");
        return out;
    }();
    return bytes;
}

// True for an empty span as well, since no byte contradicts it.
bool is_zero(std::span<const std::uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// For 32-byte big-endian integers: 1 <= v < n.
bool in_scalar_range(std::span<const std::uint8_t, 32> value) {
    // For big-endian strings of equal length, memcmp order is numeric order, so no BIGNUM is
    // needed. Zero and n itself are both refused.
    return !is_zero(value) && std::memcmp(value.data(), order_bytes().data(), 32) < 0;
}

Bn bn_from(std::span<const std::uint8_t> bytes) {
    Bn bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
    if (!bn) detail::fatal_openssl("BIGNUM allocation");
    return bn;
}

Point new_point() {
    Point point(EC_POINT_new(p256()));
    if (!point) detail::fatal_openssl("EC_POINT allocation");
    return point;
}

// For OpenSSL calls where 1 means success. Calls that return a pointer or a length are turned into
// 1 or 0 by the caller first.
void check(int ok, const char* what) {
    if (ok != 1) detail::fatal_openssl(what);
}

// RFC 6979 section 3.2 with HMAC-SHA-256, where qlen = hlen = 256: each
// candidate is one HMAC output, and bits2octets(h1) is h1 mod n.
class NonceGenerator {
public:
    // Seeds K and V from the private key and the digest, so the same pair always yields the same
    // sequence of nonces.
    NonceGenerator(std::span<const std::uint8_t, 32> private_octets, std::span<const std::uint8_t, 32> digest) {
        EcdsaP256Scalar reduced{};
        std::copy(digest.begin(), digest.end(), reduced.begin());
        // One subtraction is enough for the reduction: n is above 2^255, so a 256-bit digest is
        // below 2n. A digest equal to n + 5 becomes 5.
        if (std::memcmp(reduced.data(), order_bytes().data(), 32) >= 0) subtract_order(reduced);
        v_.fill(0x01);
        k_.fill(0x00);
        // Two rounds that differ only in the separator byte (steps d to g). The order of the
        // inputs V, separator, key, digest is fixed by the RFC; changing it would change every
        // nonce.
        for (const std::uint8_t separator : {std::uint8_t{0x00}, std::uint8_t{0x01}}) {
            HmacSha256 mac(k_);
            mac.update(v_).update(std::span(&separator, 1)).update(private_octets).update(reduced);
            k_ = mac.finish();
            // Uses the K computed just above, not the one the round began with.
            v_ = hmac_sha256(k_, v_);
        }
        secure_wipe(reduced);
    }
    NonceGenerator(const NonceGenerator&) = delete;
    NonceGenerator& operator=(const NonceGenerator&) = delete;
    ~NonceGenerator() {
        secure_wipe(k_);
        secure_wipe(v_);
    }

    // The next k with 1 <= k < n (steps h.1 to h.3).
    EcdsaP256Scalar next() {
        for (;;) {
            // Skipped for the first candidate, which comes straight from the seeded state. Each
            // later one, whether next() or the signer turned down its predecessor, first steps K
            // and V on so that it differs.
            if (started_) {
                static constexpr std::uint8_t zero = 0x00;
                HmacSha256 mac(k_);
                mac.update(v_).update(std::span(&zero, 1));
                k_ = mac.finish();
                v_ = hmac_sha256(k_, v_);
            }
            started_ = true;
            v_ = hmac_sha256(k_, v_);
            // An out-of-range candidate is dropped, not reduced mod n, because reduction would
            // favour small values and bias the nonce.
            if (in_scalar_range(v_)) return v_;
        }
    }

private:
    // value - n, for n <= value < 2^256.
    static void subtract_order(EcdsaP256Scalar& value) {
        // Schoolbook subtraction from the last byte to the first. With bytes 3 and 5 and no
        // borrow, diff is -2, the stored byte 254 and the next borrow 1. As value >= n, no borrow
        // is left at the end.
        int borrow = 0;
        for (int i = 31; i >= 0; --i) {
            const auto index = static_cast<std::size_t>(i);
            const int diff = int{value[index]} - int{order_bytes()[index]} - borrow;
            borrow = diff < 0 ? 1 : 0;
            value[index] = static_cast<std::uint8_t>(diff + (borrow << 8));
        }
    }

    HmacSha256Tag k_{};
    HmacSha256Tag v_{};
    bool started_ = false;
};

// Accepts exactly two SEC1 forms, 0x04 with 65 bytes and 0x02 or 0x03 with 33. Size is tested
// before the first byte is read, so an empty span is fine and ends in the error.
CryptoResult<Point> parse_public_key(std::span<const std::uint8_t> public_key, BN_CTX* ctx) {
    const bool uncompressed = public_key.size() == kEcdsaP256UncompressedKeySize && public_key[0] == 0x04;
    const bool compressed =
        public_key.size() == kEcdsaP256CompressedKeySize && (public_key[0] == 0x02 || public_key[0] == 0x03);
    if (!uncompressed && !compressed) {
        return crypto_failure(crypto_error::InvalidPublicKey{fmt::format(
            "ECDSA P-256 public key must be a 65-byte uncompressed or 33-byte compressed SEC1 point, got {} bytes",
            public_key.size())});
    }
    Point point = new_point();
    // The decoder also verifies that the coordinates satisfy the curve equation, and for a
    // compressed key it recovers y from x and the prefix's parity.
    if (EC_POINT_oct2point(p256(), point.get(), public_key.data(), public_key.size(), ctx) != 1 ||
        EC_POINT_is_at_infinity(p256(), point.get()) == 1) {
        return crypto_failure(crypto_error::InvalidPublicKey{"ECDSA P-256 public key is not a point of the curve"});
    }
    return point;
}

// N has to match the form, 65 for uncompressed and 33 for compressed; any other pairing ends in
// fatal_openssl.
template <std::size_t N>
std::array<std::uint8_t, N> encode_point(const EC_POINT* point, point_conversion_form_t form) {
    std::array<std::uint8_t, N> out{};
    const BnCtx ctx = new_bn_ctx();
    if (EC_POINT_point2oct(p256(), point, form, out.data(), out.size(), ctx.get()) != N) {
        detail::fatal_openssl("P-256 point encoding");
    }
    return out;
}

}  // namespace

// Holds the scalar twice: as a BIGNUM for the arithmetic and as 32 octets for the nonce
// derivation. Both must stand for the same value, and public_point must be d*G.
struct EcdsaP256PrivateKey::Impl {
    Bn d;
    Point public_point;
    EcdsaP256Scalar d_octets{};
    ~Impl() { secure_wipe(d_octets); }

    // Also hands out the nonce it used when `nonce_used` is set.
    EcdsaP256Signature sign(std::span<const std::uint8_t, 32> digest, EcdsaP256Scalar* nonce_used) const;
};

EcdsaP256PrivateKey::EcdsaP256PrivateKey(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
// The moves and the destructor are defined here because unique_ptr needs the complete Impl to
// delete it. A moved-from key has no Impl and must not be used for signing or export.
EcdsaP256PrivateKey::EcdsaP256PrivateKey(EcdsaP256PrivateKey&&) noexcept = default;
EcdsaP256PrivateKey& EcdsaP256PrivateKey::operator=(EcdsaP256PrivateKey&&) noexcept = default;
EcdsaP256PrivateKey::~EcdsaP256PrivateKey() = default;

CryptoResult<EcdsaP256PrivateKey> EcdsaP256PrivateKey::from_scalar(std::span<const std::uint8_t> scalar) {
    if (scalar.size() != kEcdsaP256ScalarSize) {
        return crypto_failure(crypto_error::InvalidPrivateKey{
            fmt::format("ECDSA P-256 private key must be {} bytes, got {}", kEcdsaP256ScalarSize, scalar.size())});
    }
    // The size check above is what makes first<32>() valid. A scalar of 0 or n would give the
    // point at infinity as public key.
    if (!in_scalar_range(scalar.first<32>())) {
        return crypto_failure(crypto_error::InvalidPrivateKey{"ECDSA P-256 private key must be in 1..n-1"});
    }
    auto impl = std::make_unique<Impl>();
    std::copy(scalar.begin(), scalar.end(), impl->d_octets.begin());
    impl->d = bn_from(scalar);
    // Tells OpenSSL to prefer its constant-time code paths for this secret, so it has to be set
    // before the multiplication below.
    BN_set_flags(impl->d.get(), BN_FLG_CONSTTIME);
    impl->public_point = new_point();
    const BnCtx ctx = new_bn_ctx();
    // With the point and second scalar null, EC_POINT_mul computes d times the generator alone.
    check(EC_POINT_mul(p256(), impl->public_point.get(), impl->d.get(), nullptr, nullptr, ctx.get()),
          "P-256 public key derivation");
    return EcdsaP256PrivateKey(std::move(impl));
}

std::array<std::uint8_t, kEcdsaP256UncompressedKeySize> EcdsaP256PrivateKey::public_key_uncompressed() const {
    return encode_point<kEcdsaP256UncompressedKeySize>(impl_->public_point.get(), POINT_CONVERSION_UNCOMPRESSED);
}

std::array<std::uint8_t, kEcdsaP256CompressedKeySize> EcdsaP256PrivateKey::public_key_compressed() const {
    return encode_point<kEcdsaP256CompressedKeySize>(impl_->public_point.get(), POINT_CONVERSION_COMPRESSED);
}

EcdsaP256Signature EcdsaP256PrivateKey::sign(std::span<const std::uint8_t> message) const {
    const auto digest = sha256(message);
    return sign_digest(digest);
}

// Runs a complete signature and discards it, so the result is the nonce that signing really uses,
// after any rejected candidates. Keep it as secret as the key: together with the signature it
// reveals d.
EcdsaP256Scalar EcdsaP256PrivateKey::deterministic_nonce(std::span<const std::uint8_t, 32> digest) const {
    EcdsaP256Scalar nonce{};
    (void)impl_->sign(digest, &nonce);
    return nonce;
}

EcdsaP256Signature EcdsaP256PrivateKey::sign_digest(std::span<const std::uint8_t, 32> digest) const {
    return impl_->sign(digest, nullptr);
}

// Takes RFC 6979 candidates in order until one gives r != 0 and s != 0.
EcdsaP256Signature EcdsaP256PrivateKey::Impl::sign(std::span<const std::uint8_t, 32> digest,
                                                   EcdsaP256Scalar* nonce_used) const {
    NonceGenerator nonces(d_octets, digest);
    const BnCtx ctx = new_bn_ctx();
    const BIGNUM* n = order();
    // The digest may be n or larger; the modular addition below reduces it.
    Bn z = bn_from(digest);
    for (;;) {
        EcdsaP256Scalar k_bytes = nonces.next();
        Bn k = bn_from(k_bytes);
        BN_set_flags(k.get(), BN_FLG_CONSTTIME);

        // r = (kG).x mod n
        Point r_point = new_point();
        check(EC_POINT_mul(p256(), r_point.get(), k.get(), nullptr, nullptr, ctx.get()), "P-256 k*G");
        Bn r = new_bn();
        check(EC_POINT_get_affine_coordinates(p256(), r_point.get(), r.get(), nullptr, ctx.get()), "P-256 affine");
        // The x coordinate is reduced modulo the field prime, which is larger than n, so it can
        // still exceed n.
        check(BN_nnmod(r.get(), r.get(), n, ctx.get()), "P-256 r");

        // k^-1 = k^(n-2) mod n, by a constant-time exponentiation.
        Bn n_minus_2 = new_bn();
        check(BN_copy(n_minus_2.get(), n) != nullptr ? 1 : 0, "BN_copy");
        check(BN_sub_word(n_minus_2.get(), 2), "BN_sub_word");
        Bn k_inv = new_bn();
        BN_set_flags(k_inv.get(), BN_FLG_CONSTTIME);
        // Since n is prime, k^(n-1) = 1 and so k^(n-2) is the inverse. With n = 7 and k = 3: 3^5 =
        // 243 = 5 mod 7, and 3 * 5 = 15 = 1 mod 7.
        check(BN_mod_exp_mont_consttime(k_inv.get(), k.get(), n_minus_2.get(), n, ctx.get(), nullptr), "k^-1");

        // s = k^-1 (z + r d) mod n
        Bn s = new_bn();
        BN_set_flags(s.get(), BN_FLG_CONSTTIME);
        check(BN_mod_mul(s.get(), r.get(), d.get(), n, ctx.get()), "r*d");
        check(BN_mod_add(s.get(), s.get(), z.get(), n, ctx.get()), "z+r*d");
        check(BN_mod_mul(s.get(), s.get(), k_inv.get(), n, ctx.get()), "s");
        // r = 0 would take the private key out of the equation, and s = 0 has no inverse for the
        // verifier. The next pass gets a fresh candidate from the generator.
        if (BN_is_zero(r.get()) || BN_is_zero(s.get())) {
            secure_wipe(k_bytes);
            continue;
        }

        EcdsaP256Signature signature{};
        check(BN_bn2binpad(r.get(), signature.data(), 32) == 32 ? 1 : 0, "r encoding");
        check(BN_bn2binpad(s.get(), signature.data() + 32, 32) == 32 ? 1 : 0, "s encoding");
        // The copy must come before the wipe on the next line.
        if (nonce_used != nullptr) *nonce_used = k_bytes;
        secure_wipe(k_bytes);
        return signature;
    }
}

// The public key is examined before the signature, so if both are malformed the caller sees
// InvalidPublicKey. A signature of the wrong length is an error, one with r or s out of range
// merely false.
CryptoResult<bool> ecdsa_p256_verify_digest(std::span<const std::uint8_t> public_key,
                                            std::span<const std::uint8_t, 32> digest,
                                            std::span<const std::uint8_t> signature) {
    const BnCtx ctx = new_bn_ctx();
    auto point = parse_public_key(public_key, ctx.get());
    if (!point) return crypto_failure(std::move(point.error()));
    if (signature.size() != kEcdsaP256SignatureSize) {
        return crypto_failure(crypto_error::InvalidSignature{
            fmt::format("ECDSA P-256 signature must be {} bytes, got {}", kEcdsaP256SignatureSize, signature.size())});
    }
    const auto r_bytes = signature.first<32>();
    const auto s_bytes = signature.subspan<32, 32>();
    if (!in_scalar_range(r_bytes) || !in_scalar_range(s_bytes)) return false;

    const BIGNUM* n = order();
    Bn r = bn_from(r_bytes), s = bn_from(s_bytes), z = bn_from(digest);
    Bn w = new_bn(), u1 = new_bn(), u2 = new_bn(), x = new_bn();
    // The inverse exists because s was just shown to lie in 1..n-1 and n is prime, so a failure
    // here can't come from the input.
    check(BN_mod_inverse(w.get(), s.get(), n, ctx.get()) != nullptr ? 1 : 0, "s^-1");
    check(BN_mod_mul(u1.get(), z.get(), w.get(), n, ctx.get()), "u1");
    check(BN_mod_mul(u2.get(), r.get(), w.get(), n, ctx.get()), "u2");
    Point sum = new_point();
    check(EC_POINT_mul(p256(), sum.get(), u1.get(), point->get(), u2.get(), ctx.get()), "u1*G + u2*Q");
    // The point at infinity has no affine coordinates, so it has to be caught before x is read.
    if (EC_POINT_is_at_infinity(p256(), sum.get()) == 1) return false;
    check(EC_POINT_get_affine_coordinates(p256(), sum.get(), x.get(), nullptr, ctx.get()), "P-256 affine");
    check(BN_nnmod(x.get(), x.get(), n, ctx.get()), "x mod n");
    // x was reduced mod n just as the signer reduced r, and r is already below n, so plain
    // equality decides.
    return BN_cmp(x.get(), r.get()) == 0;
}

CryptoResult<bool> ecdsa_p256_verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                                     std::span<const std::uint8_t> signature) {
    const auto digest = sha256(message);
    return ecdsa_p256_verify_digest(public_key, digest, signature);
}

// Converts either accepted form to the 65-byte one; an uncompressed key comes back unchanged once
// it has passed the curve check.
CryptoResult<std::array<std::uint8_t, kEcdsaP256UncompressedKeySize>> ecdsa_p256_uncompressed_public_key(
    std::span<const std::uint8_t> public_key) {
    const BnCtx ctx = new_bn_ctx();
    auto point = parse_public_key(public_key, ctx.get());
    if (!point) return crypto_failure(std::move(point.error()));
    return encode_point<kEcdsaP256UncompressedKeySize>(point->get(), POINT_CONVERSION_UNCOMPRESSED);
}

namespace {

// DER wants the shortest form, yet a leading byte of 0x80 or more would read as negative and needs
// a zero before it. A value of 128 becomes 02 02 00 80, and 127 becomes 02 01 7f. Zero keeps one
// byte.
void append_der_integer(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> big_endian) {
    while (big_endian.size() > 1 && big_endian[0] == 0) big_endian = big_endian.subspan(1);
    const bool pad = (big_endian[0] & 0x80) != 0;
    out.push_back(0x02);
    out.push_back(static_cast<std::uint8_t>(big_endian.size() + (pad ? 1 : 0)));
    if (pad) out.push_back(0x00);
    out.insert(out.end(), big_endian.begin(), big_endian.end());
}

}  // namespace

// Wraps both integers in a SEQUENCE. Each takes at most 2 + 33 bytes, so the body stays below 128
// and a single length byte is enough.
std::vector<std::uint8_t> ecdsa_signature_to_der(std::span<const std::uint8_t, kEcdsaP256SignatureSize> signature) {
    std::vector<std::uint8_t> body;
    append_der_integer(body, signature.first<32>());
    append_der_integer(body, signature.subspan<32, 32>());
    std::vector<std::uint8_t> out(2 + body.size());
    out[0] = 0x30;
    out[1] = static_cast<std::uint8_t>(body.size());  // at most 70 bytes
    std::copy(body.begin(), body.end(), out.begin() + 2);
    return out;
}

CryptoResult<EcdsaP256Signature> ecdsa_signature_from_der(std::span<const std::uint8_t> der) {
    const auto malformed = [] {
        return crypto_failure(crypto_error::InvalidSignature{"ECDSA signature is not strict DER"});
    };
    const unsigned char* cursor = der.data();
    std::unique_ptr<ECDSA_SIG, detail::OpenSslDeleter<&ECDSA_SIG_free>> sig(
        d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der.size())));
    // The parser moves the cursor past what it consumed, so a cursor short of the end means
    // trailing bytes.
    if (!sig || cursor != der.data() + der.size()) return malformed();
    // OpenSSL's reader tolerates some BER; only the canonical encoding is accepted.
    unsigned char* reencoded = nullptr;
    // Encodes the parsed values again and compares them with the input, which leaves each
    // signature a single accepted spelling. OpenSSL allocates the buffer, so it is freed below on
    // both outcomes.
    const int len = i2d_ECDSA_SIG(sig.get(), &reencoded);
    const bool canonical =
        len > 0 && static_cast<std::size_t>(len) == der.size() && std::memcmp(reencoded, der.data(), der.size()) == 0;
    OPENSSL_free(reencoded);
    if (!canonical) return malformed();
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    ECDSA_SIG_get0(sig.get(), &r, &s);
    // Only sign and width are checked, so that both numbers fit their 32-byte halves. Zero or
    // values from n up pass here and are turned down by ecdsa_p256_verify_digest.
    if (BN_is_negative(r) || BN_is_negative(s) || BN_num_bytes(r) > 32 || BN_num_bytes(s) > 32) return malformed();
    EcdsaP256Signature out{};
    if (BN_bn2binpad(r, out.data(), 32) != 32 || BN_bn2binpad(s, out.data() + 32, 32) != 32) return malformed();
    return out;
}

}  // namespace crypto
