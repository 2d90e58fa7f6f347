/*
 * Gathers component events into traces by thought id and turns a complete trace into a signed
 * batch of one, by two routes. SovereignClient::capture goes all the way: it settles consent,
 * fills defaults, signs with a key from the engine, builds the batch, writes the local copy and
 * ingests. CohabitationCapture splits the work for a caller that obtains the signature itself:
 * accept, then prepare, then seal_and_batch with a signature over the bytes prepare returned. On
 * both routes mutex_ is held just for calls into store_, not while signing or building a batch.
 */
#include "vistrel_core/capture/client.hpp"
#include "common/task.hpp"

#include <limits>

#include <fmt/format.h>

#include "common/log.hpp"
#include "daskor/engine/engine_cell.hpp"
#include "daskor/engine/ops/attestations.hpp"
#include "engine_ingest.hpp"
#include "vistrel_core/capture/consent.hpp"
#include "vistrel_core/capture/seal.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace vistrel_core::capture {

namespace {

constexpr std::string_view kSovereignTarget = "vistrel_core::capture::client";
constexpr std::string_view kCohabitationTarget = "vistrel_core::capture::py_engine";

// The constructors pass the member settings_ here, since their parameter has already been moved
// from.
std::optional<std::filesystem::path> copy_folder(const ClientSettings& settings) { return settings.local_copy_dir; }

// The engine's ingest verifies trace signatures as Ed25519. The engine's
// local identity is such a key; a platform signer may be one (software) or
// not (a TPM's ECDSA key, whose traces no ingest could verify).
daskor::engine::SharedSigner trace_signer(const daskor::engine::EngineCell& engine) {
  // The local identity takes precedence; the platform signer is used only when the engine has no
  // local signer.
  if (const auto& local = engine.local_signer()) return engine.signer_for_key_id(local->key_id());
  return engine.platform_signer();
}

// Clamps to the largest signed 64-bit value, so a huge age such as UINT64_MAX cannot turn negative
// if it is later held as a signed count of seconds.
std::uint64_t capped(std::uint64_t max_age_secs) {
  return std::min<std::uint64_t>(max_age_secs, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
}

}  // namespace

std::string ClientErrorCases::Seal::message() const { return fmt::format("seal: {}", text); }
std::string ClientErrorCases::Batch::message() const { return fmt::format("batch: {}", error.message()); }
std::string ClientErrorCases::Daskor::message() const { return fmt::format("daskor: {}", text); }
std::string ClientErrorCases::Consent::message() const { return fmt::format("consent: {}", text); }
std::string ClientError::message() const { return common::case_message(*this); }

// Values the trace already carries win over the settings. Both routes call this before computing
// the signing bytes; filling these fields afterwards would change the trace after it was signed.
void fill_trace_defaults(CaptureTrace& trace, const ClientSettings& settings) {
  if (!trace.deployment_profile) trace.deployment_profile = settings.deployment_profile;
  if (!trace.trace_level) trace.trace_level = settings.trace_level;
}

// The batch timestamp is taken at the moment of this call, not when the batch text is built.
BatchContext batch_context(const ClientSettings& settings, std::string consent) {
  return BatchContext{timestamp_now(), std::move(consent), settings.trace_level, settings.trace_schema_version,
                      settings.correlation_metadata};
}

// ---- sovereign ----------------------------------------------------------

SovereignClient::SovereignClient(ClientSettings settings, std::shared_ptr<daskor::engine::EngineCell> engine)
    : settings_(std::move(settings)),
      engine_(std::move(engine)),
      copies_(copy_folder(settings_), LocalCopies::LogSite{kSovereignTarget, ""}) {}

SovereignClient::~SovereignClient() = default;

std::uint64_t SovereignClient::sweep_orphans(std::uint64_t max_age_secs) {
  // Ages are measured from the time of the call, even if the lock is obtained later.
  const auto now = common::utc_now();
  std::lock_guard lock(mutex_);
  return store_.sweep_orphans(now, capped(max_age_secs));
}

// A std::string in the result is the consent timestamp to send; a std::string_view is the reason
// the trace is blocked. An error means consent could not be determined.
common::Task<tl::expected<std::variant<std::string, std::string_view>, ClientError>> SovereignClient::consent_for(
    const std::string& trace_id) {
  using Decided = std::variant<std::string, std::string_view>;
  if (settings_.consent_attesting_key_id) {
    auto attestations = co_await daskor::engine::ops::list_attestations_by(engine_, *settings_.consent_attesting_key_id);
    // A directory failure ends the capture instead of falling back to the configured timestamp,
    // which might override a withdrawal that could not be read.
    if (!attestations) {
      co_return tl::unexpected(ClientError(ClientError::Consent{
          fmt::format("federation directory error reading consent attestations: {}", attestations.error().message())}));
    }
    const auto decision = consent_from_attestations(*attestations);
    if (const auto* granted = std::get_if<ConsentDecision::Granted>(&decision.value))
      co_return Decided(common::format_rfc3339(granted->asserted_at, common::ZoneSuffix::PlusZero));
    // A withdrawal blocks the trace even when the settings hold a consent timestamp. Only when the
    // attestations give no decision does control reach the configured value below.
    if (std::holds_alternative<ConsentDecision::Withdrawn>(decision.value)) {
      VLOG_DEBUG(kSovereignTarget, {{"trace_id", trace_id}}, "consent withdrawn — trace dropped");
      co_return Decided(kWithdrawn);
    }
  }
  if (auto consent = configured_consent(settings_.consent_timestamp)) co_return Decided(std::move(*consent));
  VLOG_DEBUG(kSovereignTarget, {{"trace_id", trace_id}}, "no consent configured — trace dropped");
  co_return Decided(kNoConsent);
}

common::Task<tl::expected<CaptureOutcome, ClientError>> SovereignClient::capture(ComponentEvent event) {
  // Copied before the accept call, because that call also moves the event and the order in which
  // its arguments are evaluated is not fixed.
  std::string trace_id = event.thought_id;
  AcceptOutcome accepted;
  {
    // The lock's scope closes before the first co_await. A mutex held across a suspension could
    // block other captures for the whole wait, and the coroutine might resume on a thread that
    // does not own it.
    std::lock_guard lock(mutex_);
    accepted = store_.accept(std::move(event), std::move(trace_id));
  }
  if (std::holds_alternative<AcceptOutcome::Opened>(accepted.value)) co_return CaptureOutcome{CaptureOutcome::Opened{}};
  if (std::holds_alternative<AcceptOutcome::Appended>(accepted.value))
    co_return CaptureOutcome{CaptureOutcome::Appended{}};
  if (auto* rejected = std::get_if<AcceptOutcome::Rejected>(&accepted.value))
    co_return CaptureOutcome{CaptureOutcome::Rejected{std::move(rejected->raw)}};
  // The outcomes that need no sealing have returned above; std::get would throw if the variant
  // held anything but Complete.
  CaptureTrace trace = std::move(std::get<AcceptOutcome::Complete>(accepted.value).trace);

  auto consent = co_await consent_for(trace.trace_id);
  if (!consent) co_return tl::unexpected(std::move(consent.error()));
  // A blocked trace is a normal outcome, not an error, and nothing has been signed, copied or
  // ingested for it.
  if (const auto* blocked = std::get_if<std::string_view>(&*consent))
    co_return CaptureOutcome{CaptureOutcome::ConsentBlocked{*blocked}};
  BatchContext context = batch_context(settings_, std::move(std::get<std::string>(*consent)));

  // From the signing bytes on, only the signature and its key id are added to the trace.
  fill_trace_defaults(trace, settings_);
  auto bytes = trace_signing_bytes(trace);
  if (!bytes) co_return tl::unexpected(ClientError(ClientError::Seal{fmt::format("canonicalize: {}", bytes.error())}));
  const auto signer = trace_signer(*engine_);
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes->data());
  auto signature = signer->sign(keyring::ByteView(data, bytes->size()));
  if (!signature)
    co_return tl::unexpected(
        ClientError(ClientError::Seal{fmt::format("hardware sign: {}", signature.error().message())}));
  // The signer's alias becomes the key id that travels with the signature in the batch.
  apply_signature(trace, *signature, signer->alias());

  auto batch = build_batch(std::span<const CaptureTrace>(&trace, 1), context);
  if (!batch) co_return tl::unexpected(ClientError(ClientError::Batch{std::move(batch.error())}));
  // Written before ingest, so the copy exists even when ingest fails, and before the batch text is
  // moved away below.
  copies_.write(trace.trace_id, *batch);

  auto summary = co_await ingest_sealed_batch(engine_, std::move(*batch));
  if (!summary) co_return tl::unexpected(ClientError(ClientError::Daskor{std::move(summary.error())}));
  VLOG_DEBUG(kSovereignTarget,
             {{"trace_id", trace.trace_id},
              {"trace_events", summary->trace_events_inserted},
              {"signatures_verified", summary->signatures_verified}},
             "client sealed and persisted trace");
  co_return CaptureOutcome{CaptureOutcome::SealedAndPersisted{std::move(trace.trace_id), summary->trace_events_inserted,
                                                              summary->signatures_verified}};
}

// ---- cohabitation -------------------------------------------------------

CohabitationCapture::CohabitationCapture(ClientSettings settings)
    : settings_(std::move(settings)),
      copies_(copy_folder(settings_), LocalCopies::LogSite{kCohabitationTarget, " [cohabitation path]"}) {}

// Only collects: the caller inspects the outcome and passes a completed trace on to prepare.
AcceptOutcome CohabitationCapture::accept(ComponentEvent event) {
  std::string trace_id = event.thought_id;
  std::lock_guard lock(mutex_);
  return store_.accept(std::move(event), std::move(trace_id));
}

std::uint64_t CohabitationCapture::sweep_orphans(std::uint64_t max_age_secs) {
  const auto now = common::utc_now();
  std::lock_guard lock(mutex_);
  return store_.sweep_orphans(now, capped(max_age_secs));
}

// An empty optional means the trace was dropped for want of consent; an error means its signing
// bytes could not be made. Only the configured timestamp is consulted on this route, not the
// directory's attestations.
tl::expected<std::optional<CohabitationCapture::Prepared>, TraceSealError> CohabitationCapture::prepare(
    CaptureTrace trace) const {
  auto consent = configured_consent(settings_.consent_timestamp);
  if (!consent) {
    VLOG_DEBUG(kCohabitationTarget, {{"trace_id", trace.trace_id}},
               "no consent configured — trace dropped (cohabitation path)");
    return std::optional<Prepared>();
  }
  fill_trace_defaults(trace, settings_);
  // The context, batch timestamp included, is fixed here, so a slow signer does not shift the time
  // the batch reports.
  BatchContext context = batch_context(settings_, std::move(*consent));
  auto bytes = trace_signing_bytes(trace);
  if (!bytes) return tl::unexpected(std::move(bytes.error()));
  return std::optional<Prepared>(Prepared{std::move(trace), std::move(context), std::move(*bytes)});
}

// The signature must cover the signing bytes that prepare returned, so the prepared trace must not
// be altered in between. The call writes the signature into `prepared` itself.
tl::expected<std::string, BatchError> CohabitationCapture::seal_and_batch(Prepared& prepared,
                                                                          std::span<const std::uint8_t> signature,
                                                                          std::string key_id) const {
  apply_signature(prepared.trace, signature, std::move(key_id));
  return build_batch(std::span<const CaptureTrace>(&prepared.trace, 1), prepared.context);
}

}  // namespace vistrel_core::capture

VISTREL_FRAME_DELETE_WARNING_ON
