/*
 * Turns named SQL sources into migrations and brings a database up to date with them. Parsing
 * checks each name and stores a checksum beside the SQL; the runner later compares that checksum
 * with the one kept in the history table. A run first settles the whole comparison between series
 * and history and only then executes pending migrations in version order, so a mismatch is
 * reported before any of their SQL has run. Failures travel back as MigrationError values.
 */
#include "daskor/db/migration.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "common/overloaded.hpp"
#include "common/time.hpp"
#include "crypto/siphash.hpp"

namespace daskor::db {

namespace {

bool is_lower_word_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Lower-case words of a-z and 0-9 joined by single "_".
bool is_bare_name(std::string_view s) {
  // The empty test must come first: front() and back() need at least one character.
  if (s.empty() || s.front() == '_' || s.back() == '_') return false;
  char previous = 0;
  for (const char c : s) {
    if (c == '_') {
      // Refuses a doubled "_", so "add_users" passes and "add__users" does not.
      if (previous == '_') return false;
    } else if (!is_lower_word_char(c)) {
      return false;
    }
    previous = c;
  }
  return true;
}

// The history table name is formatted into the SQL text without quotes, so this check decides what
// can reach the statement. A dot is refused too, which rules out a schema-qualified name.
bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  const auto head = s.front();
  if (!(head == '_' || (head >= 'a' && head <= 'z') || (head >= 'A' && head <= 'Z'))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c);
  });
}

// The version is printed without padding: a source named V002__add_users is shown as
// V2__add_users, so texts in errors can differ from the source's name.
std::string show(std::int32_t version, std::string_view bare_name) {
  return fmt::format("V{}__{}", version, bare_name);
}

// The stored checksum is text and must be a decimal number from its first to its last character.
// Empty text, trailing characters such as "12x" and a value beyond 64 bits all count as a
// mismatch, which run reports as Divergent.
bool checksum_matches(std::string_view stored, std::uint64_t computed) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(stored.data(), stored.data() + stored.size(), value);
  return ec == std::errc() && end == stored.data() + stored.size() && value == computed;
}

MigrationError connection_error(std::string step, DatabaseFailure failure) {
  return MigrationError::Connection{std::move(step), std::move(failure)};
}

}  // namespace

std::string Migration::display() const { return show(version, bare_name); }
std::string HistoryRow::display() const { return show(version, name); }

// The result is stored in each database's history, so the order of the fields, the separators, the
// byte order and the hash parameters must stay as they are; a change would make migrations already
// applied look divergent. The 0xff byte cannot occur in a parsed bare name, so it marks clearly
// where the name ends.
std::uint64_t migration_checksum(std::string_view bare_name, std::int32_t version, std::string_view sql) {
  const auto v = static_cast<std::uint32_t>(version);
  const std::uint8_t separator[1] = {0xff};
  // Written out byte by byte, lowest first, so that the hash does not depend on the machine's byte
  // order: version 258 gives 02 01 00 00.
  const std::uint8_t version_le[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                      static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
  crypto::SipHasher hasher({1, 3}, {0, 0});
  hasher.update(bare_name).update(separator).update(version_le).update(sql).update(separator);
  return hasher.finish();
}

std::string MigrationErrorCases::InvalidName::message() const {
  return fmt::format("invalid migration name {}: expected V, three digits, __ and lower-case words joined by _", name);
}
std::string MigrationErrorCases::InvalidHistoryTable::message() const {
  return fmt::format("invalid migration history table name {}: expected a plain identifier", name);
}
std::string MigrationErrorCases::Repeated::message() const {
  return fmt::format("migration {} is repeated, migration versions must be unique", migration);
}
std::string MigrationErrorCases::MissingFromFilesystem::message() const {
  return fmt::format("migration {} is missing from the filesystem", migration);
}
std::string MigrationErrorCases::AppliedByNewerRelease::message() const {
  return fmt::format(
      "this database was migrated by a newer release: its migration {} is newer than the newest this release knows "
      "({}); open it with that release or a later one, or restore the copy made before the upgrade "
      "(docs/upgrades.md)",
      applied, newest);
}
std::string MigrationErrorCases::Divergent::message() const {
  return fmt::format("applied migration {} is different than filesystem one {}", applied, embedded);
}
std::string MigrationErrorCases::Connection::message() const {
  return fmt::format("`{}`, `{}`", step, failure.message);
}

std::string MigrationError::message() const { return common::case_message(*this); }

// Only a Connection failure can carry a SQLSTATE, and even that one may have none; the other cases
// arise from comparing names, versions and checksums here.
std::optional<std::string> MigrationError::sqlstate() const {
  if (const auto* c = get_if<Connection>()) return c->failure.sqlstate;
  return std::nullopt;
}

common::Result<Migration, MigrationError> parse_migration(std::string_view name, std::string_view sql) {
  // The prefix "V", three digits and "__" takes six characters, so more than six leaves room for a
  // name. The length is tested first because the indexing and substr(6) after it rely on it.
  const bool shaped = name.size() > 6 && name[0] == 'V' && is_digit(name[1]) && is_digit(name[2]) &&
                      is_digit(name[3]) && name.substr(4, 2) == "__" && is_bare_name(name.substr(6));
  if (!shaped) return common::make_unexpected(MigrationError::InvalidName{std::string(name)});
  Migration m;
  // "V012__add_users" gives 0 * 100 + 1 * 10 + 2 = 12. Three digits limit versions to 0 through
  // 999.
  m.version = (name[1] - '0') * 100 + (name[2] - '0') * 10 + (name[3] - '0');
  m.bare_name = std::string(name.substr(6));
  m.sql = std::string(sql);
  m.checksum = migration_checksum(m.bare_name, m.version, m.sql);
  return m;
}

// Versions joined by commas in the order applied, such as "3,4"; empty when nothing was pending.
std::string MigrationReport::applied_versions() const {
  std::string out;
  for (const auto& m : applied) {
    if (!out.empty()) out += ',';
    out += std::to_string(m.version);
  }
  return out;
}

MigrationRunner::MigrationRunner(std::vector<Migration> migrations) : migrations_(std::move(migrations)) {}

// Stops at the first malformed name. Sources may come in any order and repeated versions are
// accepted here; run sorts them and refuses repeats.
common::Result<MigrationRunner, MigrationError> MigrationRunner::from_sources(
    std::span<const MigrationSource> sources) {
  std::vector<Migration> migrations;
  migrations.reserve(sources.size());
  for (const auto& source : sources) {
    auto m = parse_migration(source.name, source.sql);
    if (!m) return common::make_unexpected(std::move(m).error());
    migrations.push_back(std::move(*m));
  }
  return MigrationRunner(std::move(migrations));
}

common::Result<void, MigrationError> MigrationRunner::set_history_table(std::string_view table) {
  if (!is_identifier(table)) return common::make_unexpected(MigrationError::InvalidHistoryTable{std::string(table)});
  history_table_ = std::string(table);
  return {};
}

common::Result<MigrationReport, MigrationError> MigrationRunner::run(MigrationConnection& connection) const {
  // Harmless on a database that already has the table, so a first run and a later one take the
  // same path.
  const std::string create = fmt::format(
      "CREATE TABLE IF NOT EXISTS {}(version int4 PRIMARY KEY, name VARCHAR(255), applied_on VARCHAR(255), "
      "checksum VARCHAR(255));",
      history_table_);
  if (auto created = connection.execute_batch(create); !created)
    return common::make_unexpected(connection_error("error asserting migrations table", std::move(created).error()));

  auto history = connection.read_history(history_table_);
  if (!history) return common::make_unexpected(connection_error(history_read_step_, std::move(history).error()));

  // Stable, so that the error names the second of two repeated versions.
  std::vector<const Migration*> series;
  // Sorting pointers leaves migrations_ untouched, as this const method requires.
  series.reserve(migrations_.size());
  for (const auto& m : migrations_) series.push_back(&m);
  std::stable_sort(series.begin(), series.end(),
                   [](const Migration* a, const Migration* b) { return a->version < b->version; });
  std::map<std::int32_t, const Migration*> by_version;
  for (const Migration* m : series) {
    if (!by_version.emplace(m->version, m).second)
      return common::make_unexpected(MigrationError::Repeated{m->display()});
  }

  // Below the lowest possible version, so that V000 still counts as pending on an empty history.
  std::int32_t current = -1;
  std::map<std::int32_t, const HistoryRow*> applied;
  for (const auto& row : *history) {
    const auto found = by_version.find(row.version);
    // With versions 1 and 3 in the series, a history row 5 lies above the newest and means a newer
    // release, while a row 2 falls in a gap and is reported as missing.
    if (found == by_version.end() && (by_version.empty() || row.version > by_version.rbegin()->first))
      return common::make_unexpected(MigrationError::AppliedByNewerRelease{
          row.display(), by_version.empty() ? std::string("none") : by_version.rbegin()->second->display()});
    if (found == by_version.end()) return common::make_unexpected(MigrationError::MissingFromFilesystem{row.display()});
    const Migration& m = *found->second;
    // An applied migration must keep both its name and its SQL; editing either one afterwards
    // stops every later run here.
    if (m.bare_name != row.name || !checksum_matches(row.checksum, m.checksum))
      return common::make_unexpected(MigrationError::Divergent{row.display(), m.display()});
    applied.emplace(row.version, &row);
    current = std::max(current, row.version);
  }

  std::vector<const Migration*> pending;
  for (const Migration* m : series) {
    if (applied.contains(m->version)) continue;
    // Migrations are only ever added at the end. With 1 and 3 applied, a version 2 in the series
    // is refused, not run late, since 2 <= 3.
    if (m->version <= current) return common::make_unexpected(MigrationError::MissingFromFilesystem{m->display()});
    pending.push_back(m);
  }

  MigrationReport report;
  // Each migration has its own transaction. If the third of four fails, the first two stay applied
  // and recorded, and the next run resumes at the third; the caller gets the error and no report
  // of those two.
  for (const Migration* m : pending) {
    const HistoryRow row{m->version, m->bare_name, common::format_rfc3339_millis(common::utc_now()),
                         std::to_string(m->checksum)};
    auto fail = [&](DatabaseFailure failure) {
      return common::make_unexpected(
          connection_error(fmt::format("error applying migration {}", m->display()), std::move(failure)));
    };
    if (auto begun = connection.begin(); !begun) return fail(std::move(begun).error());
    auto applied_ok = connection.execute_batch(m->sql);
    // The history row is written in the same transaction as the migration's SQL, so that both are
    // committed together or rolled back together.
    if (applied_ok) applied_ok = connection.insert_history(history_table_, row);
    if (!applied_ok) {
      (void)connection.rollback();
      return fail(std::move(applied_ok).error());
    }
    if (auto committed = connection.commit(); !committed) return fail(std::move(committed).error());
    report.applied.push_back(*m);
  }
  return report;
}

}  // namespace daskor::db
