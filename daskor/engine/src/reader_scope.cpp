/*
 * Turns the plain directory facts about a caller into the scope it reads with. reader_scope_of
 * settles which identity the caller reads as and only then filters both rosters by that identity
 * through groups_of, while admitted_scope_of reshapes the result for the analytics. The two
 * admission functions wrap this in callbacks that hold no state, so each run judges the facts it
 * is given afresh.
 */
#include "reader_scope.hpp"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "common/sql_row.hpp"

namespace daskor::engine {

namespace {

// Whether a stored instant has taken effect at `now`; text that is no
// instant never takes effect.
bool taken_effect(const std::optional<std::string>& text, const common::UtcTime& now) {
  // A missing instant means that nothing was removed or revoked.
  if (!text) return false;
  auto at = common::sql::parse_sql_time(*text);
  // The bound is inclusive: a removal stamped 12:00:00 already counts when now is 12:00:00.
  return at && *at <= now;
}

// The groups listing `member` none of whose removals of it has taken effect.
std::set<std::string> groups_of(const std::vector<store::RosterListing>& listed, const std::string& member,
                                const common::UtcTime& now) {
  // Removals are gathered over the whole list first, because one group may list the member several
  // times. With listings (G1, removed), (G1, not removed) and (G2, not removed), a single pass
  // could let the second row bring G1 back; this way only G2 remains.
  std::set<std::string> removed;
  for (const store::RosterListing& l : listed)
    if (l.member_key_id == member && taken_effect(l.removed_at, now)) removed.insert(l.group_key_id);
  std::set<std::string> groups;
  for (const store::RosterListing& l : listed)
    if (l.member_key_id == member && !removed.contains(l.group_key_id)) groups.insert(l.group_key_id);
  return groups;
}

}  // namespace

store::ReaderScope reader_scope_of(const store::ReaderFacts& facts, const common::UtcTime& now) {
  if (!facts.caller) return std::nullopt;
  // The key starts out as its own identity, which stands if there is no binding or a revoked one.
  store::AuthenticatedReader reader{*facts.caller, *facts.caller, {}, {}};
  if (const auto& binding = facts.binding) {
    // One revocation in effect is enough, whatever the others say.
    const bool revoked = std::any_of(binding->revoked_at.begin(), binding->revoked_at.end(),
                                     [&](const auto& at) { return taken_effect(at, now); });
    if (!revoked) reader.identity_key_id = binding->identity_key_id;
  }
  // This must follow the binding step, since the rosters are searched for the identity and not for
  // the calling key.
  reader.family_key_ids = groups_of(facts.families, reader.identity_key_id, now);
  reader.community_key_ids = groups_of(facts.communities, reader.identity_key_id, now);
  return reader;
}

store::AdmittedScope admitted_scope_of(const store::ReaderScope& scope) {
  if (!scope) return store::AdmittedScope::unauthenticated();
  return store::AdmittedScope{
      true, scope->identity_key_id,
      std::vector<std::string>(scope->family_key_ids.begin(), scope->family_key_ids.end()),
      std::vector<std::string>(scope->community_key_ids.begin(), scope->community_key_ids.end())};
}

store::ReaderAdmission reader_admission(std::optional<std::string> caller) {
  // The clock is read inside the callback, so a removal that takes effect between building the
  // admission and running it still counts.
  return {std::move(caller), [](const store::ReaderFacts& facts) { return reader_scope_of(facts, common::utc_now()); }};
}

store::AnalyticsAdmission analytics_admission(std::optional<std::string> caller) {
  return {std::move(caller),
          [](const store::ReaderFacts& facts) { return admitted_scope_of(reader_scope_of(facts, common::utc_now())); }};
}

}  // namespace daskor::engine
