#include "verification/verification_error.hpp"

#include "common/overloaded.hpp"

#include <ostream>

namespace verification {

std::string VerificationError::message() const {
  using namespace verification_error;
  return std::visit(
      common::Overloaded{
          [](const SourcesDisagree&) -> std::string { return "Verification sources disagree"; },
          [](const NoSourcesReachable&) -> std::string { return "No verification sources reachable"; },
          [](const SignatureVerificationFailed& e) {
            return fmt::format("Signature verification failed: {}", e.detail);
          },
          [](const HardwareAttestationFailed& e) {
            return fmt::format("Hardware attestation failed: {}", e.detail);
          },
          [](const DnsError& e) { return fmt::format("DNS error: {}", e.detail); },
          [](const HttpsError& e) { return fmt::format("HTTPS error: {}", e.detail); },
          [](const RegistryNotFound& e) { return fmt::format("Registry resource not found: {}", e.detail); },
          [](const RegistryRateLimited& e) {
            if (!e.retry_after_secs)
              return fmt::format("Registry rate-limited at {} (retry after unknown delay)", e.location);
            return fmt::format("Registry rate-limited at {} (retry after {}s)", e.location, *e.retry_after_secs);
          },
          [](const CacheError& e) { return fmt::format("Cache error: {}", e.detail); },
          [](const RollbackDetected& e) {
            return fmt::format("Rollback detected: saw revision {} but previously saw {}", e.seen_revision,
                               e.previous_revision);
          },
          [](const TransportEpochRollback& e) {
            return fmt::format(
                "Transport-epoch rollback for key_id {}: envelope epoch {} is below highest seen {}", e.key_id,
                e.envelope_epoch, e.highest_seen);
          },
          [](const ConfigurationError& e) { return fmt::format("Configuration error: {}", e.detail); },
          [](const IntegrityError& e) { return e.message(); },
          [](const Crypto& e) { return fmt::format("Crypto error: {}", e.error.message()); },
          [](const Keyring& e) { return fmt::format("Keyring error: {}", e.error.message()); },
      },
      value());
}

std::string to_string(const VerificationError& error) { return error.message(); }

std::ostream& operator<<(std::ostream& out, const VerificationError& error) { return out << error.message(); }

}  // namespace verification
