/*
 * Turns the crypto layer's error cases into readable text. CryptoError::message() delegates to
 * common::case_message, while each case formats its own fields, mostly a fixed phrase followed by
 * the detail given where the error arose.
 */
#include "crypto/crypto_error.hpp"

namespace crypto {

std::string CryptoError::message() const { return common::case_message(*this); }

namespace crypto_error {

namespace {

// Reads elements 0 to 3, so a CryptoKind needs at least four; elements past the fourth would not
// show.
std::string kind_list(const CryptoKind& kind) {
    return fmt::format("[{}, {}, {}, {}]", kind[0], kind[1], kind[2], kind[3]);
}

}  // namespace

std::string InvalidSignature::message() const { return fmt::format("Invalid signature: {}", detail); }

std::string ClassicalVerificationFailed::message() const {
    return fmt::format("Classical signature verification failed: {}", name(algorithm));
}

std::string PqcVerificationFailed::message() const {
    return fmt::format("PQC signature verification failed: {}", name(algorithm));
}

std::string InvalidPublicKey::message() const { return fmt::format("Invalid public key: {}", detail); }

std::string InvalidPrivateKey::message() const { return fmt::format("Invalid private key: {}", detail); }

std::string KeyGenerationFailed::message() const { return fmt::format("Key generation failed: {}", detail); }

std::string SigningFailed::message() const { return fmt::format("Signing failed: {}", detail); }

std::string UnsupportedAlgorithm::message() const { return fmt::format("Algorithm not supported: {}", detail); }

// The minimum level is spelled out in the text and not taken from the check that raises the error,
// so the two have to be changed together.
std::string InsufficientPqcAlgorithm::message() const {
    return fmt::format("PQC algorithm {} does not meet minimum requirement (ML-DSA-65+)", name(algorithm));
}

std::string KindMismatch::message() const {
    return fmt::format("Crypto kind mismatch: expected {}, got {}", kind_list(expected), kind_list(got));
}

// Here the detail lands in mid-sentence, so it should be a bare word: "PQC" gives "Missing PQC
// signature in hybrid mode".
std::string MissingSignature::message() const { return fmt::format("Missing {} signature in hybrid mode", detail); }

std::string Serialization::message() const { return fmt::format("Serialization error: {}", detail); }

// An operation other than encrypt is worded as decrypt, so a further enumerator would need its own
// branch.
std::string AesGcm::message() const {
    return fmt::format("AES-256-GCM {} failed: {}", operation == AesGcmOperation::encrypt ? "encrypt" : "decrypt",
                       detail);
}

std::string KdfError::message() const { return fmt::format("KDF parameter error: {}", detail); }

std::string RngHealthCheck::message() const { return fmt::format("RNG health-check failed: {}", detail); }

}  // namespace crypto_error

}  // namespace crypto
