/*
 * Turns a C++ failure value into a pending Python exception and returns the marker that tells the
 * caller one is set. The raise_error overloads choose a class by the failure's case, and a failure
 * that wraps another is handed to the overload for the inner one. Coded domains meet in
 * raise_in_domain, which logs the whole text and raises the code with a bounded text; refused
 * signatures meet in raise_refused_signature. Maintenance codes are classified by prefix and
 * ending instead. Raising touches interpreter state, so callers must hold the interpreter lock.
 */
#include "error_mapping.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "common/display_text.hpp"
#include "common/log.hpp"
#include "common/overloaded.hpp"
#include "daskor/rules/verify_refusal.hpp"
#include "exceptions.hpp"
#include "pyffi/convert.hpp"
#include "pyffi/errors.hpp"

namespace daskor::ffi::python {

namespace {

constexpr std::string_view kLogTarget = "daskor::ffi::python";

// The blob and federation codes are their errors' kinds; the read and outbound
// domains have no error type below this layer, so their codes are listed here.
constexpr auto kBlobCodes = BlobStorageError::all_kinds();
constexpr std::string_view kBlobRuntimeCodes[] = {BlobStorageError::Backend::kind};

// The CodedDomain objects below hold spans, not copies, so these arrays need static storage.
// Raising consults only the runtime list: a code missing from the full list still raises, as
// ValueError.
constexpr std::string_view kReadCodes[] = {"read_invalid_argument", "read_invalid_cursor", "read_backend",
                                           "read_scope_refused"};
constexpr std::string_view kReadRuntimeCodes[] = {"read_backend"};

// The derived domain's code of each BackendError case; a case without one does
// not compile.
template <class Case>
struct DerivedCode;
template <>
struct DerivedCode<BackendError::InvalidArgument> {
  static constexpr std::string_view code = "derived_invalid_argument";
};
template <>
struct DerivedCode<BackendError::Conflict> {
  static constexpr std::string_view code = "derived_conflict";
};
template <>
struct DerivedCode<BackendError::CalibrationVersionNotFound> {
  static constexpr std::string_view code = "derived_calibration_version_not_found";
};
template <>
struct DerivedCode<BackendError::Backend> {
  static constexpr std::string_view code = "derived_backend";
};
template <>
struct DerivedCode<BackendError::NotImplemented> {
  static constexpr std::string_view code = "derived_not_implemented";
};

// The type_identity argument is only a tag from which the cases are deduced, so no variant is
// built. The array follows the variant's order, and a new case changes its size by itself.
template <class... Cases>
constexpr std::array<std::string_view, sizeof...(Cases)> derived_codes(std::type_identity<std::variant<Cases...>>) {
  return {DerivedCode<Cases>::code...};
}
constexpr auto kDerivedCodes = derived_codes(std::type_identity<BackendError::Variant>{});
// NotImplemented stands beside Backend, so "derived_not_implemented" raises RuntimeError while
// "derived_conflict" raises ValueError.
constexpr std::string_view kDerivedRuntimeCodes[] = {DerivedCode<BackendError::Backend>::code,
                                                     DerivedCode<BackendError::NotImplemented>::code};

constexpr std::string_view kOutboundCodes[] = {"outbound_invalid_argument", "outbound_not_found",
                                               "outbound_invalid_transition", "outbound_backend"};
constexpr std::string_view kOutboundRuntimeCodes[] = {"outbound_backend"};

constexpr auto kFederationCodes = FederationError::all_kinds();
// A rate limit raises RuntimeError as a backend failure does, although the caller's arguments were
// not refused.
constexpr std::string_view kFederationRuntimeCodes[] = {FederationError::RateLimited::kind,
                                                        FederationError::Backend::kind};

// The substrate modules whose codes the maintenance mapping classifies, with
// the endings it recognises for each.
struct MaintenancePrefixes {
  // Written without the trailing underscore, which maintenance_class checks for itself.
  std::span<const std::string_view> prefixes;
  // Each flag switches on one ending for every prefix of the row; an ending that is switched off
  // falls through to Permanent.
  bool not_found;
  bool conflict;
  bool backend;
};
// Order does not matter, because the whole rest of the code must equal an ending.
// "maintenance_locks_not_found" matches here with the ending "_not_found"; against the prefix
// "maintenance" the rest would be "_locks_not_found", which matches nothing.
constexpr std::string_view kFullPrefixes[] = {
    "audit",
    "tasks",
    "secrets",
    "tickets",
    "wa_cert",
    "incident",
    "thoughts",
    "sequence",
    "halvick",
    "brakkel",
    "occurrence",
    "correlations",
    "scheduled_tasks",
    "deferral_reports",
    "legacy_migration",
    "maintenance_locks",
    "feedback_mappings",
    "creation_ceremonies",
    "continuity_awareness",
    "service_token_revocation",
};
constexpr std::string_view kTelemetryPrefix[] = {"telemetry"};
constexpr std::string_view kMaintenancePrefix[] = {"maintenance"};
// By these flags "telemetry_not_found" is NotFound but "telemetry_conflict" is Permanent, and of
// the plain "maintenance" codes only "maintenance_backend" leaves Permanent.
constexpr MaintenancePrefixes kMaintenanceTable[] = {
    {kFullPrefixes, true, true, true},
    {kTelemetryPrefix, true, false, true},
    {kMaintenancePrefix, false, false, true},
};

// How much of a failure's own text an exception repeats after its code: a
// database's or a record's words, never a flood.
constexpr std::size_t kReasonLimit = 1024;

bool contains(std::span<const std::string_view> list, std::string_view code) {
  return std::find(list.begin(), list.end(), code) != list.end();
}

// `display()` gives the failure's text: the log's field, and the reason the
// exception gives after its code.
template <class Display>
tl::unexpected<pyffi::ErrorSet> raise_in_domain(const CodedDomain& domain, std::string_view code, Display&& display) {
  // Copied into a string of its own because display() may return a view or a temporary, and the
  // text is used twice below.
  const std::string text(display());
  // The log gets the text at full length; only the exception's copy is cut. The domain's message
  // is passed as an argument, so braces in it are not read as format fields.
  VLOG_WARN(kLogTarget, {{"error", text}, {"kind", code}}, "{}", domain.log_message);
  // ValueError is the default, so a new code for a failing backend must be added to the domain's
  // runtime list to raise RuntimeError.
  PyObject* type = contains(domain.runtime_codes, code) ? PyExc_RuntimeError : PyExc_ValueError;
  return pyffi::raise(type, coded_message(code, text));
}

}  // namespace

// The limit covers the reason alone. The code and the separator come on top of it, so the code is
// never cut.
std::string coded_message(std::string_view code, std::string_view reason) {
  return fmt::format("{}: {}", code, common::clipped_echo(reason, kReasonLimit));
}

// The extern declarations in the header give these const objects external linkage; without them
// each would be private to this translation unit.
const CodedDomain kBlobDomain{"blob", "blob storage error", kBlobCodes, kBlobRuntimeCodes};
const CodedDomain kReadDomain{"read", "read error", kReadCodes, kReadRuntimeCodes};
const CodedDomain kDerivedDomain{"derived", "derived error", kDerivedCodes, kDerivedRuntimeCodes};
const CodedDomain kOutboundDomain{"outbound", "outbound error", kOutboundCodes, kOutboundRuntimeCodes};
const CodedDomain kFederationDomain{"federation", "federation error", kFederationCodes, kFederationRuntimeCodes};

std::span<const CodedDomain* const> coded_domains() {
  // Static, because the returned span points into the array after the call has ended.
  static const CodedDomain* const domains[] = {&kBlobDomain, &kReadDomain, &kDerivedDomain, &kOutboundDomain,
                                               &kFederationDomain};
  return domains;
}

tl::unexpected<pyffi::ErrorSet> raise_coded(const CodedDomain& domain, std::string_view code,
                                            std::string_view display) {
  // The lambda captures by reference, which holds because raise_in_domain calls it before
  // returning.
  return raise_in_domain(domain, code, [&] { return display; });
}

// A refused text leaves before the domain path, so it carries no code and writes no log line. The
// remaining kinds go through the federation domain.
tl::unexpected<pyffi::ErrorSet> raise_error(const FederationError& error) {
  // Said as the engine's own arguments are refused: the text names the member.
  if (error.is<FederationError::TextRefused>()) return pyffi::raise(PyExc_ValueError, error.message());
  return raise_in_domain(kFederationDomain, error.kind(), [&] { return error.message(); });
}

tl::unexpected<pyffi::ErrorSet> raise_error(const BlobStorageError& error) {
  return raise_in_domain(kBlobDomain, error.kind(), [&] { return error.message(); });
}

tl::unexpected<pyffi::ErrorSet> raise_error(const content::UploadDecodeError& error) {
  return pyffi::raise(PyExc_ValueError, error.message());
}

tl::unexpected<pyffi::ErrorSet> raise_error(const daskor::ScopedReadError& error) {
  // Tested first, since the read domain would put a code in front of the resolution text and log
  // it.
  if (error.is<daskor::ScopedReadError::AdmissionFailed>()) return pyffi::raise(PyExc_ValueError, error.message());
  return raise_in_domain(kReadDomain, error.kind(), [&] { return error.message(); });
}

// Has its own name because it takes the same type as the overload above but ignores the case: even
// an invalid argument becomes RuntimeError here, with no code and no log line.
tl::unexpected<pyffi::ErrorSet> raise_event_page_error(const daskor::ScopedReadError& error) {
  return pyffi::raise(PyExc_RuntimeError, error.message());
}

tl::unexpected<pyffi::ErrorSet> raise_error(const daskor::AnalyticsError& error) {
  if (error.is<daskor::AnalyticsError::AdmissionFailed>()) return pyffi::raise(PyExc_ValueError, error.message());
  // The added word reaches both the log and the exception, so a failure of kind "read_backend"
  // reads "read_backend: backend: ..." in Python.
  return raise_in_domain(kReadDomain, error.kind(), [&] { return "backend: " + error.message(); });
}

tl::unexpected<pyffi::ErrorSet> raise_error(const read::WindowError& error) {
  // Rewrapped as a read error so that the code, the log line and the class come from the one read
  // path.
  return raise_error(daskor::ScopedReadError(ReadErrorCases::InvalidArgument{error.message()}));
}

tl::unexpected<pyffi::ErrorSet> raise_error(const BackendError& error) {
  // The visitor receives a const reference, so the qualifiers are stripped before the lookup;
  // DerivedCode is specialised for the bare case types only.
  const std::string_view code =
      error.visit([](const auto& c) { return DerivedCode<std::remove_cvref_t<decltype(c)>>::code; });
  return raise_in_domain(kDerivedDomain, code, [&] { return error.message(); });
}

tl::unexpected<pyffi::ErrorSet> raise_error(const outbound::OutboundError& error) {
  // The kind must be spelt exactly as in the outbound lists: a backend kind that differed from
  // "outbound_backend" would raise ValueError.
  return raise_in_domain(kOutboundDomain, error.kind(), [&] { return error.message(); });
}

// Splits a code into a known prefix and an ending. "tasks_conflict" gives "tasks" and "_conflict",
// hence Conflict; "sequence_backend" gives Transient.
const pyffi::ExceptionCell& maintenance_class(std::string_view code) {
  for (const auto& row : kMaintenanceTable) {
    for (std::string_view prefix : row.prefixes) {
      // The length test comes before the index, so a code that is just "audit" never reads past
      // its end. The underscore test keeps a longer word that merely begins with a prefix from
      // matching.
      if (!code.starts_with(prefix) || code.size() == prefix.size() || code[prefix.size()] != '_') continue;
      // Keeps the underscore, as the endings compared below do.
      const std::string_view ending = code.substr(prefix.size());
      if (row.not_found && ending == "_not_found") return not_found();
      if (row.conflict && ending == "_conflict") return conflict();
      if (row.backend && ending == "_backend") return transient();
    }
  }
  // Unknown prefixes, unknown endings and an empty code all end here.
  return permanent();
}

// The code only selects the class and is not put into the message, so a host sees it only if the
// message itself contains it.
tl::unexpected<pyffi::ErrorSet> raise_maintenance(std::string_view code, std::string_view message) {
  return maintenance_class(code).raise(message);
}

// The caller's faults (a seed of the wrong length, a post-quantum key without
// its pair or not configured) are ValueError; reading and signing failures are
// RuntimeError.
tl::unexpected<pyffi::ErrorSet> raise_error(const engine::LocalSignerError& error) {
  using E = engine::LocalSignerError;
  VLOG_WARN(kLogTarget, {{"error", error.message()}}, "local signer error");
  // Overload resolution prefers an exact handler to the generic one. A case added to
  // LocalSignerError without its own handler therefore compiles and becomes RuntimeError.
  return pyffi::raise_error(error, common::Overloaded{
                                       [](const E::SeedWrongLength&) { return PyExc_ValueError; },
                                       [](const E::PqcUnpaired&) { return PyExc_ValueError; },
                                       [](const E::PqcNotConfigured&) { return PyExc_ValueError; },
                                       [](const auto&) { return PyExc_RuntimeError; },
                                   });
}

tl::unexpected<pyffi::ErrorSet> raise_error(const engine::FederationSigningError& error) {
  using S = engine::FederationSigningError;
  // The inner error goes through the local signer's overload, which logs it and may choose
  // RuntimeError; raising it here would make every case ValueError.
  if (const auto* pqc = error.get_if<S::PqcSign>()) return raise_error(pqc->error);
  return pyffi::raise(PyExc_ValueError, error.message());
}

tl::unexpected<pyffi::ErrorSet> raise_error(const engine::LocalKeyRequestError& error) {
  return pyffi::raise(PyExc_ValueError, error.message());
}

tl::unexpected<pyffi::ErrorSet> raise_error(const engine::PeerArgumentError& error) {
  return pyffi::raise(PyExc_ValueError, error.message());
}

tl::unexpected<pyffi::ErrorSet> raise_error(const engine::PqcSweepError& error) {
  return pyffi::raise(PyExc_ValueError, error.message());
}

tl::unexpected<pyffi::ErrorSet> raise_error(const engine::AttestationPromotionError& error) {
  using P = engine::AttestationPromotionError;
  // The inner failure keeps its federation code and its log line this way.
  if (const auto* directory = error.get_if<P::Directory>()) return raise_error(directory->error);
  return pyffi::raise(PyExc_ValueError, error.message());
}

tl::unexpected<pyffi::ErrorSet> raise_error(const keyring::KeyringError& error, std::string_view step) {
  // With no step there is nothing to put before the separator, so the text stands alone rather
  // than starting with ": ".
  if (step.empty()) return pyffi::raise(PyExc_RuntimeError, error.message());
  return pyffi::raise(PyExc_RuntimeError, fmt::format("{}: {}", step, error.message()));
}

tl::unexpected<pyffi::ErrorSet> raise_error(const engine::EngineUseError& error) {
  using U = engine::EngineUseError;
  // The handlers spell out their reference return type because a lambda without one would deduce a
  // value and try to copy the cell. There is no generic handler, so a new case needs one of its
  // own.
  return pyffi::raise_error(
      error, common::Overloaded{
                 [](const U::Closed&) -> const pyffi::ExceptionCell& { return engine_closed(); },
                 [](const U::UsedAcrossFork&) -> const pyffi::ExceptionCell& { return engine_used_across_fork(); },
             });
}

// A closed engine is EngineClosed; full registries and consumers still
// registered at close are RuntimeError; a refused name is ValueError.
tl::unexpected<pyffi::ErrorSet> raise_error(const engine::RegistryError& error) {
  using R = engine::RegistryError;
  // Handlers may return either a built-in class or one of the module's cells. The generic one
  // makes any case not named here a ValueError, so a new system failure must be listed explicitly.
  return pyffi::raise_error(error,
                            common::Overloaded{
                                [](const R::EngineClosed&) -> const pyffi::ExceptionCell& { return engine_closed(); },
                                [](const R::ConsumersFull&) { return PyExc_RuntimeError; },
                                [](const R::SubscriptionsFull&) { return PyExc_RuntimeError; },
                                [](const R::PublishTooDeep&) { return PyExc_RuntimeError; },
                                [](const R::ConsumersStillRegistered&) { return PyExc_RuntimeError; },
                                [](const auto&) { return PyExc_ValueError; },
                            });
}

// A local signer's failure is raised as the local signer raises it; another
// configuration under the process's engine is EngineConfigMismatch; a DSN or
// local key settings the caller got wrong are ValueError; the rest (runtime,
// backend, platform signer) RuntimeError.
tl::unexpected<pyffi::ErrorSet> raise_error(const engine::EngineOpenError& error) {
  using E = engine::EngineOpenError;
  // Must come before the handlers below, whose generic one would turn a seed of the wrong length
  // into RuntimeError and skip the local signer's log line.
  if (const auto* local = error.get_if<E::LocalSigner>()) return raise_error(local->error);
  return pyffi::raise_error(
      error, common::Overloaded{
                 [](const E::ConfigMismatch&) -> const pyffi::ExceptionCell& { return engine_config_mismatch(); },
                 [](const E::UnrecognizedDsn&) { return PyExc_ValueError; },
                 [](const E::SqliteDsnQuery&) { return PyExc_ValueError; },
                 [](const E::LocalKeyUnpaired&) { return PyExc_ValueError; },
                 [](const E::LocalPqcWithoutLocalKey&) { return PyExc_ValueError; },
                 [](const auto&) { return PyExc_RuntimeError; },
             });
}

// The exception's arguments are the code and the detail, or, for a failure
// without one, the code and the failure's text.
tl::unexpected<pyffi::ErrorSet> raise_error(const EngineError& error) {
  // An absent detail is logged as an empty field, while the exception gets the failure's text in
  // its place.
  const std::optional<std::string> detail = error.detail();
  VLOG_WARN(kLogTarget, {{"error", error.message()}, {"kind", error.kind()}, {"detail", detail.value_or("")}},
            "ingest rejected");
  PyObject* type =
      error.is<EngineError::Store>() || error.is<EngineError::Sign>() ? PyExc_RuntimeError : PyExc_ValueError;
  // Each conversion is checked before the next step. On failure Python's own error is already
  // pending, so it is reported as it stands instead of being replaced.
  auto code = pyffi::to_python(error.kind());
  if (!code) return pyffi::error_set();
  auto detail_object = pyffi::to_python(detail ? *detail : common::clipped_echo(error.message(), kReasonLimit));
  if (!detail_object) return pyffi::error_set();
  // PyTuple_Pack takes its own references to both items and returns a new one, which steal adopts;
  // the locals still release theirs.
  pyffi::Ref args = pyffi::Ref::steal(PyTuple_Pack(2, code->get(), detail_object->get()));
  if (!args) return pyffi::error_set();
  // Python unpacks a tuple value into the constructor's arguments, so a host reads the code as
  // args[0] and the detail as args[1].
  PyErr_SetObject(type, args.get());
  return pyffi::error_set();
}

tl::unexpected<pyffi::ErrorSet> raise_error(const engine::TraceWriteError& error) {
  using E = engine::TraceWriteError;
  // Only this case has a code and a log line; the other trace failures raise their text alone.
  if (const auto* refused = error.get_if<E::Verify>()) {
    VLOG_WARN(kLogTarget, {{"error", refused->message()}, {"kind", refused->kind()}}, "verify_trace rejected");
    return pyffi::raise(PyExc_ValueError, coded_message(refused->kind(), refused->message()));
  }
  return pyffi::raise_error(error, common::Overloaded{
                                       [](const E::Store&) { return PyExc_RuntimeError; },
                                       [](const auto&) { return PyExc_ValueError; },
                                   });
}

tl::unexpected<pyffi::ErrorSet> raise_error(const StoreError& error) {
  return pyffi::raise(PyExc_RuntimeError, error.message());
}

tl::unexpected<pyffi::ErrorSet> raise_error(const engine::SignatureCheckError& error, std::string_view operation) {
  using E = engine::SignatureCheckError;
  // With the operation "verify_hybrid" the log line is "verify_hybrid rejected". The remaining
  // cases are not logged.
  if (const auto* refused = error.get_if<E::SignatureRefused>())
    return raise_refused_signature(refused->error, fmt::format("{} rejected", operation));
  return pyffi::raise_error(error, common::Overloaded{
                                       [](const E::Canonicalize&) { return PyExc_RuntimeError; },
                                       [](const auto&) { return PyExc_ValueError; },
                                   });
}

tl::unexpected<pyffi::ErrorSet> raise_refused_signature(const verification::HybridVerifyError& error,
                                                        std::string_view log_message) {
  // The log's kind field carries the error's token, while the exception starts with the code from
  // verify_refusal_code; the two come from separate calls.
  const std::string text = rules::verify_refusal_text(error);
  VLOG_WARN(kLogTarget, {{"error", text}, {"kind", error.token()}}, "{}", log_message);
  return pyffi::raise(PyExc_ValueError, coded_message(rules::verify_refusal_code(error), text));
}

// Raised without a log line, unlike a refused signature, since here the part that was checked did
// verify.
tl::unexpected<pyffi::ErrorSet> raise_strict_required() {
  return pyffi::raise(PyExc_ValueError,
                      coded_message(derived::HybridStrictRequired::kCode,
                                    "the signature verified without its ML-DSA-65 half; a stored record needs both"));
}

tl::unexpected<pyffi::ErrorSet> raise_error(const engine::CalibrationPutError& error) {
  using E = engine::CalibrationPutError;
  if (const auto* rejected = error.get_if<E::VerifyRejected>())
    return raise_refused_signature(rejected->error, "put_calibration_bundle: hybrid verify rejected");
  if (error.is<E::StrictRequired>()) return raise_strict_required();
  // The two tests above leave Store as the expected case, so a case added to CalibrationPutError
  // needs its own test before this line.
  return raise_error(error.as<E::Store>().error);
}

tl::unexpected<pyffi::ErrorSet> raise_error(std::string_view operation, const derived::SignedPutError& error) {
  // std::visit needs a handler for every alternative, so a new one in SignedPutError does not
  // compile until it is mapped here.
  return std::visit(common::Overloaded{
                        [&](const verification::HybridVerifyError& e) {
                          return raise_refused_signature(e, fmt::format("{}: hybrid verify rejected", operation));
                        },
                        [](const derived::HybridStrictRequired&) { return raise_strict_required(); },
                        [](const BackendError& e) { return raise_error(e); },
                    },
                    error);
}

tl::unexpected<pyffi::ErrorSet> raise_error(const engine::ops::AccordKeyError& error) {
  using E = engine::ops::AccordKeyError;
  return pyffi::raise_error(error, common::Overloaded{
                                       [](const E::Storage&) { return PyExc_RuntimeError; },
                                       [](const auto&) { return PyExc_ValueError; },
                                   });
}

tl::unexpected<pyffi::ErrorSet> raise_error(const engine::JsonArgumentRefused& error) {
  return pyffi::raise(PyExc_ValueError, error.message());
}

tl::unexpected<pyffi::ErrorSet> raise_json_decode_error(std::string_view record_name, std::string_view detail) {
  // Builds the same refusal value as the typed path, so both give one message format. The views
  // are copied because the value takes strings.
  return raise_error(engine::JsonArgumentRefused{std::string(record_name), std::string(detail)});
}

}  // namespace daskor::ffi::python
