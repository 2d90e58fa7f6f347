// Placing a cohort-scope clause after parameters a read has already bound.
//
// The clause builder numbers its placeholders as if the clause were the whole
// statement. A read that binds k parameters of its own before the clause
// renumbers them here, then appends the clause's parameters to its own:
//
//   shift_postgres_placeholders("(s = 'self' AND t = $1)", 3)   // "(s = 'self' AND t = $4)"
//   number_sqlite_placeholders("(s = 'self' AND t = ?)", 2)      // "(s = 'self' AND t = ?3)"
//
// Both make one pass over the clause into one buffer. The clause text holds
// column names, literal words, operators and placeholders; values never
// travel inside it.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error_cases.hpp"
#include "common/result.hpp"

namespace daskor::store {

struct ScopeBindErrorCases {
  // A placeholder number that, shifted, no longer fits 64 bits. The builder
  // never writes one; it is refused rather than turned into another number.
  struct PlaceholderOutOfRange {
    static constexpr std::string_view kind = "scope_bind_placeholder_out_of_range";
    std::string placeholder;  // as written, "$" and its digits
    std::string message() const;
  };
};

class ScopeBindError : public ScopeBindErrorCases,
                       public common::ErrorCases<ScopeBindErrorCases::PlaceholderOutOfRange> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

// Every "$n" becomes "$" and n + offset in decimal. A "$" without a digit
// after it stays as it is. With offset 0 the clause comes back unchanged.
common::Result<std::string, ScopeBindError> shift_postgres_placeholders(std::string_view clause, std::uint64_t offset);

// The i-th "?" (counting from 1) becomes "?" and offset + i in decimal, with
// offset 0 too ("?1", "?2", ...).
common::Result<std::string, ScopeBindError> number_sqlite_placeholders(std::string_view clause, std::uint64_t offset);

}  // namespace daskor::store
