/*
 * Maps text to signature algorithm and mode values by searching tables of variants and comparing
 * each one's name() with the text, so parsing follows the spelling that name() gives.
 */
#include "crypto/hybrid_signature_algorithms.hpp"

namespace crypto {

namespace {

// Linear search for an exact match; unknown or differently cased text gives nullopt.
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
