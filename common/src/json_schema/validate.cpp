// Validation: a walk of the compiled node graph over the instance. Errors are
// built only where a caller collects them; subschemas whose failure is not an
// error of its own (anyOf branches, not, if, contains) run in a fast mode that
// stops at the first failure. Evaluated items and properties are tracked only
// below a schema with unevaluatedItems / unevaluatedProperties.
//
// Work is bounded per validation. Results of reference targets are
// remembered per (target, instance value, dynamic scope), so a schema whose
// references reach one subschema along many paths evaluates it once per
// value; evaluations, pattern steps and collected errors have budgets, and
// the first one exhausted stops the walk: every evaluation after it fails
// at once, and the caller reports why it stopped.

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/json_schema.hpp"
#include "json_schema/compiled.hpp"
#include "json_schema/pointer.hpp"

namespace common::json_schema {

using detail::Node;
using detail::ResourceInfo;

namespace {

// ---- equality by value (numbers by their decimal value) -------------------

bool equal_values(const json::Value& a, const json::Value& b);

// Compares the texts first, which spares the parsing and also makes a number equal to itself when
// Decimal cannot parse it. Otherwise 1 and 1.0 meet as equal decimals; if either text fails to
// parse, differing texts count as unequal.
bool equal_numbers(const json::Value& a, const json::Value& b) {
  if (a.number_text() == b.number_text()) return true;
  const auto da = detail::Decimal::parse(a.number_text());
  const auto db = detail::Decimal::parse(b.number_text());
  return da && db && detail::compare(*da, *db) == 0;
}

bool equal_values(const json::Value& a, const json::Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case json::Kind::null: return true;
    case json::Kind::boolean: return a.as_bool() == b.as_bool();
    case json::Kind::number: return equal_numbers(a, b);
    case json::Kind::string: return a.as_string() == b.as_string();
    case json::Kind::array: {
      const json::Array& x = a.as_array();
      const json::Array& y = b.as_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!equal_values(x[i], y[i])) return false;
      return true;
    }
    case json::Kind::object: {
      const json::Object& x = a.as_object();
      const json::Object& y = b.as_object();
      if (x.size() != y.size()) return false;
      // Both are sorted by name.
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
        if (i->name != j->name || !equal_values(i->value, j->value)) return false;
      return true;
    }
  }
  return false;
}

// Has to agree with equal_values: values that are equal must hash alike, or uniqueItems would miss
// a duplicate. That is why numbers are hashed through Decimal and not by their text, and why
// members can be mixed in their sorted order. The reverse is not needed, since eval_array still
// compares values whose hashes meet.
std::size_t hash_value(const json::Value& v) {
  std::size_t h = static_cast<std::size_t>(v.kind()) * 0x9e3779b97f4a7c15ULL;
  auto mix = [&h](std::size_t x) { h ^= x + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  switch (v.kind()) {
    case json::Kind::null: break;
    case json::Kind::boolean: mix(v.as_bool() ? 1 : 2); break;
    case json::Kind::number:
      // A number that does not parse adds nothing, so such numbers share one hash and equal_values
      // has to tell them apart.
      if (auto d = detail::Decimal::parse(v.number_text())) mix(detail::hash_of(*d));
      break;
    case json::Kind::string: mix(std::hash<std::string>{}(v.as_string())); break;
    case json::Kind::array:
      for (const json::Value& e : v.as_array()) mix(hash_value(e));
      break;
    case json::Kind::object:
      for (const json::Member& m : v.as_object()) {
        mix(std::hash<std::string>{}(m.name));
        mix(hash_value(m.value));
      }
      break;
  }
  return h;
}

// ---- message helpers -------------------------------------------------------

// The value as compact JSON, shortened for messages.
std::string show(const json::Value& v) {
  constexpr std::size_t kMax = 80;
  std::string text = json::to_string(v);
  if (text.size() > kMax) {
    // text[cut] is the first byte dropped; while it is a UTF-8 continuation byte the cut moves
    // back, so no character is split. A three-byte character in bytes 79 to 81 gives a cut at 79,
    // before its lead byte.
    std::size_t cut = kMax;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    text += "...";
  }
  return text;
}

std::string quoted(std::string_view s) {
  std::string out;
  json::write_string(out, s);
  return out;
}

// Turns a bit set of allowed types into the end of a message: one bit gives of type "string",
// several give of types "null", "string", in the order of the table.
std::string type_names(std::uint8_t types) {
  static constexpr std::pair<std::uint8_t, std::string_view> kNames[] = {
      {detail::kNull, "null"},       {detail::kBoolean, "boolean"}, {detail::kObject, "object"},
      {detail::kArray, "array"},     {detail::kNumber, "number"},   {detail::kString, "string"},
      {detail::kInteger, "integer"},
  };
  std::vector<std::string> names;
  for (const auto& [bit, name] : kNames)
    if (types & bit) names.push_back(quoted(name));
  if (names.size() == 1) return "of type " + names[0];
  return fmt::format("of types {}", fmt::join(names, ", "));
}

// Counts the bytes that are not UTF-8 continuation bytes, one for each character, so "é" in two
// bytes has length 1. minLength and maxLength are measured in this unit.
std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// ---- evaluation ------------------------------------------------------------

// Items or members (by position) that some subschema has evaluated.
struct Evaluated {
  // One flag for each item or member position. It is empty where nothing is tracked or the value
  // is no container, and mark then ignores every index.
  std::vector<bool> marks;
  // Stands for every position at once. It is set after unevaluatedItems or unevaluatedProperties
  // has dealt with the rest, so that an enclosing schema finds nothing left.
  bool all = false;

  explicit Evaluated(std::size_t n = 0) : marks(n, false) {}
  void mark(std::size_t i) {
    if (i < marks.size()) marks[i] = true;
  }
  bool has(std::size_t i) const { return all || (i < marks.size() && marks[i]); }
  // Only adds marks and never clears one; the double bound lets either side be empty.
  void merge(const Evaluated& o) {
    if (o.all) all = true;
    for (std::size_t i = 0; i < marks.size() && i < o.marks.size(); ++i)
      if (o.marks[i]) marks[i] = true;
  }
};

std::size_t container_size(const json::Value& v) {
  if (const json::Array* a = v.if_array()) return a->size();
  if (const json::Object* o = v.if_object()) return o->size();
  return 0;
}

// One step of an error path: a member or keyword name, or an array position. The name is a view,
// so its text has to outlive the step; a path string is built only when report joins the steps.
struct Segment {
  std::string_view name;
  std::size_t index = 0;
  bool is_index = false;
};

using Sink = std::vector<ValidationError>;

// A remembered result: a reference target applied to one instance value in
// one dynamic scope (see Evaluator::scope_key_after).
struct MemoKey {
  const Node* node;
  const json::Value* value;
  std::uint32_t scope;
  friend bool operator==(const MemoKey&, const MemoKey&) = default;
};

struct MemoKeyHash {
  std::size_t operator()(const MemoKey& k) const noexcept {
    std::size_t h = std::hash<const void*>{}(k.node);
    h ^= std::hash<const void*>{}(k.value) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h ^= std::hash<std::uint32_t>{}(k.scope) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
  }
};

// The step limit of a pattern match's first attempt; each retry allows
// kMatchLimitGrowth times more, so what a match is charged stays within a
// small factor of what it used.
constexpr std::uint64_t kFirstMatchLimit = 64;
// The growth factor bounds the waste: where no other cap is lower, a match that needs 600 steps is
// tried with 64, 512 and 4096 and charged 4672 in total.
constexpr std::uint64_t kMatchLimitGrowth = 8;

// Results remembered by one validation (a few MiB at most). Past it nothing
// more is remembered; the evaluation budget still bounds the work.
constexpr std::size_t kMaxRemembered = 1 << 16;

// Carries the state of one validation: the current paths, the dynamic scope, the remembered
// results and what has been spent. eval is the entry point and recurses through eval_node, the
// functions for each group of keywords, apply and follow. The counters are not reset, so each
// validation makes its own Evaluator; the compiled schema is held by reference and has to outlive
// it.
class Evaluator {
 public:
  explicit Evaluator(const Schema::Compiled& compiled) : compiled_(compiled) {}

  // Whether `v` is valid against `n`. With a sink, every error is added to it
  // (and evaluation goes on after a failure); without one it stops at the
  // first. With `ev`, marks what this schema evaluated of an array / object.
  // Once stopped(), false whatever the instance.
  bool eval(const Node& n, const json::Value& v, Sink* sink, Evaluated* ev) {
    if (stopped()) return false;
    // Counts before comparing, so exactly max_evaluations evaluations are allowed and the next one
    // stops the walk.
    if (++evaluations_ > compiled_.max_evaluations) {
      stop(fmt::format("validation stopped: it needed more than {} schema evaluations", compiled_.max_evaluations));
      return false;
    }
    if (depth_ >= compiled_.max_evaluation_depth) {
      // Tells each follow still on the stack that its result now depends on how deep the walk was,
      // so that none of them remembers it.
      ++context_failures_;
      report(sink, n, "", fmt::format("evaluation nested deeper than {} levels", compiled_.max_evaluation_depth));
      return false;
    }
    ++depth_;
    // A resource is pushed only on entering it from another, so consecutive nodes of one resource
    // add a single entry. The key has to be computed before the push: scope_key_after looks for
    // the resource in scope_ and would otherwise take it for already present.
    const bool new_scope = scope_.empty() || scope_.back() != n.resource;
    if (new_scope) {
      scope_keys_.push_back(scope_key_after(n.resource));
      scope_.push_back(n.resource);
    }
    const bool ok = eval_node(n, v, sink, ev);
    if (new_scope) {
      scope_.pop_back();
      scope_keys_.pop_back();
    }
    --depth_;
    return ok;
  }

  bool stopped() const noexcept { return !stop_reason_.empty(); }
  const std::string& stop_reason() const noexcept { return stop_reason_; }

 private:
  // Puts keywords on the path of errors reported during its lifetime and removes the same number
  // when it ends, also on the early return in VISTREL_CHECK. The two-step forms serve keywords
  // with a name or an index below them, such as /properties/a or /allOf/0. The views passed in
  // must stay valid that long.
  struct KeywordScope {
    KeywordScope(Evaluator& e, std::string_view name) : e_(e) { e_.keywords_.push_back({name, 0, false}); }
    KeywordScope(Evaluator& e, std::string_view name, std::string_view sub) : e_(e), count_(2) {
      e_.keywords_.push_back({name, 0, false});
      e_.keywords_.push_back({sub, 0, false});
    }
    KeywordScope(Evaluator& e, std::string_view name, std::size_t index) : e_(e), count_(2) {
      e_.keywords_.push_back({name, 0, false});
      e_.keywords_.push_back({{}, index, true});
    }
    ~KeywordScope() { e_.keywords_.resize(e_.keywords_.size() - count_); }
    KeywordScope(const KeywordScope&) = delete;
    KeywordScope& operator=(const KeywordScope&) = delete;
    Evaluator& e_;
    std::size_t count_ = 1;
  };
  // The counterpart for the instance path. It is opened only where evaluation moves into an item
  // or member; keywords such as allOf judge the same value and leave this path alone.
  struct InstanceScope {
    InstanceScope(Evaluator& e, std::string_view name) : e_(e) { e_.instance_.push_back({name, 0, false}); }
    InstanceScope(Evaluator& e, std::size_t index) : e_(e) { e_.instance_.push_back({{}, index, true}); }
    ~InstanceScope() { e_.instance_.pop_back(); }
    InstanceScope(const InstanceScope&) = delete;
    InstanceScope& operator=(const InstanceScope&) = delete;
    Evaluator& e_;
  };

  // An empty path gives the empty string, which denotes the root; the name items followed by index
  // 2 gives /items/2.
  static std::string join(const std::vector<Segment>& path) {
    std::string out;
    for (const Segment& s : path) {
      out.push_back('/');
      if (s.is_index) {
        out += std::to_string(s.index);
      } else {
        detail::append_pointer_token(out, s.name);
      }
    }
    return out;
  }

  void stop(std::string reason) {
    // The first reason is kept, so the message names the budget that ended the walk.
    if (stop_reason_.empty()) stop_reason_ = std::move(reason);
  }

  // An error of `keyword` of node `n` (the empty keyword: the node itself).
  void report(Sink* sink, const Node& n, std::string_view keyword, std::string message,
              std::string_view keyword_suffix = {}) {
    if (sink == nullptr || stopped()) return;
    // The cap is tested before adding, so exactly max_errors errors can be collected without a
    // stop; only one more ends the walk.
    if (errors_ >= compiled_.max_errors) {
      stop(fmt::format("validation stopped after {} errors", compiled_.max_errors));
      return;
    }
    ++errors_;
    ValidationError e;
    e.instance_location = join(instance_);
    e.keyword_location = join(keywords_);
    // The two schema paths part once a reference is followed: keyword_location is the way taken
    // through the keywords, while n.location belongs to the node however it was reached.
    e.schema_location = n.location;
    // A suffix adds a second token after the keyword: dependentRequired with the group a ends in
    // /dependentRequired/a.
    for (std::string_view part : {keyword, keyword_suffix}) {
      if (part.empty()) continue;
      e.keyword_location.push_back('/');
      detail::append_pointer_token(e.keyword_location, part);
      e.schema_location.push_back('/');
      detail::append_pointer_token(e.schema_location, part);
    }
    e.message = std::move(message);
    sink->push_back(std::move(e));
  }

  // A subschema applied to a part of the instance; a false schema there
  // reports `what` as not allowed.
  // `what` names the part for that message; it is called only then.
  template <class What>
  bool apply(const Node& child, const json::Value& v, Sink* sink, Evaluated* ev, const What& what) {
    // A boolean child is answered without eval, so it costs no evaluation and no depth, and the
    // message can name the part instead of showing its value.
    if (child.is_boolean) {
      if (!child.boolean_value) report(sink, child, "", what() + " is not allowed");
      return child.boolean_value;
    }
    return eval(child, v, sink, ev);
  }

  // Evaluates the target of a reference, guarded against endless recursion by active_ and against
  // repeated work by memo_. The cycle test looks back only over the latest entries for the same
  // value, since an entry for another value means that the walk has moved within the instance.
  bool follow(const Node& target, const json::Value& v, Sink* sink, Evaluated* ev, const Node& from,
              std::string_view keyword) {
    // The same schema again on the same value, with no instance consumed in
    // between, would never end.
    for (auto it = active_.rbegin(); it != active_.rend() && it->second == &v; ++it) {
      if (it->first == &target) {
        ++context_failures_;
        report(sink, from, keyword, "reference cycle makes no progress on the instance");
        return false;
      }
    }
    // A remembered failure is evaluated again where its errors are wanted;
    // that costs at least one collected error each time, which is capped.
    // What an evaluation marks for unevaluated* is not remembered.
    const MemoKey key{&target, &v, scope_keys_.empty() ? 0 : scope_keys_.back()};
    if (ev == nullptr) {
      // A remembered success has no errors to show, so it answers even when there is a sink.
      if (auto it = memo_.find(key); it != memo_.end() && (it->second || sink == nullptr)) return it->second;
    }
    // Compared after the evaluation to see whether a depth or cycle failure happened below. Then
    // even a target that passed is not stored, because a branch of its anyOf may have failed for
    // that reason alone.
    const std::uint64_t context_failures = context_failures_;
    active_.emplace_back(&target, &v);
    const bool ok = eval(target, v, sink, ev);
    active_.pop_back();
    // A failure that depends on where the evaluation was (depth, cycle) is
    // not a property of the target and the value.
    if (ev == nullptr && !stopped() && context_failures_ == context_failures && memo_.size() < kMaxRemembered)
      memo_.insert_or_assign(key, ok);
    return ok;
  }

  // The dynamic scope matters to a result only through the resources that
  // "$dynamicRef" / "$recursiveRef" can land on, and of those only through
  // the order in which they first appear (resolution takes the outermost).
  // Scopes that agree on that share a key.
  std::uint32_t scope_key_after(const ResourceInfo* r) {
    const std::uint32_t base = scope_keys_.empty() ? 0 : scope_keys_.back();
    const bool lands_here = r->recursive_anchor || !r->dynamic_anchor_nodes.empty();
    if (!lands_here || std::find(scope_.begin(), scope_.end(), r) != scope_.end()) return base;
    // Key 0 stands for a scope without such resources, so ids start at 1. With A and B both
    // relevant, A gets 1 from the pair (0, A), B below it gets 2 from (1, B), and A again below
    // that keeps 2. B outside A is a different chain of pairs and so has other keys.
    const auto [it, inserted] =
        scope_key_ids_.try_emplace({base, r}, static_cast<std::uint32_t>(scope_key_ids_.size() + 1));
    return it->second;
  }

  // A pattern search charged to the validation's step budget: the first
  // attempt gets a small limit, and each retry a larger one, so that the
  // charge (the sum of the limits tried) bounds the work actually done.
  detail::Regex::Match search(const detail::Regex& regex, std::string_view text) {
    using Match = detail::Regex::Match;
    if (stopped()) return Match::failed;
    std::uint64_t limit = kFirstMatchLimit;
    while (true) {
      const std::uint64_t remaining = compiled_.max_pattern_steps - pattern_steps_;
      // The least of three limits, charged before the match runs. pattern_steps_ therefore cannot
      // pass max_pattern_steps, and the subtraction above cannot wrap.
      const std::uint64_t attempt =
          std::min({limit, remaining, static_cast<std::uint64_t>(compiled_.max_steps_per_match)});
      if (attempt == 0) break;
      pattern_steps_ += attempt;
      const Match m = regex.search(text, static_cast<std::uint32_t>(attempt));
      if (m != Match::over_limit) return m;
      // Giving up at the cap for one match is an answer about this pattern and text alone: the
      // caller reports it and the walk goes on. Running out of the shared budget leaves the loop
      // instead and stops the whole validation.
      if (attempt == compiled_.max_steps_per_match) return m;
      if (attempt == remaining) break;
      // The growth is bounded: once limit passes the cap or the remaining budget, the attempt
      // equals one of these and a test above ends the loop.
      limit *= kMatchLimitGrowth;
    }
    stop(fmt::format("validation stopped: its patterns needed more than {} matching steps",
                     compiled_.max_pattern_steps));
    return Match::failed;
  }

  bool eval_node(const Node& n, const json::Value& v, Sink* sink, Evaluated* ev);
  bool eval_number(const Node& n, const json::Value& v, Sink* sink);
  bool eval_string(const Node& n, const json::Value& v, Sink* sink);
  bool eval_array(const Node& n, const json::Value& v, Sink* sink, Evaluated* track);
  bool eval_object(const Node& n, const json::Value& v, Sink* sink, Evaluated* track);
  bool eval_logic(const Node& n, const json::Value& v, Sink* sink, Evaluated* track);

  const Schema::Compiled& compiled_;
  std::vector<Segment> keywords_;
  std::vector<Segment> instance_;
  std::vector<const ResourceInfo*> scope_;  // dynamic scope, outermost first
  std::vector<std::uint32_t> scope_keys_;   // key of each prefix of scope_
  std::map<std::pair<std::uint32_t, const ResourceInfo*>, std::uint32_t> scope_key_ids_;
  // The references being followed now, innermost last; follow pushes and pops them in pairs.
  std::vector<std::pair<const Node*, const json::Value*>> active_;
  std::unordered_map<MemoKey, bool, MemoKeyHash> memo_;
  std::size_t depth_ = 0;
  // Spent of the budgets, and why the walk stopped (empty while it runs).
  std::uint64_t evaluations_ = 0;
  std::uint64_t pattern_steps_ = 0;
  std::size_t errors_ = 0;
  // Counts depth and cycle failures. It is no budget: follow only compares it with its own earlier
  // value.
  std::uint64_t context_failures_ = 0;
  std::string stop_reason_;
};

// Records a failure in the enclosing function. Without a sink one failure settles the result, so
// it returns at once; with a sink it goes on to gather more errors. It needs locals named valid
// and sink and evaluates expr once. Where an error is due, it has to be reported before this is
// called with false.
#define VISTREL_CHECK(expr)    \
  do {                         \
    if (!(expr)) {             \
      valid = false;           \
      if (!sink) return false; \
    }                          \
  } while (false)

// Runs the keywords of one node against one value. unevaluatedItems and unevaluatedProperties have
// to come after all the others, because they act on what the references, the array and object
// keywords and the logic keywords have left unmarked.
bool Evaluator::eval_node(const Node& n, const json::Value& v, Sink* sink, Evaluated* ev) {
  if (n.is_boolean) {
    if (!n.boolean_value) report(sink, n, "", fmt::format("{} is not allowed here (the schema is false)", show(v)));
    return n.boolean_value;
  }
  bool valid = true;
  // A node that tracks gathers marks in its own local, so its unevaluated keywords see what its
  // own keywords evaluated and not what a sibling or enclosing schema did. Other nodes write
  // through to the caller's ev, or nowhere if that is null.
  Evaluated local(n.tracks_evaluation ? container_size(v) : 0);
  Evaluated* track = n.tracks_evaluation ? &local : ev;

  if (n.ref != nullptr) {
    KeywordScope k(*this, "$ref");
    VISTREL_CHECK(follow(*n.ref, v, sink, track, n, "$ref"));
  }
  if (n.dynamic_ref != nullptr) {
    const Node* target = n.dynamic_ref;
    if (!n.dynamic_anchor_name.empty()) {
      // The scope is read from the outside in and the first resource with the anchor wins, so an
      // outer schema can replace what an inner one refers to. If none has it, n.dynamic_ref itself
      // stays the target.
      for (const ResourceInfo* r : scope_) {
        if (const Node* d = r->dynamic_anchor(n.dynamic_anchor_name)) {
          target = d;
          break;
        }
      }
    }
    KeywordScope k(*this, "$dynamicRef");
    VISTREL_CHECK(follow(*target, v, sink, track, n, "$dynamicRef"));
  }
  if (n.recursive_ref != nullptr) {
    const Node* target = n.recursive_ref;
    if (n.recursive_ref_dynamic) {
      // The same walk from the outside in, but it lands on the root of a resource instead of a
      // named anchor.
      for (const ResourceInfo* r : scope_) {
        if (r->recursive_anchor && r->root_node != nullptr) {
          target = r->root_node;
          break;
        }
      }
    }
    KeywordScope k(*this, "$recursiveRef");
    VISTREL_CHECK(follow(*target, v, sink, track, n, "$recursiveRef"));
  }

  // An empty set means no restriction. An integral number carries two bits, so 3 satisfies both
  // number and integer; so does 1.0, except under Draft 4, where its decimal point leaves it a
  // number only.
  if (n.types != 0) {
    std::uint8_t have = 0;
    switch (v.kind()) {
      case json::Kind::null: have = detail::kNull; break;
      case json::Kind::boolean: have = detail::kBoolean; break;
      case json::Kind::object: have = detail::kObject; break;
      case json::Kind::array: have = detail::kArray; break;
      case json::Kind::string: have = detail::kString; break;
      case json::Kind::number: {
        have = detail::kNumber;
        const auto d = detail::Decimal::parse(v.number_text());
        // Draft 4 counts only numbers written without a fraction as integers.
        const bool integral =
            d && d->is_integer() && (n.draft != Draft::draft4 || v.number_text().find('.') == std::string_view::npos);
        if (integral) have |= detail::kInteger;
        break;
      }
    }
    if ((have & n.types) == 0) {
      report(sink, n, "type", fmt::format("{} is not {}", show(v), type_names(n.types)));
      valid = false;
      if (!sink) return false;
    }
  }
  if (n.enum_values != nullptr) {
    const json::Array& options = n.enum_values->as_array();
    const bool found =
        std::any_of(options.begin(), options.end(), [&](const json::Value& o) { return equal_values(o, v); });
    if (!found) {
      report(sink, n, "enum", fmt::format("{} is not one of {}", show(v), show(*n.enum_values)));
      VISTREL_CHECK(false);
    }
  }
  // The pointer and not the value says whether the keyword is present, so a const of null is still
  // compared.
  if (n.const_value != nullptr && !equal_values(*n.const_value, v)) {
    report(sink, n, "const", fmt::format("{} is not the constant {}", show(v), show(*n.const_value)));
    VISTREL_CHECK(false);
  }
  // Judges strings only; a format without a check function lets every value pass.
  if (!n.format.empty() && n.format_check != nullptr && v.is_string() && !n.format_check(v.as_string())) {
    report(sink, n, "format", fmt::format("{} is not a valid {}", show(v), quoted(n.format)));
    VISTREL_CHECK(false);
  }

  // The keywords of one kind apply to values of that kind alone: minLength 3 says nothing about
  // the number 5. Null and booleans have no keywords of their own here.
  switch (v.kind()) {
    case json::Kind::number: VISTREL_CHECK(eval_number(n, v, sink)); break;
    case json::Kind::string: VISTREL_CHECK(eval_string(n, v, sink)); break;
    case json::Kind::array: VISTREL_CHECK(eval_array(n, v, sink, track)); break;
    case json::Kind::object: VISTREL_CHECK(eval_object(n, v, sink, track)); break;
    default: break;
  }
  VISTREL_CHECK(eval_logic(n, v, sink, track));

  // Last: what no other keyword evaluated.
  if (n.unevaluated_items != nullptr && v.is_array()) {
    const json::Array& items = v.as_array();
    KeywordScope k(*this, "unevaluatedItems");
    // Reads local, so a node with this keyword must have tracks_evaluation set; without it local
    // stays empty and each item would count as unevaluated.
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (local.has(i)) continue;
      InstanceScope at(*this, i);
      VISTREL_CHECK(
          apply(*n.unevaluated_items, items[i], sink, nullptr, [&] { return fmt::format("unevaluated item {}", i); }));
    }
    // Set whether or not the items passed, since each has now been judged. An enclosing schema
    // learns of it through the merge below, and only if this node is valid.
    local.all = true;
  }
  // Positions are those of members(), the same order in which eval_object marks them.
  if (n.unevaluated_properties != nullptr && v.is_object()) {
    const auto& members = v.as_object().members();
    KeywordScope k(*this, "unevaluatedProperties");
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (local.has(i)) continue;
      InstanceScope at(*this, members[i].name);
      VISTREL_CHECK(apply(*n.unevaluated_properties, members[i].value, sink, nullptr,
                          [&] { return fmt::format("unevaluated property {}", quoted(members[i].name)); }));
    }
    local.all = true;
  }
  // A failed node hands on no marks, so what it looked at stays unevaluated for the schema around
  // it. Nodes that do not track have written to ev directly.
  if (n.tracks_evaluation && ev != nullptr && valid) ev->merge(local);
  return valid;
}

// Works on decimals parsed from the number's text and not on doubles. The first test spares the
// parse when the node has no numeric keyword.
bool Evaluator::eval_number(const Node& n, const json::Value& v, Sink* sink) {
  if (!n.maximum && !n.minimum && !n.exclusive_maximum && !n.exclusive_minimum && !n.multiple_of) return true;
  const auto d = detail::Decimal::parse(v.number_text());
  // These keywords give no verdict on a number that does not parse, so it passes them.
  if (!d) return true;
  bool valid = true;
  const std::string text = show(v);
  // Draft 4 keeps the exclusive flags beside maximum / minimum.
  const bool draft4 = n.draft == Draft::draft4;
  // Inclusive and exclusive limits are separate fields with separate tests: with a maximum of 5
  // the value 5 passes, while an exclusive maximum of 5 refuses it because the comparison gives 0.
  if (n.maximum && detail::compare(*d, n.maximum->value) > 0) {
    report(sink, n, "maximum", fmt::format("{} is greater than the maximum of {}", text, n.maximum->text));
    VISTREL_CHECK(false);
  }
  if (n.exclusive_maximum && detail::compare(*d, n.exclusive_maximum->value) >= 0) {
    report(sink, n, draft4 ? "maximum" : "exclusiveMaximum",
           fmt::format("{} is greater than or equal to the exclusive maximum of {}", text, n.exclusive_maximum->text));
    VISTREL_CHECK(false);
  }
  if (n.minimum && detail::compare(*d, n.minimum->value) < 0) {
    report(sink, n, "minimum", fmt::format("{} is less than the minimum of {}", text, n.minimum->text));
    VISTREL_CHECK(false);
  }
  if (n.exclusive_minimum && detail::compare(*d, n.exclusive_minimum->value) <= 0) {
    report(sink, n, draft4 ? "minimum" : "exclusiveMinimum",
           fmt::format("{} is less than or equal to the exclusive minimum of {}", text, n.exclusive_minimum->text));
    VISTREL_CHECK(false);
  }
  if (n.multiple_of && !detail::is_multiple_of(*d, n.multiple_of->value)) {
    report(sink, n, "multipleOf", fmt::format("{} is not a multiple of {}", text, n.multiple_of->text));
    VISTREL_CHECK(false);
  }
  return valid;
}

bool Evaluator::eval_string(const Node& n, const json::Value& v, Sink* sink) {
  bool valid = true;
  const std::string& s = v.as_string();
  if (n.max_length || n.min_length) {
    // Counted only when a length keyword is present, as it walks the whole string.
    const std::size_t length = code_points(s);
    if (n.max_length && length > *n.max_length) {
      report(sink, n, "maxLength", fmt::format("{} is longer than {} characters", show(v), *n.max_length));
      VISTREL_CHECK(false);
    }
    if (n.min_length && length < *n.min_length) {
      report(sink, n, "minLength", fmt::format("{} is shorter than {} characters", show(v), *n.min_length));
      VISTREL_CHECK(false);
    }
  }
  if (n.pattern) {
    switch (search(*n.pattern, s)) {
      case detail::Regex::Match::found: break;
      case detail::Regex::Match::not_found:
        report(sink, n, "pattern",
               fmt::format("{} does not match the pattern {}", show(v), quoted(n.pattern->source())));
        VISTREL_CHECK(false);
        break;
      // If the shared step budget ran out, search has already stopped the walk, so report adds
      // nothing and only the false result counts. If this match alone gave up, the error is
      // collected and evaluation goes on.
      case detail::Regex::Match::over_limit:
      case detail::Regex::Match::failed:
        report(sink, n, "pattern",
               fmt::format("{} could not be matched against the pattern {} (not UTF-8, or too much backtracking)",
                           show(v), quoted(n.pattern->source())));
        VISTREL_CHECK(false);
        break;
    }
  }
  return valid;
}

bool Evaluator::eval_array(const Node& n, const json::Value& v, Sink* sink, Evaluated* track) {
  bool valid = true;
  const json::Array& items = v.as_array();
  if (n.max_items && items.size() > *n.max_items) {
    report(sink, n, "maxItems", fmt::format("the array has more than {} items", *n.max_items));
    VISTREL_CHECK(false);
  }
  if (n.min_items && items.size() < *n.min_items) {
    report(sink, n, "minItems", fmt::format("the array has fewer than {} items", *n.min_items));
    VISTREL_CHECK(false);
  }
  // Compares each item only with earlier ones of the same hash instead of testing every pair. In
  // [1, 2, 1.0] the third item meets the first, as both are the same decimal, and positions 0 and
  // 2 are reported. One such pair ends the search.
  if (n.unique_items && items.size() > 1) {
    // A multimap, because different values can share a hash and each of their positions must stay
    // findable.
    std::unordered_multimap<std::size_t, std::size_t> seen;
    seen.reserve(items.size());
    bool duplicate = false;
    for (std::size_t i = 0; i < items.size() && !duplicate; ++i) {
      const std::size_t h = hash_value(items[i]);
      auto [first, last] = seen.equal_range(h);
      for (auto it = first; it != last; ++it) {
        if (equal_values(items[it->second], items[i])) {
          report(sink, n, "uniqueItems", fmt::format("the array has non-unique items (at {} and {})", it->second, i));
          duplicate = true;
          break;
        }
      }
      seen.emplace(h, i);
    }
    VISTREL_CHECK(!duplicate);
  }
  // An array shorter than the list of schemas is no failure here: the schemas beyond its end are
  // not used, and a required length is left to minItems.
  const std::size_t prefix = std::min(items.size(), n.prefix_items.size());
  for (std::size_t i = 0; i < prefix; ++i) {
    KeywordScope k(*this, n.prefix_keyword, i);
    InstanceScope at(*this, i);
    VISTREL_CHECK(apply(*n.prefix_items[i], items[i], sink, nullptr, [&] { return fmt::format("item {}", i); }));
    // With a sink this is reached even if the item failed, so unevaluatedItems does not report the
    // same item again.
    if (track) track->mark(i);
  }
  if (n.rest_items != nullptr && items.size() > n.prefix_items.size()) {
    KeywordScope k(*this, n.rest_keyword);
    // Starts after the last prefix schema: with two of them, items 2 and up are left for this one.
    for (std::size_t i = n.prefix_items.size(); i < items.size(); ++i) {
      InstanceScope at(*this, i);
      VISTREL_CHECK(
          apply(*n.rest_items, items[i], sink, nullptr, [&] { return fmt::format("additional item {}", i); }));
      if (track) track->mark(i);
    }
  }
  if (n.contains != nullptr) {
    std::size_t matches = 0;
    // Visits every item even after a match, since maxContains needs the count and each match may
    // need its mark.
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (eval(*n.contains, items[i], nullptr, nullptr)) {
        ++matches;
        if (track && n.contains_marks_evaluated) track->mark(i);
      }
    }
    // Without minContains one match is needed; with a minContains of 0 the test below cannot fail.
    const std::uint64_t min = n.min_contains.value_or(1);
    if (matches < min) {
      if (n.min_contains)
        report(sink, n, "minContains",
               fmt::format("the array has {} items matching \"contains\", fewer than {}", matches, min));
      else
        report(sink, n, "contains", "the array has no item matching \"contains\"");
      VISTREL_CHECK(false);
    }
    if (n.max_contains && matches > *n.max_contains) {
      report(sink, n, "maxContains",
             fmt::format("the array has {} items matching \"contains\", more than {}", matches, *n.max_contains));
      VISTREL_CHECK(false);
    }
  }
  return valid;
}

bool Evaluator::eval_object(const Node& n, const json::Value& v, Sink* sink, Evaluated* track) {
  bool valid = true;
  const json::Object& obj = v.as_object();
  const auto& members = obj.members();
  if (n.max_properties && members.size() > *n.max_properties) {
    report(sink, n, "maxProperties", fmt::format("the object has more than {} properties", *n.max_properties));
    VISTREL_CHECK(false);
  }
  if (n.min_properties && members.size() < *n.min_properties) {
    report(sink, n, "minProperties", fmt::format("the object has fewer than {} properties", *n.min_properties));
    VISTREL_CHECK(false);
  }
  for (const std::string& name : n.required) {
    if (!obj.contains(name)) {
      report(sink, n, "required", fmt::format("{} is a required property", quoted(name)));
      VISTREL_CHECK(false);
    }
  }
  for (const detail::RequiredGroup& group : n.dependent_required) {
    if (!obj.contains(group.name)) continue;
    // Reached only when the group's own property is present. Its name goes to report as the
    // suffix, so the error points at the entry of the group and not just at the keyword.
    for (const std::string& name : group.required) {
      if (!obj.contains(name)) {
        report(sink, n, n.dependent_required_keyword,
               fmt::format("{} is required when {} is present", quoted(name), quoted(group.name)), group.name);
        VISTREL_CHECK(false);
      }
    }
  }
  if (!n.properties.empty() || !n.pattern_properties.empty() || n.additional_properties != nullptr) {
    for (std::size_t i = 0; i < members.size(); ++i) {
      const json::Member& m = members[i];
      bool matched = false;
      // A binary search, so n.properties must be sorted by name in std::string order; otherwise
      // declared properties would be missed and fall through to additionalProperties.
      const auto prop =
          std::lower_bound(n.properties.begin(), n.properties.end(), m.name,
                           [](const detail::NamedNode& p, const std::string& name) { return p.name < name; });
      if (prop != n.properties.end() && prop->name == m.name) {
        matched = true;
        KeywordScope k(*this, "properties", m.name);
        InstanceScope at(*this, m.name);
        VISTREL_CHECK(
            apply(*prop->node, m.value, sink, nullptr, [&] { return fmt::format("property {}", quoted(m.name)); }));
      }
      // The patterns are tried even when properties already has the name, so one member may have
      // to satisfy several schemas. additionalProperties gets only members that neither keyword
      // matched.
      for (const detail::PatternNode& p : n.pattern_properties) {
        const auto found = search(*p.regex, m.name);
        if (found == detail::Regex::Match::not_found) continue;
        KeywordScope k(*this, "patternProperties", p.regex->source());
        InstanceScope at(*this, m.name);
        if (found != detail::Regex::Match::found) {
          report(sink, n, "",
                 fmt::format("property name {} could not be matched against the pattern {}", quoted(m.name),
                             quoted(p.regex->source())));
          VISTREL_CHECK(false);
          continue;
        }
        matched = true;
        VISTREL_CHECK(
            apply(*p.node, m.value, sink, nullptr, [&] { return fmt::format("property {}", quoted(m.name)); }));
      }
      if (!matched && n.additional_properties != nullptr) {
        matched = true;
        KeywordScope k(*this, "additionalProperties");
        InstanceScope at(*this, m.name);
        VISTREL_CHECK(apply(*n.additional_properties, m.value, sink, nullptr,
                            [&] { return fmt::format("additional property {}", quoted(m.name)); }));
      }
      // A member that none of the three keywords applied to stays unmarked and is left for
      // unevaluatedProperties.
      if (matched && track) track->mark(i);
    }
  }
  for (const detail::NamedNode& dep : n.dependent_schemas) {
    if (!obj.contains(dep.name)) continue;
    KeywordScope k(*this, n.dependent_schemas_keyword, dep.name);
    // Applied to the whole object and not to the member that triggers it, so it shares the marks
    // of this node.
    VISTREL_CHECK(apply(*dep.node, v, sink, track, [&] { return fmt::format("an object with {}", quoted(dep.name)); }));
  }
  if (n.property_names != nullptr) {
    KeywordScope k(*this, "propertyNames");
    for (const json::Member& m : members) {
      const json::Value name(m.name);
      // Errors land in inner first so that each message can be given the property name, which the
      // paths do not show. Without a sink inner stays empty, and the loop below never reaches the
      // null pointer.
      Sink inner;
      if (!eval(*n.property_names, name, sink ? &inner : nullptr, nullptr)) {
        for (ValidationError& e : inner) {
          e.message = fmt::format("property name {}: {}", quoted(m.name), e.message);
          sink->push_back(std::move(e));
        }
        VISTREL_CHECK(false);
      }
    }
  }
  return valid;
}

bool Evaluator::eval_logic(const Node& n, const json::Value& v, Sink* sink, Evaluated* track) {
  bool valid = true;
  for (std::size_t i = 0; i < n.all_of.size(); ++i) {
    KeywordScope k(*this, "allOf", i);
    // Branches can write straight to track: if one fails, this node fails with it, and marks count
    // only for a node that passes.
    VISTREL_CHECK(apply(*n.all_of[i], v, sink, track, [&] { return show(v); }));
  }
  if (!n.any_of.empty()) {
    bool any = false;
    for (std::size_t i = 0; i < n.any_of.size(); ++i) {
      KeywordScope k(*this, "anyOf", i);
      // A branch that fails may already have marked something, so each one gets marks of its own
      // and only those of passing branches are merged.
      Evaluated branch(track ? container_size(v) : 0);
      if (eval(*n.any_of[i], v, nullptr, track ? &branch : nullptr)) {
        any = true;
        // With tracking the later branches still matter: if one covers property a and another
        // covers b, unevaluatedProperties has to know of both.
        if (!track) break;
        track->merge(branch);
      }
    }
    if (!any) {
      report(sink, n, "anyOf", fmt::format("{} is not valid under any of the schemas in \"anyOf\"", show(v)));
      VISTREL_CHECK(false);
    }
  }
  if (!n.one_of.empty()) {
    std::vector<std::size_t> passed;
    Evaluated chosen(track ? container_size(v) : 0);
    for (std::size_t i = 0; i < n.one_of.size(); ++i) {
      KeywordScope k(*this, "oneOf", i);
      Evaluated branch(track ? container_size(v) : 0);
      if (eval(*n.one_of[i], v, nullptr, track ? &branch : nullptr)) {
        passed.push_back(i);
        // Kept aside and not merged yet, because a second match would turn this one into a
        // failure.
        if (passed.size() == 1 && track) chosen = std::move(branch);
        // Two matches settle the result, and the message names just these two; further branches
        // could not change it.
        if (passed.size() == 2) break;
      }
    }
    if (passed.empty()) {
      report(sink, n, "oneOf", fmt::format("{} is not valid under any of the schemas in \"oneOf\"", show(v)));
      VISTREL_CHECK(false);
    } else if (passed.size() > 1) {
      report(sink, n, "oneOf",
             fmt::format("{} is valid under more than one of the schemas in \"oneOf\" (at {} and {})", show(v),
                         passed[0], passed[1]));
      VISTREL_CHECK(false);
    } else if (track) {
      track->merge(chosen);
    }
  }
  if (n.not_schema != nullptr) {
    bool matched = false;
    {
      // The inner block ends this scope before report appends "not" itself; otherwise the keyword
      // would stand twice in the path.
      KeywordScope k(*this, "not");
      matched = eval(*n.not_schema, v, nullptr, nullptr);
    }
    if (matched) {
      report(sink, n, "not", fmt::format("{} must not be valid against the schema in \"not\"", show(v)));
      VISTREL_CHECK(false);
    }
  }
  if (n.if_schema != nullptr) {
    // A condition that does not hold is no error, so it runs without a sink and only selects
    // between then and else. Its marks are kept apart because they count only if it held.
    Evaluated branch(track ? container_size(v) : 0);
    bool condition = false;
    {
      KeywordScope k(*this, "if");
      condition = eval(*n.if_schema, v, nullptr, track ? &branch : nullptr);
    }
    if (condition) {
      if (track) track->merge(branch);
      if (n.then_schema != nullptr) {
        KeywordScope k(*this, "then");
        VISTREL_CHECK(apply(*n.then_schema, v, sink, track, [&] { return show(v); }));
      }
    } else if (n.else_schema != nullptr) {
      KeywordScope k(*this, "else");
      VISTREL_CHECK(apply(*n.else_schema, v, sink, track, [&] { return show(v); }));
    }
  }
  return valid;
}

#undef VISTREL_CHECK

}  // namespace

// An empty location is the root value, so the message then stands alone.
std::string ValidationError::to_string() const {
  if (instance_location.empty()) return message;
  return fmt::format("{}: {}", instance_location, message);
}

// An empty result means that the instance is valid. The evaluation starts with a sink, so it
// gathers errors past the first failure, and without marks, since nothing encloses the root.
std::vector<ValidationError> Schema::validate(const json::Value& instance) const {
  std::vector<ValidationError> errors;
  Evaluator evaluator(*compiled_);
  const bool valid = evaluator.eval(*compiled_->root, instance, &errors, nullptr);
  if (evaluator.stopped()) {
    // The reason comes last, after the errors found before the stop, which need not be all there
    // are.
    errors.push_back({"", "", compiled_->root->location, evaluator.stop_reason()});
  } else if (!valid && errors.empty()) {
    // Keeps an empty list equivalent to a valid instance, should a failure have left no error of
    // its own.
    errors.push_back({"", "", compiled_->root->location, "the value is not valid"});
  }
  return errors;
}

// Runs without a sink, so it ends at the first failure that settles the result and builds no error
// list.
bool Schema::is_valid(const json::Value& instance) const {
  Evaluator evaluator(*compiled_);
  const bool valid = evaluator.eval(*compiled_->root, instance, nullptr, nullptr);
  // The verdict alone is not enough: after a stop each eval returns false, and "not" turns a false
  // into a pass, so a root with "not" could come out valid.
  return valid && !evaluator.stopped();
}

}  // namespace common::json_schema
