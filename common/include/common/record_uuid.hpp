#pragma once

// Record member codec for UUIDs: field("goal_id", &Goal::goal_id) with a
// common::Uuid member. Reads a JSON string in any text form parse_uuid takes;
// another JSON kind is "invalid type: ..., expected a formatted UUID string",
// a text in no accepted form "UUID parsing failed: <reason>". Written
// hyphenated in lower case.
//
// A stateless codec; safe from any thread, one writer per value.

#include <string>

#include "common/record.hpp"
#include "common/uuid.hpp"

namespace common::json {

inline constexpr std::string_view kUuidExpecting = "a formatted UUID string";

template <>
struct Codec<Uuid> {
  static Result<void> read(Reader& r, Uuid& out) {
    auto s = r.read_string(kUuidExpecting);
    if (!s) return tl::unexpected(std::move(s.error()));
    auto id = parse_uuid(*s);
    if (!id) return tl::unexpected(r.fix(failed(id.error().message())));
    out = *id;
    return {};
  }
  static Result<void> read(const Value& v, Uuid& out) {
    const std::string* s = v.if_string();
    if (!s) return tl::unexpected(invalid_type(v.unexpected(), kUuidExpecting));
    auto id = parse_uuid(*s);
    if (!id) return tl::unexpected(failed(id.error().message()));
    out = *id;
    return {};
  }
  template <class W>
  static void write(W& w, const Uuid& id) {
    w.string(to_string(id));
  }

 private:
  static Error failed(const std::string& reason) { return custom("UUID parsing failed: " + reason); }
};

}  // namespace common::json
