/*
 * Checks how extract_features reduces the components of a trace to one Features value: step times,
 * data blobs, weights, token totals and models. The helper c writes one component as JSON text,
 * and features_of wraps a list of them in a trace object, parses it and runs the extraction. The
 * expected values show which component wins when several share a type, and what becomes of members
 * of an unexpected type, which are passed over or left unset instead of causing an error.
 */
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "daskor/ingest/static_extract.hpp"

namespace ingest_static_extract_test {

namespace json = common::json;
using daskor::derived::Features;
using daskor::ingest::extract_features;

// Takes the array text with its brackets. The declared axes stay at their defaults, so a test that
// needs them calls extract_features directly.
Features features_of(const std::string& components_json) {
  auto value = json::parse(R"({"components":)" + components_json + "}");
  EXPECT_TRUE(value.has_value()) << components_json;
  return extract_features(*value, {});
}

// `data` goes in as raw JSON, so a test can give members odd types. The event type and the
// timestamp are put between quotes as they are and must need no escaping.
std::string c(const std::string& event_type, const std::string& data, const std::string& ts = "2025-01-01T10:00:00Z") {
  return R"({"event_type":")" + event_type + R"(","timestamp":")" + ts + R"(","data":)" + data + "}";
}

common::UtcTime at(const char* text) { return common::parse_rfc3339_utc(text).value(); }

TEST(StaticExtract, NoComponentsGivesDefaults) {
  daskor::trace::DeclaredCohortAxes declared;
  declared.agent_role = "planner";
  // A missing list, a list of the wrong type and an empty list give the same result: defaults plus
  // the declared axes, which do not depend on the components.
  for (const char* trace : {R"({})", R"({"components":{}})", R"({"components":[]})"}) {
    Features f = extract_features(json::parse(trace).value(), declared);
    Features expected;
    expected.declared = declared;
    EXPECT_EQ(f, expected) << trace;
    EXPECT_EQ(f.model_class.name(), nullptr);
  }
}

// For a repeated type the two rules go opposite ways: the step time comes from the second
// component, 11:00, and the blob from the first, n = 1.
TEST(StaticExtract, LastTimestampFirstBlob) {
  Features f = features_of("[" + c("DMA_RESULTS", R"({"n":1})", "2025-01-01T10:00:00Z") + "," +
                           c("DMA_RESULTS", R"({"n":2})", "2025-01-01T11:00:00Z") + "]");
  EXPECT_EQ(f.step_timestamps.dma_results, at("2025-01-01T11:00:00Z"));
  EXPECT_EQ(json::Value(f.component_blobs), json::parse(R"({"dma_results":{"n":1}})").value());
}

TEST(StaticExtract, SnapshotWeights) {
  struct Case {
    std::string components;
    std::optional<std::uint32_t> memory_count, context_tokens;
    std::uint64_t total_tokens;
  };
  // A later component overrides just what it holds: 50 replaces 100, but the memory count 2 stays.
  // The string "1200" is passed over for total_tokens. 12.5 is passed over for gathered_context,
  // whose ten characters give 2, a quarter rounded down. -1 leaves the count unset and blocks that
  // fallback. 4294967301 is 2^32 + 5 and is cut to its low 32 bits, 5.
  const std::vector<Case> cases = {
      {"[" + c("SNAPSHOT_AND_CONTEXT", R"({"relevant_memories":[1,2],"context_tokens":100})") + "," +
           c("SNAPSHOT_AND_CONTEXT", R"({"context_tokens":50})") + "]",
       2, 50, 50},
      {"[" + c("SNAPSHOT_AND_CONTEXT", R"({"context_tokens":1200,"total_tokens":5000})") + "]", {}, 1200, 1200},
      {"[" + c("SNAPSHOT_AND_CONTEXT", R"({"context_tokens":"1200","total_tokens":5000})") + "]", {}, 5000, 5000},
      {"[" + c("SNAPSHOT_AND_CONTEXT", R"({"context_tokens":12.5,"gathered_context":"0123456789"})") + "]", {}, 2, 2},
      {"[" + c("SNAPSHOT_AND_CONTEXT", R"({"context_tokens":-1,"gathered_context":"0123456789"})") + "]", {}, {}, 0},
      {"[" + c("SNAPSHOT_AND_CONTEXT", R"({"context_tokens":4294967301})") + "]", {}, 5, 5},
  };
  for (const auto& k : cases) {
    Features f = features_of(k.components);
    EXPECT_EQ(f.observation_weights.memory_count, k.memory_count) << k.components;
    EXPECT_EQ(f.observation_weights.context_tokens, k.context_tokens) << k.components;
    EXPECT_EQ(f.total_tokens, k.total_tokens) << k.components;
  }
}

TEST(StaticExtract, ConscienceAndAlternatives) {
  Features f = features_of(
      "[" +
      c("CONSCIENCE_RESULT", R"({"entropy_passed":true,"coherence_passed":false,"integrity_check_passed":null})") +
      "]");
  // The members ending in _passed count by their presence, so false and null count as much as
  // true.
  EXPECT_EQ(f.observation_weights.conscience_checks_count, 3u);
  f = features_of("[" + c("CONSCIENCE_RESULT", R"({"checks":{},"ethical_checks":[1,2]})") + "]");
  // `checks` is an object and not an array, so the length of ethical_checks is taken. In the same
  // way the string in action_options below gives way to the three alternatives.
  EXPECT_EQ(f.observation_weights.conscience_checks_count, 2u);
  f = features_of("[" + c("CONSCIENCE_RESULT", R"({"other":1})") + "]");
  EXPECT_FALSE(f.observation_weights.conscience_checks_count.has_value());
  f = features_of("[" + c("ASPDMA_RESULT", R"({"action_options":"x","alternatives":[1,2,3]})") + "]");
  EXPECT_EQ(f.observation_weights.alternatives_considered, 3u);
}

TEST(StaticExtract, ModelsAndComponentWithoutData) {
  Features f = features_of("[" + c("THOUGHT_START", R"({"models_used":["a",3,"b"]})") + "," +
                           c("thought_start", R"({"models_used":["a"]})", "2025-01-01T12:00:00Z") + "," +
                           R"({"event_type":"ACTION_RESULT","models_used":["c"]})" + "]");
  // The number 3 is skipped and repeated names are kept. The second "a" comes from the lower-case
  // type, and "c" from a component that has no data member.
  EXPECT_EQ(f.models_used, (std::vector<std::string>{"a", "b", "a", "c"}));
  ASSERT_NE(f.model_class.name(), nullptr);
  EXPECT_EQ(*f.model_class.name(), "a");
  // The lower-case type sets no step; the component without data stands in for it.
  EXPECT_EQ(f.step_timestamps.thought_start, at("2025-01-01T10:00:00Z"));
  EXPECT_EQ(*f.component_blobs.find("action_result"),
            json::parse(R"({"event_type":"ACTION_RESULT","models_used":["c"]})").value());
  EXPECT_EQ(f.cost_estimate, 0.0);
}

TEST(StaticExtract, TimestampForms) {
  // An offset is required and is converted: 10:00 at +02:00 is 08:00 UTC. A space or a lower-case
  // t may separate date and time, but a trailing space spoils the text. A time that cannot be read
  // leaves the step unset.
  const std::vector<std::pair<std::string, std::optional<common::UtcTime>>> cases = {
      {"2025-01-01T10:00:00+02:00", at("2025-01-01T08:00:00Z")},
      {"2025-01-01 10:00:00Z", at("2025-01-01T10:00:00Z")},
      {"2025-01-01t10:00:00.5z", at("2025-01-01T10:00:00.5Z")},
      {"2025-01-01T10:00:00", std::nullopt},
      {"2025-01-01T10:00:00Z ", std::nullopt},
  };
  for (const auto& [ts, expected] : cases) {
    Features f = features_of(fmt::format("[{}]", c("IDMA_RESULT", "{}", ts)));
    EXPECT_EQ(f.step_timestamps.idma, expected) << ts;
  }
}

}  // namespace ingest_static_extract_test
