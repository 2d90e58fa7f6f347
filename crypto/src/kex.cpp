/*
 * Agrees on session keys through X25519, alone or combined with ML-KEM-768. The encapsulating side
 * creates an ephemeral key pair and derives the key from the shared secrets; the decapsulating
 * side recomputes those secrets from its private keys. Both use HKDF with the secrets as input key
 * material and the public values as salt, so the two sides must supply them in the same order. The
 * initiate and respond functions wrap this in handshake messages with fixed labels and a suite
 * name. Local shared secrets are wiped before the functions that computed them return.
 */
#include "crypto/kex.hpp"

#include <algorithm>

namespace crypto::hybrid_kex {

namespace {

// Borrows the characters of `info`; the result must not outlive them.
std::span<const std::uint8_t> label_bytes(std::string_view info) {
    return {reinterpret_cast<const std::uint8_t*>(info.data()), info.size()};
}

// Joins the parts in argument order without separators. The comma fold runs left to right, which
// keeps that order, and at least one part is required.
template <typename... Parts>
std::vector<std::uint8_t> concatenate(const Parts&... parts) {
    // Sized once and filled in place: g++ 12 at -O3 misreads a chain of
    // vector::insert calls as an overflow (-Wstringop-overflow).
    std::vector<std::uint8_t> out((std::size(parts) + ...));
    std::uint8_t* cursor = out.data();
    ((cursor = std::copy(std::begin(parts), std::end(parts), cursor)), ...);
    return out;
}

// HKDF to a 32-byte key; the intermediate output is wiped.
CryptoResult<SessionKey> hkdf_to_key(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                                     std::string_view info) {
    auto okm = hkdf_sha256(ikm, salt, label_bytes(info), kSessionKeySize);
    if (!okm) return crypto_failure(std::move(okm.error()));
    // Built before the wipe below clears its source. The fixed-size span relies on HKDF having
    // returned the kSessionKeySize bytes it was asked for.
    SessionKey key(std::span<const std::uint8_t, kSessionKeySize>(okm->data(), kSessionKeySize));
    secure_wipe(*okm);
    return key;
}

// Exact comparison: same length, same bytes. Suite names are public.
bool same_suite(std::string_view observed, std::string_view expected) { return observed == expected; }

}  // namespace

std::string HybridKexError::message() const { return common::case_message(*this); }

namespace kex_error {

std::string Crypto::message() const { return fmt::format("hybrid_kex crypto: {}", error.message()); }

std::string AlgorithmMismatch::message() const {
    return fmt::format("hybrid_kex algorithm mismatch: observed {}, expected {}", observed, expected);
}

std::string MlKemOnlyRejected::message() const {
    return "hybrid_kex: ML-KEM-only mode rejected \u2014 v1 requires X25519 fallback";
}

}  // namespace kex_error

// Both sides must pass the same values in the same roles: any difference in label, secrets, public
// keys or ciphertext gives a different key, with no error here.
CryptoResult<SessionKey> derive_x25519_mlkem768_key(std::string_view info,
                                                    std::span<const std::uint8_t, kX25519KeySize> ss_x,
                                                    std::span<const std::uint8_t, kMlKem768SharedSecretSize> ss_k,
                                                    std::span<const std::uint8_t, kX25519KeySize> ephemeral_pub,
                                                    std::span<const std::uint8_t, kX25519KeySize> responder_x25519_pub,
                                                    std::span<const std::uint8_t> ciphertext,
                                                    std::span<const std::uint8_t> responder_mlkem768_pub) {
    std::array<std::uint8_t, kX25519KeySize + kMlKem768SharedSecretSize> ikm{};
    // X25519 secret first, ML-KEM secret second: with 32 bytes each, they fill bytes 0 to 31 and
    // 32 to 63. Swapping them would break agreement with peers.
    std::copy(ss_x.begin(), ss_x.end(), ikm.begin());
    std::copy(ss_k.begin(), ss_k.end(), ikm.begin() + kX25519KeySize);
    // The salt ties the key to this exchange. With the standard sizes it holds 32 + 32 + 1088 +
    // 1184 = 2336 bytes, all public, so it is not wiped.
    const auto salt = concatenate(ephemeral_pub, responder_x25519_pub, ciphertext, responder_mlkem768_pub);
    auto key = hkdf_to_key(ikm, salt, info);
    // Runs whether or not the derivation succeeded, as the result is returned only afterwards.
    secure_wipe(ikm);
    return key;
}

// X25519-only form: the secret is the whole input key material, and the salt is just the two
// public keys, ephemeral first. The caller keeps ownership of ss_x and wipes it.
CryptoResult<SessionKey> derive_x25519_key(std::string_view info, std::span<const std::uint8_t, kX25519KeySize> ss_x,
                                           std::span<const std::uint8_t, kX25519KeySize> ephemeral_pub,
                                           std::span<const std::uint8_t, kX25519KeySize> responder_x25519_pub) {
    const auto salt = concatenate(ephemeral_pub, responder_x25519_pub);
    return hkdf_to_key(ss_x, salt, info);
}

// Fixes the label that initiate_hybrid and respond_hybrid also use, so equal inputs give the same
// key as a handshake.
CryptoResult<SessionKey> derive_hybrid_session_key(std::span<const std::uint8_t, kX25519KeySize> ss_x,
                                                   std::span<const std::uint8_t, kMlKem768SharedSecretSize> ss_k,
                                                   std::span<const std::uint8_t, kX25519KeySize> ephemeral_pub,
                                                   std::span<const std::uint8_t, kX25519KeySize> responder_x25519_pub,
                                                   std::span<const std::uint8_t> ciphertext,
                                                   std::span<const std::uint8_t> responder_mlkem768_pub) {
    return derive_x25519_mlkem768_key(kHybridInfoLabel, ss_x, ss_k, ephemeral_pub, responder_x25519_pub, ciphertext,
                                      responder_mlkem768_pub);
}

CryptoResult<SessionKey> derive_classical_session_key(
    std::span<const std::uint8_t, kX25519KeySize> ss_x, std::span<const std::uint8_t, kX25519KeySize> ephemeral_pub,
    std::span<const std::uint8_t, kX25519KeySize> responder_x25519_pub) {
    return derive_x25519_key(kClassicalInfoLabel, ss_x, ephemeral_pub, responder_x25519_pub);
}

// Sender side. The returned ephemeral public key must reach the recipient, who cannot rebuild the
// shared secret without it.
CryptoResult<X25519Encapsulation> encapsulate_x25519(
    std::string_view info, std::span<const std::uint8_t, kX25519KeySize> recipient_x25519_pub) {
    X25519KeyPair ephemeral = x25519_generate();
    X25519Key ss_x = x25519(ephemeral.secret_key, recipient_x25519_pub);
    // The ephemeral secret is needed for a single exchange, so it is wiped at once, before any
    // step that can return early.
    secure_wipe(ephemeral.secret_key);
    auto key = derive_x25519_key(info, ss_x, ephemeral.public_key, recipient_x25519_pub);
    // Placed ahead of the error test so that success and failure both clear the secret.
    secure_wipe(ss_x);
    if (!key) return crypto_failure(std::move(key.error()));
    return X25519Encapsulation{ephemeral.public_key, std::move(*key)};
}

CryptoResult<SessionKey> decapsulate_x25519(std::string_view info,
                                            std::span<const std::uint8_t, kX25519KeySize> own_x25519_priv,
                                            std::span<const std::uint8_t, kX25519KeySize> ephemeral_pub) {
    // The sender salted with the recipient's public key, so the same key is recomputed here from
    // the private one and takes the same place in the salt.
    const X25519Key own_pub = x25519_public_key(own_x25519_priv);
    X25519Key ss_x = x25519(own_x25519_priv, ephemeral_pub);
    auto key = derive_x25519_key(info, ss_x, ephemeral_pub, own_pub);
    secure_wipe(ss_x);
    return key;
}

// Does the X25519 exchange as encapsulate_x25519 does, then encapsulates to the ML-KEM key and
// derives one session key from both secrets.
CryptoResult<X25519MlKem768Encapsulation> encapsulate_x25519_mlkem768(
    std::string_view info, std::span<const std::uint8_t, kX25519KeySize> recipient_x25519_pub,
    std::span<const std::uint8_t> recipient_mlkem768_pub) {
    X25519KeyPair ephemeral = x25519_generate();
    X25519Key ss_x = x25519(ephemeral.secret_key, recipient_x25519_pub);
    secure_wipe(ephemeral.secret_key);

    auto encapsulation = mlkem768_encapsulate(recipient_mlkem768_pub);
    if (!encapsulation) {
        // Only ss_x is left to clear here: the ephemeral secret is already gone and no ML-KEM
        // secret was produced.
        secure_wipe(ss_x);
        return crypto_failure(std::move(encapsulation.error()));
    }
    auto key = derive_x25519_mlkem768_key(info, ss_x, encapsulation->shared_secret, ephemeral.public_key,
                                          recipient_x25519_pub, encapsulation->ciphertext, recipient_mlkem768_pub);
    secure_wipe(ss_x);
    secure_wipe(encapsulation->shared_secret);
    if (!key) return crypto_failure(std::move(key.error()));
    // The ciphertext goes back with the ephemeral key because the recipient needs both, for
    // recovering the secrets and for rebuilding the salt.
    return X25519MlKem768Encapsulation{
        ephemeral.public_key, {encapsulation->ciphertext.begin(), encapsulation->ciphertext.end()}, std::move(*key)};
}

// Mirror of encapsulate_x25519_mlkem768. ML-KEM rejects implicitly: an altered ciphertext of the
// right length yields an unrelated secret, not an error, so tampering appears as session keys that
// differ between the sides.
CryptoResult<SessionKey> decapsulate_x25519_mlkem768(std::string_view info,
                                                     std::span<const std::uint8_t, kX25519KeySize> own_x25519_priv,
                                                     std::span<const std::uint8_t> own_mlkem768_priv,
                                                     std::span<const std::uint8_t> own_mlkem768_pub,
                                                     std::span<const std::uint8_t, kX25519KeySize> ephemeral_pub,
                                                     std::span<const std::uint8_t> ciphertext) {
    const X25519Key own_pub = x25519_public_key(own_x25519_priv);
    X25519Key ss_x = x25519(own_x25519_priv, ephemeral_pub);
    auto ss_k = mlkem768_decapsulate(own_mlkem768_priv, ciphertext);
    if (!ss_k) {
        secure_wipe(ss_x);
        return crypto_failure(std::move(ss_k.error()));
    }
    // The session key is bound to our encapsulation key as given: a key that
    // is no ML-KEM-768 key is the caller's error, not a key that fails later.
    if (auto checked = mlkem768_check_encapsulation_key(own_mlkem768_pub); !checked) {
        // Both secrets exist by this point, so both are cleared, unlike in the branch above.
        secure_wipe(ss_x);
        secure_wipe(*ss_k);
        return crypto_failure(std::move(checked.error()));
    }
    auto key = derive_x25519_mlkem768_key(info, ss_x, *ss_k, ephemeral_pub, own_pub, ciphertext, own_mlkem768_pub);
    secure_wipe(ss_x);
    secure_wipe(*ss_k);
    return key;
}

// The message carries the suite name, ephemeral key and ciphertext for the peer; the session key
// stays beside it in the Initiation and is not part of what is sent.
KexResult<Initiation<HybridHandshakeMsg>> initiate_hybrid(
    std::span<const std::uint8_t, kX25519KeySize> recipient_x25519_pub,
    std::span<const std::uint8_t> recipient_mlkem768_pub) {
    auto sent = encapsulate_x25519_mlkem768(kHybridInfoLabel, recipient_x25519_pub, recipient_mlkem768_pub);
    if (!sent) return tl::unexpected(HybridKexError(std::move(sent.error())));
    return Initiation<HybridHandshakeMsg>{{std::string(kHybridSuite), sent->ephemeral_pub, std::move(sent->ciphertext)},
                                          std::move(sent->key)};
}

KexResult<SessionKey> respond_hybrid(std::span<const std::uint8_t, kX25519KeySize> own_x25519_priv,
                                     std::span<const std::uint8_t> own_mlkem768_priv,
                                     std::span<const std::uint8_t> own_mlkem768_pub,
                                     const HybridHandshakeMsg& message) {
    // Tested before any private key is used, so a message for another suite ends in
    // AlgorithmMismatch and not in a key that fails to match.
    if (!same_suite(message.algorithm, kHybridSuite)) {
        return tl::unexpected(
            HybridKexError(kex_error::AlgorithmMismatch{message.algorithm, std::string(kHybridSuite)}));
    }
    auto key = decapsulate_x25519_mlkem768(kHybridInfoLabel, own_x25519_priv, own_mlkem768_priv, own_mlkem768_pub,
                                           message.x25519_ephemeral_pub, message.mlkem768_ciphertext);
    if (!key) return tl::unexpected(HybridKexError(std::move(key.error())));
    // `key` has a different result type from the one returned, so its value is moved out
    // explicitly.
    return std::move(*key);
}

// Same shape as initiate_hybrid without the ML-KEM part; the message holds only the suite name and
// the ephemeral key.
KexResult<Initiation<ClassicalHandshakeMsg>> initiate_classical(
    std::span<const std::uint8_t, kX25519KeySize> recipient_x25519_pub) {
    auto sent = encapsulate_x25519(kClassicalInfoLabel, recipient_x25519_pub);
    if (!sent) return tl::unexpected(HybridKexError(std::move(sent.error())));
    return Initiation<ClassicalHandshakeMsg>{{std::string(kClassicalSuite), sent->ephemeral_pub}, std::move(sent->key)};
}

// Accepts only the classical suite name, and derives with the classical label, so its keys differ
// from hybrid ones even for the same X25519 secret.
KexResult<SessionKey> respond_classical(std::span<const std::uint8_t, kX25519KeySize> own_x25519_priv,
                                        const ClassicalHandshakeMsg& message) {
    if (!same_suite(message.algorithm, kClassicalSuite)) {
        return tl::unexpected(
            HybridKexError(kex_error::AlgorithmMismatch{message.algorithm, std::string(kClassicalSuite)}));
    }
    auto key = decapsulate_x25519(kClassicalInfoLabel, own_x25519_priv, message.x25519_ephemeral_pub);
    if (!key) return tl::unexpected(HybridKexError(std::move(key.error())));
    return std::move(*key);
}

}  // namespace crypto::hybrid_kex
