// Registering an agent's verification key in the accord key table
// (accord_public_keys) under the key id its traces carry. A registration
// never changes a stored row: a new id is inserted, the same key again under
// its id is a repeat, and another key under a taken id is a collision
// reported with the stored key's fingerprint (see check_same_public_key).
//
//   AccordKeyRegistration r{"agent-key", "q83vEjRWeJASNFZ4kBI0VniQEjRWeJA=", "Ed25519"};
//   auto outcome = co_await store.accord_keys().register_key(std::move(r));
//   if (!outcome) raise RuntimeError(outcome.error().message());   // "register: ..."
//
// Failures are AccordKeyStoreError cases, one per step that failed, each
// holding the database's error; their messages are in the form the engine
// raises: "register: " and "register insert: ", "register read: " or
// "pool: " and the database's own text.
//
// The Db form runs in a body the caller holds; AccordKeys runs one body on
// the store's lane. Thread-safety: AccordKeys may be used from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error_cases.hpp"
#include "common/result.hpp"
#include "common/task.hpp"
#include "common/time.hpp"
#include "daskor/db/db.hpp"
#include "daskor/directory/key_registration.hpp"

namespace daskor::store {

struct AccordKeyRegistration {
  std::string key_id;
  std::string public_key_base64;  // stored byte for byte, never decoded
  std::string algorithm;
  std::optional<std::string> description;
  std::optional<common::UtcTime> expires_at;
  std::optional<std::string> added_by;
};

struct AccordKeyStoreErrorCases {
  struct InsertFailed {
    static constexpr std::string_view kind = "accord_key_insert_failed";
    db::DbError error;
    std::string message() const;  // "register: register insert: {}"
  };
  struct ReadFailed {
    static constexpr std::string_view kind = "accord_key_read_failed";
    db::DbError error;
    std::string message() const;  // "register: register read: {}"
  };
  // No connection could be had.
  struct Unavailable {
    static constexpr std::string_view kind = "accord_key_unavailable";
    db::DbError error;
    std::string message() const;  // "register: pool: {}"
  };
};

class AccordKeyStoreError
    : public AccordKeyStoreErrorCases,
      public common::ErrorCases<AccordKeyStoreErrorCases::InsertFailed, AccordKeyStoreErrorCases::ReadFailed,
                                AccordKeyStoreErrorCases::Unavailable> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

using AccordKeyOutcome = common::Result<directory::KeyRegistrationOutcome, AccordKeyStoreError>;

// An expiry as hosts give it: RFC 3339 with an offset, "Z", or "UTC" in any
// letter case right after the time; the instant in UTC.
tl::expected<common::UtcTime, common::TimeParseError> parse_key_expiry(std::string_view text);

AccordKeyOutcome register_accord_public_key(db::Db& db, const AccordKeyRegistration& key);

// The accord key table of a store (Store::accord_keys()).
class AccordKeys {
 public:
  explicit AccordKeys(std::shared_ptr<db::DbLane> lane) : lane_(std::move(lane)) {}
  common::Task<AccordKeyOutcome> register_key(AccordKeyRegistration key) const;

 private:
  std::shared_ptr<db::DbLane> lane_;
};

}  // namespace daskor::store
