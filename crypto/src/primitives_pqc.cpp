/*
 * Wraps the ML-DSA-65 and ML-KEM-768 implementations in the library's result type. Each entry
 * point that takes raw keys or ciphertexts checks their lengths first, so the caller learns which
 * input was wrong, and then hands over to the implementation. Signature checks share one helper
 * that separates a false verdict from a malformed signature. The key encapsulation functions draw
 * randomness that aborts on failure, and wipe their local copies of secrets before they look at
 * results.
 */
#include <fmt/format.h>

#include "crypto/mlkem768.hpp"
#include "crypto/primitives.hpp"

namespace crypto {

CryptoResult<MlDsa65SigningKey> mldsa65_signing_key_from_seed(std::span<const std::uint8_t> seed) {
    if (seed.size() != kMlDsa65SeedSize) {
        return crypto_failure(crypto_error::InvalidPrivateKey{
            fmt::format("ML-DSA-65 seed must be {} bytes, got {}", kMlDsa65SeedSize, seed.size())});
    }
    // first<N>() requires at least N bytes, so the length check above must stay ahead of it.
    return mldsa65::SigningKey::from_seed(seed.first<kMlDsa65SeedSize>());
}

mldsa65::PublicKey mldsa65_public_key(const MlDsa65SigningKey& key) { return key.public_key(); }

mldsa65::Signature mldsa65_sign(const MlDsa65SigningKey& key, std::span<const std::uint8_t> message) {
    // An empty context cannot be too long: signing has no failure here.
    return *key.sign(message);
}

namespace {

// A check's verdict, told apart from a signature that does not decode
// (sigDecode: length, hint encoding and the bound on z), which is refused
// rather than false. The check decodes the signature itself, so only a
// signature it refused is decoded again to tell why: an accepted one is
// decoded once.
CryptoResult<bool> checked_verdict(bool verified, std::span<const std::uint8_t> signature) {
    // A well-formed signature that does not match yields false, not an error; callers have to test
    // both the result and the value inside it.
    if (!verified && !mldsa65::signature_well_formed(signature)) {
        return crypto_failure(crypto_error::InvalidSignature{"ML-DSA-65: signature error"});
    }
    return verified;
}

}  // namespace

CryptoResult<bool> mldsa65_verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                                  std::span<const std::uint8_t> signature) {
    if (public_key.size() != kMlDsa65PublicKeySize) {
        return crypto_failure(crypto_error::InvalidPublicKey{"ML-DSA-65: could not convert slice to array"});
    }
    return checked_verdict(mldsa65::verify(public_key, message, signature), signature);
}

// Parses the key once so that many signatures can be checked against it through the overload
// below, which needs no length check of its own.
CryptoResult<MlDsa65VerifyingKey> mldsa65_verifying_key(std::span<const std::uint8_t> public_key) {
    if (public_key.size() != kMlDsa65PublicKeySize) {
        return crypto_failure(crypto_error::InvalidPublicKey{"ML-DSA-65: could not convert slice to array"});
    }
    auto key = mldsa65::VerifyingKey::from_bytes(public_key);
    if (!key) return crypto_failure(crypto_error::InvalidPublicKey{"ML-DSA-65: " + key.error().message()});
    return std::move(*key);
}

CryptoResult<bool> mldsa65_verify(const MlDsa65VerifyingKey& key, std::span<const std::uint8_t> message,
                                  std::span<const std::uint8_t> signature) {
    return checked_verdict(key.verify(message, signature), signature);
}

// The decapsulation key handed out is the 64-byte seed itself, not the expanded key, so
// mlkem768_decapsulate works from the seed each time. The caller owns that copy and has to wipe
// it; only the local one is wiped here.
MlKem768KeyPair mlkem768_generate() {
    MlKem768KeyPair pair{};
    mlkem768::Seed seed{};
    os_rng_fill_ungated(seed);
    pair.decapsulation_key = seed;
    pair.encapsulation_key = *mlkem768::keygen_from_seed(seed);  // a 64-byte seed always expands
    secure_wipe(seed);
    return pair;
}

// The length is tested first so that the error can name both sizes; the second check looks at the
// contents of a key of the right length.
CryptoResult<void> mlkem768_check_encapsulation_key(std::span<const std::uint8_t> encapsulation_key) {
    if (encapsulation_key.size() != kMlKem768EncapsulationKeySize) {
        return crypto_failure(
            crypto_error::InvalidPublicKey{fmt::format("ML-KEM-768 pubkey wrong length (expected {}, got {})",
                                                       kMlKem768EncapsulationKeySize, encapsulation_key.size())});
    }
    if (!mlkem768::check_encapsulation_key(encapsulation_key)) {
        return crypto_failure(crypto_error::InvalidPublicKey{"ML-KEM-768 pubkey invalid"});
    }
    return {};
}

CryptoResult<MlKem768Encapsulation> mlkem768_encapsulate(std::span<const std::uint8_t> encapsulation_key) {
    // A bad key is refused before any randomness is drawn.
    if (auto checked = mlkem768_check_encapsulation_key(encapsulation_key); !checked)
        return tl::unexpected(std::move(checked.error()));
    std::array<std::uint8_t, mlkem768::kRandomSize> m{};
    os_rng_fill_ungated(m);
    auto encapsulated = mlkem768::encapsulate(encapsulation_key, m);
    // Wiped before the result is examined, so the failure path leaves no copy of m behind either.
    secure_wipe(m);
    if (!encapsulated) return crypto_failure(crypto_error::InvalidPublicKey{"ML-KEM-768 pubkey invalid"});
    MlKem768Encapsulation out{};
    out.ciphertext = encapsulated->ciphertext;
    out.shared_secret = encapsulated->shared_secret;
    // The secret now lives in out, so the copy in the temporary result is cleared.
    secure_wipe(encapsulated->shared_secret);
    return out;
}

// ML-KEM rejects implicitly: a ciphertext of the right length that was altered yields an unrelated
// secret rather than an error, so success here does not prove that both sides share a key.
CryptoResult<std::array<std::uint8_t, kMlKem768SharedSecretSize>> mlkem768_decapsulate(
    std::span<const std::uint8_t> decapsulation_key, std::span<const std::uint8_t> ciphertext) {
    if (decapsulation_key.size() != kMlKem768DecapsulationKeySize) {
        return crypto_failure(
            crypto_error::InvalidPrivateKey{fmt::format("ML-KEM-768 privkey wrong length (expected {}, got {})",
                                                        kMlKem768DecapsulationKeySize, decapsulation_key.size())});
    }
    if (ciphertext.size() != kMlKem768CiphertextSize) {
        return crypto_failure(crypto_error::Serialization{fmt::format(
            "ML-KEM-768 ciphertext wrong length (expected {}, got {})", kMlKem768CiphertextSize, ciphertext.size())});
    }
    mlkem768::Seed seed{};
    // Relies on the length check above: a longer key would write past the end of seed.
    std::copy(decapsulation_key.begin(), decapsulation_key.end(), seed.begin());
    auto shared = mlkem768::decapsulate_from_seed(seed, ciphertext);
    secure_wipe(seed);
    if (!shared) {
        return crypto_failure(crypto_error::Serialization{fmt::format(
            "ML-KEM-768 ciphertext wrong length (expected {}, got {})", kMlKem768CiphertextSize, ciphertext.size())});
    }
    return *shared;
}

}  // namespace crypto
