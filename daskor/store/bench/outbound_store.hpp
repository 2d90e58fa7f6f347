// The database the queue benchmarks drain: a migrated SQLite file in a fresh
// temporary folder, holding the two federation keys ("sender", "peer") that
// the queue's rows name. The folder and the file go with the object. Aborts
// on any set-up failure: a benchmark without its database has nothing to
// measure. Not thread-safe.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/runtime.hpp"
#include "daskor/db/db.hpp"
#include "sql/sqlite_db.hpp"
#include "sqlite/sqlite_backend.hpp"

namespace bench_outbound {

// Writes the keys the queue's rows name, through `lane` (either dialect).
inline void add_queue_keys(common::Runtime& runtime, daskor::db::DbLane& lane) {
  for (const char* key : {"sender", "peer"}) {
    const std::string sql = fmt::format(
        "INSERT INTO vistrel.federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, "
        "identity_ref, valid_from, registration_envelope, original_content_hash, scrub_signature_classical, "
        "scrub_key_id, scrub_timestamp, daskor_row_hash) VALUES ('{0}', 'AAAA', 'hybrid', 'agent', '{0}', "
        "'2025-01-01T00:00:00Z', '{{}}', $1, 'sig', '{0}', '2025-01-01T00:00:00Z', 'hash')",
        key);
    auto insert = [&sql](daskor::db::Db& db) {
      daskor::db::SqlValues values;
      values.blob(std::vector<std::uint8_t>{0});
      return db.execute(sql, values);
    };
    auto ran = runtime.block_on(lane.run(std::move(insert)));
    if (!ran || !*ran) std::abort();
  }
}

class SqliteQueueStore {
 public:
  // `prefix` names the temporary folder ("vistrel-<what>-bench").
  SqliteQueueStore(const std::shared_ptr<common::Runtime>& runtime, std::string_view prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    folder_ = pattern;
    auto opened = daskor::db::SqliteBackend::open(runtime, "sqlite:///" + (folder_ / "queue.db").string(), false);
    if (!opened) std::abort();
    sqlite_ = std::move(*opened);
    lane_ = daskor::db::make_sqlite_lane(sqlite_);
    add_queue_keys(*runtime, *lane_);
  }
  ~SqliteQueueStore() {
    lane_.reset();
    sqlite_->close();
    sqlite_.reset();
    std::filesystem::remove_all(folder_);
  }
  SqliteQueueStore(const SqliteQueueStore&) = delete;
  SqliteQueueStore& operator=(const SqliteQueueStore&) = delete;

  const std::shared_ptr<daskor::db::DbLane>& lane() const { return lane_; }

 private:
  std::filesystem::path folder_;
  std::shared_ptr<daskor::db::SqliteBackend> sqlite_;
  std::shared_ptr<daskor::db::DbLane> lane_;
};

}  // namespace bench_outbound
