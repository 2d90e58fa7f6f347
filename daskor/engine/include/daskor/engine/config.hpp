// What an engine is built from: the constructor's arguments, the fingerprint
// that decides whether a second construction may attach to the live engine,
// and the DSN forms that choose the backend.
//
//   auto choice = classify_dsn("sqlite:///data/x.db");   // Sqlite, file
//   classify_dsn("mysql://db");                            // nullopt
//
// Plain values and pure functions; safe from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "daskor/scrub/scrubber.hpp"
#include "daskor/store/store.hpp"

namespace daskor::engine {

struct EngineConfig {
  std::string dsn;             // its form chooses the backend (classify_dsn)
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
  // content_key_file_path's default (content_key_file.hpp).
  std::optional<std::string> content_key_file;
  bool pqc_sweep_on_init = true;
  bool replication_sweeper_enabled = true;
};

// "dsn=" DSN, NUL, "sk=" signing key id, NUL, "lk=" local key id, NUL, "lpk="
// local PQC key id; an absent id adds nothing after its "=". Seed paths,
// scrubber and flags are deliberately not part of it: a second construction
// that differs only in those attaches to the live engine.
std::string config_fingerprint(const EngineConfig& config);

struct DsnChoice {
  store::BackendKind backend = store::BackendKind::Sqlite;
  bool sqlite_in_memory = false;
};

// "postgresql://…" and "postgres://…" choose PostgreSQL; "sqlite://…" (the
// whole DSN goes to the SQLite open) and exactly "sqlite::memory:" choose
// SQLite, in memory for "sqlite::memory:", "sqlite://:memory:" and
// "sqlite:///:memory:". Prefixes are compared byte for byte; anything else has
// no backend.
std::optional<DsnChoice> classify_dsn(std::string_view dsn);

// The refusal of a DSN of no known form, naming it (its password hidden, a
// long DSN cut).
std::string unrecognized_dsn_message(std::string_view dsn);

// A SQLite file DSN with a query part ("sqlite:////d/x.db?mode=ro"). Its
// options are not read, and the path is not taken to be "x.db?mode=ro"
// either: such a DSN is refused.
bool sqlite_dsn_has_query(std::string_view dsn, const DsnChoice& choice);

// Its refusal, naming the DSN.
std::string sqlite_dsn_query_message(std::string_view dsn);

}  // namespace daskor::engine
