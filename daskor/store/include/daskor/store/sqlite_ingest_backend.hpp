// The trace writes on SQLite: signing keys and write admission read from the
// directory tables, a batch's rows in one transaction, the feature
// write-back, the host's derived-column writes and the erasure of one
// agent's traces.
//
//   auto writes = std::make_shared<SqliteIngestBackend>(sqlite_backend);
//   IngestPipeline pipeline{writes, scrubber, signer, key_id};
//
// Every operation is one body on the backend's SQLite lane: it holds the one
// connection from its first statement to its last, a transaction included,
// so operations of concurrent batches run one after another. A batch's event
// rows and the LLM-call rows of its newly stored events commit together or
// not at all.
//
// Ownership: shares the SqliteBackend. Thread-safety: every member may be
// called from any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "daskor/store/sqlite_backend.hpp"
#include "daskor/store/trace_write_backend.hpp"

namespace daskor::store {

// The event insert: 36 positional parameters in kTraceEventInsertColumns
// order, the dedup conflict skipped.
const std::string& sqlite_insert_trace_event_sql();
// The same with the row's extracted_features as a 37th value: how the ingest
// stores a batch's rows.
const std::string& sqlite_insert_trace_event_with_features_sql();
// The LLM-call insert: 26 positional parameters in kLlmCallColumns order.
const std::string& sqlite_insert_llm_call_sql();

// The 36 values of an event row as the ingest binds them, in insert order.
// The payload, audit and timestamp texts are owned by their values; every
// other text refers into `e`, which must outlive them.
std::vector<SqlParam> sqlite_trace_event_values(const trace::TraceEventRow& e);
// The 26 values of an LLM-call row in kLlmCallColumns order; the texts refer
// into `r`. parent_event_id (at kSqliteLlmCallParentEventIdValue) is the
// row's own; the ingest replaces it with its event row's id.
std::vector<SqlParam> sqlite_llm_call_values(const trace::LlmCallRow& r);
inline constexpr std::size_t kSqliteLlmCallParentEventIdValue = 3;

// Rows per multi-row INSERT of a batch's event and LLM-call rows: 64 event
// rows bind 2,368 values, far below SQLite's 32,766. A batch's rows take
// one statement per 64 and one per power of two of the rest.
inline constexpr std::size_t kSqliteRowsPerInsert = 64;

class SqliteIngestBackend final : public TraceWriteBackend {
 public:
  explicit SqliteIngestBackend(std::shared_ptr<SqliteBackend> backend) : backend_(std::move(backend)) {}

  common::Task<tl::expected<std::optional<ingest::SignerKeyRow>, StoreError>> find_signer_key(
      std::string key_id) const override;
  // One query for the batch (in chunks of kSignerKeysPerQuery ids).
  common::Task<tl::expected<ingest::SignerKeyRows, StoreError>> find_signer_keys(
      std::vector<std::string> key_ids) const override;
  common::Task<tl::expected<ingest::SignerKeySample, StoreError>> sample_signer_keys(
      std::size_t limit, common::UtcTime now) const override;

  std::unique_ptr<ingest::WriteScopeAdmission> begin_batch(std::string writer_key) const override;

  // The rows go in by multi-row INSERTs (kSqliteRowsPerInsert rows each),
  // the event rows' ids read back with RETURNING. Failures:
  // "insert trace_events: {}" / "insert trace_llm_calls: {}" with SQLite's
  // text; nothing of the batch is stored then.
  common::Task<tl::expected<ingest::StoredTraceBatch, StoreError>> store_trace_batch(
      const ingest::TraceRows& rows) const override;
  // One transaction; each record matched by agent, trace and thought.
  // Failures: "features serialize: {}", "update_features_batch: {}".
  common::Task<tl::expected<void, StoreError>> update_features_batch(
      std::vector<ingest::ExtractedFeatures> records) const override;
  // The rows and the features in one transaction: each event row inserted
  // with its thought's features, then the features written onto rows of the
  // same thoughts stored before, under a savepoint whose failure loses only
  // the features (features_error, "update_features_batch: {}"). Row failures
  // as store_trace_batch.
  common::Task<tl::expected<ingest::StoredBatchWithFeatures, StoreError>> store_trace_batch_with_features(
      const ingest::TraceRows& rows, std::vector<ingest::ExtractedFeatures> records) const override;

  common::Task<tl::expected<void, StoreError>> write_features(std::string trace_id, std::string thought_id,
                                                              derived::Features features) const override;
  common::Task<tl::expected<void, StoreError>> write_classifications(
      std::string trace_id, std::string thought_id, scrub::Classifications classifications) const override;
  // Every failure: "dsar tx: {}".
  common::Task<tl::expected<DsarDeleteReport, StoreError>> delete_traces_for_agent(
      std::string agent_id_hash, std::string signature_key_id, bool include_federation_key) const override;

 private:
  std::shared_ptr<SqliteBackend> backend_;
};

}  // namespace daskor::store
