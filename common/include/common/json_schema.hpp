#pragma once

// A JSON Schema validator over the common JSON model (common/json.hpp), for
// drafts 4, 6, 7, 2019-09 and 2020-12. A schema is compiled once into an
// immutable Schema, which then validates any number of instances and reports
// every error it finds, not just the first.
//
//   auto schema = json_schema::Schema::compile(schema_value);   // Result<Schema, SchemaError>
//   if (!schema) return fail(schema.error().to_string());
//   for (const json_schema::ValidationError& e : schema->validate(instance))
//     log(e.to_string());   // "/items/0: 5 is not of type \"string\""
//
// Drafts. The draft is the one the schema's "$schema" names; a schema without
// "$schema" uses CompileOptions::default_draft. An embedded schema resource
// (one with its own "$id") may name another draft for its subtree.
//
// References. "$ref", "$dynamicRef" and "$recursiveRef" resolve only against
// documents the compiler knows: the schema itself, the resources given in
// CompileOptions::resources (registered under their URIs), and the draft
// meta-schemas, which are built in. Nothing is ever fetched: a reference to
// anything else is a compile error (SchemaError::Code::unresolvable_reference)
// naming the reference.
//
// Numbers are compared by their exact decimal value (the JSON model keeps the
// text): 1 and 1.0 are equal, and multipleOf is exact ("0.0075" is a multiple
// of "0.0001"). Strings are measured in Unicode code points. Patterns follow
// the ECMA-262 dialect (\d and \w are ASCII, \s is Unicode white space, "."
// stops at line terminators, "$" only at the end); a construct that cannot be
// matched with those meanings is a compile error rather than a silent change
// of meaning.
//
// "format" is an annotation unless CompileOptions::assert_formats is set; then
// the common formats (date-time, date, time, duration, email, hostname, ipv4,
// ipv6, uri, uri-reference, uuid, json-pointer, relative-json-pointer, regex)
// are checked and unknown formats are still accepted.
//
// Limits. Schemas are compiled without recursion on their references, so
// cyclic references compile; schema nesting deeper than
// CompileOptions::max_schema_depth is a compile error. During validation,
// nested evaluation deeper than CompileOptions::max_evaluation_depth, or a
// reference cycle that comes back to the same schema on the same instance
// value without consuming any of it, is reported as a validation error at the
// place where it happened; validation never overflows the stack or loops.
// Instances may come from peers, so one validation's total work is bounded
// too: the result of a reference target on an instance value is remembered
// (schemas whose references reach one subschema along many paths would
// otherwise take time exponential in the instance's depth), and the
// evaluations, the pattern-matching steps and the errors collected have
// budgets (CompileOptions). A validation that exhausts one stops there with
// a last error naming the budget, and the instance counts as invalid.
//
// A schema is checked against its draft's meta-schema as well, unreferenced
// definitions included; what the meta-schema refuses is a compile error
// (SchemaError::Code::invalid_schema).
//
// Ownership. compile() copies the schema and the registered resources; a
// Schema holds everything it needs and owns no reference to the caller's
// values. Copying a Schema is cheap: copies share the same compiled form.
// validate() reads the instance only during the call.
//
// Thread safety. A compiled Schema is immutable: any number of threads may
// call validate() / is_valid() on the same Schema (or on copies) at once
// without synchronisation.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "common/error_cases.hpp"
#include "common/json.hpp"

namespace common::json_schema {

enum class Draft : std::uint8_t { draft4, draft6, draft7, draft2019_09, draft2020_12 };

// "draft4", "draft6", "draft7", "draft2019-09", "draft2020-12".
std::string_view draft_name(Draft draft) noexcept;

// A schema document known under a URI, so that references to that URI (and
// to its fragments and embedded resources) resolve to it.
struct Resource {
  std::string uri;  // absolute; a trailing empty fragment ("#") is ignored
  json::Value document;
};

struct CompileOptions {
  // The draft of a schema that names none in "$schema".
  Draft default_draft = Draft::draft2020_12;
  // Base URI of the schema when it has no "$id" of its own (may be empty).
  std::string base_uri;
  // Further documents references may name. One without "$schema" follows
  // the draft of the schema being compiled.
  std::vector<Resource> resources;
  // Check "format" values instead of treating them as annotations.
  bool assert_formats = false;
  // Nesting of schema objects deeper than this is refused at compile time.
  std::size_t max_schema_depth = 512;
  // Nested schema evaluations deeper than this stop validation of that
  // branch with an error. Each level takes up to about 2 KiB of stack, so the
  // default stays within 1 MiB; it covers a self-referencing schema over
  // instances nested as deep as the JSON reader accepts.
  std::size_t max_evaluation_depth = 512;
  // Budgets of one validate() / is_valid() call. Schema applications to an
  // instance value, remembered reference results not counted again.
  std::uint64_t max_evaluations = 1'000'000;
  // PCRE2 backtracking steps of all pattern matches together.
  std::uint64_t max_pattern_steps = 100'000'000;
  // One match that needs more steps than this fails on its own (an error
  // of that "pattern"), without ending the validation.
  std::uint32_t max_steps_per_match = 10'000'000;
  // Errors validate() collects; the one that would pass it ends the
  // validation with a last error saying so.
  std::size_t max_errors = 100;
};

// SchemaError's codes: each case's position in its list.
enum class SchemaErrorCode : std::uint8_t {
  invalid_schema,          // a keyword's value is not what the draft allows
  unresolvable_reference,  // a reference names no schema the compiler knows
  unknown_draft,           // "$schema" names no draft and no known meta-schema
  unsupported_pattern,     // a regular expression that cannot be translated or compiled
  too_deep,                // schema nesting over max_schema_depth
};

struct SchemaErrorCases {
  // What the keyword's value must be: "\"minLength\" must be a non-negative integer".
  struct InvalidSchema {
    static constexpr SchemaErrorCode kind = SchemaErrorCode::invalid_schema;
    std::string requirement;
    std::string message() const { return requirement; }
  };
  // "unresolvable reference \"other.json#/a\"", or, for a reference that
  // names something other than a schema, "reference \"#/$defs/a\" does not
  // name a schema".
  struct UnresolvableReference {
    static constexpr SchemaErrorCode kind = SchemaErrorCode::unresolvable_reference;
    std::string text;
    std::string message() const { return text; }
  };
  // "unknown meta-schema \"{meta_schema}\""
  struct UnknownDraft {
    static constexpr SchemaErrorCode kind = SchemaErrorCode::unknown_draft;
    std::string meta_schema;
    std::string message() const;
  };
  // "pattern \"{pattern}\" is not supported: {reason}"
  struct UnsupportedPattern {
    static constexpr SchemaErrorCode kind = SchemaErrorCode::unsupported_pattern;
    std::string pattern;
    std::string reason;
    std::string message() const;
  };
  // "schema nested deeper than {max_depth} levels"
  struct TooDeep {
    static constexpr SchemaErrorCode kind = SchemaErrorCode::too_deep;
    std::size_t max_depth = 0;
    std::string message() const;
  };
};

// Why a schema could not be compiled: one of the cases above, and where. The
// location is a field common to every case, shown by to_string().
class SchemaError : public SchemaErrorCases,
                    public ErrorCases<SchemaErrorCases::InvalidSchema, SchemaErrorCases::UnresolvableReference,
                                      SchemaErrorCases::UnknownDraft, SchemaErrorCases::UnsupportedPattern,
                                      SchemaErrorCases::TooDeep> {
 public:
  using Code = SchemaErrorCode;

  template <class Case>
  SchemaError(Case c, std::string schema_location)
      : ErrorCases(std::move(c)), schema_location_(std::move(schema_location)) {}

  Code code() const noexcept { return kind(); }
  // What is wrong, e.g. "unresolvable reference \"other.json#/a\"".
  std::string message() const;
  // Absolute URI of the faulty keyword (base URI "#" JSON pointer).
  const std::string& schema_location() const noexcept { return schema_location_; }
  // "{message} at {schema_location}".
  std::string to_string() const;

 private:
  std::string schema_location_;
};

// One reason an instance does not match.
struct ValidationError {
  // JSON pointer to the offending value in the instance ("" is the whole instance).
  std::string instance_location;
  // JSON pointer of the failing keyword along the evaluation path from the
  // schema root, references included ("/properties/a/$ref/type").
  std::string keyword_location;
  // Absolute URI of the failing keyword in the schema it belongs to
  // ("https://example.com/s#/$defs/a/type", or "#/..." without a base URI).
  std::string schema_location;
  std::string message;

  // "{instance_location}: {message}", or the bare message at the root.
  std::string to_string() const;

  friend bool operator==(const ValidationError&, const ValidationError&) = default;
};

class Schema {
 public:
  // Compiles `schema` (an object or a boolean). The schema and the resources
  // are copied; nothing of the caller's is referenced afterwards.
  static tl::expected<Schema, SchemaError> compile(const json::Value& schema, const CompileOptions& options = {});

  // Every error of `instance`, in evaluation order; empty when it is valid.
  std::vector<ValidationError> validate(const json::Value& instance) const;
  // Stops at the first error.
  bool is_valid(const json::Value& instance) const;

  // The draft of the root schema.
  Draft draft() const noexcept;

  struct Compiled;  // the compiled form (internal)

 private:
  explicit Schema(std::shared_ptr<const Compiled> compiled) : compiled_(std::move(compiled)) {}
  std::shared_ptr<const Compiled> compiled_;
};

}  // namespace common::json_schema
