// The PostgreSQL plans of the trace reads: every statement the paging reads
// send that touches trace_events, trace_llm_calls or trace_heads can reach
// those tables through an index.
//
// The statements are taken from the wire: the backend talks to the server
// through a small recording relay on the loopback (TLS and GSSAPI off), which
// keeps the text and parameter types of every statement it parses. Each one
// is then prepared on a connection of the test's own and its generic plan
// (the one that serves any cursor and any caller) explained over tens of
// thousands of rows: a sequential scan of either table fails the test.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/runtime.hpp"
#include "common/time.hpp"
#include "daskor/store/reads/trace_reads.hpp"
#include "daskor/store/trace_heads/trace_heads.hpp"
#include "pg_test_support.hpp"
#include "postgres/postgres_backend.hpp"
#include "sql/postgres_db.hpp"
#include "trace_test_support.hpp"

namespace trace_read_plans_postgres_test {

using namespace daskor;

// The static local makes one runtime on first use and hands the same one to every later caller, so
// the backend and the tasks waited on below share its threads.
std::shared_ptr<common::Runtime> runtime() {
  static auto rt = common::Runtime::create({.worker_threads = 2, .blocking_threads = 2});
  return rt;
}

// Blocks the calling thread until the task has finished and returns its result, which lets the
// test body read as straight-line code.
template <class T>
T run(common::Task<T> task) {
  return runtime()->block_on(std::move(task));
}

struct RecordedStatement {
  std::string sql;
  std::vector<std::uint32_t> parameter_types;  // 0: left to the server
};

// Reads four bytes, most significant first, as the PostgreSQL protocol sends its integers: 00 00
// 00 0D gives 13. Each char goes through uint8_t first, because where char is signed a byte of
// 0x80 or more would otherwise extend its sign over the higher bits. The caller must have checked
// that b holds at + 4 bytes.
std::uint32_t read_u32(const std::string& b, std::size_t at) {
  return (std::uint32_t(std::uint8_t(b[at])) << 24) | (std::uint32_t(std::uint8_t(b[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(b[at + 2])) << 8) | std::uint32_t(std::uint8_t(b[at + 3]));
}

// Relays connections from the loopback to the server and records the
// statements the clients send (Parse and Query messages).
class RecordingRelay {
 public:
  RecordingRelay(std::string upstream_host, int upstream_port)
      : upstream_host_(std::move(upstream_host)), upstream_port_(upstream_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname reads back below for port() to
    // report.
    address.sin_port = 0;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0)
      throw std::runtime_error("relay: cannot listen");
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, in the body rather than the initializer list: by now the listener and port are
    // set and every member declared after the thread, the mutex and vectors among them, is
    // constructed.
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~RecordingRelay() {
    // The order matters. The flag ends every loop, each of which wakes at least every 50 ms while
    // idle; the acceptor is joined first because it alone appends to relays_, so the vector can no
    // longer grow while its threads are joined. The listener closes once nobody polls it.
    stop_ = true;
    acceptor_.join();
    for (auto& t : relays_) t.join();
    ::close(listener_);
  }

  int port() const { return port_; }
  // Returns a copy taken under the lock, so the caller can go through it while relay threads still
  // record.
  std::vector<RecordedStatement> statements() {
    std::lock_guard lock(mutex_);
    return statements_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    statements_.clear();
  }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      // The timeout bounds how long a set stop_ goes unnoticed; a blocking accept would hang the
      // destructor when no client comes.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) continue;
      const int server = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<std::uint16_t>(upstream_port_));
      ::inet_pton(AF_INET, upstream_host_.c_str(), &address.sin_addr);
      // When the server cannot be reached the client is dropped too and sees a closed connection,
      // while the relay goes on accepting others.
      if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      relays_.emplace_back([this, client, server] { relay(client, server); });
    }
  }

  // One thread serves both directions of a connection. Client bytes are forwarded and then parsed
  // before the thread turns to the server's answer to them, so a statement whose answer has
  // reached the client is already recorded.
  void relay(int client, int server) {
    std::string pending;  // what the client sent that is not parsed yet
    bool started = false;
    char buffer[65536];
    while (!stop_) {
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(fds, 2, 50) <= 0) continue;
      bool closed = false;
      for (int i = 0; i < 2 && !closed; ++i) {
        // Hang-ups and errors are let through to the read as well: it then returns zero or less,
        // which ends the relay and closes both sockets.
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n <= 0 || !write_all(i == 0 ? server : client, buffer, static_cast<std::size_t>(n))) {
          closed = true;
          break;
        }
        // Only the client's side is parsed. A read may end in the middle of a message or hold
        // several, so the bytes collect in pending until parse can take whole messages off its
        // front.
        if (i == 0) {
          pending.append(buffer, static_cast<std::size_t>(n));
          parse(pending, started);
        }
      }
      if (closed) break;
    }
    ::close(client);
    ::close(server);
  }

  static bool write_all(int fd, const char* data, std::size_t size) {
    // A write may take fewer bytes than it was offered, so the rest is sent again from where it
    // stopped.
    while (size > 0) {
      const ssize_t n = ::write(fd, data, size);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  // Frontend messages: the untyped startup message, then a type byte and a
  // length (counting itself) before each body.
  void parse(std::string& pending, bool& started) {
    for (;;) {
      if (!started) {
        // The startup message has no type byte: its first four bytes are the length, which counts
        // itself, so exactly that many bytes are dropped. It comes once per connection, hence the
        // flag kept by the caller.
        if (pending.size() < 4) return;
        const std::uint32_t length = read_u32(pending, 0);
        if (pending.size() < length) return;
        pending.erase(0, length);
        started = true;
        continue;
      }
      if (pending.size() < 5) return;
      const char type = pending[0];
      const std::uint32_t length = read_u32(pending, 1);
      // The length leaves out the type byte, so a whole message takes 1 + length bytes. For a
      // Query of "SELECT 1" the text and its zero byte make 9, the length is 13, the message 14,
      // and the body is the 9 bytes from offset 5.
      if (pending.size() < 1 + length) return;
      const std::string body = pending.substr(5, length - 4);
      pending.erase(0, 1 + length);
      // Going through c_str() ends the text at its terminating zero byte. A simple query carries
      // no parameter types.
      if (type == 'Q') record({body.c_str(), {}});
      if (type == 'P') {
        // The body is the statement's name, its SQL, each ended by a zero byte, then a two-byte
        // count and four bytes per type. With name "s1" and SQL "SELECT $1", name_end is 2,
        // sql_end 12, the count sits at 13 and the first type at 15. An unnamed statement has
        // name_end 0.
        const std::size_t name_end = body.find('\0');
        const std::size_t sql_end = body.find('\0', name_end + 1);
        RecordedStatement s{body.substr(name_end + 1, sql_end - name_end - 1), {}};
        const std::size_t at = sql_end + 1;
        const int count = (std::uint8_t(body[at]) << 8) | std::uint8_t(body[at + 1]);
        for (int k = 0; k < count; ++k) s.parameter_types.push_back(read_u32(body, at + 2 + 4 * k));
        record(std::move(s));
      }
    }
  }

  void record(RecordedStatement s) {
    std::lock_guard lock(mutex_);
    statements_.push_back(std::move(s));
  }

  std::string upstream_host_;
  int upstream_port_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> relays_;  // touched by the acceptor only, joined after it
  std::mutex mutex_;
  std::vector<RecordedStatement> statements_;
};

// The number of the highest $n placeholder in `sql`.
int placeholder_count(const std::string& sql) {
  // The digits are taken greedily, so $10 counts as 10 and not as 1. A repeated placeholder adds
  // nothing, and a text without any gives 0.
  static const std::regex placeholder(R"(\$([0-9]+))");
  int highest = 0;
  for (auto it = std::sregex_iterator(sql.begin(), sql.end(), placeholder); it != std::sregex_iterator(); ++it)
    highest = std::max(highest, std::stoi((*it)[1].str()));
  return highest;
}

TEST(PostgresTraceReadPlans, PagingStatementsUseIndexes) {
  VISTREL_SKIP_WITHOUT_PG();
  auto parts = pg_test::detail::split_uri(pg_test::require_server_dsn());
  const std::size_t colon = parts ? parts->hosts.rfind(':') : std::string::npos;
  if (!parts || colon == std::string::npos || parts->hosts.find(',') != std::string::npos)
    GTEST_SKIP() << "the test server's DSN names no single host and port";
  const std::string host = parts->hosts.substr(0, colon);
  if (host != "127.0.0.1" && host != "localhost") GTEST_SKIP() << "the test server is not on the loopback";

  auto db = pg_test::Database::migrated();
  {
    // Limited to this block, so the replica role set on this session does not reach the
    // connections opened later. In the rows, n / 10 is integer division: trace-8 is made of n = 80
    // to 89.
    auto seed = db.connect();
    // Directory rows without their key rows: foreign keys off for this session.
    ASSERT_TRUE(seed.execute_batch(
        "SET session_replication_role = replica;"
        "INSERT INTO vistrel.federation_identity_occurrences (identity_key_id, occurrence_key_id, device_class, "
        "asserted_at, daskor_row_hash) VALUES ('me', 'occ', 'agent', '2024-01-01T00:00:00Z', 'h');"
        "INSERT INTO vistrel.federation_families (family_key_id, family_name, members, founded_at, "
        "consensus_protocol, daskor_row_hash) VALUES ('F', 'f', '[{\"key_id\":\"me\",\"joined_at\":"
        "\"2024-01-01T00:00:00Z\"}]', '2024-01-01T00:00:00Z', 'majority', 'h');"
        // Enough rows over enough traces that the planner's choice is the
        // one a real store gets: a scan of the whole table only where no
        // index serves.
        "INSERT INTO vistrel.trace_events (trace_id, thought_id, task_id, event_type, ts, agent_name, agent_id_hash, "
        "trace_level, payload, signature, signing_key_id, signature_verified, schema_version, cohort_scope, "
        "cohort_target_id) SELECT 'trace-' || (n / 10), 'th-' || (n / 10), 'task-' || (n / 40), 'THOUGHT_START', "
        "TIMESTAMPTZ '2025-01-01T00:00:00Z' + n * INTERVAL '1 second', 'agent-' || (n % 50), 'hash-' || (n % 50), "
        "'generic', '{}', 'sig', 'key-1', TRUE, '2.0', (ARRAY['federation','self','family','community'])[1 + n % 4], "
        "CASE WHEN n % 4 = 0 THEN NULL ELSE 'target-' || (n % 7) END FROM generate_series(1, 40000) AS n;"
        "INSERT INTO vistrel.trace_llm_calls (trace_id, thought_id, parent_event_type, parent_attempt_index, ts, "
        "duration_ms, handler_name, service_name, status) SELECT 'trace-' || n, 'th-' || n, 'LLM_CALL', 0, "
        "TIMESTAMPTZ '2025-01-01T00:00:00Z' + n * INTERVAL '10 second', 1.0, 'h', 's', 'ok' "
        "FROM generate_series(1, 4000) AS n;"));
    // The rows above were inserted by plain SQL, and the replica role keeps ordinary triggers from
    // firing, so the heads are built from them explicitly.
    ASSERT_TRUE(seed.execute_batch(store::rebuild_trace_heads_sql(db::SqlDialect::postgres)));
    // Gives the planner statistics on the new rows now; without them it would choose plans from
    // default estimates.
    ASSERT_TRUE(seed.execute_batch("ANALYZE"));
  }

  // The upstream address is given in numbers even when the DSN says localhost, because inet_pton
  // does not resolve names.
  RecordingRelay relay("127.0.0.1", std::stoi(parts->hosts.substr(colon + 1)));
  auto relayed = *pg_test::detail::split_uri(db.dsn());
  relayed.hosts = fmt::format("127.0.0.1:{}", relay.port());
  // With either encryption on, the client would open with a negotiation request, which the relay
  // would take for the startup message, and the statements after it would be unreadable. The query
  // part carries its own leading "?", so that is added only when it is empty.
  relayed.query += std::string(relayed.query.empty() ? "?" : "&") + "sslmode=disable&gssencmode=disable";
  auto backend = db::PostgresBackend::connect(runtime(), pg_test::detail::join_uri(relayed));
  ASSERT_TRUE(backend) << backend.error().message();
  const auto b = *backend;
  const store::TraceReadStore reads(db::make_postgres_lane(b));

  // The cursor's values need not belong to a stored row: it is there to make the reads send the
  // form of the statement that continues from a cursor.
  const read::TraceCursor cursor{"v1", common::utc_now(), "x"};
  // An absent and a named caller are both tried, since the scope condition, and with it the
  // statement's text, can differ between them.
  for (const std::optional<std::string>& caller : {std::optional<std::string>(), std::optional<std::string>("occ")}) {
    for (const auto& page : {run(reads.list_trace_summaries({}, std::nullopt, 10, store_test::reading_as(caller))),
                             run(reads.list_trace_summaries({}, cursor, 10, store_test::reading_as(caller)))})
      ASSERT_TRUE(page) << page.error().message();
    auto tasks =
        run(reads.list_tasks({}, read::TaskCursor{"v1", common::utc_now(), "x"}, 10, store_test::reading_as(caller)));
    ASSERT_TRUE(tasks) << tasks.error().message();
    auto calls = run(reads.list_llm_calls({}, read::LlmCallCursor{"v1", common::utc_now(), "x", 0}, 10,
                                          store_test::reading_as(caller)));
    ASSERT_TRUE(calls) << calls.error().message();
    // Rows 80, 84 and 88 of this trace are divisible by 4 and so have federation scope, which lets
    // even the absent caller find it.
    auto detail = run(reads.get_trace_detail("trace-8", store_test::reading_as(caller)));
    ASSERT_TRUE(detail && *detail) << (detail ? "no trace" : detail.error().message());
  }
  read::TraceFilter one_agent;
  one_agent.agent_id_hash = "hash-7";
  ASSERT_TRUE(run(reads.list_trace_summaries(one_agent, std::nullopt, 10, store_test::reading_as(std::nullopt))));
  for (const std::optional<std::string>& agent : {std::optional<std::string>(), std::optional<std::string>("a")}) {
    auto events = run(reads.fetch_trace_events_page(0, 10, agent));
    ASSERT_TRUE(events) << events.error().message();
  }
  b->close();

  // Connects directly and not through the relay, so the statements sent from here on are not
  // recorded among those under test.
  auto explain = db.connect();
  // Without this the server could plan for the actual arguments, which are all NULL below.
  // Comparisons with NULL can be folded to false, leaving a plan that scans nothing and would pass
  // whatever the indexes.
  ASSERT_TRUE(explain.execute_batch("SET plan_cache_mode = force_generic_plan"));
  std::size_t checked = 0;
  std::size_t walks = 0;
  int n = 0;
  for (const RecordedStatement& s : relay.statements()) {
    if (s.sql.find("trace_events") == std::string::npos && s.sql.find("trace_llm_calls") == std::string::npos &&
        s.sql.find("trace_heads") == std::string::npos)
      continue;
    if (!s.sql.starts_with("SELECT") && !s.sql.starts_with("WITH")) continue;
    // Either number can be the larger: a client may leave trailing types undeclared, or declare
    // one the text does not use. The greater covers both.
    const int count = std::max(placeholder_count(s.sql), static_cast<int>(s.parameter_types.size()));
    std::vector<std::string> types;
    std::vector<std::string> nulls;
    for (int k = 0; k < count; ++k) {
      const std::uint32_t oid = k < static_cast<int>(s.parameter_types.size()) ? s.parameter_types[k] : 0;
      if (oid == 0) {
        // An undeclared type is passed on as unknown, so the server infers it from its use, as it
        // did for the backend.
        types.emplace_back("unknown");
      } else {
        // PREPARE wants type names where the wire carries numeric ids; format_type turns 20 into
        // bigint and 25 into text.
        auto name = explain.query_one("SELECT format_type($1::oid, NULL)", {db::PgParam(std::int64_t{oid})});
        ASSERT_TRUE(name) << name.error().message();
        types.push_back(*name->row(0).text(0));
      }
      nulls.emplace_back("NULL");
    }
    // Prepared names last as long as the session, so each statement needs a new one. Without
    // parameters the parentheses must go too, as an empty list is not valid syntax.
    const std::string name = fmt::format("paging_{}", n++);
    const std::string prepare = count == 0 ? fmt::format("PREPARE {} AS {}", name, s.sql)
                                           : fmt::format("PREPARE {}({}) AS {}", name, fmt::join(types, ", "), s.sql);
    ASSERT_TRUE(explain.execute_batch(prepare)) << s.sql;
    auto plan = explain.query(count == 0 ? fmt::format("EXPLAIN EXECUTE {}", name)
                                         : fmt::format("EXPLAIN EXECUTE {}({})", name, fmt::join(nulls, ", ")));
    ASSERT_TRUE(plan) << plan.error().message() << "\n  in: " << s.sql;
    ++checked;
    std::string lines;
    for (const auto& row : plan->rows()) lines += *row.text(0) + "\n";
    // Plain EXPLAIN prints table names without their schema, so this matches whatever the
    // statement wrote. It also catches a "Parallel Seq Scan".
    EXPECT_EQ(lines.find("Seq Scan on trace_events"), std::string::npos) << lines << "  in: " << s.sql;
    EXPECT_EQ(lines.find("Seq Scan on trace_llm_calls"), std::string::npos) << lines << "  in: " << s.sql;
    EXPECT_EQ(lines.find("Seq Scan on trace_heads"), std::string::npos) << lines << "  in: " << s.sql;
    // The listing's newest-first walk over trace_heads takes its order from
    // an index instead of sorting every admitted head row first.
    if (s.sql.find("ORDER BY first_ts DESC") != std::string::npos) {
      ++walks;
      // The bare word covers an "Incremental Sort" as well as a full one.
      EXPECT_EQ(lines.find("Sort"), std::string::npos) << lines << "  in: " << s.sql;
    }
  }
  // Keeps the test from passing on nothing: had the relay recorded no statements, the loop would
  // have checked none.
  EXPECT_GE(checked, 10u);
  // The summary listing ran with and without a cursor for two callers, and once more for one
  // agent: 2 * 2 + 1 = 5.
  EXPECT_GE(walks, 5u);
}

}  // namespace trace_read_plans_postgres_test
