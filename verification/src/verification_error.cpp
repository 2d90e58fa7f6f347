/*
 * Turns each verification error case into one line of text, a fixed prefix followed by the case's
 * own fields. VerificationError::message hands over to the case it holds through
 * common::case_message.
 */
#include "verification/verification_error.hpp"

namespace verification {

std::string VerificationError::message() const { return common::case_message(*this); }

namespace verification_error {

std::string SignatureVerificationFailed::message() const {
  return fmt::format("Signature verification failed: {}", detail);
}

std::string HardwareAttestationFailed::message() const {
  return fmt::format("Hardware attestation failed: {}", detail);
}

std::string DnsError::message() const { return fmt::format("DNS error: {}", detail); }

std::string HttpsError::message() const { return fmt::format("HTTPS error: {}", detail); }

std::string RegistryNotFound::message() const { return fmt::format("Registry resource not found: {}", detail); }

std::string RegistryRateLimited::message() const {
  // The delay is optional and must be tested before it is dereferenced below. A present delay of 0
  // still prints as "retry after 0s".
  if (!retry_after_secs) return fmt::format("Registry rate-limited at {} (retry after unknown delay)", location);
  return fmt::format("Registry rate-limited at {} (retry after {}s)", location, *retry_after_secs);
}

std::string CacheError::message() const { return fmt::format("Cache error: {}", detail); }

std::string RollbackDetected::message() const {
  // The revision just seen comes first and the earlier one second, as in "saw revision 4 but
  // previously saw 7".
  return fmt::format("Rollback detected: saw revision {} but previously saw {}", seen_revision, previous_revision);
}

std::string TransportEpochRollback::message() const {
  return fmt::format("Transport-epoch rollback for key_id {}: envelope epoch {} is below highest seen {}", key_id,
                     envelope_epoch, highest_seen);
}

std::string ConfigurationError::message() const { return fmt::format("Configuration error: {}", detail); }

// The nested error formats itself, so its own prefix follows this one.
std::string Crypto::message() const { return fmt::format("Crypto error: {}", error.message()); }

std::string Keyring::message() const { return fmt::format("Keyring error: {}", error.message()); }

}  // namespace verification_error

}  // namespace verification
