#pragma once

// Adjacently tagged enumerations: a std::variant written as an object that
// names the alternative under a tag member and holds its data, when it has
// any, under a content member:
//
//   {"kind":"Unknown"}    {"kind":"Named","value":"gpt-4o"}
//
// Declaring one:
//
//   struct Unknown { friend bool operator==(const Unknown&, const Unknown&) = default; };
//   struct Named {
//     std::string name;
//     static constexpr auto content = &Named::name;  // the member the data is
//     friend bool operator==(const Named&, const Named&) = default;
//   };
//   using ModelKind = std::variant<Unknown, Named>;
//   template <> struct common::json::Adjacent<ModelKind> {
//     static constexpr std::string_view name = "ModelClass";
//     static constexpr std::string_view tag = "kind";
//     static constexpr std::string_view content = "value";
//     // wire names, in the order of the variant's alternatives
//     static constexpr std::array<std::string_view, 2> variants{"Unknown", "Named"};
//   };
//
// An empty alternative carries no data. Any other carries data, read and
// written with the codec of the member its `content` points to, or with
// Codec<A> when it names none.
//
// Reading (text and memory alike, except that a parsed value cannot repeat a
// member):
//  - object: tag and content in any order, other members skipped; a second
//    tag or content "duplicate field `kind`"; no tag "missing field `kind`".
//    The tag is a string naming an alternative, or {"Name": null}; another
//    name "unknown variant `x`, expected `Unknown` or `Named`". Content seen
//    before the tag is held until the tag is known. Data-less alternatives
//    take no content or null ("invalid type: ..., expected unit variant
//    ModelClass::Unknown" otherwise); the others need it ("missing field
//    `value`").
//  - array: exactly [tag, content]; the tag a string only, the content
//    required even for a data-less alternative (as null). Fewer elements
//    "invalid length n, expected adjacently tagged enum ModelClass"; more
//    "trailing characters" from text, "invalid length n, expected fewer
//    elements in array" from memory.
//  - anything else "invalid type: ..., expected adjacently tagged enum ModelClass".
// Writing: the tag, then the content for alternatives with data.
//
//
// Stateless codecs over the variant's values (the tag table is constant); safe
// from any thread, one writer per value.

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "common/record.hpp"

namespace common::json {

template <class V>
struct Adjacent {};

template <class V>
concept IsAdjacent = requires {
  Adjacent<V>::name;
  Adjacent<V>::tag;
  Adjacent<V>::content;
  Adjacent<V>::variants;
};

namespace detail {

template <class P>
struct member_pointee;
template <class C, class M>
struct member_pointee<M C::*> {
  using type = M;
};

template <class A>
concept HasContentMember = requires {
  A::content;
};

// The data of one alternative.
template <class A>
struct AdjacentData {
  static constexpr bool unit = std::is_empty_v<A>;

  template <class In>
  static Result<void> read(In& in, A& a) {
    if constexpr (HasContentMember<A>) {
      using M = typename member_pointee<std::remove_cv_t<decltype(A::content)>>::type;
      return Codec<M>::read(in, a.*(A::content));
    } else {
      return Codec<A>::read(in, a);
    }
  }
  template <class W>
  static void write(W& w, const A& a) {
    if constexpr (HasContentMember<A>) {
      using M = typename member_pointee<std::remove_cv_t<decltype(A::content)>>::type;
      Codec<M>::write(w, a.*(A::content));
    } else {
      Codec<A>::write(w, a);
    }
  }
};

// Resolves a tag name against the wire names (context: AdjacentTagContext).
struct AdjacentTagContext {
  std::span<const std::string_view> names;
  std::size_t index = 0;
};
inline Result<void> resolve_adjacent_tag(void* context, std::string_view name) {
  auto& c = *static_cast<AdjacentTagContext*>(context);
  for (std::size_t i = 0; i < c.names.size(); ++i) {
    if (c.names[i] == name) {
      c.index = i;
      return {};
    }
  }
  return tl::unexpected(unknown_variant(name, c.names));
}

}  // namespace detail

template <IsAdjacent V>
struct Codec<V> {
  using Traits = Adjacent<V>;
  static constexpr std::size_t count = std::variant_size_v<V>;
  static_assert(Traits::variants.size() == count, "one wire name per alternative");

  static Result<void> read(Reader& r, V& out) {
    auto t = r.peek();
    if (!t) return tl::unexpected(std::move(t.error()));
    if (*t == Token::object) return read_object(r, out);
    if (*t == Token::array) return read_array(r, out);
    return tl::unexpected(r.invalid_type_here(expecting()));
  }

  static Result<void> read(const Value& v, V& out) {
    if (const Object* o = v.if_object()) {
      const Value* tag = o->find(Traits::tag);
      if (!tag) return tl::unexpected(missing_field(Traits::tag));
      auto index = read_tag_name(*tag);
      if (!index) return tl::unexpected(std::move(index.error()));
      emplace(*index, out);
      const Value* content = o->find(Traits::content);
      if (!content) return absent_content(out);
      return read_data(*content, out);
    }
    if (const Array* a = v.if_array()) {
      if (a->size() < 2) return tl::unexpected(invalid_length(a->size(), expecting()));
      auto index = detail::read_tag((*a)[0], names());
      if (!index) return tl::unexpected(std::move(index.error()));
      emplace(*index, out);
      if (auto res = read_data((*a)[1], out); !res) return res;
      if (a->size() > 2) return tl::unexpected(invalid_length(a->size(), "fewer elements in array"));
      return {};
    }
    return tl::unexpected(invalid_type(v.unexpected(), expecting()));
  }

  template <class W>
  static void write(W& w, const V& v) {
    w.begin_object();
    w.key(Traits::tag);
    w.string(Traits::variants[v.index()]);
    std::visit(
        [&](const auto& a) {
          using D = detail::AdjacentData<std::decay_t<decltype(a)>>;
          if constexpr (!D::unit) {
            w.key(Traits::content);
            D::write(w, a);
          }
        },
        v);
    w.end_object();
  }

 private:
  static std::span<const std::string_view> names() noexcept {
    return std::span<const std::string_view>(Traits::variants);
  }
  static const std::string& expecting() {
    static const std::string text = fmt::format("adjacently tagged enum {}", Traits::name);
    return text;
  }
  static std::string unit_expecting(std::size_t index) {
    return fmt::format("unit variant {}::{}", Traits::name, Traits::variants[index]);
  }

  template <class In>
  static Result<std::size_t> read_tag_name(In& in) {
    detail::AdjacentTagContext context{names()};
    if (auto res = detail::read_variant_name(in, &detail::resolve_adjacent_tag, &context); !res)
      return tl::unexpected(std::move(res.error()));
    return context.index;
  }

  template <std::size_t... Is>
  static void emplace_at(std::size_t index, V& out, std::index_sequence<Is...>) {
    (void)((index == Is ? (out.template emplace<Is>(), true) : false) || ...);
  }
  static void emplace(std::size_t index, V& out) { emplace_at(index, out, std::make_index_sequence<count>{}); }

  // The content of the alternative `out` holds, from a reader or a value.
  template <class In>
  static Result<void> read_data(In& in, V& out) {
    const std::size_t index = out.index();
    return std::visit(
        [&](auto& a) -> Result<void> {
          using D = detail::AdjacentData<std::decay_t<decltype(a)>>;
          if constexpr (D::unit) {
            if constexpr (std::is_same_v<In, Reader>) {
              return in.read_null(unit_expecting(index));
            } else {
              if (in.is_null()) return {};
              return tl::unexpected(invalid_type(in.unexpected(), unit_expecting(index)));
            }
          } else {
            return D::read(in, a);
          }
        },
        out);
  }

  // No content member: fine for a data-less alternative only.
  static Result<void> absent_content(const V& out) {
    return std::visit(
        [](const auto& a) -> Result<void> {
          if constexpr (detail::AdjacentData<std::decay_t<decltype(a)>>::unit) {
            return {};
          } else {
            return tl::unexpected(missing_field(Traits::content));
          }
        },
        out);
  }

  static Result<void> read_object(Reader& r, V& out) {
    if (auto b = r.begin_object(); !b) return b;
    bool have_tag = false;
    bool have_content = false;
    std::optional<Value> held;  // content met before the tag
    std::string_view key;
    for (;;) {
      auto more = r.next_key(key);
      if (!more) return tl::unexpected(std::move(more.error()));
      if (!*more) break;
      if (key == Traits::tag) {
        if (have_tag) return tl::unexpected(r.fail_in_object(duplicate_field(Traits::tag)));
        have_tag = true;
        auto index = read_tag_name(r);
        if (!index) return tl::unexpected(r.fail_in_object(std::move(index.error())));
        emplace(*index, out);
        if (held) {
          if (auto res = read_data(*held, out); !res) return tl::unexpected(r.fail_in_object(std::move(res.error())));
          held.reset();
        }
      } else if (key == Traits::content) {
        if (have_content) return tl::unexpected(r.fail_in_object(duplicate_field(Traits::content)));
        have_content = true;
        if (have_tag) {
          if (auto res = read_data(r, out); !res) return tl::unexpected(r.fail_in_object(std::move(res.error())));
        } else {
          auto value = r.read_value();
          if (!value) return tl::unexpected(std::move(value.error()));
          held = std::move(*value);
        }
      } else if (auto s = r.skip_value(); !s) {
        return s;
      }
    }
    if (!have_tag) return tl::unexpected(r.fix(missing_field(Traits::tag)));
    if (!have_content) {
      if (auto res = absent_content(out); !res) return tl::unexpected(r.fix(std::move(res.error())));
    }
    return {};
  }

  static Result<void> read_array(Reader& r, V& out) {
    if (auto b = r.begin_array(); !b) return b;
    for (std::size_t i = 0; i < 2; ++i) {
      auto more = r.next_element();
      if (!more) return tl::unexpected(std::move(more.error()));
      if (!*more) return tl::unexpected(r.fix(invalid_length(i, expecting())));
      if (i == 0) {
        auto index = detail::read_tag(r, names());
        if (!index) return tl::unexpected(r.fail_in_array(std::move(index.error())));
        emplace(*index, out);
      } else if (auto res = read_data(r, out); !res) {
        return tl::unexpected(r.fail_in_array(std::move(res.error())));
      }
    }
    return r.end_array();
  }
};

}  // namespace common::json
