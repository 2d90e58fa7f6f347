// The one error type of the verification core. Every check that fails
// reports the IntegrityError case with a sentence of its own; the other
// cases complete the vocabulary of callers that fetch, cache and compare
// verification material, and wrap the crypto and keyring errors whole.
//
//   VerificationError e = IntegrityError{"JCS canonicalization failed: x"};
//   e.message();  // "Integrity check error: JCS canonicalization failed: x"
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "crypto/crypto_error.hpp"
#include "crypto/variant_error.hpp"
#include "keyring/error.hpp"
#include "verification/integrity_error.hpp"

namespace verification {

namespace verification_error {

struct SourcesDisagree {};
struct NoSourcesReachable {};
struct SignatureVerificationFailed { std::string detail; };
struct HardwareAttestationFailed { std::string detail; };
struct DnsError { std::string detail; };
struct HttpsError { std::string detail; };
struct RegistryNotFound { std::string detail; };
struct RegistryRateLimited {
  std::string location;
  std::optional<std::uint64_t> retry_after_secs;
};
struct CacheError { std::string detail; };
struct RollbackDetected {
  std::uint64_t seen_revision = 0;
  std::uint64_t previous_revision = 0;
};
struct TransportEpochRollback {
  std::string key_id;
  std::uint64_t envelope_epoch = 0;
  std::uint64_t highest_seen = 0;
};
struct ConfigurationError { std::string detail; };
using verification::IntegrityError;
struct Crypto { crypto::CryptoError error; };
struct Keyring { keyring::KeyringError error; };

}  // namespace verification_error

// VerificationError's case positions, in declaration order.
enum class VerificationErrorKind : std::uint8_t {
  SourcesDisagree,
  NoSourcesReachable,
  SignatureVerificationFailed,
  HardwareAttestationFailed,
  DnsError,
  HttpsError,
  RegistryNotFound,
  RegistryRateLimited,
  CacheError,
  RollbackDetected,
  TransportEpochRollback,
  ConfigurationError,
  IntegrityError,
  Crypto,
  Keyring,
};

class VerificationError
    : public crypto::VariantError<
      VerificationErrorKind,
      verification_error::SourcesDisagree, verification_error::NoSourcesReachable,
      verification_error::SignatureVerificationFailed, verification_error::HardwareAttestationFailed,
      verification_error::DnsError, verification_error::HttpsError, verification_error::RegistryNotFound,
      verification_error::RegistryRateLimited, verification_error::CacheError,
      verification_error::RollbackDetected, verification_error::TransportEpochRollback,
      verification_error::ConfigurationError, verification_error::IntegrityError,
      verification_error::Crypto, verification_error::Keyring> {
 public:
  using VariantError::VariantError;  // implicit from a case
  // The wrapped errors, whole.
  VerificationError(crypto::CryptoError e) : VariantError(verification_error::Crypto{std::move(e)}) {}  // NOLINT
  VerificationError(keyring::KeyringError e)  // NOLINT: implicit by design
      : VariantError(verification_error::Keyring{std::move(e)}) {}

  // The display text, e.g. "Rollback detected: saw revision 3 but previously saw 7".
  std::string message() const;

  friend bool operator==(const VerificationError& a, const VerificationError& b) {
    return a.kind() == b.kind() && a.message() == b.message();
  }
};

std::string to_string(const VerificationError& error);
std::ostream& operator<<(std::ostream& out, const VerificationError& error);

template <class T>
using VerificationResult = tl::expected<T, VerificationError>;

// An IntegrityError carrying `detail`, as an unexpected value.
inline tl::unexpected<VerificationError> integrity_error(std::string detail) {
  return tl::unexpected<VerificationError>(IntegrityError{std::move(detail)});
}

}  // namespace verification

template <>
struct fmt::formatter<verification::VerificationError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const verification::VerificationError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
