// The cohort-scope condition of every scoped read: which rows a caller may
// see, as one SQL boolean expression and its parameters, in either dialect.
//
//   auto clause = cohort_scope_clause(SqlDialect::sqlite, "cohort_scope", "cohort_target_id", caller);
//   auto bound = bind_scope_sqlite(caller, "cohort_scope", "cohort_target_id", 2);  // ?3, ?4 ...
//   sql += " AND " + bound->text;
//
// Anyone sees rows of the open axes (affiliations, species, biosphere,
// federation); an authenticated caller also sees its own "self" rows and the
// "family" and "community" rows of its groups. Other labels are never seen.
// The column names are fixed texts of the calling code; identity and group
// ids only ever travel as parameters.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "daskor/directory/caller_scope.hpp"
#include "daskor/store/filters/scope_bind.hpp"
#include "daskor/store/sql/sql_dialect.hpp"

namespace daskor::store {

// One parameter: a text, or a list of texts (a PostgreSQL text array).
using ScopeParam = std::variant<std::string, std::vector<std::string>>;

struct ScopeClause {
  std::string text;
  std::vector<ScopeParam> params;  // in placeholder order
  friend bool operator==(const ScopeClause&, const ScopeClause&) = default;
};

// Placeholders as if the clause were the whole statement: "$1", "$2" on
// PostgreSQL (a group's ids as one array parameter), bare "?" on SQLite (one
// per id). Group ids come in ascending order; an empty group is "AND 1=0".
ScopeClause cohort_scope_clause(SqlDialect dialect, std::string_view scope_column, std::string_view target_column,
                                const directory::CallerScope& caller);

// The clause placed after `already_bound` parameters of the surrounding
// statement: "$n" becomes "$(n + already_bound)"; the k-th "?" becomes
// "?(k + already_bound)".
common::Result<ScopeClause, ScopeBindError> bind_scope_postgres(const directory::CallerScope& caller,
                                                                std::string_view scope_column,
                                                                std::string_view target_column,
                                                                std::uint64_t already_bound);
common::Result<ScopeClause, ScopeBindError> bind_scope_sqlite(const directory::CallerScope& caller,
                                                              std::string_view scope_column,
                                                              std::string_view target_column,
                                                              std::uint64_t already_bound);

}  // namespace daskor::store
