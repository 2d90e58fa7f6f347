// Signed trace batches for the ingest tests: traces built from JSON text,
// signed over the shape and writer their schema version names with a fixed
// test key, and a batch body around them; plus an in-memory backend that
// records what the pipeline asked of it.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "common/runtime.hpp"
#include "crypto/primitives.hpp"
#include "daskor/ingest/ingest_backend.hpp"
#include "daskor/ingest/trace_signature.hpp"
#include "daskor/trace/batch.hpp"

namespace ingesttest {

namespace json = common::json;
using daskor::trace::CompleteTrace;

// Fills all 32 seed bytes with one value. Ed25519 derives the key pair from the seed alone, so the
// same fill gives the same keys and signatures in every run.
inline crypto::Ed25519SigningKey key_from_byte(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return std::move(*crypto::Ed25519SigningKey::from_seed(seed));
}

// The default key of sign_trace, signed_trace and FakeBackend::add_key, so a test that names no
// key signs with the private half of the key it registers.
inline const crypto::Ed25519SigningKey& agent_key() {
  static const crypto::Ed25519SigningKey key = key_from_byte(7);
  return key;
}

inline std::string public_key_b64(const crypto::Ed25519SigningKey& key) {
  return common::base64_encode(key.public_key());
}

// One component object: {"component_type":...,"event_type":...,"timestamp":...,"data":...}.
inline std::string component(std::string_view event_type, std::string_view data,
                             std::string_view timestamp = "2025-03-01T12:00:00.100Z",
                             std::string_view component_type = "rationale") {
  // The data argument is pasted in raw and must itself be JSON text, such as {"a":1}. The other
  // arguments land between quotes without escaping, so a quote or backslash in them would change
  // or break the JSON.
  return std::string(R"({"component_type":")") + std::string(component_type) + R"(","event_type":")" +
         std::string(event_type) + R"(","timestamp":")" + std::string(timestamp) + R"(","data":)" + std::string(data) +
         "}";
}

// The inputs of unsigned_trace, pasted into its JSON text unescaped. The defaults alone make a
// full trace with one component, so a test sets only what it is about.
struct TraceSpec {
  std::string trace_id = "trace-1";
  std::string version = "2.7.0";
  std::vector<std::string> components = {component("THOUGHT_START", R"({"attempt_index":0,"note":"start"})")};
  std::string extra;  // more members, each starting with ","
  // Written as signature_key_id; FakeBackend finds a key only if add_key was given the same id.
  std::string key_id = "agent-key";
};

// Goes through the JSON parser instead of setting fields, so a test trace takes its shape from
// text. The signature stays empty until sign_trace fills it.
inline CompleteTrace unsigned_trace(const TraceSpec& spec) {
  std::string text = R"({"trace_id":")" + spec.trace_id +
                     R"(","thought_id":"thought-1","task_id":"task-1","agent_id_hash":"agent-hash",)"
                     R"("started_at":"2025-03-01T12:00:00Z","completed_at":"2025-03-01T12:00:01.250Z",)"
                     R"("trace_level":"generic","trace_schema_version":")" +
                     spec.version + R"(","components":[)";
  for (std::size_t i = 0; i < spec.components.size(); ++i) {
    if (i > 0) text += ',';
    text += spec.components[i];
  }
  text += "]" + spec.extra + R"(,"signature":"","signature_key_id":")" + spec.key_id + R"("})";
  auto parsed = CompleteTrace::from_json_text(text);
  // A parse failure marks the test as failed but does not stop it; the caller then gets a
  // default-constructed trace. ASSERT_TRUE cannot be used here because it needs a function that
  // returns void.
  EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error().message()) << "\n" << text;
  return parsed ? std::move(*parsed) : CompleteTrace{};
}

// Signs over the trace's own shape and writer.
inline void sign_trace(CompleteTrace& t, const crypto::Ed25519SigningKey& key = agent_key()) {
  // Members covered by the signature must be final by now; a later change leaves a signature made
  // over the old bytes.
  auto bytes = daskor::ingest::signed_trace_bytes(t);
  // On failure this leaves only sign_trace, not the test: the caller carries on with the signature
  // the trace had before.
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
  const auto signature =
      key.sign(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
  t.signature = common::base64_encode(signature);
}

inline CompleteTrace signed_trace(const TraceSpec& spec, const crypto::Ed25519SigningKey& key = agent_key()) {
  CompleteTrace t = unsigned_trace(spec);
  sign_trace(t, key);
  return t;
}

// Wraps each trace in one event, in the given order. The version and level arguments go to the
// envelope, and the level to each event too, but the traces keep what their own JSON said, so
// envelope and trace can be made to disagree.
inline daskor::trace::BatchEnvelope batch_of(std::vector<CompleteTrace> traces, std::string_view version = "2.7.0",
                                             daskor::trace::TraceLevel level = daskor::trace::TraceLevel::Generic) {
  daskor::trace::BatchEnvelope batch;
  for (auto& t : traces) {
    daskor::trace::BatchEvent event;
    event.trace = std::move(t);
    event.trace_level = level;
    batch.events.push_back(std::move(event));
  }
  // A fixed time keeps the body the same in every run. It falls more than nine days before the
  // trace times that unsigned_trace writes.
  batch.batch_timestamp = common::UtcTime::from_unix_seconds(1'740'000'000);
  batch.consent_timestamp = batch.batch_timestamp;
  batch.trace_level = level;
  batch.trace_schema_version = daskor::trace::intern_trace_schema_version(version);
  return batch;
}

inline std::vector<std::uint8_t> body_of(const daskor::trace::BatchEnvelope& batch) {
  const std::string text = batch.to_json_text();
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// ---------------------------------------------------------------------------
// An in-memory backend: keys by id, a set of stored dedup keys, and what it
// was asked.

class FakeBackend final : public daskor::ingest::IngestBackend {
 public:
  using StoreError = daskor::StoreError;
  template <class T>
  using Result = tl::expected<T, StoreError>;

  // Ordered by id, which makes the sample taken by sample_signer_keys predictable.
  std::map<std::string, daskor::ingest::SignerKeyRow> keys;
  // While one of these four is set, the matching call fails with a Backend error carrying its
  // text. It stays in force for every such call until the test resets it.
  std::optional<std::string> lookup_failure;
  std::optional<std::string> sample_failure;
  std::optional<std::string> store_failure;
  std::optional<std::string> features_failure;
  // Rows whose cohort_scope equals this are refused with NoFamilyMembership.
  std::optional<std::string> refuse_scope;

  // Mutable because the interface's methods are const, yet the fake has to record what they were
  // asked.
  mutable std::vector<std::string> lookups;
  mutable std::vector<daskor::trace::TraceEventRow> stored_events;
  mutable std::vector<daskor::trace::LlmCallRow> stored_calls;
  mutable std::vector<daskor::ingest::ExtractedFeatures> features;
  // Counts failed calls as well, since the count goes up before store_failure is looked at.
  mutable int store_calls = 0;

  // Sets only the public key and leaves the row's other fields at their defaults. A second key
  // under the same id replaces the first.
  void add_key(const std::string& id, const crypto::Ed25519SigningKey& key = agent_key()) {
    daskor::ingest::SignerKeyRow row;
    row.pubkey_ed25519_base64 = public_key_b64(key);
    keys[id] = row;
  }

  common::Task<Result<std::optional<daskor::ingest::SignerKeyRow>>> find_signer_key(std::string key_id,
                                                                                 common::UtcTime) const override {
    // Recorded before the failure check, so a lookup that fails is still listed.
    lookups.push_back(key_id);
    if (lookup_failure) co_return tl::unexpected<StoreError>(StoreError::Backend{*lookup_failure});
    auto it = keys.find(key_id);
    // An unknown id is a successful answer without a row, distinct from a failed lookup. The time
    // argument is ignored: unlike sample_signer_keys, this returns a row whether or not it is in
    // force.
    if (it == keys.end()) co_return std::optional<daskor::ingest::SignerKeyRow>();
    co_return std::optional<daskor::ingest::SignerKeyRow>(it->second);
  }

  common::Task<Result<daskor::ingest::SignerKeySample>> sample_signer_keys(std::size_t limit,
                                                                           common::UtcTime now) const override {
    if (sample_failure) co_return tl::unexpected<StoreError>(StoreError::Backend{*sample_failure});
    daskor::ingest::SignerKeySample sample;
    for (const auto& [id, row] : keys) {
      if (!daskor::ingest::signer_key_in_force(row, now)) continue;
      ++sample.count;
      // The limit caps the ids but not the count: with three keys in force and a limit of 2, count
      // is 3 and key_ids holds the first two by id order.
      if (sample.key_ids.size() < limit) sample.key_ids.push_back(id);
    }
    co_return sample;
  }

  // Made per batch by begin_batch for one writer. It refers to the backend without owning it, so
  // the backend must outlive it.
  class Admission final : public daskor::ingest::WriteScopeAdmission {
   public:
    Admission(const FakeBackend& backend, std::string writer) : backend_(backend), writer_(std::move(writer)) {}
    common::Task<Result<std::optional<daskor::ScopeRefusalReason>>> admit(daskor::trace::TraceEventRow& row) override {
      // Changes the caller's row, and does so before the refusal test, so a refused "self" row has
      // its target set too.
      if (row.cohort_scope == "self") row.cohort_target_id = writer_;
      if (backend_.refuse_scope && row.cohort_scope == *backend_.refuse_scope)
        co_return std::optional<daskor::ScopeRefusalReason>(daskor_no_family());
      // No reason means the row is admitted.
      co_return std::optional<daskor::ScopeRefusalReason>();
    }

   private:
    static daskor::ScopeRefusalReason daskor_no_family() { return daskor::ScopeRefusalReason::NoFamilyMembership{}; }
    const FakeBackend& backend_;
    std::string writer_;
  };

  std::unique_ptr<daskor::ingest::WriteScopeAdmission> begin_batch(std::string writer_key) const override {
    return std::make_unique<Admission>(*this, std::move(writer_key));
  }

  // The dedup key of a stored event row.
  static auto dedup_key(const daskor::trace::TraceEventRow& r) {
    // Two components of the same event type in one thought count as duplicates unless their
    // attempt index or timestamp differs.
    return std::make_tuple(r.agent_id_hash, r.trace_id, r.thought_id, std::string(r.event_type.wire_name()),
                           r.attempt_index, r.ts);
  }

  common::Task<Result<daskor::ingest::StoredTraceBatch>> store_trace_batch(
      const daskor::ingest::TraceRows& rows) const override {
    ++store_calls;
    if (store_failure) co_return tl::unexpected<StoreError>(StoreError::Backend{*store_failure});
    // One flag per incoming event, in the order of rows.events; llm_calls_to_store takes it
    // together with the rows.
    std::vector<bool> fresh;
    daskor::ingest::StoredTraceBatch out;
    // The decltype operand is never evaluated, so front() is not called and an empty batch is
    // fine.
    std::set<decltype(dedup_key(rows.events.front()))> seen;
    for (const auto& r : stored_events) seen.insert(dedup_key(r));
    for (const auto& r : rows.events) {
      // Catches repeats within the batch as well as against earlier ones. With A stored and A, B,
      // B incoming, fresh becomes false, true, false: one insert and two conflicts.
      const bool is_new = seen.insert(dedup_key(r)).second;
      fresh.push_back(is_new);
      if (is_new) {
        stored_events.push_back(r);
        ++out.events_inserted;
      } else {
        ++out.events_conflicted;
      }
    }
    for (std::size_t i : daskor::ingest::llm_calls_to_store(rows, fresh)) {
      stored_calls.push_back(rows.llm_calls[i]);
      ++out.llm_calls_inserted;
    }
    co_return out;
  }

  common::Task<Result<void>> update_features_batch(
      std::vector<daskor::ingest::ExtractedFeatures> records) const override {
    if (features_failure) co_return tl::unexpected<StoreError>(StoreError::Backend{*features_failure});
    // Appends in call order and keeps repeats; nothing is merged by key.
    for (auto& r : records) features.push_back(std::move(r));
    co_return Result<void>{};
  }
};

inline const std::shared_ptr<common::Runtime>& runtime() {
  // Created on first use and shared by all tests of the program, since a static in an inline
  // function exists once.
  static const std::shared_ptr<common::Runtime> rt = common::Runtime::create({.worker_threads = 2});
  return rt;
}

// Blocks the calling thread until the task is done, so a plain test body can use the coroutine
// interface.
template <class T>
T run(common::Task<T> task) {
  return runtime()->block_on(std::move(task));
}

}  // namespace ingesttest
