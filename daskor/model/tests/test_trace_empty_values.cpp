/*
 * Checks that pruning works in place and from the inside out, by comparing each pruned value with
 * the parsed expected text.
 */
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "daskor/trace/empty_values.hpp"

namespace daskor::trace {
namespace trace_empty_values_test {

common::json::Value json(std::string_view text) { return *common::json::parse(text); }

// An array or object that becomes empty is itself dropped: in [null,[],{}] the three elements go
// first, then the member f that held them. Zero, false and a string of one blank are values and
// stay.
TEST(PruneEmptyValuesTest, InnermostFirstAndOnlyEmptyValues) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"a":{"b":null},"c":0,"d":false,"e":"","f":[null,[],{}]})", R"({"c":0,"d":false})"},
      {R"([1,null,"",[[null]],{"x":[{}]},"s",0.0,false])", R"([1,"s",0.0,false])"},
      {R"({"only":null})", R"({})"},  // the value passed in is emptied, not removed
      {R"([[],[[]]])", R"([])"},
      {R"({"keep":" ","deep":{"a":{"b":{"c":"x"}}}})", R"({"deep":{"a":{"b":{"c":"x"}}},"keep":" "})"},
      {R"("")", R"("")"},
      {R"(null)", R"(null)"},
      {R"(7)", R"(7)"},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    common::json::Value value = json(input);
    prune_empty_values(value);
    EXPECT_EQ(value, json(expected));
  }
}

}  // namespace trace_empty_values_test
}  // namespace daskor::trace
