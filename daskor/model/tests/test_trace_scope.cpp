// Cohort and key-boundary scopes: tagged by `kind` anywhere in the object.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "common/json.hpp"
#include "daskor/trace/scope.hpp"

namespace trace_scope_test {

using namespace daskor::trace;
namespace json = common::json;

// Exactly one of `error` and `written` is set in each row, and the check helper branches on
// `error` alone. A row with both null would reach the success path and use a null `written`.
struct ScopeCase {
  const char* input;
  const char* error;    // nullptr when it reads
  const char* written;  // the scope written back
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ScopeCase& c, std::ostream* os) { *os << c.input; }

// Each TEST_P on a fixture runs with every row instantiated for that fixture, so the two scope
// types need separate fixture classes even though they share the row type.
class CohortScopeTable : public ::testing::TestWithParam<ScopeCase> {};

// Both modes give the same scope or the same message; the scope is written
// back as `written`, and its value form holds the same members.
template <class S>
void expect_reads_alike(const ScopeCase& c) {
  auto text = json::from_text<S>(c.input);
  auto parsed = json::parse(c.input);
  // Error rows must also be well-formed JSON, because this check comes before the branch on
  // `error`. Inputs with broken syntax therefore do not fit in these tables.
  ASSERT_TRUE(parsed);
  auto value = json::from_value<S>(*parsed);
  if (c.error != nullptr) {
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message(), c.error);
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().message(), c.error);
    // Leaving here keeps the null `written` of an error row away from the comparisons below.
    return;
  }
  // A failed ASSERT only leaves this helper, not the calling test, so the caller asserts its own
  // result again before dereferencing it.
  ASSERT_TRUE(text) << text.error().to_string();
  ASSERT_TRUE(value) << value.error().to_string();
  EXPECT_EQ(*text, *value);
  // Comparing text pins member order as well as content: `{"cohort_id":"c-7","kind":"cohort"}`
  // must come back with `kind` first.
  EXPECT_EQ(json::to_text(*text), c.written);
  // The parse result is dereferenced unchecked, so `written` has to be valid JSON.
  EXPECT_EQ(json::to_value(*text), *json::parse(c.written));
}

TEST_P(CohortScopeTable, SameFromTextAndValue) {
  const ScopeCase& c = GetParam();
  expect_reads_alike<CohortScope>(c);
  if (c.error == nullptr) {
    auto scope = cohort_scope_from_json(std::string_view(c.input));
    ASSERT_TRUE(scope);
    EXPECT_EQ(cohort_scope_to_json(*scope), c.written);
    EXPECT_EQ(cohort_scope_to_json_value(*scope), *json::parse(c.written));
  }
}

// In the object form, members the variant does not use are dropped: `public` with a `cohort_id`
// writes back as `kind` alone. In the array form the first element is the tag and the rest fill
// the fields in order, so `["cohort","c-7"]` gives the id `c-7`. The length in an error counts
// only what follows the tag, which is why `["cohort"]` reports length 0. An empty id is kept,
// while null is rejected.
INSTANTIATE_TEST_SUITE_P(
    Cohort, CohortScopeTable,
    ::testing::Values(
        ScopeCase{R"({"cohort_id":"c-7","kind":"cohort"})", nullptr, R"({"kind":"cohort","cohort_id":"c-7"})"},
        ScopeCase{R"({"kind":"public","cohort_id":"c-7"})", nullptr, R"({"kind":"public"})"},
        ScopeCase{R"({"kind":"self"})", nullptr, R"({"kind":"self"})"},
        ScopeCase{R"({"kind":"family","x":[{}]})", nullptr, R"({"kind":"family"})"},
        ScopeCase{R"({"kind":"cohort","cohort_id":""})", nullptr, R"({"kind":"cohort","cohort_id":""})"},
        ScopeCase{R"(["cohort","c-7"])", nullptr, R"({"kind":"cohort","cohort_id":"c-7"})"},
        ScopeCase{R"(["public"])", nullptr, R"({"kind":"public"})"},
        ScopeCase{R"({"kind":"Public"})",
                  "unknown variant `Public`, expected one of `public`, `self`, `family`, `cohort`", nullptr},
        ScopeCase{R"({"kind":"selfonly"})",
                  "unknown variant `selfonly`, expected one of `public`, `self`, `family`, `cohort`", nullptr},
        ScopeCase{R"("public")", R"(invalid type: string "public", expected internally tagged enum CohortScope)",
                  nullptr},
        ScopeCase{"null", "invalid type: null, expected internally tagged enum CohortScope", nullptr},
        ScopeCase{R"({"kind":"cohort"})", "missing field `cohort_id`", nullptr},
        ScopeCase{R"({"kind":"cohort","cohort_id":null})", "invalid type: null, expected a string", nullptr},
        ScopeCase{R"({"kind":1})", "invalid type: integer `1`, expected variant identifier", nullptr},
        ScopeCase{R"({"cohort_id":"c"})", "missing field `kind`", nullptr},
        ScopeCase{R"([])", "missing field `kind`", nullptr},
        ScopeCase{R"(["cohort"])", "invalid length 0, expected struct variant CohortScope::Cohort with 1 element",
                  nullptr}));

// Unlike unknown members of an object, surplus array elements are errors. `public` takes nothing
// after its tag and `cohort` takes one element, so `["public",1]` and `["cohort","a","b"]` both
// fail.
TEST(CohortScopeText, RepeatedKindAndExtraElements) {
  auto r = cohort_scope_from_json(std::string_view(R"({"kind":"self","kind":"self"})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "duplicate field `kind`");
  r = cohort_scope_from_json(std::string_view(R"(["public",1])"));
  ASSERT_FALSE(r);
  // Only the start of the wording is matched, so the reported count and the expected shape stay
  // unpinned here.
  EXPECT_NE(r.error().message().find("invalid length"), std::string::npos);
  r = cohort_scope_from_json(std::string_view(R"(["cohort","a","b"])"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("invalid length"), std::string::npos);
}

class KeyBoundaryTable : public ::testing::TestWithParam<ScopeCase> {};

TEST_P(KeyBoundaryTable, SameFromTextAndValue) {
  const ScopeCase& c = GetParam();
  expect_reads_alike<KeyBoundaryScope>(c);
  if (c.error == nullptr) {
    // This passes a parsed value, while the repeated-identifier test below passes a string_view,
    // so both overloads are exercised.
    auto scope = key_boundary_scope_from_json(*json::parse(c.input));
    ASSERT_TRUE(scope);
    EXPECT_EQ(key_boundary_scope_to_json(*scope), c.written);
    EXPECT_EQ(key_boundary_scope_to_json_value(*scope), *json::parse(c.written));
  }
}

// The `data_class` variant keeps its identifier under `class`, not under its own tag name. A
// member called `data_class` is ignored as unknown, so that row fails with `class` missing. Tags
// are case-sensitive, as `Tenant` shows.
INSTANTIATE_TEST_SUITE_P(
    KeyBoundary, KeyBoundaryTable,
    ::testing::Values(
        ScopeCase{R"({"kind":"process"})", nullptr, R"({"kind":"process"})"},
        ScopeCase{R"({"tenant_id":"a","kind":"tenant"})", nullptr, R"({"kind":"tenant","tenant_id":"a"})"},
        ScopeCase{R"({"kind":"channel","channel_id":"ch"})", nullptr, R"({"kind":"channel","channel_id":"ch"})"},
        ScopeCase{R"(["cohort","c"])", nullptr, R"({"kind":"cohort","cohort_id":"c"})"},
        ScopeCase{R"({"kind":"data_class","class":"x"})", nullptr, R"({"kind":"data_class","class":"x"})"},
        ScopeCase{R"({"kind":"data_class","data_class":"x"})", "missing field `class`", nullptr},
        ScopeCase{R"({"kind":"Tenant","tenant_id":"a"})",
                  "unknown variant `Tenant`, expected one of `process`, `tenant`, `channel`, `cohort`, `data_class`",
                  nullptr},
        ScopeCase{R"(["tenant"])", "invalid length 0, expected struct variant KeyBoundaryScope::Tenant with 1 element",
                  nullptr},
        ScopeCase{"true", "invalid type: boolean `true`, expected internally tagged enum KeyBoundaryScope", nullptr}));

// A repeated identifier is refused outright, so neither `a` nor `b` wins.
TEST(KeyBoundaryText, RepeatedIdentifier) {
  auto r = key_boundary_scope_from_json(std::string_view(R"({"kind":"tenant","tenant_id":"a","tenant_id":"b"})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "duplicate field `tenant_id`");
}

}  // namespace trace_scope_test
