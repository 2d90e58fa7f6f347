#include "postgres/postgres_key_rows.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <fmt/format.h>

#include <thread>

#include "common/log.hpp"
#include "postgres/postgres_connection.hpp"

namespace daskor::db {
namespace {

constexpr std::string_view kKeyRowsLogTarget = "daskor::store::postgres";
// How long one wait on the socket lasts: the longest the listener takes to
// see that it must end.
constexpr int kPollMillis = 100;
// The pause before connecting again after a failed connect.
constexpr std::chrono::milliseconds kReconnectPause{500};

using Clock = std::chrono::steady_clock;
using Listening = PgKeyRowChanges::Listening;

// Why a listening connection stopped: it broke (with libpq's text), or the
// listener was told to end.
struct Stopped {
  std::optional<std::string> broke;
};

// Takes the connection's notifications until it breaks or `ended` answers
// true, moving the count with each batch, and asks for an answer every
// kListenerPing.
Stopped serve(PgConnection& connection, Listening& listening, const std::function<bool()>& ended) {
  pg_conn* c = connection.handle();
  const int fd = PQsocket(c);
  auto answered_at = Clock::now();
  auto asked_at = answered_at;
  bool asking = false;
  while (!ended()) {
    const auto now = Clock::now();
    if (!asking && now - answered_at >= kListenerPing) {
      if (PQsendQuery(c, "SELECT 1") == 0) return {connection.failure_text()};
      asked_at = now;
      asking = true;
    }
    pollfd wait{fd, POLLIN, 0};
    (void)::poll(&wait, 1, kPollMillis);
    if (PQconsumeInput(c) == 0) return {connection.failure_text()};
    bool changed = false;
    while (PGnotify* notified = PQnotifies(c)) {
      changed = true;
      PQfreemem(notified);
    }
    if (changed) listening.changes.fetch_add(1, std::memory_order_acq_rel);
    if (!asking) continue;
    while (PQisBusy(c) == 0) {
      PGresult* result = PQgetResult(c);
      if (result == nullptr) {
        asking = false;
        answered_at = Clock::now();
        break;
      }
      const bool answered = PQresultStatus(result) == PGRES_TUPLES_OK;
      PQclear(result);
      if (!answered) return {connection.failure_text()};
    }
    if (asking && Clock::now() - asked_at > kListenerPingDeadline)
      return {fmt::format("no answer within {} ms", kListenerPingDeadline.count())};
  }
  return {};
}

// The listener's job: connects, LISTENs and serves, again and again, until
// `ended` answers true. No stamp is given while it is not connected.
void listen(Listening& listening, const std::string& dsn, const std::function<bool()>& ended) {
  bool lost = false;
  while (!ended()) {
    auto connection = PgConnection::connect(dsn, kDefaultConnectTimeout, ended);
    if (!connection || !connection->execute_batch(fmt::format("LISTEN {}", kKeyRowsChannel))) {
      for (auto until = Clock::now() + kReconnectPause; Clock::now() < until && !ended();)
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMillis));
      continue;
    }
    // Every change committed from now on is notified: a row read from here
    // may be kept.
    listening.changes.fetch_add(1, std::memory_order_acq_rel);
    listening.connected.store(true, std::memory_order_release);
    if (lost) VLOG_INFO(kKeyRowsLogTarget, "key rows listener connected again");
    const Stopped stopped = serve(*connection, listening, ended);
    listening.connected.store(false, std::memory_order_release);
    listening.changes.fetch_add(1, std::memory_order_acq_rel);
    // A connection that broke as the listener was told to end (its database
    // dropped after its engine closed) is no loss.
    if (stopped.broke && !ended()) {
      lost = true;
      VLOG_WARN(kKeyRowsLogTarget, {{"error", *stopped.broke}},
                "key rows listener lost its connection; signers' rows are read at each look-up until it is back");
    }
  }
}

}  // namespace

PgKeyRowChanges::PgKeyRowChanges(std::weak_ptr<common::Runtime> runtime, std::string dsn)
    : runtime_(std::move(runtime)), dsn_(std::move(dsn)) {}

PgKeyRowChanges::~PgKeyRowChanges() { stop(); }

std::optional<KeyRowStamp> PgKeyRowChanges::stamp() const noexcept { return stamp_of(local_writes_); }

std::optional<KeyRowStamp> PgKeyRowChanges::replicated_rows_stamp() const noexcept {
  return stamp_of(replicated_writes_);
}

std::optional<KeyRowStamp> PgKeyRowChanges::deny_list_stamp() const noexcept { return stamp_of(deny_list_writes_); }

std::optional<KeyRowStamp> PgKeyRowChanges::stamp_of(const std::atomic<std::uint64_t>& local_writes) const noexcept {
  if (!started_.load(std::memory_order_acquire)) start_listening();
  // Read before the connection's state: a count read while connected that
  // the listener moves on losing it is not the count a later stamp gives.
  const std::uint64_t local = local_writes.load(std::memory_order_acquire);
  if (!listening_->connected.load(std::memory_order_acquire) || listening_->stopped.load(std::memory_order_acquire))
    return std::nullopt;
  return KeyRowStamp{local, listening_->changes.load(std::memory_order_acquire)};
}

void PgKeyRowChanges::start_listening() const noexcept {
  if (started_.exchange(true, std::memory_order_acq_rel)) return;
  try {
    auto runtime = runtime_.lock();
    if (!runtime) return;
    auto lane = runtime->make_lane("pg-keys", {.threads = 1, .queue_capacity = 1});
    auto job = [listening = listening_, dsn = dsn_, weak_lane = std::weak_ptr<common::BlockingLane>(lane),
                weak_runtime = runtime_] {
      // Ends with the backend, or as soon as the runtime's shutdown begins,
      // so that the shutdown's wait for its tasks does not wait for this one.
      auto ended = [&] {
        if (listening->stopped.load(std::memory_order_acquire)) return true;
        auto held = weak_lane.lock();
        auto owner = weak_runtime.lock();
        return !held || held->closed() || !owner || !owner->accepting();
      };
      listen(*listening, dsn, ended);
    };
    // The task holds the lane while its job runs.
    auto run = [](std::shared_ptr<common::BlockingLane> on, decltype(job) listener) -> common::Task<void> {
      co_await on->run(std::move(listener));
    };
    runtime->spawn(run(std::move(lane), std::move(job)),
                   {.name = "postgres key rows listener", .at_shutdown = common::AtShutdown::cancel});
  } catch (...) {
    // A runtime shutting down: no listener, so no stamp, so nothing kept.
  }
}

}  // namespace daskor::db
