// The batch ingest: one signed trace batch, as the raw bytes an agent sent,
// is checked, verified, scrubbed, signed again per component, admitted and
// stored, and answered with a summary of counts, or refused whole.
//
//   IngestPipeline pipeline{backend, scrubber, signer, signing_key_id};
//   auto summary = co_await pipeline.receive_and_persist(body, VerifyMode::Full);
//
// Stages, in order; the first failure refuses the batch and nothing of it is
// stored:
//   1. SHA-256 of the body (for the verification warnings);
//   2. parse and schema checks                          -> EngineError::Schema
//   3. signatures, under VerifyMode::Full only           -> Verify / Store
//   4. "sha256:" fingerprints of every component's data before the scrub;
//   5. the scrubber, once for the whole batch            -> Scrub
//   6. one signature per scrubbed component's data      -> Sign
//   7. rows per trace (decompose), each row given its component's scrub
//      envelope and the verification source, then admitted -> Schema / Store / Scope
//   8. features extracted per trace;
//   9. the rows in one transaction (events, then the calls of new events) -> Store,
//      with the features written onto them; a failure of the features only
//      is logged, and the rows stand.
// The signature checks (3), fingerprints (4), scrub signatures (6) and
// features (8) of a batch are spread over the runtime's worker threads; their
// results are read in batch order, so the first failure is the one reported.
//
// Ownership: the pipeline shares the backend, scrubber and signer with the
// engine; a call borrows the body. Thread-safety: the pipeline holds no state
// of a batch, so concurrent calls are safe when the shared parts are.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "common/task.hpp"
#include "common/time.hpp"
#include "daskor/errors.hpp"
#include "daskor/ingest/ingest_backend.hpp"
#include "daskor/scrub/scrubber.hpp"
#include "daskor/trace/batch.hpp"
#include "daskor/trace/complete_trace.hpp"
#include "keyring/signer.hpp"

namespace daskor::ingest {

enum class VerifyMode : std::uint8_t {
  Full,              // every signature verified here; rows say "daskor"
  TrustPreVerified,  // an upstream verifier vouched for the batch; rows say "wendril"
};

struct BatchSummary {
  std::uint64_t envelopes_processed = 0;
  std::uint64_t trace_events_inserted = 0;
  std::uint64_t trace_events_conflicted = 0;
  std::uint64_t trace_llm_calls_inserted = 0;
  std::uint64_t scrubbed_fields = 0;
  std::uint64_t signatures_verified = 0;

  friend bool operator==(const BatchSummary&, const BatchSummary&) = default;
};

// The scrub provenance of one component: what it was, who signed what it
// became, and when.
struct ScrubEnvelope {
  std::string original_content_hash;  // "sha256:" + 64 hex digits
  std::string scrub_signature;        // standard base64 with padding
  std::string scrub_key_id;
  common::UtcTime scrub_timestamp;
};

// "sha256:" and the hex SHA-256 of the data's canonical JSON ("{}" when empty).
std::string content_fingerprint(const common::json::Object& data);

// Verifies one trace against the directory as ingest does: the key row
// looked up (a failure is EngineError::Store), used only when in force at
// `now` (else, after the unknown-key warning, Verify UnknownKey), and the
// signature checked over the one shape and writer its version names. A
// mismatch logs the digests of both classic shapes first; a key whose bytes
// are no curve point is a Store error.
common::Task<tl::expected<void, EngineError>> verify_trace_for_ingest(const SignerKeyDirectory& directory,
                                                                      const trace::CompleteTrace& t,
                                                                      std::string_view wire_body_sha256,
                                                                      common::UtcTime now);

// The single-trace check that stores nothing: a failed lookup is
// InvalidSignature "key lookup failed: {}", a key not found or not in force
// UnknownKey; then the same shape and writer as ingest.
common::Task<tl::expected<void, VerifyError>> verify_trace_with_directory(const SignerKeyDirectory& directory,
                                                                          const trace::CompleteTrace& t,
                                                                          common::UtcTime now);

class IngestPipeline {
 public:
  using Clock = std::function<common::UtcTime()>;

  IngestPipeline(std::shared_ptr<const IngestBackend> backend, std::shared_ptr<const scrub::Scrubber> scrubber,
                 std::shared_ptr<const keyring::HardwareSigner> signer, std::string scrub_key_id,
                 Clock clock = common::utc_now);

  // The batch's summary, or why it was refused. `body` is read during the
  // call only.
  common::Task<tl::expected<BatchSummary, EngineError>> receive_and_persist(std::span<const std::uint8_t> body,
                                                                            VerifyMode mode) const;

 private:
  struct ScrubbedBatch {
    std::uint64_t scrubbed_fields = 0;
    std::vector<ScrubEnvelope> envelopes;  // one per component, in batch order
  };
  // Stages 4 to 6: fingerprints, the scrubber, the scrub signatures.
  // The fingerprints and signatures are spread over the runtime's workers.
  common::Task<tl::expected<ScrubbedBatch, EngineError>> scrub_and_sign(trace::BatchEnvelope& batch) const;

  std::shared_ptr<const IngestBackend> backend_;
  std::shared_ptr<const scrub::Scrubber> scrubber_;
  std::shared_ptr<const keyring::HardwareSigner> signer_;
  std::string scrub_key_id_;
  Clock clock_;
};

}  // namespace daskor::ingest
