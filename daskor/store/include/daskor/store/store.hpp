// The store an engine opens: one database of either dialect, and the one
// place that knows which. Everything above daskor/store reaches the database
// through a Store and its handles; each storage operation is written once
// over the Db of its lane (daskor/db/db.hpp).
//
//   auto store = co_await store::open_store(runtime, *store::StoreDsn::parse(dsn));   // chosen once
//   auto key = co_await store.directory()->lookup_public_key("k1");
//   auto rows = co_await store.lane().run([](db::Db& db) { ... });
//
// A Store is a handle: copying one shares the same database, lane and
// directory (the directory's admission gate and schema resolver, once set,
// hold for every holder).
//
// Ownership: shares its state (std::shared_ptr); the last holder lets the
// backend go, and close() closes it for every holder.
// Thread-safety: an immutable handle; copies may be used from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "common/export.hpp"
#include "daskor/db/database.hpp"

namespace daskor::ingest {
class WriteScopeAdmitter;
}  // namespace daskor::ingest

namespace daskor::store {

class AccordKeys;

namespace federation {
class FederationDirectory;
class StoreDirectory;
class BlackholeRules;
}  // namespace federation
class MaintenanceStore;
class ContentKeyStore;
class StreamStore;
class DerivedStore;
class TraceReadStore;
class TraceWrites;
class AnalyticsStore;
class OutboundQueue;
class HandledMessages;

// The tag other modules read: 0 PostgreSQL, 1 SQLite.
enum class BackendKind : std::uint8_t { Postgres = 0, Sqlite = 1 };

// "postgres" / "sqlite", as the migration timing log names them.
std::string_view name(BackendKind kind) noexcept;

class Store {
 public:
  explicit Store(db::Database database);
  explicit Store(std::shared_ptr<db::PostgresBackend> postgres) : Store(db::Database(std::move(postgres))) {}
  explicit Store(std::shared_ptr<db::SqliteBackend> sqlite) : Store(db::Database(std::move(sqlite))) {}

  BackendKind kind() const noexcept;
  db::SqlDialect dialect() const noexcept;

  // Where operations run their bodies (db::Database): lane() asks a
  // PostgreSQL pool with retries, single_attempt_lane() once. The handles
  // below are each on the lane of their mode: the trace reads, the analytics,
  // the directory's paged listings, the erasure, the outbound queue (and the
  // handled-message ledger grouped with it) and maintenance ask once; every
  // other operation retries.
  db::DbLane& lane() const noexcept;
  db::DbLane& single_attempt_lane() const noexcept;

  // The writes of traces (trace_writes/trace_writes.hpp), whose batches
  // `admitter` admits (the engine's write-scope rule).
  TraceWrites trace_writes(std::shared_ptr<const ingest::WriteScopeAdmitter> admitter) const;

  // The federation directory of this database, one per store.
  const std::shared_ptr<federation::FederationDirectory>& directory() const noexcept;
  // The same directory with what only the store's own has: the paged
  // attestation and revocation listings, the write that reports a repeat.
  std::shared_ptr<federation::StoreDirectory> store_directory() const noexcept;

  // The agents' accord verification keys.
  AccordKeys accord_keys() const;

  // The identity deny-list of the mesh transport.
  federation::BlackholeRules blackhole_rules() const;

  // Retention, vacuum and the audit-chain prune (maintenance/maintenance.hpp).
  MaintenanceStore maintenance() const;
  // The engine's at-rest content keys (content_keys/content_keys.hpp).
  ContentKeyStore content_keys() const;
  // Chunk streams, their tree heads and delivery receipts (streams.hpp).
  StreamStore streams() const;
  // Detection events and calibration bundles (derived/derived_store.hpp).
  DerivedStore derived() const;

  // The trace reads of this database (reads/trace_reads.hpp).
  TraceReadStore trace_reads() const;

  // The scoring analytics and trace statistics (analytics/analytics_store.hpp).
  AnalyticsStore analytics() const;

  // The durable queue of envelopes bound for peers (outbound_queue.hpp).
  OutboundQueue outbound() const;
  // The durable messages this node's consumers have handled
  // (outbound/handled_messages.hpp).
  HandledMessages handled_messages() const;

  // What the open's migration run applied and how long it took.
  const db::MigrationTiming& opened_migrations() const noexcept;

  // Whether the database lives in this process's memory and goes with it.
  bool in_memory() const noexcept;

  // Closes the database's handles for every holder (db::Database::close);
  // only once the engine's runtime has stopped.
  void close() const;

 private:
  struct State;
  std::shared_ptr<const State> state_;
};

}  // namespace daskor::store
