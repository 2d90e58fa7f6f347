/*
 * Wraps a 32-byte DEK for one recipient and unwraps it again, with X25519 alone (v1) or X25519
 * plus ML-KEM-768 (v2). Wrapping encapsulates to the recipient's public keys to get a one-time
 * KEK, then seals the DEK under it with AES-256-GCM; the wrap carries the ciphertext, the nonce
 * and the public values needed to rebuild the KEK. Unwrapping decapsulates with the private keys
 * and opens the ciphertext. Both directions must use the same version label, or they derive
 * different KEKs and the open fails.
 */
#include "crypto/key_grant.hpp"

#include <utility>

namespace crypto::key_grant {

namespace {

// The nonce stays beside the ciphertext because opening needs exactly the one used for sealing.
struct SealedDek {
    std::vector<std::uint8_t> ciphertext;
    Nonce nonce{};
};

// A fresh nonce from the gated source, then the seal.
GrantResult<SealedDek> seal_dek(const Kek& kek, std::span<const std::uint8_t, kDekSize> dek) {
    SealedDek sealed;
    // A failed draw must end the call here: going on would seal under the zero-initialised nonce,
    // and AES-GCM loses its protection when a nonce repeats under one key.
    if (auto drawn = os_rng_fill(sealed.nonce); !drawn) return tl::unexpected(KeyGrantError(std::move(drawn.error())));
    auto ciphertext = aes256gcm_seal(kek.bytes(), sealed.nonce, dek);
    if (!ciphertext) return tl::unexpected(KeyGrantError(std::move(ciphertext.error())));
    sealed.ciphertext = std::move(*ciphertext);
    return sealed;
}

// Every open failure reads the same: the cause (wrong key, tampering) is
// not something the caller can tell apart, nor should learn.
GrantResult<Dek> open_dek(const Kek& kek, const Nonce& nonce, std::span<const std::uint8_t> ciphertext) {
    auto opened = aes256gcm_open(kek.bytes(), nonce, ciphertext);
    if (!opened) return tl::unexpected(KeyGrantError(grant_error::AeadTagMismatch{}));
    // Reached only once the tag has verified, so this means that the sender sealed something other
    // than a 32-byte DEK. The plaintext is wiped on this path too, and its length is read
    // beforehand for the error.
    if (opened->size() != kDekSize) {
        const std::size_t length = opened->size();
        secure_wipe(*opened);
        return tl::unexpected(KeyGrantError(grant_error::DekLength{length}));
    }
    Dek dek(std::span<const std::uint8_t, kDekSize>(opened->data(), kDekSize));
    secure_wipe(*opened);
    return dek;
}

}  // namespace

std::string KeyGrantError::message() const { return common::case_message(*this); }

namespace grant_error {

std::string Crypto::message() const { return fmt::format("key_grant crypto: {}", error.message()); }

std::string DekLength::message() const {
    return fmt::format("key_grant unwrap: expected 32-byte DEK, got {} bytes", length);
}

std::string AeadTagMismatch::message() const {
    return "key_grant unwrap: AEAD tag mismatch (wrong recipient key, tampered ciphertext, or mismatched "
           "ephemeral_public_key)";
}

}  // namespace grant_error

// Uses the same label constant as the v1 wrap and unwrap below. Changing that constant makes
// existing v1 wraps impossible to open.
CryptoResult<Kek> derive_kek_v1(std::span<const std::uint8_t, kX25519KeySize> ss_x,
                                std::span<const std::uint8_t, kX25519KeySize> ephemeral_pub,
                                std::span<const std::uint8_t, kX25519KeySize> recipient_x25519_pub) {
    return hybrid_kex::derive_x25519_key(kV1Label, ss_x, ephemeral_pub, recipient_x25519_pub);
}

// Beyond the two shared secrets, the derivation takes the ephemeral key, the ML-KEM ciphertext and
// both recipient public keys. Sender and recipient must supply identical bytes for each, or their
// KEKs differ.
CryptoResult<Kek> derive_kek_v2(std::span<const std::uint8_t, kX25519KeySize> ss_x,
                                std::span<const std::uint8_t, kMlKem768SharedSecretSize> ss_k,
                                std::span<const std::uint8_t, kX25519KeySize> ephemeral_pub,
                                std::span<const std::uint8_t, kX25519KeySize> recipient_x25519_pub,
                                std::span<const std::uint8_t> ml_kem_ciphertext,
                                std::span<const std::uint8_t> recipient_mlkem768_pub) {
    return hybrid_kex::derive_x25519_mlkem768_key(kV2Label, ss_x, ss_k, ephemeral_pub, recipient_x25519_pub,
                                                  ml_kem_ciphertext, recipient_mlkem768_pub);
}

GrantResult<KeyGrantWrap> wrap_dek_for_recipient(std::span<const std::uint8_t, kX25519KeySize> recipient_x25519_pub,
                                                 std::span<const std::uint8_t, kDekSize> dek) {
    auto sent = hybrid_kex::encapsulate_x25519(kV1Label, recipient_x25519_pub);
    if (!sent) return tl::unexpected(KeyGrantError(std::move(sent.error())));
    auto sealed = seal_dek(sent->key, dek);
    if (!sealed) return tl::unexpected(std::move(sealed.error()));
    return KeyGrantWrap{std::move(sealed->ciphertext), sent->ephemeral_pub, sealed->nonce};
}

// A wrong private key of the right size is not noticed during decapsulation. It gives another KEK,
// and the mismatch shows up in open_dek as AeadTagMismatch.
GrantResult<Dek> unwrap_dek(std::span<const std::uint8_t, kX25519KeySize> recipient_x25519_priv,
                            const KeyGrantWrap& wrap) {
    auto kek = hybrid_kex::decapsulate_x25519(kV1Label, recipient_x25519_priv, wrap.ephemeral_public_key);
    if (!kek) return tl::unexpected(KeyGrantError(std::move(kek.error())));
    return open_dek(*kek, wrap.nonce, wrap.ciphertext);
}

GrantResult<KeyGrantWrapV2> wrap_dek_for_recipient_v2(
    std::span<const std::uint8_t, kX25519KeySize> recipient_x25519_pub,
    std::span<const std::uint8_t> recipient_mlkem768_pub, std::span<const std::uint8_t, kDekSize> dek) {
    auto sent = hybrid_kex::encapsulate_x25519_mlkem768(kV2Label, recipient_x25519_pub, recipient_mlkem768_pub);
    if (!sent) return tl::unexpected(KeyGrantError(std::move(sent.error())));
    auto sealed = seal_dek(sent->key, dek);
    if (!sealed) return tl::unexpected(std::move(sealed.error()));
    // The ML-KEM ciphertext comes first and the sealed DEK second. Both are moved in as byte
    // buffers, so exchanging them would not be caught by the types.
    return KeyGrantWrapV2{std::move(sent->ciphertext), std::move(sealed->ciphertext), sent->ephemeral_pub,
                          sealed->nonce};
}

// ML-KEM decapsulation answers a well-sized but altered ciphertext with an unrelated secret
// instead of an error, so such a wrap also ends in AeadTagMismatch. The recipient's ML-KEM public
// key is needed because it is an input to the KEK.
GrantResult<Dek> unwrap_dek_v2(std::span<const std::uint8_t, kX25519KeySize> recipient_x25519_priv,
                               std::span<const std::uint8_t> recipient_mlkem768_priv,
                               std::span<const std::uint8_t> recipient_mlkem768_pub, const KeyGrantWrapV2& wrap) {
    auto kek = hybrid_kex::decapsulate_x25519_mlkem768(kV2Label, recipient_x25519_priv, recipient_mlkem768_priv,
                                                       recipient_mlkem768_pub, wrap.ephemeral_public_key,
                                                       wrap.ml_kem_ciphertext);
    if (!kek) return tl::unexpected(KeyGrantError(std::move(kek.error())));
    return open_dek(*kek, wrap.nonce, wrap.ciphertext);
}

}  // namespace crypto::key_grant
