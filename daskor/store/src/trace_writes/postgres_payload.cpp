#include "trace_writes/postgres_payload.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace daskor::store {

namespace {

// What PostgreSQL's decimal type holds (its own limits): digits before the
// point, and after it.
constexpr std::size_t kDecimalIntegerDigits = 131072;
constexpr std::size_t kDecimalFractionDigits = 16383;
// A number written with an exponent is kept in the copy while its digits
// stay within this many: a double's text never comes near it.
constexpr std::size_t kJsonbExponentMantissaDigits = 1000;

// How jsonb takes a number's text.
enum class JsonbNumberFate { kept, rewritten, not_held };

JsonbNumberFate jsonb_number_fate(std::string_view text) {
  std::size_t i = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) ++i;
  std::size_t integer_digits = 0, fraction_digits = 0;
  bool nonzero = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++integer_digits) nonzero |= text[i] != '0';
  if (i < text.size() && text[i] == '.')
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++fraction_digits) nonzero |= text[i] != '0';
  const bool exponent = i < text.size();  // 'e' or 'E' and what follows
  if (!exponent) {
    if (integer_digits > kDecimalIntegerDigits || fraction_digits > kDecimalFractionDigits)
      return JsonbNumberFate::not_held;
    return negative && !nonzero ? JsonbNumberFate::rewritten : JsonbNumberFate::kept;
  }
  if (integer_digits + fraction_digits > kJsonbExponentMantissaDigits) return JsonbNumberFate::not_held;
  // Past a double's range either way the decimal type may not hold it, and
  // no statement could read it as a number.
  const std::string copy(text);
  errno = 0;
  const double value = std::strtod(copy.c_str(), nullptr);
  if (std::isinf(value) || (value == 0.0 && nonzero)) return JsonbNumberFate::not_held;
  return JsonbNumberFate::rewritten;
}

// What jsonb does with a value: keeps its text, rewrites some of it, or
// cannot hold some of it.
struct JsonbSurvey {
  bool rewritten = false;
  bool not_held = false;
};

void jsonb_survey(const common::json::Value& v, JsonbSurvey& out) {
  using common::json::Kind;
  switch (v.kind()) {
    case Kind::number:
      switch (jsonb_number_fate(v.number_text())) {
        case JsonbNumberFate::kept: break;
        case JsonbNumberFate::rewritten: out.rewritten = true; break;
        case JsonbNumberFate::not_held: out.not_held = true; break;
      }
      return;
    case Kind::string:
      if (v.as_string().find('\0') != std::string::npos) out.not_held = true;
      return;
    case Kind::array:
      for (const auto& e : v.as_array()) jsonb_survey(e, out);
      return;
    case Kind::object:
      for (const auto& m : v.as_object()) {
        if (m.name.find('\0') != std::string::npos) out.not_held = true;
        jsonb_survey(m.value, out);
      }
      return;
    default: return;
  }
}

std::string text_without_nul(std::string text) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
  for (std::size_t at = text.find('\0'); at != std::string::npos; at = text.find('\0', at + kReplacement.size()))
    text.replace(at, 1, kReplacement);
  return text;
}

// The copy jsonb holds (see the header).
common::json::Value jsonb_held_copy(const common::json::Value& v) {
  using common::json::Kind;
  switch (v.kind()) {
    case Kind::number:
      return jsonb_number_fate(v.number_text()) == JsonbNumberFate::not_held ? common::json::Value() : v;
    case Kind::string: return common::json::Value(text_without_nul(v.as_string()));
    case Kind::array: {
      common::json::Array out;
      out.reserve(v.as_array().size());
      for (const auto& e : v.as_array()) out.push_back(jsonb_held_copy(e));
      return common::json::Value(std::move(out));
    }
    case Kind::object: {
      std::vector<common::json::Member> out;
      out.reserve(v.as_object().size());
      for (const auto& m : v.as_object()) out.push_back({text_without_nul(m.name), jsonb_held_copy(m.value)});
      return common::json::Value(common::json::Object::from_members(std::move(out)));
    }
    default: return v;
  }
}

}  // namespace

PostgresPayload postgres_payload(const common::json::Object& payload) {
  const common::json::Value whole(payload);
  JsonbSurvey found;
  jsonb_survey(whole, found);
  std::string text = common::json::to_string(whole);
  if (!found.rewritten && !found.not_held) return PostgresPayload{std::move(text), std::nullopt};
  if (!found.not_held) return PostgresPayload{text, std::move(text)};
  return PostgresPayload{common::json::to_string(jsonb_held_copy(whole)), std::move(text)};
}

}  // namespace daskor::store
