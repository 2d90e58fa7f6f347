/*
 * Checks how a Goal is read from JSON, written back and hashed, and how goal text has its white
 * space collapsed. The reading tests start from one valid text, change a member or two with edit,
 * and compare the outcome with either "ok " plus the exact written text or the exact error
 * message. goal_written builds that expected text, so many input spellings can be held against one
 * canonical output. The array, write and hash tests reuse the same sample, so a change to kGoal
 * has to be carried into goal_written and the element list too.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daskor/groups/goal.hpp"
#include "record_test_support.hpp"

namespace groups_goal_test {

using namespace daskor::groups;
using recordtest::append;
using recordtest::edit;

// Must stay the same text as the alignment inside kGoal, because goal_written uses it by default
// and the array test uses it as the sixth element.
const std::string kAlignment = R"({"dimension":"justice","rationale":"fair shares"})";
// The blanks around goal_text come back unchanged in goal_written, so reading a goal does not
// apply collapse_whitespace.
const std::string kGoal =
    R"({"goal_id":"0190b5a2-7c3e-7a1b-8c4d-112233445566","declared_by_key_id":"k1",)"
    R"("declared_at":"2025-01-02T03:04:05Z","goal_text":"  Grow the commons ","scope":{"kind":"single_declarer"},)"
    R"("meta_goal_alignment":{"dimension":"justice","rationale":"fair shares"}})";

// kGoal written with another scope, alignment or tail member.
std::string goal_written(std::string_view scope = R"({"kind":"single_declarer"})",
                         std::string_view alignment = kAlignment, std::string_view tail = "") {
  // The arguments are pasted in as raw JSON. A tail comes straight after the alignment and so must
  // bring its own leading comma, as in ,"retired_at":"2025-02-01T00:00:00Z".
  return R"({"goal_id":"0190b5a2-7c3e-7a1b-8c4d-112233445566","declared_by_key_id":"k1",)"
         R"("declared_at":"2025-01-02T03:04:05Z","goal_text":"  Grow the commons ","scope":)" +
         std::string(scope) + R"(,"meta_goal_alignment":)" + std::string(alignment) + std::string(tail) + "}";
}

// Upper case, bare 32 digits, braces (38 characters) and the urn:uuid: prefix (45 characters) are
// all read, and all are written as the lower-case 36-character form. Any other length is refused
// with the length found, so "g-1" reports 3.
TEST(GoalRead, IdentifiersAndOptionalTail) {
  // When goal_id and scope are both missing, the error names goal_id, the earlier field. A null
  // retired_at counts as absent and is not written, an unknown member is dropped, and a repeated
  // known member is an error.
  recordtest::check_cases<Goal>({
      {kGoal, "ok " + goal_written()},
      {edit(kGoal, {{"goal_id", R"("0190B5A2-7C3E-7A1B-8C4D-112233445566")"}}), "ok " + goal_written()},
      {edit(kGoal, {{"goal_id", R"("0190b5a27c3e7a1b8c4d112233445566")"}}), "ok " + goal_written()},
      {edit(kGoal, {{"goal_id", R"("{0190b5a2-7c3e-7a1b-8c4d-112233445566}")"}}), "ok " + goal_written()},
      {edit(kGoal, {{"goal_id", R"("urn:uuid:0190b5a2-7c3e-7a1b-8c4d-112233445566")"}}), "ok " + goal_written()},
      {edit(kGoal, {{"goal_id", "5"}}), "invalid type: integer `5`, expected a formatted UUID string"},
      {edit(kGoal, {{"goal_id", R"("g-1")"}}),
       "UUID parsing failed: invalid length: expected 32, 36, 38 or 45 characters, found 3"},
      {edit(kGoal, {{"meta_goal_alignment", std::nullopt}}), "missing field `meta_goal_alignment`"},
      {edit(kGoal, {{"goal_id", std::nullopt}, {"scope", std::nullopt}}), "missing field `goal_id`"},
      {edit(kGoal, {{"retired_at", "null"}}), "ok " + goal_written()},
      {edit(kGoal, {{"retired_at", R"("2025-02-01T00:00:00.000001Z")"}}),
       "ok " +
           goal_written(R"({"kind":"single_declarer"})", kAlignment, R"(,"retired_at":"2025-02-01T00:00:00.000001Z")")},
      {append(kGoal, R"("goal_text":"again")"), "duplicate field `goal_text`", true},
      {edit(kGoal, {{"extra", R"({"kind":"x"})"}}), "ok " + goal_written()},
  });
}

TEST(GoalRead, Scopes) {
  const std::string cohort = R"({"kind":"cohort","cohort_id":"c1"})";
  const std::string federation = R"({"kind":"federation"})";
  // A scope is an object with kind in any position, or an array whose first element is the kind.
  // The kind is taken off before the rest is counted, so ["cohort"] reports length 0, while [] has
  // no kind at all. Object form drops members the variant does not use, such as cohort_id on a
  // federation. A bare string is refused even when it spells a valid kind.
  recordtest::check_cases<Goal>({
      {edit(kGoal, {{"scope", R"({"cohort_id":"c1","kind":"cohort","note":1})"}}), "ok " + goal_written(cohort)},
      {edit(kGoal, {{"scope", R"(["cohort","c1"])"}}), "ok " + goal_written(cohort)},
      {edit(kGoal, {{"scope", R"({"kind":"federation","cohort_id":"c1"})"}}), "ok " + goal_written(federation)},
      {edit(kGoal, {{"scope", R"(["federation"])"}}), "ok " + goal_written(federation)},
      {edit(kGoal, {{"scope", R"({"kind":"cohort"})"}}), "missing field `cohort_id`"},
      {edit(kGoal, {{"scope", R"({"cohort_id":"c1"})"}}), "missing field `kind`"},
      {edit(kGoal, {{"scope", "[]"}}), "missing field `kind`"},
      {edit(kGoal, {{"scope", R"(["cohort"])"}}),
       "invalid length 0, expected struct variant GoalScope::Cohort with 1 element"},
      {edit(kGoal, {{"scope", R"({"kind":"Cohort"})"}}),
       "unknown variant `Cohort`, expected one of `single_declarer`, `cohort`, `federation`"},
      {edit(kGoal, {{"scope", R"("federation")"}}),
       "invalid type: string \"federation\", expected internally tagged enum GoalScope"},
      {edit(kGoal, {{"scope", "null"}}), "invalid type: null, expected internally tagged enum GoalScope"},
      {edit(kGoal, {{"scope", R"({"kind":"cohort","cohort_id":7})"}}), "invalid type: integer `7`, expected a string"},
  });
  // Array form is stricter than object form about extras: a surplus element is refused, not
  // dropped. Only the refusal is checked here, not the wording of the error.
  for (std::string_view refused : {R"(["federation",1])", R"(["cohort","c1","c2"])"}) {
    const std::string text = edit(kGoal, {{"scope", refused}});
    EXPECT_FALSE(common::json::from_text<Goal>(text).has_value()) << refused;
    // The same text is valid JSON, so the parse result can be dereferenced; the refusal has to
    // come from turning the parsed value into a Goal.
    EXPECT_FALSE(common::json::from_value<Goal>(*common::json::parse(text)).has_value()) << refused;
  }
  // The original scope is removed first, so the only duplicate left is the kind inside the new
  // one. Position 1 is just after the opening brace, and the inserted text ends in a comma because
  // other members follow it.
  const auto twice = common::json::from_text<Goal>(
      edit(kGoal, {{"scope", std::nullopt}}).insert(1, R"("scope":{"kind":"cohort","kind":"cohort"},)"));
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().message(), "duplicate field `kind`");
}

TEST(GoalRead, AlignmentAndDimensions) {
  // A dimension may be a plain name or an object with that name as its key and null as the value;
  // names are case-sensitive. The third field, deliberation_ref, may be missing or null, so a
  // two-element array passes, yet the error for a one-element array still speaks of 3 elements
  // because it counts the optional one.
  recordtest::check_cases<Goal>({
      {edit(kGoal, {{"meta_goal_alignment", R"({"dimension":{"justice":null},"rationale":"fair shares"})"}}),
       "ok " + goal_written()},
      {edit(kGoal, {{"meta_goal_alignment", R"({"dimension":"Justice","rationale":"r"})"}}),
       "unknown variant `Justice`, expected one of `sustainability`, `adaptivity`, `coherence`, `plurality`, "
       "`flourishing`, `justice`, `wonder`"},
      {edit(kGoal, {{"meta_goal_alignment", R"(["justice","fair shares"])"}}), "ok " + goal_written()},
      {edit(kGoal,
            {{"meta_goal_alignment", R"({"dimension":"justice","rationale":"fair shares","deliberation_ref":null})"}}),
       "ok " + goal_written()},
      {edit(kGoal,
            {{"meta_goal_alignment", R"({"deliberation_ref":["vote","v9"],"dimension":"wonder","rationale":"r"})"}}),
       "ok " +
           goal_written(
               R"({"kind":"single_declarer"})",
               R"({"dimension":"wonder","rationale":"r","deliberation_ref":{"artifact_type":"vote","artifact_id":"v9"}})")},
      {edit(kGoal, {{"meta_goal_alignment",
                     R"({"dimension":"wonder","rationale":"r","deliberation_ref":{"artifact_type":"vote"}})"}}),
       "missing field `artifact_id`"},
      {edit(kGoal, {{"meta_goal_alignment", R"({"rationale":"r"})"}}), "missing field `dimension`"},
      {edit(kGoal, {{"meta_goal_alignment", R"(["justice"])"}}),
       "invalid length 1, expected struct MetaGoalAlignment with 3 elements"},
  });
  // Both members are required here, so one element is too few. Written order is fixed whatever
  // order the input used.
  recordtest::check_cases<DeliberationRef>({
      {R"(["vote","v9"])", R"(ok {"artifact_type":"vote","artifact_id":"v9"})"},
      {R"({"artifact_id":"v9","artifact_type":"vote"})", R"(ok {"artifact_type":"vote","artifact_id":"v9"})"},
      {R"(["vote"])", "invalid length 1, expected struct DeliberationRef with 2 elements"},
      {R"("vote")", "invalid type: string \"vote\", expected struct DeliberationRef"},
  });

  // The lookup matches the exact lower-case name and gives nullopt for anything else, including
  // empty text, instead of falling back to a default.
  EXPECT_EQ(m1_dimension_from_str("plurality"), M1Dimension::plurality);
  EXPECT_EQ(m1_dimension_from_str("Plurality"), std::nullopt);
  EXPECT_EQ(m1_dimension_from_str(""), std::nullopt);
  EXPECT_EQ(to_string(M1Dimension::sustainability), "sustainability");
  EXPECT_EQ(to_string(M1Dimension::wonder), "wonder");
}

TEST(GoalRead, ArrayForm) {
  // Elements follow the written member order. The seventh, retired_at, is left out because it is
  // optional.
  const std::vector<std::string> elements = {R"("0190b5a2-7c3e-7a1b-8c4d-112233445566")",
                                             R"("k1")",
                                             R"("2025-01-02T03:04:05Z")",
                                             R"("  Grow the commons ")",
                                             R"({"kind":"single_declarer"})",
                                             kAlignment};
  // Entry n of the list is the position reported when only the first n elements are given, and -1
  // means the read succeeds. Five elements fail at 5, the alignment; six are enough.
  recordtest::check_array_prefixes<Goal>(elements, {0, 1, 2, 3, 4, 5, -1}, "struct Goal with 7 elements",
                                         goal_written());
  std::vector<std::string> eight = elements;
  // The first null fills retired_at as the seventh element, so the second one is the eighth and
  // one too many.
  eight.insert(eight.end(), {"null", "null"});
  recordtest::check_too_long<Goal>(recordtest::array_of(eight, 8));
}

TEST(GoalWrite, ListsValueFormAndRowHash) {
  EXPECT_EQ(common::json::to_text(std::vector<Goal>{}), "[]");
  // The scope goes in as an array, and the checks below expect the object form, so they also show
  // that the input's shape is not remembered.
  auto goal = common::json::from_text<Goal>(edit(kGoal, {{"scope", R"(["cohort","c1"])"}}));
  ASSERT_TRUE(goal.has_value());
  EXPECT_EQ(common::json::to_text(goal->scope), R"({"kind":"cohort","cohort_id":"c1"})");
  EXPECT_EQ(common::json::to_value(*goal), *common::json::parse(goal_written(R"({"kind":"cohort","cohort_id":"c1"})")));

  const std::string hash = row_hash_goal(*goal);
  EXPECT_EQ(hash.size(), 64u);
  EXPECT_EQ(row_hash_goal(*goal), hash);
  goal->retired_at = common::UtcTime::from_unix_seconds(0);
  EXPECT_NE(row_hash_goal(*goal), hash);
  recordtest::check_round_trip<Goal>(
      goal_written(R"({"kind":"federation"})", kAlignment, R"(,"retired_at":"2025-02-01T00:00:00Z")"));
}

TEST(GoalText, CollapseWhitespace) {
  // Runs of space, tab, carriage return, line feed and form feed become one space, and runs at
  // either end vanish, so text made only of blanks becomes empty. The no-break space literals are
  // split before the b because a hex escape takes in every hex digit that follows, and b is one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  Grow \tthe\r\n commons  ", "Grow the commons"},
      {"a\vb", "a\vb"},  // vertical tab is no white space here
      {"a\xc2\xa0"
       "b",
       "a\xc2\xa0"
       "b"},  // nor is a no-break space
      {"   ", ""},
      {"", ""},
      {"\f\fx\f", "x"},
      {"one", "one"},
      {"a  b   c", "a b c"},
  };
  for (const auto& [text, canonical] : cases) EXPECT_EQ(collapse_whitespace(text), canonical) << text;
}

}  // namespace groups_goal_test
