// The stamps of a PostgreSQL database's key rows for a cache of them in this
// process (db::KeyRowChanges): this process's writes, counted as its
// statements run and again as their transactions end, and the changes every
// engine sharing the database commits, which the triggers of the key and
// revocation tables announce on the channel kKeyRowsChannel.
//
// The first stamp asked for starts a listener: one connection of its own,
// on a lane of one thread of its own ("pg-keys"), that LISTENs on the
// channel and moves the stamp with every notification, and asks the server
// for an answer every kListenerPing (a path that fails without closing is
// given up after kListenerPingDeadline unanswered). While it is not
// connected (before its first connect, after a loss, until it is back) no
// stamp is given, so no row is kept; losing and regaining its connection
// moves the stamp too. So a change another engine commits reaches this
// process's cache as soon as its notification does: normally within
// milliseconds, and within kListenerPing + kListenerPingDeadline when the
// connection fails silently.
//
// Logs (target daskor::store::postgres): WARN "key rows listener lost its
// connection" with the error, INFO "key rows listener connected again". The
// DSN is never logged.
//
// Ownership: the backend holds it; the listener's job shares only its state,
// and ends within a poll's wait (100 ms) of the object's destruction or of
// its lane's closing (the runtime's shutdown).
// Thread-safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/runtime.hpp"
#include "daskor/db/db.hpp"

namespace daskor::db {

inline constexpr std::string_view kKeyRowsChannel = "vistrel_key_rows";
inline constexpr std::chrono::milliseconds kListenerPing{1000};
inline constexpr std::chrono::milliseconds kListenerPingDeadline{2000};

class PgKeyRowChanges final : public KeyRowChanges {
 public:
  PgKeyRowChanges(std::weak_ptr<common::Runtime> runtime, std::string dsn);
  ~PgKeyRowChanges() override;
  PgKeyRowChanges(const PgKeyRowChanges&) = delete;
  PgKeyRowChanges& operator=(const PgKeyRowChanges&) = delete;

  std::optional<KeyRowStamp> stamp() const noexcept override;
  std::optional<KeyRowStamp> replicated_rows_stamp() const noexcept override;
  std::optional<KeyRowStamp> deny_list_stamp() const noexcept override;
  // Ends the listener (the backend's close): no stamp is given after.
  void stop() noexcept { listening_->stopped.store(true, std::memory_order_release); }

  // Where this process's lanes count their writes of the key rows.
  std::atomic<std::uint64_t>& local_writes() noexcept { return local_writes_; }
  // The same for the replicated rows (db::kReplicatedTables).
  std::atomic<std::uint64_t>& replicated_writes() noexcept { return replicated_writes_; }
  // The same for the deny-list's rules (db::kDenyListTables).
  std::atomic<std::uint64_t>& deny_list_writes() noexcept { return deny_list_writes_; }

  // What the listener shares with its job.
  struct Listening {
    std::atomic<bool> stopped{false};
    std::atomic<bool> connected{false};
    std::atomic<std::uint64_t> changes{0};
  };

 private:
  void start_listening() const noexcept;
  std::optional<KeyRowStamp> stamp_of(const std::atomic<std::uint64_t>& local_writes) const noexcept;

  const std::weak_ptr<common::Runtime> runtime_;
  const std::string dsn_;
  std::atomic<std::uint64_t> local_writes_{0};
  std::atomic<std::uint64_t> replicated_writes_{0};
  std::atomic<std::uint64_t> deny_list_writes_{0};
  const std::shared_ptr<Listening> listening_ = std::make_shared<Listening>();
  mutable std::atomic<bool> started_{false};
};

}  // namespace daskor::db
