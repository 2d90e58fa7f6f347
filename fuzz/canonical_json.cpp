// The two canonical JSON forms records are signed and hashed over, applied to
// outside JSON. Properties: each form is a fixed point (the canonical text
// parses to a value whose canonical text is the same bytes); the Python form
// is pure ASCII; RFC 8785 fails only on numbers, never on structure.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "support.hpp"
#include "verification/jcs.hpp"
#include "verification/python_canonical.hpp"

namespace {

using common::json::Value;

void check_python_form(const Value& value) {
  const std::string canonical = verification::to_canonical_bytes(value);
  for (const char c : canonical)
    fuzz::require(static_cast<unsigned char>(c) < 0x80, "Python canonical form is not ASCII", canonical);
  auto again = common::json::parse(canonical);
  if (!again) fuzz::fail("Python canonical form does not parse", canonical + "\n" + again.error().to_string());
  fuzz::require(*again == value, "Python canonical form parses to another value", canonical);
  fuzz::require(verification::to_canonical_bytes(*again) == canonical, "Python canonical form is not a fixed point",
                canonical);
}

void check_jcs_form(const Value& value) {
  auto canonical = verification::canonicalize_jcs(value);
  if (!canonical) return;
  auto again = common::json::parse(*canonical);
  if (!again) fuzz::fail("JCS form does not parse", *canonical + "\n" + again.error().to_string());
  auto twice = verification::canonicalize_jcs(*again);
  fuzz::require(twice && *twice == *canonical, "JCS form is not a fixed point", *canonical);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = common::json::parse(fuzz::as_text(data, size));
  if (!value) return 0;
  check_python_form(*value);
  check_jcs_form(*value);
  return 0;
}
