// What the canonical form made from a text costs on the heap at its peak,
// the form returned included, counted in-process: a signed document's text
// comes from outside (an envelope's body), so its form must cost a stated
// multiple of its bytes whatever characters it holds and however its objects
// are ordered. The most is U+007F, one byte written as a six-byte escape.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "common/json.hpp"
#include "heap_watch.hpp"
#include "verification/python_canonical.hpp"

namespace canonical_memory_test {

// Each shape fills about this many bytes.
constexpr std::size_t kShapeBytes = std::size_t{1} << 20;
// The stated bound (python_canonical.hpp), per byte of the text, beside
// what the allocator rounds a large block up by (a page).
constexpr double kBound = 6.0;
constexpr std::size_t kRounding = 16 * 1024;

// `unit` repeated inside `open` ... `close` until about kShapeBytes.
std::string repeated(const std::string& open, const std::string& unit, const std::string& close) {
  std::string out = open;
  while (out.size() < kShapeBytes) out += unit;
  return out + close;
}

// An object of members member(0), member(1), ... of about kShapeBytes.
std::string members_of(const std::function<std::string(std::size_t)>& member) {
  std::string out = "{";
  for (std::size_t i = 0; out.size() < kShapeBytes; ++i) out += (i != 0 ? "," : "") + member(i);
  return out + "}";
}

struct Shape {
  std::string name;
  std::function<std::string()> text;
};
void PrintTo(const Shape& s, std::ostream* os) { *os << s.name; }

// Every character the form writes otherwise than as itself, in a string of
// them, each as it can stand in the text; and the shapes that put them in
// names, and in objects whose members come out of order.
std::vector<Shape> shapes() {
  std::vector<Shape> out = {
      {"u007f", [] { return repeated("[\"", "\x7f", "\"]"); }},
      {"u007f_escaped", [] { return repeated("[\"", "\\u007f", "\"]"); }},
      {"u0080", [] { return repeated("[\"", "\xc2\x80", "\"]"); }},
      {"u00e9_escaped", [] { return repeated("[\"", "\\u00e9", "\"]"); }},
      {"u07ff", [] { return repeated("[\"", "\xdf\xbf", "\"]"); }},
      {"u0800", [] { return repeated("[\"", "\xe0\xa0\x80", "\"]"); }},
      {"uffff", [] { return repeated("[\"", "\xef\xbf\xbf", "\"]"); }},
      {"u10000", [] { return repeated("[\"", "\xf0\x90\x80\x80", "\"]"); }},
      {"u10ffff_escaped", [] { return repeated("[\"", "\\udbff\\udfff", "\"]"); }},
      {"solidus_escaped", [] { return repeated("[\"", "\\/", "\"]"); }},
      {"u007f_names_out_of_order",
       [] { return members_of([](std::size_t i) { return "\"\x7f" + std::to_string(9'999'999 - i) + "\":0"; }); }},
      {"u007f_text_in_objects_out_of_order", [] {
         std::string open, close;
         for (int level = 0; level < 100; ++level) open += R"({"z":0,"a":)", close += "}";
         return open + repeated("\"", "\x7f", "\"") + close;
       }},
      {"u007f_texts_out_of_order", [] {
         return members_of([](std::size_t i) { return "\"" + std::to_string(9'999'999 - i) + "\":\"\x7f\x7f\x7f\""; });
       }},
      {"one_u007f_member_each", [] {
         return members_of([](std::size_t i) { return "\"" + std::to_string(9'999'999 - i) + "\":\"\x7f\""; });
       }},
      {"names_in_reverse",
       [] { return members_of([](std::size_t i) { return "\"" + std::to_string(9'999'999 - i) + "\":0"; }); }},
      {"ascii_text", [] { return repeated("[\"", "abcdefgh", "\"]"); }},
  };
  // Every character below U+0020, escaped as the text must write it, and
  // the quote and the backslash.
  for (int c = 0; c < 0x20; ++c) {
    char escape[8];
    std::snprintf(escape, sizeof escape, "\\u%04x", c);
    out.push_back({"control_" + std::to_string(c), [e = std::string(escape)] { return repeated("[\"", e, "\"]"); }});
  }
  for (const char* e : {"\\b", "\\f", "\\n", "\\r", "\\t", "\\\"", "\\\\"}) {
    const char name = e[1] == '"' ? 'q' : e[1] == '\\' ? 's' : e[1];
    out.push_back({std::string("short_escape_") + name, [e = std::string(e)] { return repeated("[\"", e, "\"]"); }});
  }
  return out;
}

class CanonicalMemory : public ::testing::TestWithParam<Shape> {};

TEST_P(CanonicalMemory, TheFormFromATextCostsAtMostItsStatedMultiple) {
  const std::string text = GetParam().text();
  ASSERT_GE(text.size(), kShapeBytes);
  std::optional<common::json::Result<std::string>> form;
  const std::size_t peak = heap_watch::peak_of([&] { form = verification::canonical_bytes_of_text(text); });
  ASSERT_TRUE(*form) << form->error().to_string();
  // The form is the value's, in ASCII.
  auto value = common::json::parse(text, common::json::kSignedDocument);
  ASSERT_TRUE(value);
  EXPECT_EQ(**form, verification::to_canonical_bytes(*value));
  const double ratio = static_cast<double>(peak) / static_cast<double>(text.size());
  RecordProperty("peak_per_byte", std::to_string(ratio));
  std::cout << GetParam().name << ": peak " << ratio << " bytes per byte, the form " << (*form)->size() << "\n";
  EXPECT_LE(static_cast<double>(peak), kBound * static_cast<double>(text.size()) + kRounding)
      << ratio << " bytes per byte for a text of " << text.size();
}

INSTANTIATE_TEST_SUITE_P(Characters, CanonicalMemory, ::testing::ValuesIn(shapes()),
                         [](const auto& shape) { return shape.param.name; });

}  // namespace canonical_memory_test
