// Algorithm and mode tags carried by hybrid signature records and crypto errors.
//
// Enumerations and constant tables; nothing owned, nothing shared. Safe from
// any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace crypto {

enum class ClassicalSignatureAlgorithm : std::uint8_t {
    EcdsaP256 = 1,
    Ed25519 = 2,
    EcdsaP384 = 3,
};

// Codes 4 to 9 are unassigned.
enum class PqcSignatureAlgorithm : std::uint8_t {
    MlDsa44 = 1,
    MlDsa65 = 2,
    MlDsa87 = 3,
    SlhDsaSha2_128s = 10,
    SlhDsaSha2_256s = 11,
};

// Which halves a hybrid signature record promises.
enum class SignatureMode : std::uint8_t {
    ClassicalOnly = 1,
    HybridRequired = 2,
    PqcOnly = 3,
};
using SignatureModePolicy = SignatureMode;

// Every variant in declaration order (the order readers list them in).
inline constexpr std::array kClassicalSignatureAlgorithms{ClassicalSignatureAlgorithm::EcdsaP256,
                                                          ClassicalSignatureAlgorithm::Ed25519,
                                                          ClassicalSignatureAlgorithm::EcdsaP384};
inline constexpr std::array kPqcSignatureAlgorithms{
    PqcSignatureAlgorithm::MlDsa44, PqcSignatureAlgorithm::MlDsa65, PqcSignatureAlgorithm::MlDsa87,
    PqcSignatureAlgorithm::SlhDsaSha2_128s, PqcSignatureAlgorithm::SlhDsaSha2_256s};
inline constexpr std::array kSignatureModes{SignatureMode::ClassicalOnly, SignatureMode::HybridRequired,
                                            SignatureMode::PqcOnly};

// The variant name, which is also the display and JSON form.
constexpr std::string_view name(ClassicalSignatureAlgorithm algorithm) noexcept {
    switch (algorithm) {
        case ClassicalSignatureAlgorithm::EcdsaP256: return "EcdsaP256";
        case ClassicalSignatureAlgorithm::Ed25519: return "Ed25519";
        case ClassicalSignatureAlgorithm::EcdsaP384: return "EcdsaP384";
    }
    return "unknown";
}

constexpr std::string_view name(PqcSignatureAlgorithm algorithm) noexcept {
    switch (algorithm) {
        case PqcSignatureAlgorithm::MlDsa44: return "MlDsa44";
        case PqcSignatureAlgorithm::MlDsa65: return "MlDsa65";
        case PqcSignatureAlgorithm::MlDsa87: return "MlDsa87";
        case PqcSignatureAlgorithm::SlhDsaSha2_128s: return "SlhDsaSha2_128s";
        case PqcSignatureAlgorithm::SlhDsaSha2_256s: return "SlhDsaSha2_256s";
    }
    return "unknown";
}

constexpr std::string_view name(SignatureMode mode) noexcept {
    switch (mode) {
        case SignatureMode::ClassicalOnly: return "ClassicalOnly";
        case SignatureMode::HybridRequired: return "HybridRequired";
        case SignatureMode::PqcOnly: return "PqcOnly";
    }
    return "unknown";
}

// (variant, name) pairs in declaration order, for name-keyed codecs.
template <typename Enum, std::size_t N>
constexpr std::array<std::pair<Enum, std::string_view>, N> named_variants(const std::array<Enum, N>& variants) {
    std::array<std::pair<Enum, std::string_view>, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = {variants[i], name(variants[i])};
    return out;
}

// Exact, case-sensitive name lookups.
std::optional<ClassicalSignatureAlgorithm> classical_signature_algorithm_from_name(std::string_view text) noexcept;
std::optional<PqcSignatureAlgorithm> pqc_signature_algorithm_from_name(std::string_view text) noexcept;
std::optional<SignatureMode> signature_mode_from_name(std::string_view text) noexcept;

}  // namespace crypto
