// The trace side of a storage backend that writes: everything the ingest
// needs (ingest::IngestBackend: signing keys, write admission, the batch
// write and the feature write-back) plus the writes the host makes on stored
// rows outside the ingest (derived columns, erasure of one agent's traces).
//
//   std::shared_ptr<TraceWriteBackend> store = make_sqlite_trace_writes(sqlite);
//   IngestPipeline pipeline{store, scrubber, signer, key_id};
//   auto report = co_await store->delete_traces_for_agent(agent, key, false);
//
// One implementation per backend (sqlite_ingest_backend.hpp,
// postgres_ingest_backend.hpp). Every failure is a StoreError::Backend whose
// text names the step that failed and carries the database's own text.
//
// Ownership: an implementation shares its backend (std::shared_ptr).
// Thread-safety: every member may be called from any thread and from several
// tasks at once.
#pragma once

#include <cstdint>
#include <string>

#include <tl/expected.hpp>

#include "common/task.hpp"
#include "common/time.hpp"
#include "daskor/derived/features.hpp"
#include "daskor/errors.hpp"
#include "daskor/ingest/ingest_backend.hpp"
#include "daskor/scrub/classification.hpp"

namespace daskor::store {

// What an erasure removed, and when it committed. Rows other tables lose
// through ON DELETE CASCADE are not counted.
struct DsarDeleteReport {
  std::uint64_t trace_events_deleted = 0;
  std::uint64_t trace_llm_calls_deleted = 0;
  std::uint64_t federation_keys_deleted = 0;
  std::uint64_t federation_attestations_deleted = 0;
  std::uint64_t federation_revocations_deleted = 0;
  common::UtcTime deleted_at;
};

class TraceWriteBackend : public ingest::IngestBackend {
 public:
  // Replaces extracted_features of every row of the (trace_id, thought_id)
  // pair; no matching row is no failure. Texts: "write_features encode: {}",
  // "write_features: {}" (and the pool's own on PostgreSQL).
  virtual common::Task<tl::expected<void, StoreError>> write_features(std::string trace_id, std::string thought_id,
                                                                      derived::Features features) const = 0;
  // The same for the classifications column: "write_classifications encode:
  // {}", "write_classifications: {}".
  virtual common::Task<tl::expected<void, StoreError>> write_classifications(
      std::string trace_id, std::string thought_id, scrub::Classifications classifications) const = 0;
  // In one transaction: the events of `agent_id_hash` signed under
  // `signature_key_id`, the LLM-call rows of their traces and, when asked,
  // the agent's key of that id with the attestations and revocations that
  // name it. All or nothing.
  virtual common::Task<tl::expected<DsarDeleteReport, StoreError>> delete_traces_for_agent(
      std::string agent_id_hash, std::string signature_key_id, bool include_federation_key) const = 0;
};

}  // namespace daskor::store
