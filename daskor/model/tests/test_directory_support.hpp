// Reading helpers shared by the directory record tests: every case is read
// from JSON text and from a parsed value, and reported as "ok <written
// form>" or as the error message.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/record.hpp"

namespace dirtest {

// `base` (an object's text) with members set to the given JSON texts, or
// removed when the text is nullopt. Members come out in name order.
inline std::string edit(std::string_view base,
                        std::initializer_list<std::pair<std::string_view, std::optional<std::string_view>>>
                            changes) {
  auto v = common::json::parse(base);
  EXPECT_TRUE(v.has_value()) << base;
  common::json::Object& o = v->as_object();
  for (const auto& [key, text] : changes) {
    if (!text) {
      o.erase(key);
      continue;
    }
    auto member = common::json::parse(*text);
    EXPECT_TRUE(member.has_value()) << *text;
    o.insert_or_assign(std::string(key), std::move(*member));
  }
  return common::json::to_string(*v);
}

// `base` with raw member text added before its closing brace (for repeated keys).
inline std::string append(std::string_view base, std::string_view members) {
  std::string out(base.substr(0, base.rfind('}')));
  out += ',';
  out += members;
  out += '}';
  return out;
}

template <class T>
std::string read_text(std::string_view text) {
  auto r = common::json::from_text<T>(text);
  if (!r) {
    EXPECT_TRUE(r.error().has_position()) << text;
    return r.error().message();
  }
  return "ok " + common::json::to_text(*r);
}

template <class T>
std::string read_value(std::string_view text) {
  auto v = common::json::parse(text);
  if (!v) return "parse: " + v.error().message();
  auto r = common::json::from_value<T>(*v);
  if (!r) {
    EXPECT_FALSE(r.error().has_position()) << text;
    return r.error().message();
  }
  return "ok " + common::json::to_text(*r);
}

struct Case {
  std::string input;
  std::string expect;  // "ok " and the written form, or the error message
  bool text_only = false;  // repeated keys cannot survive parsing into a value
};

template <class T>
void check_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(read_text<T>(c.input), c.expect) << "text: " << c.input;
    if (!c.text_only) {
      EXPECT_EQ(read_value<T>(c.input), c.expect) << "value: " << c.input;
    }
  }
}

// Written, read back and written again: the same record and the same text;
// the row value is the parsed written text.
template <class T>
void check_round_trip(std::string_view text) {
  auto first = common::json::from_text<T>(text);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  const std::string written = common::json::to_text(*first);
  auto second = common::json::from_text<T>(written);
  ASSERT_TRUE(second.has_value()) << second.error().to_string();
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(common::json::to_text(*second), written);
  auto from_written_value = common::json::from_value<T>(common::json::to_value(*first));
  ASSERT_TRUE(from_written_value.has_value());
  EXPECT_EQ(*from_written_value, *first);
}

// A list of records read from a JSON array: each element in either form.
template <class T>
std::string read_list(std::string_view text) {
  auto r = common::json::from_text<std::vector<T>>(text);
  if (!r) return r.error().message();
  return "ok " + common::json::to_text(*r);
}

}  // namespace dirtest
