#pragma once

// Mapping between C++ records and JSON, with the reading rules every record
// of the system shares:
//
//  - members matched by exact name; unknown members skipped (their nesting
//    counts towards the depth limit);
//  - a repeated member fails with "duplicate field `x`";
//  - a required member missing fails with "missing field `x`", the first
//    missing one in declaration order, once the object has closed;
//  - std::optional members: absent or null reads as none; left out when none
//    unless declared .write_null();
//  - .with_default(v): absent reads as v (null stays an error unless optional);
//  - .required_in_array(): an optional member whose element may not be left
//    off in the array form;
//  - every record also reads from an array of its values in declaration
//    order; a missing element takes the member's default (optionals: none)
//    or fails with "invalid length i, expected struct Name with N elements"
//    (i the member's position); extra elements fail with "trailing
//    characters" in text and "invalid length L, expected fewer elements in
//    array" from a parsed value;
//  - written compactly, members in declaration order.
//
// Declaring a record:
//
//   struct Sample {
//     std::string id;
//     std::optional<std::string> note;
//     std::uint32_t count = 0;
//     std::string scope;
//     Timestamp at;
//
//     static const auto& json_record() {
//       using namespace common::json;
//       static const auto r = record<Sample>("Sample",
//           field("id", &Sample::id),
//           field("note", &Sample::note),
//           field("count", &Sample::count).with_default(0u),
//           field("scope", &Sample::scope).with_default("federation")
//               .omit_if([](const std::string& s) { return s == "federation"; }),
//           field<TimestampCodec>("at", &Sample::at));
//       return r;
//     }
//   };
//
//   Result<Sample> s = from_text<Sample>(text);   // errors carry positions
//   Result<Sample> t = from_value<Sample>(value); // same rules, no positions
//   std::string out = to_text(*s);
//   Value v = to_value(*s);                        // members held in name order
//
// Records of types one cannot edit: specialise RecordOf<T> with a static
// get() returning the description.
//
// Enumerations by wire name: specialise EnumNames<E> (see below) right after
// the enumeration, before any record that holds one is described.
// Internally tagged enumerations over std::variant: specialise Tagged<V>.
//
// A codec C for a member type M has:
//   static Result<void> read(Reader& r, M& out);        // from text
//   static Result<void> read(const Value& v, M& out);   // from memory
//   template <class W> static void write(W& w, const M& v);  // Writer or ValueWriter
// and, for members that may be absent (like std::optional):
//   static constexpr bool optional = true;
//   static bool is_none(const M& v);  static void set_none(M& v);
//
// Codecs for conversions through a string (timestamps, base64 ...):
//   using TimestampCodec = StringCodec<Timestamp, &parse_ts, &format_ts>;
// where parse_ts(std::string_view) returns tl::expected<Timestamp, E> (E a
// string or anything with a message) and format_ts(const Timestamp&) returns
// something convertible to std::string_view.
//
// Position rules (text): errors in scalars are placed at the end of the
// scalar; errors found when a record closes at its closing bracket; errors
// from buffered members (tagged enumerations) by the enclosing container.
//
// Ownership: a record's description is built once, on first use, as a
// function-local static, and lives for the whole process; reading returns a new
// record that owns its members, writing returns new text or a new value.
// Thread-safety: descriptions are immutable once built, so any thread may read
// and write records at once; one record object has one writer at a time.

#include <array>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "common/export.hpp"
#include "common/json.hpp"
#include "common/json_error.hpp"
#include "common/json_reader.hpp"
#include "common/json_writer.hpp"

namespace common::sql {
// A member that has no column of its own in the record's table (see
// Field::no_column and common/record_sql.hpp).
struct NoColumn;
}  // namespace common::sql

namespace common::json {

template <class T>
struct Codec;  // specialised below for the built-in types

template <class T>
struct RecordOf {};  // specialise with: static const auto& get();

template <class T>
requires requires { T::json_record(); }
struct RecordOf<T> {
  static const auto& get() { return T::json_record(); }
};

template <class T>
concept IsRecord = requires {
  RecordOf<T>::get();
};

// ---------------------------------------------------------------------------
// Enumerations by wire name.
//
//   template <> struct common::json::EnumNames<TraceLevel> {
//     static constexpr std::array<std::pair<TraceLevel, std::string_view>, 3> names{{
//         {TraceLevel::generic, "generic"}, {TraceLevel::detailed, "detailed"},
//         {TraceLevel::full_traces, "full_traces"}}};
//     // optional catch-all: unknown names read as this instead of failing
//     // static constexpr TraceLevel fallback = TraceLevel::unknown;
//   };
//
// Read as serde reads a unit-variant enum: a string, or an object with one
// member named by the variant whose value is null (buffered members: null or
// {}). From text anything else is "expected value"; from memory "invalid
// type: ..., expected string or map" / "invalid value: map, expected map with
// a single key".
template <class E>
struct EnumNames {};

template <class E>
concept IsNamedEnum = std::is_enum_v<E> && requires {
  EnumNames<E>::names;
};

template <IsNamedEnum E>
constexpr std::string_view enum_name(E e) noexcept {
  for (const auto& [value, name] : EnumNames<E>::names)
    if (value == e) return name;
  return {};
}

// Exact match of a wire name (the catch-all is not applied).
template <IsNamedEnum E>
constexpr std::optional<E> enum_from_name(std::string_view name) noexcept {
  for (const auto& [value, n] : EnumNames<E>::names)
    if (n == name) return value;
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Internally tagged enumerations: a std::variant of records, the tag member
// standing anywhere in the object; the other members are buffered and read as
// the selected alternative's members (also from an array: tag first).
//
//   using CohortScope = std::variant<Public, SelfOnly, Family, Cohort>;
//   template <> struct common::json::Tagged<CohortScope> {
//     static constexpr std::string_view name = "CohortScope";
//     static constexpr std::string_view tag = "kind";
//     // wire names, in the order of the variant's alternatives
//     static constexpr std::array<std::string_view, 4> variants{
//         "public", "self", "family", "cohort"};
//   };
//
// Each alternative is a record (json_record / RecordOf); its record name is
// the variant's ("CohortScope::Cohort"), used in "struct variant
// CohortScope::Cohort with 1 element". Alternatives without members are
// records with no fields: record<Public>("CohortScope::Public").
template <class V>
struct Tagged {};

template <class V>
concept IsTagged = requires {
  Tagged<V>::name;
  Tagged<V>::tag;
  Tagged<V>::variants;
};

// ---------------------------------------------------------------------------
// Field descriptions.

namespace detail {
template <class T>
struct is_std_optional : std::false_type {};
template <class T>
struct is_std_optional<std::optional<T>> : std::true_type {};

template <class C>
concept OptionalCodec = requires {
  requires C::optional;
};

// What the reading and writing loops need of a member beyond its codec's
// read and write, whatever record holds it. There is one table per member
// type and codec, shared by every record with such a member: a record's
// mapping is then a list of these with its members' read and write
// functions, and the loops that read and write records are compiled once
// (record.cpp) instead of once per record, which is where most of a record
// library's build time went.
struct MemberOps {
  // Set for optional members only.
  bool (*is_none)(const void* member);
  void (*set_none)(void* member);
  // member = *value (a field's default).
  void (*assign)(void* member, const void* value);
  // A field's omit_if predicate, held as void (*)(), applied to the member.
  bool (*omitted)(void (*predicate)(), const void* member);
};

using ReadText = Result<void> (*)(Reader& r, void* member);
using ReadValue = Result<void> (*)(const Value& v, void* member);
using WriteText = void (*)(Writer& w, const void* member);
using WriteValue = void (*)(ValueWriter& w, const void* member);

template <class M, class C>
struct MemberOpsOf {
  static Result<void> read_text(Reader& r, void* member) { return C::read(r, *static_cast<M*>(member)); }
  static Result<void> read_value(const Value& v, void* member) { return C::read(v, *static_cast<M*>(member)); }
  static void write_text(Writer& w, const void* member) { C::write(w, *static_cast<const M*>(member)); }
  static void write_value(ValueWriter& w, const void* member) { C::write(w, *static_cast<const M*>(member)); }
  static bool is_none(const void* member) { return C::is_none(*static_cast<const M*>(member)); }
  static void set_none(void* member) { C::set_none(*static_cast<M*>(member)); }
  static void assign(void* member, const void* value) { *static_cast<M*>(member) = *static_cast<const M*>(value); }
  static bool omitted(void (*predicate)(), const void* member) {
    return reinterpret_cast<bool (*)(const M&)>(predicate)(*static_cast<const M*>(member));
  }
};

template <class M, class C>
constexpr MemberOps make_member_ops() {
  using Ops = MemberOpsOf<M, C>;
  MemberOps ops{nullptr, nullptr, &Ops::assign, &Ops::omitted};
  if constexpr (OptionalCodec<C>) {
    ops.is_none = &Ops::is_none;
    ops.set_none = &Ops::set_none;
  }
  return ops;
}

template <class M, class C>
inline constexpr MemberOps member_ops = make_member_ops<M, C>();

// The read and write functions of a record's fields, in declaration order.
// Each list is made only where a record is read or written that way, so a
// record whose members are only ever written needs no reading codec.
template <class... Fs>
inline constexpr std::array<ReadText, sizeof...(Fs)> read_text_functions{
    &MemberOpsOf<typename Fs::member_type, typename Fs::codec>::read_text...};
template <class... Fs>
inline constexpr std::array<ReadValue, sizeof...(Fs)> read_value_functions{
    &MemberOpsOf<typename Fs::member_type, typename Fs::codec>::read_value...};
template <class... Fs>
inline constexpr std::array<WriteText, sizeof...(Fs)> write_text_functions{
    &MemberOpsOf<typename Fs::member_type, typename Fs::codec>::write_text...};
template <class... Fs>
inline constexpr std::array<WriteValue, sizeof...(Fs)> write_value_functions{
    &MemberOpsOf<typename Fs::member_type, typename Fs::codec>::write_value...};

// One field of a record with its types erased: where the member lies in the
// record and how it is read and written.
struct FieldSlot {
  std::string_view name;
  std::string_view column;  // its SQL column (common/record_sql.hpp)
  std::size_t offset = 0;   // of the member from the start of the record
  const MemberOps* ops = nullptr;
  const void* default_value = nullptr;  // the field's default, when it has one
  void (*omit_if)() = nullptr;
  bool write_null = false;
  bool required = false;           // in the object form
  bool required_in_array = false;  // in the array form
};

inline void* member_at(void* record, const FieldSlot& f) noexcept { return static_cast<std::byte*>(record) + f.offset; }
inline const void* member_at(const void* record, const FieldSlot& f) noexcept {
  return static_cast<const std::byte*>(record) + f.offset;
}

// Gives the member its value for "absent": its default, else none.
void set_absent(const FieldSlot& f, void* record);

// The texts a record's reading errors name it by.
struct RecordTexts {
  std::string expecting;                 // struct Name
  std::string expecting_length;          // struct Name with N elements
  std::string expecting_variant_length;  // struct variant Name with N elements
};
VISTREL_EXPORT RecordTexts record_texts(std::string_view name, std::size_t size);

// A record's description with its types erased, as the reading and writing
// loops take it. Views into the Record it came from.
struct RecordLayout {
  std::string_view name;
  std::span<const FieldSlot> fields;
  const RecordTexts* texts = nullptr;
};

// A reader keeps which members it has seen in a bitset of this size.
inline constexpr std::size_t kMaxRecordFields = 256;

// The record at `out` from an object or an array (`variant`: an alternative
// of a tagged enumeration, for the length texts); `read` holds the fields'
// read functions.
VISTREL_EXPORT Result<void> read_record(const RecordLayout& rec, const ReadText* read, Reader& r, void* out,
                                        bool variant);
VISTREL_EXPORT Result<void> read_record(const RecordLayout& rec, const ReadValue* read, const Value& v, void* out,
                                        bool variant);
Result<void> read_record_members(const RecordLayout& rec, const ReadValue* read, const Object& o, void* out);
Result<void> read_record_elements(const RecordLayout& rec, const ReadValue* read, std::span<const Value> elements,
                                  void* out, bool variant);
// The members of the record at `record`, between the caller's brackets, but
// those named in `left_out`.
VISTREL_EXPORT void write_record_members(const RecordLayout& rec, const WriteText* write, Writer& w,
                                         const void* record, std::span<const std::string_view> left_out = {});
VISTREL_EXPORT void write_record_members(const RecordLayout& rec, const WriteValue* write, ValueWriter& w,
                                         const void* record);
}  // namespace detail

template <class T, class M, class C, class Column>
class Field;

namespace detail {
template <class P>
inline constexpr bool is_field_v = false;
template <class T, class M, class C, class Column>
inline constexpr bool is_field_v<Field<T, M, C, Column>> = true;
}  // namespace detail

// One member of a record. `Column` is the member's SQL column codec when the
// table stores it differently from what its JSON codec implies (void: the
// codec's own column form, see common/record_sql.hpp).
template <class T, class M, class C, class Column = void>
class Field {
 public:
  using record_type = T;
  using member_type = M;
  using codec = C;
  using sql_column = Column;

  constexpr Field(std::string_view name, M T::*member) : name_(name), member_(member) {}

  // Absent reads as `value` (and the member is no longer required).
  Field with_default(M value) const {
    Field f = *this;
    f.default_ = std::move(value);
    return f;
  }
  template <class U>
  requires(std::constructible_from<M, U> && !std::same_as<std::decay_t<U>, M>) Field with_default(U&& value)
  const { return with_default(M(std::forward<U>(value))); }
  // Optional members: write null instead of leaving the member out.
  Field write_null() const {
    Field f = *this;
    f.write_null_ = true;
    return f;
  }
  // Array form: the element may not be left off even though the member is
  // optional (it may still be null).
  Field required_in_array() const {
    Field f = *this;
    f.required_in_array_ = true;
    return f;
  }
  // Leave the member out when pred(value) holds.
  Field omit_if(bool (*pred)(const M&)) const {
    Field f = *this;
    f.omit_if_ = pred;
    return f;
  }

  // SQL rows (common/record_sql.hpp): the column's name where the table names
  // it differently from the JSON member.
  Field column(std::string_view column_name) const {
    Field f = *this;
    f.column_ = column_name;
    return f;
  }
  // SQL rows: the member's column codec where the table stores it in another
  // form than its JSON codec implies (a hexadecimal text held as bytes, a
  // list held as an array column ...).
  template <class OtherColumn>
  Field<T, M, C, OtherColumn> column_codec() const {
    return Field<T, M, C, OtherColumn>(*this);
  }
  // SQL rows: the member is not a column of the table (read as absent).
  Field<T, M, C, sql::NoColumn> no_column() const { return column_codec<sql::NoColumn>(); }

  std::string_view name() const noexcept { return name_; }
  std::string_view column_name() const noexcept { return column_.empty() ? name_ : column_; }
  M T::*member() const noexcept { return member_; }
  static constexpr bool is_optional() noexcept { return detail::OptionalCodec<C>; }
  bool required() const noexcept { return !is_optional() && !default_.has_value(); }
  bool has_default() const noexcept { return default_.has_value(); }
  bool required_in_array_form() const noexcept { return required() || required_in_array_; }

  // The field with its types erased; `probe` is any record, for the member's offset.
  detail::FieldSlot slot(const T& probe) const {
    detail::FieldSlot s;
    s.name = name_;
    s.column = column_name();
    s.offset = static_cast<std::size_t>(reinterpret_cast<const std::byte*>(&(probe.*member_)) -
                                        reinterpret_cast<const std::byte*>(&probe));
    s.ops = &detail::member_ops<M, C>;
    s.default_value = default_ ? &*default_ : nullptr;
    s.omit_if = reinterpret_cast<void (*)()>(omit_if_);
    s.write_null = write_null_;
    s.required = required();
    s.required_in_array = required_in_array_form();
    return s;
  }

 private:
  template <class, class, class, class>
  friend class Field;
  // The same member with another column codec.
  template <class OtherColumn>
  explicit Field(const Field<T, M, C, OtherColumn>& other)
      : name_(other.name_),
        column_(other.column_),
        member_(other.member_),
        default_(other.default_),
        write_null_(other.write_null_),
        required_in_array_(other.required_in_array_),
        omit_if_(other.omit_if_) {}

  std::string_view name_;
  std::string_view column_;
  M T::*member_;
  std::optional<M> default_;
  bool write_null_ = false;
  bool required_in_array_ = false;
  bool (*omit_if_)(const M&) = nullptr;
};

// A member that T inherits from a base B, as a member of T:
//   field("signed_at", member_of<Note>(&Signature::signed_at))
template <class T, class B, class M>
requires std::is_base_of_v<B, T>
constexpr M T::*member_of(M B::*member) noexcept { return member; }

// field("name", &T::member) with the member type's codec, or
// field<MyCodec>("name", &T::member) with a codec of one's own.
template <class C = void, class T, class M>
auto field(std::string_view name, M T::*member) {
  using UseCodec = std::conditional_t<std::is_void_v<C>, Codec<M>, C>;
  return Field<T, M, UseCodec>(name, member);
}

template <class T, class... Fs>
class Record {
 public:
  static constexpr std::size_t size = sizeof...(Fs);
  static_assert(size <= detail::kMaxRecordFields, "too many fields for one record");

  Record(std::string_view name, Fs... fields)
      : name_(name), fields_(std::move(fields)...), texts_(detail::record_texts(name, size)) {
    names_ = std::apply([](const auto&... f) { return std::array<std::string_view, size>{f.name()...}; }, fields_);
    bind_slots();
  }
  // The slots point into the fields (their defaults): a description stays
  // where it was made (a function's static, as record<T>(...) returns it).
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  std::string_view name() const noexcept { return name_; }
  const std::tuple<Fs...>& fields() const noexcept { return fields_; }
  const std::array<std::string_view, size>& names() const noexcept { return names_; }
  const std::string& expecting() const noexcept { return texts_.expecting; }  // struct Name
  // struct Name with N elements / struct variant Name with N elements
  const std::string& expecting_length(bool variant) const noexcept {
    return variant ? texts_.expecting_variant_length : texts_.expecting_length;
  }

  // Index of the field named `key`, or size.
  std::size_t find(std::string_view key) const noexcept {
    for (std::size_t i = 0; i < size; ++i)
      if (names_[i] == key) return i;
    return size;
  }

  detail::RecordLayout layout() const noexcept { return {name_, slots_, &texts_}; }

  // Reads `out` from an object or an array of its members (`variant`: as an
  // alternative of a tagged enumeration).
  Result<void> read(Reader& r, T& out, bool variant = false) const {
    return detail::read_record(layout(), detail::read_text_functions<Fs...>.data(), r, &out, variant);
  }
  Result<void> read(const Value& v, T& out, bool variant = false) const {
    return detail::read_record(layout(), detail::read_value_functions<Fs...>.data(), v, &out, variant);
  }
  // The object form and the array form from memory, each on its own.
  Result<void> read_members(const Object& o, T& out) const {
    return detail::read_record_members(layout(), detail::read_value_functions<Fs...>.data(), o, &out);
  }
  Result<void> read_elements(std::span<const Value> elements, T& out, bool variant) const {
    return detail::read_record_elements(layout(), detail::read_value_functions<Fs...>.data(), elements, &out, variant);
  }

  // The members of v, between the caller's brackets.
  void write_members(Writer& w, const T& v) const {
    detail::write_record_members(layout(), detail::write_text_functions<Fs...>.data(), w, &v);
  }
  void write_members(ValueWriter& w, const T& v) const {
    detail::write_record_members(layout(), detail::write_value_functions<Fs...>.data(), w, &v);
  }
  // The same but the members named in `left_out`.
  void write_members_except(Writer& w, const T& v, std::span<const std::string_view> left_out) const {
    detail::write_record_members(layout(), detail::write_text_functions<Fs...>.data(), w, &v, left_out);
  }
  template <class W>
  void write(W& w, const T& v) const {
    w.begin_object();
    write_members(w, v);
    w.end_object();
  }

 private:
  void bind_slots() {
    const T probe{};
    std::apply([&](const auto&... f) { slots_ = {f.slot(probe)...}; }, fields_);
  }

  std::string_view name_;
  std::tuple<Fs...> fields_;
  std::array<std::string_view, size> names_{};
  detail::RecordTexts texts_;
  std::array<detail::FieldSlot, size> slots_{};
};

// Members that several records share, declared once and spliced into each
// record's list where they stand (their JSON form stays flat):
//
//   template <class T>
//   auto signature_members() {
//     return common::json::field_group(field("signed_by", &T::signed_by),
//                                      field("signed_at", &T::signed_at));
//   }
//   static const auto r = record<Note>("Note", field("id", &Note::id),
//                                      signature_members<Note>(), field("text", &Note::text));
template <class... Fs>
struct FieldGroup {
  std::tuple<Fs...> fields;
};

template <class... Fs>
FieldGroup<Fs...> field_group(Fs... fields) {
  return FieldGroup<Fs...>{std::tuple<Fs...>(std::move(fields)...)};
}

namespace detail {
template <class T, class M, class C, class Column>
std::tuple<Field<T, M, C, Column>> field_part(Field<T, M, C, Column> f) {
  return std::tuple<Field<T, M, C, Column>>(std::move(f));
}
template <class... Fs>
std::tuple<Fs...> field_part(FieldGroup<Fs...> g) {
  return std::move(g.fields);
}
template <class... Fs>
std::tuple<Fs...> field_part(std::tuple<Fs...> fields) {
  return fields;
}
}  // namespace detail

// A record description from parts in order: fields, field groups, or tuples
// of fields.
template <class T, class... Parts>
auto record_from_parts(std::string_view name, Parts... parts) {
  return std::apply(
      [name](auto... fields) {
        static_assert((std::is_same_v<typename decltype(fields)::record_type, T> && ...),
                      "every field must be a member of the record");
        return Record<T, decltype(fields)...>(name, std::move(fields)...);
      },
      std::tuple_cat(detail::field_part(std::move(parts))...));
}

// record<T>("Name", field(...), ..., some_group<T>(), field(...)).
template <class T, class... Parts>
auto record(std::string_view name, Parts... parts) {
  if constexpr ((detail::is_field_v<Parts> && ...)) {
    static_assert((std::is_same_v<typename Parts::record_type, T> && ...),
                  "every field must be a member of the record");
    return Record<T, Parts...>(name, std::move(parts)...);
  } else {
    return record_from_parts<T>(name, std::move(parts)...);
  }
}

// ---------------------------------------------------------------------------
// Codec helpers.

// Optional<C>: absent or null = none, with C for the value.
template <class C, class M>
struct OptionalOf {
  static constexpr bool optional = true;
  static bool is_none(const std::optional<M>& v) noexcept { return !v.has_value(); }
  static void set_none(std::optional<M>& v) noexcept { v.reset(); }

  static Result<void> read(Reader& r, std::optional<M>& out) {
    auto null = r.read_null_if_present();
    if (!null) return tl::unexpected(std::move(null.error()));
    if (*null) {
      out.reset();
      return {};
    }
    return C::read(r, out.emplace());
  }
  static Result<void> read(const Value& v, std::optional<M>& out) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    return C::read(v, out.emplace());
  }
  template <class W>
  static void write(W& w, const std::optional<M>& v) {
    if (v)
      C::write(w, *v);
    else
      w.null();
  }
};

inline constexpr std::string_view kExpectingString = "a string";

// The codec for T through its string form (see the header comment).
// `Expecting` names the form in invalid-type errors, e.g. a
//   inline constexpr std::string_view kDate = "an RFC 3339 formatted date and time string";
template <class T, auto Decode, auto Encode, const std::string_view& Expecting = kExpectingString>
struct StringCodec {
  static Result<void> read(Reader& r, T& out) {
    auto s = r.read_string(Expecting);
    if (!s) return tl::unexpected(std::move(s.error()));
    return convert(*s, out, &r);
  }
  static Result<void> read(const Value& v, T& out) {
    const std::string* s = v.if_string();
    if (!s) return tl::unexpected(invalid_type(v.unexpected(), Expecting));
    return convert(*s, out, nullptr);
  }
  template <class W>
  static void write(W& w, const T& v) {
    w.string(std::string_view(Encode(v)));
  }

  // The value of a string form, or the conversion's message as a custom
  // error (no position).
  static Result<T> from_string(std::string_view s) {
    auto decoded = Decode(s);
    if (!decoded) return tl::unexpected(custom(message_of_error(decoded.error())));
    return T(std::move(*decoded));
  }

 private:
  static Result<void> convert(std::string_view s, T& out, const Reader* r) {
    auto decoded = from_string(s);
    if (decoded) {
      out = std::move(*decoded);
      return {};
    }
    Error e = std::move(decoded.error());
    return tl::unexpected(r ? r->fix(std::move(e)) : std::move(e));
  }
  template <class E>
  static std::string message_of_error(const E& e) {
    if constexpr (std::is_convertible_v<const E&, std::string_view>)
      return std::string(std::string_view(e));
    else if constexpr (requires { e.message(); })
      return std::string(e.message());
    else
      return fmt::format("{}", e);
  }
};

// ---------------------------------------------------------------------------
// Built-in codecs.

template <>
struct VISTREL_EXPORT Codec<std::string> {
  static Result<void> read(Reader& r, std::string& out);
  static Result<void> read(const Value& v, std::string& out);
  template <class W>
  static void write(W& w, const std::string& v) {
    w.string(v);
  }
};

template <>
struct Codec<bool> {
  static Result<void> read(Reader& r, bool& out);
  static Result<void> read(const Value& v, bool& out);
  template <class W>
  static void write(W& w, bool v) {
    w.boolean(v);
  }
};

namespace detail {
template <class I>
constexpr std::string_view rust_int_name() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}
// serde's rules for an integer target read from memory.
Result<std::uint64_t> unsigned_from_value(const Value& v, std::uint64_t max, std::string_view name);
Result<std::int64_t> signed_from_value(const Value& v, std::int64_t min, std::int64_t max, std::string_view name);
Result<double> double_from_value(const Value& v, std::string_view name);
}  // namespace detail

template <class I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>) struct Codec<I> {
  static Result<void> read(Reader& r, I& out) {
    if constexpr (std::is_signed_v<I>) {
      auto v = r.read_signed(std::numeric_limits<I>::min(), std::numeric_limits<I>::max(), detail::rust_int_name<I>());
      if (!v) return tl::unexpected(std::move(v.error()));
      out = static_cast<I>(*v);
    } else {
      auto v = r.read_unsigned(std::numeric_limits<I>::max(), detail::rust_int_name<I>());
      if (!v) return tl::unexpected(std::move(v.error()));
      out = static_cast<I>(*v);
    }
    return {};
  }
  static Result<void> read(const Value& val, I& out) {
    if constexpr (std::is_signed_v<I>) {
      auto v = detail::signed_from_value(val, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(),
                                         detail::rust_int_name<I>());
      if (!v) return tl::unexpected(std::move(v.error()));
      out = static_cast<I>(*v);
    } else {
      auto v = detail::unsigned_from_value(val, std::numeric_limits<I>::max(), detail::rust_int_name<I>());
      if (!v) return tl::unexpected(std::move(v.error()));
      out = static_cast<I>(*v);
    }
    return {};
  }
  template <class W>
  static void write(W& w, I v) {
    if constexpr (std::is_signed_v<I>)
      w.integer(static_cast<std::int64_t>(v));
    else
      w.unsigned_integer(static_cast<std::uint64_t>(v));
  }
};

// Floating-point members by default: written as the JSON model writes a
// double (Value(double), the shortest text that reads back the same, always
// with a fraction or an exponent, the exponent without a sign: 1.0, 1e20,
// 1.5e-7), so that to_text and to_value of a record agree with parse of its
// text. Records whose published form signs the exponent (1e+20) and refuses
// numbers beyond the member's range use FloatCodec (record_float.hpp)
// instead; both forms are pinned by records that already travel, so neither
// can take the other's place.
template <class F>
requires std::is_floating_point_v<F>
struct Codec<F> {
  static constexpr std::string_view name = sizeof(F) == 4 ? "f32" : "f64";
  static Result<void> read(Reader& r, F& out) {
    auto v = r.read_double(name);
    if (!v) return tl::unexpected(std::move(v.error()));
    out = static_cast<F>(*v);
    return {};
  }
  static Result<void> read(const Value& val, F& out) {
    auto v = detail::double_from_value(val, name);
    if (!v) return tl::unexpected(std::move(v.error()));
    out = static_cast<F>(*v);
    return {};
  }
  // NaN and infinities: null or a writer failure, by the writer's options.
  template <class W>
  static void write(W& w, F v) {
    w.floating(static_cast<double>(v));
  }
};

template <class T>
struct Codec<std::optional<T>> : OptionalOf<Codec<T>, T> {};

template <class T, class C = Codec<T>>
struct VectorOf {
  static Result<void> read(Reader& r, std::vector<T>& out) {
    auto t = r.peek();
    if (!t) return tl::unexpected(std::move(t.error()));
    if (*t != Token::array) return tl::unexpected(r.invalid_type_here("a sequence"));
    if (auto b = r.begin_array(); !b) return b;
    out.clear();
    for (;;) {
      auto more = r.next_element();
      if (!more) return tl::unexpected(std::move(more.error()));
      if (!*more) return {};
      if (auto e = C::read(r, out.emplace_back()); !e) return tl::unexpected(r.fail_in_array(std::move(e.error())));
    }
  }
  static Result<void> read(const Value& v, std::vector<T>& out) {
    const Array* a = v.if_array();
    if (!a) return tl::unexpected(invalid_type(v.unexpected(), "a sequence"));
    out.clear();
    out.reserve(a->size());
    for (const Value& e : *a)
      if (auto res = C::read(e, out.emplace_back()); !res) return res;
    return {};
  }
  template <class W>
  static void write(W& w, const std::vector<T>& v) {
    w.begin_array();
    for (const T& e : v) C::write(w, e);
    w.end_array();
  }
};

template <class T>
struct Codec<std::vector<T>> : VectorOf<T> {};

// Fixed-size arrays (keys, digests): exactly N elements. Fewer fail with
// "invalid length i, expected an array of length N"; more are "trailing
// characters" in text and "fewer elements in array" from a parsed value.
template <class T, std::size_t N>
struct Codec<std::array<T, N>> {
  static Result<void> read(Reader& r, std::array<T, N>& out) {
    auto t = r.peek();
    if (!t) return tl::unexpected(std::move(t.error()));
    if (*t != Token::array) return tl::unexpected(r.invalid_type_here(expecting()));
    if (auto b = r.begin_array(); !b) return b;
    for (std::size_t i = 0; i < N; ++i) {
      auto more = r.next_element();
      if (!more) return tl::unexpected(std::move(more.error()));
      if (!*more) return tl::unexpected(r.fix(invalid_length(i, expecting())));
      if (auto e = Codec<T>::read(r, out[i]); !e) return tl::unexpected(r.fail_in_array(std::move(e.error())));
    }
    if (auto e = r.end_array(); !e) return e;
    return {};
  }
  static Result<void> read(const Value& v, std::array<T, N>& out) {
    const Array* a = v.if_array();
    if (!a) return tl::unexpected(invalid_type(v.unexpected(), expecting()));
    if (a->size() < N) return tl::unexpected(invalid_length(a->size(), expecting()));
    if (a->size() > N) return tl::unexpected(invalid_length(a->size(), "fewer elements in array"));
    for (std::size_t i = 0; i < N; ++i)
      if (auto res = Codec<T>::read((*a)[i], out[i]); !res) return res;
    return {};
  }
  template <class W>
  static void write(W& w, const std::array<T, N>& v) {
    w.begin_array();
    for (const T& e : v) Codec<T>::write(w, e);
    w.end_array();
  }

 private:
  static const std::string& expecting() {
    static const std::string text = fmt::format("an array of length {}", N);
    return text;
  }
};

// Objects with string keys; a repeated key keeps its last value (a reader
// that refuses duplicate names refuses it).
template <class MapT, class C = Codec<typename MapT::mapped_type>>
struct MapOf {
  using T = typename MapT::mapped_type;
  static Result<void> read(Reader& r, MapT& out) {
    auto t = r.peek();
    if (!t) return tl::unexpected(std::move(t.error()));
    if (*t != Token::object) return tl::unexpected(r.invalid_type_here("a map"));
    if (auto b = r.begin_object(); !b) return b;
    out.clear();
    std::string_view key;
    for (;;) {
      auto more = r.next_key(key);
      if (!more) return tl::unexpected(std::move(more.error()));
      if (!*more) return {};
      T value{};
      std::string k(key);
      if (r.refuses_duplicate_names() && out.find(k) != out.end())
        return tl::unexpected(r.fail_in_object(duplicate_field(k)));
      if (auto e = C::read(r, value); !e) return tl::unexpected(r.fail_in_object(std::move(e.error())));
      out.insert_or_assign(std::move(k), std::move(value));
    }
  }
  static Result<void> read(const Value& v, MapT& out) {
    const Object* o = v.if_object();
    if (!o) return tl::unexpected(invalid_type(v.unexpected(), "a map"));
    out.clear();
    for (const Member& m : *o) {
      T value{};
      if (auto res = C::read(m.value, value); !res) return res;
      out.emplace(m.name, std::move(value));
    }
    return {};
  }
  template <class W>
  static void write(W& w, const MapT& v) {
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(k);
      C::write(w, e);
    }
    w.end_object();
  }
};

template <class T, class Cmp, class Alloc>
struct Codec<std::map<std::string, T, Cmp, Alloc>> : MapOf<std::map<std::string, T, Cmp, Alloc>> {};

// Raw JSON of any kind.
template <>
struct Codec<Value> {
  static Result<void> read(Reader& r, Value& out);
  static Result<void> read(const Value& v, Value& out);
  template <class W>
  static void write(W& w, const Value& v) {
    w.value(v);
  }
};

// A JSON object of any members ("a map").
template <>
struct Codec<Object> {
  static Result<void> read(Reader& r, Object& out);
  static Result<void> read(const Value& v, Object& out);
  template <class W>
  static void write(W& w, const Object& v) {
    w.begin_object();
    for (const Member& m : v) {
      w.key(m.name);
      w.value(m.value);
    }
    w.end_object();
  }
};

// ---------------------------------------------------------------------------
// Enumerations.

namespace detail {
template <class E>
concept HasFallback = requires {
  EnumNames<E>::fallback;
};

template <class E>
constexpr auto enum_wire_names() {
  constexpr auto& names = EnumNames<E>::names;
  std::array<std::string_view, names.size()> out{};
  for (std::size_t i = 0; i < names.size(); ++i) out[i] = names[i].second;
  return out;
}

// Reads a unit variant: the string form or the one-member object form, and
// hands the name to `resolve` as soon as it is read.
using NameResolver = Result<void> (*)(void* context, std::string_view name);
Result<void> read_variant_name(Reader& r, NameResolver resolve, void* context);
Result<void> read_variant_name(const Value& v, NameResolver resolve, void* context);
}  // namespace detail

template <IsNamedEnum E>
struct Codec<E> {
  static constexpr auto wire_names = detail::enum_wire_names<E>();

  static Result<void> read(Reader& r, E& out) { return detail::read_variant_name(r, &resolve_into, &out); }
  static Result<void> read(const Value& v, E& out) { return detail::read_variant_name(v, &resolve_into, &out); }
  template <class W>
  static void write(W& w, E v) {
    w.string(enum_name(v));
  }

 private:
  static Result<void> resolve_into(void* context, std::string_view name) {
    return resolve(name, *static_cast<E*>(context));
  }
  static Result<void> resolve(std::string_view name, E& out) {
    if (auto e = enum_from_name<E>(name)) {
      out = *e;
      return {};
    }
    if constexpr (detail::HasFallback<E>) {
      out = EnumNames<E>::fallback;
      return {};
    } else {
      return tl::unexpected(unknown_variant(name, std::span<const std::string_view>(wire_names)));
    }
  }
};

// ---------------------------------------------------------------------------
// Record codec.

// The codec of every record. Its functions are defined out of line and not
// inline, so that a record's header can declare
//
//   extern template struct common::json::RecordCodec<Sample>;
//
// and one source file of its library `template struct
// common::json::RecordCodec<Sample>;`: the mapping is then compiled once
// there instead of in every file that reads or writes the record.
template <class T>
struct RecordCodec {
  static Result<void> read(Reader& r, T& out);
  static Result<void> read(const Value& v, T& out);
  static void write(Writer& w, const T& v);
  static void write(ValueWriter& w, const T& v);
};

template <class T>
Result<void> RecordCodec<T>::read(Reader& r, T& out) {
  return RecordOf<T>::get().read(r, out);
}
template <class T>
Result<void> RecordCodec<T>::read(const Value& v, T& out) {
  return RecordOf<T>::get().read(v, out);
}
template <class T>
void RecordCodec<T>::write(Writer& w, const T& v) {
  RecordOf<T>::get().write(w, v);
}
template <class T>
void RecordCodec<T>::write(ValueWriter& w, const T& v) {
  RecordOf<T>::get().write(w, v);
}

template <IsRecord T>
struct Codec<T> : RecordCodec<T> {};

// ---------------------------------------------------------------------------
// Internally tagged enumeration codec.

namespace detail {

// Reads the tag's value: a string naming one of `variants`.
Result<std::size_t> read_tag(Reader& r, std::span<const std::string_view> variants);
Result<std::size_t> read_tag(const Value& v, std::span<const std::string_view> variants);

// First pass over a tagged object or array from text: finds the tag and
// copies the other members (or the elements after the tag) into `rest` as
// JSON text of an object (or array), to be read as the alternative.
// Returns the variant index.
Result<std::size_t> buffer_tagged(Reader& r, std::string_view tag, std::span<const std::string_view> variants,
                                  std::string_view expecting, std::string& rest, bool& is_array);

template <class V, std::size_t I>
Result<void> read_alternative(Reader& r, V& out, bool) {
  using A = std::variant_alternative_t<I, V>;
  A& a = out.template emplace<I>();
  return RecordOf<A>::get().read(r, a, true);
}

template <class V, std::size_t I>
Result<void> read_alternative_value(const Value& v, std::span<const Value> elements, bool is_array, V& out) {
  using A = std::variant_alternative_t<I, V>;
  A& a = out.template emplace<I>();
  if (is_array) return RecordOf<A>::get().read_elements(elements, a, true);
  return RecordOf<A>::get().read_members(v.as_object(), a);
}

}  // namespace detail

template <IsTagged V>
struct Codec<V> {
  using Traits = Tagged<V>;
  static_assert(Traits::variants.size() == std::variant_size_v<V>, "one wire name per alternative");

  static Result<void> read(Reader& r, V& out) {
    static const std::string expecting = fmt::format("internally tagged enum {}", Traits::name);
    std::string rest;
    bool is_array = false;
    auto index = detail::buffer_tagged(r, Traits::tag, std::span<const std::string_view>(Traits::variants), expecting,
                                       rest, is_array);
    if (!index) return tl::unexpected(std::move(index.error()));
    Reader buffered(rest, Reader::Mode::buffered, r.max_depth(), r.refuses_duplicate_names());
    return dispatch(*index, buffered, out, std::make_index_sequence<std::variant_size_v<V>>{});
  }

  static Result<void> read(const Value& v, V& out) {
    static const std::string expecting = fmt::format("internally tagged enum {}", Traits::name);
    const std::span<const std::string_view> names(Traits::variants);
    std::span<const Value> elements;
    bool is_array = false;
    std::size_t index = 0;
    if (const Object* o = v.if_object()) {
      const Value* tag = o->find(Traits::tag);
      if (!tag) return tl::unexpected(missing_field(Traits::tag));
      auto i = detail::read_tag(*tag, names);
      if (!i) return tl::unexpected(std::move(i.error()));
      index = *i;
    } else if (const Array* a = v.if_array()) {
      if (a->empty()) return tl::unexpected(missing_field(Traits::tag));
      auto i = detail::read_tag(a->front(), names);
      if (!i) return tl::unexpected(std::move(i.error()));
      index = *i;
      elements = std::span<const Value>(*a).subspan(1);
      is_array = true;
    } else {
      return tl::unexpected(invalid_type(v.unexpected(), expecting));
    }
    return dispatch_value(index, v, elements, is_array, out, std::make_index_sequence<std::variant_size_v<V>>{});
  }

  template <class W>
  static void write(W& w, const V& v) {
    w.begin_object();
    w.key(Traits::tag);
    w.string(Traits::variants[v.index()]);
    std::visit([&](const auto& a) { RecordOf<std::decay_t<decltype(a)>>::get().write_members(w, a); }, v);
    w.end_object();
  }

 private:
  template <std::size_t... Is>
  static Result<void> dispatch(std::size_t index, Reader& r, V& out, std::index_sequence<Is...>) {
    Result<void> res;
    (void)((index == Is ? (res = detail::read_alternative<V, Is>(r, out, true), true) : false) || ...);
    return res;
  }
  template <std::size_t... Is>
  static Result<void> dispatch_value(std::size_t index, const Value& v, std::span<const Value> el, bool is_array,
                                     V& out, std::index_sequence<Is...>) {
    Result<void> res;
    (void)((index == Is ? (res = detail::read_alternative_value<V, Is>(v, el, is_array, out), true) : false) || ...);
    return res;
  }
};

// ---------------------------------------------------------------------------
// Entry points.

// One value of T from text: blanks may surround it, anything else after it
// is "trailing characters"; nesting of options.max_depth levels is refused.
// A signed document is read with kSignedDocument.
template <class T, class C = Codec<T>>
Result<T> from_text(std::string_view text, const ParseOptions& options = {}) {
  Reader r(text, Reader::Mode::text, options.max_depth, options.refuse_duplicate_names);
  T out{};
  if (auto res = C::read(r, out); !res) return tl::unexpected(std::move(res.error()));
  if (auto res = r.finish(); !res) return tl::unexpected(std::move(res.error()));
  return out;
}

template <class T, class C = Codec<T>>
Result<T> from_value(const Value& v) {
  T out{};
  if (auto res = C::read(v, out); !res) return tl::unexpected(std::move(res.error()));
  return out;
}

template <class W>
concept IsWriter = requires(W& w) {
  w.begin_object();
  w.key(std::string_view());
  w.end_object();
};

// Writes v through a Writer or ValueWriter (members in declaration order).
template <class T, IsWriter W, class C = Codec<T>>
void write(W& w, const T& v) {
  C::write(w, v);
}

template <class T, class C = Codec<T>>
void append_text(std::string& out, const T& v, WriteOptions options = {}) {
  Writer w(out, options);
  C::write(w, v);
}

template <class T, class C = Codec<T>>
std::string to_text(const T& v) {
  std::string out;
  append_text<T, C>(out, v);
  return out;
}

// Like to_text, but NaN and infinities are an error (a custom one, "cannot
// write a NaN or infinite number") instead of null.
template <class T, class C = Codec<T>>
Result<std::string> to_text_strict(const T& v) {
  std::string out;
  Writer w(out, WriteOptions{NonFinite::fail});
  C::write(w, v);
  if (w.failed()) return tl::unexpected(custom(w.error()));
  return out;
}

template <class T, class C = Codec<T>>
Value to_value(const T& v) {
  ValueWriter w;
  C::write(w, v);
  return w.take();
}

}  // namespace common::json
