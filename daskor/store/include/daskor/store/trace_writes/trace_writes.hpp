// TraceWrites: the store's writes of traces, the same on SQLite and
// PostgreSQL. Everything the ingest needs (ingest::IngestBackend: signing
// keys, write admission, the batch write and the feature write-back) plus the
// writes the host makes on stored rows outside the ingest (derived columns,
// erasure of one agent's traces).
//
//   auto writes = std::make_shared<TraceWrites>(store.trace_writes(admitter));
//   IngestPipeline pipeline{writes, scrubber, signer, key_id};
//   auto report = co_await writes->delete_traces_for_agent(agent, key, false);
//
// Each operation is one body over the store's lane (sql/db.hpp). A batch's
// event rows (with their features), the LLM-call rows of its newly stored
// events and their trace_heads fold go in one transaction: all or nothing.
// Where the dialects differ in strategy the difference is a named piece of
// trace_writes.cpp: SQLite sends multi-row INSERTs of kSqliteRowsPerInsert
// rows and writes features back per record on its one connection;
// PostgreSQL sends one array per column through unnest (kPgRowsPerStatement
// rows a statement) and writes back only the thoughts the insert reports as
// stored before. Concurrent PostgreSQL batches settle a shared event row
// through the dedup index: one stores it, the other counts it as conflicted.
//
// Write admission is the caller's: the engine hands its write-scope rule
// (which reads the directory's rows of the same database) to the
// constructor, and begin_batch passes each batch to it.
//
// Every failure is a StoreError::Backend whose text names the step that
// failed and carries the database's own text ("insert trace_events: ...").
//
// Ownership: a handle sharing the store's lane and the admitter; copies
// share them too.
// Thread-safety: every member may be called from any thread and from several
// tasks at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "common/sql_row.hpp"
#include "common/task.hpp"
#include "common/time.hpp"
#include "daskor/db/db.hpp"
#include "daskor/derived/features.hpp"
#include "daskor/errors.hpp"
#include "daskor/ingest/ingest_backend.hpp"
#include "daskor/maintenance/erasure.hpp"
#include "daskor/scrub/classification.hpp"
#include "daskor/trace/event_row.hpp"
#include "daskor/trace/llm_call_row.hpp"

namespace daskor::store {

// What an erasure removed is the model's record.
using maintenance::DsarDeleteReport;

// Rows per multi-row INSERT on SQLite: 64 event rows bind 2,368 values, far
// below SQLite's 32,766. A batch's rows take one statement per 64 and one per
// power of two of the rest, so a few statement texts serve every size.
inline constexpr std::size_t kSqliteRowsPerInsert = 64;
// Rows per INSERT on PostgreSQL. The arrays have no count limit; this bounds
// the size of one statement's message (a few MiB) for very large batches,
// while an agent's usual batch goes in one statement.
inline constexpr std::size_t kPgRowsPerStatement = 2000;

// Binds the 36 values of an event row in kTraceEventInsertColumns order
// (trace_rows.hpp), as the trace writes store it: for code that writes rows
// around the ingest (benchmarks, bulk loads).
void bind_trace_event_row(common::sql::RowBinder& binder, const trace::TraceEventRow& row);
// The 26 values of an LLM-call row in kLlmCallColumns order, with
// `parent_event_id` (the call's own event row) in place of the row's.
void bind_llm_call_row(common::sql::RowBinder& binder, const trace::LlmCallRow& row,
                       std::optional<std::int64_t> parent_event_id);

class TraceWrites final : public ingest::IngestBackend {
 public:
  // The writes on `lane`, whose batches `admitter` admits row by row; the
  // erasure on `erasure_lane` (the store's single-attempt lane), on `lane`
  // when none is given.
  TraceWrites(std::shared_ptr<db::DbLane> lane, std::shared_ptr<const ingest::WriteScopeAdmitter> admitter,
              std::shared_ptr<db::DbLane> erasure_lane = nullptr);
  // The same with no admitter, for code that writes rows around the
  // engine's ingest (benchmarks, bulk loads, the store's own tests): every
  // row is admitted as it comes, its cohort scope and target untouched.
  explicit TraceWrites(std::shared_ptr<db::DbLane> lane);

  // The key, the earliest of its revocations that count at `now`, and whom
  // it speaks for then, judged along its chain of registrations, read with
  // it in the same statement. Failures: "lookup_public_key: {}",
  // "sample_public_keys: {}".
  common::Task<tl::expected<std::optional<ingest::SignerKeyRow>, StoreError>> find_signer_key(
      std::string key_id, common::UtcTime now) const override;
  // One query for the batch.
  common::Task<tl::expected<ingest::SignerKeyRows, StoreError>> find_signer_keys(
      std::vector<std::string> key_ids, common::UtcTime now) const override;
  common::Task<tl::expected<ingest::SignerKeySample, StoreError>> sample_signer_keys(
      std::size_t limit, common::UtcTime now) const override;

  // The admitter's admission of one batch, or one that admits every row.
  std::unique_ptr<ingest::WriteScopeAdmission> begin_batch(std::string writer_key) const override;

  // Failures: "begin tx: {}", "insert trace_events: {}", "insert
  // trace_llm_calls: {}", "insert trace_heads: {}", "commit: {}"; nothing of
  // the batch is stored then. On PostgreSQL, before any statement, an index
  // its INT columns cannot hold: "attempt_index {} exceeds i32::MAX (postgres
  // INT)" for an event, "parent_attempt_index {} exceeds i32::MAX" /
  // "attempt_index {} exceeds i32::MAX" for a call.
  common::Task<tl::expected<ingest::StoredTraceBatch, StoreError>> store_trace_batch(
      const ingest::TraceRows& rows) const override;
  // The rows and the features in one transaction: each event row inserted
  // with its thought's features, then the features written onto rows of the
  // batch's thoughts it did not store itself, under a savepoint whose failure
  // loses only the features (features_error, "update_features_batch: {}").
  // Row failures as store_trace_batch.
  common::Task<tl::expected<ingest::StoredBatchWithFeatures, StoreError>> store_trace_batch_with_features(
      const ingest::TraceRows& rows, std::vector<ingest::ExtractedFeatures> records) const override;
  // One transaction; each record matched by agent, trace and thought.
  // Failures: "update_features_batch: {}".
  common::Task<tl::expected<void, StoreError>> update_features_batch(
      std::vector<ingest::ExtractedFeatures> records) const override;

  // Replaces extracted_features of every row of the (trace_id, thought_id)
  // pair; no matching row is no failure. Failure: "write_features: {}".
  common::Task<tl::expected<void, StoreError>> write_features(std::string trace_id, std::string thought_id,
                                                              derived::Features features) const;
  // The same for the classifications column: "write_classifications: {}".
  common::Task<tl::expected<void, StoreError>> write_classifications(std::string trace_id, std::string thought_id,
                                                                     scrub::Classifications classifications) const;
  // In one transaction: the events of `agent_id_hash` signed under
  // `signature_key_id`, the LLM-call rows of their traces, the agent's
  // trace_heads folded again and, when asked, the agent's key of that id
  // with the attestations and revocations that name it. All or nothing.
  // Failures: "pool: {}" (one request to a PostgreSQL pool, on the erasure
  // lane), "begin tx: {}", "delete trace_llm_calls: {}", "delete
  // trace_events: {}", "refold trace_heads: {}", "collect target_key_ids: {}",
  // "delete federation_revocations: {}", "delete federation_attestations:
  // {}", "delete federation_keys: {}", "commit dsar tx: {}".
  common::Task<tl::expected<DsarDeleteReport, StoreError>> delete_traces_for_agent(std::string agent_id_hash,
                                                                                   std::string signature_key_id,
                                                                                   bool include_federation_key) const;

 private:
  std::shared_ptr<db::DbLane> lane_;
  std::shared_ptr<db::DbLane> erasure_lane_;
  std::shared_ptr<const ingest::WriteScopeAdmitter> admitter_;  // null: every row admitted
};

}  // namespace daskor::store
