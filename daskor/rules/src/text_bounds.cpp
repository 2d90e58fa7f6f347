#include "daskor/rules/text_bounds.hpp"

#include <cstring>

#include <fmt/format.h>

#include "common/utf8.hpp"

namespace daskor::rules {

namespace {

bool ends_with_any(std::string_view name, std::initializer_list<std::string_view> endings) {
  for (std::string_view e : endings)
    if (name.ends_with(e)) return true;
  return false;
}

// Argument names that are identifiers or words of a closed set without an
// identifier's ending.
constexpr std::string_view kIdentifierNames[] = {
    "key",           "name",         "tenant",      "kind",          "transport",
    "substrate",     "message_type", "identity_ref", "identity_type", "deployment_domain", "media_type",
    "algorithm",     "error_class",   "outcome",       "observed_region",
    "detector_kind", "claimed_by",   "added_by",    "revoked_by",    "trusted_by",    "from_key"};

// Words of a closed set that are never stored as given: their own check
// refuses any other text, its echo cut.
constexpr std::string_view kCheckedWords[] = {"status", "metric", "policy"};

}  // namespace

TextKind text_kind_of(std::string_view parameter) {
  if (ends_with_any(parameter, {"_path", "_dir"}) || parameter == "path") return TextKind::path;
  if (ends_with_any(parameter, {"_json", "_b64", "_base64", "_bytes"}) || parameter == "dsn" ||
      parameter == "body" || parameter == "trust_wire")
    return TextKind::document;
  for (std::string_view w : kCheckedWords)
    if (parameter == w) return TextKind::document;
  if (ends_with_any(parameter, {"_id", "_hash", "_hex", "_sha256", "_uuid"})) return TextKind::identifier;
  for (std::string_view n : kIdentifierNames)
    if (parameter == n) return TextKind::identifier;
  return TextKind::free_text;
}

TextKind member_text_kind(std::string_view member) {
  // What a person reads: an organization's name, not a key to it.
  if (member == "name") return TextKind::free_text;
  // Lists of key ids, words of a closed set, and a peer's alias, which
  // PostgreSQL indexes.
  if (ends_with_any(member, {"_ids", "_type"}) || member == "dimension" || member == "witness_set" ||
      member == "alias")
    return TextKind::identifier;
  return text_kind_of(member) == TextKind::identifier ? TextKind::identifier : TextKind::free_text;
}

std::optional<TextFault> text_fault(std::string_view value, TextKind kind) {
  if (std::memchr(value.data(), '\0', value.size()) != nullptr) return TextFault{TextFault::Reason::nul};
  if (!common::utf8::is_valid(value)) return TextFault{TextFault::Reason::not_utf8};
  // The bound of the kind and what the text names it.
  std::size_t bound = 0;
  std::string_view holder;
  switch (kind) {
    case TextKind::identifier: bound = kIdentifierMaxBytes, holder = "an identifier"; break;
    case TextKind::free_text: bound = kFreeTextMaxBytes, holder = "free text"; break;
    case TextKind::path: bound = kPathMaxBytes, holder = "a path"; break;
    case TextKind::document: return std::nullopt;
  }
  if (value.size() > bound) return TextFault{TextFault::Reason::too_long, bound, holder};
  return std::nullopt;
}

std::string describe_text_fault(std::string_view shown, std::size_t size, const TextFault& fault) {
  switch (fault.reason) {
    case TextFault::Reason::nul: return fmt::format("{} holds a NUL byte", shown);
    case TextFault::Reason::not_utf8: return fmt::format("{} is not valid UTF-8", shown);
    case TextFault::Reason::too_long:
      break;
  }
  return fmt::format("{} is {} bytes, above the {} bytes {} may hold", shown, size, fault.bound, fault.holder);
}

std::optional<std::string> text_refusal(std::string_view parameter, std::string_view value) {
  auto fault = text_fault(value, text_kind_of(parameter));
  if (!fault) return std::nullopt;
  return describe_text_fault(parameter, value.size(), *fault);
}

}  // namespace daskor::rules
