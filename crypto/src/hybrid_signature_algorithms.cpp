#include "crypto/hybrid_signature_algorithms.hpp"

namespace crypto {

std::string_view name(ClassicalSignatureAlgorithm algorithm) noexcept {
    switch (algorithm) {
        case ClassicalSignatureAlgorithm::EcdsaP256: return "EcdsaP256";
        case ClassicalSignatureAlgorithm::Ed25519: return "Ed25519";
        case ClassicalSignatureAlgorithm::EcdsaP384: return "EcdsaP384";
    }
    return "unknown";
}

std::string_view name(PqcSignatureAlgorithm algorithm) noexcept {
    switch (algorithm) {
        case PqcSignatureAlgorithm::MlDsa44: return "MlDsa44";
        case PqcSignatureAlgorithm::MlDsa65: return "MlDsa65";
        case PqcSignatureAlgorithm::MlDsa87: return "MlDsa87";
        case PqcSignatureAlgorithm::SlhDsaSha2_128s: return "SlhDsaSha2_128s";
        case PqcSignatureAlgorithm::SlhDsaSha2_256s: return "SlhDsaSha2_256s";
    }
    return "unknown";
}

std::string_view name(SignatureMode mode) noexcept {
    switch (mode) {
        case SignatureMode::ClassicalOnly: return "ClassicalOnly";
        case SignatureMode::HybridRequired: return "HybridRequired";
        case SignatureMode::PqcOnly: return "PqcOnly";
    }
    return "unknown";
}

namespace {

template <typename Enum, std::size_t N>
std::optional<Enum> find_by_name(const std::array<Enum, N>& variants, std::string_view text) noexcept {
    for (Enum variant : variants) {
        if (name(variant) == text) return variant;
    }
    return std::nullopt;
}

}  // namespace

std::optional<ClassicalSignatureAlgorithm> classical_signature_algorithm_from_name(std::string_view text) noexcept {
    return find_by_name(kClassicalSignatureAlgorithms, text);
}

std::optional<PqcSignatureAlgorithm> pqc_signature_algorithm_from_name(std::string_view text) noexcept {
    return find_by_name(kPqcSignatureAlgorithms, text);
}

std::optional<SignatureMode> signature_mode_from_name(std::string_view text) noexcept {
    return find_by_name(kSignatureModes, text);
}

}  // namespace crypto
