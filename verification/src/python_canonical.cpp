#include "verification/python_canonical.hpp"

#include <array>
#include <string_view>

#include "canonical_walk.hpp"

namespace verification {

namespace {

struct PythonForm {
  static bool name_less(std::string_view a, std::string_view b) noexcept { return a < b; }
  void string(detail::Sink& out, std::string_view s) { detail::write_json_string<true>(out, s); }
  bool number(detail::Sink& out, std::string_view text) {
    out.append(text);
    return true;
  }
};

constexpr std::array<std::string_view, 2> kSignatureMembers{"signature", "signature_pqc"};

void write_form(std::string& out, const common::json::Value& value, std::span<const std::string_view> drop) {
  detail::Sink sink(out);
  PythonForm form;
  detail::CanonicalWalk<PythonForm> walk(form);
  walk.write(sink, value, drop);
}

}  // namespace

void write_canonical_json(std::string& out, const common::json::Value& value) { write_form(out, value, {}); }

std::string to_canonical_bytes(const common::json::Value& value) {
  std::string out;
  out.reserve(256);
  write_form(out, value, {});
  return out;
}

std::string canonicalize_envelope_for_signing(const common::json::Value& value) {
  std::string out;
  out.reserve(256);
  write_form(out, value, kSignatureMembers);
  return out;
}

}  // namespace verification
