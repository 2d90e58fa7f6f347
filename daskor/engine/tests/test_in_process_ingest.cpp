// The engine's in-process ingest roads, on a SQLite file and on PostgreSQL:
// the relay handler storing a batch a peer sent, the capture client's store
// of one sealed trace, and the write scope by which the engine admits the
// rows of either.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "common/log.hpp"
#include "common/wall_clock.hpp"
#include "crypto/sha.hpp"
#include "daskor/directory/signed_members.hpp"
#include "daskor/engine/engine_cell.hpp"
#include "daskor/engine/in_process_ingest.hpp"
#include "daskor/engine/relay_handler.hpp"
#include "daskor/groups/family.hpp"
#include "daskor/groups/identity_occurrence.hpp"
#include "daskor/groups/membership_revocation.hpp"
#include "daskor/scrub/scrubber.hpp"
#include "daskor/store/federation/federation_directory.hpp"
#include "engine_backend.hpp"
#include "engine_test_support.hpp"
#include "ingest_test_support.hpp"
#include "pg_test_support.hpp"
#include "verification/python_canonical.hpp"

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

// Each trace has two components and yields two event rows, one of which also gives an LLM-call
// row. The row counts expected throughout these tests rest on this shape.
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
  // A skip or a failed assertion returns from here with cell_ still null. GoogleTest then leaves
  // out the test body, so the tests can use cell_ without checking it.
  void SetUp() override {
    if (GetParam() == Kind::Postgres) VISTREL_SKIP_WITHOUT_PG();
    const std::string dsn = engine_test::fresh_database(GetParam() == Kind::Postgres, dir_, db_);
    // The engine signs under this alias, which is why stored rows are expected to carry deploy-key
    // as their scrub_key_id.
    auto cell = daskor::engine::open_engine(engine_test::sqlite_config(dsn, std::string(kEngineKey)),
                                            engine_test::quiet_seams(dir_));
    ASSERT_TRUE(cell) << cell.error().message();
    cell_ = std::move(*cell);
    // Traces signed by the test agent can be verified only because this row holds the public half
    // of its key.
    insert_key("agent-key", ingesttest::public_key_b64(ingesttest::agent_key()));
  }

  // A key row of the directory, past the registration's checks.
  void insert_key(const std::string& key_id, const std::string& pubkey) {
    // The statement goes through execute_batch, where the table is named with its schema on
    // PostgreSQL and without it on SQLite. The two also write binary literals differently; both
    // forms here mean a single zero byte.
    const std::string prefix = GetParam() == Kind::Postgres ? "vistrel." : "";
    const std::string blob = GetParam() == Kind::Postgres ? "'\\x00'::bytea" : "X'00'";
    // The identity_ref agent-hash is also the default agent of agent_record(), so keys made either
    // way name the same agent.
    execute("INSERT INTO " + prefix +
            "federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, identity_ref, valid_from, "
            "registration_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
            "scrub_timestamp, daskor_row_hash) VALUES ('" +
            key_id + "', '" + pubkey + "', 'hybrid', 'agent', " + "'agent-hash', '2025-01-01T00:00:00Z', '{}', " +
            blob + ", 'sig', '" + key_id + "', '2025-01-01T00:00:00Z', 'hash')");
  }

  // The text is captured by value, so the body owns what it runs on the lane. The first assertion
  // checks the lane's own result, the second the statement's.
  void execute(const std::string& sql) {
    auto body = [sql](daskor::db::Db& db) { return db.execute_batch(sql); };
    auto ran = cell_->runtime()->block_on(cell_->backend().lane().run(std::move(body)));
    ASSERT_TRUE(ran) << ran.error().message();
    ASSERT_TRUE(*ran) << ran->error().message();
  }

  // COUNT(*) of `table` (without schema) under `where`.
  std::int64_t count(const std::string& table, const std::string& where = "TRUE") {
    // The schema name is used on both backends here, unlike in insert_key().
    const std::string sql = "SELECT COUNT(*) AS n FROM vistrel." + table + " WHERE " + where;
    auto body = [sql](daskor::db::Db& db) {
      return db.query_one<std::int64_t>(sql, {}, [](daskor::db::DbRow& row) { return row.int64("n"); });
    };
    auto n = cell_->runtime()->block_on(cell_->backend().lane().run(std::move(body)));
    EXPECT_TRUE(n && *n) << (!n ? n.error().message() : n->error().message());
    // A failed query has already been reported, and -1 then keeps the caller's comparison from
    // passing by chance. The two stars go through the lane's result and the query's.
    return n && *n ? **n : -1;
  }

  // Stores the batch as if the peer peer-key had sent it. The handler is a local object, which
  // works because block_on returns only after its task has finished.
  tl::expected<RelayBatchAck, HandlerError> relay(daskor::trace::BatchEnvelope batch) {
    VistrelCoreHandler handler(cell_);
    return cell_->runtime()->block_on(handler.handle(std::move(batch), RelayCallContext{"peer-key"}));
  }

  TempDir dir_;
  std::optional<pg_test::Database> db_;
  std::shared_ptr<EngineCell> cell_;
};

TEST_P(InProcessIngest, ARelayedBatchIsStoredOnceAndAcknowledged) {
  // The handler reports a stored batch at debug level, so the capture has to be opened that low.
  common::log::ScopedCapture capture("debug");
  const auto batch = batch_of({signed_trace(trace_with_call("t-1")), signed_trace(trace_with_call("t-2"))});

  auto ack = relay(batch);
  ASSERT_TRUE(ack) << ack.error().message();
  // Two traces of two events each make 4 event rows, and one LLM call in each makes 2; nothing was
  // there before, so 0 are duplicates.
  EXPECT_EQ(*ack, (RelayBatchAck{4, 2, 0}));
  // The acknowledgement's JSON is compared as a whole string, so both the member names and their
  // order are fixed.
  EXPECT_EQ(ack->to_json(), R"({"trace_events_inserted":4,"trace_llm_calls_inserted":2,"deduplicated":0})");
  // Verified here, signed again by this engine.
  EXPECT_EQ(count("trace_events", "verification_source = 'daskor' AND scrub_key_id = 'deploy-key'"), 4);

  // The very same batch is sent again. All 4 events are recognised as stored, and the
  // acknowledgement is a success and not an error.
  auto again = relay(batch);
  ASSERT_TRUE(again) << again.error().message();
  // A repeat adds no event rows and, with them, no LLM-call rows.
  EXPECT_EQ(*again, (RelayBatchAck{0, 0, 4}));
  EXPECT_EQ(count("trace_llm_calls"), 2);

  std::vector<common::log::Event> persisted;
  // Other log lines may be captured as well, so only this target with this exact message is kept:
  // one per relay call, two in all.
  for (auto& e : capture.events())
    if (e.target == kHandlerTarget && e.message == "relay persisted AccordEventsBatch") persisted.push_back(e);
  ASSERT_EQ(persisted.size(), 2u);
  EXPECT_EQ(persisted[0].level, Level::Debug);
  std::vector<std::string> names;
  for (const auto& f : persisted[1].fields) names.push_back(f.name);
  // The order of the fields is part of the check, not only their names.
  EXPECT_EQ(names, (std::vector<std::string>{"peer", "envelopes", "trace_events", "llm_calls", "deduplicated"}));
  // The peer is a string and is logged with its quotes, while the numbers below are bare.
  EXPECT_EQ(*persisted[1].field("peer"), "\"peer-key\"");
  // Envelopes count traces and deduplicated counts event rows, so the repeated batch logs 2 and 4.
  EXPECT_EQ(*persisted[1].field("envelopes"), "2");
  EXPECT_EQ(*persisted[1].field("deduplicated"), "4");
}

TEST_P(InProcessIngest, ABatchWithAnUnknownSignerIsRefusedWhole) {
  common::log::ScopedCapture capture("debug");
  // Only the key id is changed, to one without a row in the directory. The trace placed before it
  // in the batch is good and would be stored on its own.
  TraceSpec stranger = trace_with_call("t-2");
  stranger.key_id = "stranger-key";
  auto ack = relay(batch_of({signed_trace(trace_with_call("t-1")), signed_trace(stranger)}));
  ASSERT_FALSE(ack);
  ASSERT_TRUE(ack.error().is<HandlerError::Daskor>());
  // The error's own text starts with the engine's "verify: ", and message() puts "daskor error: "
  // in front of it.
  EXPECT_EQ(ack.error().get_if<HandlerError::Daskor>()->text.rfind("verify: ", 0), 0u) << ack.error().message();
  EXPECT_EQ(ack.error().message().rfind("daskor error: verify: ", 0), 0u);
  // Zero rows means that the good first trace was not kept either: a batch is stored whole or not
  // at all.
  EXPECT_EQ(count("trace_events"), 0);
  EXPECT_TRUE(capture.contains(Level::Warn, "daskor::ingest", "verify_unknown_key"));
  // The debug line that reports a stored batch must not appear for a refused one.
  EXPECT_EQ(capture.count(Level::Debug, kHandlerTarget), 0u);
}

TEST_P(InProcessIngest, OnlyANonGenericBatchWarnsThatNothingWasScrubbed) {
  const struct {
    daskor::trace::TraceLevel level;
    std::size_t warnings;
  } cases[] = {{daskor::trace::TraceLevel::Generic, 0}, {daskor::trace::TraceLevel::Detailed, 1}};
  // The counter gives each case a trace id of its own, so the second batch is not a repeat of the
  // first.
  int n = 0;
  for (const auto& c : cases) {
    // A new capture for each case keeps the warnings of one from being counted in the next.
    common::log::ScopedCapture capture("warn");
    auto ack = relay(batch_of({signed_trace(trace_with_call("level-" + std::to_string(n++)))}, "2.7.0", c.level));
    ASSERT_TRUE(ack) << ack.error().message();
    EXPECT_EQ(capture.count(Level::Warn, "daskor::scrub"), c.warnings);
  }
}

TEST_P(InProcessIngest, ACapturedTraceIsStoredOrItsFailureIsTheEngineText) {
  // The same body is stored twice below, so the second call is an exact repeat.
  const auto body = ingesttest::body_of(batch_of({signed_trace(trace_with_call("t-1"))}));
  auto stored = cell_->runtime()->block_on(daskor::engine::store_captured_batch(cell_, body));
  ASSERT_TRUE(stored) << stored.error();
  // One trace gives two event rows but carries one signature, hence 2 and 1.
  EXPECT_EQ(stored->trace_events_inserted, 2u);
  EXPECT_EQ(stored->signatures_verified, 1u);
  auto repeated = cell_->runtime()->block_on(daskor::engine::store_captured_batch(cell_, body));
  ASSERT_TRUE(repeated) << repeated.error();
  // Storing a captured trace again is a success that inserts nothing, so a caller may repeat it.
  EXPECT_EQ(repeated->trace_events_inserted, 0u);

  TraceSpec family = trace_with_call("t-2");
  // The fragment starts with a comma because it is added to the members the trace already has. It
  // claims a family in which this engine's key has no membership.
  family.extra = R"(,"cohort_scope":"family","cohort_target_id":"fam-1")";
  auto refused = cell_->runtime()->block_on(
      daskor::engine::store_captured_batch(cell_, ingesttest::body_of(batch_of({signed_trace(family)}))));
  ASSERT_FALSE(refused);
  // The trace passes verification and is stopped by the scope rule, so the text starts with
  // "scope: " and not with "verify: ".
  EXPECT_EQ(refused.error().message().rfind("scope: ", 0), 0u) << refused.error();
}

// The agent's key registered while this engine's clock ran an hour ahead,
// its record dated from its own signing (as registration dates it), then the
// clock put right: its traces are stored at once. A record dated to start an
// hour after it was signed waits for that hour, and its sender is told why.
// A record of the agent's key under `key_id`, signed by itself over an
// envelope that names what it says, as a registration signs it.
daskor::directory::KeyRecord agent_record(const std::string& key_id, common::UtcTime valid_from,
                                          common::UtcTime signed_at, const std::string& agent = "agent-hash") {
  // The records made here share the test agent's key pair and differ in their id, dates and agent.
  // Each names itself as scrub_key_id, which makes it self-signed.
  daskor::directory::KeyRecord k;
  k.key_id = key_id;
  k.pubkey_ed25519_base64 = ingesttest::public_key_b64(ingesttest::agent_key());
  k.algorithm = "hybrid";
  k.identity_type = "agent";
  k.identity_ref = agent;
  k.scrub_key_id = key_id;
  k.valid_from = valid_from;
  k.scrub_timestamp = signed_at;
  // The envelope is built from the record, so the members it names must be set before this line.
  // One changed afterwards would no longer agree with what was signed.
  k.registration_envelope = *daskor::directory::envelope_naming_members(k, common::json::Value());
  // The hash and the signature are both taken over these same canonical bytes, so they have to be
  // computed after the envelope is final.
  const std::string signed_bytes = verification::to_canonical_bytes(k.registration_envelope);
  k.original_content_hash = common::hex_encode(crypto::sha256(signed_bytes));
  k.scrub_signature_classical = common::base64_encode(ingesttest::agent_key().sign(common::bytes_of(signed_bytes)));
  return k;
}

// Two records start at the same moment, an hour from the true time. They differ only in when they
// were signed, and that decides which of them may sign now.
TEST_P(InProcessIngest, AKeyRegisteredWhileTheClockRanAheadSignsOnceItIsPutRight) {
  auto record = [](const std::string& key_id, common::UtcTime valid_from, common::UtcTime signed_at) {
    return agent_record(key_id, valid_from, signed_at);
  };
  common::set_wall_clock_offset(std::chrono::hours(1));
  // Read while the offset is in force, so this lies an hour ahead of the corrected clock.
  const auto ahead = common::utc_now();
  auto registered = cell_->runtime()->block_on(cell_->directory().put_public_key(record("ahead-key", ahead, ahead)));
  // The clock is put right before the result is asserted. A failed assertion returns from the
  // test, and the offset would otherwise stay in force for the tests after it.
  common::set_wall_clock_offset({});
  ASSERT_TRUE(registered) << registered.error().message();
  // Here the signing time comes from the corrected clock, so valid_from lies an hour after it.
  auto later = cell_->runtime()->block_on(
      cell_->directory().put_public_key(record("later-key", ahead, common::utc_now())));
  ASSERT_TRUE(later) << later.error().message();

  // This trace is stored at once although the key's valid_from is still ahead of the clock,
  // because the record was signed at that same moment.
  TraceSpec spec = trace_with_call("t-ahead");
  spec.key_id = "ahead-key";
  auto stored = cell_->runtime()->block_on(
      daskor::engine::store_captured_batch(cell_, ingesttest::body_of(batch_of({signed_trace(spec)}))));
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->signatures_verified, 1u);
  spec = trace_with_call("t-later");
  spec.key_id = "later-key";
  auto refused = cell_->runtime()->block_on(
      daskor::engine::store_captured_batch(cell_, ingesttest::body_of(batch_of({signed_trace(spec)}))));
  ASSERT_FALSE(refused);
  // The compared prefix ends where the timestamp begins, since that changes from run to run.
  EXPECT_EQ(refused.error().message().rfind("verify: key later-key is not yet valid (valid_from ", 0), 0u)
      << refused.error();
}

// A peer without a trust grant gives a key of its own for an agent this
// directory knows: the row is stored and verifies its own signatures, but
// speaks for no agent, so its traces are refused and the agent's own key's
// are stored. The same record given by the operator speaks for the agent.
TEST_P(InProcessIngest, AStrangersKeyForAKnownAgentSignsNoneOfItsTraces) {
  // The three key ids used in this test hold the same public key and name the same agent. What
  // differs is how each row came into the directory, so the outcomes cannot be put down to the
  // signature itself.
  const auto now = common::utc_now();
  // Delivering the record succeeds. The refusal comes only later, when a trace is signed under
  // that key.
  auto given = cell_->runtime()->block_on(
      cell_->directory().delivered_by("stranger").put_public_key(agent_record("intruder-key", now, now)));
  ASSERT_TRUE(given) << given.error().message();
  TraceSpec spec = trace_with_call("t-intruder");
  spec.key_id = "intruder-key";
  auto refused = cell_->runtime()->block_on(
      daskor::engine::store_captured_batch(cell_, ingesttest::body_of(batch_of({signed_trace(spec)}))));
  ASSERT_FALSE(refused);
  // The whole text is compared because it tells the sender both reasons: the giver has no trust
  // grant, and the registration has no root in a trusted steward.
  EXPECT_EQ(refused.error().message(),
            "verify: signing key intruder-key speaks for no agent here: a peer without a trust grant gave it, and its "
            "registration roots at no steward a trust anchor of this directory gave");
  EXPECT_EQ(count("trace_events"), 0);
  // The row that SetUp() inserted is not displaced by the stranger's record for the same agent.
  spec = trace_with_call("t-own");
  spec.key_id = "agent-key";
  auto stored = cell_->runtime()->block_on(
      daskor::engine::store_captured_batch(cell_, ingesttest::body_of(batch_of({signed_trace(spec)}))));
  ASSERT_TRUE(stored) << stored.error();

  // Without delivered_by() the record counts as given by the operator, and the key may speak for
  // the agent straight away.
  auto put = cell_->runtime()->block_on(cell_->directory().put_public_key(agent_record("operators-key", now, now)));
  ASSERT_TRUE(put) << put.error().message();
  spec = trace_with_call("t-operators");
  spec.key_id = "operators-key";
  stored = cell_->runtime()->block_on(
      daskor::engine::store_captured_batch(cell_, ingesttest::body_of(batch_of({signed_trace(spec)}))));
  ASSERT_TRUE(stored) << stored.error();
}

// The names replace GoogleTest's numeric suffixes, so a failing run shows its backend.
INSTANTIATE_TEST_SUITE_P(Backends, InProcessIngest, ::testing::Values(Kind::Sqlite, Kind::Postgres),
                         [](const ::testing::TestParamInfo<Kind>& p) {
                           return p.param == Kind::Sqlite ? "Sqlite" : "Postgres";
                         });

// ---------------------------------------------------------------------------
// The write scope of the engine's ingest: the engine's key ("deploy-key")
// writes every batch, and the engine's rule judges its rows against the
// directory's binding, rosters and removals.

// One trace written into a scope, and what the ingest must make of it.
struct ScopeCase {
  std::string trace_id;
  std::string scope;
  std::string target;         // as the trace claims it
  std::string refused;        // the refusal's reason code; empty: stored
  std::string stored_target;  // empty: the claimed one
};

// Adds the group side of the directory to the ingest fixture. A test first writes key rows, then
// the binding and the groups, then the removals, and ingests last, since the rule judges a row by
// what the directory holds at that time.
class InProcessIngestScope : public InProcessIngest {
 protected:
  // Calls the ingest below the relay handler and the capture client, so a refusal arrives as an
  // EngineError whose reason code can be read. The null scrubber keeps scrubbing out of these
  // tests.
  tl::expected<daskor::ingest::BatchSummary, daskor::EngineError> ingest(daskor::trace::BatchEnvelope batch) {
    const auto body = ingesttest::body_of(batch);
    return cell_->runtime()->block_on(
        daskor::engine::ingest_with_scrubber(cell_, body, daskor::scrub::null_scrubber()));
  }

  // The rows share one public key because only their ids matter: they stand for the persons and
  // groups that the records name. The traces are still signed by the agent's key from SetUp().
  void keys(std::initializer_list<const char*> ids) {
    for (const char* id : ids) insert_key(id, ingesttest::public_key_b64(ingesttest::key_from_byte(3)));
  }
  // Binds the occurrence key to an identity from the given time. With deploy-key as the
  // occurrence, the engine then writes as that identity.
  void bind(const std::string& identity, const std::string& occurrence, const std::string& asserted_at) {
    daskor::groups::IdentityOccurrence o;
    o.identity_key_id = identity;
    o.occurrence_key_id = occurrence;
    o.device_class = "server";
    o.asserted_at = common::parse_rfc3339_utc(asserted_at).value();
    put(directory().put_identity_occurrence(std::move(o)));
  }
  // Founds a family with a single member, its id serving as its name too.
  void family(const std::string& id, const std::string& member) {
    auto f = group<daskor::groups::Family>(member);
    f.family_key_id = f.family_name = id;
    put(directory().put_family(std::move(f)));
  }
  void community(const std::string& id, const std::string& member) {
    auto c = group<daskor::groups::Community>(member);
    c.community_key_id = c.community_name = id;
    put(directory().put_community(std::move(c)));
  }
  // Removals take effect by the wall clock, as the rule reads them.
  void remove_from_family(const std::string& id, const std::string& member, int hours_from_now) {
    // The sign of the hours decides the case: -1 gives a removal already in force, 24 one that is
    // still to come.
    auto r = removal<daskor::groups::FamilyMembershipRevocation>(member, hours_from_now);
    r.family_key_id = id;
    put(directory().put_family_membership_revocation(std::move(r)));
  }
  void remove_from_community(const std::string& id, const std::string& member, int hours_from_now) {
    auto r = removal<daskor::groups::CommunityMembershipRevocation>(member, hours_from_now);
    r.community_key_id = id;
    put(directory().put_community_membership_revocation(std::move(r)));
  }

  // Each case's trace in a batch of its own; a stored trace's two rows carry
  // the scope and target, a refused one leaves none.
  void ingest_each(const std::vector<ScopeCase>& cases) {
    // A batch for each case is needed because a refusal drops the whole batch, so a shared one
    // would lose the cases meant to be stored.
    for (const ScopeCase& c : cases) {
      SCOPED_TRACE(c.trace_id);
      TraceSpec spec = trace_with_call(c.trace_id);
      spec.extra = fmt::format(R"(,"cohort_scope":"{}","cohort_target_id":"{}")", c.scope, c.target);
      auto outcome = ingest(batch_of({signed_trace(spec)}));
      if (c.refused.empty()) {
        EXPECT_TRUE(outcome.has_value()) << outcome.error().message();
        // The count is 2 because each trace has two events. Filtering on scope and target as well
        // shows that both rows carry them, with stored_target used where the engine replaces the
        // claimed one.
        EXPECT_EQ(count("trace_events",
                        fmt::format("trace_id = '{}' AND cohort_scope = '{}' AND cohort_target_id = '{}'", c.trace_id,
                                    c.scope, c.stored_target.empty() ? c.target : c.stored_target)),
                  2);
        continue;
      }
      // A failed assertion here leaves the whole function, so the cases after it are not run.
      ASSERT_FALSE(outcome.has_value());
      ASSERT_TRUE(outcome.error().is<daskor::EngineError::Scope>()) << outcome.error().message();
      // The reason code is compared and not the message, which tells a missing family membership
      // from a missing community one.
      EXPECT_EQ(outcome.error().as<daskor::EngineError::Scope>().reason.code(), c.refused);
      EXPECT_EQ(count("trace_events", fmt::format("trace_id = '{}'", c.trace_id)), 0);
    }
  }

 private:
  // This is the backend's own directory, not the cell's directory() through which the tests above
  // register keys.
  daskor::store::federation::FederationDirectory& directory() { return *cell_->backend().directory(); }
  // Runs the write to its end before returning, so the next record can build on it. A failure is
  // reported, but the assertion returns only from this helper.
  void put(daskor::directory::DirectoryTask<void> task) {
    auto done = cell_->runtime()->block_on(std::move(task));
    ASSERT_TRUE(done) << done.error().message();
  }
  // A group of one member.
  template <class Group>
  Group group(const std::string& member) {
    Group g;
    // The membership begins when the group is founded and has no third value set; ending it is
    // left to the separate removal records.
    g.members.push_back({member, kFounded, std::nullopt});
    g.founded_at = kFounded;
    g.consensus_protocol = "majority";
    return g;
  }
  // Serves both kinds of removal. The caller fills in the group's id, since that member's name
  // differs between families and communities.
  template <class Removal>
  Removal removal(const std::string& member, int hours_from_now) {
    Removal r;
    r.removed_identity_key_id = member;
    // The removal is recorded at the founding date in each case and only effective_at moves, so a
    // test that tells the cases apart depends on the effective time alone.
    r.removed_at = kFounded;
    r.effective_at = *common::utc_now().plus(std::chrono::hours(hours_from_now));
    return r;
  }

  const common::UtcTime kFounded = common::parse_rfc3339_utc("2025-01-01T00:00:00Z").value();
};

// No binding or family exists here, so the second trace has no membership to rest on. The first
// claims no group and would be stored by itself.
TEST_P(InProcessIngestScope, AGroupRowRefusedMidBatchStoresNothing) {
  TraceSpec no_family = trace_with_call("t-family");
  no_family.extra = R"(,"cohort_scope":"family","cohort_target_id":"fam-x")";
  auto scope = ingest(batch_of({signed_trace(trace_with_call("t-good")), signed_trace(no_family)}));
  ASSERT_FALSE(scope.has_value());
  EXPECT_EQ(scope.error().kind(), "write_scope_refused");
  EXPECT_EQ(count("trace_events"), 0);
}

TEST_P(InProcessIngestScope, AdmissionResolvesTheWritersIdentityAndGroups) {
  // Key rows come first, for the engine's key, the persons and the groups alike, before any record
  // names them.
  keys({"deploy-key", "person-1", "fam-1", "com-1", "someone-else"});
  // Everything deploy-key writes is now judged as written by person-1.
  bind("person-1", "deploy-key", "2025-01-01T00:00:00Z");
  family("fam-1", "person-1");
  // The community exists but person-1 is not in it, so the refusal below is about membership and
  // not about an unknown group.
  community("com-1", "someone-else");
  TraceSpec self = trace_with_call("t-self");
  // The target of a self row is not taken from the trace: "claimed" is replaced by the writer's
  // identity, person-1.
  self.extra = R"(,"cohort_scope":"self","cohort_target_id":"claimed")";
  TraceSpec in_family = trace_with_call("t-fam");
  in_family.extra = R"(,"cohort_scope":"family","cohort_target_id":"fam-1")";
  // The self row and the family row share one batch, so the writer's identity and its families are
  // both resolved within a single ingest.
  auto admitted = ingest(batch_of({signed_trace(self), signed_trace(in_family)}));
  ASSERT_TRUE(admitted.has_value()) << admitted.error().message();
  EXPECT_EQ(count("trace_events", "trace_id = 't-self' AND cohort_target_id = 'person-1'"), 2);

  TraceSpec in_community = trace_with_call("t-com");
  in_community.extra = R"(,"cohort_scope":"community","cohort_target_id":"com-1")";
  // The community row goes in a batch of its own, so that its refusal does not undo the two rows
  // admitted above.
  auto refused = ingest(batch_of({signed_trace(in_community)}));
  ASSERT_FALSE(refused.has_value());
  ASSERT_TRUE(refused.error().is<daskor::EngineError::Scope>());
  EXPECT_EQ(refused.error().as<daskor::EngineError::Scope>().reason.code(), "scope_no_community_membership");
  EXPECT_EQ(count("trace_events", "trace_id = 't-com'"), 0);
}

TEST_P(InProcessIngestScope, AGroupRowNeedsTheWritersMembershipInForce) {
  keys({"deploy-key", "person-1", "fam-kept", "fam-left", "fam-later", "com-kept", "com-left"});
  bind("person-1", "deploy-key", "2025-01-01T00:00:00Z");
  // The writer starts as a member of all five groups, so what differs afterwards comes from the
  // removals alone.
  for (const char* f : {"fam-kept", "fam-left", "fam-later"}) family(f, "person-1");
  for (const char* c : {"com-kept", "com-left"}) community(c, "person-1");
  remove_from_family("fam-left", "person-1", -1);
  // The removal is on record but takes effect a day from now, and until then the membership still
  // counts.
  remove_from_family("fam-later", "person-1", 24);
  remove_from_community("com-left", "person-1", -1);

  // The last field is left out where the claimed target is stored unchanged, and an empty code
  // means that the trace must be stored.
  const std::vector<ScopeCase> cases = {
      {"t-kept", "family", "fam-kept", ""},
      {"t-later", "family", "fam-later", ""},  // the removal is not in force yet
      {"t-left", "family", "fam-left", "scope_no_family_membership"},
      {"t-com-kept", "community", "com-kept", ""},
      {"t-com-left", "community", "com-left", "scope_no_community_membership"},
  };
  ingest_each(cases);
}

TEST_P(InProcessIngestScope, TheWriterSpeaksForItsEarliestOccurrenceBinding) {
  // A later binding of the engine's key, to an identity whose id sorts
  // first, takes nothing over: neither the key's "self" rows nor the right
  // to write into the later identity's family.
  keys({"deploy-key", "person-b", "person-a", "fam-b", "fam-a"});
  // The dates decide: person-b's binding of January comes before person-a's of June, although
  // person-a sorts first by id.
  bind("person-b", "deploy-key", "2025-01-01T00:00:00Z");
  bind("person-a", "deploy-key", "2025-06-01T00:00:00Z");
  // Each identity has its own family, so the two family cases show which of the two the engine's
  // key speaks for.
  family("fam-b", "person-b");
  family("fam-a", "person-a");

  // The self row must be stored under person-b, and fam-a must be refused although its member
  // person-a is bound to the same engine key.
  const std::vector<ScopeCase> cases = {
      {"t-self", "self", "claimed", "", "person-b"},
      {"t-fam-b", "family", "fam-b", ""},
      {"t-fam-a", "family", "fam-a", "scope_no_family_membership"},
  };
  ingest_each(cases);
}

// The derived fixture is a suite of its own, so the instantiation of InProcessIngest does not
// cover it, and the tests of the base fixture are not run again here.
INSTANTIATE_TEST_SUITE_P(Backends, InProcessIngestScope, ::testing::Values(Kind::Sqlite, Kind::Postgres),
                         [](const ::testing::TestParamInfo<Kind>& p) {
                           return p.param == Kind::Sqlite ? "Sqlite" : "Postgres";
                         });

}  // namespace in_process_ingest_test
