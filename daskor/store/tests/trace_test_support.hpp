// Shared by the trace row tests and benchmarks: a SQLite file with the whole
// schema (copied from one migrated template per process, so each test starts
// from a fresh file without migrating again) and inserts of trace events and
// LLM calls with every column under the test's control.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "daskor/db/migration.hpp"
#include "daskor/store/reads/reader_facts.hpp"
#include "sqlite/sqlite_backend.hpp"
#include "sqlite/sqlite_connection.hpp"
#include "store_test_support.hpp"

namespace store_test {

inline void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

// The migrated template, made once per process.
inline const std::string& migrated_template() {
  static TempDir dir;
  static const std::string path = [] {
    const std::string file = dir.file("template.db");
    auto conn = daskor::db::SqliteConnection::open(file);
    check(conn.has_value(), "open template");
    daskor::db::SqliteMigrationConnection migration(*conn);
    auto applied = daskor::db::migrations_sqlite().run(migration);
    check(applied.has_value(), "migrate template");
    // Fold the write-ahead log into the file so that a copy is complete.
    check(conn->execute_batch("PRAGMA journal_mode = DELETE;").has_value(), "journal mode");
    return file;
  }();
  return path;
}

// A fresh file with the whole schema, open with the boot pragmas.
class TraceDb {
 public:
  TraceDb() : conn_(open_copy()) {}
  daskor::db::SqliteConnection& conn() { return conn_; }
  std::string path() const { return dir_.file("trace.db"); }

 private:
  daskor::db::SqliteConnection open_copy() {
    std::filesystem::copy_file(migrated_template(), dir_.file("trace.db"));
    auto conn = daskor::db::SqliteConnection::open(dir_.file("trace.db"));
    check(conn.has_value(), "open copy");
    check(conn->execute_batch(daskor::db::kSqliteBootPragmas).has_value(), "pragmas");
    return std::move(*conn);
  }

  TempDir dir_;
  daskor::db::SqliteConnection conn_;
};

// One trace_events row; every text is stored as given (timestamps included),
// so tests can store what the writer never would.
struct EventSpec {
  std::string trace_id = "trace-1";
  std::string thought_id = "thought-1";
  std::optional<std::string> task_id = "task-1";
  std::optional<std::string> step_point;
  std::string event_type = "THOUGHT_START";
  std::int64_t attempt_index = 0;
  std::string ts = "2025-01-01T00:00:00.000Z";
  std::optional<std::string> agent_name = "agent";
  std::optional<std::string> agent_id_hash = "hash-a";
  std::optional<std::string> cognitive_state;
  std::string trace_level = "generic";
  std::string payload = "{}";
  std::optional<std::int64_t> cost_llm_calls;
  std::optional<std::int64_t> cost_tokens;
  std::optional<double> cost_usd;
  std::optional<std::string> signature = "sig";
  std::optional<std::string> signing_key_id = "key-1";
  std::int64_t signature_verified = 1;
  std::optional<std::string> schema_version = "2.0";
  std::int64_t pii_scrubbed = 0;
  std::optional<std::int64_t> audit_sequence_number;
  std::optional<std::string> audit_entry_hash;
  std::optional<std::string> audit_signature;
  std::optional<std::string> deployment_domain;
  std::optional<std::string> deployment_type;
  std::string verification_source = "daskor";
  std::string cohort_scope = "federation";
  std::optional<std::string> cohort_target_id;
};

// The new row's event_id.
inline std::int64_t insert_event(daskor::db::SqliteConnection& conn, const EventSpec& e) {
  using daskor::db::SqlParam;
  const SqlParam params[] = {e.trace_id,
                             e.thought_id,
                             e.task_id,
                             e.step_point,
                             e.event_type,
                             e.attempt_index,
                             e.ts,
                             e.agent_name,
                             e.agent_id_hash,
                             e.cognitive_state,
                             e.trace_level,
                             e.payload,
                             e.cost_llm_calls,
                             e.cost_tokens,
                             e.cost_usd,
                             e.signature,
                             e.signing_key_id,
                             e.signature_verified,
                             e.schema_version,
                             e.pii_scrubbed,
                             e.audit_sequence_number,
                             e.audit_entry_hash,
                             e.audit_signature,
                             e.deployment_domain,
                             e.deployment_type,
                             e.verification_source,
                             e.cohort_scope,
                             e.cohort_target_id};
  auto ran = conn.run(
      "INSERT INTO trace_events (trace_id, thought_id, task_id, step_point, event_type, attempt_index, ts, "
      "agent_name, agent_id_hash, cognitive_state, trace_level, payload, cost_llm_calls, cost_tokens, cost_usd, "
      "signature, signing_key_id, signature_verified, schema_version, pii_scrubbed, audit_sequence_number, "
      "audit_entry_hash, audit_signature, deployment_domain, deployment_type, verification_source, cohort_scope, "
      "cohort_target_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, "
      "?19, ?20, ?21, ?22, ?23, ?24, ?25, ?26, ?27, ?28)",
      params);
  check(ran.has_value(), ran ? "" : "insert event: " + ran.error().message());
  auto id = conn.query_one("SELECT last_insert_rowid() AS id", {},
                           [](const daskor::db::SqliteRow& r) { return r.int64("id"); });
  check(id.has_value(), "last id");
  return *id;
}

struct LlmCallSpec {
  std::string trace_id = "trace-1";
  std::string thought_id = "thought-1";
  std::optional<std::string> task_id = "task-1";
  std::optional<std::int64_t> parent_event_id;
  std::optional<std::string> parent_event_type = "LLM_CALL";
  std::optional<std::int64_t> parent_attempt_index = 0;
  std::int64_t attempt_index = 0;
  std::string ts = "2025-01-01T00:00:00.000Z";
  std::optional<double> duration_ms = 12.5;
  std::optional<std::string> handler_name = "handler";
  std::optional<std::string> service_name = "service";
  std::optional<std::string> model = "model-a";
  std::optional<std::int64_t> prompt_tokens;
  std::optional<std::int64_t> completion_tokens;
  std::optional<double> cost_usd;
  std::optional<std::string> status = "ok";
};

inline void insert_llm_call(daskor::db::SqliteConnection& conn, const LlmCallSpec& c) {
  using daskor::db::SqlParam;
  const SqlParam params[] = {c.trace_id,          c.thought_id,           c.task_id,       c.parent_event_id,
                             c.parent_event_type, c.parent_attempt_index, c.attempt_index, c.ts,
                             c.duration_ms,       c.handler_name,         c.service_name,  c.model,
                             c.prompt_tokens,     c.completion_tokens,    c.cost_usd,      c.status};
  auto ran = conn.run(
      "INSERT INTO trace_llm_calls (trace_id, thought_id, task_id, parent_event_id, parent_event_type, "
      "parent_attempt_index, attempt_index, ts, duration_ms, handler_name, service_name, model, prompt_tokens, "
      "completion_tokens, cost_usd, status) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, "
      "?15, ?16)",
      params);
  check(ran.has_value(), ran ? "" : "insert llm call: " + ran.error().message());
}

// A scoped read's admission that reads as `scope` whatever the directory
// holds about `caller` (its facts are still read first): store tests choose
// the reader, the engine's tests the judgement. Without a scope, a key
// reads as itself in no group, or, without a key, as nobody.
inline daskor::store::ReaderAdmission reading_as(std::optional<std::string> caller,
                                                 std::optional<daskor::store::ReaderScope> scope = std::nullopt) {
  daskor::store::ReaderScope reader = scope ? std::move(*scope) : daskor::store::ReaderScope();
  if (!scope && caller) reader = daskor::store::AuthenticatedReader{*caller, *caller, {}, {}};
  return {std::move(caller), [reader](const daskor::store::ReaderFacts&) { return reader; }};
}

}  // namespace store_test
