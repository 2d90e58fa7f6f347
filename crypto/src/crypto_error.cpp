#include "crypto/crypto_error.hpp"

#include <ostream>

namespace crypto {

namespace {

template <typename... Fs>
struct Overload : Fs... {
    using Fs::operator()...;
};
template <typename... Fs>
Overload(Fs...) -> Overload<Fs...>;

std::string kind_list(const CryptoKind& kind) {
    return fmt::format("[{}, {}, {}, {}]", kind[0], kind[1], kind[2], kind[3]);
}

}  // namespace

std::string CryptoError::message() const {
    using namespace crypto_error;
    return std::visit(
        Overload{
            [](const InvalidSignature& e) { return fmt::format("Invalid signature: {}", e.detail); },
            [](const VerificationFailed&) { return std::string("Signature verification failed"); },
            [](const ClassicalVerificationFailed& e) {
                return fmt::format("Classical signature verification failed: {}", name(e.algorithm));
            },
            [](const PqcVerificationFailed& e) {
                return fmt::format("PQC signature verification failed: {}", name(e.algorithm));
            },
            [](const InvalidPublicKey& e) { return fmt::format("Invalid public key: {}", e.detail); },
            [](const InvalidPrivateKey& e) { return fmt::format("Invalid private key: {}", e.detail); },
            [](const KeyGenerationFailed& e) { return fmt::format("Key generation failed: {}", e.detail); },
            [](const SigningFailed& e) { return fmt::format("Signing failed: {}", e.detail); },
            [](const UnsupportedAlgorithm& e) { return fmt::format("Algorithm not supported: {}", e.detail); },
            [](const InsufficientPqcAlgorithm& e) {
                return fmt::format("PQC algorithm {} does not meet minimum requirement (ML-DSA-65+)",
                                   name(e.algorithm));
            },
            [](const KindMismatch& e) {
                return fmt::format("Crypto kind mismatch: expected {}, got {}", kind_list(e.expected),
                                   kind_list(e.got));
            },
            [](const MissingSignature& e) { return fmt::format("Missing {} signature in hybrid mode", e.detail); },
            [](const Serialization& e) { return fmt::format("Serialization error: {}", e.detail); },
            [](const AesGcm& e) {
                return fmt::format("AES-256-GCM {} failed: {}",
                                   e.operation == AesGcmOperation::encrypt ? "encrypt" : "decrypt", e.detail);
            },
            [](const KdfError& e) { return fmt::format("KDF parameter error: {}", e.detail); },
            [](const RngHealthCheck& e) { return fmt::format("RNG health-check failed: {}", e.detail); },
        },
        value());
}

std::string to_string(const CryptoError& error) { return error.message(); }

std::ostream& operator<<(std::ostream& out, const CryptoError& error) { return out << error.message(); }

}  // namespace crypto
