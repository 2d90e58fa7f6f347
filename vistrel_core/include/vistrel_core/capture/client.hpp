// The two roads of a capture client from a validated component event to a
// stored trace.
//
// Sovereign (SovereignClient): bound to this process's engine. A completed
// trace passes the consent gate (the newest consent attestation of the
// configured attesting key, else the configured timestamp), is signed by the
// engine's platform signer, batched, copied to the local copy folder and
// handed to the engine's ingest.
//
//   SovereignClient client(settings, cell);
//   auto outcome = runtime->block_on(client.capture(std::move(event)));
//
// Cohabitation (CohabitationCapture): the host's engine lives in another
// copy of the engine module and is reached only through its Python methods,
// so this class does everything but the signing and the ingest call, which
// the binding makes between prepare() and seal_and_batch().
//
//   auto accepted = capture.accept(std::move(event));
//   auto prepared = capture.prepare(std::move(done.trace));   // nullopt: no consent
//   ... signature = engine.local_sign(prepared->signing_bytes) ...
//   auto bytes = capture.seal_and_batch(*prepared, signature, key_id);
//
// Ownership: a client owns its settings and in-flight store; the sovereign
// client shares the engine cell. Thread-safety: every member may be called
// from any thread; the store's lock is held only around one accept or sweep,
// never across signing, copying or ingest.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <tl/expected.hpp>

#include "common/error_cases.hpp"
#include "common/export.hpp"
#include "common/json.hpp"
#include "common/task.hpp"
#include "common/time.hpp"
#include "vistrel_core/capture/batch.hpp"
#include "vistrel_core/capture/partial_trace_store.hpp"
#include "vistrel_core/capture/seal.hpp"

namespace daskor::engine {
class EngineCell;
}

namespace vistrel_core::capture {

// What a client was constructed with, shared by both roads.
struct ClientSettings {
  std::string trace_level;                              // "generic", "detailed" or "full_traces"
  std::string trace_schema_version = "2.7.9";           // the envelope's
  std::optional<std::string> consent_timestamp;         // never parsed
  std::optional<std::string> consent_attesting_key_id;  // sovereign road only
  std::optional<common::json::Value> correlation_metadata;
  std::optional<common::json::Value> deployment_profile;
  std::optional<std::filesystem::path> local_copy_dir;
};

struct CaptureOutcome {
  struct Opened {};
  struct Appended {};
  struct Rejected {
    std::string raw;
  };
  struct ConsentBlocked {
    std::string_view reason;  // kNoConsent or kWithdrawn
  };
  struct SealedAndPersisted {
    std::string trace_id;
    std::uint64_t trace_events_inserted = 0;
    std::uint64_t signatures_verified = 0;
  };
  std::variant<Opened, Appended, Rejected, ConsentBlocked, SealedAndPersisted> value;
};

struct ClientErrorCases {
  struct Seal {
    static constexpr std::string_view kind = "capture_seal";
    std::string text;             // "canonicalize: {}" or "hardware sign: {}"
    std::string message() const;  // "seal: {}"
  };
  struct Batch {
    static constexpr std::string_view kind = "capture_batch";
    BatchError error;
    std::string message() const;  // "batch: {}"
  };
  struct Daskor {
    static constexpr std::string_view kind = "capture_daskor";
    std::string text;
    std::string message() const;  // "daskor: {}"
  };
  struct Consent {
    static constexpr std::string_view kind = "capture_consent";
    std::string text;
    std::string message() const;  // "consent: {}"
  };
};

class VISTREL_EXPORT ClientError : public ClientErrorCases,
                                   public common::ErrorCases<ClientErrorCases::Seal, ClientErrorCases::Batch,
                                                             ClientErrorCases::Daskor, ClientErrorCases::Consent> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

class VISTREL_EXPORT SovereignClient {
 public:
  SovereignClient(ClientSettings settings, std::shared_ptr<daskor::engine::EngineCell> engine);
  ~SovereignClient();
  SovereignClient(const SovereignClient&) = delete;
  SovereignClient& operator=(const SovereignClient&) = delete;

  common::Task<tl::expected<CaptureOutcome, ClientError>> capture(ComponentEvent event);

  // Under the store's lock, against the current time; `max_age_secs` is
  // capped at 2^63 - 1.
  std::uint64_t sweep_orphans(std::uint64_t max_age_secs);

  const ClientSettings& settings() const noexcept { return settings_; }
  // The engine the client was built on; its runtime runs capture().
  const std::shared_ptr<daskor::engine::EngineCell>& engine() const noexcept { return engine_; }

 private:
  // The configured consent, or what the attesting key's newest consent
  // attestation says; a directory failure is ClientError::Consent.
  common::Task<tl::expected<std::variant<std::string, std::string_view>, ClientError>> consent_for(
      const std::string& trace_id);

  ClientSettings settings_;
  std::shared_ptr<daskor::engine::EngineCell> engine_;
  LocalCopies copies_;
  std::mutex mutex_;
  PartialTraceStore store_;
};

class VISTREL_EXPORT CohabitationCapture {
 public:
  // A completed trace ready for signing.
  struct Prepared {
    CaptureTrace trace;
    BatchContext context;
    std::string signing_bytes;
  };

  explicit CohabitationCapture(ClientSettings settings);

  AcceptOutcome accept(ComponentEvent event);

  // The consent gate (the configured timestamp alone: nullopt, after a DEBUG
  // event, when there is none), the trace's defaults, the batch context and
  // the signing bytes, whose failure is the error.
  tl::expected<std::optional<Prepared>, TraceSealError> prepare(CaptureTrace trace) const;

  // Stamps the signature and builds the one-trace batch.
  tl::expected<std::string, BatchError> seal_and_batch(Prepared& prepared, std::span<const std::uint8_t> signature,
                                                       std::string key_id) const;

  void write_local_copy(std::string_view trace_id, std::string_view batch) { copies_.write(trace_id, batch); }

  std::uint64_t sweep_orphans(std::uint64_t max_age_secs);

  const ClientSettings& settings() const noexcept { return settings_; }

 private:
  ClientSettings settings_;
  LocalCopies copies_;
  std::mutex mutex_;
  PartialTraceStore store_;
};

// The same trace defaults both roads give a completed trace before sealing:
// the client's deployment profile and trace level where the trace has none.
void fill_trace_defaults(CaptureTrace& trace, const ClientSettings& settings);

// The batch context of a trace sealed now with `consent`.
BatchContext batch_context(const ClientSettings& settings, std::string consent);

}  // namespace vistrel_core::capture
