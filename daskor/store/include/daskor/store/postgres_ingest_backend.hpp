// The trace writes on PostgreSQL: signing keys and write admission read from
// the directory tables, a batch's rows in one transaction, the feature
// write-back, the host's derived-column writes and the erasure of one
// agent's traces.
//
//   auto writes = std::make_shared<PostgresIngestBackend>(postgres_backend);
//   IngestPipeline pipeline{writes, scrubber, signer, key_id};
//
// Each step takes a pooled connection of its own (pool_get_with_retry) and
// gives it back when it ends; no connection or transaction spans two steps.
// A batch's rows go in INSERT ... SELECT FROM unnest(...) statements, one
// array parameter per column, all in one transaction: its event rows (with
// their extracted features) and the LLM-call rows of its newly stored events
// commit together or not at all.
// Concurrent batches settle a shared event row through the dedup index: one
// stores it, the other counts it as conflicted.
//
// Ownership: shares the PostgresBackend. Thread-safety: every member may be
// called from any thread.
#pragma once

#include <cstddef>
#include <memory>

#include "daskor/store/postgres_backend.hpp"
#include "daskor/store/trace_write_backend.hpp"

namespace daskor::store {

// Rows per INSERT statement. The arrays have no count limit; this bounds the
// size of one statement's message (a few MiB) for very large batches, while
// an agent's usual batch goes in one statement.
inline constexpr std::size_t kPgEventRowsPerStatement = 2000;
inline constexpr std::size_t kPgLlmCallRowsPerStatement = 2000;

class PostgresIngestBackend final : public TraceWriteBackend {
 public:
  explicit PostgresIngestBackend(std::shared_ptr<PostgresBackend> backend) : backend_(std::move(backend)) {}

  common::Task<tl::expected<std::optional<ingest::SignerKeyRow>, StoreError>> find_signer_key(
      std::string key_id) const override;
  // One query for the batch: key_id = ANY of the ids.
  common::Task<tl::expected<ingest::SignerKeyRows, StoreError>> find_signer_keys(
      std::vector<std::string> key_ids) const override;
  common::Task<tl::expected<ingest::SignerKeySample, StoreError>> sample_signer_keys(
      std::size_t limit, common::UtcTime now) const override;

  std::unique_ptr<ingest::WriteScopeAdmission> begin_batch(std::string writer_key) const override;

  // Failures: the pool's, "begin tx: {}", "insert trace_events: {}",
  // "insert trace_llm_calls: {}", "commit: {}", and before any statement
  // "attempt_index {} exceeds i32::MAX (postgres INT)" for an event,
  // "parent_attempt_index {} exceeds i32::MAX" / "attempt_index {} exceeds
  // i32::MAX" for a call.
  common::Task<tl::expected<ingest::StoredTraceBatch, StoreError>> store_trace_batch(
      const ingest::TraceRows& rows) const override;
  // In one transaction: the event rows each with the features of its agent,
  // trace and thought, then the call rows and the trace_heads fold as above.
  // Rows of the batch's thoughts that it did not store itself (stored before,
  // or a batch sent again) get the features by one UPDATE under a savepoint;
  // a batch of new thoughts runs none. A failed UPDATE loses only the
  // features: "update_features_batch: {}" in features_error, the rows commit.
  common::Task<tl::expected<ingest::StoredBatchWithFeatures, StoreError>> store_trace_batch_with_features(
      const ingest::TraceRows& rows, std::vector<ingest::ExtractedFeatures> features) const override;
  // One UPDATE over three arrays, each record matched by agent, trace and
  // thought. Failures: "features serialize: {}", the pool's,
  // "update_features_batch: {}".
  common::Task<tl::expected<void, StoreError>> update_features_batch(
      std::vector<ingest::ExtractedFeatures> records) const override;

  common::Task<tl::expected<void, StoreError>> write_features(std::string trace_id, std::string thought_id,
                                                              derived::Features features) const override;
  common::Task<tl::expected<void, StoreError>> write_classifications(
      std::string trace_id, std::string thought_id, scrub::Classifications classifications) const override;
  // Failures: "pool: {}" (one attempt), "begin tx: {}", "collect trace_ids:
  // {}", "delete trace_llm_calls: {}", "delete trace_events: {}", "collect
  // target_key_ids: {}", "delete federation_revocations: {}", "delete
  // federation_attestations: {}", "delete federation_keys: {}", "commit dsar
  // tx: {}".
  common::Task<tl::expected<DsarDeleteReport, StoreError>> delete_traces_for_agent(
      std::string agent_id_hash, std::string signature_key_id, bool include_federation_key) const override;

 private:
  std::shared_ptr<PostgresBackend> backend_;
};

}  // namespace daskor::store
