// The store's pool of PostgreSQL connections, on the common runtime.
//
//   auto pool = PgPool::create(runtime, dsn, {});             // connects nothing yet
//   auto lease = co_await pool->get();                        // one attempt
//   if (!lease) return ...lease.error().message()...;
//   auto n = co_await lease->run([](PgConnection& c) {        // on the PostgreSQL lane
//     return c.execute("DELETE FROM vistrel.goals WHERE state = 'done'");
//   });
//   // the connection goes back when `lease` goes away
//
// Size: at most `max_size` connections exist at once, idle and handed out
// together (by default twice the CPUs the process may use). A request takes
// an idle connection (the longest idle first), or opens a new one while the
// pool is below its size, or else waits. Waiters are served first come, first
// served, and a wait has no time-out: a request waits as long as every
// connection is in use.
//
// Recycling: a connection handed back is kept if it is open and has no
// transaction open; no statement runs on it between users. A connection that
// broke (the server ended it, the network failed), or that comes back inside a
// transaction, is closed instead and its place is free for a new one. An idle
// connection that the server has closed meanwhile is noticed when it is next
// taken (without a statement: the socket is read) and replaced.
//
// Blocking: every libpq call of the pool and of a lease's `run` body runs on
// the pool's PostgreSQL lane ("postgres"), never on the runtime's workers.
// The lane has a thread for every connection the pool may hold and one for
// the migration connection, so every connection can be busy at once.
//
// Errors of `get`: "Error occurred while creating a new object: {}" (the
// connect error) and "Pool has been closed". A failed connect is not retried
// here; pool_get_with_retry (postgres_backend.hpp) does that.
//
// Ownership: PgPool::create returns a shared handle; the pool keeps its lane,
// which the runtime closes when it shuts down (operations then fail with
// common::RuntimeShutDown). A PgLease owns one connection until it goes away, then hands
// it back (or closes it); it may outlive the PgPool handle. close() closes the
// idle connections at once and each handed-out one when it comes back.
// Thread-safety: every member of PgPool may be called from any thread. A
// PgLease belongs to one task at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/blocking_lane.hpp"
#include "common/error_cases.hpp"
#include "common/result.hpp"
#include "common/runtime.hpp"
#include "postgres/postgres_connection.hpp"

namespace daskor::db {

struct PgPoolErrorCases {
  // The pool could not be set up: its DSN, or a runtime that takes no lanes.
  struct Config {
    static constexpr std::string_view kind = "postgres_pool_config";
    std::string text;
    std::string message() const;  // "Config: {}"
  };
  struct Build {
    static constexpr std::string_view kind = "postgres_pool_build";
    std::string text;
    std::string message() const;  // "Build: {}"
  };
  // Opening a new connection failed.
  struct Create {
    static constexpr std::string_view kind = "postgres_pool_create";
    PgError error;
    std::string message() const;  // "Error occurred while creating a new object: {}"
  };
  struct Closed {
    static constexpr std::string_view kind = "postgres_pool_closed";
    std::string message() const;  // "Pool has been closed"
  };
};

class PgPoolError : public PgPoolErrorCases,
                    public common::ErrorCases<PgPoolErrorCases::Config, PgPoolErrorCases::Build,
                                              PgPoolErrorCases::Create, PgPoolErrorCases::Closed> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

// The CPUs this process may run on: its CPU affinity mask, lowered to a
// control-group CPU quota when one is set (v2 cpu.max or v1 CFS quota, the
// tightest along the group's path), at least 1.
std::size_t available_cpus();

// Twice available_cpus().
std::size_t default_pool_size();

struct PgPoolOptions {
  std::size_t max_size = 0;  // 0: default_pool_size()
};

// A snapshot for diagnostics and tests.
struct PgPoolStatus {
  std::size_t max_size = 0;
  std::size_t size = 0;         // connections open or being opened
  std::size_t idle = 0;         // of which idle in the pool
  std::size_t waiting = 0;      // requests waiting for a connection
  std::uint64_t opened = 0;     // connections opened so far
  std::uint64_t discarded = 0;  // connections closed as broken or still in a transaction
};

namespace detail {
class PgPoolCore;
// Hands a connection back to its pool (or closes it) when its holder lets go.
struct PgPoolReturn {
  std::shared_ptr<PgPoolCore> core;
  void operator()(PgConnection* connection) const noexcept;
};
}  // namespace detail

// One connection taken from the pool.
class PgLease {
 public:
  using Held = std::unique_ptr<PgConnection, detail::PgPoolReturn>;

  PgLease() = default;  // holds nothing (results of tasks need a default)
  PgLease(Held held, std::shared_ptr<common::BlockingLane> lane) : held_(std::move(held)), lane_(std::move(lane)) {}
  PgLease(PgLease&&) noexcept = default;
  PgLease& operator=(PgLease&&) noexcept = default;

  // Runs body(PgConnection&) on the PostgreSQL lane and resumes the awaiting
  // task with its result. The body holds the connection for all its
  // statements; a transaction it begins it also ends (a PgTransaction does
  // so). If the awaiting task goes away meanwhile, the connection still goes
  // back when the body is done.
  template <class Body>
  common::Task<std::invoke_result_t<Body&, PgConnection&>> run(Body body);

  // Closes the connection instead of handing it back.
  void discard() noexcept;
  bool holds_connection() const noexcept { return static_cast<bool>(held_); }

 private:
  Held held_;
  std::shared_ptr<common::BlockingLane> lane_;
};

class PgPool {
 public:
  // Checks the DSN (PgConnection::check_dsn: Config on failure), makes the
  // pool's lane on `runtime` (Build when there is no runtime or it is shutting
  // down) and sets the pool up; opens no connection.
  static common::Result<std::shared_ptr<PgPool>, PgPoolError> create(std::shared_ptr<common::Runtime> runtime,
                                                                     std::string dsn, PgPoolOptions options = {});
  ~PgPool();
  PgPool(const PgPool&) = delete;
  PgPool& operator=(const PgPool&) = delete;

  // One request: an idle connection, a new one, or a wait for one. A task
  // cancelled while it waits (the runtime shutting down) leaves the line and
  // ends with operation_aborted.
  common::Task<common::Result<PgLease, PgPoolError>> get();

  // Runs fn() on the pool's lane (for a connection that is not the pool's,
  // such as the migration connection).
  template <class F>
  common::Task<std::invoke_result_t<F&>> run_blocking(F fn) {
    co_return co_await lane_->run(std::move(fn));
  }

  PgPoolStatus status() const;
  std::size_t max_size() const noexcept;

  // Refuses further requests ("Pool has been closed"), fails the waiting ones
  // and closes the idle connections. Safe to call more than once.
  void close();

 private:
  struct Private {};

 public:
  PgPool(Private, std::shared_ptr<detail::PgPoolCore> core, std::shared_ptr<common::BlockingLane> lane);

 private:
  std::shared_ptr<detail::PgPoolCore> core_;
  std::shared_ptr<common::BlockingLane> lane_;
};

template <class Body>
common::Task<std::invoke_result_t<Body&, PgConnection&>> PgLease::run(Body body) {
  using R = std::invoke_result_t<Body&, PgConnection&>;
  if (!held_) throw std::logic_error("PgLease::run on a lease without a connection");
  // The connection travels with the job and comes back with its result, so
  // that it is never used from two threads and never lost with the awaiter.
  if constexpr (std::is_void_v<R>) {
    auto job = [held = std::move(held_), body = std::move(body)]() mutable -> Held {
      body(*held);
      return std::move(held);
    };
    held_ = co_await lane_->run(std::move(job));
  } else {
    auto job = [held = std::move(held_), body = std::move(body)]() mutable -> std::pair<R, Held> {
      R result = body(*held);
      return {std::move(result), std::move(held)};
    };
    auto done = co_await lane_->run(std::move(job));
    held_ = std::move(done.second);
    co_return std::move(done.first);
  }
}

}  // namespace daskor::db
