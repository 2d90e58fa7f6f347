// Directory records and LLM-call summaries as rows of the SQLite schema the
// migrations build, through the row mapping their record descriptions drive.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/record_sql.hpp"
#include "daskor/derived/llm_call.hpp"
#include "daskor/directory/attestation.hpp"
#include "daskor/directory/key_record.hpp"
#include "daskor/directory/revocation.hpp"
#include "sql_row_fakes.hpp"

namespace directory_rows_test {

using common::UtcTime;
using daskor::derived::LlmCallSummary;
using daskor::directory::Attestation;
using daskor::directory::KeyRecord;
using daskor::directory::Revocation;
using sql_fakes::SqliteBinder;
using sql_fakes::SqliteReader;
using sql_fakes::SqliteStatement;

UtcTime at(std::int64_t millis) { return UtcTime::from_unix_millis(millis); }

// Arithmetic on this base is in milliseconds: adding 86'400'000 gives the same hour on 2 March,
// subtracting 3'600'000 gives 09:00 on 1 March.
constexpr std::int64_t kMarch2025 = 1'740'823'200'000;  // 2025-03-01T10:00:00Z

// Sixty-four hex digits, so the table can hold it as a 32-byte blob. They are in lower case
// because the record read back has to compare equal to the one written, letter for letter.
const std::string kDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// A key with its optional members left unset, so its row exercises the NULL side of the mapping.
// The tests insert it first because the agent's key, the attestation and the revocation name
// steward-root, and foreign key checks are on.
KeyRecord bootstrap_key() {
  KeyRecord k;
  k.key_id = "steward-root";
  k.pubkey_ed25519_base64 = "MCowBQYDK2VwAyEA";
  k.algorithm = "hybrid";
  k.identity_type = "steward";
  k.identity_ref = "root";
  k.valid_from = at(kMarch2025);
  // Members out of name order and a trailing zero make the text sensitive to rewriting: the
  // Postgres test expects {"a":[2.50],"b":1}, sorted names with the number's digits kept.
  k.registration_envelope = *common::json::parse(R"({"b":1,"a":[2.50]})");
  k.original_content_hash = kDigest;
  k.scrub_signature_classical = "c2ln";
  k.scrub_key_id = k.key_id;  // signs itself
  k.scrub_timestamp = at(kMarch2025);
  k.daskor_row_hash = "rh-root";
  return k;
}

// Starts from the bootstrap key and fills the members that one leaves unset, so the two rows
// together cover both the present and the absent state of those columns.
KeyRecord agent_key() {
  KeyRecord k = bootstrap_key();
  k.key_id = "agent-1";
  k.pubkey_ml_dsa_65_base64 = "TUxEU0E=";
  k.identity_type = "agent";
  k.identity_ref = "a1";
  k.valid_until = at(kMarch2025 + 86'400'000);
  k.scrub_signature_pqc = "cHFj";
  k.scrub_key_id = "steward-root";
  k.scrub_timestamp = UtcTime{1'740'823'200, 123'456'000};  // microseconds survive
  k.pqc_completed_at = at(kMarch2025 + 1'000);
  k.roles = {"steward", "ops"};
  k.attestation_evidence = *common::json::parse(R"({"nonce_captured_at":"2025-03-01T10:00:00.000Z"})");
  k.daskor_row_hash = "rh-agent";
  return k;
}

// Accepted as a local-tier row although scrub_signature_classical stays empty; the same record
// with tier set to federation is refused.
Attestation local_attestation() {
  Attestation a;
  a.attestation_id = "6f1c2a9e-0b7d-4c55-9a43-2d1e8f0a7b61";
  a.attesting_key_id = "agent-1";
  a.attested_key_id = "steward-root";
  a.attestation_type = "vouch";
  a.weight = 0.75;
  a.asserted_at = at(kMarch2025);
  a.attestation_envelope = *common::json::parse(R"({"dimension":"care"})");
  a.original_content_hash = kDigest;
  a.scrub_key_id = "agent-1";  // deferred signature: empty classical text
  a.scrub_timestamp = at(kMarch2025);
  a.daskor_row_hash = "rh-att";
  a.subject_key_ids = {"agent-1", "sha256:abc"};
  a.withdraws_admission_rule = 2;
  a.cohort_scope = "family";
  a.tier = "local";
  return a;
}

Revocation revocation(std::string region) {
  Revocation r;
  r.revocation_id = "0b6f8e52-3c1a-4d7e-8f90-1a2b3c4d5e6f";
  r.revoked_key_id = "agent-1";
  r.revoking_key_id = "steward-root";
  r.reason = "lost device";
  r.revoked_at = at(kMarch2025);
  r.effective_at = at(kMarch2025 - 3'600'000);
  r.revocation_envelope = *common::json::parse(R"({"why":"lost"})");
  r.original_content_hash = kDigest;
  r.scrub_signature_classical = "c2ln";
  r.scrub_key_id = "steward-root";
  r.scrub_timestamp = at(kMarch2025);
  r.observed_region = std::move(region);
  r.daskor_row_hash = "rh-rev";
  return r;
}

// An in-memory database with every SQLite migration applied in order.
class DirectoryTables : public ::testing::Test {
 protected:
  // GoogleTest constructs a new fixture for each test, so the migrations run again on a fresh
  // database and no rows carry over. A failed ASSERT here leaves SetUp early and the test body is
  // skipped.
  void SetUp() override {
    ASSERT_EQ(db.exec("PRAGMA foreign_keys = ON"), "");
    std::vector<std::filesystem::path> files;
    for (const auto& e :
         std::filesystem::directory_iterator(std::string(VISTREL_SOURCE_DIR) + "/daskor/migrations/sqlite/vistrel"))
      files.push_back(e.path());
    // directory_iterator gives no guaranteed order, while later migrations may build on earlier
    // ones. Sorting paths compares text, so the file names have to sort in the order of
    // application.
    std::sort(files.begin(), files.end());
    ASSERT_FALSE(files.empty());
    for (const auto& f : files) {
      std::ifstream in(f);
      std::stringstream text;
      text << in.rdbuf();
      ASSERT_EQ(db.exec(text.str()), "") << f;
    }
  }

  // INSERT of every mapped column, bound in declaration order.
  template <class T>
  std::string insert(const std::string& table, const T& row) {
    const auto& columns = common::sql::row_columns<T>();
    std::string names, params;
    // Two columns a and b give "a, b" and "?1, ?2". The numbered placeholders follow row_columns,
    // and bind_row has to supply values in that same order for them to land in the right columns.
    for (std::size_t i = 0; i < columns.size(); ++i) {
      names += (i ? ", " : "") + std::string(columns[i]);
      params += (i ? ", ?" : "?") + std::to_string(i + 1);
    }
    SqliteStatement st(db.get(), "INSERT INTO " + table + " (" + names + ") VALUES (" + params + ")");
    if (!st.error().empty()) return st.error();
    SqliteBinder binder(st.get());
    if (auto b = common::sql::bind_row(row, binder); !b) return b.error().message;
    // An INSERT that succeeds finishes with SQLITE_DONE; a constraint or trigger refusal does not.
    // The message belongs to the connection, so it is copied into the result before another call
    // can replace it.
    if (st.step() != SQLITE_DONE) return sqlite3_errmsg(db.get());
    return "";
  }

  // Reads the first row of the result and hands conversion errors to the caller. The checks are
  // EXPECT because ASSERT needs a function returning void, so a query without a row is reported
  // and the reader still runs.
  template <class T>
  common::sql::RowResult<T> select(const std::string& sql) {
    SqliteStatement st(db.get(), sql);
    EXPECT_EQ(st.error(), "");
    EXPECT_EQ(st.step(), SQLITE_ROW) << sql;
    SqliteReader reader(st.get());
    return common::sql::read_row<T>(reader);
  }

  // Gives the first column of the first row as text, letting SQLite convert numbers: count(*)
  // arrives as "1". The words "no row" and "NULL" stand for a missing row and a null value.
  std::string scalar(const std::string& sql) {
    SqliteStatement st(db.get(), sql);
    if (st.step() != SQLITE_ROW) return "no row";
    const auto* text = sqlite3_column_text(st.get(), 0);
    return text ? reinterpret_cast<const char*>(text) : "NULL";
  }

  sql_fakes::SqliteDb db;
};

// Pins the names and their order, because insert numbers its placeholders by it and the Postgres
// test picks parameters by position, for instance 9 for original_content_hash and 16 for roles.
TEST_F(DirectoryTables, KeyRecordsAreTheTablesInsertColumns) {
  const std::vector<std::string_view> expected = {"key_id",
                                                  "pubkey_ed25519_base64",
                                                  "pubkey_ml_dsa_65_base64",
                                                  "algorithm",
                                                  "identity_type",
                                                  "identity_ref",
                                                  "valid_from",
                                                  "valid_until",
                                                  "registration_envelope",
                                                  "original_content_hash",
                                                  "scrub_signature_classical",
                                                  "scrub_signature_pqc",
                                                  "scrub_key_id",
                                                  "scrub_timestamp",
                                                  "pqc_completed_at",
                                                  "daskor_row_hash",
                                                  "roles",
                                                  "attestation_evidence"};
  EXPECT_EQ(common::sql::row_columns<KeyRecord>(), expected);
}

TEST_F(DirectoryTables, KeyRecordsReadBackWithTheSameRowHash) {
  ASSERT_EQ(insert("federation_keys", bootstrap_key()), "");
  ASSERT_EQ(insert("federation_keys", agent_key()), "");
  for (const KeyRecord& k : {bootstrap_key(), agent_key()}) {
    // The star also returns columns the record does not map, such as consent_role and trust_type,
    // which the read has to tolerate.
    auto back = select<KeyRecord>("SELECT * FROM federation_keys WHERE key_id = '" + k.key_id + "'");
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, k);
    EXPECT_EQ(row_hash_key(*back), row_hash_key(k));
  }
  // These look at the stored form, which a round trip alone would not reveal. Whole milliseconds
  // are written with three decimals and the 123'456'000 nanoseconds with six.
  const std::vector<std::pair<std::string, std::string>> stored = {
      {"typeof(original_content_hash) || length(original_content_hash)", "blob32"},
      {"hex(original_content_hash)", "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08"},
      {"roles", R"(["steward","ops"])"},
      {"scrub_timestamp", "2025-03-01T10:00:00.123456Z"},
      {"valid_until", "2025-03-02T10:00:00.000Z"},
      {"json_extract(attestation_evidence, '$.nonce_captured_at')", "2025-03-01T10:00:00.000Z"},
      {"consent_role || ' ' || trust_type", "unregistered temporary"},  // defaults of the other columns
  };
  for (const auto& [expr, value] : stored)
    EXPECT_EQ(scalar("SELECT " + expr + " FROM federation_keys WHERE key_id = 'agent-1'"), value) << expr;
  EXPECT_EQ(scalar("SELECT roles FROM federation_keys WHERE key_id = 'steward-root'"), "[]");
  EXPECT_EQ(scalar("SELECT valid_until FROM federation_keys WHERE key_id = 'steward-root'"), "NULL");
}

TEST_F(DirectoryTables, TheSchemasOwnRulesSeeTheMappedValues) {
  KeyRecord holder = agent_key();
  holder.key_id = "holder";
  holder.identity_type = "accord_holder";
  holder.attestation_evidence.reset();  // bound as NULL, so the trigger refuses it
  ASSERT_EQ(insert("federation_keys", bootstrap_key()), "");
  // rfind with position 0 tests for a prefix, so whatever follows the rule's name in the trigger's
  // message is left open.
  EXPECT_EQ(insert("federation_keys", holder).rfind("federation_keys_accord_holder_requires_attestation", 0), 0u);

  KeyRecord bad_hash = agent_key();
  // One character cannot be split into byte pairs, so the conversion to a blob fails while binding
  // and the INSERT is not run.
  bad_hash.original_content_hash = "h";
  EXPECT_EQ(insert("federation_keys", bad_hash), "column original_content_hash: Odd number of digits");
  EXPECT_EQ(scalar("SELECT count(*) FROM federation_keys"), "1");
}

TEST_F(DirectoryTables, AttestationsAndRevocationsReadBack) {
  ASSERT_EQ(insert("federation_keys", bootstrap_key()), "");
  ASSERT_EQ(insert("federation_keys", agent_key()), "");

  ASSERT_EQ(insert("federation_attestations", local_attestation()), "");
  auto a = select<Attestation>("SELECT * FROM federation_attestations");
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(*a, local_attestation());
  EXPECT_EQ(row_hash_attestation(*a), row_hash_attestation(local_attestation()));
  EXPECT_EQ(scalar("SELECT json_type(subject_key_ids) || ' ' || typeof(weight) || ' ' || tier "
                   "FROM federation_attestations"),
            "array real local");

  // A federation-tier row needs its signature; the mapped empty text is refused.
  Attestation unsigned_federation = local_attestation();
  // A new id, so the refusal cannot come from the row already stored.
  unsigned_federation.attestation_id = "7a1c2a9e-0b7d-4c55-9a43-2d1e8f0a7b62";
  unsigned_federation.tier = "federation";
  EXPECT_NE(insert("federation_attestations", unsigned_federation), "");

  for (const char* region : {"us", "eu"}) {
    // Both passes use one revocation_id, and the select below has no WHERE, so the earlier row
    // must go first.
    ASSERT_EQ(db.exec("DELETE FROM federation_revocations"), "");
    ASSERT_EQ(insert("federation_revocations", revocation(region)), "");
    auto r = select<Revocation>("SELECT * FROM federation_revocations");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, revocation(region));
    EXPECT_EQ(scalar("SELECT observed_region FROM federation_revocations"), region);
  }
}

TEST_F(DirectoryTables, LlmCallSummariesBesideTheirTraceColumns) {
  LlmCallSummary call;
  call.handler_name = "planner";
  call.service_name = "llm";
  call.timestamp = at(kMarch2025);
  call.duration_ms = 812.5;
  call.status = daskor::derived::LlmCallStatus::rate_limited;
  call.model = "gpt-4o";
  call.prompt_tokens = 120;
  call.cost_usd = 0.0042;
  call.attempt_index = 3;
  call.parent_event_type = daskor::trace::ReasoningEventType::ActionResult;
  call.parent_attempt_index = 1;

  // The trace's own columns bound by name beside the summary's.
  std::string names = "trace_id, thought_id", params = ":trace_id, :thought_id";
  for (std::string_view c : common::sql::row_columns<LlmCallSummary>()) {
    names += ", " + std::string(c);
    params += ", :" + std::string(c);
  }
  SqliteStatement st(db.get(), "INSERT INTO trace_llm_calls (" + names + ") VALUES (" + params + ")");
  ASSERT_EQ(st.error(), "");
  // Parameters are found by name here, so the trace's two columns and the summary's can be bound
  // separately without agreeing on positions.
  SqliteBinder binder(st.get(), /*by_name=*/true);
  ASSERT_TRUE(binder.bind_text("trace_id", "t-1"));
  ASSERT_TRUE(binder.bind_text("thought_id", "th-1"));
  ASSERT_TRUE(common::sql::bind_row(call, binder));
  ASSERT_EQ(st.step(), SQLITE_DONE) << sqlite3_errmsg(db.get());

  auto back = select<LlmCallSummary>("SELECT * FROM trace_llm_calls WHERE trace_id = 't-1'");
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, call);
  // The member called timestamp lives in column ts, and the enum values are stored as words:
  // rate_limited, and ACTION_RESULT for ActionResult.
  EXPECT_EQ(scalar("SELECT ts || ' ' || status || ' ' || parent_event_type FROM trace_llm_calls"),
            "2025-03-01T10:00:00.000Z rate_limited ACTION_RESULT");

  // Stores an event name the enum lacks together with a negative index. The row is refused over
  // the index; once that is back to 3, the strange name reads as Unknown.
  ASSERT_EQ(db.exec("UPDATE trace_llm_calls SET parent_event_type = 'SOMETHING_NEW', attempt_index = -1"), "");
  auto unknown = select<LlmCallSummary>("SELECT * FROM trace_llm_calls");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message,
            "Conversion error from type Integer at index: 7, -1 is out of range for the member");
  ASSERT_EQ(db.exec("UPDATE trace_llm_calls SET attempt_index = 3"), "");
  EXPECT_EQ(select<LlmCallSummary>("SELECT * FROM trace_llm_calls")->parent_event_type,
            daskor::trace::ReasoningEventType::Unknown);
}

// Runs without a database: the binder collects text parameters and the reader takes them back, so
// this covers the Postgres forms of the same mapping.
TEST(DirectoryRowsPostgres, KeyRecordTextParameters) {
  sql_fakes::PgTextBinder binder;
  ASSERT_TRUE(common::sql::bind_row(agent_key(), binder));
  ASSERT_EQ(binder.params.size(), 18u);
  // Postgres text input for bytes: a backslash, an x and then the hex digits.
  EXPECT_EQ(binder.params[9], "\\x" + kDigest);
  EXPECT_EQ(binder.params[13], "2025-03-01T10:00:00.123456Z");
  EXPECT_EQ(binder.params[16], R"({"steward","ops"})");
  EXPECT_EQ(binder.params[8], R"({"a":[2.50],"b":1})");

  sql_fakes::PgTextReader reader(binder.columns, binder.params);
  auto back = common::sql::read_row<KeyRecord>(reader);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, agent_key());
}

}  // namespace directory_rows_test
