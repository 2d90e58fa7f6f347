// The four JSON forms every record of a trace batch offers, from its one
// mapping (its json_record, or its Codec): read from text or from a value,
// written as text or as a value.
//
// Stateless; every form returns a new value or text the caller owns. Safe from
// any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/record.hpp"

namespace daskor::trace {

template <class T>
struct JsonForms {
  // One document: only blanks may follow the value; errors carry positions.
  static common::json::Result<T> from_json_text(std::string_view text) { return common::json::from_text<T>(text); }
  static common::json::Result<T> from_json_value(const common::json::Value& value) {
    return common::json::from_value<T>(value);
  }
  // Appends compact text, members in declaration order.
  void serialize(std::string& out) const { common::json::append_text(out, self()); }
  std::string to_json_text() const { return common::json::to_text(self()); }
  // The same members as the text, held in name order.
  common::json::Value to_json_value() const { return common::json::to_value(self()); }

  friend bool operator==(const JsonForms&, const JsonForms&) = default;

 private:
  const T& self() const noexcept { return static_cast<const T&>(*this); }
};

}  // namespace daskor::trace
