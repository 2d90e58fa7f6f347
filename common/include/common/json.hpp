#pragma once

// In-memory JSON values.
//
//  - A number is kept as the exact decimal text it was read as ("1.50" stays
//    "1.50", "-0" stays "-0"); to_int64 / to_uint64 / to_double convert with
//    range checks. Equality of numbers is equality of their texts.
//  - An object is a map ordered by member name, byte by byte, held as a sorted
//    flat vector (binary-search lookup). A name given twice keeps its last value.
//  - parse() reads one value with blanks around it; arrays and objects nested
//    128 levels deep are refused ("recursion limit exceeded"), 127 read. With
//    kSignedDocument a name repeated in any object is refused instead
//    ("duplicate field `x`").
//
//   Value v = Object{{"name", "x"}, {"tags", Array{1, "two", nullptr}}};
//   auto parsed = parse(R"({"b":1,"a":[true]})");   // Result<Value>
//   std::string text = to_string(*parsed);          // {"a":[true],"b":1}
//
// Ownership: a Value owns its whole tree (strings, members, elements) and
// copies deep; accessors hand out references that stay valid until the value
// changes or goes. Thread-safety: safe from any thread like any value; one
// writer at a time per value, and readers only while nobody writes.

#include <compare>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/export.hpp"
#include "common/json_error.hpp"

namespace common::json {

enum class Kind : std::uint8_t { null, boolean, number, string, array, object };

std::string_view kind_name(Kind k) noexcept;  // "null", "boolean", ...

class Value;
struct Member;
using Array = std::vector<Value>;

// Members sorted by name (byte order), names unique.
class Object {
 public:
  using iterator = std::vector<Member>::iterator;
  using const_iterator = std::vector<Member>::const_iterator;

  Object() = default;
  Object(std::initializer_list<Member> members);  // sorted; a repeated name keeps the last
  // Takes members in any order; sorts them and keeps the last of a repeated name.
  static Object from_members(std::vector<Member> members);

  std::size_t size() const noexcept;
  bool empty() const noexcept;
  const_iterator begin() const noexcept;
  const_iterator end() const noexcept;
  iterator begin() noexcept;
  iterator end() noexcept;
  const std::vector<Member>& members() const noexcept { return members_; }

  const Value* find(std::string_view name) const noexcept;
  Value* find(std::string_view name) noexcept;
  bool contains(std::string_view name) const noexcept { return find(name) != nullptr; }
  Value& insert_or_assign(std::string name, Value value);
  Value& operator[](std::string_view name);  // inserts null when absent
  bool erase(std::string_view name);
  void reserve(std::size_t n);
  void clear() noexcept;

  friend bool operator==(const Object& a, const Object& b);

 private:
  template <bool Build>
  friend class Parser;
  std::vector<Member> members_;
};

class VISTREL_EXPORT Value {
 public:
  Value() noexcept : kind_(Kind::null) {}
  Value(std::nullptr_t) noexcept : kind_(Kind::null) {}
  Value(bool b) noexcept : kind_(Kind::boolean) { u_.b = b; }
  Value(std::string s) : kind_(Kind::string) { new (&u_.s) std::string(std::move(s)); }
  Value(std::string_view s) : Value(std::string(s)) {}
  Value(const char* s) : Value(std::string(s)) {}
  Value(Array a) : kind_(Kind::array) { new (&u_.a) Array(std::move(a)); }
  Value(Object o);  // defined below Member, which moving an Object needs complete
  template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>) Value(I v) : Value(from_integer(v)) {}
  // Shortest text that reads back as the same double; NaN and infinities give null.
  Value(double d);

  // A number from its JSON text; the text is not checked (see is_json_number).
  static Value number(std::string text);
  // A number from text, or nullopt when the text is not a JSON number.
  static std::optional<Value> number_checked(std::string_view text);

  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value() {
    if (kind_ > Kind::boolean) destroy();
  }

  Kind kind() const noexcept { return kind_; }
  bool is_null() const noexcept { return kind_ == Kind::null; }
  bool is_bool() const noexcept { return kind_ == Kind::boolean; }
  bool is_number() const noexcept { return kind_ == Kind::number; }
  bool is_string() const noexcept { return kind_ == Kind::string; }
  bool is_array() const noexcept { return kind_ == Kind::array; }
  bool is_object() const noexcept { return kind_ == Kind::object; }

  // Accessors; the kind must match (checked by assert).
  bool as_bool() const noexcept;
  const std::string& as_string() const noexcept;
  std::string& as_string() noexcept;
  std::string_view number_text() const noexcept;
  const Array& as_array() const noexcept;
  Array& as_array() noexcept;
  const Object& as_object() const noexcept;
  Object& as_object() noexcept;

  // nullptr when the kind differs.
  const bool* if_bool() const noexcept { return kind_ == Kind::boolean ? &u_.b : nullptr; }
  const std::string* if_string() const noexcept { return kind_ == Kind::string ? &u_.s : nullptr; }
  const Array* if_array() const noexcept { return kind_ == Kind::array ? &u_.a : nullptr; }
  Array* if_array() noexcept { return kind_ == Kind::array ? &u_.a : nullptr; }
  const Object* if_object() const noexcept { return kind_ == Kind::object ? &u_.o : nullptr; }
  Object* if_object() noexcept { return kind_ == Kind::object ? &u_.o : nullptr; }

  // Numbers: nullopt unless this is a number written as an integer ("12",
  // "-3"; not "1.0" or "1e2") within range, or (to_double) a finite double.
  std::optional<std::int64_t> to_int64() const noexcept;
  std::optional<std::uint64_t> to_uint64() const noexcept;
  std::optional<double> to_double() const noexcept;

  // Object member lookup; nullptr when absent or when this is not an object.
  const Value* find(std::string_view name) const noexcept;
  Value* find(std::string_view name) noexcept;

  // Describes this value for invalid-type errors (string "x", integer `5`, map ...).
  Unexpected unexpected() const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  template <bool Build>
  friend class Parser;
  template <class I>
  static Value from_integer(I v);
  static Value from_int64(std::int64_t v);
  static Value from_uint64(std::uint64_t v);
  void destroy() noexcept;

  Kind kind_;
  union U {
    U() noexcept {}
    ~U() {}
    bool b;
    std::string s;  // string, or the text of a number
    Array a;
    Object o;
  } u_;
};

struct Member {
  std::string name;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

inline Value::Value(Object o) : kind_(Kind::object) { new (&u_.o) Object(std::move(o)); }

// A moved-from payload holds no resources (empty string or vector), so the
// source is simply marked null: its destructor then has nothing to do.
inline Value::Value(Value&& other) noexcept : kind_(other.kind_) {
  switch (kind_) {
    case Kind::null: return;
    case Kind::boolean: u_.b = other.u_.b; return;
    case Kind::number:
    case Kind::string: new (&u_.s) std::string(std::move(other.u_.s)); break;
    case Kind::array: new (&u_.a) Array(std::move(other.u_.a)); break;
    case Kind::object: new (&u_.o) Object(std::move(other.u_.o)); break;
  }
  other.kind_ = Kind::null;
}

template <class I>
Value Value::from_integer(I v) {
  if constexpr (std::is_signed_v<I>)
    return from_int64(static_cast<std::int64_t>(v));
  else
    return from_uint64(static_cast<std::uint64_t>(v));
}

// True when text is one JSON number (RFC 8259 grammar), nothing around it.
bool is_json_number(std::string_view text) noexcept;

struct ParseOptions {
  // Nesting of arrays and objects at this depth is refused.
  std::size_t max_depth = 128;
  // A name given twice in one object is an error ("duplicate field `x`")
  // rather than keeping its last value.
  bool refuse_duplicate_names = false;
};

// How every document whose signature is checked is read (trace batches,
// envelopes, signed records, and what canonicalises them): readers disagree
// on which value of a repeated name counts, so a signature over such a
// document would vouch for something other readers of the same bytes see
// differently. Pass it to parse() or from_text().
inline constexpr ParseOptions kSignedDocument{.max_depth = 128, .refuse_duplicate_names = true};

// One JSON value with optional blanks (space, tab, LF, CR) around it.
VISTREL_EXPORT Result<Value> parse(std::string_view text, const ParseOptions& options = {});

// Compact JSON text (no blanks), object members in name order.
void write(const Value& value, std::string& out);
VISTREL_EXPORT std::string to_string(const Value& value);

// Appends s as a JSON string with its quotes. Escapes: \" \\ \b \t \n \f \r,
// other characters below 0x20 as \u00xx (lower-case hex); everything else,
// non-ASCII included, as its UTF-8 bytes.
void write_string(std::string& out, std::string_view s);
// The same without the surrounding quotes.
void append_escaped(std::string& out, std::string_view s);

}  // namespace common::json
