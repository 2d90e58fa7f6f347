// Helpers of the group record tests, beside the directory ones.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/record.hpp"
#include "test_directory_support.hpp"

namespace grouptest {

// "[e0,e1,...]" of the first `n` element texts.
inline std::string array_of(const std::vector<std::string>& elements, std::size_t n) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += elements.at(i);
  }
  return out + "]";
}

// Every prefix of `elements` read as T: a prefix of length n fails with
// "invalid length <failing_position[n]>, expected <expecting>" or, where
// failing_position[n] is -1, reads to the written form `written`.
template <class T>
void check_array_prefixes(const std::vector<std::string>& elements, const std::vector<int>& failing_position,
                          std::string_view expecting, const std::string& written) {
  ASSERT_EQ(failing_position.size(), elements.size() + 1);
  std::vector<dirtest::Case> cases;
  for (std::size_t n = 0; n <= elements.size(); ++n) {
    const int at = failing_position[n];
    cases.push_back({array_of(elements, n),
                     at < 0 ? "ok " + written : "invalid length " + std::to_string(at) + ", expected " +
                                                    std::string(expecting)});
  }
  dirtest::check_cases<T>(cases);
}

// An array with more elements than T has fields: "trailing characters" from
// text, "invalid length L, expected fewer elements in array" from a value.
template <class T>
void check_too_long(const std::string& array_text) {
  EXPECT_EQ(dirtest::read_text<T>(array_text), "trailing characters") << array_text;
  const std::size_t length = common::json::parse(array_text)->as_array().size();
  EXPECT_EQ(dirtest::read_value<T>(array_text),
            "invalid length " + std::to_string(length) + ", expected fewer elements in array")
      << array_text;
}

}  // namespace grouptest
