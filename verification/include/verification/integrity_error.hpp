// The failure of a verification check: a sentence made by the check that
// failed ("JCS canonicalization failed: invalid float value", "locale
// inclusion proof leaf_index 4 >= tree_size 4"). It is one case of the
// verification core's VerificationError, and the whole error of the checks
// that can fail no other way.
//
// A value that owns its sentence. Safe from any thread like any value.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace verification {

// VerificationError's kinds: each case's position in its list.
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

// "Integrity check error: {detail}"
struct IntegrityError {
  static constexpr VerificationErrorKind kind = VerificationErrorKind::IntegrityError;
  std::string detail;

  std::string message() const { return "Integrity check error: " + detail; }
  friend bool operator==(const IntegrityError&, const IntegrityError&) = default;
};

template <class T>
using CheckResult = tl::expected<T, IntegrityError>;

inline tl::unexpected<IntegrityError> integrity_failure(std::string detail) {
  return tl::unexpected<IntegrityError>(IntegrityError{std::move(detail)});
}

}  // namespace verification
