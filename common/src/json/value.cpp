/*
 * Implements the storage and operations of a JSON value: a kind tag beside a union whose live
 * member the tag selects, and an object kept as a vector of members sorted by name. Numbers are
 * held as text, so a literal keeps its spelling until to_int64, to_uint64 or to_double classifies
 * it. Bulk construction of objects goes through normalise, and lookups and single edits rely on
 * the order it leaves, finding names by binary search. Copying, destroying and comparing a value
 * switch on the tag, so a new kind has to be added to each of these switches.
 */
#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <utility>

#include "common/json.hpp"
#include "json/number.hpp"

namespace common::json {

std::string_view kind_name(Kind k) noexcept {
  switch (k) {
    case Kind::null: return "null";
    case Kind::boolean: return "boolean";
    case Kind::number: return "number";
    case Kind::string: return "string";
    case Kind::array: return "array";
    case Kind::object: return "object";
  }
  return "unknown";
}

// ---------------------------------------------------------------------------
// Object

namespace {
struct NameLess {
  bool operator()(const Member& m, std::string_view name) const noexcept { return m.name < name; }
  bool operator()(std::string_view name, const Member& m) const noexcept { return name < m.name; }
  bool operator()(const Member& a, const Member& b) const noexcept { return a.name < b.name; }
};

// Sorted by name, a repeated name keeping its last value.
void normalise(std::vector<Member>& members) {
  // Strictly increasing names are both sorted and free of duplicates, so input already in order
  // costs one pass.
  bool sorted = true;
  for (std::size_t i = 1; i < members.size(); ++i) {
    if (!(members[i - 1].name < members[i].name)) {
      sorted = false;
      break;
    }
  }
  if (sorted) return;
  if (members.size() <= 32) {
    // Small objects: a stable insertion sort, without stable_sort's buffer.
    for (std::size_t i = 1; i < members.size(); ++i) {
      if (!(members[i].name < members[i - 1].name)) continue;
      Member moving = std::move(members[i]);
      std::size_t j = i;
      // The strict comparison stops behind an equal name, which keeps duplicates in input order;
      // the pass below depends on that to find the last one.
      while (j > 0 && moving.name < members[j - 1].name) {
        members[j] = std::move(members[j - 1]);
        --j;
      }
      members[j] = std::move(moving);
    }
  } else {
    std::stable_sort(members.begin(), members.end(), NameLess{});
  }
  std::size_t out = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    // Of a run of equal names only the last gets past this test. For a:1, b:2, a:3 the sort gives
    // a:1, a:3, b:2; a:1 is skipped, a:3 moves to slot 0, b:2 to slot 1, and the erase drops the
    // third slot.
    if (i + 1 < members.size() && members[i + 1].name == members[i].name) continue;
    if (out != i) members[out] = std::move(members[i]);
    ++out;
  }
  members.erase(members.begin() + static_cast<std::ptrdiff_t>(out), members.end());
}
}  // namespace

Object::Object(std::initializer_list<Member> members) : members_(members) { normalise(members_); }

Object Object::from_members(std::vector<Member> members) {
  Object o;
  o.members_ = std::move(members);
  normalise(o.members_);
  return o;
}

std::size_t Object::size() const noexcept { return members_.size(); }
bool Object::empty() const noexcept { return members_.empty(); }
Object::const_iterator Object::begin() const noexcept { return members_.begin(); }
Object::const_iterator Object::end() const noexcept { return members_.end(); }
// Writing to a member's name through these iterators would break the sort order that find relies
// on; its value may change freely.
Object::iterator Object::begin() noexcept { return members_.begin(); }
Object::iterator Object::end() noexcept { return members_.end(); }

// The pointer leads into the member vector, so inserting or erasing members can invalidate it.
const Value* Object::find(std::string_view name) const noexcept {
  auto it = std::lower_bound(members_.begin(), members_.end(), name, NameLess{});
  if (it == members_.end() || it->name != name) return nullptr;
  return &it->value;
}

Value* Object::find(std::string_view name) noexcept { return const_cast<Value*>(std::as_const(*this).find(name)); }

Value& Object::insert_or_assign(std::string name, Value value) {
  auto it = std::lower_bound(members_.begin(), members_.end(), std::string_view(name), NameLess{});
  if (it != members_.end() && it->name == name) {
    it->value = std::move(value);
    return it->value;
  }
  it = members_.insert(it, Member{std::move(name), std::move(value)});
  return it->value;
}

// An absent name is added with a null value, so even reading through this operator can change the
// object; find leaves it as it is.
Value& Object::operator[](std::string_view name) {
  auto it = std::lower_bound(members_.begin(), members_.end(), name, NameLess{});
  if (it != members_.end() && it->name == name) return it->value;
  it = members_.insert(it, Member{std::string(name), Value()});
  return it->value;
}

bool Object::erase(std::string_view name) {
  auto it = std::lower_bound(members_.begin(), members_.end(), name, NameLess{});
  if (it == members_.end() || it->name != name) return false;
  members_.erase(it);
  return true;
}

void Object::reserve(std::size_t n) { members_.reserve(n); }
void Object::clear() noexcept { members_.clear(); }

// Both sides are sorted and free of duplicates, so the order in which members were given does not
// affect the result.
bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

// ---------------------------------------------------------------------------
// Value

Value::Value(double d) : kind_(Kind::null) {
  // JSON has no spelling for NaN or infinity, so these leave the value null.
  if (!std::isfinite(d)) return;
  std::string text;
  detail::append_double(text, d);
  kind_ = Kind::number;
  new (&u_.s) std::string(std::move(text));
}

// Takes the text as given; number_checked is the entry that tests the grammar first.
Value Value::number(std::string text) {
  Value v;
  v.kind_ = Kind::number;
  new (&v.u_.s) std::string(std::move(text));
  return v;
}

std::optional<Value> Value::number_checked(std::string_view text) {
  if (!is_json_number(text)) return std::nullopt;
  return number(std::string(text));
}

Value Value::from_int64(std::int64_t v) {
  std::string text;
  detail::append_int64(text, v);
  return number(std::move(text));
}

Value Value::from_uint64(std::uint64_t v) {
  std::string text;
  detail::append_uint64(text, v);
  return number(std::move(text));
}

Value::Value(const Value& other) : kind_(other.kind_) {
  switch (kind_) {
    case Kind::null: break;
    case Kind::boolean: u_.b = other.u_.b; break;
    case Kind::number:
    case Kind::string: new (&u_.s) std::string(other.u_.s); break;
    case Kind::array: new (&u_.a) Array(other.u_.a); break;
    case Kind::object: new (&u_.o) Object(other.u_.o); break;
  }
}

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    // The copy is finished before this value is touched, so a failed allocation leaves it
    // unchanged, and `other` may be a part of it.
    Value copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    // `other` may live inside this value; move it out before destroying.
    Value tmp(std::move(other));
    destroy();
    new (this) Value(std::move(tmp));
  }
  return *this;
}

void Value::destroy() noexcept {
  switch (kind_) {
    case Kind::null:
    case Kind::boolean: break;
    case Kind::number:
    case Kind::string: u_.s.~basic_string(); break;
    case Kind::array: u_.a.~Array(); break;
    case Kind::object: u_.o.~Object(); break;
  }
  // With the tag back at null no union member counts as live, so a repeated call destroys nothing
  // twice.
  kind_ = Kind::null;
}

// The accessors check the kind by assert alone. Where asserts are compiled out the caller must
// have tested the kind, as reading a union member that is not live is undefined.
bool Value::as_bool() const noexcept {
  assert(kind_ == Kind::boolean);
  return u_.b;
}
const std::string& Value::as_string() const noexcept {
  assert(kind_ == Kind::string);
  return u_.s;
}
std::string& Value::as_string() noexcept {
  assert(kind_ == Kind::string);
  return u_.s;
}
std::string_view Value::number_text() const noexcept {
  assert(kind_ == Kind::number);
  return u_.s;
}
const Array& Value::as_array() const noexcept {
  assert(kind_ == Kind::array);
  return u_.a;
}
Array& Value::as_array() noexcept {
  assert(kind_ == Kind::array);
  return u_.a;
}
const Object& Value::as_object() const noexcept {
  assert(kind_ == Kind::object);
  return u_.o;
}
Object& Value::as_object() noexcept {
  assert(kind_ == Kind::object);
  return u_.o;
}

std::optional<std::int64_t> Value::to_int64() const noexcept {
  if (kind_ != Kind::number) return std::nullopt;
  const detail::NumberClass n = detail::classify_number(u_.s);
  if (n.kind == detail::NumberClass::signed_integer) return n.i;
  // An unsigned result is taken only if it fits: 9223372036854775807 converts, 9223372036854775808
  // falls through to nullopt.
  if (n.kind == detail::NumberClass::unsigned_integer && n.u <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(n.u);
  // Minus zero is an integer by value, so its text is accepted even if it was not classed as one.
  if (u_.s == "-0") return 0;
  return std::nullopt;
}

std::optional<std::uint64_t> Value::to_uint64() const noexcept {
  if (kind_ != Kind::number) return std::nullopt;
  const detail::NumberClass n = detail::classify_number(u_.s);
  if (n.kind == detail::NumberClass::unsigned_integer) return n.u;
  if (u_.s == "-0") return 0;
  return std::nullopt;
}

std::optional<double> Value::to_double() const noexcept {
  if (kind_ != Kind::number) return std::nullopt;
  const detail::NumberClass n = detail::classify_number(u_.s);
  switch (n.kind) {
    // Above 2^53 the conversion may round: 9007199254740993 becomes 9007199254740992.
    case detail::NumberClass::unsigned_integer: return static_cast<double>(n.u);
    case detail::NumberClass::signed_integer: return static_cast<double>(n.i);
    case detail::NumberClass::floating: return n.d;
    case detail::NumberClass::out_of_range: break;
  }
  return std::nullopt;
}

// A value that is not an object gives nullptr, so callers can look a name up without testing the
// kind first.
const Value* Value::find(std::string_view name) const noexcept {
  return kind_ == Kind::object ? u_.o.find(name) : nullptr;
}

Value* Value::find(std::string_view name) noexcept { return kind_ == Kind::object ? u_.o.find(name) : nullptr; }

Unexpected Value::unexpected() const {
  switch (kind_) {
    case Kind::null: return Unexpected::null();
    case Kind::boolean: return Unexpected::boolean(u_.b);
    case Kind::number: return Unexpected::number_text(u_.s);
    case Kind::string: return Unexpected::string(u_.s);
    case Kind::array: return Unexpected::sequence();
    case Kind::object: return Unexpected::map();
  }
  return Unexpected::null();
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::null: return true;
    case Kind::boolean: return a.u_.b == b.u_.b;
    case Kind::number:
    // Numbers compare by spelling: 1 and 1.0 are unequal, as are 1e2 and 100.
    case Kind::string: return a.u_.s == b.u_.s;
    case Kind::array: return a.u_.a == b.u_.a;
    case Kind::object: return a.u_.o == b.u_.o;
  }
  return false;
}

bool is_json_number(std::string_view t) noexcept {
  std::size_t i = 0;
  const std::size_t n = t.size();
  auto digit = [&](std::size_t k) { return k < n && t[k] >= '0' && t[k] <= '9'; };
  if (i < n && t[i] == '-') ++i;
  if (!digit(i)) return false;
  // A leading zero must stand alone: for "01" the scan stops at index 1 and the final length check
  // fails.
  if (t[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < n && t[i] == '.') {
    ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == n;
}

}  // namespace common::json
