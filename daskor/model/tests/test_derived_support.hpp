// Table-test helpers for the derived records: every input is read from text
// and, when it parses, from a value; both must give the same record or the
// same message (a value carries no position).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/record.hpp"

namespace derivedtest {

namespace json = common::json;

// "ok <written text>" or the error with its position.
template <class T>
std::string read_text(std::string_view text) {
  auto r = json::from_text<T>(text);
  return r ? "ok " + json::to_text(*r) : r.error().to_string();
}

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

struct Case {
  std::string name;
  std::string input;
  // "ok <written>" or the error from text. An error given without its
  // position is compared without it, but must still carry one.
  std::string text_result;
  std::string value_result;  // empty: the text result without its position
};

template <class T>
void check_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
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

// An object of the given members in order: {"a":1,"b":2}.
inline std::string object_of(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string out = "{";
  for (const auto& [name, value] : members) {
    if (out.size() > 1) out += ',';
    out += '"' + name + "\":" + value;
  }
  return out + "}";
}

// The members' values as an array in order: [1,2].
inline std::string array_of(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string out = "[";
  for (const auto& [name, value] : members) {
    if (out.size() > 1) out += ',';
    out += value;
  }
  return out + "]";
}

// `members` with one member's value replaced (or the member removed when
// `value` is empty).
inline std::vector<std::pair<std::string, std::string>> with(
    std::vector<std::pair<std::string, std::string>> members, std::string_view name, std::string value) {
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

// Text written by a record reads back equal, from text and from its value.
template <class T>
void expect_round_trip(const T& record) {
  const std::string text = json::to_text(record);
  EXPECT_EQ(json::from_text<T>(text), record) << text;
  EXPECT_EQ(json::from_value<T>(json::to_value(record)), record) << text;
  EXPECT_EQ(json::to_string(json::to_value(record)), json::to_string(*json::parse(text)));
}

}  // namespace derivedtest
