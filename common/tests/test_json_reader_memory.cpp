// What checking a text for repeated names costs on the heap, counted
// in-process: a signed document's text is checked (captured or skipped with
// repeated names refused) before anything knows whether its signer is in
// force, so the check must cost a small multiple of the text whatever its
// names, repeats and nesting (json_reader.hpp: less than 2 bytes per byte).
// And the repeats the check finds: the first in the text, distinct names of
// one hash told apart.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <unordered_map>

#include "common/json_reader.hpp"
#include "heap_watch.hpp"

namespace json_reader_memory_test {

using namespace common::json;

// Each shape fills about this many bytes.
constexpr std::size_t kShapeBytes = std::size_t{1} << 21;
// Heap the check may take at its peak, per byte of the text.
constexpr double kCheckBound = 2.0;

// The `i`th of the shortest distinct names over 62 characters.
std::string short_name(std::size_t i) {
  static constexpr std::string_view kAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::string name;
  do {
    name.push_back(kAlphabet[i % kAlphabet.size()]);
    i /= kAlphabet.size();
  } while (i != 0);
  return name;
}

// An object of members `"<name(i)>":0` for i = 0, 1, ... until about `bytes`.
std::string object_of(const std::function<std::string(std::size_t)>& name, std::size_t bytes = kShapeBytes) {
  std::string out = "{";
  for (std::size_t i = 0; out.size() < bytes; ++i) {
    if (i != 0) out += ',';
    out += '"' + name(i) + "\":0";
  }
  return out + "}";
}

// The members of `object` (an object's text) followed by `more` members.
std::string with_members(const std::string& object, const std::string& more) {
  return object.substr(0, object.size() - 1) + "," + more + "}";
}

std::string repeated(const std::string& open, const std::string& unit, const std::string& close) {
  std::string out = open;
  while (out.size() < kShapeBytes) out += unit;
  return out + close;
}

std::string nested(const std::string& open, const std::string& inner, const std::string& close, std::size_t levels) {
  std::string out;
  for (std::size_t i = 0; i < levels; ++i) out += open;
  out += inner;
  for (std::size_t i = 0; i < levels; ++i) out += close;
  return out;
}

// A text and the name the check refuses in it (none: the text passes).
struct Made {
  std::string text;
  std::optional<std::string> repeat;
};

struct Shape {
  const char* name;
  std::function<Made()> make;
};
void PrintTo(const Shape& s, std::ostream* os) { *os << s.name; }

std::vector<Shape> shapes() {
  constexpr std::size_t kHalf = kShapeBytes / 2;
  return {
      {"one_name_repeated",
       [] {
         return Made{repeated("{\"\":0", ",\"\":0", "}"), ""};
       }},
      {"one_name_repeated_with_text_values",
       [] {
         return Made{repeated("{\"a\":\"x\"", ",\"a\":\"x\"", "}"), "a"};
       }},
      {"one_long_name_twice",
       [] {
         const std::string name(kHalf, 'n');
         return Made{"{\"" + name + "\":0,\"" + name + "\":0}", name};
       }},
      {"one_name_written_two_ways",
       [] {
         std::string escaped, plain;
         while (escaped.size() < kShapeBytes * 3 / 4) escaped += "\\u00e9", plain += "\xc3\xa9";
         return Made{"{\"" + escaped + "\":0,\"" + plain + "\":0}", plain};
       }},
      {"every_name_twice",
       [] {
         const std::string first = object_of(short_name, kHalf);
         return Made{with_members(first, first.substr(1, first.size() - 2)), "0"};
       }},
      {"every_name_twice_in_reverse",
       [] {
         std::vector<std::string> names;
         std::string out = "{";
         for (std::size_t i = 0; out.size() < kHalf; ++i) {
           names.push_back(short_name(i));
           out += (i != 0 ? ",\"" : "\"") + names.back() + "\":0";
         }
         for (auto it = names.rbegin(); it != names.rend(); ++it) out += ",\"" + *it + "\":0";
         return Made{out + "}", names.back()};
       }},
      {"pairs",
       [] {
         return Made{object_of([](std::size_t i) { return short_name(i / 2); }), "0"};
       }},
      {"many_distinct_names",
       [] {
         return Made{object_of(short_name), std::nullopt};
       }},
      {"repeats_in_deep_objects",
       [] {
         return Made{nested("{\"\":0,\"\":", "0", "}", kShapeBytes / 9 + 1), ""};
       }},
      {"repeats_under_open_objects",
       [] {
         return Made{nested("{\"a\":0,\"b\":", repeated("{\"\":0", ",\"\":0", "}"), "}", 100), ""};
       }},
      {"deep_objects",
       [] {
         return Made{nested("{\"\":", "0", "}", kShapeBytes / 5 + 1), std::nullopt};
       }},
      {"deep_arrays",
       [] {
         return Made{nested("[", "0", "]", kShapeBytes / 2 + 1), std::nullopt};
       }},
      {"wide_objects",
       [] {
         return Made{repeated("[{}", ",{}", "]"), std::nullopt};
       }},
      {"many_objects_each_with_a_repeat",
       [] {
         return Made{repeated("[{\"\":0,\"\":0}", ",{\"\":0,\"\":0}", "]"), ""};
       }},
  };
}

// The shapes' texts are made once: some take a while to build.
const Made& made_of(const Shape& shape) {
  static std::unordered_map<std::string, Made> made;
  auto [it, fresh] = made.try_emplace(shape.name);
  if (fresh) it->second = shape.make();
  return it->second;
}

struct Check {
  const char* name;
  // The check of the whole text, through one of the reader's entries.
  std::function<Result<void>(Reader&)> run;
  bool any_depth;  // takes nesting past the reader's limit
};
void PrintTo(const Check& c, std::ostream* os) { *os << c.name; }

const Check kChecks[] = {
    {"capture_any_depth",
     [](Reader& r) -> Result<void> {
       auto raw = r.capture_raw_any_depth();
       if (!raw) return tl::unexpected(raw.error());
       return {};
     },
     true},
    {"capture",
     [](Reader& r) -> Result<void> {
       auto raw = r.capture_raw();
       if (!raw) return tl::unexpected(raw.error());
       return {};
     },
     false},
    {"skip", [](Reader& r) { return r.skip_value(); }, false},
};

class RepeatedNameCheck : public ::testing::TestWithParam<std::tuple<Shape, Check>> {};

TEST_P(RepeatedNameCheck, CostsLessThanTwiceTheTextAndFindsTheFirstRepeat) {
  // Named, not bound: clang 14 lets no lambda capture a structured binding.
  const Shape& shape = std::get<0>(GetParam());
  const Check& check = std::get<1>(GetParam());
  const Made& made = made_of(shape);
  ASSERT_GE(made.text.size(), kShapeBytes);
  Result<void> outcome;
  const std::size_t peak = heap_watch::peak_of([&] {
    Reader r(made.text, Reader::Mode::text, 128, true);
    outcome = check.run(r);
  });
  const double ratio = static_cast<double>(peak) / static_cast<double>(made.text.size());
  RecordProperty("check_peak_per_byte", std::to_string(ratio));
  std::cout << shape.name << " (" << check.name << "): peak " << ratio << " bytes per byte\n";
  EXPECT_LT(ratio, kCheckBound) << peak << " bytes for a text of " << made.text.size();
  if (!check.any_depth && std::string_view(shape.name).find("deep") != std::string_view::npos) {
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), "recursion limit exceeded");
  } else if (!made.repeat) {
    EXPECT_TRUE(outcome) << outcome.error().to_string();
  } else {
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), duplicate_field(*made.repeat).message());
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, RepeatedNameCheck,
                         ::testing::Combine(::testing::ValuesIn(shapes()), ::testing::ValuesIn(kChecks)),
                         [](const auto& param) {
                           return std::string(std::get<0>(param.param).name) + "_" + std::get<1>(param.param).name;
                         });

// Two distinct names of one hash are not a repeat, and a repeat of the
// second of them is found though the first came before it.
TEST(RepeatedNameCheck, TellsDistinctNamesOfOneHashFromARepeat) {
  std::unordered_map<std::uint32_t, std::string> seen;
  std::string first, second;
  for (std::size_t i = 0; first.empty(); ++i) {
    std::string name = short_name(i);
    auto [it, fresh] = seen.try_emplace(detail::name_hash(name), name);
    if (!fresh) first = it->second, second = std::move(name);
  }
  auto check = [](const std::string& text) -> std::string {
    Reader r(text, Reader::Mode::text, 128, true);
    auto raw = r.capture_raw_any_depth();
    return raw ? "passes" : raw.error().message();
  };
  auto member = [](const std::string& name) { return "\"" + name + "\":0"; };
  SCOPED_TRACE(first + " and " + second);
  EXPECT_EQ(check("{" + member(first) + "," + member(second) + "}"), "passes");
  EXPECT_EQ(check("{" + member(first) + "," + member(second) + "," + member(second) + "}"),
            "duplicate field `" + second + "`");
  EXPECT_EQ(check("{" + member(first) + "," + member(second) + "," + member(first) + "}"),
            "duplicate field `" + first + "`");
  EXPECT_EQ(check("{" + member(second) + "," + member(first) + ",\"x\":1," + member(second) + "}"),
            "duplicate field `" + second + "`");
}

}  // namespace json_reader_memory_test
