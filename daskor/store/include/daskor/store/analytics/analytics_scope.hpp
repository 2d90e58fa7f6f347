// The caller scope the statistics and analytics reads restrict every
// statement by, as admission resolved it, and the cohort-scope predicate that
// scope gives each dialect.
//
//   AdmittedScope scope = AdmittedScope::unauthenticated();
//   ScopePredicate p = scope.predicate(SqlDialect::sqlite, 3);
//   // p.text: "(cohort_scope IN ('affiliations','species','biosphere','federation'))", no values
//
// An authenticated scope also admits the "self" rows aimed at its key and the
// "family" and "community" rows aimed at one of its memberships. The text
// holds only fixed words and placeholders; every key travels as a value.
//
// Plain values; pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "daskor/store/filters/trace_filters.hpp"

namespace daskor::store {

struct ScopePredicate {
  std::string text;                 // a parenthesised boolean condition
  std::vector<std::string> values;  // bound after the statement's own values
};

struct AdmittedScope {
  bool authenticated = false;
  std::string key_id;                    // the caller's own key (authenticated only)
  std::vector<std::string> families;     // family key ids the key belongs to
  std::vector<std::string> communities;  // community key ids the key belongs to

  static AdmittedScope unauthenticated() { return {}; }

  // The predicate over trace_events' cohort_scope / cohort_target_id whose
  // placeholders are numbered from `bound_before` + 1 (?n or $n).
  ScopePredicate predicate(db::SqlDialect dialect, std::size_t bound_before) const;

  friend bool operator==(const AdmittedScope&, const AdmittedScope&) = default;
};

}  // namespace daskor::store
