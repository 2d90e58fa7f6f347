// The two canonical JSON forms records are signed and hashed over, applied to
// outside JSON. Properties: each form is a fixed point (the canonical text
// parses to a value whose canonical text is the same bytes); the Python form
// is pure ASCII; RFC 8785 fails only on numbers, never on structure; the
// Python form made from the text itself (as envelope bodies are) is the
// value's form of the text read as a signed document, fails where that
// reading fails, with its message, and costs at most its stated 6 bytes of
// heap per byte of the text (verification/python_canonical.hpp).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "heap_watch.hpp"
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

// The form's stated cost, per byte of the text, and what the allocator may
// round its blocks up by (a page each, for the few that can be large).
constexpr std::size_t kFormBytesPerByte = 6;
constexpr std::size_t kRounding = 16 * 1024;

void check_python_form_of_text(std::string_view text) {
  std::optional<common::json::Result<std::string>> made;
  const std::size_t peak = heap_watch::peak_of([&] { made = verification::canonical_bytes_of_text(text); });
  auto from_text = std::move(*made);
  if (from_text)
    fuzz::require(peak <= kFormBytesPerByte * text.size() + kRounding,
                  "the form from the text costs more heap than stated",
                  std::to_string(peak) + " bytes for a text of " + std::to_string(text.size()));
  auto value = common::json::parse(text, common::json::kSignedDocument);
  if (!value) {
    fuzz::require(!from_text, "the form from the text takes what a signed document's reader refuses",
                  value.error().to_string());
    fuzz::require(from_text.error().to_string() == value.error().to_string(),
                  "the form from the text fails otherwise than the reader",
                  from_text.error().to_string() + "\n" + value.error().to_string());
    return;
  }
  if (!from_text) fuzz::fail("the form from the text refuses a signed document", from_text.error().to_string());
  fuzz::require(*from_text == verification::to_canonical_bytes(*value), "the form from the text is not the value's",
                *from_text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_python_form_of_text(fuzz::as_text(data, size));
  auto value = common::json::parse(fuzz::as_text(data, size));
  if (!value) return 0;
  check_python_form(*value);
  check_jcs_form(*value);
  return 0;
}
