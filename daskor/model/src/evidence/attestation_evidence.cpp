#include "daskor/evidence/attestation_evidence.hpp"

#include <fmt/format.h>

namespace daskor::evidence {

common::json::Result<AttestationEvidence> read_attestation_evidence(const common::json::Value& value) {
  return common::json::from_value<AttestationEvidence>(value);
}

std::string_view hardware_type_name(const PlatformAttestation& platform) noexcept {
  switch (platform.index()) {
    case 0: return std::get<AndroidAttestation>(platform).strongbox_backed ? "AndroidStrongbox" : "AndroidKeystore";
    case 1: return "IosSecureEnclave";
    case 2: return std::get<TpmAttestation>(platform).discrete ? "TpmDiscrete" : "TpmFirmware";
    default: return "SoftwareOnly";
  }
}

std::vector<std::string> missing_evidence_items(const PlatformAttestation& platform) {
  std::vector<std::string> missing;
  if (const auto* android = std::get_if<AndroidAttestation>(&platform)) {
    if (android->key_attestation_chain.empty()) missing.emplace_back("key_attestation_chain");
    if (!android->play_integrity_token) missing.emplace_back("play_integrity_token");
  } else if (const auto* ios = std::get_if<IosAttestation>(&platform)) {
    if (!ios->secure_enclave) missing.emplace_back("secure_enclave");
    if (!ios->app_attest) missing.emplace_back("app_attest");
    if (!ios->device_check_token) missing.emplace_back("device_check_token");
  } else if (const auto* tpm = std::get_if<TpmAttestation>(&platform)) {
    if (!tpm->quote) missing.emplace_back("quote");
    if (!tpm->ek_cert) missing.emplace_back("ek_cert");
    if (!tpm->ak_public_key) missing.emplace_back("ak_public_key");
    if (tpm->manufacturer.empty()) missing.emplace_back("manufacturer");
    if (tpm->quote && (!tpm->quote->pcr_values || tpm->quote->pcr_values->empty())) missing.emplace_back("pcr_values");
  } else {
    missing.emplace_back("software_only_not_accepted");
  }
  return missing;
}

EvidencePolicy EvidencePolicy::default_policy() {
  EvidencePolicy policy;
  policy.accepted_hardware_types = {"AndroidKeystore", "AndroidStrongbox", "IosSecureEnclave", "MacOsSecureEnclave",
                                    "TpmDiscrete",     "TpmFirmware",      "IntelSgx",         "AwsCloudHsm",
                                    "AzureHsm",        "GcpCloudHsm",      "YubiHsm"};
  return policy;
}

tl::expected<void, FederationError> validate_attestation_evidence(const EvidencePolicy& policy, std::string_view key_id,
                                                                  const common::json::Value* evidence,
                                                                  common::UtcTime now) {
  using Required = FederationError::AttestationEvidenceRequired;
  if (evidence == nullptr) return tl::unexpected(Required{std::string(key_id), "missing"});
  if (evidence->is_null()) return tl::unexpected(Required{std::string(key_id), "null"});
  auto read = read_attestation_evidence(*evidence);
  if (!read) {
    return tl::unexpected(Required{std::string(key_id), fmt::format("malformed: {}", read.error())});
  }

  const std::string type(hardware_type_name(read->platform_attestation));
  if (!policy.accepted_hardware_types.contains(type)) {
    // The set keeps the names in byte order, as the message lists them.
    return tl::unexpected(FederationError::HardwareTypeNotAccepted{
        type, {policy.accepted_hardware_types.begin(), policy.accepted_hardware_types.end()}});
  }
  if (auto missing = missing_evidence_items(read->platform_attestation); !missing.empty()) {
    return tl::unexpected(FederationError::AttestationEvidenceIncomplete{type, std::move(missing)});
  }

  const auto age = now > read->nonce_captured_at ? now - read->nonce_captured_at : std::chrono::nanoseconds(0);
  if (age > policy.max_age + policy.max_age_subsec) {
    return tl::unexpected(FederationError::AttestationEvidenceStale{
        read->nonce_captured_at, static_cast<std::uint64_t>(policy.max_age.count())});
  }
  return {};
}

}  // namespace daskor::evidence
