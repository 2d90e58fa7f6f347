// What the ingest needs of a storage backend, as three small interfaces that
// each backend (SQLite, PostgreSQL) implements over its own connection:
//
//   SignerKeyDirectory   the signing keys of agents (federation_keys and the
//                        revocations of those keys)
//   WriteScopeAdmitter   whether the writer may store a row under its cohort
//                        scope
//   TraceBatchWriter     the batch's rows in one transaction, and the feature
//                        write-back after it
//
// The pipeline decides what a key row means (whether it is in force now) by
// comparing instants; a backend only fetches rows and never filters keys by
// their validity in SQL text.
//
// Thread-safety: one backend object serves concurrent batches; every
// operation must be safe to call from several tasks at once.
//
// Ownership: the ingest shares the backend (IngestPipeline holds it by
// shared_ptr). Arguments taken by value move into the task; the rows and the
// admitted row taken by reference are borrowed until the task completes, so the
// caller awaits it before they go. begin_batch's admission belongs to the
// caller for one batch; the rows and counts returned are the caller's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "common/task.hpp"
#include "common/time.hpp"
#include "daskor/derived/features.hpp"
#include "daskor/errors.hpp"
#include "daskor/ingest/decompose.hpp"
#include "daskor/trace/event_row.hpp"

namespace daskor::ingest {

// ---------------------------------------------------------------------------
// Signing keys.

// A directory row of one signing key, whatever its validity.
struct SignerKeyRow {
  std::string pubkey_ed25519_base64;  // as stored: standard base64, 32 bytes
  std::optional<common::UtcTime> valid_from;
  std::optional<common::UtcTime> valid_until;  // none: no expiry
  // The earliest effective time of a revocation of this key, if any exists.
  std::optional<common::UtcTime> revoked_from;
  // Whom the key belongs to; a key of identity type "agent" signs only the
  // traces of the agent its identity_ref names.
  std::string identity_type;
  std::string identity_ref;
  // Whether the directory takes the key as its identity's, judged along its
  // chain of registrations (daskor/directory/key_binding.hpp), and why not:
  // a key bound to no identity signs no agent's traces.
  bool speaks_for_identity = true;
  std::string speaks_for_nothing_because;

  friend bool operator==(const SignerKeyRow&, const SignerKeyRow&) = default;
};

// Key rows by key id.
using SignerKeyRows = std::map<std::string, SignerKeyRow, std::less<>>;

// Whether the key may verify at `now`, and if not the first reason, checked
// in this order: valid_from not reached, valid_until reached, a revocation
// in effect (its effective time reached). Instants are compared, whatever
// text form the rows hold them in.
enum class SignerKeyStanding { in_force, not_yet_valid, expired, revoked };
SignerKeyStanding signer_key_standing(const SignerKeyRow& key, const common::UtcTime& now) noexcept;

// signer_key_standing(key, now) == in_force.
bool signer_key_in_force(const SignerKeyRow& key, const common::UtcTime& now) noexcept;

// True when the key may speak for the agent `agent_id_hash`: a key that
// speaks for its identity at all (speaks_for_identity), of identity type
// "agent" only for the agent it belongs to, any other for any agent.
bool signer_key_speaks_for(const SignerKeyRow& key, std::string_view agent_id_hash) noexcept;

// How many keys are in force and the first few of their ids, for the
// diagnostics of an unknown key.
struct SignerKeySample {
  std::uint64_t count = 0;
  std::vector<std::string> key_ids;  // ascending, at most the limit asked for
};

class SignerKeyDirectory {
 public:
  virtual ~SignerKeyDirectory() = default;
  // The row whose key_id equals `key_id` exactly, or none, with whom it
  // speaks for judged at `now` (the revocations that count then, the chain
  // of its registration as held then). Failures are StoreError::Backend
  // ("lookup_public_key: {}").
  virtual common::Task<tl::expected<std::optional<SignerKeyRow>, StoreError>> find_signer_key(
      std::string key_id, common::UtcTime now) const = 0;
  // The rows of the given distinct key ids, those found only, with the
  // failures of find_signer_key. This default asks for each key in turn; a
  // backend answers all of them in one query.
  virtual common::Task<tl::expected<SignerKeyRows, StoreError>> find_signer_keys(
      std::vector<std::string> key_ids, common::UtcTime now) const;
  // The keys in force at `now` (as signer_key_in_force decides).
  virtual common::Task<tl::expected<SignerKeySample, StoreError>> sample_signer_keys(std::size_t limit,
                                                                                     common::UtcTime now) const = 0;
};

// ---------------------------------------------------------------------------
// Write-path admission.

// The admission of one batch's rows for one writer; it may remember what it
// looked up for the batch's life.
class WriteScopeAdmission {
 public:
  virtual ~WriteScopeAdmission() = default;
  // None when the row is admitted (a "self" row gets the writer's identity as
  // its cohort_target_id), else why it is refused; a failed directory lookup
  // is a StoreError.
  virtual common::Task<tl::expected<std::optional<ScopeRefusalReason>, StoreError>> admit(
      trace::TraceEventRow& row) = 0;
};

class WriteScopeAdmitter {
 public:
  virtual ~WriteScopeAdmitter() = default;
  // A fresh admission for one batch written under `writer_key`.
  virtual std::unique_ptr<WriteScopeAdmission> begin_batch(std::string writer_key) const = 0;
};

// ---------------------------------------------------------------------------
// Writes.

struct StoredTraceBatch {
  std::uint64_t events_inserted = 0;
  std::uint64_t events_conflicted = 0;
  std::uint64_t llm_calls_inserted = 0;

  friend bool operator==(const StoredTraceBatch&, const StoredTraceBatch&) = default;
};

// The features of one stored thought; written onto the rows of this agent's
// trace and thought only.
struct ExtractedFeatures {
  std::string agent_id_hash;
  std::string trace_id;
  std::string thought_id;
  derived::Features features;
};

// What store_trace_batch_with_features did: the rows' counts, and why the
// features were lost if they were (the rows stand all the same).
struct StoredBatchWithFeatures {
  StoredTraceBatch stored;
  std::optional<StoreError> features_error;
};

class TraceBatchWriter {
 public:
  virtual ~TraceBatchWriter() = default;
  // In one transaction, all or nothing: every event row (a row whose dedup
  // key is already stored is skipped and counted as conflicted), then the
  // LLM-call rows that llm_calls_to_store selects from the event rows this
  // transaction newly stored. A replayed batch thus adds neither events nor
  // calls. Never called with no event rows.
  virtual common::Task<tl::expected<StoredTraceBatch, StoreError>> store_trace_batch(const TraceRows& rows) const = 0;
  // The extracted_features of the stored rows; a failure only loses features.
  virtual common::Task<tl::expected<void, StoreError>> update_features_batch(
      std::vector<ExtractedFeatures> records) const = 0;
  // The batch and its features at once: what store_trace_batch stores (not
  // called for rows without events), then every record's features written
  // onto the rows of its agent, trace and thought. A failure of the rows
  // fails the whole; a failure of the features only loses the features and
  // comes back in `features_error`. This default runs the two steps above in
  // turn; a backend may do both in one transaction (the features of a row are
  // then already in place when its batch commits).
  virtual common::Task<tl::expected<StoredBatchWithFeatures, StoreError>> store_trace_batch_with_features(
      const TraceRows& rows, std::vector<ExtractedFeatures> features) const;
};

// Everything the ingest needs of one backend.
class IngestBackend : public SignerKeyDirectory, public WriteScopeAdmitter, public TraceBatchWriter {};

}  // namespace daskor::ingest
