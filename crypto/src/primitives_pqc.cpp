#include <fmt/format.h>

#include "crypto/mlkem768.hpp"
#include "crypto/primitives.hpp"

namespace crypto {

namespace {

// FIPS 204 sigDecode for ML-DSA-65: c~ (48 bytes), z (5 polynomials of 256
// 20-bit coefficients), then the hint (omega = 55 indices and k = 6 counts).
constexpr std::size_t kChallengeSize = 48;
constexpr std::size_t kZSize = 5 * 256 * 20 / 8;
constexpr std::size_t kOmega = 55;
constexpr std::size_t kK = 6;
constexpr std::uint32_t kGamma1 = 1u << 19;
constexpr std::uint32_t kBeta = 196;
static_assert(kChallengeSize + kZSize + kOmega + kK == kMlDsa65SignatureSize);

// Every z coefficient gamma1 - v must have |z| < gamma1 - beta.
bool z_in_range(std::span<const std::uint8_t> z) {
    for (std::size_t i = 0; i + 5 <= z.size(); i += 5) {
        const std::uint64_t pair = std::uint64_t{z[i]} | std::uint64_t{z[i + 1]} << 8 |
                                   std::uint64_t{z[i + 2]} << 16 | std::uint64_t{z[i + 3]} << 24 |
                                   std::uint64_t{z[i + 4]} << 32;
        for (const std::uint32_t v : {static_cast<std::uint32_t>(pair & 0xfffff),
                                      static_cast<std::uint32_t>(pair >> 20)}) {
            if (v <= kBeta || v >= 2 * kGamma1 - kBeta) return false;
        }
    }
    return true;
}

// HintBitUnpack (FIPS 204 Algorithm 21): counts never decrease nor exceed
// omega, indices within a polynomial strictly increase, unused slots are zero.
bool hint_well_formed(std::span<const std::uint8_t> y) {
    std::size_t index = 0;
    for (std::size_t i = 0; i < kK; ++i) {
        const std::size_t end = y[kOmega + i];
        if (end < index || end > kOmega) return false;
        for (std::size_t j = index + 1; j < end; ++j) {
            if (y[j - 1] >= y[j]) return false;
        }
        index = end;
    }
    for (std::size_t i = index; i < kOmega; ++i) {
        if (y[i] != 0) return false;
    }
    return true;
}

bool mldsa65_signature_decodes(std::span<const std::uint8_t> signature) {
    return signature.size() == kMlDsa65SignatureSize &&
           z_in_range(signature.subspan(kChallengeSize, kZSize)) &&
           hint_well_formed(signature.subspan(kChallengeSize + kZSize));
}

}  // namespace

CryptoResult<MlDsa65SigningKey> mldsa65_signing_key_from_seed(std::span<const std::uint8_t> seed) {
    if (seed.size() != kMlDsa65SeedSize) {
        return crypto_failure(crypto_error::InvalidPrivateKey{
            fmt::format("ML-DSA-65 seed must be {} bytes, got {}", kMlDsa65SeedSize, seed.size())});
    }
    return mldsa65::SigningKey::from_seed(seed.first<kMlDsa65SeedSize>());
}

mldsa65::PublicKey mldsa65_public_key(const MlDsa65SigningKey& key) { return key.public_key(); }

mldsa65::Signature mldsa65_sign(const MlDsa65SigningKey& key, std::span<const std::uint8_t> message) {
    // An empty context cannot be too long: signing has no failure here.
    return *key.sign(message);
}

CryptoResult<bool> mldsa65_verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                                  std::span<const std::uint8_t> signature) {
    if (public_key.size() != kMlDsa65PublicKeySize) {
        return crypto_failure(crypto_error::InvalidPublicKey{"ML-DSA-65: could not convert slice to array"});
    }
    if (!mldsa65_signature_decodes(signature)) {
        return crypto_failure(crypto_error::InvalidSignature{"ML-DSA-65: signature error"});
    }
    return mldsa65::verify(public_key, message, signature);
}

MlKem768KeyPair mlkem768_generate() {
    MlKem768KeyPair pair{};
    mlkem768::Seed seed{};
    os_rng_fill_ungated(seed);
    pair.decapsulation_key = seed;
    pair.encapsulation_key = *mlkem768::keygen_from_seed(seed);  // a 64-byte seed always expands
    secure_wipe(seed);
    return pair;
}

CryptoResult<MlKem768Encapsulation> mlkem768_encapsulate(std::span<const std::uint8_t> encapsulation_key) {
    if (encapsulation_key.size() != kMlKem768EncapsulationKeySize) {
        return crypto_failure(crypto_error::InvalidPublicKey{
            fmt::format("ML-KEM-768 pubkey wrong length (expected {}, got {})", kMlKem768EncapsulationKeySize,
                        encapsulation_key.size())});
    }
    if (!mlkem768::check_encapsulation_key(encapsulation_key)) {
        return crypto_failure(crypto_error::InvalidPublicKey{"ML-KEM-768 pubkey invalid"});
    }
    std::array<std::uint8_t, mlkem768::kRandomSize> m{};
    os_rng_fill_ungated(m);
    auto encapsulated = mlkem768::encapsulate(encapsulation_key, m);
    secure_wipe(m);
    if (!encapsulated) return crypto_failure(crypto_error::InvalidPublicKey{"ML-KEM-768 pubkey invalid"});
    MlKem768Encapsulation out{};
    out.ciphertext = encapsulated->ciphertext;
    out.shared_secret = encapsulated->shared_secret;
    secure_wipe(encapsulated->shared_secret);
    return out;
}

CryptoResult<std::array<std::uint8_t, kMlKem768SharedSecretSize>> mlkem768_decapsulate(
    std::span<const std::uint8_t> decapsulation_key, std::span<const std::uint8_t> ciphertext) {
    if (decapsulation_key.size() != kMlKem768DecapsulationKeySize) {
        return crypto_failure(crypto_error::InvalidPrivateKey{
            fmt::format("ML-KEM-768 privkey wrong length (expected {}, got {})", kMlKem768DecapsulationKeySize,
                        decapsulation_key.size())});
    }
    if (ciphertext.size() != kMlKem768CiphertextSize) {
        return crypto_failure(crypto_error::Serialization{
            fmt::format("ML-KEM-768 ciphertext wrong length (expected {}, got {})", kMlKem768CiphertextSize,
                        ciphertext.size())});
    }
    mlkem768::Seed seed{};
    std::copy(decapsulation_key.begin(), decapsulation_key.end(), seed.begin());
    auto shared = mlkem768::decapsulate_from_seed(seed, ciphertext);
    secure_wipe(seed);
    if (!shared) {
        return crypto_failure(crypto_error::Serialization{
            fmt::format("ML-KEM-768 ciphertext wrong length (expected {}, got {})", kMlKem768CiphertextSize,
                        ciphertext.size())});
    }
    return *shared;
}

}  // namespace crypto
