// Registering an agent's verification key in the accord key table
// (accord_public_keys) under the key id its traces carry. A registration
// never changes a stored row: a new id is inserted, the same key again under
// its id is a repeat, and another key under a taken id is a collision
// reported with the stored key's fingerprint (see check_same_public_key).
//
//   AccordKeyRegistration r{"agent-key", "q83vEjRWeJASNFZ4kBI0VniQEjRWeJA=", "Ed25519"};
//   auto outcome = co_await register_accord_public_key(backend, std::move(r));
//   if (!outcome) raise RuntimeError(outcome.error());   // "register: ..."
//
// Failures are texts, already in the form the engine raises: "register: "
// and, on SQLite, "register_accord_public_key: <SQLite's text>"; on
// PostgreSQL "register insert: ", "register read: ", "register read col: "
// or "pool: " and the client's text.
//
// The connection forms run on the thread that owns the connection; the task
// forms take the backend's lane (SQLite) or one pooled connection, one
// attempt (PostgreSQL). Thread-safety: free functions.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/export.hpp"
#include "common/result.hpp"
#include "common/task.hpp"
#include "common/time.hpp"
#include "daskor/directory/key_registration.hpp"
#include "daskor/store/postgres_backend.hpp"
#include "daskor/store/postgres_connection.hpp"
#include "daskor/store/sqlite_backend.hpp"
#include "daskor/store/sqlite_connection.hpp"

namespace daskor::store {

struct AccordKeyRegistration {
  std::string key_id;
  std::string public_key_base64;  // stored byte for byte, never decoded
  std::string algorithm;
  std::optional<std::string> description;
  std::optional<common::UtcTime> expires_at;
  std::optional<std::string> added_by;
};

using AccordKeyOutcome = common::Result<directory::KeyRegistrationOutcome, std::string>;

// An expiry as hosts give it: RFC 3339 with an offset, "Z", or "UTC" in any
// letter case right after the time; the instant in UTC.
VISTREL_EXPORT tl::expected<common::UtcTime, common::TimeParseError> parse_key_expiry(std::string_view text);

VISTREL_EXPORT AccordKeyOutcome register_accord_public_key(SqliteConnection& conn, const AccordKeyRegistration& key);
VISTREL_EXPORT AccordKeyOutcome register_accord_public_key(PgConnection& conn, const AccordKeyRegistration& key);

VISTREL_EXPORT common::Task<AccordKeyOutcome> register_accord_public_key(std::shared_ptr<SqliteBackend> backend,
                                                                         AccordKeyRegistration key);
VISTREL_EXPORT common::Task<AccordKeyOutcome> register_accord_public_key(std::shared_ptr<PostgresBackend> backend,
                                                                         AccordKeyRegistration key);

}  // namespace daskor::store
