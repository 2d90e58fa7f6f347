#include "error_mapping.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "common/log.hpp"
#include "exceptions.hpp"

namespace daskor::ffi::python {

namespace {

constexpr std::string_view kLogTarget = "daskor::ffi::python";

constexpr std::string_view kBlobCodes[] = {
    "blob_hash_mismatch",           "blob_inline_size_exceeded",   "blob_invalid_argument",
    "blob_attestation_emission_failed", "blob_trust_below_threshold", "blob_hash_matched_known_bad",
    "blob_range_not_satisfiable",   "blob_range_spans_external_chunk", "blob_not_granted",
    "blob_not_held",                "blob_backend",
};
constexpr std::string_view kBlobRuntimeCodes[] = {"blob_backend"};

constexpr std::string_view kReadCodes[] = {"read_invalid_argument", "read_invalid_cursor", "read_backend",
                                           "read_scope_refused"};
constexpr std::string_view kReadRuntimeCodes[] = {"read_backend"};

constexpr std::string_view kDerivedCodes[] = {"derived_invalid_argument", "derived_conflict",
                                              "derived_calibration_version_not_found", "derived_backend",
                                              "derived_not_implemented"};
constexpr std::string_view kDerivedRuntimeCodes[] = {"derived_backend", "derived_not_implemented"};

constexpr std::string_view kOutboundCodes[] = {"outbound_invalid_argument", "outbound_not_found",
                                               "outbound_invalid_transition", "outbound_backend"};
constexpr std::string_view kOutboundRuntimeCodes[] = {"outbound_backend"};

constexpr std::string_view kFederationCodes[] = {
    "federation_invalid_argument",
    "federation_signature_invalid",
    "federation_rate_limited",
    "federation_conflict",
    "federation_accord_dimension_requires_accord_holder",
    "federation_dimension_rejected",
    "federation_reserved_prefix_emitter_mismatch",
    "federation_envelope_schema_violation",
    "federation_accord_holder_requires_attestation_evidence",
    "federation_hardware_type_not_accepted",
    "federation_attestation_evidence_incomplete",
    "federation_attestation_evidence_stale",
    "federation_peer_not_found",
    "federation_hard_remove_with_active_attestations",
    "federation_trust_below_threshold",
    "federation_cohort_scope_rejected",
    "federation_region_rejected",
    "federation_revocation_rollback",
    "federation_device_class_rejected",
    "federation_consensus_protocol_malformed",
    "federation_write_scope_refused",
    "federation_clock_skew_violation",
    "federation_payment_processor_identifier",
    "federation_operational_authority",
    "federation_partner_record_rollback",
    "federation_set_semantics_unsorted",
    "federation_backend",
};
constexpr std::string_view kFederationRuntimeCodes[] = {"federation_rate_limited", "federation_backend"};

// The substrate modules whose codes the maintenance mapping classifies, with
// the endings it recognises for each.
struct MaintenancePrefixes {
  std::span<const std::string_view> prefixes;
  bool not_found;
  bool conflict;
  bool backend;
};
constexpr std::string_view kFullPrefixes[] = {
    "audit",          "tasks",           "secrets",          "tickets",           "wa_cert",
    "incident",       "thoughts",        "sequence",         "halvick",           "brakkel",
    "occurrence",     "correlations",    "scheduled_tasks",  "deferral_reports",  "legacy_migration",
    "maintenance_locks", "feedback_mappings", "creation_ceremonies", "continuity_awareness",
    "service_token_revocation",
};
constexpr std::string_view kTelemetryPrefix[] = {"telemetry"};
constexpr std::string_view kMaintenancePrefix[] = {"maintenance"};
constexpr MaintenancePrefixes kMaintenanceTable[] = {
    {kFullPrefixes, true, true, true},
    {kTelemetryPrefix, true, false, true},
    {kMaintenancePrefix, false, false, true},
};

bool contains(std::span<const std::string_view> list, std::string_view code) {
  return std::find(list.begin(), list.end(), code) != list.end();
}

// `display()` gives the failure's text; it is called only when the log wants
// it, so a refused call costs the code and nothing more.
template <class Display>
tl::unexpected<pyffi::ErrorSet> raise_in_domain(const CodedDomain& domain, std::string_view code, Display&& display) {
  VLOG_WARN(kLogTarget, {{"error", display()}, {"kind", code}}, "{}", domain.log_message);
  PyObject* type = contains(domain.runtime_codes, code) ? PyExc_RuntimeError : PyExc_ValueError;
  return pyffi::raise(type, code);
}

}  // namespace

const CodedDomain kBlobDomain{"blob", "blob storage error", kBlobCodes, kBlobRuntimeCodes};
const CodedDomain kReadDomain{"read", "read error", kReadCodes, kReadRuntimeCodes};
const CodedDomain kDerivedDomain{"derived", "derived error", kDerivedCodes, kDerivedRuntimeCodes};
const CodedDomain kOutboundDomain{"outbound", "outbound error", kOutboundCodes, kOutboundRuntimeCodes};
const CodedDomain kFederationDomain{"federation", "federation error", kFederationCodes, kFederationRuntimeCodes};

std::span<const CodedDomain* const> coded_domains() {
  static const CodedDomain* const domains[] = {&kBlobDomain, &kReadDomain, &kDerivedDomain, &kOutboundDomain,
                                               &kFederationDomain};
  return domains;
}

tl::unexpected<pyffi::ErrorSet> raise_coded(const CodedDomain& domain, std::string_view code,
                                           std::string_view display) {
  return raise_in_domain(domain, code, [&] { return display; });
}

tl::unexpected<pyffi::ErrorSet> raise_error(const FederationError& error) {
  return raise_in_domain(kFederationDomain, error.kind(), [&] { return error.message(); });
}

tl::unexpected<pyffi::ErrorSet> raise_error(const BlobStorageError& error) {
  return raise_in_domain(kBlobDomain, error.kind(), [&] { return error.message(); });
}

tl::unexpected<pyffi::ErrorSet> raise_error(const BackendError& error) {
  // The codes of the derived domain, case by case.
  static constexpr std::string_view kCaseCodes[] = {"derived_invalid_argument", "derived_conflict",
                                                    "derived_calibration_version_not_found", "derived_backend",
                                                    "derived_not_implemented"};
  static_assert(std::size(kCaseCodes) == std::variant_size_v<BackendError::Variant>);
  return raise_in_domain(kDerivedDomain, kCaseCodes[error.index()], [&] { return error.message(); });
}

const pyffi::ExceptionCell& maintenance_class(std::string_view code) {
  for (const auto& row : kMaintenanceTable) {
    for (std::string_view prefix : row.prefixes) {
      if (!code.starts_with(prefix) || code.size() == prefix.size() || code[prefix.size()] != '_') continue;
      const std::string_view ending = code.substr(prefix.size());
      if (row.not_found && ending == "_not_found") return not_found();
      if (row.conflict && ending == "_conflict") return conflict();
      if (row.backend && ending == "_backend") return transient();
    }
  }
  return permanent();
}

tl::unexpected<pyffi::ErrorSet> raise_maintenance(std::string_view code, std::string_view message) {
  return maintenance_class(code).raise(message);
}

tl::unexpected<pyffi::ErrorSet> raise_error(const engine::LocalSignerError& error) {
  const std::string text = error.message();
  VLOG_WARN(kLogTarget, {{"error", text}}, "local signer error");
  const bool callers_fault = error.is<engine::LocalSignerError::SeedWrongLength>() ||
                             error.is<engine::LocalSignerError::PqcUnpaired>() ||
                             error.is<engine::LocalSignerError::PqcNotConfigured>();
  return pyffi::raise(callers_fault ? PyExc_ValueError : PyExc_RuntimeError, text);
}

tl::unexpected<pyffi::ErrorSet> raise_error(const engine::RegistryError& error) {
  using R = engine::RegistryError;
  if (error.is<R::EngineClosed>()) return engine_closed().raise(error.message());
  const bool runtime = error.is<R::ConsumersFull>() || error.is<R::SubscriptionsFull>() ||
                       error.is<R::ConsumersStillRegistered>();
  return pyffi::raise(runtime ? PyExc_RuntimeError : PyExc_ValueError, error.message());
}

tl::unexpected<pyffi::ErrorSet> raise_error(const engine::EngineOpenError& error) {
  using E = engine::EngineOpenError;
  if (const auto* local = error.get_if<E::LocalSigner>()) return raise_error(local->error);
  if (error.is<E::ConfigMismatch>()) return engine_config_mismatch().raise(error.message());
  const bool callers_fault =
      error.is<E::UnrecognizedDsn>() || error.is<E::LocalKeyUnpaired>() || error.is<E::LocalPqcWithoutLocalKey>();
  return pyffi::raise(callers_fault ? PyExc_ValueError : PyExc_RuntimeError, error.message());
}

tl::unexpected<pyffi::ErrorSet> raise_json_decode_error(std::string_view record_name, std::string_view detail) {
  return pyffi::raise(PyExc_ValueError, fmt::format("{} JSON decode: {}", record_name, detail));
}

}  // namespace daskor::ffi::python
