#pragma once

// Externally tagged enumerations for the record mapping (record.hpp): a
// std::variant whose every alternative carries a value, written as an object
// with one member named by the variant, {"Tpm": {...}} or {"inline": "..."}.
//
//   using Body = std::variant<InlineText, ExternalRef>;
//   template <> struct common::json::ExternallyTagged<Body> {
//     static constexpr std::string_view name = "Body";
//     // wire names, in the order of the variant's alternatives
//     static constexpr std::array<std::string_view, 2> variants{"inline", "external"};
//   };
//
// Each alternative is read and written with its own codec. Reading, as serde
// reads such an enum:
//  - from text: an object whose first member names the variant (unknown names
//    "unknown variant `x`, expected ..."), its value the alternative, then the
//    closing brace ("expected value" when a second member follows); a bare
//    string naming a variant "invalid type: unit variant, expected newtype
//    variant"; anything else "expected value";
//  - from a parsed value: an object of exactly one member ("invalid value:
//    map, expected map with a single key" otherwise), a bare string as above,
//    anything else "invalid type: ..., expected string or map".
//
// Stateless codecs over the variant's values (the name table is constant); safe
// from any thread, one writer per value.

#include <array>
#include <cstddef>
#include <span>
#include <string_view>
#include <utility>
#include <variant>

#include "common/record.hpp"

namespace common::json {

template <class V>
struct ExternallyTagged {};

template <class V>
concept IsExternallyTagged = requires {
  ExternallyTagged<V>::name;
  ExternallyTagged<V>::variants;
};

template <IsExternallyTagged V>
struct Codec<V> {
  using Traits = ExternallyTagged<V>;
  static_assert(Traits::variants.size() == std::variant_size_v<V>, "one wire name per alternative");

  static Result<void> read(Reader& r, V& out) {
    auto t = r.peek();
    if (!t) return tl::unexpected(std::move(t.error()));
    if (*t == Token::string) {
      auto s = r.read_string();
      if (!s) return tl::unexpected(std::move(s.error()));
      return tl::unexpected(r.fix(bare_name(*s)));
    }
    if (*t != Token::object) return tl::unexpected(r.error_next(Syntax::expected_some_value));
    if (auto b = r.begin_object(); !b) return b;
    std::string_view key;
    auto more = r.next_key(key);
    if (!more) return tl::unexpected(std::move(more.error()));
    if (!*more) return tl::unexpected(r.fix(syntax_error(Syntax::expected_some_value)));
    const std::size_t index = find(key);
    if (index == names().size()) return tl::unexpected(r.fix(unknown_variant(key, names())));
    if (auto res = dispatch(index, r, out, Indices{}); !res)
      return tl::unexpected(r.fail_in_object(std::move(res.error())));
    return r.close_variant_object();
  }

  static Result<void> read(const Value& v, V& out) {
    if (const std::string* s = v.if_string()) return tl::unexpected(bare_name(*s));
    const Object* o = v.if_object();
    if (!o) return tl::unexpected(invalid_type(v.unexpected(), "string or map"));
    if (o->size() != 1) return tl::unexpected(invalid_value(Unexpected::map(), "map with a single key"));
    const Member& member = o->members().front();
    const std::size_t index = find(member.name);
    if (index == names().size()) return tl::unexpected(unknown_variant(member.name, names()));
    return dispatch_value(index, member.value, out, Indices{});
  }

  template <class W>
  static void write(W& w, const V& v) {
    w.begin_object();
    w.key(Traits::variants[v.index()]);
    std::visit([&w](const auto& a) { Codec<std::decay_t<decltype(a)>>::write(w, a); }, v);
    w.end_object();
  }

 private:
  using Indices = std::make_index_sequence<std::variant_size_v<V>>;

  static std::span<const std::string_view> names() { return std::span<const std::string_view>(Traits::variants); }
  static std::size_t find(std::string_view name) {
    for (std::size_t i = 0; i < Traits::variants.size(); ++i)
      if (Traits::variants[i] == name) return i;
    return Traits::variants.size();
  }
  // Every variant carries a value, so a name alone never suffices.
  static Error bare_name(std::string_view name) {
    if (find(name) == names().size()) return unknown_variant(name, names());
    return invalid_type(Unexpected::unit_variant(), "newtype variant");
  }

  template <std::size_t... Is>
  static Result<void> dispatch(std::size_t index, Reader& r, V& out, std::index_sequence<Is...>) {
    Result<void> res;
    (void)((index == Is ? (res = Codec<std::variant_alternative_t<Is, V>>::read(r, out.template emplace<Is>()), true)
                        : false) ||
           ...);
    return res;
  }
  template <std::size_t... Is>
  static Result<void> dispatch_value(std::size_t index, const Value& v, V& out, std::index_sequence<Is...>) {
    Result<void> res;
    (void)((index == Is ? (res = Codec<std::variant_alternative_t<Is, V>>::read(v, out.template emplace<Is>()), true)
                        : false) ||
           ...);
    return res;
  }
};

}  // namespace common::json
