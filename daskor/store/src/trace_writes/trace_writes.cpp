#include "daskor/store/trace_writes/trace_writes.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "daskor/directory/key_binding.hpp"
#include "daskor/directory/key_record.hpp"
#include "daskor/store/federation/store_directory.hpp"
#include "daskor/store/trace_heads/trace_heads.hpp"
#include "trace_row_senders.hpp"
#include "trace_write_common.hpp"

namespace daskor::store {

namespace trace_writes_ops {

template <class T>
using StoreResult = tl::expected<T, StoreError>;

StoreError step_error(std::string_view step, std::string_view text) {
  return StoreError(StoreError::Backend{fmt::format("{}: {}", step, text)});
}
StoreError step_error(std::string_view step, const db::DbError& error) { return step_error(step, error.message()); }

// No connection could be had: the pool's own failure, which already reads
// as a store failure ("backend: pool get (after 4 attempts): ...").
StoreError unavailable_error(const db::DbError& error) {
  std::string text = error.message();
  constexpr std::string_view kShown = "backend: ";
  if (text.starts_with(kShown)) text.erase(0, kShown.size());
  return StoreError(StoreError::Backend{std::move(text)});
}

// The erasure asks the pool once: "pool: {}" around the pool's own text.
StoreError erasure_unavailable(const db::DbError& error) { return step_error("pool", error); }

// body(Db&) -> StoreResult<T> on the lane.
template <class T, class Body>
common::Task<StoreResult<T>> run_on(const std::shared_ptr<db::DbLane>& lane, Body body) {
  co_return co_await lane->run(std::move(body), unavailable_error);
}

// ---------------------------------------------------------------------------
// Dialect pieces.

// "`column` is one of the texts of the list bound at `placeholder`" (a JSON
// array on SQLite, text[] on PostgreSQL).
std::string in_text_list(db::SqlDialect d, std::string_view column, std::string_view placeholder) {
  if (d == db::SqlDialect::postgres) return fmt::format("{} = ANY({}::text[])", column, placeholder);
  return fmt::format("{} IN (SELECT value FROM json_each({}))", column, placeholder);
}

// PostgreSQL keeps attempt indexes in INT columns: an index beyond them is
// refused before any statement. SQLite's INTEGER holds every one.
StoreResult<void> refuse_beyond_int_columns(db::SqlDialect d, const ingest::TraceRows& rows) {
  if (d != db::SqlDialect::postgres) return {};
  constexpr auto kMax = static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
  for (const trace::TraceEventRow& e : rows.events) {
    if (e.attempt_index > kMax)
      return tl::unexpected(StoreError(
          StoreError::Backend{fmt::format("attempt_index {} exceeds i32::MAX (postgres INT)", e.attempt_index)}));
  }
  for (const trace::LlmCallRow& call : rows.llm_calls) {
    if (call.parent_attempt_index > kMax)
      return tl::unexpected(StoreError(
          StoreError::Backend{fmt::format("parent_attempt_index {} exceeds i32::MAX", call.parent_attempt_index)}));
    if (call.attempt_index > kMax)
      return tl::unexpected(
          StoreError(StoreError::Backend{fmt::format("attempt_index {} exceeds i32::MAX", call.attempt_index)}));
  }
  return {};
}

// One (agent, trace, thought) and the features its rows get.
struct FeatureRow {
  std::string_view agent_id_hash, trace_id, thought_id, features;
};

// The features onto the stored rows of each agent, trace and thought; with
// `only_changed`, rows holding them already are left alone. SQLite runs one
// UPDATE per thought on its one connection; PostgreSQL one UPDATE over four
// arrays, a round trip to the server being the cost there.
db::DbResult<void> write_feature_rows(db::Db& db, const std::vector<FeatureRow>& rows, bool only_changed) {
  if (rows.empty()) return {};
  if (db.dialect() == db::SqlDialect::postgres) {
    std::vector<std::string> agents, traces, thoughts, texts;
    for (const FeatureRow& r : rows) {
      agents.emplace_back(r.agent_id_hash);
      traces.emplace_back(r.trace_id);
      thoughts.emplace_back(r.thought_id);
      texts.emplace_back(r.features);
    }
    db::SqlValues values;
    values.text_list(std::move(agents));
    values.text_list(std::move(traces));
    values.text_list(std::move(thoughts));
    values.text_list(std::move(texts));
    auto ran = db.execute(
        fmt::format("UPDATE vistrel.trace_events AS t SET extracted_features = u.features FROM unnest($1::text[], "
                    "$2::text[], $3::text[], $4::json[]) AS u(agent_id_hash, trace_id, thought_id, features) WHERE "
                    "t.agent_id_hash = u.agent_id_hash AND t.trace_id = u.trace_id AND t.thought_id = u.thought_id{}",
                    // json has no equality: the texts, which one writer makes, are compared.
                    only_changed ? " AND t.extracted_features::text IS DISTINCT FROM u.features::text" : ""),
        values);
    if (!ran) return common::make_unexpected(std::move(ran).error());
    return {};
  }
  const std::string_view sql =
      only_changed ? "UPDATE vistrel.trace_events SET extracted_features = $1 WHERE agent_id_hash = $2 AND "
                     "trace_id = $3 AND thought_id = $4 AND extracted_features IS NOT $1"
                   : "UPDATE vistrel.trace_events SET extracted_features = $1 WHERE agent_id_hash = $2 AND "
                     "trace_id = $3 AND thought_id = $4";
  for (const FeatureRow& r : rows) {
    db::SqlValues values;
    values.text(std::string(r.features));
    values.text(std::string(r.agent_id_hash));
    values.text(std::string(r.trace_id));
    values.text(std::string(r.thought_id));
    if (auto ran = db.execute(sql, values); !ran) return common::make_unexpected(std::move(ran).error());
  }
  return {};
}

// ---------------------------------------------------------------------------
// Signing keys.

// The key rows of `key_ids` (every key for none) with the rows of their
// registration chains, read as the directory's look-up of a signing key
// reads them, and judged by its rule at `now`.
db::DbResult<ingest::SignerKeyRows> signer_key_rows(db::Db& db, std::optional<std::vector<std::string>> key_ids,
                                                    common::UtcTime now) {
  auto keys = key_ids ? federation::signing_chains_on(db, *key_ids) : federation::signing_keys_on(db, std::nullopt);
  if (!keys) return common::make_unexpected(std::move(keys).error());
  std::unordered_map<std::string_view, const federation::SigningKey*> by_id;
  for (const auto& key : *keys) by_id.emplace(key.key.key_id, &key);
  const directory::KeyLinkLookup chain = [&by_id](std::string_view id) {
    auto it = by_id.find(id);
    return it == by_id.end() ? directory::KeyLink{} : it->second->link();
  };
  ingest::SignerKeyRows out;
  for (const auto& key : *keys) {
    if (key_ids && std::find(key_ids->begin(), key_ids->end(), key.key.key_id) == key_ids->end()) continue;
    out.try_emplace(key.key.key_id, federation::signer_key_row(key, chain, now));
  }
  return out;
}

// ---------------------------------------------------------------------------
// The batch insert.

// An agent, trace and thought, owning its texts.
using ThoughtKey = std::tuple<std::string, std::string, std::string>;

std::string dedup_prefix(std::string_view agent, std::string_view trace, std::string_view thought,
                         std::string_view event_type, std::int64_t attempt) {
  std::string key;
  key.reserve(agent.size() + trace.size() + thought.size() + event_type.size() + 24);
  for (std::string_view part : {agent, trace, thought, event_type}) {
    key += std::to_string(part.size());  // length-prefixed: no separator can be forged
    key += ':';
    key += part;
  }
  key += '#';
  key += std::to_string(attempt);
  return key;
}

// What the event insert told: the event_id of each row this transaction
// stored (none for rows stored already), and, where the dialect reports it,
// the thoughts of the batch that had rows before it.
struct InsertedEvents {
  std::vector<std::optional<std::int64_t>> ids;
  std::optional<std::set<ThoughtKey>> stored_before;
};

db::DbResult<InsertedEvents> insert_events(db::Db& db, const std::vector<trace::TraceEventRow>& events,
                                           const detail::BatchFeatureTexts* features) {
  const trace_row_senders::RowSender& sender = trace_row_senders::row_sender(db.dialect());
  const bool reports_stored_before = features != nullptr && db.dialect() == db::SqlDialect::postgres;
  InsertedEvents out;
  out.ids.resize(events.size());
  if (reports_stored_before) out.stored_before.emplace();
  // What each statement returned, by dedup key: the instants and ids of the
  // rows it stored.
  std::multimap<std::string, std::pair<std::string, std::int64_t>> stored;
  for (std::size_t first = 0; first < events.size();) {
    const std::size_t count = sender.rows_in_next(events.size() - first);
    const std::span<const trace::TraceEventRow> chunk(events.data() + first, count);
    stored.clear();
    auto ran = db.query(
        sender.event_sql(count, features != nullptr), sender.event_values(chunk, features),
        [&](db::DbRow& row) -> db::DbResult<bool> {
          auto agent = row.text("agent_id_hash");
          auto trace_id = row.text("trace_id");
          auto thought = row.text("thought_id");
          if (!agent || !trace_id || !thought)
            return common::make_unexpected(!agent ? agent.error() : !trace_id ? trace_id.error() : thought.error());
          if (reports_stored_before) {
            auto before = row.is_null("event_id");
            if (!before) return common::make_unexpected(std::move(before).error());
            if (*before) {
              out.stored_before->emplace(std::move(*agent), std::move(*trace_id), std::move(*thought));
              return true;
            }
          }
          auto kind = row.text("event_type");
          auto attempt = row.int64("attempt_index");
          auto ts_key = row.text("ts_key");
          auto event_id = row.int64("event_id");
          if (!kind) return common::make_unexpected(std::move(kind).error());
          if (!attempt) return common::make_unexpected(std::move(attempt).error());
          if (!ts_key) return common::make_unexpected(std::move(ts_key).error());
          if (!event_id) return common::make_unexpected(std::move(event_id).error());
          stored.emplace(dedup_prefix(*agent, *trace_id, *thought, *kind, *attempt),
                         std::pair{std::move(*ts_key), *event_id});
          return true;
        });
    if (!ran) return common::make_unexpected(std::move(ran).error());
    // Of rows sharing a key within a statement, the first one offered is the
    // one stored; a later one met it and conflicted.
    for (std::size_t i = first; i < first + count; ++i) {
      const trace::TraceEventRow& e = events[i];
      auto [lo, hi] = stored.equal_range(
          dedup_prefix(e.agent_id_hash, e.trace_id, e.thought_id, e.event_type.wire_name(), e.attempt_index));
      for (auto it = lo; it != hi; ++it) {
        if (!sender.same_instant(it->second.first, e.ts)) continue;
        out.ids[i] = it->second.second;
        stored.erase(it);
        break;
      }
    }
    first += count;
  }
  return out;
}

db::DbResult<std::uint64_t> insert_llm_calls(db::Db& db, const std::vector<trace_row_senders::CallToStore>& calls) {
  const trace_row_senders::RowSender& sender = trace_row_senders::row_sender(db.dialect());
  std::uint64_t inserted = 0;
  for (std::size_t first = 0; first < calls.size();) {
    const std::size_t count = sender.rows_in_next(calls.size() - first);
    auto n = db.execute(sender.call_sql(count), sender.call_values({calls.data() + first, count}));
    if (!n) return common::make_unexpected(std::move(n).error());
    inserted += static_cast<std::uint64_t>(*n);
    first += count;
  }
  return inserted;
}

// A batch's event rows, the LLM-call rows of its newly stored events and
// their trace_heads fold, inside the caller's transaction.
StoreResult<ingest::StoredTraceBatch> insert_batch_rows(db::Db& db, const ingest::TraceRows& rows,
                                                        const detail::BatchFeatureTexts* features,
                                                        InsertedEvents& inserted) {
  auto events = insert_events(db, rows.events, features);
  if (!events) return tl::unexpected(step_error("insert trace_events", events.error()));
  inserted = std::move(*events);
  ingest::StoredTraceBatch stored;
  std::vector<bool> fresh;
  fresh.reserve(inserted.ids.size());
  for (const auto& id : inserted.ids) fresh.push_back(id.has_value());
  for (bool f : fresh) stored.events_inserted += f ? 1 : 0;
  stored.events_conflicted = rows.events.size() - stored.events_inserted;
  std::vector<trace_row_senders::CallToStore> calls;
  for (std::size_t i : ingest::llm_calls_to_store(rows, fresh))
    calls.push_back({&rows.llm_calls[i], inserted.ids[rows.llm_call_event[i]]});
  auto calls_inserted = insert_llm_calls(db, calls);
  if (!calls_inserted) return tl::unexpected(step_error("insert trace_llm_calls", calls_inserted.error()));
  stored.llm_calls_inserted = *calls_inserted;
  if (auto heads = record_trace_heads(db, inserted.ids); !heads)
    return tl::unexpected(step_error("insert trace_heads", heads.error()));
  return stored;
}

// The batch's features onto rows of its thoughts that it did not store now:
// rows of a thought stored before the batch, rows the batch offered but
// found stored (a batch sent again, or a concurrent batch that stored the
// same rows first), and rows of a thought the batch has features of but no
// rows for. Where the insert did not report the thoughts stored before,
// every thought of the batch is written, rows holding the features already
// left alone.
std::vector<FeatureRow> features_to_write_back(const detail::BatchFeatureTexts& features, const ingest::TraceRows& rows,
                                               const InsertedEvents& inserted) {
  std::set<detail::BatchFeatureTexts::Key> conflicted, in_batch;
  if (inserted.stored_before) {
    for (std::size_t i = 0; i < rows.events.size(); ++i) {
      const trace::TraceEventRow& e = rows.events[i];
      in_batch.emplace(e.agent_id_hash, e.trace_id, e.thought_id);
      if (i < inserted.ids.size() && !inserted.ids[i]) conflicted.emplace(e.agent_id_hash, e.trace_id, e.thought_id);
    }
  }
  std::vector<FeatureRow> out;
  for (const auto& [key, record] : features.keys()) {
    const auto& [agent, trace_id, thought] = key;
    if (inserted.stored_before && in_batch.count(key) > 0 && conflicted.count(key) == 0 &&
        inserted.stored_before->count(ThoughtKey{std::string(agent), std::string(trace_id), std::string(thought)}) == 0)
      continue;
    out.push_back({agent, trace_id, thought, features.texts()[record]});
  }
  return out;
}

// Runs `body` between BEGIN and COMMIT; a failed body rolls back.
template <class T, class Body>
StoreResult<T> in_transaction(db::Db& db, std::string_view commit_step, Body&& body) {
  return db.transaction([&](db::Db&) -> StoreResult<T> { return body(); },
                        [](const db::DbError& e) { return step_error("begin tx", e); },
                        [&](const db::DbError& e) { return step_error(commit_step, e); });
}

common::Task<StoreResult<void>> write_column(const std::shared_ptr<db::DbLane>& lane, std::string_view step,
                                             std::string_view sql, std::string json, std::string trace_id,
                                             std::string thought_id) {
  auto body = [step, sql, json = std::move(json), trace_id = std::move(trace_id),
               thought_id = std::move(thought_id)](db::Db& db) -> StoreResult<void> {
    db::SqlValues values;
    values.json(json);
    values.text(trace_id);
    values.text(thought_id);
    if (auto ran = db.execute(sql, values); !ran) return tl::unexpected(step_error(step, ran.error()));
    return {};
  };
  co_return co_await run_on<void>(lane, std::move(body));
}

// A call row names the event that carried it (parent_event_id), whose agent
// and key are the call's owner: the erased owner's calls go wherever they
// lie, a trace shared with another owner included, and the other owner's
// calls in that trace stay. A row that names no event still held (rows
// stored before ingest set parent_event_id) is the erased owner's when its
// trace holds the owner's events and nobody else's; in a shared trace it
// cannot be told apart and stays, rather than erasing another owner's call.
constexpr std::string_view kDeleteErasedCallsSql =
    "DELETE FROM vistrel.trace_llm_calls WHERE trace_id IN (SELECT e.trace_id FROM vistrel.trace_events e WHERE "
    "e.agent_id_hash = $1 AND e.signing_key_id = $2) AND (EXISTS (SELECT 1 FROM vistrel.trace_events p WHERE "
    "p.event_id = trace_llm_calls.parent_event_id AND p.agent_id_hash = $1 AND p.signing_key_id = $2) OR (NOT "
    "EXISTS (SELECT 1 FROM vistrel.trace_events p WHERE p.event_id = trace_llm_calls.parent_event_id) AND NOT "
    "EXISTS (SELECT 1 FROM vistrel.trace_events o WHERE o.trace_id = trace_llm_calls.trace_id AND (o.agent_id_hash "
    "IS DISTINCT FROM $1 OR o.signing_key_id IS DISTINCT FROM $2))))";

StoreResult<DsarDeleteReport> erase_agent(db::Db& db, const std::string& agent, const std::string& key,
                                          bool include_federation_key) {
  db::SqlValues owner;
  owner.text(agent);
  owner.text(key);
  db::DbResult<std::int64_t> n = 0;
  auto fail = [](std::string_view step, const db::DbError& e) { return tl::unexpected(step_error(step, e)); };
  DsarDeleteReport out;
  // Runs before the event rows go: the call rows are found through them.
  if (n = db.execute(kDeleteErasedCallsSql, owner); !n) return fail("delete trace_llm_calls", n.error());
  out.trace_llm_calls_deleted = static_cast<std::uint64_t>(*n);
  if (n = db.execute("DELETE FROM vistrel.trace_events WHERE agent_id_hash = $1 AND signing_key_id = $2", owner); !n)
    return fail("delete trace_events", n.error());
  out.trace_events_deleted = static_cast<std::uint64_t>(*n);
  if (auto heads = refold_trace_heads_of_agent(db, agent); !heads) return fail("refold trace_heads", heads.error());
  if (!include_federation_key) return out;
  auto key_ids = db.query_list<std::string>(
      "SELECT key_id FROM vistrel.federation_keys WHERE identity_type = 'agent' AND identity_ref = $1 AND "
      "key_id = $2",
      owner, [](db::DbRow& row) { return row.text("key_id"); });
  if (!key_ids) return fail("collect target_key_ids", key_ids.error());
  struct Step {
    std::string_view name;
    std::string_view sql;
    std::uint64_t DsarDeleteReport::*count;
  };
  static constexpr Step kSteps[] = {
      {"delete federation_revocations",
       "DELETE FROM vistrel.federation_revocations WHERE revoked_key_id = $1 OR revoking_key_id = $1 OR "
       "scrub_key_id = $1",
       &DsarDeleteReport::federation_revocations_deleted},
      {"delete federation_attestations",
       "DELETE FROM vistrel.federation_attestations WHERE attesting_key_id = $1 OR attested_key_id = $1 OR "
       "scrub_key_id = $1",
       &DsarDeleteReport::federation_attestations_deleted},
      {"delete federation_keys", "DELETE FROM vistrel.federation_keys WHERE key_id = $1",
       &DsarDeleteReport::federation_keys_deleted}};
  for (const std::string& key_id : *key_ids) {
    db::SqlValues values;
    values.text(key_id);
    for (const Step& step : kSteps) {
      if (n = db.execute(step.sql, values); !n) return fail(step.name, n.error());
      out.*step.count += static_cast<std::uint64_t>(*n);
    }
  }
  return out;
}

}  // namespace trace_writes_ops

using trace_writes_ops::StoreResult;

TraceWrites::TraceWrites(std::shared_ptr<db::DbLane> lane, std::shared_ptr<const ingest::WriteScopeAdmitter> admitter,
                         std::shared_ptr<db::DbLane> erasure_lane)
    : lane_(std::move(lane)),
      erasure_lane_(erasure_lane ? std::move(erasure_lane) : lane_),
      admitter_(std::move(admitter)) {}

TraceWrites::TraceWrites(std::shared_ptr<db::DbLane> lane) : TraceWrites(std::move(lane), nullptr) {}

namespace {

class AdmitEveryRow final : public ingest::WriteScopeAdmission {
 public:
  common::Task<tl::expected<std::optional<ScopeRefusalReason>, StoreError>> admit(trace::TraceEventRow&) override {
    co_return tl::expected<std::optional<ScopeRefusalReason>, StoreError>(std::nullopt);
  }
};

}  // namespace

common::Task<tl::expected<std::optional<ingest::SignerKeyRow>, StoreError>> TraceWrites::find_signer_key(
    std::string key_id, common::UtcTime now) const {
  using Out = StoreResult<std::optional<ingest::SignerKeyRow>>;
  auto body = [key_id = std::move(key_id), now](db::Db& db) -> Out {
    auto rows = trace_writes_ops::signer_key_rows(db, std::vector<std::string>{key_id}, now);
    if (!rows) return tl::unexpected(trace_writes_ops::step_error("lookup_public_key", rows.error()));
    if (rows->empty()) return std::optional<ingest::SignerKeyRow>();
    return std::optional<ingest::SignerKeyRow>(std::move(rows->begin()->second));
  };
  co_return co_await trace_writes_ops::run_on<std::optional<ingest::SignerKeyRow>>(lane_, std::move(body));
}

common::Task<tl::expected<ingest::SignerKeyRows, StoreError>> TraceWrites::find_signer_keys(
    std::vector<std::string> key_ids, common::UtcTime now) const {
  using Out = StoreResult<ingest::SignerKeyRows>;
  if (key_ids.empty()) co_return Out();
  auto body = [key_ids = std::move(key_ids), now](db::Db& db) mutable -> Out {
    auto rows = trace_writes_ops::signer_key_rows(db, std::move(key_ids), now);
    if (!rows) return tl::unexpected(trace_writes_ops::step_error("lookup_public_key", rows.error()));
    return std::move(*rows);
  };
  co_return co_await trace_writes_ops::run_on<ingest::SignerKeyRows>(lane_, std::move(body));
}

common::Task<tl::expected<ingest::SignerKeySample, StoreError>> TraceWrites::sample_signer_keys(
    std::size_t limit, common::UtcTime now) const {
  using Out = StoreResult<ingest::SignerKeySample>;
  auto body = [limit, now](db::Db& db) -> Out {
    auto rows = trace_writes_ops::signer_key_rows(db, std::nullopt, now);
    if (!rows) return tl::unexpected(trace_writes_ops::step_error("sample_public_keys", rows.error()));
    return detail::sample_in_force(*rows, limit, now);
  };
  co_return co_await trace_writes_ops::run_on<ingest::SignerKeySample>(lane_, std::move(body));
}

std::unique_ptr<ingest::WriteScopeAdmission> TraceWrites::begin_batch(std::string writer_key) const {
  if (!admitter_) return std::make_unique<AdmitEveryRow>();
  return admitter_->begin_batch(std::move(writer_key));
}

common::Task<tl::expected<ingest::StoredTraceBatch, StoreError>> TraceWrites::store_trace_batch(
    const ingest::TraceRows& rows) const {
  using Out = StoreResult<ingest::StoredTraceBatch>;
  if (auto refused = trace_writes_ops::refuse_beyond_int_columns(lane_->dialect(), rows); !refused)
    co_return Out(tl::unexpect, std::move(refused).error());
  auto body = [&rows](db::Db& db) -> Out {
    return trace_writes_ops::in_transaction<ingest::StoredTraceBatch>(db, "commit", [&]() -> Out {
      trace_writes_ops::InsertedEvents inserted;
      return trace_writes_ops::insert_batch_rows(db, rows, nullptr, inserted);
    });
  };
  co_return co_await trace_writes_ops::run_on<ingest::StoredTraceBatch>(lane_, std::move(body));
}

common::Task<tl::expected<ingest::StoredBatchWithFeatures, StoreError>> TraceWrites::store_trace_batch_with_features(
    const ingest::TraceRows& rows, std::vector<ingest::ExtractedFeatures> records) const {
  using Out = StoreResult<ingest::StoredBatchWithFeatures>;
  if (auto refused = trace_writes_ops::refuse_beyond_int_columns(lane_->dialect(), rows); !refused)
    co_return Out(tl::unexpect, std::move(refused).error());
  const detail::BatchFeatureTexts features(records);
  auto body = [&rows, &features](db::Db& db) -> Out {
    // One transaction, one commit: the rows go in with their features, and
    // rows of the same thoughts stored before (a batch sent again) get the
    // new features after them. That write-back runs under a savepoint of its
    // own: should it fail, only it is undone and the rows commit.
    return trace_writes_ops::in_transaction<ingest::StoredBatchWithFeatures>(db, "commit", [&]() -> Out {
      using trace_writes_ops::step_error;
      ingest::StoredBatchWithFeatures out;
      trace_writes_ops::InsertedEvents inserted;
      if (!rows.events.empty()) {
        auto stored = trace_writes_ops::insert_batch_rows(db, rows, &features, inserted);
        if (!stored) return tl::unexpected(std::move(stored).error());
        out.stored = *stored;
      }
      const auto write_back = trace_writes_ops::features_to_write_back(features, rows, inserted);
      if (write_back.empty()) return out;
      if (auto saved = db.execute_batch("SAVEPOINT feature_write_back"); !saved)
        return tl::unexpected(step_error("update_features_batch", saved.error()));
      if (auto written = trace_writes_ops::write_feature_rows(db, write_back, true); !written) {
        out.features_error = step_error("update_features_batch", written.error());
        if (auto undone = db.execute_batch("ROLLBACK TO SAVEPOINT feature_write_back"); !undone)
          return tl::unexpected(step_error("update_features_batch", undone.error()));
      }
      if (auto released = db.execute_batch("RELEASE SAVEPOINT feature_write_back"); !released)
        return tl::unexpected(step_error("update_features_batch", released.error()));
      return out;
    });
  };
  co_return co_await trace_writes_ops::run_on<ingest::StoredBatchWithFeatures>(lane_, std::move(body));
}

common::Task<tl::expected<void, StoreError>> TraceWrites::update_features_batch(
    std::vector<ingest::ExtractedFeatures> records) const {
  using Out = StoreResult<void>;
  if (records.empty()) co_return Out();
  const detail::BatchFeatureTexts features(records);
  auto body = [&features](db::Db& db) -> Out {
    // Each agent, trace and thought once, with its last record's features.
    std::vector<trace_writes_ops::FeatureRow> rows;
    for (const auto& [key, record] : features.keys())
      rows.push_back({std::get<0>(key), std::get<1>(key), std::get<2>(key), features.texts()[record]});
    return trace_writes_ops::in_transaction<void>(db, "update_features_batch", [&]() -> Out {
      if (auto written = trace_writes_ops::write_feature_rows(db, rows, false); !written)
        return tl::unexpected(trace_writes_ops::step_error("update_features_batch", written.error()));
      return {};
    });
  };
  co_return co_await trace_writes_ops::run_on<void>(lane_, std::move(body));
}

common::Task<tl::expected<void, StoreError>> TraceWrites::write_features(std::string trace_id, std::string thought_id,
                                                                         derived::Features features) const {
  co_return co_await trace_writes_ops::write_column(
      lane_, "write_features",
      "UPDATE vistrel.trace_events SET extracted_features = $1 WHERE trace_id = $2 AND thought_id = $3",
      features.to_json_text(), std::move(trace_id), std::move(thought_id));
}

common::Task<tl::expected<void, StoreError>> TraceWrites::write_classifications(
    std::string trace_id, std::string thought_id, scrub::Classifications classifications) const {
  co_return co_await trace_writes_ops::write_column(
      lane_, "write_classifications",
      "UPDATE vistrel.trace_events SET classifications = $1 WHERE trace_id = $2 AND thought_id = $3",
      scrub::classifications_to_json_text(classifications), std::move(trace_id), std::move(thought_id));
}

common::Task<tl::expected<DsarDeleteReport, StoreError>> TraceWrites::delete_traces_for_agent(
    std::string agent_id_hash, std::string signature_key_id, bool include_federation_key) const {
  using Out = StoreResult<DsarDeleteReport>;
  auto body = [agent = std::move(agent_id_hash), key = std::move(signature_key_id),
               include_federation_key](db::Db& db) -> Out {
    auto report = trace_writes_ops::in_transaction<DsarDeleteReport>(
        db, "commit dsar tx", [&] { return trace_writes_ops::erase_agent(db, agent, key, include_federation_key); });
    if (report) report->deleted_at = common::utc_now();
    return report;
  };
  co_return co_await erasure_lane_->run(std::move(body), trace_writes_ops::erasure_unavailable);
}

}  // namespace daskor::store
