#include "crypto/key_grant.hpp"

#include <utility>

namespace crypto::key_grant {

namespace {

struct SealedDek {
    std::vector<std::uint8_t> ciphertext;
    Nonce nonce{};
};

// A fresh nonce from the gated source, then the seal.
GrantResult<SealedDek> seal_dek(const Kek& kek, std::span<const std::uint8_t, kDekSize> dek) {
    SealedDek sealed;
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

std::string KeyGrantError::message() const {
    return std::visit(
        [](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, CryptoError>) {
                return fmt::format("key_grant crypto: {}", e.message());
            } else if constexpr (std::is_same_v<E, grant_error::DekLength>) {
                return fmt::format("key_grant unwrap: expected 32-byte DEK, got {} bytes", e.length);
            } else {
                return "key_grant unwrap: AEAD tag mismatch (wrong recipient key, tampered ciphertext, or mismatched "
                       "ephemeral_public_key)";
            }
        },
        value_);
}

CryptoResult<Kek> derive_kek_v1(std::span<const std::uint8_t, kX25519KeySize> ss_x,
                                std::span<const std::uint8_t, kX25519KeySize> ephemeral_pub,
                                std::span<const std::uint8_t, kX25519KeySize> recipient_x25519_pub) {
    return hybrid_kex::derive_x25519_key(kV1Label, ss_x, ephemeral_pub, recipient_x25519_pub);
}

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
    X25519KeyPair ephemeral = x25519_generate();
    X25519Key ss_x = x25519(ephemeral.secret_key, recipient_x25519_pub);
    secure_wipe(ephemeral.secret_key);
    auto kek = derive_kek_v1(ss_x, ephemeral.public_key, recipient_x25519_pub);
    secure_wipe(ss_x);
    if (!kek) return tl::unexpected(KeyGrantError(std::move(kek.error())));

    auto sealed = seal_dek(*kek, dek);
    if (!sealed) return tl::unexpected(std::move(sealed.error()));
    return KeyGrantWrap{std::move(sealed->ciphertext), ephemeral.public_key, sealed->nonce};
}

GrantResult<Dek> unwrap_dek(std::span<const std::uint8_t, kX25519KeySize> recipient_x25519_priv,
                            const KeyGrantWrap& wrap) {
    const X25519Key own_pub = x25519_public_key(recipient_x25519_priv);
    X25519Key ss_x = x25519(recipient_x25519_priv, wrap.ephemeral_public_key);
    auto kek = derive_kek_v1(ss_x, wrap.ephemeral_public_key, own_pub);
    secure_wipe(ss_x);
    if (!kek) return tl::unexpected(KeyGrantError(std::move(kek.error())));
    return open_dek(*kek, wrap.nonce, wrap.ciphertext);
}

GrantResult<KeyGrantWrapV2> wrap_dek_for_recipient_v2(std::span<const std::uint8_t, kX25519KeySize> recipient_x25519_pub,
                                                      std::span<const std::uint8_t> recipient_mlkem768_pub,
                                                      std::span<const std::uint8_t, kDekSize> dek) {
    X25519KeyPair ephemeral = x25519_generate();
    X25519Key ss_x = x25519(ephemeral.secret_key, recipient_x25519_pub);
    secure_wipe(ephemeral.secret_key);

    auto encapsulation = mlkem768_encapsulate(recipient_mlkem768_pub);
    if (!encapsulation) {
        secure_wipe(ss_x);
        return tl::unexpected(KeyGrantError(std::move(encapsulation.error())));
    }
    auto kek = derive_kek_v2(ss_x, encapsulation->shared_secret, ephemeral.public_key, recipient_x25519_pub,
                             encapsulation->ciphertext, recipient_mlkem768_pub);
    secure_wipe(ss_x);
    secure_wipe(encapsulation->shared_secret);
    if (!kek) return tl::unexpected(KeyGrantError(std::move(kek.error())));

    auto sealed = seal_dek(*kek, dek);
    if (!sealed) return tl::unexpected(std::move(sealed.error()));
    return KeyGrantWrapV2{{encapsulation->ciphertext.begin(), encapsulation->ciphertext.end()},
                          std::move(sealed->ciphertext),
                          ephemeral.public_key,
                          sealed->nonce};
}

GrantResult<Dek> unwrap_dek_v2(std::span<const std::uint8_t, kX25519KeySize> recipient_x25519_priv,
                               std::span<const std::uint8_t> recipient_mlkem768_priv,
                               std::span<const std::uint8_t> recipient_mlkem768_pub, const KeyGrantWrapV2& wrap) {
    const X25519Key own_pub = x25519_public_key(recipient_x25519_priv);
    X25519Key ss_x = x25519(recipient_x25519_priv, wrap.ephemeral_public_key);
    auto ss_k = mlkem768_decapsulate(recipient_mlkem768_priv, wrap.ml_kem_ciphertext);
    if (!ss_k) {
        secure_wipe(ss_x);
        return tl::unexpected(KeyGrantError(std::move(ss_k.error())));
    }
    auto kek = derive_kek_v2(ss_x, *ss_k, wrap.ephemeral_public_key, own_pub, wrap.ml_kem_ciphertext,
                             recipient_mlkem768_pub);
    secure_wipe(ss_x);
    secure_wipe(*ss_k);
    if (!kek) return tl::unexpected(KeyGrantError(std::move(kek.error())));
    return open_dek(*kek, wrap.nonce, wrap.ciphertext);
}

}  // namespace crypto::key_grant
