/*
 * Builds the SQL condition that limits a read to the cohort rows a caller may see, together with
 * the values it binds.
 */
#include "daskor/store/analytics/analytics_scope.hpp"

#include <fmt/format.h>

namespace daskor::store {

namespace {

constexpr std::string_view kBroadScopes = "cohort_scope IN ('affiliations','species','biosphere','federation')";

}  // namespace

ScopePredicate AdmittedScope::predicate(db::SqlDialect dialect, std::size_t bound_before) const {
  ScopePredicate out;
  std::string text = fmt::format("({}", kBroadScopes);
  if (authenticated) {
    const char mark = dialect == db::SqlDialect::sqlite ? '?' : '$';
    // Stores the value before numbering it, so numbers go on from the statement's earlier
    // parameters: with bound_before 3, key_id becomes $4 and the first family $5.
    auto next = [&](const std::string& value) {
      out.values.push_back(value);
      return fmt::format("{}{}", mark, bound_before + out.values.size());
    };
    text += fmt::format(" OR (cohort_scope = 'self' AND cohort_target_id = {})", next(key_id));
    auto members = [&](std::string_view scope, const std::vector<std::string>& ids) {
      // An empty list adds no arm, as PostgreSQL rejects IN ().
      if (ids.empty()) return;
      std::string list;
      for (const auto& id : ids) {
        if (!list.empty()) list += ',';
        list += next(id);
      }
      text += fmt::format(" OR (cohort_scope = '{}' AND cohort_target_id IN ({}))", scope, list);
    };
    members("family", families);
    members("community", communities);
  }
  // The outer parentheses keep the ORs together when a statement joins this with AND.
  text += ')';
  out.text = std::move(text);
  return out;
}

}  // namespace daskor::store
