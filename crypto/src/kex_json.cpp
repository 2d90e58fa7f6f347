/*
 * Runs X25519-only and hybrid X25519 plus ML-KEM-768 key exchanges for callers that hold keys and
 * messages as base64 and JSON text. Each entry point decodes its arguments in order, stops at the
 * first bad one with an invalid_input error that names it, passes raw bytes to the exchange and
 * returns compact JSON; a failure inside the exchange becomes operation_failed. The initiator's
 * record carries the handshake fields together with the session key, while the responder reads a
 * handshake message and returns a record with the session key alone. No state is kept between
 * calls.
 */
#include "crypto/kex_json.hpp"

#include <vector>

#include <fmt/format.h>

#include "common/encoding.hpp"

namespace crypto {

// The wipe has to come before clear(), because clear() sets size() to zero and the span would then
// cover nothing.
void wipe_text(std::string& text) noexcept {
    secure_wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
    text.clear();
}

namespace hybrid_kex {

namespace {

// Any length: ML-KEM keys and ciphertexts are judged by the exchange.
common::OperationResult<std::vector<std::uint8_t>> decode_b64_arg(std::string_view name, std::string_view text) {
    auto decoded = common::base64_decode(text);
    if (!decoded) return common::invalid_input(fmt::format("{}: base64 decode failed: {}", name, decoded.error()));
    // Moving the vector out avoids a second heap copy of the bytes, which matters when the
    // argument is a private key.
    return std::move(*decoded);
}

// Exactly 32 bytes. Also used for private keys, so the decoded copy is wiped.
common::OperationResult<SecretBytes<kX25519KeySize>> decode_x25519_arg(std::string_view name, std::string_view text) {
    auto decoded = decode_b64_arg(name, text);
    if (!decoded) return tl::unexpected(std::move(decoded.error()));
    // This check must precede the fixed-extent span below, which takes 32 bytes from data()
    // whatever the vector holds. A valid key is 44 base64 characters with padding; text that
    // decodes to 31 bytes is refused here with "got 31".
    if (decoded->size() != kX25519KeySize) {
        // The size is saved first so that the error text does not depend on the vector after it
        // has been wiped.
        const std::size_t got = decoded->size();
        secure_wipe(*decoded);
        return common::invalid_input(fmt::format("{}: X25519 key MUST be 32 bytes (got {})", name, got));
    }
    SecretBytes<kX25519KeySize> key(std::span<const std::uint8_t, kX25519KeySize>(decoded->data(), kX25519KeySize));
    // The wipe follows the construction of key, which still reads from this buffer.
    secure_wipe(*decoded);
    return key;
}

// The decoder returns each X25519 value as SecretBytes, even a public one. An ephemeral public key
// is not secret, so it goes into the plain array type that the message structs use.
X25519Key public_copy(const SecretBytes<kX25519KeySize>& key) {
    X25519Key out{};
    std::copy(key.bytes().begin(), key.bytes().end(), out.begin());
    return out;
}

// Parses only as far as the base64 form of Msg. The fields are still text afterwards and go
// through from_b64, so a bad key length is reported there and not as a parse failure.
template <class Msg>
common::OperationResult<Msg> read_handshake(std::string_view handshake_msg_json) {
    auto message = common::json::from_text<Msg>(handshake_msg_json);
    if (!message) {
        return common::invalid_input(fmt::format("handshake_msg_json parse failed: {}", message.error().to_string()));
    }
    return std::move(*message);
}

// Compact JSON written into one buffer sized up front, so the session key is
// not left behind in freed reallocations.
template <class Record>
std::string write_secret_record(const Record& record) {
    std::string out;
    // The hybrid initiation is the largest record: an ML-KEM-768 ciphertext of 1088 bytes becomes
    // 1452 base64 characters and the X25519 key 44, which leaves 552 for the session key,
    // algorithm and member names. If a record grows, raise this figure, or the string may
    // reallocate while it holds the key.
    out.reserve(2048);
    common::json::append_text(out, record);
    return out;
}

// Both responders end here, so the hybrid and classical exchanges return the same record shape.
std::string session_key_json(const SessionKey& key) {
    SessionKeyB64 record{common::base64_encode(key.bytes())};
    return write_secret_record(record);
}

}  // namespace

HybridHandshakeMsgB64 to_b64(const HybridHandshakeMsg& message) {
    return {message.algorithm, common::base64_encode(message.x25519_ephemeral_pub),
            common::base64_encode(message.mlkem768_ciphertext)};
}

ClassicalHandshakeMsgB64 to_b64(const ClassicalHandshakeMsg& message) {
    return {message.algorithm, common::base64_encode(message.x25519_ephemeral_pub)};
}

// The ephemeral key is decoded before the ciphertext, so when both are bad the error names the
// ephemeral key. The algorithm text is carried over unchanged.
common::OperationResult<HybridHandshakeMsg> from_b64(const HybridHandshakeMsgB64& message) {
    auto ephemeral = decode_x25519_arg("x25519_ephemeral_pub_b64", message.x25519_ephemeral_pub_b64);
    if (!ephemeral) return tl::unexpected(std::move(ephemeral.error()));
    auto ciphertext = decode_b64_arg("mlkem768_ciphertext_b64", message.mlkem768_ciphertext_b64);
    if (!ciphertext) return tl::unexpected(std::move(ciphertext.error()));
    return HybridHandshakeMsg{message.algorithm, public_copy(*ephemeral), std::move(*ciphertext)};
}

common::OperationResult<ClassicalHandshakeMsg> from_b64(const ClassicalHandshakeMsgB64& message) {
    auto ephemeral = decode_x25519_arg("x25519_ephemeral_pub_b64", message.x25519_ephemeral_pub_b64);
    if (!ephemeral) return tl::unexpected(std::move(ephemeral.error()));
    return ClassicalHandshakeMsg{message.algorithm, public_copy(*ephemeral)};
}

common::OperationResult<std::string> initiate_hybrid_kex_b64(std::string_view recipient_x25519_pub_b64,
                                                             std::string_view recipient_mlkem768_pub_b64) {
    auto x25519_pub = decode_x25519_arg("recipient_x25519_pub_b64", recipient_x25519_pub_b64);
    if (!x25519_pub) return tl::unexpected(std::move(x25519_pub.error()));
    auto mlkem_pub = decode_b64_arg("recipient_mlkem768_pub_b64", recipient_mlkem768_pub_b64);
    if (!mlkem_pub) return tl::unexpected(std::move(mlkem_pub.error()));

    auto initiation = initiate_hybrid(x25519_pub->bytes(), *mlkem_pub);
    if (!initiation) return common::operation_failed(fmt::format("hybrid_kex initiate failed: {}", initiation.error()));

    HybridHandshakeMsgB64 message = to_b64(initiation->message);
    // The record is filled by position with text members, so a swapped pair would still compile.
    // Keep this order in step with the struct: algorithm, ephemeral key, ciphertext, session key.
    HybridKexInitiationB64 result{std::move(message.algorithm), std::move(message.x25519_ephemeral_pub_b64),
                                  std::move(message.mlkem768_ciphertext_b64),
                                  common::base64_encode(initiation->key.bytes())};
    return write_secret_record(result);
}

// All four arguments, the handshake message included, are decoded before any key agreement runs.
// An operation_failed result therefore means that the text was well formed and the exchange itself
// failed.
common::OperationResult<std::string> respond_hybrid_kex_b64(std::string_view recipient_x25519_priv_b64,
                                                            std::string_view recipient_mlkem768_priv_b64,
                                                            std::string_view recipient_mlkem768_pub_b64,
                                                            std::string_view handshake_msg_json) {
    auto x25519_priv = decode_x25519_arg("recipient_x25519_priv_b64", recipient_x25519_priv_b64);
    if (!x25519_priv) return tl::unexpected(std::move(x25519_priv.error()));
    auto mlkem_priv = decode_b64_arg("recipient_mlkem768_priv_b64", recipient_mlkem768_priv_b64);
    if (!mlkem_priv) return tl::unexpected(std::move(mlkem_priv.error()));
    // From here on the decoded ML-KEM private key must be wiped on every path.
    const WipeOnExit wipe_mlkem_priv(*mlkem_priv);

    auto mlkem_pub = decode_b64_arg("recipient_mlkem768_pub_b64", recipient_mlkem768_pub_b64);
    if (!mlkem_pub) return tl::unexpected(std::move(mlkem_pub.error()));
    auto text_message = read_handshake<HybridHandshakeMsgB64>(handshake_msg_json);
    if (!text_message) return tl::unexpected(std::move(text_message.error()));
    auto message = from_b64(*text_message);
    if (!message) return tl::unexpected(std::move(message.error()));

    auto key = respond_hybrid(x25519_priv->bytes(), *mlkem_priv, *mlkem_pub, *message);
    if (!key) return common::operation_failed(fmt::format("hybrid_kex respond failed: {}", key.error()));
    return session_key_json(*key);
}

common::OperationResult<std::string> initiate_classical_kex_b64(std::string_view recipient_x25519_pub_b64) {
    auto x25519_pub = decode_x25519_arg("recipient_x25519_pub_b64", recipient_x25519_pub_b64);
    if (!x25519_pub) return tl::unexpected(std::move(x25519_pub.error()));

    auto initiation = initiate_classical(x25519_pub->bytes());
    if (!initiation) {
        return common::operation_failed(fmt::format("classical_kex initiate failed: {}", initiation.error()));
    }
    ClassicalHandshakeMsgB64 message = to_b64(initiation->message);
    ClassicalKexInitiationB64 result{std::move(message.algorithm), std::move(message.x25519_ephemeral_pub_b64),
                                     common::base64_encode(initiation->key.bytes())};
    return write_secret_record(result);
}

// The X25519 private key arrives in SecretBytes and its decoding vector is already wiped, so there
// is no raw vector to guard here as there is for the ML-KEM key in the hybrid responder.
common::OperationResult<std::string> respond_classical_kex_b64(std::string_view recipient_x25519_priv_b64,
                                                               std::string_view handshake_msg_json) {
    auto x25519_priv = decode_x25519_arg("recipient_x25519_priv_b64", recipient_x25519_priv_b64);
    if (!x25519_priv) return tl::unexpected(std::move(x25519_priv.error()));
    auto text_message = read_handshake<ClassicalHandshakeMsgB64>(handshake_msg_json);
    if (!text_message) return tl::unexpected(std::move(text_message.error()));
    auto message = from_b64(*text_message);
    if (!message) return tl::unexpected(std::move(message.error()));

    auto key = respond_classical(x25519_priv->bytes(), *message);
    if (!key) return common::operation_failed(fmt::format("classical_kex respond failed: {}", key.error()));
    return session_key_json(*key);
}

}  // namespace hybrid_kex
}  // namespace crypto
