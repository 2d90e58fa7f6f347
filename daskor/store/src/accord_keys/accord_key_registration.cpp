/*
 * Registers a public key through the store's lane, with one body for whatever database the lane
 * serves, and reports failures as typed cases whose texts are built only when message() is called.
 * register_key hands a job to the lane; the job inserts the key and, if the key_id is already
 * taken, reads the stored key for directory::check_same_public_key to compare.
 */
#include "daskor/store/accord_keys/accord_key_registration.hpp"

#include <cctype>
#include <utility>

#include <fmt/format.h>

namespace daskor::store {

std::string AccordKeyStoreErrorCases::InsertFailed::message() const {
  return fmt::format("register: register insert: {}", error.message());
}
std::string AccordKeyStoreErrorCases::ReadFailed::message() const {
  return fmt::format("register: register read: {}", error.message());
}
std::string AccordKeyStoreErrorCases::Unavailable::message() const {
  return fmt::format("register: pool: {}", error.message());
}
std::string AccordKeyStoreError::message() const { return common::case_message(*this); }

// The suffix "UTC" in any letter case counts as "Z": "2030-01-01T00:00:00UTC" is parsed as
// "2030-01-01T00:00:00Z". Other texts reach the parser unchanged.
tl::expected<common::UtcTime, common::TimeParseError> parse_key_expiry(std::string_view text) {
  if (text.size() > 3) {
    const std::string_view tail = text.substr(text.size() - 3);
    auto upper = [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); };
    if (upper(tail[0]) == 'U' && upper(tail[1]) == 'T' && upper(tail[2]) == 'C')
      return common::parse_rfc3339_utc(std::string(text.substr(0, text.size() - 3)) + "Z");
  }
  return common::parse_rfc3339_utc(text);
}

AccordKeyOutcome register_accord_public_key(db::Db& db, const AccordKeyRegistration& key) {
  // Values are numbered in the order they are added, so this sequence must follow $1 to $6; the
  // optional ones keep their place when absent.
  db::SqlValues values;
  values.text(key.key_id);
  values.text(key.public_key_base64);
  values.text(key.algorithm);
  values.optional_text(key.description);
  values.optional_time(key.expires_at);
  values.optional_text(key.added_by);
  auto inserted = db.execute(
      "INSERT INTO vistrel.accord_public_keys (key_id, public_key_base64, algorithm, description, expires_at, "
      "added_by) VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (key_id) DO NOTHING",
      values);
  if (!inserted) return common::make_unexpected(AccordKeyStoreError::InsertFailed{std::move(inserted).error()});
  // One row added means the key is new; zero means the key_id exists and its stored key must be
  // compared.
  if (*inserted == 1) return directory::check_same_public_key(true, std::nullopt, key.public_key_base64);
  db::SqlValues id;
  id.text(key.key_id);
  auto stored =
      db.query_optional<std::string>("SELECT public_key_base64 FROM vistrel.accord_public_keys WHERE key_id = $1", id,
                                     [](db::DbRow& row) { return row.text("public_key_base64"); });
  if (!stored) return common::make_unexpected(AccordKeyStoreError::ReadFailed{std::move(stored).error()});
  return directory::check_same_public_key(false, *stored, key.public_key_base64);
}

common::Task<AccordKeyOutcome> AccordKeys::register_key(AccordKeyRegistration key) const {
  auto job = [key = std::move(key)](db::Db& db) { return register_accord_public_key(db, key); };
  // Turns the lane's own failure to run the job into this operation's error type, apart from a
  // failed insert or read.
  auto unavailable = [](const db::DbError& e) { return AccordKeyStoreError(AccordKeyStoreError::Unavailable{e}); };
  co_return co_await lane_->run(std::move(job), unavailable);
}

}  // namespace daskor::store
