// What an engine is built from: the constructor's arguments, the fingerprint
// that decides whether a second construction may attach to the live engine.
// A DSN is "postgresql://..." or "postgres://..." for PostgreSQL, "sqlite://<path>"
// (no query part) or "sqlite::memory:" for SQLite; open_engine refuses any other.
//
// Plain values and pure functions; safe from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "daskor/scrub/scrubber.hpp"

namespace daskor::engine {

struct EngineConfig {
  std::string dsn;             // its form chooses the database (above)
  std::string signing_key_id;  // the platform signer's key (keyring alias)
  // The scrubber ingest runs; null means NullScrubber.
  std::shared_ptr<scrub::Scrubber> scrubber;
  // The optional local identity: an Ed25519 seed file and, beside it, an
  // optional ML-DSA-65 seed file, each named by a key id.
  std::optional<std::string> local_key_id;
  std::optional<std::string> local_key_path;
  std::optional<std::string> local_pqc_key_id;
  std::optional<std::string> local_pqc_key_path;
  // The key file that wraps the content master key in the database; unset:
  // DASKOR_CONTENT_KEY_FILE when set, else daskor-content-master.kek in the
  // keyring's data folder.
  std::optional<std::string> content_key_file;
  bool pqc_sweep_on_init = true;
  bool replication_sweeper_enabled = true;
};

// "dsn=" DSN, NUL, "sk=" signing key id, NUL, "lk=" local key id, NUL, "lpk="
// local PQC key id; an absent id adds nothing after its "=". Seed paths,
// scrubber and flags are deliberately not part of it: a second construction
// that differs only in those attaches to the live engine.
std::string config_fingerprint(const EngineConfig& config);

}  // namespace daskor::engine
