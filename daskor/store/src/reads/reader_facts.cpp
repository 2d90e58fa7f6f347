/*
 * Collects the stored facts about which keys a caller can read as and which groups list those
 * keys, leaving the judgement of revocation and removal times to later code. The caller's key is
 * first resolved to at most one identity binding together with its revocations. That result
 * decides which keys are looked up, and each is then checked against the family rosters and the
 * community rosters. The first query that fails ends the whole fetch with an admission error, so
 * partly filled facts are not returned.
 */
#include "daskor/store/reads/reader_facts.hpp"

#include <utility>

#include <fmt/format.h>

namespace daskor::store {

namespace reader_facts_detail {

ScopedReadError admission_failed(const db::DbError& e) {
  return ScopedReadError(ReadErrorCases::AdmissionFailed{e.message()});
}

// Whether a group's JSON roster g.members lists the key $1.
std::string_view roster_lists_key(db::SqlDialect d) {
  // One roster member with a matching key_id is enough in both dialects. In the PostgreSQL form,
  // $1 is cast because jsonb_build_object accepts arguments of any type, which leaves the
  // parameter's type undetermined without the cast.
  return d == db::SqlDialect::sqlite
             ? "EXISTS (SELECT 1 FROM json_each(g.members) m WHERE json_extract(m.value, '$.key_id') = $1)"
             : "g.members::jsonb @> jsonb_build_array(jsonb_build_object('key_id', $1::text))";
}

// Table and column names that are formatted straight into the SQL, since identifiers cannot be
// bound as parameters; keep them compile-time constants and never fill them from input.
struct RosterGroup {
  std::string_view table;
  std::string_view key;
  std::string_view removals;
};

constexpr RosterGroup kFamilies{"vistrel.federation_families", "family_key_id",
                                "vistrel.federation_family_membership_revocations"};
constexpr RosterGroup kCommunities{"vistrel.federation_communities", "community_key_id",
                                   "vistrel.federation_community_membership_revocations"};

// The groups whose roster lists `key`, each with its removals of that key.
ScopedRead<void> rosters_listing(db::Db& db, const RosterGroup& g, const std::string& key,
                                 std::vector<RosterListing>& out) {
  // One bound value serves both uses of $1: the removal join and the roster test.
  db::SqlValues member;
  member.text(key);
  // Instants read as text: whether one reads as an instant is admission's call.
  auto rows = db.query_list<RosterListing>(
      fmt::format("SELECT g.{1} AS group_key, r.effective_at::text AS removed_at FROM {0} g LEFT JOIN {2} r ON "
                  "r.{1} = g.{1} AND r.removed_identity_key_id = $1 WHERE {3}",
                  g.table, g.key, g.removals, roster_lists_key(db.dialect())),
      member, [&key](db::DbRow& row) -> db::DbResult<RosterListing> {
        auto id = row.text("group_key");
        if (!id) return common::make_unexpected(std::move(id).error());
        auto removed = row.optional_text("removed_at");
        if (!removed) return common::make_unexpected(std::move(removed).error());
        return RosterListing{key, std::move(*id), std::move(*removed)};
      });
  // Rows reach `out` only after the whole query has succeeded. The left join gives a group without
  // removals one row with a null removed_at, and a group with two removals of this key two rows,
  // so `out` can hold the same group more than once.
  if (!rows) return common::make_unexpected(admission_failed(rows.error()));
  for (RosterListing& r : *rows) out.push_back(std::move(r));
  return {};
}

}  // namespace reader_facts_detail

ScopedRead<ReaderFacts> fetch_reader_facts(db::Db& db, const std::optional<std::string>& caller) {
  namespace d = reader_facts_detail;
  ReaderFacts facts{caller, std::nullopt, {}, {}};
  // Without a caller the facts stay empty and no query runs.
  if (!caller) return facts;
  db::SqlValues occurrence;
  occurrence.text(*caller);
  // The newest assertion wins, and equal times fall back to the smallest identity key, so the
  // choice is repeatable.
  auto bound = db.query_optional<std::string>(
      "SELECT identity_key_id FROM vistrel.federation_identity_occurrences WHERE occurrence_key_id = $1 "
      "ORDER BY asserted_at DESC, identity_key_id ASC LIMIT 1",
      occurrence, [](db::DbRow& row) { return row.text("identity_key_id"); });
  if (!bound) return common::make_unexpected(d::admission_failed(bound.error()));
  std::vector<std::string> keys;
  if (*bound) {
    db::SqlValues pair;
    pair.text(**bound);
    pair.text(*caller);
    auto revoked = db.query_list<std::optional<std::string>>(
        "SELECT effective_at::text AS effective_at FROM vistrel.federation_identity_occurrence_revocations WHERE "
        "identity_key_id = $1 AND occurrence_key_id = $2",
        pair, [](db::DbRow& row) { return row.optional_text("effective_at"); });
    if (!revoked) return common::make_unexpected(d::admission_failed(revoked.error()));
    // This moves the identity key out of `bound`, so the code below must read it from
    // facts.binding.
    facts.binding = OccurrenceBinding{std::move(**bound), std::move(*revoked)};
    keys.push_back(facts.binding->identity_key_id);
  }
  // A binding without revocations is the only key the caller can read as;
  // else its own key may be, whichever revocation turns out to be in force.
  if (!facts.binding || (!facts.binding->revoked_at.empty() && facts.binding->identity_key_id != *caller))
    keys.push_back(*caller);
  // Caller A bound to B gives {B} with no revocations and {B, A} with some; A bound to itself
  // gives {A} once, which avoids duplicate listings.
  for (const std::string& key : keys) {
    if (auto f = d::rosters_listing(db, d::kFamilies, key, facts.families); !f)
      return common::make_unexpected(std::move(f).error());
    if (auto c = d::rosters_listing(db, d::kCommunities, key, facts.communities); !c)
      return common::make_unexpected(std::move(c).error());
  }
  return facts;
}

}  // namespace daskor::store
