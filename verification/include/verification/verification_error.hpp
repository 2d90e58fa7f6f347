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

class VerificationError {
 public:
  using Variant = std::variant<
      verification_error::SourcesDisagree, verification_error::NoSourcesReachable,
      verification_error::SignatureVerificationFailed, verification_error::HardwareAttestationFailed,
      verification_error::DnsError, verification_error::HttpsError, verification_error::RegistryNotFound,
      verification_error::RegistryRateLimited, verification_error::CacheError,
      verification_error::RollbackDetected, verification_error::TransportEpochRollback,
      verification_error::ConfigurationError, verification_error::IntegrityError,
      verification_error::Crypto, verification_error::Keyring>;

  // Case positions, in declaration order.
  enum class Kind : std::uint8_t {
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

  template <class C>
    requires(std::is_constructible_v<Variant, C &&> &&
             !std::is_same_v<std::remove_cvref_t<C>, VerificationError> &&
             !std::is_same_v<std::remove_cvref_t<C>, crypto::CryptoError> &&
             !std::is_same_v<std::remove_cvref_t<C>, keyring::KeyringError>)
  VerificationError(C&& c) : value_(std::forward<C>(c)) {}  // NOLINT: implicit from a case
  // The wrapped errors, whole.
  VerificationError(crypto::CryptoError e) : value_(verification_error::Crypto{std::move(e)}) {}  // NOLINT
  VerificationError(keyring::KeyringError e)  // NOLINT: implicit by design
      : value_(verification_error::Keyring{std::move(e)}) {}

  Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }
  const Variant& value() const noexcept { return value_; }
  template <class C>
  bool is() const noexcept { return std::holds_alternative<C>(value_); }
  template <class C>
  const C* get_if() const noexcept { return std::get_if<C>(&value_); }

  // The display text, e.g. "Rollback detected: saw revision 3 but previously saw 7".
  std::string message() const;

  friend bool operator==(const VerificationError& a, const VerificationError& b) {
    return a.kind() == b.kind() && a.message() == b.message();
  }

 private:
  Variant value_;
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
