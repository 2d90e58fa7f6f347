#pragma once

// The compiled form of a schema: a graph of Nodes, one per schema object
// reached from the root, whose references are plain pointers (cycles
// included). Everything here is written once by the compiler and only read
// afterwards.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/json_schema.hpp"
#include "json_schema/decimal.hpp"
#include "json_schema/formats.hpp"
#include "json_schema/regex.hpp"

namespace common::json_schema::detail {

enum TypeBit : std::uint8_t {
  kNull = 1,
  kBoolean = 2,
  kObject = 4,
  kArray = 8,
  kNumber = 16,
  kString = 32,
  kInteger = 64,
};

struct Node;

// A schema resource: the document root or a subschema with its own "$id".
struct ResourceInfo {
  std::string uri;  // absolute, without fragment
  const json::Value* root = nullptr;
  Draft draft = Draft::draft2020_12;
  bool recursive_anchor = false;  // "$recursiveAnchor": true at its root
  std::vector<std::pair<std::string, const json::Value*>> dynamic_anchors;
  // Filled once the nodes exist.
  const Node* root_node = nullptr;
  std::vector<std::pair<std::string, const Node*>> dynamic_anchor_nodes;

  const Node* dynamic_anchor(std::string_view name) const noexcept {
    for (const auto& [n, node] : dynamic_anchor_nodes)
      if (n == name) return node;
    return nullptr;
  }
};

struct NamedNode {
  std::string name;
  const Node* node = nullptr;
};

struct PatternNode {
  std::shared_ptr<const Regex> regex;
  const Node* node = nullptr;
};

struct RequiredGroup {
  std::string name;
  std::vector<std::string> required;
};

struct Bound {
  Decimal value;
  std::string text;  // as written, for messages
};

struct Node {
  const json::Value* source = nullptr;
  const ResourceInfo* resource = nullptr;
  std::string location;  // absolute URI of this schema: resource "#" pointer
  Draft draft = Draft::draft2020_12;
  bool is_boolean = false;
  bool boolean_value = true;
  // Collects evaluated items / properties for unevaluated* of its own.
  bool tracks_evaluation = false;

  // References.
  const Node* ref = nullptr;
  const Node* dynamic_ref = nullptr;  // static target of $dynamicRef
  std::string dynamic_anchor_name;    // set when the $dynamicRef resolves dynamically
  const Node* recursive_ref = nullptr;
  bool recursive_ref_dynamic = false;

  // Assertions.
  std::uint8_t types = 0;  // TypeBit mask; 0 = no "type"
  const json::Value* enum_values = nullptr;
  const json::Value* const_value = nullptr;
  std::optional<Bound> multiple_of, maximum, minimum, exclusive_maximum, exclusive_minimum;
  std::optional<std::uint64_t> max_length, min_length, max_items, min_items, max_properties, min_properties,
      max_contains, min_contains;
  std::shared_ptr<const Regex> pattern;
  bool unique_items = false;
  std::string format;
  FormatCheck format_check = nullptr;  // set only when formats are asserted

  // Arrays. prefix_items are matched by position ("items" as an array, or
  // "prefixItems"); rest_items applies to the items after them.
  std::vector<const Node*> prefix_items;
  std::string_view prefix_keyword;
  const Node* rest_items = nullptr;
  std::string_view rest_keyword;
  const Node* contains = nullptr;
  bool contains_marks_evaluated = false;
  const Node* unevaluated_items = nullptr;

  // Objects.
  std::vector<NamedNode> properties;  // sorted by name
  std::vector<PatternNode> pattern_properties;
  const Node* additional_properties = nullptr;
  std::vector<std::string> required;
  std::vector<RequiredGroup> dependent_required;
  std::string_view dependent_required_keyword;
  std::vector<NamedNode> dependent_schemas;
  std::string_view dependent_schemas_keyword;
  const Node* property_names = nullptr;
  const Node* unevaluated_properties = nullptr;

  // Logic.
  std::vector<const Node*> all_of, any_of, one_of;
  const Node* not_schema = nullptr;
  const Node* if_schema = nullptr;
  const Node* then_schema = nullptr;
  const Node* else_schema = nullptr;
};

}  // namespace common::json_schema::detail

namespace common::json_schema {

struct Schema::Compiled {
  std::deque<json::Value> documents;  // the schema and registered resources, owned
  std::deque<json::Value> metaschemas;
  std::deque<detail::ResourceInfo> resources;
  std::deque<detail::Node> nodes;
  const detail::Node* root = nullptr;
  Draft draft = Draft::draft2020_12;
  std::size_t max_evaluation_depth = 512;
  std::uint64_t max_evaluations = 1'000'000;
  std::uint64_t max_pattern_steps = 100'000'000;
  std::uint32_t max_steps_per_match = 10'000'000;
  std::size_t max_errors = 100;
};

}  // namespace common::json_schema
