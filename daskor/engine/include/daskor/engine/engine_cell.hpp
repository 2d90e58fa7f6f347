// The engine cell: everything one process's storage engine consists of, built
// once by open_engine (usually through the process slot, engine_slot.hpp) and
// shared by every handle the host holds on it.
//
//   auto cell = open_engine(config);            // runtime, backend, signers, registries
//   if (!cell) return cell.error();              // EngineOpenError, fixed texts
//   auto rows = (*cell)->runtime()->block_on(...);
//
// Construction, in order (each failure ends it and releases what was built; a
// database keeps the migrations applied before a failure):
//   1. the runtime (multi-threaded: workers, timers, blocking lanes);
//   2. the backend the DSN names, opened and migrated on that runtime (a
//      SQLite file is opened by one process at a time: a lock file named
//      after the database with kSqliteOpenLockSuffix serialises the opens);
//   3. the platform signer under the bootstrap lock, with its retries
//      (platform_signer.hpp), then its log events;
//   4. the scrubber (NullScrubber unless the config brings one);
//   5. the local identity: its arguments must pair up, then LocalSigner::load;
//   6. the process id, the closed flag, the registries and the replication
//      settings (the storage budget starts unset, so no eviction sweeper runs);
//      beside the backend, its services: the outbound queue and the directory.
// The post-quantum sweep that construction may start on PostgreSQL and the
// eviction sweeper's loop are not part of this cell yet; their slots are.
//
// Teardown (release_resources() at close(), else the last holder): the
// runtime is shut down (its tasks finished or failed, its lanes closed)
// before anything else of the cell goes, so no task outlives what it uses. In a process forked from the one that built
// the cell, the runtime's threads do not exist and the backend's connections belong to the parent, so the cell lets go
// of them without touching them.
//
// Ownership: shared (std::shared_ptr) by the process slot, the host's handles
// and the capsules handed to other modules; the last holder tears it down.
// Thread-safety: every member may be called from any thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "common/error_cases.hpp"
#include "common/export.hpp"
#include "common/result.hpp"
#include "common/runtime.hpp"
#include "daskor/engine/config.hpp"
#include "daskor/engine/directory_service.hpp"
#include "daskor/engine/local_signer.hpp"
#include "daskor/engine/outbound_service.hpp"
#include "daskor/engine/platform_signer.hpp"
#include "daskor/engine/registries.hpp"
#include "daskor/engine/runtime_dependents.hpp"
#include "daskor/engine/transport_services.hpp"
#include "daskor/scrub/scrubber.hpp"
#include "keyring/signer.hpp"

namespace daskor::engine {

// The lock file beside a SQLite database that serialises its opens.
inline constexpr std::string_view kSqliteOpenLockSuffix = "-open.lock";

// The storage budget's "none": the eviction sweeper stays inactive.
inline constexpr std::uint64_t kNoStorageBudget = std::numeric_limits<std::uint64_t>::max();

// The eviction sweeper's settings.
struct EvictionSweeper {
  std::chrono::seconds sweep_interval{60};
  double steady_state_utilization = 0.92;
  double half_life_days = 30.0;
  std::uint64_t storage_budget_bytes = kNoStorageBudget;

  bool budget_active() const noexcept { return storage_budget_bytes != kNoStorageBudget; }
};

// Settings replaced as a whole on every change.
struct ReplicationConfig {
  // Trust score a writer needs where an admission gate is installed; 0.0
  // admits every write. Always finite and within 0.0 to 1.0.
  double trust_threshold = 0.0;
  EvictionSweeper eviction;
};

// Where the running eviction sweeper's stop signal is kept.
class SweeperSlot {
 public:
  // Keeps the signal of a newly started loop, stopping any previous one.
  void install(std::function<void()> stop);
  // Stops the running loop, if any.
  void stop();
  bool running() const;

 private:
  mutable std::mutex mutex_;
  std::function<void()> stop_;
};

// What construction does that a test or benchmark may replace.
struct EngineSeams {
  SignerFactory signer_factory = keyring_platform_signer_factory();
  RetrySleep retry_sleep = sleep_for_retry;
  std::function<bool()> tpm_device_present;   // empty: the keyring's probe of the device nodes
  std::filesystem::path bootstrap_lock_path;  // empty: bootstrap_lock_path() at the time of opening
  common::RuntimeOptions runtime;
};

// A construction whose caller may stop waiting for it (Ctrl-C in the Python
// host). The caller abandons it; the construction then stops at its next
// step (a connect or a wait for another process's migrations at once), or
// finishes the step it is in (a migration, the signer), and lets go of what
// it built instead of installing it: the database keeps whatever migrations
// it committed, nothing else is left. Once the slot has installed (or
// attached) the cell, the construction is settled and abandoning it is too
// late. Thread-safety: any thread; abandon() and settle() decide once.
class OpenTicket {
 public:
  // True when this call abandoned the construction; false once it settled.
  VISTREL_EXPORT bool abandon() noexcept;
  bool abandoned() const noexcept;
  // True when this call settled it; false once it was abandoned.
  bool settle() noexcept;

 private:
  enum State : int { open, abandoned_by_caller, settled };
  std::atomic<int> state_{open};
};

struct EngineOpenErrorCases {
  // The caller abandoned the construction (OpenTicket); nothing was installed.
  struct Abandoned {
    static constexpr std::string_view kind = "engine_open_abandoned";
    std::string message() const;  // "engine construction abandoned by its caller"
  };
  // A live engine of this process was built from another configuration.
  struct ConfigMismatch {
    static constexpr std::string_view kind = "engine_config_mismatch";
    std::string message() const;
  };
  struct RuntimeBuild {
    static constexpr std::string_view kind = "engine_runtime_build";
    std::string reason;
    std::string message() const;  // "async runtime: {}"
  };
  struct UnrecognizedDsn {
    static constexpr std::string_view kind = "engine_unrecognized_dsn";
    std::string dsn;
    std::string message() const;
  };
  // A SQLite file DSN with a query part, which the DSN reader refuses.
  struct SqliteDsnQuery {
    static constexpr std::string_view kind = "engine_sqlite_dsn_query";
    std::string dsn;
    std::string message() const;
  };
  // The backend's own text, which names the open's step ("sqlite open: ...",
  // "migrations: ...", "connect: backend: ...").
  struct BackendOpen {
    static constexpr std::string_view kind = "engine_backend_open";
    std::string text;
    std::string message() const { return text; }
  };
  struct Signer {
    SignerInitError error;
    std::string_view kind() const noexcept { return error.kind(); }
    std::string message() const { return error.message(); }
  };
  struct LocalKeyUnpaired {
    static constexpr std::string_view kind = "engine_local_key_unpaired";
    std::string message() const;
  };
  struct LocalPqcWithoutLocalKey {
    static constexpr std::string_view kind = "engine_local_pqc_without_local_key";
    std::string message() const;
  };
  struct LocalSigner {
    LocalSignerError error;
    std::string_view kind() const noexcept { return error.kind(); }
    std::string message() const { return error.message(); }
  };
};

class VISTREL_EXPORT EngineOpenError
    : public EngineOpenErrorCases,
      public common::ErrorCases<EngineOpenErrorCases::Abandoned, EngineOpenErrorCases::ConfigMismatch,
                                EngineOpenErrorCases::RuntimeBuild,
                                EngineOpenErrorCases::UnrecognizedDsn, EngineOpenErrorCases::SqliteDsnQuery,
                                EngineOpenErrorCases::BackendOpen, EngineOpenErrorCases::Signer,
                                EngineOpenErrorCases::LocalKeyUnpaired, EngineOpenErrorCases::LocalPqcWithoutLocalKey,
                                EngineOpenErrorCases::LocalSigner> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

// Why a cell may not serve a call.
struct EngineUseErrorCases {
  struct Closed {
    static constexpr std::string_view kind = "engine_closed";
    std::string message() const;  // "engine has been closed — construct a new Engine(...)"
  };
  // The calling process is not the one that built the cell (a forked child):
  // the runtime's threads stayed behind in the parent, so a wait would never end.
  struct UsedAcrossFork {
    static constexpr std::string_view kind = "engine_used_across_fork";
    std::string text;  // names both processes (used_across_fork_text)
    std::string message() const { return text; }
  };
};

// "engine was constructed in pid {} but used in pid {} — ..."
std::string used_across_fork_text(pid_t built_in, pid_t used_in);

class VISTREL_EXPORT EngineUseError
    : public EngineUseErrorCases,
      public common::ErrorCases<EngineUseErrorCases::Closed, EngineUseErrorCases::UsedAcrossFork> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

class EngineCell {
 public:
  // The store the cell opened. Its definition is the engine's own
  // (src/engine_backend.hpp): above the engine, storage is reached through
  // the engine's operations and services, never through the store itself.
  class Backend;

  // The pieces construction made (open_engine assembles them).
  struct Parts {
    std::string fingerprint;
    std::shared_ptr<common::Runtime> runtime;
    std::shared_ptr<Backend> backend;
    SharedSigner platform_signer;
    std::string signing_key_id;
    std::shared_ptr<scrub::Scrubber> scrubber;
    std::shared_ptr<const LocalSigner> local_signer;  // may be null
    std::filesystem::path content_key_file;           // read on first use (content_keys.hpp)
  };
  explicit EngineCell(Parts parts);
  ~EngineCell();
  EngineCell(const EngineCell&) = delete;
  EngineCell& operator=(const EngineCell&) = delete;

  const std::string& fingerprint() const noexcept { return fingerprint_; }
  const std::shared_ptr<common::Runtime>& runtime() const noexcept { return runtime_; }
  const Backend& backend() const noexcept { return *backend_; }
  // The outbound queue and its ledger of handled messages, built once over the backend.
  const OutboundService& outbound() const noexcept { return outbound_; }
  // The deny-list, detection events, trust judgement and held blobs a transport takes, built once too.
  const TransportServices& transport_services() const noexcept { return transport_services_; }
  // The federation directory with its rules, built once over the backend.
  const DirectoryService& directory() const noexcept { return directory_; }
  const SharedSigner& platform_signer() const noexcept { return platform_signer_; }
  const std::string& signing_key_id() const noexcept { return signing_key_id_; }
  const std::shared_ptr<scrub::Scrubber>& scrubber() const noexcept { return scrubber_; }
  const std::shared_ptr<const LocalSigner>& local_signer() const noexcept { return local_signer_; }
  // Where the key that wraps the content master key is kept.
  const std::filesystem::path& content_key_file() const noexcept { return content_key_file_; }
  // The process that built the cell.
  pid_t pid() const noexcept { return pid_; }
  // Whether a call may use the cell: closed first, then the process.
  VISTREL_EXPORT common::Result<void, EngineUseError> check_usable() const;

  // The signer for work done on behalf of `key_id`: the local identity (seen
  // through LocalSignerHardwareAdapter) when its key id equals `key_id` byte
  // for byte, otherwise the platform signer.
  SharedSigner signer_for_key_id(std::string_view key_id) const;

  // Set by close(); read without a lock.
  bool closed() const noexcept { return consumers_.closed(); }
  ConsumerRegistry& consumers() noexcept { return consumers_; }
  const ConsumerRegistry& consumers() const noexcept { return consumers_; }
  SubscriptionRegistry& subscriptions() noexcept { return subscriptions_; }
  const SubscriptionRegistry& subscriptions() const noexcept { return subscriptions_; }

  ReplicationConfig replication() const;
  void set_replication(ReplicationConfig config);
  // Changes a copy under the write lock and replaces the settings with it, so
  // two changers cannot lose each other's change.
  void update_replication(const std::function<void(ReplicationConfig&)>& change);
  SweeperSlot& sweeper() noexcept { return sweeper_; }
  // What a layer above runs on the runtime and stops before it (a transport
  // host, a node role): release_resources() and the teardown stop them first.
  // Shared, so that a registration can be removed after the cell is gone.
  const std::shared_ptr<RuntimeDependents>& dependents() const noexcept { return dependents_; }

  // What close() lets go of at once, not when the last handle goes: stops
  // what layers above run on the runtime (dependents(), unless called on a
  // runtime thread), then the eviction sweeper, shuts the runtime down (its running tasks finish,
  // then every worker and lane thread is joined) and closes the backend's
  // database handles, so that the database file may be removed or opened by
  // another engine as soon as close() returns. The cell and its registries
  // stay for the handles that still refer to it; their calls fail with
  // EngineClosed or common::RuntimeShutDown. Called on a runtime thread or
  // with the host's lock held, the shutdown only begins and the handles stay
  // until the last holder goes. Does nothing in a forked child. Idempotent.
  void release_resources();

 private:
  void stop_dependents();

  std::string fingerprint_;
  std::shared_ptr<common::Runtime> runtime_;
  std::shared_ptr<Backend> backend_;
  OutboundService outbound_;
  TransportServices transport_services_;
  DirectoryService directory_;
  SharedSigner platform_signer_;
  std::string signing_key_id_;
  std::shared_ptr<scrub::Scrubber> scrubber_;
  std::shared_ptr<const LocalSigner> local_signer_;
  std::filesystem::path content_key_file_;
  pid_t pid_;
  ConsumerRegistry consumers_;
  SubscriptionRegistry subscriptions_;
  mutable std::shared_mutex replication_mutex_;
  ReplicationConfig replication_;
  SweeperSlot sweeper_;
  std::shared_ptr<RuntimeDependents> dependents_ = std::make_shared<RuntimeDependents>();
};

// Builds a cell (the steps above), blocking the calling thread, which must
// not be a thread of a runtime nor hold the host's interpreter lock. With a
// `ticket`, a construction its caller abandoned stops at the next step and
// fails with Abandoned.
common::Result<std::shared_ptr<EngineCell>, EngineOpenError> open_engine(const EngineConfig& config,
                                                                         const EngineSeams& seams = {},
                                                                         const OpenTicket* ticket = nullptr);

}  // namespace daskor::engine
