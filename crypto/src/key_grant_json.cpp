/*
 * Gives the key grant a text interface: keys and the DEK come in as base64, and wraps travel as
 * JSON envelopes. Wrapping decodes the arguments, calls the byte-level wrap and serialises the
 * result with to_json; unwrapping parses the envelope with the matching from_json function, calls
 * the byte-level unwrap and returns the DEK as base64. Bad text or wrong fixed lengths give
 * invalid_input, while failures of the grant itself give operation_failed. Decoding stops at the
 * first bad argument, so the order of the checks decides which error a caller sees.
 */
#include "crypto/key_grant_json.hpp"

#include <array>
#include <vector>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "common/json.hpp"

namespace crypto::key_grant {

namespace {

// Any length; the grant judges ML-KEM sizes itself.
common::OperationResult<std::vector<std::uint8_t>> decode_any(std::string_view name, std::string_view text) {
    auto decoded = common::base64_decode(text);
    if (!decoded) return common::invalid_input(fmt::format("{} decode: {}", name, decoded.error()));
    return std::move(*decoded);
}

// Exactly 32 bytes (keys and the DEK); the decoded copy is wiped.
common::OperationResult<SecretBytes<32>> decode_32(std::string_view name, std::string_view text) {
    auto decoded = common::base64_decode(text);
    if (!decoded) return common::invalid_input(fmt::format("{} b64 decode: {}", name, decoded.error()));
    // Declared only after the decode has succeeded, since it refers to the decoded vector. It
    // covers the wrong-length return as well as the normal one, where the SecretBytes result is
    // built before the guard runs.
    const WipeOnExit wipe(*decoded);
    // The fixed-extent span in the return below relies on this check. 32 bytes correspond to 44
    // base64 characters with padding, so a 16-byte key given as 24 characters decodes well but is
    // refused here.
    if (decoded->size() != 32) {
        return common::invalid_input(fmt::format("{} must be {} bytes, got {}", name, 32, decoded->size()));
    }
    return SecretBytes<32>(std::span<const std::uint8_t, 32>(decoded->data(), 32));
}

// decode_32 returns SecretBytes for public values too; the ephemeral public key is copied into the
// plain array that the wrap structs hold.
X25519Key public_copy(const SecretBytes<32>& key) {
    X25519Key out{};
    std::copy(key.bytes().begin(), key.bytes().end(), out.begin());
    return out;
}

common::OperationResult<Nonce> decode_nonce(std::string_view text) {
    auto decoded = common::base64_decode(text);
    if (!decoded) return common::invalid_input(fmt::format("nonce_b64 decode: {}", decoded.error()));
    // Keeps the copy below within the fixed nonce array. Twelve bytes are exactly 16 base64
    // characters with no padding.
    if (decoded->size() != kAes256GcmNonceSize) {
        return common::invalid_input(fmt::format("nonce must be 12 bytes, got {}", decoded->size()));
    }
    Nonce nonce{};
    std::copy(decoded->begin(), decoded->end(), nonce.begin());
    return nonce;
}

// The string members `names` of the envelope, looked up in order.
template <std::size_t N>
common::OperationResult<std::array<std::string_view, N>> envelope_members(
    const common::json::Value& envelope, const std::array<std::string_view, N>& names) {
    // The returned views point into strings owned by envelope, so the caller must keep that Value
    // alive and unmodified for as long as it uses them.
    std::array<std::string_view, N> out{};
    const common::json::Object* object = envelope.if_object();
    for (std::size_t i = 0; i < N; ++i) {
        // An envelope that is valid JSON but not an object, such as an array, leaves object null.
        // It is then reported as missing the first name instead of getting an error of its own.
        const common::json::Value* member = object != nullptr ? object->find(names[i]) : nullptr;
        // A member of another type counts as missing: a numeric nonce_b64 gives "missing
        // nonce_b64", the same as no member at all. An empty string passes here and is left to the
        // decoders.
        const std::string* text = member != nullptr ? member->if_string() : nullptr;
        if (text == nullptr) return common::invalid_input(fmt::format("wrap_json: missing {}", names[i]));
        out[i] = *text;
    }
    return out;
}

common::OperationResult<common::json::Value> parse_envelope(std::string_view wrap_json) {
    auto parsed = common::json::parse(wrap_json);
    if (!parsed) return common::invalid_input(fmt::format("wrap_json decode: {}", parsed.error().to_string()));
    return std::move(*parsed);
}

std::string dek_b64(const Dek& dek) { return common::base64_encode(dek.bytes()); }

}  // namespace

// The members are set by position, and the sealed DEK comes before the ephemeral key and the
// nonce. All are text, so the compiler would not notice a changed order.
std::string to_json(const KeyGrantWrap& wrap) {
    return common::json::to_text(KeyGrantWrapB64{std::string(kV1Algorithm), common::base64_encode(wrap.ciphertext),
                                                 common::base64_encode(wrap.ephemeral_public_key),
                                                 common::base64_encode(wrap.nonce)});
}

// Here the ML-KEM ciphertext sits between the ephemeral key and the nonce, whereas in
// KeyGrantWrapV2 itself it is the first member.
std::string to_json(const KeyGrantWrapV2& wrap) {
    return common::json::to_text(KeyGrantWrapV2B64{std::string(kV2Algorithm), common::base64_encode(wrap.ciphertext),
                                                   common::base64_encode(wrap.ephemeral_public_key),
                                                   common::base64_encode(wrap.ml_kem_ciphertext),
                                                   common::base64_encode(wrap.nonce)});
}

// Reverses to_json for v1. All three members must be present before any of them is decoded, so a
// missing ciphertext is reported even when the ephemeral key is malformed.
common::OperationResult<KeyGrantWrap> wrap_from_json(std::string_view wrap_json) {
    auto envelope = parse_envelope(wrap_json);
    if (!envelope) return tl::unexpected(std::move(envelope.error()));
    static constexpr std::array<std::string_view, 3> kNames{"ephemeral_public_key_b64", "nonce_b64", "ciphertext_b64"};
    auto members = envelope_members(*envelope, kNames);
    if (!members) return tl::unexpected(std::move(members.error()));
    // The bindings follow the order of kNames, so a name added or moved there needs the same
    // change here.
    const auto& [ephemeral_text, nonce_text, ciphertext_text] = *members;

    auto ephemeral = decode_32(kNames[0], ephemeral_text);
    if (!ephemeral) return tl::unexpected(std::move(ephemeral.error()));
    auto nonce = decode_nonce(nonce_text);
    if (!nonce) return tl::unexpected(std::move(nonce.error()));
    // No length check is made at this point; a truncated ciphertext decodes normally and fails
    // later, when the DEK is opened.
    auto ciphertext = decode_any("ciphertext_b64", ciphertext_text);
    if (!ciphertext) return tl::unexpected(std::move(ciphertext.error()));
    return KeyGrantWrap{std::move(*ciphertext), public_copy(*ephemeral), *nonce};
}

// The v2 envelope calls its ephemeral key ephemeral_x25519_public_key_b64, where v1 uses
// ephemeral_public_key_b64. An envelope with only the v1 name is therefore refused here as missing
// its first member.
common::OperationResult<KeyGrantWrapV2> wrap_v2_from_json(std::string_view wrap_json) {
    auto envelope = parse_envelope(wrap_json);
    if (!envelope) return tl::unexpected(std::move(envelope.error()));
    static constexpr std::array<std::string_view, 4> kNames{"ephemeral_x25519_public_key_b64", "ml_kem_ciphertext_b64",
                                                            "nonce_b64", "ciphertext_b64"};
    auto members = envelope_members(*envelope, kNames);
    if (!members) return tl::unexpected(std::move(members.error()));
    const auto& [ephemeral_text, ml_kem_text, nonce_text, ciphertext_text] = *members;

    auto ephemeral = decode_32(kNames[0], ephemeral_text);
    if (!ephemeral) return tl::unexpected(std::move(ephemeral.error()));
    auto ml_kem_ciphertext = decode_any("ml_kem_ciphertext_b64", ml_kem_text);
    if (!ml_kem_ciphertext) return tl::unexpected(std::move(ml_kem_ciphertext.error()));
    auto nonce = decode_nonce(nonce_text);
    if (!nonce) return tl::unexpected(std::move(nonce.error()));
    auto ciphertext = decode_any("ciphertext_b64", ciphertext_text);
    if (!ciphertext) return tl::unexpected(std::move(ciphertext.error()));
    // The ML-KEM ciphertext goes first and the sealed DEK second, unlike the order in which the
    // envelope names are listed.
    return KeyGrantWrapV2{std::move(*ml_kem_ciphertext), std::move(*ciphertext), public_copy(*ephemeral), *nonce};
}

// Each call encapsulates and draws a nonce anew, so wrapping the same DEK twice for one recipient
// gives different envelopes. Callers cannot compare envelopes to find out whether two DEKs are
// equal.
common::OperationResult<std::string> wrap_dek_for_recipient_b64(std::string_view recipient_x25519_pub_b64,
                                                                std::string_view dek_b64_text) {
    auto recipient = decode_32("recipient_x25519_pub_b64", recipient_x25519_pub_b64);
    if (!recipient) return tl::unexpected(std::move(recipient.error()));
    auto dek = decode_32("dek_b64", dek_b64_text);
    if (!dek) return tl::unexpected(std::move(dek.error()));

    auto wrap = wrap_dek_for_recipient(recipient->bytes(), dek->bytes());
    if (!wrap) return common::operation_failed(fmt::format("key_grant wrap: {}", wrap.error()));
    return to_json(*wrap);
}

// The private key is decoded before the envelope is parsed, so a bad key is reported first when
// both are wrong. A wrap meant for another recipient passes all parsing and fails only in
// unwrap_dek, as operation_failed.
common::OperationResult<std::string> unwrap_dek_b64(std::string_view recipient_x25519_priv_b64,
                                                    std::string_view wrap_json) {
    auto recipient = decode_32("recipient_x25519_priv_b64", recipient_x25519_priv_b64);
    if (!recipient) return tl::unexpected(std::move(recipient.error()));
    auto wrap = wrap_from_json(wrap_json);
    if (!wrap) return tl::unexpected(std::move(wrap.error()));

    auto dek = unwrap_dek(recipient->bytes(), *wrap);
    // The returned text is the bare base64 of the DEK, 44 characters, and not a JSON record.
    if (!dek) return common::operation_failed(fmt::format("key_grant unwrap: {}", dek.error()));
    return dek_b64(*dek);
}

common::OperationResult<std::string> wrap_dek_for_recipient_v2_b64(std::string_view recipient_x25519_pub_b64,
                                                                   std::string_view recipient_ml_kem_pub_b64,
                                                                   std::string_view dek_b64_text) {
    auto recipient = decode_32("recipient_x25519_pub_b64", recipient_x25519_pub_b64);
    if (!recipient) return tl::unexpected(std::move(recipient.error()));
    // An ML-KEM key of the wrong size passes this step and comes back from the wrap as
    // operation_failed, unlike a wrong X25519 size, which is invalid_input.
    auto ml_kem_pub = decode_any("recipient_ml_kem_pub_b64", recipient_ml_kem_pub_b64);
    if (!ml_kem_pub) return tl::unexpected(std::move(ml_kem_pub.error()));
    auto dek = decode_32("dek_b64", dek_b64_text);
    if (!dek) return tl::unexpected(std::move(dek.error()));

    auto wrap = wrap_dek_for_recipient_v2(recipient->bytes(), *ml_kem_pub, dek->bytes());
    if (!wrap) return common::operation_failed(fmt::format("key_grant v2 wrap: {}", wrap.error()));
    return to_json(*wrap);
}

common::OperationResult<std::string> unwrap_dek_v2_b64(std::string_view recipient_x25519_priv_b64,
                                                       std::string_view recipient_ml_kem_priv_b64,
                                                       std::string_view recipient_ml_kem_pub_b64,
                                                       std::string_view wrap_json) {
    auto recipient = decode_32("recipient_x25519_priv_b64", recipient_x25519_priv_b64);
    if (!recipient) return tl::unexpected(std::move(recipient.error()));
    auto ml_kem_priv = decode_any("recipient_ml_kem_priv_b64", recipient_ml_kem_priv_b64);
    if (!ml_kem_priv) return tl::unexpected(std::move(ml_kem_priv.error()));
    // The guard needs a name: an unnamed temporary would be destroyed at the end of this
    // statement. Being declared after ml_kem_priv, it is destroyed before it and so runs while the
    // vector still owns its memory, on the error returns below as well as on success.
    const WipeOnExit wipe_ml_kem_priv(*ml_kem_priv);
    auto ml_kem_pub = decode_any("recipient_ml_kem_pub_b64", recipient_ml_kem_pub_b64);
    if (!ml_kem_pub) return tl::unexpected(std::move(ml_kem_pub.error()));
    auto wrap = wrap_v2_from_json(wrap_json);
    if (!wrap) return tl::unexpected(std::move(wrap.error()));

    auto dek = unwrap_dek_v2(recipient->bytes(), *ml_kem_priv, *ml_kem_pub, *wrap);
    if (!dek) return common::operation_failed(fmt::format("key_grant v2 unwrap: {}", dek.error()));
    return dek_b64(*dek);
}

}  // namespace crypto::key_grant
