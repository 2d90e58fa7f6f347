/*
 * Converts content classes and whole classification documents between JSON and their C++ types. A
 * content class is read through a private variant whose alternative index equals the position of
 * its name in kContentKindNames, and that index then becomes the enum value. Names, variant
 * alternatives and enumerators must therefore share one order, with the custom kind last. The
 * other functions look up names in the same way or pass straight to the shared JSON layer.
 */
#include "daskor/scrub/classification.hpp"

#include <span>
#include <utility>

namespace daskor::scrub {

namespace {

// The wire form of ContentClass as an adjacently tagged variant: one empty
// alternative per fixed kind, then Custom with its name as the content.
template <std::size_t I>
struct FixedKind {};

// The member pointer names the field that holds the content, here the custom name.
struct CustomKind {
  std::string name;
  static constexpr auto content = &CustomKind::name;
};

// The last name belongs to the custom kind, so 37 names leave 36 fixed kinds at indexes 0 to 35
// and put CustomKind at 36.
constexpr std::size_t kFixedKinds = kContentKindNames.size() - 1;

// Used only inside decltype to spell the variant type, so it needs no body.
template <std::size_t... Is>
auto wire_variant(std::index_sequence<Is...>) -> std::variant<FixedKind<Is>..., CustomKind>;

using ContentClassWire = decltype(wire_variant(std::make_index_sequence<kFixedKinds>{}));

}  // namespace

}  // namespace daskor::scrub

// A specialization has to stand in an enclosing namespace and be declared before the codec first
// uses it, which is why the daskor::scrub namespace closes above and reopens below.
template <>
struct common::json::Adjacent<daskor::scrub::ContentClassWire> {
  static constexpr std::string_view name = "ContentClass";
  static constexpr std::string_view tag = "kind";
  static constexpr std::string_view content = "value";
  static constexpr std::array<std::string_view, 37> variants = daskor::scrub::kContentKindNames;
};

namespace daskor::scrub {

namespace {

// Clearing the name for fixed kinds matters when out is reused, since an old custom name would
// otherwise survive.
void from_wire(ContentClassWire wire, ContentClass& out) {
  out.kind = static_cast<ContentKind>(wire.index());
  if (auto* custom = std::get_if<CustomKind>(&wire))
    out.custom_name = std::move(custom->name);
  else
    out.custom_name.clear();
}

template <class In>
common::json::Result<void> read_content_class(In& in, ContentClass& out) {
  // Reading into a local first leaves out untouched when the read fails.
  ContentClassWire wire;
  if (auto r = common::json::Codec<ContentClassWire>::read(in, wire); !r) return r;
  from_wire(std::move(wire), out);
  return {};
}

}  // namespace

// Matches exactly, case included. The custom kind's own name is accepted too and yields the kind
// alone, without a custom name.
common::json::Result<ContentKind> ContentClass::from_variant_name(std::string_view name) {
  for (std::size_t i = 0; i < kContentKindNames.size(); ++i)
    if (kContentKindNames[i] == name) return static_cast<ContentKind>(i);
  return tl::unexpected(common::json::unknown_variant(name, std::span<const std::string_view>(kContentKindNames)));
}

// Returns the position in the MatchAddress variant list, so reordering that list changes the
// result.
common::json::Result<std::size_t> match_address_kind_from_str(std::string_view name) {
  const auto& names = common::json::Tagged<MatchAddress>::variants;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  return tl::unexpected(common::json::unknown_variant(name, std::span<const std::string_view>(names)));
}

common::json::Result<Classifications> classifications_from_json_text(std::string_view text) {
  return common::json::from_text<Classifications>(text);
}

common::json::Result<Classifications> classifications_from_json_value(const common::json::Value& value) {
  return common::json::from_value<Classifications>(value);
}

std::string classifications_to_json_text(const Classifications& doc) { return common::json::to_text(doc); }

common::json::Value classifications_to_json_value(const Classifications& doc) { return common::json::to_value(doc); }

}  // namespace daskor::scrub

namespace common::json {

// Both overloads use one template, so streamed text and parsed values follow the same rules.
Result<void> Codec<daskor::scrub::ContentClass>::read(Reader& r, daskor::scrub::ContentClass& out) {
  return daskor::scrub::read_content_class(r, out);
}

Result<void> Codec<daskor::scrub::ContentClass>::read(const Value& v, daskor::scrub::ContentClass& out) {
  return daskor::scrub::read_content_class(v, out);
}

}  // namespace common::json
