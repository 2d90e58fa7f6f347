// JSON Schema validation of an attestation-envelope-shaped document: compile
// cost, validation of a valid and of an invalid envelope, and a schema checked
// against the 2020-12 meta-schema (dynamic references, unevaluated keywords).

#include <benchmark/benchmark.h>

#include <string>

#include "common/json.hpp"
#include "common/json_schema.hpp"

namespace {

namespace js = common::json_schema;
using common::json::Value;

// additionalProperties is false, so a member added to envelope() must be listed here too, or the
// valid document stops being valid. The raw string ends at the first closing parenthesis directly
// followed by a quote: a pattern ending in a group needs something after it, as the $ here, or a
// custom delimiter.
constexpr const char* kSchema = R"({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "type": "object",
  "required": ["attestation_type", "dimension", "score", "subject_key_ids", "evidence"],
  "properties": {
    "attestation_type": {"enum": ["scores", "withdraws", "endorses"]},
    "dimension": {"type": "string", "pattern": "^[a-z_]+(:[a-z0-9_]+)*(:v[0-9]+)?$"},
    "score": {"type": "number", "minimum": 0, "maximum": 1, "multipleOf": 0.0001},
    "subject_key_ids": {"type": "array", "items": {"$ref": "#/$defs/key_id"}, "minItems": 1, "uniqueItems": true},
    "evidence": {
      "type": "array",
      "items": {
        "type": "object",
        "properties": {"kind": {"type": "string"}, "uri": {"type": "string", "maxLength": 2048}, "weight": {"type": "number"}},
        "required": ["kind"],
        "unevaluatedProperties": false
      }
    },
    "cohort_scope": {"enum": ["self", "family", "community", "affiliations", "species", "biosphere", "federation"]}
  },
  "additionalProperties": false,
  "$defs": {"key_id": {"type": "string", "pattern": "^[0-9a-f]{64}$"}}
})";

// Builds the same envelope either way, with 8 keys and 16 evidence items. The invalid one differs
// in three places: one key too many, one unknown evidence member and the score.
Value envelope(bool valid) {
  std::string key(64, 'a');
  common::json::Array keys;
  for (int i = 0; i < 8; ++i) {
    // Changing the first character keeps the keys distinct, as uniqueItems demands, and still 64
    // hex digits: i = 3 gives a 3 followed by 63 times a. This works for i up to 9.
    key[0] = static_cast<char>('0' + i);
    keys.emplace_back(key);
  }
  // Breaks the key_id pattern, being neither 64 characters long nor all hex digits.
  if (!valid) keys.emplace_back("not-a-key");
  common::json::Array evidence;
  for (int i = 0; i < 16; ++i) {
    common::json::Object e{{"kind", "observation"},
                           {"uri", "https://example.org/e/" + std::to_string(i)},
                           {"weight", Value::number("0.25")}};
    // Only the fourth item gets a member its schema doesn't name, which unevaluatedProperties:
    // false refuses.
    if (!valid && i == 3) e.insert_or_assign("extra", true);
    evidence.emplace_back(std::move(e));
  }
  // The score is tested by multipleOf 0.0001: 0.0075 is 75 steps and passes, 0.00755 is 75.5 steps
  // and fails. Both lie between 0 and 1, so the limits don't decide it.
  return Value(common::json::Object{{"attestation_type", "scores"},
                                    {"dimension", "quality:coding:v1"},
                                    {"score", Value::number(valid ? "0.0075" : "0.00755")},
                                    {"subject_key_ids", std::move(keys)},
                                    {"evidence", std::move(evidence)},
                                    {"cohort_scope", "self"}});
}

void BM_Compile(benchmark::State& state) {
  const Value schema = *common::json::parse(kSchema);
  // The schema text is parsed beforehand; an iteration covers compiling and destroying the
  // compiled schema.
  for (auto _ : state) benchmark::DoNotOptimize(js::Schema::compile(schema));
}
BENCHMARK(BM_Compile);

void BM_IsValid(benchmark::State& state) {
  const js::Schema schema = *js::Schema::compile(*common::json::parse(kSchema));
  const Value doc = envelope(true);
  // Asks just for yes or no. BM_ValidateValid runs validate() on an equal document, so the two
  // times show what the fuller call costs.
  for (auto _ : state) benchmark::DoNotOptimize(schema.is_valid(doc));
}
BENCHMARK(BM_IsValid);

void BM_ValidateValid(benchmark::State& state) {
  const js::Schema schema = *js::Schema::compile(*common::json::parse(kSchema));
  const Value doc = envelope(true);
  for (auto _ : state) benchmark::DoNotOptimize(schema.validate(doc));
}
BENCHMARK(BM_ValidateValid);

void BM_ValidateInvalid(benchmark::State& state) {
  const js::Schema schema = *js::Schema::compile(*common::json::parse(kSchema));
  const Value doc = envelope(false);
  for (auto _ : state) benchmark::DoNotOptimize(schema.validate(doc));
}
BENCHMARK(BM_ValidateInvalid);

void BM_MetaSchemaCheck(benchmark::State& state) {
  // The wrapper schema holds nothing but a reference to the meta-schema, which compile() has to
  // resolve from its URI. The roles then shift: kSchema, compiled elsewhere, is here the plain
  // document being checked.
  const js::Schema meta =
      *js::Schema::compile(*common::json::parse(R"({"$ref": "https://json-schema.org/draft/2020-12/schema"})"));
  const Value schema = *common::json::parse(kSchema);
  for (auto _ : state) benchmark::DoNotOptimize(meta.is_valid(schema));
}
BENCHMARK(BM_MetaSchemaCheck);

}  // namespace
