// ML-KEM-768 (FIPS 203): key generation, encapsulation, decapsulation and
// the input checks. Randomness is always an argument; callers draw it.
//
// Ownership: every function borrows its inputs for the call and returns keys,
// ciphertexts and secrets by value; a returned shared secret or key is the
// caller's to wipe (crypto::secure_wipe). Thread-safety: no state of their own,
// safe from any thread; the backend is one choice for the whole process
// (set_backend affects every thread's later calls; only tests and benchmarks
// change it).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "common/error_cases.hpp"

#include "crypto/simd_backend.hpp"

namespace crypto::mlkem768 {

inline constexpr std::size_t kEncapsulationKeySize = 1184;
inline constexpr std::size_t kDecapsulationKeySize = 2400;  // expanded form
inline constexpr std::size_t kCiphertextSize = 1088;
inline constexpr std::size_t kSharedSecretSize = 32;
inline constexpr std::size_t kSeedSize = 64;  // d || z
inline constexpr std::size_t kRandomSize = 32;

using EncapsulationKey = std::array<std::uint8_t, kEncapsulationKeySize>;
using DecapsulationKey = std::array<std::uint8_t, kDecapsulationKeySize>;
using Ciphertext = std::array<std::uint8_t, kCiphertextSize>;
using SharedSecret = std::array<std::uint8_t, kSharedSecretSize>;
using Seed = std::array<std::uint8_t, kSeedSize>;
using Bytes32 = std::span<const std::uint8_t, 32>;

struct KeyPair {
    EncapsulationKey encapsulation_key;
    DecapsulationKey decapsulation_key;
};

struct Encapsulation {
    SharedSecret shared_secret;
    Ciphertext ciphertext;
};

namespace error {
// Wrong length, or a coefficient not below q.
struct InvalidEncapsulationKey {
    static constexpr std::string_view kind = "invalid_encapsulation_key";
    std::size_t length = 0;
    std::string message() const;
};
// Wrong length, or the embedded H(ek) does not match.
struct InvalidDecapsulationKey {
    static constexpr std::string_view kind = "invalid_decapsulation_key";
    std::size_t length = 0;
    std::string message() const;
};
// "ML-KEM-768 ciphertext is {length} bytes, expected 1088"
struct InvalidCiphertext {
    static constexpr std::string_view kind = "invalid_ciphertext";
    std::size_t length = 0;
    std::string message() const;
};
// "ML-KEM-768 seed is {length} bytes, expected 64"
struct InvalidSeed {
    static constexpr std::string_view kind = "invalid_seed";
    std::size_t length = 0;
    std::string message() const;
};
}  // namespace error

// Cases hold only sizes, so building one never allocates (the entry points are noexcept).
class Error : public common::ErrorCases<error::InvalidEncapsulationKey, error::InvalidDecapsulationKey,
                                        error::InvalidCiphertext, error::InvalidSeed> {
public:
    using ErrorCases::ErrorCases;
    std::string message() const;
};

// The deterministic algorithms. encaps_internal expects a key that passed
// check_encapsulation_key; decaps_internal expects a checked key. A modified
// ciphertext yields the implicit-rejection secret, never an error.
KeyPair keygen_internal(Bytes32 d, Bytes32 z) noexcept;
Encapsulation encaps_internal(const EncapsulationKey& ek, Bytes32 m) noexcept;
SharedSecret decaps_internal(const DecapsulationKey& dk, const Ciphertext& ct) noexcept;

// Input checks: length and modulus for ek, length and hash for dk.
bool check_encapsulation_key(std::span<const std::uint8_t> ek) noexcept;
bool check_decapsulation_key(std::span<const std::uint8_t> dk) noexcept;

// Entry points for a system that keeps the decapsulation key as the 64-byte
// seed d || z and expands it when needed.
tl::expected<EncapsulationKey, Error> keygen_from_seed(std::span<const std::uint8_t> seed) noexcept;
tl::expected<Encapsulation, Error> encapsulate(std::span<const std::uint8_t> ek, Bytes32 m) noexcept;
tl::expected<SharedSecret, Error> decapsulate_from_seed(std::span<const std::uint8_t> seed,
                                                        std::span<const std::uint8_t> ct) noexcept;
// Decapsulation with an expanded key, after both input checks.
tl::expected<SharedSecret, Error> decapsulate(std::span<const std::uint8_t> dk,
                                              std::span<const std::uint8_t> ct) noexcept;

// Which code runs the polynomial arithmetic. `automatic` picks AVX2 when the
// CPU has it. Returns false, and changes nothing, when the CPU lacks it.
using Backend = SimdBackend;
bool set_backend(Backend backend) noexcept;
Backend backend() noexcept;

}  // namespace crypto::mlkem768
