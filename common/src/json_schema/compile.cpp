// Compiling a schema: index every schema resource and anchor of the known
// documents, then build one Node per schema object reached from the root,
// following references through a work queue rather than by recursion.

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>

#include "common/json_schema.hpp"
#include "json_schema/compiled.hpp"
#include "json_schema/metaschemas.hpp"
#include "json_schema/pointer.hpp"
#include "json_schema/uri.hpp"

namespace common::json_schema {

using detail::Node;
using detail::ResourceInfo;

namespace {

template <class T>
using Expected = tl::expected<T, SchemaError>;

// Drafts compare by enumerator value, so the enum has to list them from oldest to newest.
bool at_least(Draft d, Draft min) { return static_cast<int>(d) >= static_cast<int>(min); }
bool at_most(Draft d, Draft max) { return static_cast<int>(d) <= static_cast<int>(max); }

bool is_schema_value(const json::Value& v) { return v.is_object() || v.is_bool(); }

// Where a schema object sits: its resource and its pointer from that root.
struct Location {
  // The pointer is relative to the root of `resource`, not to the document, and starts afresh
  // where an embedded resource begins.
  ResourceInfo* resource = nullptr;
  std::string pointer;
  Draft draft = Draft::draft2020_12;
};

// run() copies the documents into the output, indexes them, then compiles nodes. Several maps are
// keyed by the address of a JSON value, and they hold raw pointers to resources and nodes, so the
// containers in `out` must not move their elements as they grow. The Compiler keeps references to
// `out` and the options, so both must outlive it.
class Compiler {
 public:
  Compiler(Schema::Compiled& out, const CompileOptions& options) : out_(out), options_(options) {}

  Expected<void> run(const json::Value& schema);

  // A schema document to check against its draft's meta-schema, and where
  // its errors are: the root, each registered resource, and each embedded
  // resource whose "$schema" names another draft than its surroundings.
  struct Checked {
    const json::Value* document;
    Draft draft;
    std::string location;  // "uri#"
  };
  // The documents given (root and registered resources).
  const std::vector<Checked>& given_documents() const noexcept { return given_; }
  // Embedded resources of another draft than their surroundings.
  const std::unordered_map<const json::Value*, Draft>& draft_changes() const noexcept { return draft_changes_; }
  std::string location_of_value(const json::Value* v) const;

 private:
  // Indexing.
  Expected<Draft> draft_of(const json::Value& document, Draft fallback, const std::string& where);
  ResourceInfo* add_resource(std::string uri, const json::Value* root, Draft draft);
  Expected<void> index(const json::Value& v, ResourceInfo* resource, std::string pointer, Draft draft,
                       std::size_t depth, bool document_root);
  ResourceInfo* find_resource(const std::string& uri);
  // Keyed by the root's address rather than the URI. A document registered under one URI whose
  // "$id" gives another has two ResourceInfo entries but one root, so its anchors are found
  // through either URI.
  std::string anchor_key(const ResourceInfo* r, std::string_view name) const {
    return fmt::format("{}#{}", static_cast<const void*>(r->root), name);
  }

  // Resolution.
  struct Target {
    // `fragment` keeps the anchor name or pointer that was used; `plain_name` tells compile_node
    // that an anchor was matched, the case in which a "$dynamicRef" can be dynamic.
    const json::Value* value = nullptr;
    std::string fragment;
    bool plain_name = false;
  };
  Expected<Target> resolve(std::string_view reference, const Location& from, const std::string& where);

  // Nodes.
  Node* node_for(const json::Value* v);
  Expected<void> compile_node(Node& n);
  // Draft 4 allows booleans only for additionalItems / additionalProperties.
  Expected<const Node*> child(const json::Value& v, const std::string& where, const Location& loc,
                              bool boolean_in_draft4 = false);
  SchemaError invalid(const std::string& where, std::string message) const {
    return SchemaError(SchemaError::InvalidSchema{std::move(message)}, where);
  }

  Schema::Compiled& out_;
  const CompileOptions& options_;
  // The maps here are filled with try_emplace, so the first entry for a key stays.
  std::unordered_map<std::string, ResourceInfo*> resources_;
  std::unordered_map<std::string, const json::Value*> anchors_;
  std::unordered_map<const json::Value*, Location> locations_;
  std::unordered_map<const json::Value*, Node*> nodes_;
  // Nodes created but not yet filled in, taken from the back.
  std::vector<Node*> queue_;
  std::vector<Checked> given_;
  std::unordered_map<const json::Value*, Draft> draft_changes_;
};

// A URI "a.json" and a pointer "/not" give "a.json#/not".
std::string location_of(const ResourceInfo* r, std::string_view pointer) {
  return fmt::format("{}#{}", r->uri, pointer);
}

// Without "$schema" the fallback applies, also for a boolean document, on which find() gives
// nullptr. A "$schema" that is not built in is looked up among the registered resources, and the
// first match whose own "$schema" is a built-in draft decides. The lookup goes one step only: a
// meta-schema that in turn names a custom one does not settle the draft, and UnknownDraft results.
Expected<Draft> Compiler::draft_of(const json::Value& document, Draft fallback, const std::string& where) {
  const json::Value* s = document.find("$schema");
  if (s == nullptr) return fallback;
  if (!s->is_string()) return tl::make_unexpected(invalid(where + "/$schema", "\"$schema\" must be a string"));
  if (auto d = detail::draft_of_schema_uri(s->as_string())) return *d;
  // A meta-schema registered by the caller names the draft it builds on.
  const std::string uri = detail::normalize_uri(s->as_string());
  for (const Resource& r : options_.resources) {
    if (detail::normalize_uri(r.uri) != uri) continue;
    if (const json::Value* inner = r.document.find("$schema"); inner && inner->is_string())
      if (auto d = detail::draft_of_schema_uri(inner->as_string())) return *d;
  }
  return tl::make_unexpected(SchemaError(SchemaError::UnknownDraft{s->as_string()}, where + "/$schema"));
}

// A second resource with a URI already taken is stored, but lookups by URI keep finding the first.
// As run() adds the root document first, it takes precedence over a registered resource of the
// same URI.
ResourceInfo* Compiler::add_resource(std::string uri, const json::Value* root, Draft draft) {
  ResourceInfo& r = out_.resources.emplace_back();
  r.uri = std::move(uri);
  r.root = root;
  r.draft = draft;
  resources_.try_emplace(r.uri, &r);
  return &r;
}

// Built-in meta-schemas are parsed and indexed on first use and found in resources_ after that.
// They are consulted second, so a registered document with the same URI is used in their place. A
// nullptr makes the reference unresolvable in resolve().
ResourceInfo* Compiler::find_resource(const std::string& uri) {
  if (auto it = resources_.find(uri); it != resources_.end()) return it->second;
  const auto text = detail::metaschema_text(uri);
  if (!text) return nullptr;
  auto parsed = json::parse(*text);
  if (!parsed) return nullptr;
  const json::Value& doc = out_.metaschemas.emplace_back(std::move(*parsed));
  const Draft draft = detail::draft_of_schema_uri(doc.find("$schema")->as_string()).value_or(Draft::draft2020_12);
  ResourceInfo* r = add_resource(uri, &doc, draft);
  if (!index(doc, r, "", draft, 0, true)) return nullptr;
  return r;
}

// Walks the places where the draft puts subschemas, recording locations, anchors and the resources
// they open. `resource`, `pointer` and `draft` are passed by value: a change made by an "$id" or
// "$schema" reaches the object's own subschemas but not its siblings.
Expected<void> Compiler::index(const json::Value& v, ResourceInfo* resource, std::string pointer, Draft draft,
                               std::size_t depth, bool document_root) {
  // A schema at exactly the limit passes; the next level down fails.
  if (depth > options_.max_schema_depth)
    return tl::make_unexpected(
        SchemaError(SchemaError::TooDeep{options_.max_schema_depth}, location_of(resource, pointer)));
  if (v.is_bool()) {
    locations_.try_emplace(&v, Location{resource, pointer, draft});
    return {};
  }
  // Other kinds are no error here; child() reports them when a keyword needs a schema.
  if (!v.is_object()) return {};
  const json::Object& obj = v.as_object();

  // A resource may declare its own draft.
  if (const json::Value* s = obj.find("$schema"); s && s->is_string()) {
    if (auto d = detail::draft_of_schema_uri(s->as_string())) {
      const char* id_key = *d == Draft::draft4 ? "id" : "$id";
      // Away from the document root "$schema" counts only beside an id, that is, on an embedded
      // resource. The id key is chosen by the new draft, since draft 4 writes "id".
      if (document_root || obj.contains(id_key)) {
        // Noted so that Schema::compile can check this part against its own meta-schema.
        if (!document_root && *d != draft) draft_changes_.try_emplace(&v, *d);
        draft = *d;
      }
    }
  }
  const char* id_key = draft == Draft::draft4 ? "id" : "$id";
  // Up to draft 7 a "$ref" makes every other member of its object ignored.
  const bool ref_overrides = at_most(draft, Draft::draft7) && obj.contains("$ref");
  if (const json::Value* id = obj.find(id_key); id && id->is_string() && !ref_overrides) {
    // The id resolves against the enclosing resource. Under a base ending in "/a.json", the id
    // "b.json" opens a resource ending in "/b.json" whose pointers restart at "", while "#x"
    // leaves the resource as it is and only names an anchor.
    const detail::SplitUri split = detail::split_fragment(detail::resolve_uri(resource->uri, id->as_string()));
    if (split.resource != resource->uri) {
      resource = add_resource(split.resource, &v, draft);
      pointer.clear();
    } else if (document_root) {
      resource->root = &v;
    }
    if (split.has_fragment && !split.fragment.empty() && at_most(draft, Draft::draft7))
      anchors_.try_emplace(anchor_key(resource, split.fragment), &v);
  }
  if (at_least(draft, Draft::draft2019_09)) {
    if (const json::Value* a = obj.find("$anchor"); a && a->is_string())
      anchors_.try_emplace(anchor_key(resource, a->as_string()), &v);
  }
  if (draft == Draft::draft2020_12) {
    if (const json::Value* a = obj.find("$dynamicAnchor"); a && a->is_string()) {
      // Entered as a plain anchor too, so an ordinary "$ref" can name it. The list on the resource
      // is what run() turns into nodes.
      anchors_.try_emplace(anchor_key(resource, a->as_string()), &v);
      resource->dynamic_anchors.emplace_back(a->as_string(), &v);
    }
  }
  // The flag belongs to the whole resource, so only a "$recursiveAnchor" at its root object
  // counts.
  if (draft == Draft::draft2019_09 && resource->root == &v) {
    if (const json::Value* a = obj.find("$recursiveAnchor"); a && a->is_bool() && a->as_bool())
      resource->recursive_anchor = true;
  }
  // Recorded after the id and "$schema" are applied, so the location is the one in the object's
  // own resource and draft.
  locations_.try_emplace(&v, Location{resource, pointer, draft});

  auto sub = [&](const json::Value& c, std::string_view key) {
    return index(c, resource, fmt::format("{}/{}", pointer, detail::escape_pointer_token(key)), draft, depth + 1,
                 false);
  };
  auto sub_array = [&](const json::Value& c, std::string_view key) -> Expected<void> {
    if (!c.is_array()) return {};
    const json::Array& a = c.as_array();
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (auto r = index(a[i], resource, fmt::format("{}/{}/{}", pointer, detail::escape_pointer_token(key), i), draft,
                         depth + 1, false);
          !r)
        return r;
    }
    return {};
  };
  auto sub_map = [&](const json::Value& c, std::string_view key) -> Expected<void> {
    if (!c.is_object()) return {};
    for (const json::Member& m : c.as_object()) {
      // An entry that is no schema is passed over, such as the list of names that "dependencies"
      // may hold.
      if (!is_schema_value(m.value)) continue;
      if (auto r = index(
              m.value, resource,
              fmt::format("{}/{}/{}", pointer, detail::escape_pointer_token(key), detail::escape_pointer_token(m.name)),
              draft, depth + 1, false);
          !r)
        return r;
    }
    return {};
  };

  // Only keywords of the current draft are followed, so an "$id" or "$anchor" inside "enum",
  // "const" or an unknown keyword is taken as data. Members beside a "$ref" are walked in all
  // drafts, which lets references find the definitions next to it.
  for (const json::Member& m : obj) {
    const std::string_view k = m.name;
    Expected<void> r;
    if (k == "additionalProperties" || k == "not") {
      r = sub(m.value, k);
    } else if (k == "additionalItems") {
      if (at_most(draft, Draft::draft2019_09)) r = sub(m.value, k);
    } else if (k == "items") {
      // The array form ended with 2019-09. Under 2020-12 an array goes to sub(), which ignores it,
      // and compile_node then refuses it through child().
      if (m.value.is_array() && at_most(draft, Draft::draft2019_09)) {
        r = sub_array(m.value, k);
      } else {
        r = sub(m.value, k);
      }
    } else if (k == "contains" || k == "propertyNames") {
      if (at_least(draft, Draft::draft6)) r = sub(m.value, k);
    } else if (k == "if" || k == "then" || k == "else") {
      if (at_least(draft, Draft::draft7)) r = sub(m.value, k);
    } else if (k == "unevaluatedItems" || k == "unevaluatedProperties" || k == "contentSchema") {
      if (at_least(draft, Draft::draft2019_09)) r = sub(m.value, k);
    } else if (k == "prefixItems") {
      if (draft == Draft::draft2020_12) r = sub_array(m.value, k);
    } else if (k == "allOf" || k == "anyOf" || k == "oneOf") {
      r = sub_array(m.value, k);
    } else if (k == "properties" || k == "patternProperties" || k == "definitions") {
      r = sub_map(m.value, k);
    } else if (k == "$defs" || k == "dependentSchemas") {
      if (at_least(draft, Draft::draft2019_09)) r = sub_map(m.value, k);
    } else if (k == "dependencies") {
      if (at_most(draft, Draft::draft7)) r = sub_map(m.value, k);
    }
    if (!r) return r;
  }
  return {};
}

// Splits the absolute URI into resource and fragment, then finds the value in one of three ways:
// an empty fragment is the resource root, one starting with "/" is a JSON pointer, and anything
// else is an anchor name. Looking up the resource may load a built-in meta-schema, so a call can
// add to the index.
Expected<Compiler::Target> Compiler::resolve(std::string_view reference, const Location& from,
                                             const std::string& where) {
  const std::string absolute = detail::resolve_uri(from.resource->uri, reference);
  const detail::SplitUri split = detail::split_fragment(absolute);
  auto unresolvable = [&] {
    return tl::make_unexpected(SchemaError(
        SchemaError::UnresolvableReference{
            absolute == reference ? fmt::format("unresolvable reference \"{}\"", reference)
                                  : fmt::format("unresolvable reference \"{}\" (\"{}\")", reference, absolute)},
        where));
  };
  ResourceInfo* resource = find_resource(split.resource);
  if (resource == nullptr) return unresolvable();
  Target t;
  t.fragment = split.fragment;
  if (split.fragment.empty()) {
    t.value = resource->root;
  } else if (split.fragment[0] == '/') {
    // Walk the pointer; the target's place is known from the nearest
    // indexed schema on the way.
    const json::Value* cur = resource->root;
    auto loc_it = locations_.find(cur);
    Location known = loc_it != locations_.end() ? loc_it->second : Location{resource, "", resource->draft};
    std::string suffix;
    for (const std::string& token : detail::split_pointer(split.fragment)) {
      if (cur->is_object()) {
        cur = cur->find(token);
      } else if (const json::Array* a = cur->if_array()) {
        const auto index = detail::array_index(token);
        cur = index && *index < a->size() ? &(*a)[*index] : nullptr;
      } else {
        cur = nullptr;
      }
      if (cur == nullptr) return unresolvable();
      // `suffix` holds the steps since the last indexed schema. For "#/properties/a" it is
      // "/properties" after the first step, as that map is no schema, and empty after the second.
      // For "#/x/a", with "x" an unknown keyword, "/x/a" is left over.
      suffix += '/';
      suffix += detail::escape_pointer_token(token);
      // Crossing into an embedded resource switches `known` to it, so what lies below gets that
      // resource's base URI and draft.
      if (auto it = locations_.find(cur); it != locations_.end()) {
        known = it->second;
        suffix.clear();
      }
    }
    if (!suffix.empty()) {
      // The target sits where index() did not go, so it is indexed now for its ids, anchors and
      // location. Depth counts from 0 again.
      if (auto r = index(*cur, known.resource, known.pointer + suffix, known.draft, 0, false); !r)
        return tl::make_unexpected(r.error());
    }
    t.value = cur;
  } else {
    auto it = anchors_.find(anchor_key(resource, split.fragment));
    if (it == anchors_.end()) return unresolvable();
    t.value = it->second;
    t.plain_name = true;
  }
  // A pointer can end on a string or number, from which no node can be built.
  if (!is_schema_value(*t.value))
    return tl::make_unexpected(SchemaError(
        SchemaError::UnresolvableReference{fmt::format("reference \"{}\" does not name a schema", reference)}, where));
  return t;
}

// Gives each JSON value one node, created empty and queued on the first request. As the node
// exists before it is filled in, a schema that refers to itself gets the same pointer back, which
// ends the cycle.
Node* Compiler::node_for(const json::Value* v) {
  auto [it, inserted] = nodes_.try_emplace(v, nullptr);
  if (inserted) {
    Node& n = out_.nodes.emplace_back();
    n.source = v;
    it->second = &n;
    queue_.push_back(&n);
  }
  return it->second;
}

// Checks that `v` may stand as a schema and returns its node, which may still be empty;
// compile_node stores the pointer without looking inside. `where` must contain the "#", as the
// pointer for late indexing is cut from it.
Expected<const Node*> Compiler::child(const json::Value& v, const std::string& where, const Location& loc,
                                      bool boolean_in_draft4) {
  if (!is_schema_value(v)) return tl::make_unexpected(invalid(where, "a schema must be an object or a boolean"));
  if (v.is_bool() && loc.draft == Draft::draft4 && !boolean_in_draft4)
    return tl::make_unexpected(invalid(where, "a schema must be an object in draft 4"));
  // compile_node looks locations up with at(), so a value that index() passed over must be entered
  // first. A `where` ending in "#/allOf/0" gives the pointer "/allOf/0".
  if (!locations_.contains(&v)) {
    if (auto r = index(v, loc.resource, where.substr(where.find('#') + 1), loc.draft, 0, false); !r)
      return tl::make_unexpected(r.error());
  }
  return node_for(&v);
}

// A non-negative integer keyword value ("2" or, from draft 6 on, "2.0").
Expected<std::uint64_t> count_value(const json::Value& v, Draft draft, const std::string& where,
                                    std::string_view keyword) {
  auto bad = [&] {
    return tl::make_unexpected(
        SchemaError(SchemaError::InvalidSchema{fmt::format("\"{}\" must be a non-negative integer", keyword)}, where));
  };
  if (!v.is_number()) return bad();
  const auto d = detail::Decimal::parse(v.number_text());
  if (!d || d->negative || !d->is_integer()) return bad();
  // Draft 4 judges by the spelling, so "2.0" and "2e0" fail although their value is an integer.
  if (draft == Draft::draft4 && v.number_text().find_first_of(".eE") != std::string_view::npos) return bad();
  // Zero is settled before the size test, whatever its exponent.
  if (d->is_zero()) return 0;
  // Numbers of more than 19 digits are capped at the largest value, which no real count exceeds.
  // The cap also bounds the loop below: digit "1" with exponent 30 sums to 31 and returns here. Up
  // to 19 digits fit in 64 bits.
  if (static_cast<std::size_t>(d->exponent) + d->digits.size() > 19) return std::numeric_limits<std::uint64_t>::max();
  std::uint64_t n = 0;
  // Digits "15" with exponent 2 give 1, 15, then 150 and 1500.
  for (char c : d->digits) n = n * 10 + static_cast<std::uint64_t>(c - '0');
  for (std::int64_t i = 0; i < d->exponent; ++i) {
    if (n > std::numeric_limits<std::uint64_t>::max() / 10) return std::numeric_limits<std::uint64_t>::max();
    n *= 10;
  }
  return n;
}

// The bound is kept as a decimal next to its original text, so 0.1 is not rounded through a
// double.
Expected<detail::Bound> number_value(const json::Value& v, const std::string& where, std::string_view keyword) {
  if (v.is_number())
    if (auto d = detail::Decimal::parse(v.number_text())) return detail::Bound{*d, std::string(v.number_text())};
  return tl::make_unexpected(
      SchemaError(SchemaError::InvalidSchema{fmt::format("\"{}\" must be a number", keyword)}, where));
}

// The nullopt for an unknown name lets compile_node refuse the schema rather than ignore the name.
std::optional<std::uint8_t> type_bit(std::string_view name) {
  if (name == "null") return detail::kNull;
  if (name == "boolean") return detail::kBoolean;
  if (name == "object") return detail::kObject;
  if (name == "array") return detail::kArray;
  if (name == "number") return detail::kNumber;
  if (name == "string") return detail::kString;
  if (name == "integer") return detail::kInteger;
  return std::nullopt;
}

// Fills in one node from its JSON value, which must already have a location. Subschemas go through
// child(), which queues their nodes instead of compiling them, so cycles and nesting cause no
// recursion of this method. Keywords foreign to the draft are skipped without error, and the first
// bad keyword found ends the compilation.
Expected<void> Compiler::compile_node(Node& n) {
  const json::Value& v = *n.source;
  const Location loc = locations_.at(&v);
  n.resource = loc.resource;
  n.draft = loc.draft;
  n.location = location_of(loc.resource, loc.pointer);
  const Draft draft = loc.draft;
  if (v.is_bool()) {
    n.is_boolean = true;
    n.boolean_value = v.as_bool();
    return {};
  }
  if (!v.is_object()) return tl::make_unexpected(invalid(n.location, "a schema must be an object or a boolean"));
  const json::Object& obj = v.as_object();
  auto where = [&](std::string_view keyword) {
    return fmt::format("{}/{}", n.location, detail::escape_pointer_token(keyword));
  };

  // Call it only for a keyword that is present, as the result of find() is dereferenced directly.
  auto reference = [&](std::string_view keyword) -> Expected<Target> {
    const json::Value* r = obj.find(keyword);
    if (!r->is_string())
      return tl::make_unexpected(invalid(where(keyword), fmt::format("\"{}\" must be a string", keyword)));
    return resolve(r->as_string(), loc, where(keyword));
  };

  if (obj.contains("$ref")) {
    auto t = reference("$ref");
    if (!t) return tl::make_unexpected(t.error());
    auto c = child(*t->value, where("$ref"), loc);
    if (!c) return tl::make_unexpected(c.error());
    n.ref = *c;
    // The node is complete here, as the siblings have no effect; from 2019-09 on they apply
    // together with the reference.
    if (at_most(draft, Draft::draft7)) return {};
  }
  if (draft == Draft::draft2020_12 && obj.contains("$dynamicRef")) {
    auto t = reference("$dynamicRef");
    if (!t) return tl::make_unexpected(t.error());
    auto c = child(*t->value, where("$dynamicRef"), loc);
    if (!c) return tl::make_unexpected(c.error());
    n.dynamic_ref = *c;
    // Dynamic only when the static target itself carries the matching
    // "$dynamicAnchor"; otherwise it is a plain reference.
    if (t->plain_name) {
      // An "$anchor" of the same name would also have been found by resolve(), hence the check of
      // the keyword itself.
      if (const json::Value* a = t->value->find("$dynamicAnchor"); a && a->is_string() && a->as_string() == t->fragment)
        n.dynamic_anchor_name = t->fragment;
    }
  }
  if (draft == Draft::draft2019_09 && obj.contains("$recursiveRef")) {
    auto t = reference("$recursiveRef");
    if (!t) return tl::make_unexpected(t.error());
    auto c = child(*t->value, where("$recursiveRef"), loc);
    if (!c) return tl::make_unexpected(c.error());
    n.recursive_ref = *c;
    // Without a true "$recursiveAnchor" on the target this stays a plain reference.
    const json::Value* a = t->value->find("$recursiveAnchor");
    n.recursive_ref_dynamic = a && a->is_bool() && a->as_bool();
  }

  auto schema_keyword = [&](std::string_view keyword, const Node*& slot) -> Expected<void> {
    // An absent keyword is no error and leaves the slot untouched; later tests, such as the one on
    // n.contains, rely on it being null then.
    if (const json::Value* s = obj.find(keyword)) {
      auto c = child(*s, where(keyword), loc, keyword == "additionalItems" || keyword == "additionalProperties");
      if (!c) return tl::make_unexpected(c.error());
      slot = *c;
    }
    return {};
  };
  auto schema_array = [&](std::string_view keyword, std::vector<const Node*>& slot) -> Expected<void> {
    const json::Value* s = obj.find(keyword);
    if (s == nullptr) return {};
    if (!s->is_array() || s->as_array().empty())
      return tl::make_unexpected(
          invalid(where(keyword), fmt::format("\"{}\" must be a non-empty array of schemas", keyword)));
    const json::Array& a = s->as_array();
    for (std::size_t i = 0; i < a.size(); ++i) {
      auto c = child(a[i], fmt::format("{}/{}", where(keyword), i), loc);
      if (!c) return tl::make_unexpected(c.error());
      slot.push_back(*c);
    }
    return {};
  };
  auto schema_map = [&](std::string_view keyword, std::vector<detail::NamedNode>& slot) -> Expected<void> {
    const json::Value* s = obj.find(keyword);
    if (s == nullptr) return {};
    if (!s->is_object())
      return tl::make_unexpected(invalid(where(keyword), fmt::format("\"{}\" must be an object of schemas", keyword)));
    for (const json::Member& m : s->as_object()) {
      auto c = child(m.value, fmt::format("{}/{}", where(keyword), detail::escape_pointer_token(m.name)), loc);
      if (!c) return tl::make_unexpected(c.error());
      slot.push_back({m.name, *c});
    }
    return {};
  };
  auto string_array = [&](const json::Value& s, const std::string& at,
                          std::string_view keyword) -> Expected<std::vector<std::string>> {
    std::vector<std::string> out;
    if (s.is_array()) {
      for (const json::Value& e : s.as_array()) {
        if (!e.is_string()) break;
        out.push_back(e.as_string());
      }
      // The loop stops at the first element that is not a string, so a short result means a bad
      // array: for ["a", 1, "b"] it holds 1 of 3. An empty array passes with 0 of 0.
      if (out.size() == s.as_array().size()) return out;
    }
    return tl::make_unexpected(invalid(at, fmt::format("\"{}\" must be an array of strings", keyword)));
  };
  auto count = [&](std::string_view keyword, std::optional<std::uint64_t>& slot) -> Expected<void> {
    if (const json::Value* s = obj.find(keyword)) {
      auto c = count_value(*s, draft, where(keyword), keyword);
      if (!c) return tl::make_unexpected(c.error());
      slot = *c;
    }
    return {};
  };
  auto number = [&](std::string_view keyword, std::optional<detail::Bound>& slot) -> Expected<void> {
    if (const json::Value* s = obj.find(keyword)) {
      auto b = number_value(*s, where(keyword), keyword);
      if (!b) return tl::make_unexpected(b.error());
      slot = std::move(*b);
    }
    return {};
  };
// Returns from the enclosing function on an error. The do-while form makes it one statement, so it
// can follow an `if` without braces, as it does for "contains".
#define VISTREL_TRY(expr)                                              \
  do {                                                                 \
    if (auto r_ = (expr); !r_) return tl::make_unexpected(r_.error()); \
  } while (false)

  // Assertions.
  if (const json::Value* t = obj.find("type")) {
    auto add = [&](const json::Value& name) -> bool {
      if (!name.is_string()) return false;
      const auto bit = type_bit(name.as_string());
      if (!bit) return false;
      n.types |= *bit;
      return true;
    };
    bool ok = true;
    if (t->is_array()) {
      // After the first bad name the rest are skipped; bits already set do not matter, as the
      // whole schema is refused. With ["string", "null"] both bits end up set.
      for (const json::Value& e : t->as_array()) ok = ok && add(e);
      ok = ok && !t->as_array().empty();
    } else {
      ok = add(*t);
    }
    if (!ok)
      return tl::make_unexpected(
          invalid(where("type"), "\"type\" must be a type name or a non-empty array of type names"));
  }
  if (const json::Value* e = obj.find("enum")) {
    if (!e->is_array()) return tl::make_unexpected(invalid(where("enum"), "\"enum\" must be an array"));
    // The node points into the document instead of copying, so the documents in out_ must live as
    // long as the nodes.
    n.enum_values = e;
  }
  // A null pointer means no "const"; a "const" of null is a pointer to a null value.
  if (at_least(draft, Draft::draft6)) n.const_value = obj.find("const");

  VISTREL_TRY(number("multipleOf", n.multiple_of));
  if (n.multiple_of && (n.multiple_of->value.is_zero() || n.multiple_of->value.negative))
    return tl::make_unexpected(invalid(where("multipleOf"), "\"multipleOf\" must be greater than 0"));
  VISTREL_TRY(number("maximum", n.maximum));
  VISTREL_TRY(number("minimum", n.minimum));
  if (draft == Draft::draft4) {
    // Boolean modifiers of maximum / minimum.
    for (const char* k : {"exclusiveMaximum", "exclusiveMinimum"}) {
      const json::Value* x = obj.find(k);
      if (x == nullptr) continue;
      if (!x->is_bool()) return tl::make_unexpected(invalid(where(k), fmt::format("\"{}\" must be a boolean", k)));
      if (!x->as_bool()) continue;
      const bool is_max = std::string_view(k) == "exclusiveMaximum";
      std::optional<detail::Bound>& bound = is_max ? n.maximum : n.minimum;
      // Without its "maximum" or "minimum" the modifier has nothing to act on.
      if (!bound) continue;
      (is_max ? n.exclusive_maximum : n.exclusive_minimum) = std::move(bound);
      // {"maximum": 5, "exclusiveMaximum": true} ends as exclusive_maximum 5 and no maximum. The
      // reset is needed because an optional stays engaged after being moved from.
      bound.reset();
    }
  } else {
    VISTREL_TRY(number("exclusiveMaximum", n.exclusive_maximum));
    VISTREL_TRY(number("exclusiveMinimum", n.exclusive_minimum));
  }
  VISTREL_TRY(count("maxLength", n.max_length));
  VISTREL_TRY(count("minLength", n.min_length));
  if (const json::Value* p = obj.find("pattern")) {
    if (!p->is_string()) return tl::make_unexpected(invalid(where("pattern"), "\"pattern\" must be a string"));
    auto re = detail::Regex::compile(p->as_string());
    if (!re)
      return tl::make_unexpected(
          SchemaError(SchemaError::UnsupportedPattern{p->as_string(), re.error()}, where("pattern")));
    n.pattern = std::move(*re);
  }
  if (const json::Value* f = obj.find("format")) {
    if (!f->is_string()) return tl::make_unexpected(invalid(where("format"), "\"format\" must be a string"));
    n.format = f->as_string();
    // The name is kept in either case; the check is attached only when the options ask for it.
    if (options_.assert_formats) n.format_check = detail::format_check(n.format);
  }

  // Arrays.
  VISTREL_TRY(count("maxItems", n.max_items));
  VISTREL_TRY(count("minItems", n.min_items));
  if (const json::Value* u = obj.find("uniqueItems")) {
    if (!u->is_bool()) return tl::make_unexpected(invalid(where("uniqueItems"), "\"uniqueItems\" must be a boolean"));
    n.unique_items = u->as_bool();
  }
  // The drafts spell tuples differently, but the node has one form: prefix_items for the leading
  // positions and rest_items for those after them. {"items": [A, B], "additionalItems": C} in
  // draft 7 fills the same slots as "prefixItems" [A, B] with "items" C in 2020-12; the two
  // keyword fields keep the spelling.
  if (draft == Draft::draft2020_12) {
    if (const json::Value* p = obj.find("prefixItems"); p) {
      VISTREL_TRY(schema_array("prefixItems", n.prefix_items));
      n.prefix_keyword = "prefixItems";
    }
    VISTREL_TRY(schema_keyword("items", n.rest_items));
    n.rest_keyword = "items";
  } else if (const json::Value* items = obj.find("items")) {
    if (items->is_array()) {
      const json::Array& a = items->as_array();
      for (std::size_t i = 0; i < a.size(); ++i) {
        auto c = child(a[i], fmt::format("{}/{}", where("items"), i), loc);
        if (!c) return tl::make_unexpected(c.error());
        n.prefix_items.push_back(*c);
      }
      n.prefix_keyword = "items";
      VISTREL_TRY(schema_keyword("additionalItems", n.rest_items));
      n.rest_keyword = "additionalItems";
    } else {
      // Without the array form "additionalItems" is not read, as "items" already covers all
      // elements.
      VISTREL_TRY(schema_keyword("items", n.rest_items));
      n.rest_keyword = "items";
    }
  }
  if (at_least(draft, Draft::draft6)) VISTREL_TRY(schema_keyword("contains", n.contains));
  // The two limits count matches of "contains", so without it they are left unread.
  if (at_least(draft, Draft::draft2019_09) && n.contains != nullptr) {
    VISTREL_TRY(count("minContains", n.min_contains));
    VISTREL_TRY(count("maxContains", n.max_contains));
  }
  n.contains_marks_evaluated = draft == Draft::draft2020_12;

  // Objects.
  VISTREL_TRY(count("maxProperties", n.max_properties));
  VISTREL_TRY(count("minProperties", n.min_properties));
  VISTREL_TRY(schema_map("properties", n.properties));
  if (const json::Value* pp = obj.find("patternProperties")) {
    if (!pp->is_object())
      return tl::make_unexpected(
          invalid(where("patternProperties"), "\"patternProperties\" must be an object of schemas"));
    for (const json::Member& m : pp->as_object()) {
      const std::string at = fmt::format("{}/{}", where("patternProperties"), detail::escape_pointer_token(m.name));
      // The member name is itself the pattern, so a bad one is reported at the member's location.
      auto re = detail::Regex::compile(m.name);
      if (!re)
        return tl::make_unexpected(SchemaError(SchemaError::UnsupportedPattern{std::string(m.name), re.error()}, at));
      auto c = child(m.value, at, loc);
      if (!c) return tl::make_unexpected(c.error());
      n.pattern_properties.push_back({std::move(*re), *c});
    }
  }
  VISTREL_TRY(schema_keyword("additionalProperties", n.additional_properties));
  if (const json::Value* r = obj.find("required")) {
    auto names = string_array(*r, where("required"), "required");
    if (!names) return tl::make_unexpected(names.error());
    n.required = std::move(*names);
  }
  if (at_most(draft, Draft::draft7)) {
    if (const json::Value* d = obj.find("dependencies")) {
      if (!d->is_object())
        return tl::make_unexpected(invalid(where("dependencies"), "\"dependencies\" must be an object"));
      for (const json::Member& m : d->as_object()) {
        const std::string at = fmt::format("{}/{}", where("dependencies"), detail::escape_pointer_token(m.name));
        // One keyword has two meanings here: an entry "a": ["b"] goes to dependent_required, and
        // an entry "c" holding a schema to dependent_schemas, the same lists that the separate
        // keywords of later drafts fill.
        if (m.value.is_array()) {
          auto names = string_array(m.value, at, "dependencies");
          if (!names) return tl::make_unexpected(names.error());
          n.dependent_required.push_back({m.name, std::move(*names)});
        } else {
          auto c = child(m.value, at, loc);
          if (!c) return tl::make_unexpected(c.error());
          n.dependent_schemas.push_back({m.name, *c});
        }
      }
      n.dependent_required_keyword = "dependencies";
      n.dependent_schemas_keyword = "dependencies";
    }
  } else {
    if (const json::Value* d = obj.find("dependentRequired")) {
      if (!d->is_object())
        return tl::make_unexpected(invalid(where("dependentRequired"), "\"dependentRequired\" must be an object"));
      for (const json::Member& m : d->as_object()) {
        auto names = string_array(
            m.value, fmt::format("{}/{}", where("dependentRequired"), detail::escape_pointer_token(m.name)),
            "dependentRequired");
        if (!names) return tl::make_unexpected(names.error());
        n.dependent_required.push_back({m.name, std::move(*names)});
      }
      n.dependent_required_keyword = "dependentRequired";
    }
    VISTREL_TRY(schema_map("dependentSchemas", n.dependent_schemas));
    n.dependent_schemas_keyword = "dependentSchemas";
  }
  if (at_least(draft, Draft::draft6)) VISTREL_TRY(schema_keyword("propertyNames", n.property_names));

  // Logic.
  VISTREL_TRY(schema_array("allOf", n.all_of));
  VISTREL_TRY(schema_array("anyOf", n.any_of));
  VISTREL_TRY(schema_array("oneOf", n.one_of));
  VISTREL_TRY(schema_keyword("not", n.not_schema));
  // Without "if" the other two have no effect and are not read.
  if (at_least(draft, Draft::draft7) && obj.contains("if")) {
    VISTREL_TRY(schema_keyword("if", n.if_schema));
    VISTREL_TRY(schema_keyword("then", n.then_schema));
    VISTREL_TRY(schema_keyword("else", n.else_schema));
  }
  if (at_least(draft, Draft::draft2019_09)) {
    VISTREL_TRY(schema_keyword("unevaluatedItems", n.unevaluated_items));
    VISTREL_TRY(schema_keyword("unevaluatedProperties", n.unevaluated_properties));
  }
  // Set only on a schema that holds one of the unevaluated keywords itself, not on those around or
  // below it.
  n.tracks_evaluation = n.unevaluated_items != nullptr || n.unevaluated_properties != nullptr;
#undef VISTREL_TRY
  return {};
}

// The order matters. Documents are copied into out_ first, as locations and nodes keep pointers
// into them. The root and the registered documents are indexed before the first node is compiled,
// so references between them work whichever comes first.
Expected<void> Compiler::run(const json::Value& schema) {
  const json::Value& root = out_.documents.emplace_back(schema);
  const std::string base = detail::normalize_uri(options_.base_uri);
  auto draft = draft_of(root, options_.default_draft, base + "#");
  if (!draft) return tl::make_unexpected(draft.error());
  out_.draft = *draft;
  out_.max_evaluation_depth = options_.max_evaluation_depth;
  out_.max_evaluations = options_.max_evaluations;
  out_.max_pattern_steps = options_.max_pattern_steps;
  out_.max_steps_per_match = options_.max_steps_per_match;
  out_.max_errors = options_.max_errors;

  ResourceInfo* root_resource = add_resource(base, &root, *draft);
  if (auto r = index(root, root_resource, "", *draft, 0, true); !r) return r;
  given_.push_back({&root, *draft, base + "#"});
  for (const Resource& registered : options_.resources) {
    const json::Value& doc = out_.documents.emplace_back(registered.document);
    // A registered document without "$schema" takes the draft of the root, not the default of the
    // options.
    auto doc_draft = draft_of(doc, *draft, detail::normalize_uri(registered.uri) + "#");
    if (!doc_draft) return tl::make_unexpected(doc_draft.error());
    ResourceInfo* r = add_resource(detail::normalize_uri(registered.uri), &doc, *doc_draft);
    if (auto indexed = index(doc, r, "", *doc_draft, 0, true); !indexed) return indexed;
    given_.push_back({&doc, *doc_draft, r->uri + "#"});
  }

  // index() lets a root such as a number through, so it is refused here before a node is made.
  if (!is_schema_value(root))
    return tl::make_unexpected(invalid(base + "#", "a schema must be an object or a boolean"));
  out_.root = node_for(&root);
  // Nodes are compiled from the queue; the targets of dynamic references
  // (anchors of every resource met) join it until nothing new appears.
  std::size_t resources_done = 0;
  // Compiling can load a built-in meta-schema and so add resources, whose anchors bring new nodes.
  // The loop ends because node_for queues each value once and resources_done passes each resource
  // once.
  while (true) {
    while (!queue_.empty()) {
      Node* n = queue_.back();
      queue_.pop_back();
      if (auto r = compile_node(*n); !r) return r;
    }
    bool added = false;
    // The index keeps its place between rounds. Dynamic anchors get nodes even when nothing refers
    // to them statically, since a dynamic reference settles its target only during validation.
    for (; resources_done < out_.resources.size(); ++resources_done) {
      ResourceInfo& r = out_.resources[resources_done];
      if (r.recursive_anchor) {
        r.root_node = node_for(r.root);
        added = true;
      }
      for (const auto& [name, value] : r.dynamic_anchors) {
        r.dynamic_anchor_nodes.emplace_back(name, node_for(value));
        added = true;
      }
    }
    if (!added && queue_.empty()) break;
  }
  return {};
}

std::string Compiler::location_of_value(const json::Value* v) const {
  const auto it = locations_.find(v);
  return it == locations_.end() ? std::string("#") : location_of(it->second.resource, it->second.pointer);
}

// A copy of `v` in which the values of `cut` below the top are replaced by
// the empty schema; those met are added to `met`.
json::Value without_embedded(const json::Value& v, const std::unordered_map<const json::Value*, Draft>& cut,
                             std::vector<std::pair<const json::Value*, Draft>>& met, bool top = true) {
  // The top is the resource under check and may itself be in `cut`; replacing it would leave
  // nothing to check.
  if (!top) {
    if (const auto it = cut.find(&v); it != cut.end()) {
      // The addresses are those of the original values, not of the copy, so later lookups by
      // address still match.
      met.emplace_back(it->first, it->second);
      return json::Value(json::Object{});
    }
  }
  if (const json::Array* a = v.if_array()) {
    json::Array out;
    out.reserve(a->size());
    for (const json::Value& e : *a) out.push_back(without_embedded(e, cut, met, false));
    return json::Value(std::move(out));
  }
  if (const json::Object* o = v.if_object()) {
    std::vector<json::Member> out;
    out.reserve(o->size());
    for (const json::Member& m : *o) out.push_back({m.name, without_embedded(m.value, cut, met, false)});
    return json::Value(json::Object::from_members(std::move(out)));
  }
  return v;
}

// Serves the built-in meta-schemas. Schema::compile cannot be used for them, as it would need the
// list of meta-schemas while that is still being built.
Expected<std::shared_ptr<Schema::Compiled>> compile_unchecked(const json::Value& schema,
                                                              const CompileOptions& options) {
  auto compiled = std::make_shared<Schema::Compiled>();
  Compiler compiler(*compiled, options);
  if (auto r = compiler.run(schema); !r) return tl::make_unexpected(r.error());
  return compiled;
}

}  // namespace

std::string_view draft_name(Draft draft) noexcept {
  switch (draft) {
    case Draft::draft4: return "draft4";
    case Draft::draft6: return "draft6";
    case Draft::draft7: return "draft7";
    case Draft::draft2019_09: return "draft2019-09";
    case Draft::draft2020_12: return "draft2020-12";
  }
  return "unknown";
}

std::string SchemaError::message() const { return case_message(*this); }

std::string SchemaError::to_string() const {
  if (schema_location_.empty()) return message();
  return fmt::format("{} at {}", message(), schema_location_);
}

std::string SchemaErrorCases::UnknownDraft::message() const {
  return fmt::format("unknown meta-schema \"{}\"", meta_schema);
}

std::string SchemaErrorCases::UnsupportedPattern::message() const {
  return fmt::format("pattern \"{}\" is not supported: {}", pattern, reason);
}

std::string SchemaErrorCases::TooDeep::message() const {
  return fmt::format("schema nested deeper than {} levels", max_depth);
}

// Compiles first and then validates the documents against their meta-schemas, so if both would
// fail the error from run() is the one reported. Embedded resources of another draft are cut out
// of the document around them and appended to `pending`, to be checked in a later round.
tl::expected<Schema, SchemaError> Schema::compile(const json::Value& schema, const CompileOptions& options) {
  auto compiled = std::make_shared<Compiled>();
  Compiler compiler(*compiled, options);
  if (auto r = compiler.run(schema); !r) return tl::make_unexpected(r.error());

  // Compiling reads only what the root reaches; the meta-schema reads the
  // rest too (definitions nothing refers to yet, keywords compiling skips).
  // The built-in meta-schemas are trusted, and compiled once per process.
  static const std::vector<Schema> metaschemas = [] {
    std::vector<Schema> out;
    // The order must match the Draft enumerators, because the list is indexed by their values
    // below.
    for (Draft d : {Draft::draft4, Draft::draft6, Draft::draft7, Draft::draft2019_09, Draft::draft2020_12}) {
      CompileOptions meta_options;
      meta_options.default_draft = d;
      // Requires the built-in texts to exist, parse and compile, as the results are dereferenced
      // directly.
      auto meta = compile_unchecked(*json::parse(*detail::metaschema_text(detail::schema_uri_of(d))), meta_options);
      out.push_back(Schema(std::move(*meta)));
    }
    return out;
  }();
  std::vector<std::pair<const json::Value*, Draft>> pending;
  std::vector<std::string> locations;
  for (const Compiler::Checked& c : compiler.given_documents()) {
    pending.emplace_back(c.document, c.draft);
    locations.push_back(c.location);
  }
  // Goes by index, and copies the entry, because without_embedded appends to `pending` in the
  // body, which can invalidate iterators and references.
  for (std::size_t i = 0; i < pending.size(); ++i) {
    const auto [document, draft] = pending[i];
    // Only the given documents came with a location. With two of them and one embedded resource, i
    // = 2 is the first round to need this.
    if (locations.size() <= i) locations.push_back(compiler.location_of_value(document));
    const Schema& meta = metaschemas[static_cast<std::size_t>(draft)];
    // Embedded resources of another draft are checked against their own.
    std::vector<ValidationError> errors;
    // Without draft changes there is nothing to cut, which saves copying the document.
    if (compiler.draft_changes().empty()) {
      errors = meta.validate(*document);
    } else {
      errors = meta.validate(without_embedded(*document, compiler.draft_changes(), pending));
    }
    if (!errors.empty()) {
      // Only the first error is passed on. The location ends in "#" or a pointer, so the error's
      // own pointer can be appended: "#" and "/type" give "#/type".
      const ValidationError& e = errors.front();
      return tl::make_unexpected(
          SchemaError(SchemaError::InvalidSchema{fmt::format("the {} meta-schema refuses the schema: {}",
                                                             draft_name(draft), e.message)},
                      locations[i] + e.instance_location));
    }
  }
  return Schema(std::move(compiled));
}

Draft Schema::draft() const noexcept { return compiled_->draft; }

}  // namespace common::json_schema
