/*
 * Registers a public key under its key_id on SQLite or PostgreSQL, so that a repeated registration
 * never overwrites the stored row. The overloads taking a connection insert with ON CONFLICT DO
 * NOTHING; only when no row was added do they read the stored key, and
 * directory::check_same_public_key settles the outcome. The overloads returning a task move the
 * registration into a job and run that same code on a connection of the backend. A database
 * failure at any step comes back as a text naming the stage.
 */
#include "daskor/store/accord_key_registration.hpp"

#include <cctype>
#include <utility>

#include <fmt/format.h>

namespace daskor::store {

namespace {

// The stage comes before the database's own text: "pool" and "timed out" give "register: pool:
// timed out".
std::string registering(std::string_view stage, std::string_view cause) {
  return fmt::format("register: {}: {}", stage, cause);
}

}  // namespace

// A trailing "UTC", in any letter case, is replaced by "Z" before parsing:
// "2030-01-01T00:00:00utc" is parsed as "2030-01-01T00:00:00Z". Nothing else is trimmed, so a
// space before the suffix reaches the parser.
tl::expected<common::UtcTime, common::TimeParseError> parse_key_expiry(std::string_view text) {
  // With three characters or fewer the text goes to the parser as it is, so a bare "UTC" does not
  // become a bare "Z". The test also keeps size() - 3 from wrapping below zero.
  if (text.size() > 3) {
    const std::string_view tail = text.substr(text.size() - 3);
    // std::toupper is undefined for negative values other than EOF, which a signed char holds for
    // non-ASCII bytes, hence the cast to unsigned char first.
    auto upper = [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); };
    if (upper(tail[0]) == 'U' && upper(tail[1]) == 'T' && upper(tail[2]) == 'C')
      return common::parse_rfc3339_utc(std::string(text.substr(0, text.size() - 3)) + "Z");
  }
  return common::parse_rfc3339_utc(text);
}

AccordKeyOutcome register_accord_public_key(SqliteConnection& conn, const AccordKeyRegistration& key) {
  constexpr std::string_view kStage = "register_accord_public_key";
  const std::optional<std::string> expires =
      key.expires_at ? std::optional<std::string>(sqlite_timestamp_text(*key.expires_at)) : std::nullopt;
  // The order must match ?1 to ?6 in the statement below.
  const SqlParam insert_params[] = {key.key_id, key.public_key_base64, key.algorithm, key.description,
                                    expires,    key.added_by};
  auto inserted = conn.run(
      "INSERT INTO accord_public_keys (key_id, public_key_base64, algorithm, description, expires_at, added_by) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (key_id) DO NOTHING",
      insert_params);
  if (!inserted) return common::make_unexpected(registering(kStage, inserted.error().message()));
  // One changed row means this call stored the key, so there is no earlier key to compare with.
  if (*inserted == 1) return directory::check_same_public_key(true, std::nullopt, key.public_key_base64);
  // No row was added: the key_id is taken, and the key already stored decides the outcome.
  auto stored =
      conn.query_optional("SELECT public_key_base64 FROM accord_public_keys WHERE key_id = ?1", {SqlParam(key.key_id)},
                          [](const SqliteRow& row) { return row.text("public_key_base64"); });
  if (!stored) return common::make_unexpected(registering(kStage, stored.error().message()));
  return directory::check_same_public_key(false, *stored, key.public_key_base64);
}

AccordKeyOutcome register_accord_public_key(PgConnection& conn, const AccordKeyRegistration& key) {
  // A default PgParam stands for NULL, here and for the absent description and added_by below.
  const PgParam expires = key.expires_at ? PgParam::timestamptz(*key.expires_at) : PgParam();
  const PgParam insert_params[] = {PgParam::text(key.key_id),
                                   PgParam::text(key.public_key_base64),
                                   PgParam::text(key.algorithm),
                                   key.description ? PgParam::text(*key.description) : PgParam(),
                                   expires,
                                   key.added_by ? PgParam::text(*key.added_by) : PgParam()};
  auto inserted = conn.execute(
      "INSERT INTO vistrel.accord_public_keys (key_id, public_key_base64, algorithm, description, expires_at, "
      "added_by) VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (key_id) DO NOTHING",
      insert_params);
  if (!inserted) return common::make_unexpected(registering("register insert", inserted.error().message()));
  if (*inserted == 1) return directory::check_same_public_key(true, std::nullopt, key.public_key_base64);
  auto rows = conn.query("SELECT public_key_base64 FROM vistrel.accord_public_keys WHERE key_id = $1",
                         {PgParam::text(key.key_id)});
  if (!rows) return common::make_unexpected(registering("register read", rows.error().message()));
  // Stays empty if the row has vanished between the insert and this read, which are two
  // statements; the check is then given no stored key.
  std::optional<std::string> stored;
  if (rows->row_count() > 0) {
    auto text = rows->row(0).text(PgColumn("public_key_base64"));
    if (!text) return common::make_unexpected(registering("register read col", text.error().message()));
    stored = std::move(*text);
  }
  return directory::check_same_public_key(false, stored, key.public_key_base64);
}

common::Task<AccordKeyOutcome> register_accord_public_key(std::shared_ptr<SqliteBackend> backend,
                                                          AccordKeyRegistration key) {
  // The job owns the registration, so the reference passed on stays valid whenever the backend
  // runs it.
  auto job = [key = std::move(key)](SqliteConnection& conn) { return register_accord_public_key(conn, key); };
  co_return co_await backend->run(std::move(job));
}

common::Task<AccordKeyOutcome> register_accord_public_key(std::shared_ptr<PostgresBackend> backend,
                                                          AccordKeyRegistration key) {
  // The lease lives in the coroutine frame until the job is done, so the insert and the read use
  // the same connection.
  auto lease = co_await backend->pool().get();
  if (!lease) co_return common::make_unexpected(registering("pool", lease.error().message()));
  auto job = [key = std::move(key)](PgConnection& conn) { return register_accord_public_key(conn, key); };
  co_return co_await lease->run(std::move(job));
}

}  // namespace daskor::store
