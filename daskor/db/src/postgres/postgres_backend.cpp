#include "postgres/postgres_backend.hpp"

#include <chrono>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.hpp"
#include "postgres/postgres_retry.hpp"

namespace daskor::db {

namespace {

constexpr std::string_view kLogTarget = "daskor::store::postgres";

StoreError backend_error(std::string message) { return StoreError::Backend{std::move(message)}; }

// The history table is addressed without a schema, so it lands in the first
// schema of the search path that exists. The default path starts with the
// role's own schema ("$user"), which a migration may create later: a role
// named vistrel finds schema vistrel first once V001 has made it. The next
// open would then make a second, empty history table there and run the
// series again from the start. So when the table already exists in another
// schema than the first one, that schema goes first in this session's path.
PgResultOr<void> keep_history_where_it_is(PgConnection& connection) {
  auto pinned = connection.query(
      "SELECT pg_catalog.set_config('search_path', pg_catalog.quote_ident(n.nspname) || ', ' || "
      "pg_catalog.current_setting('search_path'), false) "
      "FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
      "WHERE c.oid = pg_catalog.to_regclass($1) AND n.nspname IS DISTINCT FROM pg_catalog.current_schema()",
      {PgParam(kPostgresHistoryTable)});
  if (!pinned) return common::make_unexpected(std::move(pinned).error());
  return {};
}

// The session lock of the migration phase. A caller that may give up asks
// for it every kLockPoll instead of waiting in the server, so that it can
// stop waiting while another process migrates.
constexpr std::chrono::milliseconds kLockPoll{50};

PgResultOr<void> take_migration_lock(PgConnection& connection, const GivenUp& given_up) {
  if (!given_up) {
    auto locked = connection.query("SELECT pg_advisory_lock($1)", {PgParam(kMigrationLockKey)});
    if (!locked) return common::make_unexpected(std::move(locked).error());
    return {};
  }
  for (;;) {
    auto tried = connection.query("SELECT pg_try_advisory_lock($1)", {PgParam(kMigrationLockKey)});
    if (!tried) return common::make_unexpected(std::move(tried).error());
    auto held = PgRow(*tried, 0).boolean(0);
    if (!held) return common::make_unexpected(std::move(held).error());
    if (*held) return {};
    if (given_up()) return common::make_unexpected(PgError(PgError::Client{"given up by the caller"}));
    std::this_thread::sleep_for(kLockPoll);
  }
}

// The migration phase on its dedicated connection; blocks throughout,
// including while another process holds the lock.
common::Result<MigrationTiming, StoreError> migration_phase(const std::string& dsn, MigrationRunner& runner,
                                                            const GivenUp& given_up) {
  auto connected = PgConnection::connect(dsn, kDefaultConnectTimeout, given_up);
  if (!connected) {
    return common::make_unexpected(StoreError(StoreError::Migration{
        fmt::format("dedicated connect: {}", connected.error().message()), connected.error().sqlstate()}));
  }
  std::optional<PgConnection> connection(std::move(*connected));
  // A session lock: the server also lets go of it if this connection or the
  // whole process dies while holding it.
  auto report_broken_connection = [&] {
    if (connection->is_broken())
      VLOG_WARN(kLogTarget, {{"error", connection->failure_text()}}, "migration-lock connection terminated");
  };

  auto locked = take_migration_lock(*connection, given_up);
  if (!locked) {
    report_broken_connection();
    return common::make_unexpected(describe_with_sqlstate("acquire advisory lock", locked.error()));
  }
  VLOG_INFO(kLogTarget, {{"lock_id", kMigrationLockKey}}, "daskor: migration phase begin (advisory lock acquired)");

  common::Result<MigrationTiming, StoreError> phase = MigrationTiming{};
  if (auto table = runner.set_history_table(kPostgresHistoryTable); !table) {
    phase = common::make_unexpected(describe_with_sqlstate(table.error()));
  } else if (auto kept = keep_history_where_it_is(*connection); !kept) {
    phase = common::make_unexpected(describe_with_sqlstate(kept.error()));
  } else {
    runner.set_history_read_step("error getting current schema version");
    PgMigrationConnection migration_connection(*connection);
    auto timing = run_migrations_timed(runner, migration_connection, "postgres");
    if (timing) {
      write_migration_timing_log(*timing);
      phase = std::move(*timing);
    } else {
      phase = common::make_unexpected(describe_with_sqlstate(timing.error()));
    }
  }

  // Released on every path on which it was taken; the outcome does not matter
  // (closing the session releases it anyway).
  (void)connection->query("SELECT pg_advisory_unlock($1)", {PgParam(kMigrationLockKey)});
  report_broken_connection();
  connection.reset();

  if (phase) VLOG_INFO(kLogTarget, "daskor: migration phase complete");
  return phase;
}

}  // namespace

PostgresBackend::PostgresBackend(Private, std::string dsn, std::shared_ptr<PgPool> pool,
                                 std::weak_ptr<common::Runtime> runtime)
    : dsn_(std::move(dsn)), pool_(std::move(pool)), key_row_changes_(std::move(runtime), dsn_) {}

PostgresBackend::~PostgresBackend() { close(); }

common::Result<std::shared_ptr<PostgresBackend>, StoreError> PostgresBackend::connect(
    std::shared_ptr<common::Runtime> runtime, std::string_view dsn, PgPoolOptions pool_options) {
  if (auto checked = PgConnection::check_dsn(dsn); !checked)
    return common::make_unexpected(backend_error(fmt::format("dsn parse: {}", checked.error().message())));
  std::weak_ptr<common::Runtime> weak_runtime = runtime;
  auto pool = PgPool::create(std::move(runtime), std::string(dsn), pool_options);
  if (!pool) return common::make_unexpected(backend_error(fmt::format("pool create: {}", pool.error().message())));
  return std::make_shared<PostgresBackend>(Private{}, std::string(dsn), std::move(*pool), std::move(weak_runtime));
}

common::Task<common::Result<MigrationTiming, StoreError>> PostgresBackend::run_migrations(MigrationRunner migrations,
                                                                                         GivenUp given_up) {
  auto phase = [dsn = dsn_, runner = std::move(migrations), given_up = std::move(given_up)]() mutable {
    return migration_phase(dsn, runner, given_up);
  };
  auto result = co_await pool_->run_blocking(std::move(phase));
  if (result) opened_migrations_ = *result;
  co_return result;
}

void PostgresBackend::close() {
  key_row_changes_.stop();
  pool_->close();
}

common::Task<common::Result<std::shared_ptr<PostgresBackend>, StoreError>> open_postgres_backend(
    std::shared_ptr<common::Runtime> runtime, std::string dsn) {
  co_return co_await open_postgres_backend(std::move(runtime), std::move(dsn), migrations_postgres());
}

common::Task<common::Result<std::shared_ptr<PostgresBackend>, StoreError>> open_postgres_backend(
    std::shared_ptr<common::Runtime> runtime, std::string dsn, MigrationRunner migrations, PgPoolOptions pool_options,
    GivenUp given_up) {
  auto backend = PostgresBackend::connect(std::move(runtime), dsn, pool_options);
  if (!backend) co_return common::make_unexpected(std::move(backend).error());
  auto migrated = co_await (*backend)->run_migrations(std::move(migrations), std::move(given_up));
  if (!migrated) {
    (*backend)->close();
    co_return common::make_unexpected(std::move(migrated).error());
  }
  co_return std::move(*backend);
}

std::string postgres_open_failure_text(const StoreError& error) {
  if (error.is<StoreError::Migration>()) return fmt::format("migrations: {}", error.as<StoreError::Migration>().detail);
  return fmt::format("connect: {}", error.message());
}

common::Task<common::Result<PgLease, StoreError>> pool_get_with_retry(PgPool& pool) {
  // Named before the co_await (g++ 12 and capturing lambdas inside one).
  auto acquire = [&pool] { return pool.get(); };
  auto pause = [](std::chrono::milliseconds duration) -> common::Task<void> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_after(duration);
    co_await timer.async_wait(boost::asio::use_awaitable);
  };
  co_return co_await detail::retry_pool_get(acquire, pause);
}

namespace {

// Either error form: what matters is whether the server sent a SQLSTATE.
// `prefix` is the context and its colon, or nothing.
template <class Error>
StoreError described(std::string_view prefix, const Error& error) {
  if (auto code = error.sqlstate())
    return StoreError::Migration{fmt::format("{}[{}] {}", prefix, *code, error.message()), code};
  return StoreError::Migration{fmt::format("{}{}", prefix, error.message()), std::nullopt};
}

}  // namespace

StoreError describe_with_sqlstate(std::string_view context, const PgError& error) {
  return described(fmt::format("{}: ", context), error);
}

StoreError describe_with_sqlstate(const PgError& error) { return described("", error); }

StoreError describe_with_sqlstate(const MigrationError& error) { return described("", error); }

}  // namespace daskor::db
