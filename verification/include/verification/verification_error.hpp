// The one error type of the verification core. Every check that fails
// reports the IntegrityError case with a sentence of its own; the other
// cases complete the vocabulary of callers that fetch, cache and compare
// verification material, and wrap the crypto and keyring errors whole.
//
//   VerificationError e = IntegrityError{"JCS canonicalization failed: x"};
//   e.message();  // "Integrity check error: JCS canonicalization failed: x"
//
// A value: each case owns its text or the error it wraps. Safe from any thread
// like any value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include "common/export.hpp"

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "common/error_cases.hpp"
#include "crypto/crypto_error.hpp"
#include "keyring/error.hpp"
#include "verification/integrity_error.hpp"

namespace verification {

namespace verification_error {

struct SourcesDisagree {
  static constexpr VerificationErrorKind kind = VerificationErrorKind::SourcesDisagree;
  std::string message() const { return "Verification sources disagree"; }
};
struct NoSourcesReachable {
  static constexpr VerificationErrorKind kind = VerificationErrorKind::NoSourcesReachable;
  std::string message() const { return "No verification sources reachable"; }
};
// "Signature verification failed: {detail}"
struct SignatureVerificationFailed {
  static constexpr VerificationErrorKind kind = VerificationErrorKind::SignatureVerificationFailed;
  std::string detail;
  std::string message() const;
};
// "Hardware attestation failed: {detail}"
struct HardwareAttestationFailed {
  static constexpr VerificationErrorKind kind = VerificationErrorKind::HardwareAttestationFailed;
  std::string detail;
  std::string message() const;
};
// "DNS error: {detail}"
struct DnsError {
  static constexpr VerificationErrorKind kind = VerificationErrorKind::DnsError;
  std::string detail;
  std::string message() const;
};
// "HTTPS error: {detail}"
struct HttpsError {
  static constexpr VerificationErrorKind kind = VerificationErrorKind::HttpsError;
  std::string detail;
  std::string message() const;
};
// "Registry resource not found: {detail}"
struct RegistryNotFound {
  static constexpr VerificationErrorKind kind = VerificationErrorKind::RegistryNotFound;
  std::string detail;
  std::string message() const;
};
// "Registry rate-limited at {location} (retry after 30s)", "... (retry after unknown delay)"
struct RegistryRateLimited {
  static constexpr VerificationErrorKind kind = VerificationErrorKind::RegistryRateLimited;
  std::string location;
  std::optional<std::uint64_t> retry_after_secs;
  std::string message() const;
};
// "Cache error: {detail}"
struct CacheError {
  static constexpr VerificationErrorKind kind = VerificationErrorKind::CacheError;
  std::string detail;
  std::string message() const;
};
// "Rollback detected: saw revision {seen} but previously saw {previous}"
struct RollbackDetected {
  static constexpr VerificationErrorKind kind = VerificationErrorKind::RollbackDetected;
  std::uint64_t seen_revision = 0;
  std::uint64_t previous_revision = 0;
  std::string message() const;
};
// "Transport-epoch rollback for key_id {}: envelope epoch {} is below highest seen {}"
struct TransportEpochRollback {
  static constexpr VerificationErrorKind kind = VerificationErrorKind::TransportEpochRollback;
  std::string key_id;
  std::uint64_t envelope_epoch = 0;
  std::uint64_t highest_seen = 0;
  std::string message() const;
};
// "Configuration error: {detail}"
struct ConfigurationError {
  static constexpr VerificationErrorKind kind = VerificationErrorKind::ConfigurationError;
  std::string detail;
  std::string message() const;
};
using verification::IntegrityError;
// "Crypto error: {error}"
struct Crypto {
  static constexpr VerificationErrorKind kind = VerificationErrorKind::Crypto;
  crypto::CryptoError error;
  std::string message() const;
};
// "Keyring error: {error}"
struct Keyring {
  static constexpr VerificationErrorKind kind = VerificationErrorKind::Keyring;
  keyring::KeyringError error;
  std::string message() const;
};

}  // namespace verification_error

// Built from a CryptoError or a KeyringError too, which it wraps whole.
class VISTREL_EXPORT VerificationError
    : public common::ErrorCases<
          verification_error::SourcesDisagree, verification_error::NoSourcesReachable,
          verification_error::SignatureVerificationFailed, verification_error::HardwareAttestationFailed,
          verification_error::DnsError, verification_error::HttpsError, verification_error::RegistryNotFound,
          verification_error::RegistryRateLimited, verification_error::CacheError, verification_error::RollbackDetected,
          verification_error::TransportEpochRollback, verification_error::ConfigurationError,
          verification_error::IntegrityError, verification_error::Crypto, verification_error::Keyring> {
 public:
  using ErrorCases::ErrorCases;

  // The display text, e.g. "Rollback detected: saw revision 3 but previously saw 7".
  std::string message() const;
};

template <class T>
using VerificationResult = tl::expected<T, VerificationError>;

// An IntegrityError carrying `detail`, as an unexpected value.
inline tl::unexpected<VerificationError> integrity_error(std::string detail) {
  return tl::unexpected<VerificationError>(IntegrityError{std::move(detail)});
}

}  // namespace verification
