/*
 * Signs and verifies messages with an Ed25519 and an ML-DSA-65 signature bound together, and
 * carries the resulting record to and from JSON. Signing runs Ed25519 first, because the ML-DSA-65
 * half covers the message followed by the Ed25519 signature; verification rebuilds the same bytes.
 * Checking a record first tests its kind, mode and algorithms, then passes its keys and signatures
 * to the pair check, which succeeds only if both halves verify. The crypto kind has its own JSON
 * codec with two readers, one over a token stream and one over a parsed value.
 */
#include "crypto/hybrid_signature.hpp"

#include <fmt/format.h>

namespace crypto {

namespace json = common::json;

namespace {

// Expectation text for the error messages only. The loops below take their bound from out.size(),
// so this wording has to be kept in step with CryptoKind by hand.
constexpr std::string_view kFourBytes = "an array of length 4";

}  // namespace

// Elements are written to `out` as they are parsed, so a failure midway leaves it partly
// overwritten; callers should use it only on success.
json::Result<void> CryptoKindCodec::read(json::Reader& reader, CryptoKind& out) {
    auto token = reader.peek();
    if (!token) return tl::unexpected(std::move(token.error()));
    // The type is tested on the peeked token, before begin_array consumes anything, so the error
    // points at the offending value.
    if (*token != json::Token::array) return tl::unexpected(reader.invalid_type_here(kFourBytes));
    if (auto begun = reader.begin_array(); !begun) return begun;
    for (std::size_t i = 0; i < out.size(); ++i) {
        auto more = reader.next_element();
        if (!more) return tl::unexpected(std::move(more.error()));
        // Here i equals the number of elements already read: for [7, 9] the third pass ends with i
        // = 2 and reports length 2.
        if (!*more) return tl::unexpected(reader.fix(json::invalid_length(i, kFourBytes)));
        if (auto element = json::Codec<std::uint8_t>::read(reader, out[i]); !element) {
            return tl::unexpected(reader.fail_in_array(std::move(element.error())));
        }
    }
    // One more call is needed after the last element, since it is what finds the end of the array.
    // A fifth element is rejected here as trailing characters.
    auto more = reader.next_element();
    if (!more) return tl::unexpected(std::move(more.error()));
    if (*more) return tl::unexpected(reader.error_next(json::Syntax::trailing_characters));
    return {};
}

// The length is known up front here, so both length errors are raised before `out` is touched. A
// bad element can still leave the earlier ones written.
json::Result<void> CryptoKindCodec::read(const json::Value& value, CryptoKind& out) {
    const json::Array* elements = value.if_array();
    if (elements == nullptr) return tl::unexpected(json::invalid_type(value.unexpected(), kFourBytes));
    if (elements->size() < out.size()) return tl::unexpected(json::invalid_length(elements->size(), kFourBytes));
    // Too many elements get their own expectation text: five elements report length 5 against
    // "fewer elements in array", where the streaming reader reports trailing characters.
    if (elements->size() > out.size()) {
        return tl::unexpected(json::invalid_length(elements->size(), "fewer elements in array"));
    }
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (auto element = json::Codec<std::uint8_t>::read((*elements)[i], out[i]); !element) return element;
    }
    return {};
}

// Message first, signature second, with no separator. Signer and verifier both build their input
// here, so a change in the order or content invalidates existing signatures. A 100-byte message
// with a 64-byte Ed25519 signature gives 164 bytes.
std::vector<std::uint8_t> hybrid_pqc_message(std::span<const std::uint8_t> message,
                                             std::span<const std::uint8_t> classical_signature) {
    std::vector<std::uint8_t> out;
    out.reserve(message.size() + classical_signature.size());
    out.insert(out.end(), message.begin(), message.end());
    out.insert(out.end(), classical_signature.begin(), classical_signature.end());
    return out;
}

// Only assembles the record: the ranges are copied in, and nothing is signed or checked. The kind,
// mode and algorithm tags set here are the very ones verify_hybrid_signature demands.
HybridSignature make_hybrid_signature(std::span<const std::uint8_t> ed25519_signature,
                                      std::span<const std::uint8_t> ed25519_public_key,
                                      std::span<const std::uint8_t> mldsa65_signature,
                                      std::span<const std::uint8_t> mldsa65_public_key) {
    HybridSignature out;
    out.crypto_kind = kHybridCryptoKind;
    out.classical = {ClassicalSignatureAlgorithm::Ed25519,
                     {ed25519_signature.begin(), ed25519_signature.end()},
                     {ed25519_public_key.begin(), ed25519_public_key.end()}};
    out.pqc = {PqcSignatureAlgorithm::MlDsa65,
               {mldsa65_signature.begin(), mldsa65_signature.end()},
               {mldsa65_public_key.begin(), mldsa65_public_key.end()}};
    out.mode = SignatureMode::HybridRequired;
    return out;
}

HybridSignature hybrid_sign(const Ed25519SigningKey& classical_key, const MlDsa65SigningKey& pqc_key,
                            std::span<const std::uint8_t> message) {
    // This has to come first, as its output is part of what the ML-DSA-65 key signs on the next
    // line.
    const Ed25519Signature classical = classical_key.sign(message);
    const mldsa65::Signature pqc = mldsa65_sign(pqc_key, hybrid_pqc_message(message, classical));
    return make_hybrid_signature(classical, classical_key.public_key(), pqc, mldsa65_public_key(pqc_key));
}

namespace {

// The hybrid rule with the ML-DSA-65 check as `pqc_verify` makes it, from
// key bytes or a parsed key.
template <class PqcVerify>
CryptoResult<void> verify_pair(std::span<const std::uint8_t> message, std::span<const std::uint8_t> ed25519_signature,
                               std::span<const std::uint8_t> ed25519_public_key, const PqcVerify& pqc_verify) {
    // Two kinds of failure are kept apart: an error from the check itself is passed on unchanged,
    // while a clean "does not match" becomes ClassicalVerificationFailed.
    auto classical = ed25519_verify(ed25519_public_key, message, ed25519_signature);
    if (!classical) return crypto_failure(std::move(classical.error()));
    if (!*classical) {
        return crypto_failure(crypto_error::ClassicalVerificationFailed{ClassicalSignatureAlgorithm::Ed25519});
    }
    // Reached only once Ed25519 has accepted. The input uses the signature as received, so
    // replacing the Ed25519 signature with another valid one also breaks the ML-DSA-65 half.
    CryptoResult<bool> pqc = pqc_verify(hybrid_pqc_message(message, ed25519_signature));
    if (!pqc) return crypto_failure(std::move(pqc.error()));
    if (!*pqc) return crypto_failure(crypto_error::PqcVerificationFailed{PqcSignatureAlgorithm::MlDsa65});
    return {};
}

}  // namespace

CryptoResult<void> verify_ed25519_mldsa65_pair(std::span<const std::uint8_t> message,
                                               std::span<const std::uint8_t> ed25519_signature,
                                               std::span<const std::uint8_t> ed25519_public_key,
                                               std::span<const std::uint8_t> mldsa65_signature,
                                               std::span<const std::uint8_t> mldsa65_public_key) {
    return verify_pair(message, ed25519_signature, ed25519_public_key, [&](std::span<const std::uint8_t> pqc_message) {
        return mldsa65_verify(mldsa65_public_key, pqc_message, mldsa65_signature);
    });
}

// Differs from the overload above only in passing an already parsed ML-DSA-65 key. Capturing by
// reference works because verify_pair calls the lambda before it returns.
CryptoResult<void> verify_ed25519_mldsa65_pair(std::span<const std::uint8_t> message,
                                               std::span<const std::uint8_t> ed25519_signature,
                                               std::span<const std::uint8_t> ed25519_public_key,
                                               std::span<const std::uint8_t> mldsa65_signature,
                                               const MlDsa65VerifyingKey& mldsa65_key) {
    return verify_pair(message, ed25519_signature, ed25519_public_key, [&](std::span<const std::uint8_t> pqc_message) {
        return mldsa65_verify(mldsa65_key, pqc_message, mldsa65_signature);
    });
}

// The tags are compared before any signature work, and the first mismatch decides the error: kind,
// then mode, then classical algorithm, then post-quantum algorithm.
CryptoResult<void> verify_hybrid_signature(const HybridSignature& signature, std::span<const std::uint8_t> message) {
    if (signature.crypto_kind != kHybridCryptoKind) {
        return crypto_failure(crypto_error::KindMismatch{kHybridCryptoKind, signature.crypto_kind});
    }
    if (signature.mode != SignatureMode::HybridRequired) {
        return crypto_failure(crypto_error::UnsupportedAlgorithm{fmt::format("{} mode", name(signature.mode))});
    }
    if (signature.classical.algorithm != ClassicalSignatureAlgorithm::Ed25519) {
        return crypto_failure(crypto_error::UnsupportedAlgorithm{std::string(name(signature.classical.algorithm))});
    }
    // Must stay ahead of the general test below, which would otherwise report ML-DSA-44 as
    // unsupported instead of insufficient.
    if (signature.pqc.algorithm == PqcSignatureAlgorithm::MlDsa44) {
        return crypto_failure(crypto_error::InsufficientPqcAlgorithm{PqcSignatureAlgorithm::MlDsa44});
    }
    if (signature.pqc.algorithm != PqcSignatureAlgorithm::MlDsa65) {
        return crypto_failure(crypto_error::UnsupportedAlgorithm{std::string(name(signature.pqc.algorithm))});
    }
    return verify_ed25519_mldsa65_pair(message, signature.classical.signature, signature.classical.public_key,
                                       signature.pqc.signature, signature.pqc.public_key);
}

std::string hybrid_signature_to_json(const HybridSignature& signature) { return json::to_text(signature); }

json::Result<HybridSignature> hybrid_signature_from_json(std::string_view text) {
    return json::from_text<HybridSignature>(text);
}

// Views the bytes as text without copying them, then parses as the overload above does.
json::Result<HybridSignature> hybrid_signature_from_json(std::span<const std::uint8_t> bytes) {
    return hybrid_signature_from_json(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace crypto
