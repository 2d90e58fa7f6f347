// Rows for the scoped reads' tests, stored as given on either backend: trace
// events (folded into trace_heads as ingest would), LLM calls, and directory
// rows without their key rows (foreign keys are not what these tests are
// about). The store's read tests seed a database of their own; the engine's
// seed the one its engine opened.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/runtime.hpp"
#include "daskor/read/trace_query.hpp"
#include "daskor/store/trace_heads/trace_heads.hpp"
#include "postgres/postgres_connection.hpp"
#include "sqlite/sqlite_backend.hpp"
#include "trace_test_support.hpp"

namespace store_test {

// The one interface through which a test writes its rows, so that the same seeding code, such as
// seed_reader_directory, runs against SQLite and PostgreSQL. The methods return nothing: a
// statement that fails is reported through check with the database's message, not to the caller.
class ReadSeed {
 public:
  virtual ~ReadSeed() = default;
  virtual void event(const EventSpec& e) = 0;
  virtual void call(const LlmCallSpec& c) = 0;
  // Both ids are plain strings, so swapped arguments would compile; the identity comes first, the
  // occurrence that speaks for it second.
  virtual void occurrence(const std::string& identity, const std::string& occurrence) = 0;
  // Adds a revocation row beside the occurrence row, which stays. Both backends store effective_at
  // as revoked_at too.
  virtual void occurrence_revoked(const std::string& identity, const std::string& occurrence,
                                  const std::string& effective_at) = 0;
  // `table` is "families" or "communities".
  virtual void group(const std::string& table, const std::string& key, const std::vector<std::string>& members) = 0;
  // The group's own row keeps listing the member; the removal is a row of its own, and its
  // effective_at may lie in the future.
  virtual void member_removed(const std::string& table, const std::string& key, const std::string& member,
                              const std::string& effective_at) = 0;
};

// Builds the members column's JSON by hand: {"me", "other"} gives an array of two objects with
// those key_ids, and an empty list gives []. Ids go in unescaped, so they must hold no quote or
// backslash.
inline std::string members_json(const std::vector<std::string>& members) {
  std::string out = "[";
  for (const std::string& m : members) {
    // The text starts as "[", of size 1, so a greater size means a member is already written and a
    // comma is due.
    if (out.size() > 1) out += ",";
    // Doubled braces are fmt's escape for literal ones; only the "{}" between the quotes takes the
    // id.
    out += fmt::format(R"({{"key_id":"{}","joined_at":"2024-01-01T00:00:00Z"}})", m);
  }
  return out + "]";
}

// Writes through the backend the test already holds: each method hands it a closure that gets the
// connection, and waits until that closure has run.
class SqliteReadSeed final : public ReadSeed {
 public:
  SqliteReadSeed(std::shared_ptr<common::Runtime> runtime, std::shared_ptr<daskor::db::SqliteBackend> sqlite)
      : runtime_(std::move(runtime)), sqlite_(std::move(sqlite)) {}

  // Blocks the calling thread until the task is done. The closures below capture arguments and
  // locals by reference, which holds only because nothing returns before they have run.
  template <class T>
  T run(common::Task<T> task) {
    return runtime_->block_on(std::move(task));
  }
  // Runs one statement with foreign keys off. Values are bound as text in order, the first to ?1,
  // so their order must match the numbers in the SQL.
  void exec(const std::string& sql, std::vector<std::string> values) {
    auto ran = run(sqlite_->run([&](daskor::db::SqliteConnection& c) {
      std::vector<daskor::db::SqlParam> params;
      for (const std::string& v : values) params.emplace_back(v);
      (void)c.execute_batch("PRAGMA foreign_keys = OFF;");
      auto r = c.run(sql, params);
      (void)c.execute_batch("PRAGMA foreign_keys = ON;");
      return r;
    }));
    // The statement's text leads the message, as many inserts pass through this one check.
    check(ran.has_value(), ran ? "" : sql + ": " + ran.error().message());
  }
  void event(const EventSpec& e) override {
    // The insert and the rebuild of the heads share one closure, so a caller that sees event
    // return finds the heads already up to date with that event.
    run(sqlite_->run([&](daskor::db::SqliteConnection& c) {
      insert_event(c, e);
      auto folded = c.execute_batch(daskor::store::rebuild_trace_heads_sql(daskor::db::SqlDialect::sqlite));
      check(folded.has_value(), folded ? "" : folded.error().message());
      // The value only gives the task something to carry; run's result is dropped.
      return 0;
    }));
  }
  void call(const LlmCallSpec& spec) override {
    // No rebuild of the heads follows here, unlike in event.
    run(sqlite_->run([&](daskor::db::SqliteConnection& c) {
      insert_llm_call(c, spec);
      return 0;
    }));
  }
  void occurrence(const std::string& identity, const std::string& occurrence) override {
    exec(
        "INSERT INTO federation_identity_occurrences (identity_key_id, occurrence_key_id, device_class, "
        "asserted_at, daskor_row_hash) VALUES (?1, ?2, 'agent', '2024-01-01T00:00:00.000Z', 'h')",
        {identity, occurrence});
  }
  void occurrence_revoked(const std::string& identity, const std::string& occurrence,
                          const std::string& effective_at) override {
    // ?3 stands in two places but is bound once, so three values fill four placeholders.
    exec(
        "INSERT INTO federation_identity_occurrence_revocations (identity_key_id, occurrence_key_id, revoked_at, "
        "effective_at, daskor_row_hash) VALUES (?1, ?2, ?3, ?3, 'h')",
        {identity, occurrence, effective_at});
  }
  void group(const std::string& table, const std::string& key, const std::vector<std::string>& members) override {
    // Any text other than "families" goes to the communities, so a misspelt table name is not
    // refused here.
    if (table == "families")
      exec(
          "INSERT INTO federation_families (family_key_id, family_name, members, founded_at, consensus_protocol, "
          "daskor_row_hash) VALUES (?1, 'f', ?2, '2024-01-01T00:00:00.000Z', 'majority', 'h')",
          {key, members_json(members)});
    else
      exec(
          "INSERT INTO federation_communities (community_key_id, community_name, members, founded_at, "
          "consensus_protocol, daskor_row_hash) VALUES (?1, 'c', ?2, '2024-01-01T00:00:00.000Z', 'majority', 'h')",
          {key, members_json(members)});
  }
  void member_removed(const std::string& table, const std::string& key, const std::string& member,
                      const std::string& effective_at) override {
    // The singular appears in both the table's and the key column's name: "families" leads to
    // federation_family_membership_revocations and family_key_id.
    const std::string singular = table == "families" ? "family" : "community";
    // Only that fixed word is formatted into the SQL; ids and times are still bound as parameters.
    exec(fmt::format("INSERT INTO federation_{0}_membership_revocations ({0}_key_id, removed_identity_key_id, "
                     "removed_at, effective_at, daskor_row_hash) VALUES (?1, ?2, ?3, ?3, 'h')",
                     singular),
         {key, member, effective_at});
  }

 private:
  // Declared before sqlite_ and so destroyed after it: the seed still holds the runtime while it
  // lets go of the backend.
  std::shared_ptr<common::Runtime> runtime_;
  std::shared_ptr<daskor::db::SqliteBackend> sqlite_;
};

// Writes over a connection of its own, apart from the one under test, and calls it directly, with
// no runtime to wait on.
class PostgresReadSeed final : public ReadSeed {
 public:
  // Throws std::runtime_error when the connection or its session setting fails, so a seed that
  // exists has both.
  explicit PostgresReadSeed(const std::string& dsn) : seed_(connect(dsn)) {}

  // Placeholders are $1, $2 and so on here, and parameters are typed; times and JSON come as text
  // and are cast in the SQL itself.
  void exec(const std::string& sql, std::vector<daskor::db::PgParam> params) {
    auto ran = seed_.execute(sql, params);
    check(ran.has_value(), ran ? "" : sql + ": " + ran.error().message());
  }
  void event(const EventSpec& e) override {
    using daskor::db::PgParam;
    // The 25 parameters follow the column list one for one, so a new column needs its name, its
    // placeholder and its value at the same position. Absent counts bind an empty PgParam rather
    // than 0, and the integer flags become booleans by comparison with 0.
    exec(
        "INSERT INTO vistrel.trace_events (trace_id, thought_id, task_id, step_point, event_type, attempt_index, ts, "
        "agent_name, agent_id_hash, cognitive_state, trace_level, payload, cost_llm_calls, cost_tokens, cost_usd, "
        "signature, signing_key_id, signature_verified, schema_version, pii_scrubbed, deployment_domain, "
        "deployment_type, verification_source, cohort_scope, cohort_target_id) VALUES ($1, $2, $3, $4, $5, $6, "
        "$7::timestamptz, $8, $9, $10, $11, $12::jsonb, $13, $14, $15, $16, $17, $18, $19, $20, $21, $22, $23, $24, "
        "$25)",
        {PgParam(e.trace_id),
         PgParam(e.thought_id),
         PgParam(e.task_id),
         PgParam(e.step_point),
         PgParam(e.event_type),
         PgParam(static_cast<std::int32_t>(e.attempt_index)),
         PgParam(e.ts),
         PgParam(e.agent_name),
         PgParam(e.agent_id_hash),
         PgParam(e.cognitive_state),
         PgParam(e.trace_level),
         PgParam(e.payload),
         e.cost_llm_calls ? PgParam(static_cast<std::int32_t>(*e.cost_llm_calls)) : PgParam(),
         e.cost_tokens ? PgParam(static_cast<std::int32_t>(*e.cost_tokens)) : PgParam(),
         PgParam(e.cost_usd),
         PgParam(e.signature),
         PgParam(e.signing_key_id),
         PgParam(e.signature_verified != 0),
         PgParam(e.schema_version),
         PgParam(e.pii_scrubbed != 0),
         PgParam(e.deployment_domain),
         PgParam(e.deployment_type),
         PgParam(e.verification_source),
         PgParam(e.cohort_scope),
         PgParam(e.cohort_target_id)});
    // Runs after the insert so that the new event is among the rows folded, as on SQLite but in
    // this dialect's SQL.
    auto folded = seed_.execute_batch(daskor::store::rebuild_trace_heads_sql(daskor::db::SqlDialect::postgres));
    check(folded.has_value(), folded ? "" : folded.error().message());
  }
  void call(const LlmCallSpec& c) override {
    using daskor::db::PgParam;
    // Sixteen values in column order; the optional parent attempt and token counts stay distinct
    // from 0 when absent.
    exec(
        "INSERT INTO vistrel.trace_llm_calls (trace_id, thought_id, task_id, parent_event_id, parent_event_type, "
        "parent_attempt_index, attempt_index, ts, duration_ms, handler_name, service_name, model, prompt_tokens, "
        "completion_tokens, cost_usd, status) VALUES ($1, $2, $3, $4, $5, $6, $7, $8::timestamptz, $9, $10, $11, "
        "$12, $13, $14, $15, $16)",
        {PgParam(c.trace_id), PgParam(c.thought_id), PgParam(c.task_id), PgParam(c.parent_event_id),
         PgParam(c.parent_event_type),
         c.parent_attempt_index ? PgParam(static_cast<std::int32_t>(*c.parent_attempt_index)) : PgParam(),
         PgParam(static_cast<std::int32_t>(c.attempt_index)), PgParam(c.ts), PgParam(c.duration_ms),
         PgParam(c.handler_name), PgParam(c.service_name), PgParam(c.model),
         c.prompt_tokens ? PgParam(static_cast<std::int32_t>(*c.prompt_tokens)) : PgParam(),
         c.completion_tokens ? PgParam(static_cast<std::int32_t>(*c.completion_tokens)) : PgParam(),
         PgParam(c.cost_usd), PgParam(c.status)});
  }
  void occurrence(const std::string& identity, const std::string& occurrence) override {
    exec(
        "INSERT INTO vistrel.federation_identity_occurrences (identity_key_id, occurrence_key_id, device_class, "
        "asserted_at, daskor_row_hash) VALUES ($1, $2, 'agent', '2024-01-01T00:00:00Z', 'h')",
        {identity, occurrence});
  }
  void occurrence_revoked(const std::string& identity, const std::string& occurrence,
                          const std::string& effective_at) override {
    // $3 is bound once and cast in both places, so the two columns hold the same moment.
    exec(
        "INSERT INTO vistrel.federation_identity_occurrence_revocations (identity_key_id, occurrence_key_id, "
        "revoked_at, effective_at, daskor_row_hash) VALUES ($1, $2, $3::timestamptz, $3::timestamptz, 'h')",
        {identity, occurrence, effective_at});
  }
  void group(const std::string& table, const std::string& key, const std::vector<std::string>& members) override {
    // The same two-way choice as on SQLite, but the members' text is cast to jsonb, so malformed
    // JSON would be refused at the insert.
    if (table == "families")
      exec(
          "INSERT INTO vistrel.federation_families (family_key_id, family_name, members, founded_at, "
          "consensus_protocol, daskor_row_hash) VALUES ($1, 'f', $2::jsonb, '2024-01-01T00:00:00Z', 'majority', "
          "'h')",
          {key, members_json(members)});
    else
      exec(
          "INSERT INTO vistrel.federation_communities (community_key_id, community_name, members, founded_at, "
          "consensus_protocol, daskor_row_hash) VALUES ($1, 'c', $2::jsonb, '2024-01-01T00:00:00Z', 'majority', "
          "'h')",
          {key, members_json(members)});
  }
  void member_removed(const std::string& table, const std::string& key, const std::string& member,
                      const std::string& effective_at) override {
    const std::string singular = table == "families" ? "family" : "community";
    // {0} is used twice, for the table and for its key column; the $ placeholders mean nothing to
    // fmt and pass through unchanged.
    exec(fmt::format("INSERT INTO vistrel.federation_{0}_membership_revocations ({0}_key_id, "
                     "removed_identity_key_id, removed_at, effective_at, daskor_row_hash) VALUES ($1, $2, "
                     "$3::timestamptz, $3::timestamptz, 'h')",
                     singular),
         {key, member, effective_at});
  }

 private:
  // Static because it runs in the constructor's initializer list, before seed_ exists.
  static daskor::db::PgConnection connect(const std::string& dsn) {
    auto c = daskor::db::PgConnection::connect(dsn);
    if (!c) throw std::runtime_error(c.error().message());
    // Directory rows without their key rows: foreign keys off for the seeding
    // session only.
    auto off = c->execute_batch("SET session_replication_role = replica");
    // PostgreSQL lets only a superuser, or a role granted the right, change this setting, so the
    // DSN must name such a role. The replica role also keeps ordinary triggers from firing for the
    // seeded rows.
    if (!off) throw std::runtime_error(off.error().message());
    return std::move(*c);
  }

  daskor::db::PgConnection seed_;
};

// The directory the read tests share: occurrence "occ" speaks for identity
// "me"; "old-occ" spoke for it until its binding was revoked; "me" is in
// families F and F-later (removal not yet in force) and community C, was
// removed from family G; "old-occ" itself is in community E.
inline void seed_reader_directory(ReadSeed& db) {
  db.occurrence("me", "occ");
  db.occurrence("me", "old-occ");
  // Long past, so the binding is already revoked whenever the test runs.
  db.occurrence_revoked("me", "old-occ", "2020-01-01T00:00:00.000Z");
  db.group("families", "F", {"me", "other"});
  db.group("families", "G", {"me", "other"});
  // G's row still lists "me", so a reader going by the members alone would wrongly find this
  // family.
  db.member_removed("families", "G", "me", "2020-01-01T00:00:00.000Z");
  db.group("families", "F-later", {"me"});
  // So far ahead that the removal is pending in any run; a reader that ignores effective_at would
  // lose F-later.
  db.member_removed("families", "F-later", "me", "2999-01-01T00:00:00.000Z");
  db.group("communities", "C", {"me"});
  // Lists only "other", so it must not turn up among the groups of "me".
  db.group("communities", "D", {"other"});
  // "me" is not listed itself; the only link from it to E is the revoked binding of "old-occ".
  db.group("communities", "E", {"old-occ"});
}

// Every trace id a summary listing walks to, page by page: `page(cursor)`
// reads the page after `cursor` (none: the first).
template <class Page>
std::vector<std::string> walk_summaries(Page page) {
  // Ids are kept in the order read, repeats included, so pages that overlap or skip show when the
  // list is compared.
  std::vector<std::string> seen;
  std::optional<daskor::read::TraceCursor> cursor;
  // The bound ends the walk if the cursors never run out; the ids of the first 100 pages are then
  // returned.
  for (int pages = 0; pages < 100; ++pages) {
    auto read = page(cursor);
    EXPECT_TRUE(read.has_value()) << (read ? "" : read.error().message());
    // EXPECT_TRUE records the failure but does not stop, and a failed read has no items to look
    // at.
    if (!read) break;
    for (const auto& s : read->items) seen.push_back(s.trace_id);
    // Only a missing cursor ends the listing; an empty page that carries one is followed further.
    if (!read->next_cursor) break;
    cursor = read->next_cursor;
  }
  return seen;
}

}  // namespace store_test
