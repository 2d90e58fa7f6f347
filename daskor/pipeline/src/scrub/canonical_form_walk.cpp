/*
 * Walks a JSON value depth first and checks string members whose names call for a timestamp or
 * lowercase hexadecimal form. The member name, and for signatures the text too, selects a rule,
 * and the rule selects the check. The first violation ends the walk and is returned unchanged. The
 * caller supplies the current time, so one walk judges all its signed_at members against the same
 * instant.
 */
#include "daskor/scrub/canonical_form_walk.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace daskor::scrub {

namespace {

using common::json::Value;

enum class Rule : std::uint8_t { none, timestamp, signed_at, hex };

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The order of the tests matters. signed_at must precede the "_at" suffix, or it would lose its
// check against the future, and a name such as "hash_checked_at" is a timestamp because the suffix
// is tested before "hash".
Rule rule_for(std::string_view name, std::string_view value) {
  static constexpr std::array<std::string_view, 6> kTimestampNames = {"valid_to",    "valid_from",   "revoked_at",
                                                                      "asserted_at", "effective_at", "scrub_timestamp"};
  if (std::find(kTimestampNames.begin(), kTimestampNames.end(), name) != kTimestampNames.end()) return Rule::timestamp;
  if (name == "signed_at") return Rule::signed_at;
  if (name.ends_with("_at")) return Rule::timestamp;
  if (name.ends_with("_hex")) return Rule::hex;
  if (name.find("hash") != std::string_view::npos) return Rule::hex;
  // Only signatures written in hexadecimal (either case) are held to the
  // hex rule; Base64 and other encodings pass unchecked.
  if (name.find("signature") != std::string_view::npos && !value.empty() &&
      std::all_of(value.begin(), value.end(), is_hex_digit))
    return Rule::hex;
  return Rule::none;
}

tl::expected<void, ingest::CanonicalFormViolation> check_member(std::string_view name, const std::string& value,
                                                                const common::UtcTime& now) {
  switch (rule_for(name, value)) {
    case Rule::none: return {};
    case Rule::timestamp: return ingest::check_timestamp_shape(value);
    case Rule::signed_at:
      // Shape comes first, so the comparison with now sees only well-formed text.
      if (auto shape = ingest::check_timestamp_shape(value); !shape) return shape;
      return ingest::check_signed_at_not_future(value, now, kSignedAtSkewSeconds, 0);
    case Rule::hex: return ingest::check_lower_hex(value, false, 0);
  }
  return {};
}

}  // namespace

tl::expected<void, ingest::CanonicalFormViolation> validate_canonical_form(const Value& value,
                                                                           const common::UtcTime& now) {
  if (const auto* array = value.if_array()) {
    for (const Value& element : *array)
      if (auto r = validate_canonical_form(element, now); !r) return r;
  } else if (const auto* object = value.if_object()) {
    for (const auto& member : *object) {
      // Rules hang on member names, so a string that is an array element or the top value has none
      // to meet. Numbers, booleans and nulls pass as well.
      if (const std::string* text = member.value.if_string()) {
        if (auto r = check_member(member.name, *text, now); !r) return r;
      } else if (auto r = validate_canonical_form(member.value, now); !r) {
        return r;
      }
    }
  }
  return {};
}

}  // namespace daskor::scrub
