#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/time.hpp"
#include "pg_test_support.hpp"
#include "postgres/postgres_connection.hpp"

namespace postgres_connection_test {

using daskor::db::PgConnection;
using daskor::db::PgError;
using daskor::db::PgParam;
using daskor::db::PgResult;
using ::testing::HasSubstr;
using ::testing::Not;

// --- DSN checks and redaction (no server) ----------------------------------------

struct DsnCase {
  std::string name;
  std::string dsn;
  std::string error;  // "" when the DSN is accepted
};

TEST(PostgresDsn, CheckAcceptsWhatLibpqParsesAndRefusesTheRestWithItsText) {
  const std::vector<DsnCase> cases = {
      {"uri", "postgresql://u:secret@db.example:5433/x?sslmode=verify-full&sslrootcert=/etc/ca.pem", ""},
      {"short scheme", "postgres://db/x", ""},
      {"several hosts", "postgresql://h1:5432,h2:5433/x?target_session_attrs=read-write", ""},
      {"keywords", "host=db dbname=x sslmode=disable", ""},
      {"every sslmode libpq knows", "postgresql://db/x?sslmode=allow", ""},
      {"unknown sslmode", "postgresql://db/x?sslmode=sometimes", "invalid sslmode value: \"sometimes\""},
      {"unknown parameter", "postgresql://db/x?colour=blue", "invalid URI query parameter: \"colour\""},
      {"keyword without value", "host=db port", "missing \"=\" after \"port\" in connection info string"},
  };
  for (const auto& c : cases) {
    auto checked = PgConnection::check_dsn(c.dsn);
    if (c.error.empty()) {
      EXPECT_TRUE(checked.has_value()) << c.name << ": " << checked.error().message();
    } else {
      ASSERT_FALSE(checked.has_value()) << c.name;
      EXPECT_TRUE(checked.error().is<PgError::Dsn>()) << c.name;
      EXPECT_EQ(checked.error().message(), c.error) << c.name;
    }
  }
}

TEST(PostgresDsn, ErrorTextsAreMadeWithoutThePassword) {
  // One-letter passwords: a text that had the password's occurrences replaced
  // afterwards would show, by where "[redacted]" stands, which letter it is.
  const std::vector<DsnCase> cases = {
      // libpq quotes the whole undecodable value, which here is the password.
      {"undecodable password", "postgresql://u:hunter%zz2@db/x",
       "the connection string's password does not parse (its text is not shown)"},
      {"error beside a one-letter password", "postgresql://u:o@db/x?colour=blue",
       "invalid URI query parameter: \"colour\""},
      {"keyword error beside a one-letter password", "host=db password=t port",
       "missing \"=\" after \"port\" in connection info string"},
      {"error after a password parameter", "postgresql://db/x?password=c&colour=blue",
       "invalid URI query parameter: \"colour\""},
  };
  for (const auto& c : cases) {
    auto checked = PgConnection::check_dsn(c.dsn);
    ASSERT_FALSE(checked.has_value()) << c.name;
    EXPECT_EQ(checked.error().message(), c.error) << c.name;
  }
}

TEST(PostgresDsn, ConnectFailureTextCarriesNoTraceOfThePassword) {
  auto connected = PgConnection::connect("postgresql://u:e@127.0.0.1:1/x");
  ASSERT_FALSE(connected.has_value());
  EXPECT_TRUE(connected.error().is<PgError::Client>());
  EXPECT_THAT(connected.error().message(), HasSubstr("127.0.0.1"));
  EXPECT_THAT(connected.error().message(), Not(HasSubstr("[redacted]")));
}

// A listening socket on loopback nobody accepts on: a connect's handshake
// completes in the kernel, and the server's answer never comes.
class SilentServer {
 public:
  SilentServer() : socket_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (socket_ < 0) throw std::runtime_error("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(socket_, 4) != 0 ||
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("listening socket");
    port_ = ntohs(address.sin_port);
  }
  ~SilentServer() { ::close(socket_); }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  std::string dsn() const { return fmt::format("postgresql://u@127.0.0.1:{}/x?sslmode=disable", port_); }

 private:
  int socket_;
  std::uint16_t port_ = 0;
};

TEST(PostgresDsn, ConnectWithoutATimeoutGivesUpOnAServerThatNeverAnswers) {
  SilentServer server;
  ::unsetenv("PGCONNECT_TIMEOUT");

  // The shortest limit libpq keeps, instead of the users' ten seconds.
  auto connected = PgConnection::connect(server.dsn(), std::chrono::seconds(2));
  ASSERT_FALSE(connected.has_value());
  EXPECT_THAT(connected.error().message(), HasSubstr("timeout expired"));
}

// Whether one of this process's threads is named `name` now.
bool has_thread_named(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string named;
    if (std::getline(comm, named) && named == name) return true;
  }
  return false;
}

// A connect its caller gave up on goes on in a thread of its own until
// libpq's connect ends. The process's exit waits for that thread: one still
// inside libpq at the exit would run on through the exit handlers of the
// libraries it uses (OpenSSL's frees what the password exchange uses), and
// crash the process after its work was done.
TEST(PostgresConnectDeathTest, TheExitWaitsForAConnectGivenUpOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Registered before the connect's own exit handler, so it runs after it.
        std::atexit([] { std::_Exit(has_thread_named("vis-pg-connect") ? 3 : 0); });
        SilentServer server;
        ::unsetenv("PGCONNECT_TIMEOUT");
        auto connected = PgConnection::connect(server.dsn(), std::chrono::seconds(2), [] { return true; });
        if (connected || connected.error().message() != "given up by the caller before the server answered")
          std::_Exit(4);
        // The connect still waits for the server's answer (libpq's two seconds).
        if (!has_thread_named("vis-pg-connect")) std::_Exit(5);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A child made by fork() has none of its parent's threads, so its exit
// waits for none of the connects the parent gave up on.
TEST(PostgresConnectDeathTest, AForkedChildsExitWaitsForNoneOfItsParentsConnects) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // The child's exit code, given once the connects' own exit handler
        // (registered later, so run earlier) has returned, and before a
        // leak check counts the parent's connect as the child's leak.
        std::atexit([] { std::_Exit(7); });
        SilentServer server;
        ::unsetenv("PGCONNECT_TIMEOUT");
        auto connected = PgConnection::connect(server.dsn(), std::chrono::seconds(2), [] { return true; });
        if (connected) std::_Exit(4);
        const pid_t child = ::fork();
        if (child == 0) std::exit(0);
        // A child that waited for a parent's thread would wait without end;
        // the parent's own connect ends within its two seconds.
        int status = 0;
        for (int waited = 0; ::waitpid(child, &status, WNOHANG) == 0; ++waited) {
          if (waited == 600) {
            ::kill(child, SIGKILL);
            std::_Exit(6);
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        std::_Exit(WIFEXITED(status) ? WEXITSTATUS(status) : 5);
      },
      ::testing::ExitedWithCode(7), "");
}

TEST(PostgresDsn, RedactedFormHidesEveryPasswordAndKeepsTheRest) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"postgresql://u:secret@db:5432/x?sslmode=require", "postgresql://u:[redacted]@db:5432/x?sslmode=require"},
      {"postgresql://u@db/x", "postgresql://u@db/x"},
      {"postgresql://db/x?user=u&password=secret&sslmode=disable",
       "postgresql://db/x?user=u&password=[redacted]&sslmode=disable"},
      {"postgresql://u:a%40b@db/x", "postgresql://u:[redacted]@db/x"},
      {"host=db password=secret dbname=x", "host=db password=[redacted] dbname=x"},
      {"host=db password = 'it\\'s hidden' dbname=x", "host=db password = '[redacted]' dbname=x"},
      // Shown in the engine's refusal of a scheme it does not know.
      {"mysql://u:secret@db/x", "mysql://u:[redacted]@db/x"},
  };
  for (const auto& [dsn, shown] : cases) EXPECT_EQ(daskor::db::redacted_postgres_dsn(dsn), shown) << dsn;
}

TEST(PostgresParam, TypesAndTextsOfTheBoundValues) {
  namespace t = daskor::db::pg_type;
  struct ParamCase {
    std::string name;
    PgParam param;
    std::optional<std::string> text;
    unsigned type;
    bool binary;
  };
  const std::vector<std::uint8_t> bytes = {0, 1, 0xff};
  const std::vector<ParamCase> cases = {
      {"int32", PgParam(std::int32_t{-7}), "-7", t::kInt4, false},
      {"int16 widens to int4", PgParam(std::int16_t{7}), "7", t::kInt4, false},
      {"uint32 needs int8", PgParam(std::uint32_t{4000000000u}), "4000000000", t::kInt8, false},
      {"int64", PgParam(std::int64_t{8175552214927176555}), "8175552214927176555", t::kInt8, false},
      {"bool", PgParam(true), "true", t::kBool, false},
      {"double", PgParam(0.1), "0.1", t::kFloat8, false},
      {"infinity", PgParam(-HUGE_VAL), "-Infinity", t::kFloat8, false},
      {"nan", PgParam(std::nan("")), "NaN", t::kFloat8, false},
      {"text is untyped", PgParam("abc"), "abc", t::kUnknown, false},
      {"bytea is binary", PgParam(bytes), std::string("\0\1\xff", 3), t::kBytea, true},
      {"jsonb", PgParam::jsonb("{}"), "{}", t::kJsonb, false},
      {"absent int keeps its type", PgParam(std::optional<std::int64_t>()), std::nullopt, t::kInt8, false},
      {"null", PgParam(), std::nullopt, t::kUnknown, false},
      {"timestamp", PgParam::timestamptz(common::UtcTime{0, 500000000}), "1970-01-01T00:00:00.500Z", t::kTimestamptz,
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.param.value(), c.text) << c.name;
    EXPECT_EQ(c.param.type(), c.type) << c.name;
    EXPECT_EQ(c.param.binary(), c.binary) << c.name;
  }
}

// --- Against the server ------------------------------------------------------------

class PostgresConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VISTREL_SKIP_WITHOUT_PG();
    db_.emplace(pg_test::Database::empty());
    connection_.emplace(db_->connect());
  }

  PgConnection& c() { return *connection_; }

  std::optional<pg_test::Database> db_;
  std::optional<PgConnection> connection_;
};

TEST_F(PostgresConnectionTest, ValuesTravelBothWaysWithTheirTypes) {
  const std::vector<std::uint8_t> bytes = {0, 1, 2, 0xfe, 0xff, 0};
  auto result = c().query_one(
      "SELECT $1::int4 + 1 AS i4, $2 + 1 AS i8, NOT $3 AS b, $4 * 2 AS d, $5 || 'é' AS t, $6::bytea AS raw, "
      "$7::int8 IS NULL AS absent, to_char($8 AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.US') AS at, "
      "$9::jsonb -> 'k' AS j, 'Infinity'::float8 AS inf",
      {PgParam(std::int32_t{41}), PgParam(std::int64_t{1} << 40), PgParam(false), PgParam(1.25), PgParam("caf"),
       PgParam(bytes), PgParam(std::optional<std::int64_t>()),
       PgParam::timestamptz(common::UtcTime{1700000000, 123456000}), PgParam::jsonb(R"({"k":[1,"x"]})")});
  ASSERT_TRUE(result.has_value()) << result.error().message();
  const auto row = result->row(0);
  EXPECT_EQ(row.int32("i4").value(), 42);
  EXPECT_EQ(row.int64("i8").value(), (std::int64_t{1} << 40) + 1);
  EXPECT_EQ(row.boolean("b").value(), true);
  EXPECT_EQ(row.float64("d").value(), 2.5);
  EXPECT_EQ(row.text("t").value(), "café");
  EXPECT_EQ(row.bytea("raw").value(), bytes);
  EXPECT_EQ(row.boolean("absent").value(), true);
  EXPECT_EQ(row.text("at").value(), "2023-11-14 22:13:20.123456");
  EXPECT_EQ(row.text("j").value(), R"([1, "x"])");
  EXPECT_EQ(row.float64("inf").value(), HUGE_VAL);
}

TEST_F(PostgresConnectionTest, ReadsThatDoNotFitFailWithTheColumnNamed) {
  auto result = c().query_one("SELECT NULL::text AS nothing, 'abc' AS word, 3000000000::int8 AS big, 'x' AS flag");
  ASSERT_TRUE(result.has_value());
  const auto row = result->row(0);
  struct ReadCase {
    std::string name;
    std::optional<PgError> error;
    std::string message;
  };
  const std::vector<ReadCase> cases = {
      {"NULL in a required read", row.text("nothing").error(), "error deserializing column nothing: unexpected NULL"},
      {"text as integer", row.int64("word").error(), "error deserializing column word: abc is not a 64-bit integer"},
      {"too big for int32", row.int32("big").error(),
       "error deserializing column big: 3000000000 is not a 32-bit integer"},
      {"not a boolean", row.boolean("flag").error(), "error deserializing column flag: x is not a boolean"},
      {"unknown name", row.text("missing").error(), "invalid column `missing`"},
      {"names are exact", row.text("WORD").error(), "invalid column `WORD`"},
      {"position out of range", row.text(9).error(), "invalid column `9`"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error->message(), c.message) << c.name;
  EXPECT_EQ(row.optional_text("nothing").value(), std::nullopt);
  EXPECT_EQ(row.text(1).value(), "abc");
}

TEST_F(PostgresConnectionTest, ServerErrorsKeepTheirSqlstateDetailAndHint) {
  ASSERT_TRUE(c().execute_batch("CREATE TABLE t (id int PRIMARY KEY); INSERT INTO t VALUES (1);").has_value());
  struct ErrorCase {
    std::string name;
    std::string sql;
    std::string sqlstate;
    std::string message;
  };
  const std::vector<ErrorCase> cases = {
      {"division", "SELECT 1/0", "22012", "ERROR: division by zero"},
      {"missing table", "SELECT * FROM nowhere", "42P01", "ERROR: relation \"nowhere\" does not exist"},
      {"duplicate key with detail", "INSERT INTO t VALUES (1)", "23505",
       "ERROR: duplicate key value violates unique constraint \"t_pkey\"\nDETAIL: Key (id)=(1) already exists."},
      {"bad input", "SELECT pg_sleep('x')", "22P02", "ERROR: invalid input syntax for type double precision: \"x\""},
  };
  for (const auto& e : cases) {
    auto failed = c().query(e.sql);
    ASSERT_FALSE(failed.has_value()) << e.name;
    EXPECT_TRUE(failed.error().is<PgError::Server>()) << e.name;
    EXPECT_EQ(failed.error().sqlstate(), e.sqlstate) << e.name;
    EXPECT_EQ(failed.error().message(), e.message) << e.name;
  }
  auto hinted = c().query("SELECT nosuchfunction(1)");
  ASSERT_FALSE(hinted.has_value());
  EXPECT_THAT(hinted.error().message(), HasSubstr("\nHINT: No function matches"));
}

TEST_F(PostgresConnectionTest, TextWithANulByteIsRefusedBeforeTheServerSeesIt) {
  ASSERT_TRUE(c().execute_batch("CREATE TABLE t (id text); INSERT INTO t VALUES ('agent-hash');").has_value());
  using namespace std::string_literals;
  const std::string cut = "agent-hash\0x"s;
  const std::string expected = "text parameter $2 holds a NUL byte, which PostgreSQL text cannot hold";
  // Untyped, typed and JSONB text, through every statement path; bytes are
  // binary and may hold NUL.
  const std::vector<std::vector<PgParam>> refused = {
      {PgParam("ignored"), PgParam(cut)},
      {PgParam("ignored"), PgParam::text(cut)},
      {PgParam("ignored"), PgParam::jsonb("\"a\0\""s)},
  };
  for (const auto& params : refused) {
    auto deleted = c().execute("DELETE FROM t WHERE id = $2 OR id = $1", params);
    ASSERT_FALSE(deleted.has_value());
    EXPECT_TRUE(deleted.error().is<PgError::NulInText>());
    EXPECT_EQ(deleted.error().message(), expected);
    auto read = c().query("SELECT id FROM t WHERE id = $2 OR id = $1", params);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message(), expected);
    auto prepared = c().query_prepared("nul_read", "SELECT id FROM t WHERE id = $2::text OR id = $1", params);
    ASSERT_FALSE(prepared.has_value());
    EXPECT_EQ(prepared.error().message(), expected);
  }
  EXPECT_EQ(c().query_one("SELECT count(*) FROM t")->row(0).int64(0).value(), 1);
  const std::vector<std::uint8_t> bytes = {'a', 0, 'b'};
  EXPECT_TRUE(c().query_one("SELECT length($1::bytea) AS n", {PgParam(bytes)}).has_value());
}

TEST_F(PostgresConnectionTest, AffectedRowsAndRowCounts) {
  ASSERT_TRUE(c().execute_batch("CREATE TABLE t (id int); INSERT INTO t SELECT generate_series(1, 5);").has_value());
  EXPECT_EQ(c().execute("UPDATE t SET id = id + 10 WHERE id > $1", {PgParam(std::int32_t{2})}).value(), 3);
  EXPECT_EQ(c().query("SELECT id FROM t ORDER BY id")->row_count(), 5);
  auto many = c().query_one("SELECT id FROM t");
  ASSERT_FALSE(many.has_value());
  EXPECT_EQ(many.error().message(), "query returned 5 rows, expected 1");
}

TEST_F(PostgresConnectionTest, PreparedStatementIsPreparedOnceAndRunWithEachCallsValues) {
  const std::string_view sql = "SELECT $1::int4 * 2 AS doubled";
  for (std::int32_t value : {4, 21}) {
    const PgParam params[] = {PgParam(value)};
    auto result = c().query_prepared("doubling", sql, params);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->row(0).int32("doubled").value(), value * 2);
  }
  EXPECT_EQ(
      c().query_one("SELECT count(*) FROM pg_prepared_statements WHERE name = 'doubling'")->row(0).int64(0).value(), 1);
}

TEST_F(PostgresConnectionTest, PreparedStatementRecoversFromAFailedPrepareAndFromBeingDeallocated) {
  const PgParam params[] = {PgParam(std::int32_t{5})};
  // A statement the server refuses to prepare leaves the name free.
  auto refused = c().query_prepared("next", "SELECT $1::int4 + FROM", params);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().sqlstate(), std::optional<std::string>("42601"));
  auto first = c().query_prepared("next", "SELECT $1::int4 + 1 AS n", params);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->row(0).int32("n").value(), 6);

  // Dropped on the server behind the connection's back: that run fails, the
  // next one prepares it again.
  ASSERT_TRUE(c().execute_batch("DEALLOCATE ALL").has_value());
  auto gone = c().query_prepared("next", "SELECT $1::int4 + 1 AS n", params);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().sqlstate(), std::optional<std::string>("26000"));
  auto again = c().query_prepared("next", "SELECT $1::int4 + 1 AS n", params);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->row(0).int32("n").value(), 6);
}

TEST_F(PostgresConnectionTest, TransactionCommitsOrRollsBackWhenDropped) {
  ASSERT_TRUE(c().execute_batch("CREATE TABLE t (id int)").has_value());
  {
    auto tx = c().begin();
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(c().execute("INSERT INTO t VALUES (1)").has_value());
    // Dropped without commit.
  }
  EXPECT_TRUE(c().is_idle());
  {
    auto tx = c().begin();
    ASSERT_TRUE(c().execute("INSERT INTO t VALUES (2)").has_value());
    ASSERT_TRUE(tx->commit().has_value());
  }
  auto ids = c().query("SELECT id FROM t");
  ASSERT_EQ(ids->row_count(), 1);
  EXPECT_EQ(ids->row(0).int32("id").value(), 2);
}

TEST_F(PostgresConnectionTest, CommitOfAFailedTransactionIsReportedNotTakenForSuccess) {
  ASSERT_TRUE(c().execute_batch("CREATE TABLE t (id int)").has_value());
  auto tx = c().begin();
  ASSERT_TRUE(c().execute("INSERT INTO t VALUES (1)").has_value());
  ASSERT_FALSE(c().execute("SELECT 1/0").has_value());
  auto committed = tx->commit();
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(committed.error().message(), "COMMIT rolled the transaction back: a statement in it had failed");
  EXPECT_TRUE(c().is_idle());
  EXPECT_EQ(c().query("SELECT id FROM t")->row_count(), 0);
}

TEST_F(PostgresConnectionTest, ServerNoticesGoToTheLogNotToStderr) {
  common::log::ScopedCapture capture("daskor::store::postgres=debug");
  ASSERT_TRUE(c().execute_batch("DO $$ BEGIN RAISE NOTICE 'hello from the server'; END $$").has_value());
  EXPECT_TRUE(
      capture.contains(common::log::Level::Debug, "daskor::store::postgres", "server notice: hello from the server"));
}

TEST_F(PostgresConnectionTest, ServerClosedNoticesATerminatedIdleConnectionWithoutAStatement) {
  EXPECT_FALSE(c().server_closed());
  const int pid = c().backend_pid();
  auto admin = pg_test::admin_connection();
  ASSERT_TRUE(admin.query("SELECT pg_terminate_backend($1)", {PgParam(std::int32_t{pid})}).has_value());
  // The server's goodbye arrives asynchronously.
  bool closed = false;
  for (int i = 0; i < 500 && !closed; ++i) {
    closed = c().server_closed();
    if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(closed);
  EXPECT_TRUE(c().is_broken());
  EXPECT_FALSE(c().is_idle());
}

struct ConnectCase {
  std::string name;
  std::string dsn;
  std::string expected_text;
  std::string hidden;  // must not appear in the text
};

TEST(PostgresConnect, FailuresCarryLibpqsTextWithoutTheSecret) {
  VISTREL_SKIP_WITHOUT_PG();
  const std::string dsn = pg_test::require_server_dsn();
  const std::vector<ConnectCase> cases = {
      {"refused", "postgresql://127.0.0.1:1/x", "Connection refused", ""},
      {"wrong password", pg_test::with_user(dsn, "vistrel_nobody", "s3cr3t-pw"), "authentication failed", "s3cr3t-pw"},
      // This server offers no TLS: a DSN that demands it cannot connect.
      {"TLS demanded", pg_test::with_parameter(dsn, "sslmode=require"),
       "server does not support SSL, but SSL was required", ""},
  };
  for (const auto& c : cases) {
    auto connected = PgConnection::connect(c.dsn);
    ASSERT_FALSE(connected.has_value()) << c.name;
    EXPECT_TRUE(connected.error().is<PgError::Client>()) << c.name;
    EXPECT_EQ(connected.error().sqlstate(), std::nullopt) << c.name;
    EXPECT_THAT(connected.error().message(), HasSubstr(c.expected_text)) << c.name;
    if (!c.hidden.empty()) {
      EXPECT_THAT(connected.error().message(), Not(HasSubstr(c.hidden))) << c.name;
    }
  }
}

TEST(PostgresConnect, SslModesThatAllowPlainTextConnect) {
  VISTREL_SKIP_WITHOUT_PG();
  for (const std::string mode : {"disable", "allow", "prefer"}) {
    auto connected = PgConnection::connect(pg_test::with_parameter(pg_test::require_server_dsn(), "sslmode=" + mode));
    EXPECT_TRUE(connected.has_value()) << mode << ": " << connected.error().message();
  }
}

TEST(PostgresConnect, DsnParametersReachTheSession) {
  VISTREL_SKIP_WITHOUT_PG();
  auto connected = PgConnection::connect(pg_test::with_parameter(
      pg_test::require_server_dsn(), "application_name=vistrel-probe&options=-c%20statement_timeout%3D4321"));
  ASSERT_TRUE(connected.has_value()) << connected.error().message();
  auto row = connected->query_one(
      "SELECT current_setting('application_name') AS app, current_setting('statement_timeout') AS timeout, "
      "current_setting('client_encoding') AS encoding");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->row(0).text("app").value(), "vistrel-probe");
  EXPECT_EQ(row->row(0).text("timeout").value(), "4321ms");
  EXPECT_EQ(row->row(0).text("encoding").value(), "UTF8");
}

}  // namespace postgres_connection_test
