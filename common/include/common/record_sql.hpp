// SQL rows from the same record descriptions that give records their JSON
// form (record.hpp): each member is one column, named like the member, bound
// and read in declaration order through a backend's RowBinder / RowReader
// (sql_row.hpp).
//
//   common::sql::RowResult<void> b = common::sql::bind_row(key, binder);
//   common::sql::RowResult<KeyRecord> k = common::sql::read_row<KeyRecord>(reader);
//   const auto& names = common::sql::row_columns<KeyRecord>();  // for the statement text
//
// How a member is stored follows from its type (then from its JSON codec):
//
//   std::string, a string-form codec (StringCodec)   TEXT
//   integers                                          INTEGER, read at the
//                                                     width that holds the type
//   double, float                                     REAL (a NaN or infinity
//                                                     is refused, never stored)
//   bool                                              bind_bool / read_bool
//   common::UtcTime                                   bind_time / read_time
//   enumerations by wire name (EnumNames)             TEXT of the wire name
//   common::Uuid                                      TEXT, hyphenated
//   byte strings (std::vector / std::array of bytes)  BLOB
//   std::optional<M>                                  NULL for none, else as M
//   anything else (records, lists, maps, variants,    JSON text through the
//   json::Value)                                      member's JSON codec
//
// A table that stores a member differently says so in the description,
// which then drives both forms:
//
//   field("original_content_hash", &T::original_content_hash)
//       .column_codec<common::sql::HexBlobColumn>()     // hex text <-> BLOB
//   field("roles", &T::roles).column_codec<common::sql::TextListColumn>()
//   field("kind", &T::kind).column("kind_name")          // another column name
//   field("cached", &T::cached).no_column()              // not in the table
//
// A member with no column reads as absent (its default, or none). A column
// codec CC offers
//   static RowResult<void> bind(RowBinder&, std::string_view column, const M&);
//   static RowResult<void> read(RowReader&, std::string_view column, M& out);
//
// Reading stops at the first column that fails, with the backend's text or
// RowReader::conversion_error for a value the mapping cannot convert; binding
// stops at the first failure in the same way.
//
// Like RecordCodec, RowMapping<T> is defined out of line so that a record's
// library can compile it once:
//   extern template struct common::sql::RowMapping<KeyRecord>;   // header
//   template struct common::sql::RowMapping<KeyRecord>;          // one source
//
// Ownership: bind_row borrows the record for the call (a binder owns none of
// the values it is given, sql_row.hpp); read_row returns a new record that owns
// its members; row_columns' list is built once per record type and lives for
// the whole process. Thread-safety: the mappings are immutable once built and
// safe from any thread; a binder or reader serves one statement on one thread
// (sql_row.hpp).
#pragma once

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
#include <vector>

#include "common/encoding.hpp"
#include "common/record.hpp"
#include "common/sql_row.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"

namespace common::json {
// Declared where they are defined (record_adjacent.hpp, record_external.hpp);
// named here only to recognise variants as JSON documents.
template <class V>
struct Adjacent;
template <class V>
struct ExternallyTagged;
}  // namespace common::json

namespace common::sql {

struct NoColumn {};

template <class M>
concept ByteString = std::same_as<M, std::vector<std::uint8_t>>;

// ---------------------------------------------------------------------------
// Column codecs.

struct TextColumn {
  static RowResult<void> bind(RowBinder& b, std::string_view column, const std::string& v) {
    return b.bind_text(column, v);
  }
  static RowResult<void> read(RowReader& r, std::string_view column, std::string& out) {
    auto v = r.read_text(column);
    if (!v) return tl::unexpected(std::move(v.error()));
    out = std::move(*v);
    return {};
  }
};

// A TEXT column of what others said (RowReader::read_shown_text): bound as
// it is, read back UTF-8 whatever an earlier version stored there.
struct ShownTextColumn {
  static RowResult<void> bind(RowBinder& b, std::string_view column, const std::string& v) {
    return b.bind_text(column, v);
  }
  static RowResult<void> read(RowReader& r, std::string_view column, std::string& out) {
    auto v = r.read_shown_text(column);
    if (!v) return tl::unexpected(std::move(v.error()));
    out = std::move(*v);
    return {};
  }
};

template <class I>
constexpr IntegerWidth integer_width_of() {
  // The narrowest column that holds every value of I.
  if constexpr (sizeof(I) == 1 || (sizeof(I) == 2 && std::is_signed_v<I>))
    return IntegerWidth::i16;
  else if constexpr (sizeof(I) == 2 || (sizeof(I) == 4 && std::is_signed_v<I>))
    return IntegerWidth::i32;
  else
    return IntegerWidth::i64;
}

template <class I, IntegerWidth Width = integer_width_of<I>()>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) struct IntegerColumn {
  static RowResult<void> bind(RowBinder& b, std::string_view column, I v) {
    if constexpr (std::is_unsigned_v<I> && sizeof(I) == 8) {
      if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return tl::unexpected(bind_error(column, fmt::format("{} does not fit a 64-bit signed column", v)));
    }
    return b.bind_int64(column, static_cast<std::int64_t>(v));
  }
  static RowResult<void> read(RowReader& r, std::string_view column, I& out) {
    auto v = r.read_integer(column, Width);
    if (!v) return tl::unexpected(std::move(v.error()));
    if (!std::in_range<I>(*v))
      return tl::unexpected(r.conversion_error(column, fmt::format("{} is out of range for the member", *v)));
    out = static_cast<I>(*v);
    return {};
  }
};

template <class F>
requires std::is_floating_point_v<F>
struct RealColumn {
  static RowResult<void> bind(RowBinder& b, std::string_view column, F v) {
    // SQLite would store a NaN as NULL; neither dialect gives back what was
    // put, so such a value is refused.
    if (!std::isfinite(v)) return tl::unexpected(bind_error(column, "cannot store a NaN or infinite number"));
    return b.bind_double(column, static_cast<double>(v));
  }
  static RowResult<void> read(RowReader& r, std::string_view column, F& out) {
    auto v = r.read_double(column);
    if (!v) return tl::unexpected(std::move(v.error()));
    out = static_cast<F>(*v);
    return {};
  }
};

struct BoolColumn {
  static RowResult<void> bind(RowBinder& b, std::string_view column, bool v) { return b.bind_bool(column, v); }
  static RowResult<void> read(RowReader& r, std::string_view column, bool& out) {
    auto v = r.read_bool(column);
    if (!v) return tl::unexpected(std::move(v.error()));
    out = *v;
    return {};
  }
};

struct TimeColumn {
  static RowResult<void> bind(RowBinder& b, std::string_view column, const UtcTime& v) {
    return b.bind_time(column, v);
  }
  static RowResult<void> read(RowReader& r, std::string_view column, UtcTime& out) {
    auto v = r.read_time(column);
    if (!v) return tl::unexpected(std::move(v.error()));
    out = *v;
    return {};
  }
};

// An enumeration as its wire name; a name read back is resolved as the JSON
// form resolves it (the catch-all included).
template <json::IsNamedEnum E>
struct EnumColumn {
  static RowResult<void> bind(RowBinder& b, std::string_view column, E v) {
    return b.bind_text(column, json::enum_name(v));
  }
  static RowResult<void> read(RowReader& r, std::string_view column, E& out) {
    auto v = r.read_text(column);
    if (!v) return tl::unexpected(std::move(v.error()));
    if (auto e = json::enum_from_name<E>(*v)) {
      out = *e;
      return {};
    }
    if constexpr (json::detail::HasFallback<E>) {
      out = json::EnumNames<E>::fallback;
      return {};
    } else {
      const auto& names = json::Codec<E>::wire_names;
      return tl::unexpected(
          r.conversion_error(column, json::unknown_variant(*v, std::span<const std::string_view>(names)).message()));
    }
  }
};

struct UuidColumn {
  static RowResult<void> bind(RowBinder& b, std::string_view column, const Uuid& v) {
    return b.bind_text(column, to_string(v));
  }
  static RowResult<void> read(RowReader& r, std::string_view column, Uuid& out) {
    auto v = r.read_text(column);
    if (!v) return tl::unexpected(std::move(v.error()));
    auto id = parse_uuid(*v);
    if (!id) return tl::unexpected(r.conversion_error(column, "UUID parsing failed: " + id.error().message()));
    out = *id;
    return {};
  }
};

struct BlobColumn {
  static RowResult<void> bind(RowBinder& b, std::string_view column, const std::vector<std::uint8_t>& v) {
    return b.bind_blob(column, v);
  }
  static RowResult<void> read(RowReader& r, std::string_view column, std::vector<std::uint8_t>& out) {
    auto v = r.read_blob(column);
    if (!v) return tl::unexpected(std::move(v.error()));
    out = std::move(*v);
    return {};
  }
};

template <std::size_t N>
struct FixedBlobColumn {
  static RowResult<void> bind(RowBinder& b, std::string_view column, const std::array<std::uint8_t, N>& v) {
    return b.bind_blob(column, v);
  }
  static RowResult<void> read(RowReader& r, std::string_view column, std::array<std::uint8_t, N>& out) {
    auto v = r.read_blob(column);
    if (!v) return tl::unexpected(std::move(v.error()));
    if (v->size() != N)
      return tl::unexpected(r.conversion_error(column, fmt::format("expected {} bytes, found {}", N, v->size())));
    std::copy(v->begin(), v->end(), out.begin());
    return {};
  }
};

// A digest the record carries as lower-case hexadecimal text and the table
// as its bytes. Only lower-case text is stored, so that reading it back
// gives the same text.
struct HexBlobColumn {
  static RowResult<void> bind(RowBinder& b, std::string_view column, const std::string& v);
  static RowResult<void> read(RowReader& r, std::string_view column, std::string& out);
};

// A list of text in the dialect's list column (a JSON array on SQLite, an
// array of text on PostgreSQL).
struct TextListColumn {
  static RowResult<void> bind(RowBinder& b, std::string_view column, const std::vector<std::string>& v) {
    return b.bind_text_list(column, v);
  }
  // NULL reads as the empty list: list columns added to a table later hold
  // NULL in the rows written before, and those rows list nothing.
  static RowResult<void> read(RowReader& r, std::string_view column, std::vector<std::string>& out) {
    auto null = r.is_null(column);
    if (!null) return tl::unexpected(std::move(null.error()));
    if (*null) {
      out.clear();
      return {};
    }
    auto v = r.read_text_list(column);
    if (!v) return tl::unexpected(std::move(v.error()));
    out = std::move(*v);
    return {};
  }
};

// A member whose JSON codec goes through a string (json::StringCodec): the
// same string in a TEXT column.
template <class StringForm>
struct StringFormColumn;
template <class T, auto Decode, auto Encode, const std::string_view& Expecting>
struct StringFormColumn<json::StringCodec<T, Decode, Encode, Expecting>> {
  static RowResult<void> bind(RowBinder& b, std::string_view column, const T& v) {
    return b.bind_text(column, std::string_view(Encode(v)));
  }
  static RowResult<void> read(RowReader& r, std::string_view column, T& out) {
    auto text = r.read_text(column);
    if (!text) return tl::unexpected(std::move(text.error()));
    auto v = json::StringCodec<T, Decode, Encode, Expecting>::from_string(*text);
    if (!v) return tl::unexpected(r.conversion_error(column, v.error().message()));
    out = std::move(*v);
    return {};
  }
};

// A JSON document column: the member's JSON text through its JSON codec C.
template <class M, class C = json::Codec<M>>
struct JsonColumn {
  static RowResult<void> bind(RowBinder& b, std::string_view column, const M& v) {
    return b.bind_json(column, json::to_text<M, C>(v));
  }
  static RowResult<void> read(RowReader& r, std::string_view column, M& out) {
    auto text = r.read_json(column);
    if (!text) return tl::unexpected(std::move(text.error()));
    auto v = json::from_text<M, C>(*text);
    if (!v) return tl::unexpected(r.conversion_error(column, v.error().to_string()));
    out = std::move(*v);
    return {};
  }
};

// NULL for none, else the value through Inner.
template <class Inner>
struct NullableColumn {
  template <class V>
  static RowResult<void> bind(RowBinder& b, std::string_view column, const std::optional<V>& v) {
    if (!v) return b.bind_null(column);
    return Inner::bind(b, column, *v);
  }
  template <class V>
  static RowResult<void> read(RowReader& r, std::string_view column, std::optional<V>& out) {
    auto null = r.is_null(column);
    if (!null) return tl::unexpected(std::move(null.error()));
    if (*null) {
      out.reset();
      return {};
    }
    return Inner::read(r, column, out.emplace());
  }
};

// ---------------------------------------------------------------------------
// The column codec a member takes when its field names none.

namespace detail {

template <class C>
struct is_string_codec : std::false_type {};
template <class T, auto Decode, auto Encode, const std::string_view& Expecting>
struct is_string_codec<json::StringCodec<T, Decode, Encode, Expecting>> : std::true_type {};

// The codec of the value inside an optional member's JSON codec.
template <class V, class Inner>
Inner optional_inner(const json::OptionalOf<Inner, V>*);
template <class V>
json::Codec<V> optional_inner(const void*);

template <class M>
struct is_json_document : std::false_type {};
template <class T, class A>
struct is_json_document<std::vector<T, A>> : std::true_type {};
template <class T, std::size_t N>
struct is_json_document<std::array<T, N>> : std::true_type {};
template <class T, class Cmp, class A>
struct is_json_document<std::map<std::string, T, Cmp, A>> : std::true_type {};
template <>
struct is_json_document<json::Value> : std::true_type {};
template <>
struct is_json_document<json::Object> : std::true_type {};

template <class M>
concept JsonDocument = is_json_document<M>::value || json::IsRecord<M> || json::IsTagged<M> || requires {
  json::Adjacent<M>::variants;
} || requires {
  json::ExternallyTagged<M>::variants;
};

template <class M, class C>
struct NoDefaultColumn {
  static_assert(sizeof(M) == 0,
                "this member has no column form of its own: give its field one with .column_codec<...>()");
};

// Members of the types below go by their type; any other by its JSON codec:
// its string form when it has one, its JSON text when it is a document
// (record, list, map, variant, JSON value). Any other member has to name its
// column codec, so that nothing lands in a column in a form nobody chose.
template <class M, class C>
struct DefaultColumn {
  using type = std::conditional_t<is_string_codec<C>::value, StringFormColumn<C>,
                                  std::conditional_t<JsonDocument<M>, JsonColumn<M, C>, NoDefaultColumn<M, C>>>;
};

template <class C>
struct DefaultColumn<std::string, C> {
  using type = TextColumn;
};
template <class C>
struct DefaultColumn<bool, C> {
  using type = BoolColumn;
};
template <class I, class C>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>) struct DefaultColumn<I, C> {
  using type = IntegerColumn<I>;
};
template <class F, class C>
requires std::is_floating_point_v<F>
struct DefaultColumn<F, C> {
  using type = RealColumn<F>;
};
template <class C>
struct DefaultColumn<UtcTime, C> {
  using type = TimeColumn;
};
template <json::IsNamedEnum E, class C>
struct DefaultColumn<E, C> {
  using type = EnumColumn<E>;
};
template <class C>
struct DefaultColumn<Uuid, C> {
  using type = UuidColumn;
};
template <class C>
struct DefaultColumn<std::vector<std::uint8_t>, C> {
  using type = BlobColumn;
};
template <std::size_t N, class C>
struct DefaultColumn<std::array<std::uint8_t, N>, C> {
  using type = FixedBlobColumn<N>;
};
template <class V, class C>
struct DefaultColumn<std::optional<V>, C> {
  using Inner = decltype(optional_inner<V>(static_cast<const C*>(nullptr)));
  using type = NullableColumn<typename DefaultColumn<V, Inner>::type>;
};

template <class F>
using ColumnOf = std::conditional_t<std::is_void_v<typename F::sql_column>,
                                    typename DefaultColumn<typename F::member_type, typename F::codec>::type,
                                    typename F::sql_column>;

template <class F>
inline constexpr bool has_column_v = !std::is_same_v<typename F::sql_column, NoColumn>;

// How a member of one type is bound and read through one column codec,
// whatever record holds it; like the JSON member tables (json::detail::MemberOps),
// so that the loops over a record's columns are compiled once (record_sql.cpp).
struct ColumnOps {
  RowResult<void> (*bind)(RowBinder& b, std::string_view column, const void* member);
  RowResult<void> (*read)(RowReader& r, std::string_view column, void* member);
};

template <class CC, class M>
struct ColumnOpsOf {
  static RowResult<void> bind(RowBinder& b, std::string_view column, const void* member) {
    return CC::bind(b, column, *static_cast<const M*>(member));
  }
  static RowResult<void> read(RowReader& r, std::string_view column, void* member) {
    return CC::read(r, column, *static_cast<M*>(member));
  }
};

template <class CC, class M>
inline constexpr ColumnOps column_ops{&ColumnOpsOf<CC, M>::bind, &ColumnOpsOf<CC, M>::read};

// A record's row: its fields, each with its column codec (null for a member
// without a column), and the names of the columns in declaration order.
struct RowLayout {
  json::detail::RecordLayout record;
  std::vector<const ColumnOps*> columns;
  std::vector<std::string_view> names;
};

RowResult<void> bind_columns(const RowLayout& row, const void* record, RowBinder& binder);
RowResult<void> read_columns(const RowLayout& row, void* out, RowReader& reader);

template <class F>
constexpr const ColumnOps* column_ops_of() {
  if constexpr (has_column_v<F>)
    return &column_ops<ColumnOf<F>, typename F::member_type>;
  else
    return nullptr;
}

template <class T>
const RowLayout& row_layout() {
  static const RowLayout layout = [] {
    const auto& rec = json::RecordOf<T>::get();
    RowLayout out{rec.layout(), {}, {}};
    std::apply([&](const auto&... f) { out.columns = {column_ops_of<std::decay_t<decltype(f)>>()...}; }, rec.fields());
    for (std::size_t i = 0; i < out.columns.size(); ++i)
      if (out.columns[i]) out.names.push_back(out.record.fields[i].column);
    return out;
  }();
  return layout;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// The row mapping of a record.

template <class T>
struct RowMapping {
  // The column names in declaration order, members without a column left out.
  static const std::vector<std::string_view>& columns();
  static RowResult<void> bind(const T& row, RowBinder& binder);
  static RowResult<T> read(RowReader& reader);
};

template <class T>
const std::vector<std::string_view>& RowMapping<T>::columns() {
  return detail::row_layout<T>().names;
}

template <class T>
RowResult<void> RowMapping<T>::bind(const T& row, RowBinder& binder) {
  return detail::bind_columns(detail::row_layout<T>(), &row, binder);
}

template <class T>
RowResult<T> RowMapping<T>::read(RowReader& reader) {
  T out{};
  if (auto res = detail::read_columns(detail::row_layout<T>(), &out, reader); !res)
    return tl::unexpected(std::move(res.error()));
  return out;
}

template <json::IsRecord T>
RowResult<void> bind_row(const T& row, RowBinder& binder) {
  return RowMapping<T>::bind(row, binder);
}

template <json::IsRecord T>
RowResult<T> read_row(RowReader& reader) {
  return RowMapping<T>::read(reader);
}

template <json::IsRecord T>
const std::vector<std::string_view>& row_columns() {
  return RowMapping<T>::columns();
}

}  // namespace common::sql
