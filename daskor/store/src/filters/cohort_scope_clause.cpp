/*
 * Builds the SQL condition that limits rows by cohort scope to what a caller may see, together
 * with the values for its placeholders. Without a caller just the open axes match; with one, terms
 * for self, family and community are joined on with OR. The bind functions then renumber the
 * placeholders so the clause can follow values already bound in a larger statement. Values are
 * pushed in the order their placeholders appear in the text, so the terms must be built in the
 * order they are joined.
 */
#include "daskor/store/filters/cohort_scope_clause.hpp"

#include <set>
#include <utility>

#include <fmt/format.h>

#include "daskor/rules/vocabularies.hpp"

namespace daskor::store {
namespace {

// The axes go into the SQL text directly, so none may contain a single quote.
std::string open_axes_list() {
  std::string list;
  for (auto axis : rules::kOpenCohortAxes) {
    if (!list.empty()) list += ',';
    list += fmt::format("'{}'", axis);
  }
  return list;
}

// One group term: its label, its ids (a std::set, so ascending) and where
// the placeholder counter stands.
std::string group_term(SqlDialect dialect, std::string_view scope_column, std::string_view target_column,
                       std::string_view label, const std::set<std::string>& ids, int& counter,
                       std::vector<ScopeParam>& params) {
  // With no ids the term is false for each row. It takes no number and pushes no value, so later
  // terms keep their numbering.
  if (ids.empty()) return fmt::format("({} = '{}' AND 1=0)", scope_column, label);
  std::string inner;
  if (dialect == SqlDialect::postgres) {
    // The whole set is one array value, so the counter moves by one however many ids there are.
    // With two family ids and one community id, self is $1, family $2 and community $3.
    inner = fmt::format("{} = ANY(${})", target_column, counter++);
    params.emplace_back(std::vector<std::string>(ids.begin(), ids.end()));
  } else {
    std::string marks;
    // SQLite gets one mark and one value per id, so two ids give IN (?,?) and two entries in
    // params.
    for (const auto& id : ids) {
      if (!marks.empty()) marks += ',';
      marks += '?';
      params.emplace_back(id);
    }
    inner = fmt::format("{} IN ({})", target_column, marks);
  }
  return fmt::format("({} = '{}' AND {})", scope_column, label, inner);
}

}  // namespace

ScopeClause cohort_scope_clause(SqlDialect dialect, std::string_view scope_column, std::string_view target_column,
                                const directory::CallerScope& caller) {
  const std::string open_list = open_axes_list();
  if (!caller) return {fmt::format("({} IN ({}))", scope_column, open_list), {}};
  ScopeClause clause;
  int counter = 1;
  std::string self_placeholder = dialect == SqlDialect::postgres ? fmt::format("${}", counter++) : std::string("?");
  clause.params.emplace_back(caller->identity_key_id);
  const std::string self_term = fmt::format("({} = 'self' AND {} = {})", scope_column, target_column, self_placeholder);
  // Must run before the community term: both advance the same counter and append to the same
  // params.
  const std::string family_term =
      group_term(dialect, scope_column, target_column, "family", caller->family_ids, counter, clause.params);
  const std::string community_term =
      group_term(dialect, scope_column, target_column, "community", caller->community_ids, counter, clause.params);
  clause.text =
      fmt::format("({} IN ({}) OR {} OR {} OR {})", scope_column, open_list, self_term, family_term, community_term);
  return clause;
}

namespace {

// The clause in `dialect`, its placeholders moved past `already_bound`.
common::Result<ScopeClause, ScopeBindError> bound_clause(SqlDialect dialect, const directory::CallerScope& caller,
                                                         std::string_view scope_column, std::string_view target_column,
                                                         std::uint64_t already_bound) {
  // The clause is built counting from 1 and then moved. With three values already bound, $1
  // becomes $4 on PostgreSQL and the first ? becomes ?4 on SQLite.
  auto clause = cohort_scope_clause(dialect, scope_column, target_column, caller);
  auto text = dialect == SqlDialect::postgres ? shift_postgres_placeholders(clause.text, already_bound)
                                              : number_sqlite_placeholders(clause.text, already_bound);
  if (!text) return common::make_unexpected(std::move(text).error());
  clause.text = std::move(*text);
  return clause;
}

}  // namespace

common::Result<ScopeClause, ScopeBindError> bind_scope_postgres(const directory::CallerScope& caller,
                                                                std::string_view scope_column,
                                                                std::string_view target_column,
                                                                std::uint64_t already_bound) {
  return bound_clause(SqlDialect::postgres, caller, scope_column, target_column, already_bound);
}

common::Result<ScopeClause, ScopeBindError> bind_scope_sqlite(const directory::CallerScope& caller,
                                                              std::string_view scope_column,
                                                              std::string_view target_column,
                                                              std::uint64_t already_bound) {
  return bound_clause(SqlDialect::sqlite, caller, scope_column, target_column, already_bound);
}

}  // namespace daskor::store
