#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/json.hpp"
#include "daskor/rules/axis_schema.hpp"

namespace daskor::rules {
namespace axis_schema_test {

common::json::Value json(std::string_view text) { return *common::json::parse(text); }

TEST(DimensionAxisTest, LastPieceThatIsNotAVersion) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"capacity:coding:v1", "coding"},
      {"quality", "quality"},
      {"a:b:v2:v3", "b"},
      {"v1", std::nullopt},
      {"v1:v2", std::nullopt},
      {" :x::", "x"},
      {" : x ::", " x "},
      {"model:v", "v"},
      {"model:v1a", "v1a"},
      {"", std::nullopt},
      {"::", std::nullopt},
      {" \u00a0", std::nullopt},
      {"a:V1", "V1"},
  };
  for (const auto& [text, axis] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(dimension_axis(text), axis);
  }
}

TEST(AxisSchemaTest, EveryViolationInOrder) {
  const auto schema = json(R"({"$schema":"https://json-schema.org/draft/2020-12/schema","type":"object",
      "required":["dimension","score"],"properties":{"score":{"type":"number","maximum":1}}})");
  EXPECT_EQ(validate_axis_schema(schema, json(R"({"dimension":"q:v1","score":0.5})")), std::nullopt);

  auto two = validate_axis_schema(schema, json(R"({"score":2})"));
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u) << ::testing::PrintToString(*two);
  EXPECT_EQ(envelope_schema_violation("quality:latency:v1", *two).message(),
            "envelope schema violation for dimension \"quality:latency:v1\" (axis=\"latency\"): 2 violation(s)");
  EXPECT_EQ(envelope_schema_violation("v1", *two).message(),
            "envelope schema violation for dimension \"v1\" (axis=\"\"): 2 violation(s)");
  EXPECT_EQ(envelope_schema_violation("v1", *two).kind(), "federation_envelope_schema_violation");
}

TEST(AxisSchemaTest, ASchemaThatDoesNotCompileIsOneViolation) {
  for (const char* schema : {R"({"type":5})", R"({"$ref":"https://example.com/remote.json"})",
                             R"({"$schema":"https://example.com/unknown-draft"})"}) {
    SCOPED_TRACE(schema);
    auto violations = validate_axis_schema(json(schema), json("{}"));
    ASSERT_TRUE(violations);
    ASSERT_EQ(violations->size(), 1u);
    EXPECT_TRUE(violations->front().starts_with("schema compile error: ")) << violations->front();
  }
}

}  // namespace axis_schema_test
}  // namespace daskor::rules
