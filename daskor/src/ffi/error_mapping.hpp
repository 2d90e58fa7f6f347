#pragma once
// How the engine's failures become Python exceptions: the one place that
// chooses classes and error codes.
//
// Coded domains (blob, read, derived, outbound, federation): the exception's
// one argument is the failure's code, ": " and the failure's own text, cut
// to 1,024 bytes ("federation_conflict: conflicts with existing row: ..."),
// so a host tells the kind by the first word and reads why; the text goes to
// the log too (WARN, target "daskor::ffi::python", the domain's message,
// fields error and kind). Each domain names the codes that raise
// RuntimeError (the backend failed); every other code is the caller's or the
// stored state's refusal and raises ValueError.
//
// Maintenance: the code's ending chooses the class (NotFound, Conflict,
// Transient, Permanent) and the failure's text is the message; nothing is
// logged here.
//
// Ingest: the pipeline's failure logs WARN "ingest rejected" (fields error,
// kind, detail) and raises RuntimeError for the system's failures (storage,
// signing), ValueError for refusals of the batch, with two arguments: the
// code, then the detail (or, for a failure without one, its text).
//
// Signature checks (verify_hybrid and the calls through the directory,
// verify_trace): a refused signature logs WARN "<operation> rejected" (fields
// error and kind) and raises ValueError with the code, ": " and the
// refusal's text ("verify_unknown_key: crypto: verify_unknown_key"); the caller's
// faults raise ValueError with their text, the canonical writer's refusal and
// the store's failures RuntimeError with their text.
//
// The local signer's failures log WARN "local signer error" and raise
// ValueError or RuntimeError with their text; construction's, the registries'
// and the JSON decoding's failures raise the class chosen for each case by
// its raise_error below.

#include <span>
#include <string>
#include <string_view>

#include "daskor/content/upload.hpp"
#include "daskor/engine/attestation_promotion.hpp"
#include "daskor/engine/calibration_bundles.hpp"
#include "daskor/engine/engine_cell.hpp"
#include "daskor/engine/federation_key_registration.hpp"
#include "daskor/engine/federation_signing.hpp"
#include "daskor/engine/json_argument.hpp"
#include "daskor/engine/local_signer.hpp"
#include "daskor/engine/ops/analytics.hpp"
#include "daskor/engine/ops/derived.hpp"
#include "daskor/engine/ops/keys.hpp"
#include "daskor/engine/ops/reads.hpp"
#include "daskor/engine/peer_arguments.hpp"
#include "daskor/engine/pqc_sweep.hpp"
#include "daskor/engine/registries.hpp"
#include "daskor/engine/signature_checks.hpp"
#include "daskor/engine/trace_writes.hpp"
#include "daskor/errors.hpp"
#include "daskor/outbound/outbound_row.hpp"
#include "daskor/read/statistics_records.hpp"
#include "daskor/service_errors.hpp"
#include "keyring/error.hpp"
#include "pyffi/exceptions.hpp"
#include "pyffi/result.hpp"

namespace daskor::ffi::python {

struct CodedDomain {
  std::string_view name;                            // "blob", as tests and docs name the domain
  std::string_view log_message;                     // "blob storage error"
  std::span<const std::string_view> codes;          // every code of the domain
  std::span<const std::string_view> runtime_codes;  // those raising RuntimeError
};

extern const CodedDomain kBlobDomain;
extern const CodedDomain kReadDomain;
extern const CodedDomain kDerivedDomain;
extern const CodedDomain kOutboundDomain;
extern const CodedDomain kFederationDomain;
// The five, in the order above.
std::span<const CodedDomain* const> coded_domains();

// "{code}: {reason}", the reason cut to the bound above: the one argument
// of an exception that names its code.
std::string coded_message(std::string_view code, std::string_view reason);

// A signature that verified without its ML-DSA-65 half where both are
// needed: ValueError "hybrid_verify_strict_required: ...".
tl::unexpected<pyffi::ErrorSet> raise_strict_required();

// Logs the failure and raises ValueError or RuntimeError with `code` and
// `display`.
tl::unexpected<pyffi::ErrorSet> raise_coded(const CodedDomain& domain, std::string_view code, std::string_view display);

tl::unexpected<pyffi::ErrorSet> raise_error(const FederationError& error);
tl::unexpected<pyffi::ErrorSet> raise_error(const BlobStorageError& error);
// A blob argument that does not decode: ValueError with its text.
tl::unexpected<pyffi::ErrorSet> raise_error(const content::UploadDecodeError& error);
// The trace reads and the statistics: a caller the directory could not
// resolve raises ValueError with the resolution text; the other failures are
// the read domain's codes (the statistics' text logged as "backend: ...").
tl::unexpected<pyffi::ErrorSet> raise_error(const daskor::ScopedReadError& error);
// The event page, which has no caller and no codes of its own: RuntimeError
// with its text.
tl::unexpected<pyffi::ErrorSet> raise_event_page_error(const daskor::ScopedReadError& error);
tl::unexpected<pyffi::ErrorSet> raise_error(const daskor::AnalyticsError& error);
// A statistics window that does not run forward: the read domain's invalid
// argument.
tl::unexpected<pyffi::ErrorSet> raise_error(const read::WindowError& error);
// Detection events and calibration bundles.
tl::unexpected<pyffi::ErrorSet> raise_error(const BackendError& error);
// The outbound queue: its error's kind is the code.
tl::unexpected<pyffi::ErrorSet> raise_error(const outbound::OutboundError& error);

// The class the maintenance mapping chooses for `code`.
const pyffi::ExceptionCell& maintenance_class(std::string_view code);
// Raises that class with `message` as its only argument.
tl::unexpected<pyffi::ErrorSet> raise_maintenance(std::string_view code, std::string_view message);

// A signer's failure (platform or post-quantum key): RuntimeError
// "<step>: <text>", or the text alone where no step is named.
tl::unexpected<pyffi::ErrorSet> raise_error(const keyring::KeyringError& error, std::string_view step = {});
tl::unexpected<pyffi::ErrorSet> raise_error(const engine::LocalSignerError& error);
// A federation row that only the local key may sign: no local key, or a row
// in another key's name, is ValueError; a failed post-quantum half goes as the
// local signer's failures do.
tl::unexpected<pyffi::ErrorSet> raise_error(const engine::FederationSigningError& error);
// ValueError with the request's fault.
tl::unexpected<pyffi::ErrorSet> raise_error(const engine::LocalKeyRequestError& error);
// ValueError with the argument's fault.
tl::unexpected<pyffi::ErrorSet> raise_error(const engine::PeerArgumentError& error);
// An engine without a local post-quantum key: ValueError with its text.
tl::unexpected<pyffi::ErrorSet> raise_error(const engine::PqcSweepError& error);
// The directory's failures as the federation domain's codes; a row of
// another key as the signing refusal's ValueError with its text.
tl::unexpected<pyffi::ErrorSet> raise_error(const engine::AttestationPromotionError& error);
tl::unexpected<pyffi::ErrorSet> raise_error(const engine::RegistryError& error);
tl::unexpected<pyffi::ErrorSet> raise_error(const engine::EngineOpenError& error);
// A closed engine is EngineClosed, a forked child's use EngineUsedAcrossFork.
tl::unexpected<pyffi::ErrorSet> raise_error(const engine::EngineUseError& error);

// The ingest pipeline's failure.
tl::unexpected<pyffi::ErrorSet> raise_error(const EngineError& error);
// The derived-column writes and verify_trace.
tl::unexpected<pyffi::ErrorSet> raise_error(const engine::TraceWriteError& error);
// The erasure of an agent's traces: RuntimeError with the store's text.
tl::unexpected<pyffi::ErrorSet> raise_error(const StoreError& error);
// `operation` names the check in the log ("verify_hybrid").
tl::unexpected<pyffi::ErrorSet> raise_error(const engine::SignatureCheckError& error, std::string_view operation);

// A hybrid verification that refused a signed record: logs WARN
// `log_message` and raises ValueError with the refusal's code
// ("verify_unknown_key" for a key the directory does not hold).
tl::unexpected<pyffi::ErrorSet> raise_refused_signature(const verification::HybridVerifyError& error,
                                                        std::string_view log_message);
// The signed puts of calibration bundles and detection events: a refused
// signature (logged as "<operation>: hybrid verify rejected"), a signature
// the strict policy needs whole ("hybrid_verify_strict_required") or the
// derived domain's failure.
tl::unexpected<pyffi::ErrorSet> raise_error(const engine::CalibrationPutError& error);
tl::unexpected<pyffi::ErrorSet> raise_error(std::string_view operation, const derived::SignedPutError& error);

// An accord key that is refused (not a key, a bad expiry) raises ValueError,
// a storage failure RuntimeError, each with its text.
tl::unexpected<pyffi::ErrorSet> raise_error(const engine::ops::AccordKeyError& error);

// ValueError "<record_name> JSON decode: <detail>".
tl::unexpected<pyffi::ErrorSet> raise_error(const engine::JsonArgumentRefused& error);
tl::unexpected<pyffi::ErrorSet> raise_json_decode_error(std::string_view record_name, std::string_view detail);

}  // namespace daskor::ffi::python
