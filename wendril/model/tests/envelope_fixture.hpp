// The envelope the tests share, and helpers that build envelope texts member
// by member.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "record_test_support.hpp"

namespace envelope_fixture {

using recordtest::array_of;
using recordtest::Members;
using recordtest::object_of;

// The body with blanks and an unusual member order, non-ASCII text and
// numbers whose digits must survive ("1.50", "-0", "1e3").
inline const std::string kBody = R"({ "text" : "café 😀", "n" : [ 1.50, -0, 1e3 ] })";

// The eight required members of a valid (unsigned) envelope, in order.
inline Members required_members() {
  return {{"wendril_schema_version", R"("v1_0_0")"},
          {"signing_key_id", R"("node-a")"},
          {"destination_key_id", R"("node-é")"},
          {"message_type", R"("InlineText")"},
          {"sent_at", R"("2026-01-02T03:04:05.500Z")"},
          {"nonce", "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]"},
          {"body", kBody},
          {"signature", R"("")"}};
}

inline Members without(Members members, const std::string& name) {
  return recordtest::with(std::move(members), name, "");
}
inline Members replaced(Members members, const std::string& name, const std::string& value) {
  return recordtest::with(std::move(members), name, value);
}
// Appends the member even when it is already there (for repeated names).
inline Members plus(Members members, const std::string& name, const std::string& value) {
  members.emplace_back(name, value);
  return members;
}

// "[[[...0...]]]" nested `levels` deep.
inline std::string nested_arrays(std::size_t levels) {
  return std::string(levels, '[') + "0" + std::string(levels, ']');
}

}  // namespace envelope_fixture
