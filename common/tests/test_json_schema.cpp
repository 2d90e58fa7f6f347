/*
 * Compiles JSON Schema texts and checks both the yes/no verdict and the list of errors they give
 * for JSON instances. Texts become values through j, values become a schema through compile, and
 * that schema is asked is_valid, validate or both; tests of refused schemas call Schema::compile
 * directly, because the helper records a failure when compiling fails. Table-driven tests hold the
 * cases for exact numbers, ECMA patterns, references and work limits. The last tests bypass
 * schemas and call the URI and decimal code on its own. Apart from the threads of the concurrency
 * test, which share one compiled schema, tests share no state.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/json_schema.hpp"

namespace json_schema_test {

namespace js = common::json_schema;
using common::json::Value;

// A text that does not parse fails the test but does not stop it: the caller gets a default Value
// and goes on. EXPECT is used because GoogleTest's ASSERT macros return without a value, which a
// function returning Value cannot do.
Value j(std::string_view text) {
  auto v = common::json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : Value();
}

// Only for schemas meant to compile. On failure the test is marked failed and the caller gets the
// schema true, which accepts any instance, so later expectations still run on a usable object. A
// follow-up failure such as an unmet EXPECT_FALSE may then only echo the first one.
js::Schema compile(std::string_view schema, js::CompileOptions options = {}) {
  auto s = js::Schema::compile(j(schema), options);
  EXPECT_TRUE(s) << schema << ": " << (s ? "" : s.error().to_string());
  if (!s) return *js::Schema::compile(Value(true));
  return std::move(*s);
}

struct Case {
  const char* schema;
  const char* instance;
  bool valid;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// Without it a failing parameter would be shown as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.schema << " <- " << c.instance; }

class Validates : public ::testing::TestWithParam<Case> {};

// The verdict and the error list come from separate calls, so both are held to the same
// expectation. For multipleOf 0.0001, the instance 0.0075 is exactly 75 steps and must pass, while
// 0.00751 is 75.1 steps and must fail; neither 0.0001 nor 0.0075 has an exact binary double.
TEST_P(Validates, AsExpected) {
  const Case& c = GetParam();
  const js::Schema s = compile(c.schema);
  EXPECT_EQ(s.is_valid(j(c.instance)), c.valid);
  EXPECT_EQ(s.validate(j(c.instance)).empty(), c.valid);
}

// Numbers are compared by their exact decimal value.
INSTANTIATE_TEST_SUITE_P(
    ExactNumbers, Validates,
    ::testing::Values(
        Case{R"({"multipleOf": 0.0001})", "0.0075", true}, Case{R"({"multipleOf": 0.0001})", "0.00751", false},
        Case{R"({"multipleOf": 0.01})", "19.99", true}, Case{R"({"multipleOf": 0.1})", "1e-1", true},
        Case{R"({"multipleOf": 3})", "1e400", false}, Case{R"({"multipleOf": 0.5})", "1e308", true},
        Case{R"({"multipleOf": 1e-300})", "7e-299", true},
        Case{R"({"multipleOf": 123456789012345678901234567890})", "246913578024691357802469135780", true},
        Case{R"({"multipleOf": 123456789012345678901234567890})", "246913578024691357802469135781", false},
        Case{R"({"maximum": 18446744073709551615})", "18446744073709551616", false},
        Case{R"({"maximum": 18446744073709551615})", "18446744073709551615.0", true},
        Case{R"({"exclusiveMinimum": 0})", "1e-400", true}, Case{R"({"exclusiveMinimum": 0})", "-0", false},
        Case{R"({"minimum": -1e400})", "-1e401", false},
        Case{R"({"type": "integer"})", "12345678910111213141516171819202122232425262728293031", true},
        Case{R"({"type": "integer"})", "1.0", true}, Case{R"({"type": "integer"})", "1e-2", false},
        Case{R"({"$schema": "http://json-schema.org/draft-04/schema#", "type": "integer"})", "1.0", false},
        Case{R"({"enum": [1]})", "1.0", true}, Case{R"({"const": 0})", "-0.0", true},
        Case{R"({"const": {"a": [10]}})", R"({"a": [1e1]})", true},
        Case{R"({"uniqueItems": true})", "[1, 1.00]", false},
        Case{R"({"uniqueItems": true})", "[1, 1.01, {\"a\": 1}, {\"a\": 1.0}]", false},
        Case{R"({"uniqueItems": true})", "[1, true, \"1\", [1], {\"1\": 1}]", true}));

// Patterns keep their ECMA-262 meaning.
INSTANTIATE_TEST_SUITE_P(
    EcmaPatterns, Validates,
    ::testing::Values(
        Case{R"({"pattern": "^\\d$"})", "\"\\u07c0\"", false},  // NKo digit zero
        Case{R"({"pattern": "^\\D$"})", "\"\\u07c0\"", true}, Case{R"({"pattern": "^\\w$"})", "\"\\u00e9\"", false},
        Case{R"({"pattern": "^\\W$"})", "\"\\u00e9\"", true}, Case{R"({"pattern": "^\\s$"})", "\"\\u00a0\"", true},
        Case{R"({"pattern": "^\\s$"})", "\"\\ufeff\"", true}, Case{R"({"pattern": "^\\s$"})", "\"\\u2029\"", true},
        Case{R"({"pattern": "^\\S$"})", "\"\\u3000\"", false}, Case{R"({"pattern": "^[\\s]$"})", "\"\\u3000\"", true},
        Case{R"({"pattern": "^[^\\s]$"})", "\"a\"", true}, Case{R"({"pattern": "^abc$"})", "\"abc\\n\"", false},
        Case{R"({"pattern": "^a.c$"})", "\"a\\nc\"", false}, Case{R"({"pattern": "^a.c$"})", "\"a\\u2028c\"", false},
        Case{R"({"pattern": "^a[^]c$"})", "\"a\\nc\"", true}, Case{R"({"pattern": "a[]"})", "\"a\"", false},
        Case{R"({"pattern": "^\\cC$"})", "\"\\u0003\"", true}, Case{R"({"pattern": "^\\v$"})", "\"\\u000b\"", true},
        Case{R"({"pattern": "^\\v$"})", "\"\\n\"", false}, Case{R"({"pattern": "^\\u00e9$"})", "\"\\u00e9\"", true},
        Case{R"({"pattern": "^\\ud83d\\udc32$"})", "\"\\ud83d\\udc32\"", true},
        Case{R"({"pattern": "^\\u{1F432}$"})", "\"\\ud83d\\udc32\"", true},
        Case{R"({"pattern": "^🐲*$"})", "\"🐲🐲\"", true}, Case{R"({"pattern": "^.$"})", "\"🐲\"", true},
        Case{R"({"pattern": "\\p{Letter}cole"})", "\"\\u00e9cole\"", true},
        Case{R"({"pattern": "^[[:alpha:]]+$"})", "\"a\"", false},
        Case{R"({"pattern": "^(?<x>a)\\k<x>$"})", "\"aa\"", true}, Case{R"({"pattern": "^(a)\\1$"})", "\"aa\"", true},
        Case{R"({"pattern": "^a{2}$"})", "\"aa\"", true}, Case{R"({"pattern": "^a{,2}$"})", "\"a{,2}\"", true},
        Case{R"({"patternProperties": {"^\\d+$": {"type": "integer"}}})", R"({"12": "x"})", false},
        Case{R"({"maxLength": 2})", "\"\\u00e9\\ud83d\\udc32\"", true},
        Case{R"({"minLength": 3})", "\"\\u00e9\\ud83d\\udc32\"", false}));

// Each row must be refused at compile time with the given code and a message that names the
// culprit. The code alone would not do, since many rows share invalid_schema or
// unsupported_pattern.
TEST(JsonSchemaCompile, RefusesBadSchemasWithTheReason) {
  struct Bad {
    const char* schema;
    js::SchemaError::Code code;
    // A substring of the message, not the whole of it, so wording around it may change freely.
    const char* in_message;
  };
  // Some rows turn on a small detail. In ^(a)\10$ there is one group, so \10 points at a group
  // that does not exist. The definition named unused is refused although nothing refers to it,
  // because the meta-schema check covers the whole document and not just the parts that get
  // compiled.
  const Bad cases[] = {
      {R"({"type": 5})", js::SchemaError::Code::invalid_schema, "\"type\""},
      {R"({"type": "text"})", js::SchemaError::Code::invalid_schema, "\"type\""},
      {R"({"minLength": -1})", js::SchemaError::Code::invalid_schema, "minLength"},
      {R"({"maxItems": 1.5})", js::SchemaError::Code::invalid_schema, "maxItems"},
      {R"({"multipleOf": 0})", js::SchemaError::Code::invalid_schema, "multipleOf"},
      {R"({"required": "a"})", js::SchemaError::Code::invalid_schema, "required"},
      {R"({"properties": {"a": 3}})", js::SchemaError::Code::invalid_schema, "schema"},
      {R"({"allOf": []})", js::SchemaError::Code::invalid_schema, "allOf"},
      {R"({"$ref": "other.json#/a"})", js::SchemaError::Code::unresolvable_reference, "\"other.json#/a\""},
      {R"({"$ref": "https://example.com/remote.json"})", js::SchemaError::Code::unresolvable_reference,
       "https://example.com/remote.json"},
      {R"({"$ref": "#/$defs/missing", "$defs": {}})", js::SchemaError::Code::unresolvable_reference, "missing"},
      {R"({"$ref": "#nowhere"})", js::SchemaError::Code::unresolvable_reference, "#nowhere"},
      {R"({"$ref": "#/$defs/a", "$defs": {"a": 5}})", js::SchemaError::Code::unresolvable_reference,
       "does not name a schema"},
      {R"({"$schema": "https://example.com/my-meta", "type": "string"})", js::SchemaError::Code::unknown_draft,
       "my-meta"},
      {R"({"pattern": "(?i)abc"})", js::SchemaError::Code::unsupported_pattern, "(?i)abc"},
      {R"({"pattern": "[\\S]"})", js::SchemaError::Code::unsupported_pattern, "\\S"},
      {R"({"pattern": "a++"})", js::SchemaError::Code::unsupported_pattern, "possessive"},
      {R"({"pattern": "\\a"})", js::SchemaError::Code::unsupported_pattern, "\\a"},
      {R"({"pattern": "\\01"})", js::SchemaError::Code::unsupported_pattern, "octal"},
      {R"({"pattern": "\\ud800"})", js::SchemaError::Code::unsupported_pattern, "surrogate"},
      {R"({"pattern": "^(a)\\10$"})", js::SchemaError::Code::unsupported_pattern, "non-existent"},
      {R"({"pattern": "(unclosed"})", js::SchemaError::Code::unsupported_pattern, "(unclosed"},
      {R"({"patternProperties": {"[a": {}}})", js::SchemaError::Code::unsupported_pattern, "[a"},
      {R"({"$schema": "http://json-schema.org/draft-04/schema#", "items": true})",
       js::SchemaError::Code::invalid_schema, "draft 4"},
      // What only the draft's meta-schema refuses, compiled or not.
      {R"({"$anchor": -10})", js::SchemaError::Code::invalid_schema, "meta-schema"},
      {R"({"$id": "https://example.com/s#part"})", js::SchemaError::Code::invalid_schema, "does not match"},
      {R"({"$schema": "http://json-schema.org/draft-04/schema#", "exclusiveMinimum": true})",
       js::SchemaError::Code::invalid_schema, "\"minimum\" is required"},
      {R"({"$defs": {"unused": {"type": 5}}})", js::SchemaError::Code::invalid_schema, "meta-schema"},
      {R"({"$schema": "http://json-schema.org/draft-07/schema#", "definitions": {"a": {"minLength": -1}}})",
       js::SchemaError::Code::invalid_schema, "draft7 meta-schema"},
      {R"({"$schema": "https://json-schema.org/draft/2019-09/schema", "$anchor": "1a"})",
       js::SchemaError::Code::invalid_schema, "draft2019-09 meta-schema"},
      // An embedded resource of another draft is held to that draft's rules.
      {R"({"$defs": {"old": {"$schema": "http://json-schema.org/draft-04/schema#", "id": "https://example.com/old",
          "maximum": 1, "exclusiveMaximum": 2}}})",
       js::SchemaError::Code::invalid_schema, "draft4 meta-schema"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.schema);
    // The compile helper is avoided here, as it would count the wanted refusal as a failure.
    auto s = js::Schema::compile(j(c.schema));
    // Reading error() from a result that holds a schema is not allowed, so the test has to stop
    // here; the rows after a wrongly accepted schema are then not tried.
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().code(), c.code) << s.error().to_string();
    EXPECT_NE(s.error().message().find(c.in_message), std::string::npos) << s.error().to_string();
  }
}

// The same kind of reference at the root is refused as unresolvable in the table above. Here it
// sits in a definition that the root never refers to, and it is well formed, so the meta-schema
// has no objection either.
TEST(JsonSchemaCompile, AnUnusedBrokenReferenceIsNotResolved) {
  // Definitions are compiled when something reaches them.
  EXPECT_TRUE(js::Schema::compile(j(R"({"$defs": {"a": {"$ref": "https://example.com/x"}}, "type": "string"})")));
}

TEST(JsonSchemaCompile, EmbeddedResourcesFollowTheirOwnDraftsMetaSchema) {
  // Tuple "items" is draft 7 and not 2020-12; boolean "exclusiveMinimum" is
  // draft 4 and not draft 7.
  const js::Schema s = compile(R"({"$ref": "https://example.com/old",
    "$defs": {"old": {"$schema": "http://json-schema.org/draft-07/schema#", "$id": "https://example.com/old",
      "items": [{"type": "string"}], "definitions": {"older": {
        "$schema": "http://json-schema.org/draft-04/schema#", "id": "https://example.com/older",
        "minimum": 0, "exclusiveMinimum": true}}}}})");
  // The tuple constrains position 0 only. The 1 at position 1 lies past its end, and with no
  // additionalItems it is accepted.
  EXPECT_TRUE(s.is_valid(j(R"(["a", 1])")));
  // The same 1 at position 0 meets the string subschema and fails, which shows that the reference
  // is followed and the draft 7 meaning of items is applied.
  EXPECT_FALSE(s.is_valid(j("[1]")));
}

// One validation must go on past the first error. The instance breaks six rules: c is missing, a
// is not a string, b is 4 against a maximum of 3, the list holds 2 and 5 against a maximum of 1,
// and zz is not declared. The 0 in the list is fine and adds no entry.
TEST(JsonSchemaValidate, ReportsEveryErrorWithItsLocations) {
  const js::Schema s = compile(R"({
    "type": "object",
    "required": ["c"],
    "properties": {
      "a": {"type": "string"},
      "b": {"$ref": "#/$defs/small"},
      "list": {"items": {"maximum": 1}}
    },
    "additionalProperties": false,
    "$defs": {"small": {"maximum": 3}}
  })");
  const auto errors = s.validate(j(R"({"a": 1, "b": 4, "list": [0, 2, 5], "zz": null})"));
  // Stops on a wrong count, since the loop indexes expected by the position in errors, and the
  // checks after it read entries 0, 1 and 5.
  ASSERT_EQ(errors.size(), 6u);
  // The keyword path records the route taken, including $ref, while the schema path names where
  // the keyword is written. They differ only for /b: /properties/b/$ref/maximum is the route and
  // #/$defs/small/maximum the place.
  struct Expected {
    const char* instance;
    const char* keyword;
    const char* schema;
  };
  const Expected expected[] = {
      {"", "/required", "#/required"},
      {"/a", "/properties/a/type", "#/properties/a/type"},
      {"/b", "/properties/b/$ref/maximum", "#/$defs/small/maximum"},
      {"/list/1", "/properties/list/items/maximum", "#/properties/list/items/maximum"},
      {"/list/2", "/properties/list/items/maximum", "#/properties/list/items/maximum"},
      {"/zz", "/additionalProperties", "#/additionalProperties"},
  };
  // Compared by position, so the order of the errors is part of what is tested, not only their
  // content.
  for (std::size_t i = 0; i < errors.size(); ++i) {
    SCOPED_TRACE(errors[i].to_string());
    EXPECT_EQ(errors[i].instance_location, expected[i].instance);
    EXPECT_EQ(errors[i].keyword_location, expected[i].keyword);
    EXPECT_EQ(errors[i].schema_location, expected[i].schema);
  }
  EXPECT_EQ(errors[0].message, "\"c\" is a required property");
  // The text form is the instance location, a colon and a space, then the message.
  EXPECT_EQ(errors[1].to_string(), "/a: 1 is not of type \"string\"");
  EXPECT_EQ(errors[5].message, "additional property \"zz\" is not allowed");
}

// JSON Pointer writes ~ as ~0 and / as ~1, so the key a/b~c becomes a~1b~0c. Escaping ~ must come
// before /, or the ~ of a fresh ~1 would be escaped again. Both locations pass through the key and
// need it.
TEST(JsonSchemaValidate, PointerTokensAreEscaped) {
  const js::Schema s = compile(R"({"properties": {"a/b~c": {"type": "string"}}})");
  const auto errors = s.validate(j(R"({"a/b~c": 1})"));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].instance_location, "/a~1b~0c");
  EXPECT_EQ(errors[0].keyword_location, "/properties/a~1b~0c/type");
}

// For 3 both anyOf branches fail, yet the result is one error at /anyOf and none from inside the
// branches. The not fails because 3 is an integer, which gives the second error.
TEST(JsonSchemaValidate, CombinatorsReportOneErrorOfTheirOwn) {
  const js::Schema s = compile(R"({"anyOf": [{"type": "string"}, {"minimum": 10}], "not": {"type": "integer"}})");
  const auto errors = s.validate(j("3"));
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].keyword_location, "/anyOf");
  EXPECT_EQ(errors[1].keyword_location, "/not");
  // The opposite failure: 3 is an integer and is at least 0, so both branches match and oneOf must
  // complain about too many matches rather than none.
  const js::Schema one = compile(R"({"oneOf": [{"type": "integer"}, {"minimum": 0}]})");
  const auto both = one.validate(j("3"));
  ASSERT_EQ(both.size(), 1u);
  EXPECT_NE(both[0].message.find("more than one"), std::string::npos);
}

// The offending value is quoted in the message, so without shortening, this one would run to over
// 1000 characters.
TEST(JsonSchemaValidate, LongValuesAreShortenedInMessages) {
  const js::Schema s = compile(R"({"type": "integer"})");
  const auto errors = s.validate(Value(std::string(1000, 'x')));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_LT(errors[0].message.size(), 150u);
}

// Each pair of checks uses a keyword whose meaning depends on the draft, so the verdict shows
// which rules were applied. With a maximum of 3 made exclusive, 3 itself fails and 2.99 passes.
TEST(JsonSchemaDrafts, SchemaKeywordOrDefaultChoosesTheRules) {
  // Draft 4's boolean exclusiveMaximum.
  const js::Schema d4 =
      compile(R"({"$schema": "http://json-schema.org/draft-04/schema#", "maximum": 3, "exclusiveMaximum": true})");
  EXPECT_EQ(d4.draft(), js::Draft::draft4);
  EXPECT_FALSE(d4.is_valid(j("3")));
  EXPECT_TRUE(d4.is_valid(j("2.99")));
  // prefixItems means nothing before 2020-12.
  const char* tuple = R"({"prefixItems": [{"type": "string"}]})";
  // Compiled with default options, so this also pins the default draft to one that knows
  // prefixItems.
  EXPECT_FALSE(compile(tuple).is_valid(j("[1]")));
  js::CompileOptions draft7;
  draft7.default_draft = js::Draft::draft7;
  // The same text under draft 7 ignores the unknown keyword, so the number is accepted.
  EXPECT_TRUE(compile(tuple, draft7).is_valid(j("[1]")));
  // $schema beats the default.
  EXPECT_EQ(compile(R"({"$schema": "https://json-schema.org/draft/2019-09/schema"})", draft7).draft(),
            js::Draft::draft2019_09);
  // Up to draft 7, "$ref" hides its siblings.
  EXPECT_TRUE(
      compile(R"({"$ref": "#/definitions/a", "type": "string", "definitions": {"a": {}}})", draft7).is_valid(j("1")));
  // Under the default draft the type next to the reference still applies and refuses 1, although
  // the referenced definition is empty and accepts anything.
  EXPECT_FALSE(compile(R"({"$ref": "#/$defs/a", "type": "string", "$defs": {"a": {}}})").is_valid(j("1")));
}

TEST(JsonSchemaReferences, RegisteredResourcesResolveWithoutFetching) {
  // The registered document carries no $id, so the URI given with it is what references must
  // match.
  js::CompileOptions options;
  options.resources.push_back({"https://schemas.example/common.json", j(R"({
    "$defs": {"id": {"type": "string", "pattern": "^[a-f0-9]{8}$"}, "named": {"$anchor": "named", "required": ["name"]}}
  })")});
  const js::Schema s = compile(R"({
    "$id": "https://schemas.example/envelope.json",
    "properties": {"id": {"$ref": "common.json#/$defs/id"}},
    "allOf": [{"$ref": "https://schemas.example/common.json#named"}]
  })",
                               options);
  EXPECT_TRUE(s.is_valid(j(R"({"id": "0a1b2c3d", "name": "x"})")));
  // The string nope is not eight hexadecimal digits, and name is missing, hence two errors.
  const auto errors = s.validate(j(R"({"id": "nope"})"));
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].schema_location, "https://schemas.example/common.json#/$defs/id/pattern");
  // The target was reached through the anchor named, but the location is still given as a pointer
  // from the root of its resource.
  EXPECT_EQ(errors[1].schema_location, "https://schemas.example/common.json#/$defs/named/required");
}

TEST(JsonSchemaReferences, MetaSchemasAreBuiltIn) {
  struct Meta {
    const char* uri;
    js::Draft draft;
  };
  const Meta metas[] = {
      {"http://json-schema.org/draft-04/schema#", js::Draft::draft4},
      {"http://json-schema.org/draft-06/schema#", js::Draft::draft6},
      {"http://json-schema.org/draft-07/schema#", js::Draft::draft7},
      {"https://json-schema.org/draft/2019-09/schema", js::Draft::draft2019_09},
      {"https://json-schema.org/draft/2020-12/schema", js::Draft::draft2020_12},
  };
  for (const Meta& m : metas) {
    SCOPED_TRACE(m.uri);
    js::CompileOptions options;
    // The wrapper schema has no $schema of its own, so this makes it follow the same draft as the
    // meta-schema it refers to.
    options.default_draft = m.draft;
    // Nothing is added to options.resources, so the reference resolves only if the library brings
    // the meta-schema along.
    const js::Schema meta = compile(std::string(R"({"$ref": ")") + m.uri + "\"}", options);
    EXPECT_TRUE(meta.is_valid(j(R"({"type": "string", "properties": {"a": {"minimum": 1}}})")));
    EXPECT_FALSE(meta.is_valid(j(R"({"type": 5})")));
    // The bad minLength is one level down, so it is caught only when the meta-schema is applied
    // again to the nested subschema.
    EXPECT_FALSE(meta.is_valid(j(R"({"properties": {"a": {"minLength": -1}}})")));
    EXPECT_FALSE(meta.is_valid(j(R"({"required": "a"})")));
  }
}

// Each of these schemas comes back to itself while still looking at the same instance value, so
// following it would never end. They compile without error; the cycle is met during validation and
// must make the instance invalid, not let it pass.
TEST(JsonSchemaLimits, ReferenceCyclesWithoutProgressAreErrors) {
  const char* cycles[] = {
      R"({"$ref": "#"})",
      R"({"$defs": {"a": {"$ref": "#/$defs/b"}, "b": {"allOf": [{"$ref": "#/$defs/a"}]}}, "$ref": "#/$defs/a"})",
      R"({"$dynamicAnchor": "x", "allOf": [{"$dynamicRef": "#x"}]})",
  };
  for (const char* schema : cycles) {
    SCOPED_TRACE(schema);
    const js::Schema s = compile(schema);
    EXPECT_FALSE(s.is_valid(j("{}")));
    const auto errors = s.validate(j("{}"));
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(errors.back().message.find("cycle"), std::string::npos) << errors.back().to_string();
  }
  // A recursive schema that moves into the instance is fine.
  const js::Schema tree = compile(R"({"type": "array", "items": {"$ref": "#"}})");
  // Each trip round this reference goes one array deeper, so it ends at the empty arrays. In the
  // next check it reaches the 1, which is not an array.
  EXPECT_TRUE(tree.is_valid(j("[[[]], [[[]]]]")));
  EXPECT_FALSE(tree.is_valid(j("[[[1]]]")));
}

// Covers two separate bounds: one on how deep an evaluation goes, set by an option, and one on how
// deep a schema may nest when compiled.
TEST(JsonSchemaLimits, DeepInstancesAndSchemasStopAtTheirBounds) {
  Value deep = Value(common::json::Array{});
  // The new array is built in full from the moved value before it is assigned back. With the empty
  // array at the start this makes 201 nested arrays, well past the limit of 100 set below.
  for (int i = 0; i < 200; ++i) deep = Value(common::json::Array{std::move(deep)});
  js::CompileOptions options;
  options.max_evaluation_depth = 100;
  const js::Schema s = compile(R"({"items": {"$ref": "#"}})", options);
  const auto errors = s.validate(deep);
  // Running into the bound adds a single error, not one for each level left.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].message.find("deeper than 100"), std::string::npos);
  // The default bound must leave room for the same instance, so the failure above comes from the
  // lowered option alone.
  EXPECT_TRUE(compile(R"({"items": {"$ref": "#"}})").is_valid(deep));

  Value schema(true);
  for (int i = 0; i < 600; ++i) schema = Value(common::json::Object{{"not", std::move(schema)}});
  auto refused = js::Schema::compile(schema);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), js::SchemaError::Code::too_deep);
}

// Arrays nested `depth` deep, with `leaf` innermost.
Value nested_arrays(int depth, Value leaf) {
  // This first array already counts as one level, which is why the loop starts at 1. An array
  // passed as the leaf adds its own level: depth 100 with an empty array gives 101 nested arrays.
  Value v = Value(common::json::Array{std::move(leaf)});
  for (int i = 1; i < depth; ++i) v = Value(common::json::Array{std::move(v)});
  return v;
}

// Schemas whose references reach one subschema along many paths, and
// patterns that backtrack on every key: a validation finishes (quickly) with
// the right result or with an error naming the budget it exhausted.
TEST(JsonSchemaLimits, TotalWorkOfOneValidationIsBounded) {
  // The root is applied twice to each item, so without remembered results the work doubles per
  // level, to about 2^100 for the 100-deep instances below.
  const char* two_paths = R"({"allOf": [{"items": {"$ref": "#"}}, {"items": {"$ref": "#"}}]})";
  const char* two_paths_typed =
      R"({"type": ["array", "null"], "allOf": [{"items": {"$ref": "#"}}, {"items": {"$ref": "#"}}]})";
  // A key is 30 letters a, then b and a number. The b makes ^(a+)+$ fail, but a backtracking
  // matcher may first try the 2^29 ways to split the run of a's. The number keeps the 200 names
  // distinct.
  std::string keys = "{";
  for (int i = 0; i < 200; ++i) keys += fmt::format("{}\"{}b{}\": 1", i ? "," : "", std::string(30, 'a'), i);
  keys += "}";
  // Definitions that each apply the next one twice, under unevaluatedItems
  // (what marks evaluated items is not remembered): 2^30 evaluations.
  std::string doubling = R"({"unevaluatedItems": false, "$ref": "#/$defs/d0", "$defs": {)";
  // Writes d0 to d29, each pointing twice at the next. Doubled braces are fmt's escape for a
  // single one, and each definition ends in a comma, so another entry has to follow the loop.
  for (int i = 0; i < 30; ++i)
    doubling +=
        fmt::format(R"("d{}": {{"allOf": [{{"$ref": "#/$defs/d{}"}}, {{"$ref": "#/$defs/d{}"}}]}},)", i, i + 1, i + 1);
  // Takes up the comma left by the loop and closes both $defs and the schema. It also marks item 0
  // as evaluated, so [1] breaks no rule and can fail only by exhausting the budget.
  doubling += R"("d30": {"prefixItems": [true]}}})";
  struct Bounded {
    const char* schema;
    Value instance;
    bool valid;
    // Not looked at for valid rows, which leave it empty.
    const char* last_error;  // in the last error's message
  };
  const Bounded cases[] = {
      // Remembered per (target, value): linear, whatever the depth.
      {two_paths, nested_arrays(100, Value(common::json::Array{})), true, ""},
      {R"({"$dynamicAnchor": "n", "allOf": [{"items": {"$dynamicRef": "#n"}}, {"items": {"$dynamicRef": "#n"}}]})",
       nested_arrays(100, Value(common::json::Array{})), true, ""},
      // A failing leaf reached along 2^100 paths: errors are capped.
      {two_paths_typed, nested_arrays(100, Value(5)), false, "validation stopped after 100 errors"},
      {doubling.c_str(), j("[1]"), false, "more than 1000000 schema evaluations"},
      // Every key backtracks to the per-match limit: the step budget ends it.
      {R"({"patternProperties": {"^(a+)+$": true}})", j(keys), false, "more than 100000000 matching steps"},
  };
  for (const Bounded& c : cases) {
    SCOPED_TRACE(c.schema);
    const js::Schema s = compile(c.schema);
    EXPECT_EQ(s.is_valid(c.instance), c.valid);
    const auto errors = s.validate(c.instance);
    EXPECT_EQ(errors.empty(), c.valid);
    if (c.valid) continue;
    ASSERT_FALSE(errors.empty());
    // At most 100 errors plus the closing entry that says validation stopped.
    EXPECT_LE(errors.size(), 101u);
    EXPECT_NE(errors.back().message.find(c.last_error), std::string::npos) << errors.back().to_string();
  }
}

// The bad instance has February 30, an octet of 256, a malformed UUID and an address without an at
// sign: four errors. The unknown format made-up never counts, even when formats are asserted. The
// good instance sits on the edges, with February 29 of a leap year and a leap second at 23:59:60.
TEST(JsonSchemaFormats, AnnotationByDefaultAssertionOnRequest) {
  const char* schema = R"({"properties": {
    "when": {"format": "date-time"}, "ip": {"format": "ipv4"}, "id": {"format": "uuid"},
    "mail": {"format": "email"}, "other": {"format": "made-up"}}})";
  const Value bad = j(R"({"when": "2024-02-30T10:00:00Z", "ip": "256.1.1.1", "id": "xyz",
                          "mail": "no-at-sign", "other": "anything"})");
  const Value good = j(R"({"when": "2024-02-29T23:59:60Z", "ip": "10.0.0.1",
                           "id": "123e4567-e89b-12d3-a456-426614174000", "mail": "a@b.example"})");
  EXPECT_TRUE(compile(schema).is_valid(bad));
  js::CompileOptions options;
  options.assert_formats = true;
  const js::Schema asserting = compile(schema, options);
  EXPECT_EQ(asserting.validate(bad).size(), 4u);
  EXPECT_TRUE(asserting.is_valid(good));
}

TEST(JsonSchemaConcurrency, OneSchemaValidatesOnManyThreads) {
  const js::Schema s = compile(R"({"type": "object", "patternProperties": {"^x-\\w+$": {"multipleOf": 0.01}},
                                   "properties": {"n": {"pattern": "^\\s*\\d+$"}}})");
  const Value good = j(R"({"x-a": 1.25, "n": " 42"})");
  const Value bad = j(R"({"x-a": 1.255, "n": "4a"})");
  // Threads only count mismatches; the one GoogleTest check on the total runs on the main thread
  // once they are done.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        // Two errors are expected for the bad instance: 1.255 is not a multiple of 0.01, and 4a is
        // not made of digits only.
        if (!s.is_valid(good) || s.validate(bad).size() != 2) ++wrong;
      }
    });
  }
  // Needed before the count is read, and before the locals that the threads use by reference go
  // away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// How an envelope check uses the validator: compile with the schema's own
// draft, list every violation, and turn a compile failure into one entry.
std::vector<std::string> violations(const Value& schema, const Value& instance) {
  // Returns an empty list for a valid instance. A schema that does not compile gives exactly one
  // entry, told apart from real violations by its prefix.
  auto compiled = js::Schema::compile(schema);
  if (!compiled) return {"schema compile error: " + compiled.error().to_string()};
  std::vector<std::string> out;
  for (const auto& e : compiled->validate(instance)) out.push_back(e.to_string());
  return out;
}

TEST(JsonSchemaUse, EnvelopeViolationsAreListedOnePerError) {
  const auto bad_schema = violations(j(R"({"type": 5})"), j("{}"));
  ASSERT_EQ(bad_schema.size(), 1u);
  // With a start position of 0, rfind can match only at the beginning, so this tests for the
  // prefix.
  EXPECT_EQ(bad_schema[0].rfind("schema compile error: ", 0), 0u);
  const Value schema = j(R"({"$schema": "http://json-schema.org/draft-07/schema#",
    "properties": {"score": {"type": "number", "maximum": 1}, "dimension": {"type": "string"}},
    "required": ["dimension"]})");
  EXPECT_TRUE(violations(schema, j(R"({"dimension": "quality", "score": 0.5})")).empty());
  EXPECT_EQ(violations(schema, j(R"({"score": 2})")).size(), 2u);
}

}  // namespace json_schema_test

namespace json_schema_test {

// The two equal branches give 2^64 ways to match 64 letters a, and the final b defeats each one.
// Giving up on the match must be reported as one error at the pattern, because treating it as a
// match would let the value through.
TEST(JsonSchemaPatterns, RunawayBacktrackingOrBadUtf8IsAnErrorNotAPass) {
  const js::Schema s = compile(R"({"pattern": "^(a|a)*$"})");
  const Value runaway(std::string(64, 'a') + "b");
  EXPECT_FALSE(s.is_valid(runaway));
  const auto errors = s.validate(runaway);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].keyword_location, "/pattern");
  // A string value built in memory may hold bytes that are not UTF-8.
  const js::Schema any = compile(R"({"pattern": "x"})");
  // The pattern would match the leading x, so the value fails only because the byte after it is
  // not valid UTF-8.
  EXPECT_FALSE(any.is_valid(Value(std::string("x\xff"))));
}

}  // namespace json_schema_test

// The internal pieces with rules of their own: URI resolution and decimals.
#include "json_schema/decimal.hpp"
#include "json_schema/uri.hpp"

namespace json_schema_test {

namespace detail = common::json_schema::detail;

// The base has the path /b/c/d;p and the query q. A relative path replaces what follows the last
// slash, so ../g becomes /b/c/../g and then /b/g. Surplus .. segments are dropped at the root, as
// ../../../g shows.
TEST(JsonSchemaUri, ResolvesReferencesAsRfc3986Does) {
  // The reference resolution examples of RFC 3986, section 5.4.
  const char* base = "http://a/b/c/d;p?q";
  const std::pair<const char*, const char*> cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {";x", "http://a/b/c/;x"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/../y", "http://a/b/c/y"},
  };
  for (const auto& [reference, expected] : cases)
    EXPECT_EQ(detail::resolve_uri(base, reference), expected) << reference;
  // Identifiers without a hierarchy keep their fragments apart.
  EXPECT_EQ(detail::resolve_uri("urn:uuid:deadbeef-1234", "#/$defs/a"), "urn:uuid:deadbeef-1234#/$defs/a");
  // With no base to resolve against, the reference comes back unchanged.
  EXPECT_EQ(detail::resolve_uri("", "item.json"), "item.json");
  // The fragment is percent-decoded exactly once: %25b becomes %b and is not decoded further. The
  // ~1 stays, as undoing it here would turn one pointer token, c/d, into two.
  const auto split = detail::split_fragment("http://x/y#/a%25b/c~1d");
  EXPECT_EQ(split.resource, "http://x/y");
  EXPECT_EQ(split.fragment, "/a%b/c~1d");
}

// Parsing brings a number to one normal form: -1.2300e2 is -123, held as the digits 123 without
// trailing zeros and the exponent 0. Equal values therefore have equal fields, however they were
// written.
TEST(JsonSchemaDecimal, ParsesAndComparesExactly) {
  const auto d = detail::Decimal::parse("-1.2300e2");
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->negative);
  EXPECT_EQ(d->digits, "123");
  EXPECT_EQ(d->exponent, 0);
  // Leading zeros and a bare decimal point are not valid JSON numbers, so they are refused, not
  // repaired.
  EXPECT_FALSE(detail::Decimal::parse("01"));
  EXPECT_FALSE(detail::Decimal::parse("1."));
  // Zero loses its sign and its extra digits, which is what lets -0.0 match a const of 0.
  EXPECT_EQ(*detail::Decimal::parse("-0.000"), detail::Decimal{});
  // The list holds values that doubles would merge: 1e-400 would become 0, and
  // 1.0000000000000000001 would become 1.
  const char* ascending[] = {"-1e400", "-2",   "-1.5", "-1e-400", "0", "1e-400", "0.1", "1", "1.0000000000000000001",
                             "2e0",    "1e400"};
  // Only neighbours are compared, each pair in both directions, so a new entry has to go in at its
  // sorted place.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    const auto a = *detail::Decimal::parse(ascending[i]);
    const auto b = *detail::Decimal::parse(ascending[i + 1]);
    EXPECT_EQ(detail::compare(a, b), -1) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_EQ(detail::compare(b, a), 1);
    EXPECT_EQ(detail::compare(a, a), 0);
  }
  // Exponents far past any double still order correctly.
  EXPECT_EQ(detail::compare(*detail::Decimal::parse("1e99999999999999999999"), *detail::Decimal::parse("9e400")), 1);
}

}  // namespace json_schema_test
