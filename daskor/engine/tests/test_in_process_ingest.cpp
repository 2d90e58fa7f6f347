// The engine's in-process ingest roads, on a SQLite file and on PostgreSQL:
// the relay handler storing a batch a peer sent, and the capture client's
// store of one sealed trace.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/log.hpp"
#include "daskor/engine/engine_cell.hpp"
#include "daskor/engine/in_process_ingest.hpp"
#include "daskor/engine/relay_handler.hpp"
#include "engine_backend.hpp"
#include "engine_test_support.hpp"
#include "ingest_test_support.hpp"
#include "pg_test_support.hpp"

namespace in_process_ingest_test {

using common::log::Level;
using daskor::engine::EngineCell;
using daskor::engine::HandlerError;
using daskor::engine::RelayBatchAck;
using daskor::engine::RelayCallContext;
using daskor::engine::VistrelCoreHandler;
using engine_test::TempDir;
using ingesttest::batch_of;
using ingesttest::component;
using ingesttest::signed_trace;
using ingesttest::TraceSpec;

constexpr std::string_view kHandlerTarget = "vistrel_core::role::handler";
constexpr std::string_view kEngineKey = "deploy-key";  // the test signer's alias

const std::string kCall = R"({"attempt_index":0,"handler_name":"h","service_name":"s","status":"ok","duration_ms":3})";

TraceSpec trace_with_call(std::string trace_id) {
  TraceSpec spec;
  spec.trace_id = std::move(trace_id);
  spec.components = {component("THOUGHT_START", R"({"attempt_index":0})"),
                     component("LLM_CALL", kCall, "2025-03-01T12:00:00.200Z")};
  return spec;
}

enum class Kind { Sqlite, Postgres };

// An engine on a fresh database with the test agent's key in its directory.
class InProcessIngest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    if (GetParam() == Kind::Postgres) VISTREL_SKIP_WITHOUT_PG();
    const std::string dsn = engine_test::fresh_database(GetParam() == Kind::Postgres, dir_, db_);
    auto cell = daskor::engine::open_engine(engine_test::sqlite_config(dsn, std::string(kEngineKey)),
                                            engine_test::quiet_seams(dir_));
    ASSERT_TRUE(cell) << cell.error().message();
    cell_ = std::move(*cell);
    const std::string prefix = GetParam() == Kind::Postgres ? "vistrel." : "";
    const std::string blob = GetParam() == Kind::Postgres ? "'\\x00'::bytea" : "X'00'";
    execute("INSERT INTO " + prefix +
            "federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, identity_ref, valid_from, "
            "registration_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
            "scrub_timestamp, daskor_row_hash) VALUES ('agent-key', '" +
            ingesttest::public_key_b64(ingesttest::agent_key()) + "', 'hybrid', 'agent', 'agent-hash', " +
            "'2025-01-01T00:00:00Z', '{}', " + blob + ", 'sig', 'agent-key', '2025-01-01T00:00:00Z', 'hash')");
  }

  void execute(const std::string& sql) {
    auto body = [sql](daskor::db::Db& db) { return db.execute_batch(sql); };
    auto ran = cell_->runtime()->block_on(cell_->backend().lane().run(std::move(body)));
    ASSERT_TRUE(ran) << ran.error().message();
    ASSERT_TRUE(*ran) << ran->error().message();
  }

  // COUNT(*) of `table` (without schema) under `where`.
  std::int64_t count(const std::string& table, const std::string& where = "TRUE") {
    const std::string sql = "SELECT COUNT(*) AS n FROM vistrel." + table + " WHERE " + where;
    auto body = [sql](daskor::db::Db& db) {
      return db.query_one<std::int64_t>(sql, {}, [](daskor::db::DbRow& row) { return row.int64("n"); });
    };
    auto n = cell_->runtime()->block_on(cell_->backend().lane().run(std::move(body)));
    EXPECT_TRUE(n && *n) << (!n ? n.error().message() : n->error().message());
    return n && *n ? **n : -1;
  }

  tl::expected<RelayBatchAck, HandlerError> relay(daskor::trace::BatchEnvelope batch) {
    VistrelCoreHandler handler(cell_);
    return cell_->runtime()->block_on(handler.handle(std::move(batch), RelayCallContext{"peer-key"}));
  }

  TempDir dir_;
  std::optional<pg_test::Database> db_;
  std::shared_ptr<EngineCell> cell_;
};

TEST_P(InProcessIngest, ARelayedBatchIsStoredOnceAndAcknowledged) {
  common::log::ScopedCapture capture("debug");
  const auto batch = batch_of({signed_trace(trace_with_call("t-1")), signed_trace(trace_with_call("t-2"))});

  auto ack = relay(batch);
  ASSERT_TRUE(ack) << ack.error().message();
  EXPECT_EQ(*ack, (RelayBatchAck{4, 2, 0}));
  EXPECT_EQ(ack->to_json(), R"({"trace_events_inserted":4,"trace_llm_calls_inserted":2,"deduplicated":0})");
  // Verified here, signed again by this engine.
  EXPECT_EQ(count("trace_events", "verification_source = 'daskor' AND scrub_key_id = 'deploy-key'"), 4);

  auto again = relay(batch);
  ASSERT_TRUE(again) << again.error().message();
  // A repeat adds no event rows and, with them, no LLM-call rows.
  EXPECT_EQ(*again, (RelayBatchAck{0, 0, 4}));
  EXPECT_EQ(count("trace_llm_calls"), 2);

  std::vector<common::log::Event> persisted;
  for (auto& e : capture.events())
    if (e.target == kHandlerTarget && e.message == "relay persisted AccordEventsBatch") persisted.push_back(e);
  ASSERT_EQ(persisted.size(), 2u);
  EXPECT_EQ(persisted[0].level, Level::Debug);
  std::vector<std::string> names;
  for (const auto& f : persisted[1].fields) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"peer", "envelopes", "trace_events", "llm_calls", "deduplicated"}));
  EXPECT_EQ(*persisted[1].field("peer"), "\"peer-key\"");
  EXPECT_EQ(*persisted[1].field("envelopes"), "2");
  EXPECT_EQ(*persisted[1].field("deduplicated"), "4");
}

TEST_P(InProcessIngest, ABatchWithAnUnknownSignerIsRefusedWhole) {
  common::log::ScopedCapture capture("debug");
  TraceSpec stranger = trace_with_call("t-2");
  stranger.key_id = "stranger-key";
  auto ack = relay(batch_of({signed_trace(trace_with_call("t-1")), signed_trace(stranger)}));
  ASSERT_FALSE(ack);
  ASSERT_TRUE(ack.error().is<HandlerError::Daskor>());
  EXPECT_EQ(ack.error().get_if<HandlerError::Daskor>()->text.rfind("verify: ", 0), 0u) << ack.error().message();
  EXPECT_EQ(ack.error().message().rfind("daskor error: verify: ", 0), 0u);
  EXPECT_EQ(count("trace_events"), 0);
  EXPECT_TRUE(capture.contains(Level::Warn, "daskor::ingest", "verify_unknown_key"));
  EXPECT_EQ(capture.count(Level::Debug, kHandlerTarget), 0u);
}

TEST_P(InProcessIngest, OnlyANonGenericBatchWarnsThatNothingWasScrubbed) {
  const struct {
    daskor::trace::TraceLevel level;
    std::size_t warnings;
  } cases[] = {{daskor::trace::TraceLevel::Generic, 0}, {daskor::trace::TraceLevel::Detailed, 1}};
  int n = 0;
  for (const auto& c : cases) {
    common::log::ScopedCapture capture("warn");
    auto ack = relay(batch_of({signed_trace(trace_with_call("level-" + std::to_string(n++)))}, "2.7.0", c.level));
    ASSERT_TRUE(ack) << ack.error().message();
    EXPECT_EQ(capture.count(Level::Warn, "daskor::scrub"), c.warnings);
  }
}

TEST_P(InProcessIngest, ACapturedTraceIsStoredOrItsFailureIsTheEngineText) {
  const auto body = ingesttest::body_of(batch_of({signed_trace(trace_with_call("t-1"))}));
  auto stored = cell_->runtime()->block_on(daskor::engine::store_captured_batch(cell_, body));
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->trace_events_inserted, 2u);
  EXPECT_EQ(stored->signatures_verified, 1u);
  auto repeated = cell_->runtime()->block_on(daskor::engine::store_captured_batch(cell_, body));
  ASSERT_TRUE(repeated) << repeated.error();
  EXPECT_EQ(repeated->trace_events_inserted, 0u);

  TraceSpec family = trace_with_call("t-2");
  family.extra = R"(,"cohort_scope":"family","cohort_target_id":"fam-1")";
  auto refused = cell_->runtime()->block_on(
      daskor::engine::store_captured_batch(cell_, ingesttest::body_of(batch_of({signed_trace(family)}))));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().rfind("scope: ", 0), 0u) << refused.error();
}

INSTANTIATE_TEST_SUITE_P(Backends, InProcessIngest, ::testing::Values(Kind::Sqlite, Kind::Postgres),
                         [](const ::testing::TestParamInfo<Kind>& p) {
                           return p.param == Kind::Sqlite ? "Sqlite" : "Postgres";
                         });

}  // namespace in_process_ingest_test
