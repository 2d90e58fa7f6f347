// Table-test helpers of daskor's record tests (trace-derived, directory and
// group records here, the read side's filters and cursors beside them). Every
// input is read from JSON text and, where it parses, from a value; each
// reading is reported as "ok <written form>" or as the error, so a table
// states both outcomes in one string.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/record.hpp"

namespace recordtest {

namespace json = common::json;

// ---------------------------------------------------------------------------
// Building inputs.

using Members = std::vector<std::pair<std::string, std::string>>;

// An object of the given members in order: {"a":1,"b":2}.
inline std::string object_of(const Members& members) {
  std::string out = "{";
  for (const auto& [name, value] : members) {
    if (out.size() > 1) out += ',';
    out += '"' + name + "\":" + value;
  }
  return out + "}";
}

// The members' values as an array in order: [1,2].
inline std::string array_of(const Members& members) {
  std::string out = "[";
  for (const auto& [name, value] : members) {
    if (out.size() > 1) out += ',';
    out += value;
  }
  return out + "]";
}

// "[e0,e1,...]" of the first `n` element texts.
inline std::string array_of(const std::vector<std::string>& elements, std::size_t n) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += elements.at(i);
  }
  return out + "]";
}

// `members` with one member's value replaced (or the member removed when
// `value` is empty).
inline Members with(Members members, std::string_view name, std::string value) {
  for (auto it = members.begin(); it != members.end(); ++it) {
    if (it->first == name) {
      if (value.empty())
        members.erase(it);
      else
        it->second = std::move(value);
      return members;
    }
  }
  members.emplace_back(std::string(name), std::move(value));
  return members;
}

// `base` (an object's text) with members set to the given JSON texts, or
// removed when the text is nullopt. Members come out in name order.
inline std::string edit(std::string_view base,
                        std::initializer_list<std::pair<std::string_view, std::optional<std::string_view>>> changes) {
  auto v = json::parse(base);
  EXPECT_TRUE(v.has_value()) << base;
  json::Object& o = v->as_object();
  for (const auto& [key, text] : changes) {
    if (!text) {
      o.erase(key);
      continue;
    }
    auto member = json::parse(*text);
    EXPECT_TRUE(member.has_value()) << *text;
    o.insert_or_assign(std::string(key), std::move(*member));
  }
  return json::to_string(*v);
}

// `base` with raw member text added before its closing brace (for repeated keys).
inline std::string append(std::string_view base, std::string_view members) {
  std::string out(base.substr(0, base.rfind('}')));
  out += ',';
  out += members;
  out += '}';
  return out;
}

// ---------------------------------------------------------------------------
// Reading.

// "ok <written text>" or the error with its position.
template <class T>
std::string read_text(std::string_view text) {
  auto r = json::from_text<T>(text);
  return r ? "ok " + json::to_text(*r) : r.error().to_string();
}

// "ok <written text>" or the error (a value carries no position).
template <class T>
std::string read_value(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return "unparsable: " + parsed.error().to_string();
  auto r = json::from_value<T>(*parsed);
  return r ? "ok " + json::to_text(*r) : r.error().to_string();
}

inline std::string without_position(const std::string& s) {
  const auto at = s.find(" at line ");
  return at == std::string::npos ? s : s.substr(0, at);
}

// read_text without the position, which an error from text must carry.
template <class T>
std::string read_text_message(std::string_view text) {
  const std::string read = read_text<T>(text);
  if (!read.starts_with("ok ")) {
    EXPECT_NE(read.find(" at line "), std::string::npos) << "no position: " << text;
  }
  return without_position(read);
}

// A list of records read from a JSON array: each element in either form.
template <class T>
std::string read_list(std::string_view text) {
  return without_position(read_text<std::vector<T>>(text));
}

// ---------------------------------------------------------------------------
// Checking tables.

// One outcome for both readings: "ok " and the written form, or the error
// message (from text it must carry a position, which is not compared).
struct Case {
  std::string input;
  std::string expect;
  bool text_only = false;  // repeated keys cannot survive parsing into a value
};

template <class T>
void check_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(read_text_message<T>(c.input), c.expect) << "text: " << c.input;
    if (!c.text_only) {
      EXPECT_EQ(read_value<T>(c.input), c.expect) << "value: " << c.input;
    }
  }
}

// A named case whose readings may differ: the text result may pin the
// position, and the value result is given where it is not the text result
// without its position.
struct NamedCase {
  std::string name;
  std::string input;
  // "ok <written>" or the error from text. An error given without its
  // position is compared without it, but must still carry one.
  std::string text_result;
  std::string value_result;  // empty: the text result without its position
};

template <class T>
void check_named_cases(const std::vector<NamedCase>& cases) {
  for (const NamedCase& c : cases) {
    const std::string from_text = read_text<T>(c.input);
    const bool positioned = c.text_result.find(" at line ") != std::string::npos;
    if (positioned || c.text_result.starts_with("ok ")) {
      EXPECT_EQ(from_text, c.text_result) << c.name << ": " << c.input;
    } else {
      EXPECT_EQ(without_position(from_text), c.text_result) << c.name << ": " << c.input;
      EXPECT_NE(from_text.find(" at line "), std::string::npos) << c.name << ": no position in " << from_text;
    }
    const std::string want = c.value_result.empty() ? without_position(c.text_result) : c.value_result;
    EXPECT_EQ(read_value<T>(c.input), want) << c.name << " (value): " << c.input;
  }
}

// Text written by a record reads back equal, from text and from its value.
template <class T>
void expect_round_trip(const T& record) {
  const std::string text = json::to_text(record);
  EXPECT_EQ(json::from_text<T>(text), record) << text;
  EXPECT_EQ(json::from_value<T>(json::to_value(record)), record) << text;
  EXPECT_EQ(json::to_string(json::to_value(record)), json::to_string(*json::parse(text)));
}

// Read from `text`, written, read back and written again: the same record
// and the same text, from text and from the written value.
template <class T>
void check_round_trip(std::string_view text) {
  auto first = json::from_text<T>(text);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  const std::string written = json::to_text(*first);
  auto second = json::from_text<T>(written);
  ASSERT_TRUE(second.has_value()) << second.error().to_string();
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(json::to_text(*second), written);
  auto from_written_value = json::from_value<T>(json::to_value(*first));
  ASSERT_TRUE(from_written_value.has_value());
  EXPECT_EQ(*from_written_value, *first);
}

// Every prefix of `elements` read as T: a prefix of length n fails with
// "invalid length <failing_position[n]>, expected <expecting>" or, where
// failing_position[n] is -1, reads to the written form `written`.
template <class T>
void check_array_prefixes(const std::vector<std::string>& elements, const std::vector<int>& failing_position,
                          std::string_view expecting, const std::string& written) {
  ASSERT_EQ(failing_position.size(), elements.size() + 1);
  std::vector<Case> cases;
  for (std::size_t n = 0; n <= elements.size(); ++n) {
    const int at = failing_position[n];
    cases.push_back(
        {array_of(elements, n),
         at < 0 ? "ok " + written : "invalid length " + std::to_string(at) + ", expected " + std::string(expecting)});
  }
  check_cases<T>(cases);
}

// An array with more elements than T has fields: "trailing characters" from
// text, "invalid length L, expected fewer elements in array" from a value.
template <class T>
void check_too_long(const std::string& array_text) {
  EXPECT_EQ(read_text_message<T>(array_text), "trailing characters") << array_text;
  const std::size_t length = json::parse(array_text)->as_array().size();
  EXPECT_EQ(read_value<T>(array_text),
            "invalid length " + std::to_string(length) + ", expected fewer elements in array")
      << array_text;
}

}  // namespace recordtest
