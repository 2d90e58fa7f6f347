// The text bounds of text_bounds.hpp applied to a whole record, as its row
// would store it: every text member judged by its column's name, and a JSON
// member by the strings it holds (no NUL, which PostgreSQL's json cannot
// hold while SQLite keeps it, and UTF-8 throughout), so that a record one
// backend takes the other takes too and every stored row reads back. The
// engine judges a record before it hands it to the store; the store judges
// the records it writes for callers that reach it without the engine.
//
//   if (auto refusal = rules::record_text_refusal(goal)) ... // *refusal: "goal_text holds a NUL byte"
//
// Keeps the first refusal, in the record's member order.
//
// Pure functions over the record; thread-safe. A RecordTextAdmission is one
// judgement's state: use it from one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/record_sql.hpp"
#include "common/sql_row.hpp"
#include "common/time.hpp"

namespace daskor::rules {

class RecordTextAdmission final : public common::sql::RowBinder {
 public:
  common::sql::RowResult<void> bind_null(std::string_view) override { return {}; }
  common::sql::RowResult<void> bind_int64(std::string_view, std::int64_t) override { return {}; }
  common::sql::RowResult<void> bind_double(std::string_view, double) override { return {}; }
  common::sql::RowResult<void> bind_text(std::string_view column, std::string_view value) override;
  common::sql::RowResult<void> bind_blob(std::string_view, std::span<const std::uint8_t>) override { return {}; }
  common::sql::RowResult<void> bind_bool(std::string_view, bool) override { return {}; }
  common::sql::RowResult<void> bind_time(std::string_view, const common::UtcTime&) override { return {}; }
  common::sql::RowResult<void> bind_json(std::string_view column, std::string_view json_text) override;
  common::sql::RowResult<void> bind_text_list(std::string_view column, std::span<const std::string> items) override;

  // A text of the named column, judged as bind_text judges it.
  void text(std::string_view column, std::string_view value) { (void)bind_text(column, value); }
  void optional_text(std::string_view column, const std::optional<std::string>& value) {
    if (value) text(column, *value);
  }
  void json(std::string_view column, const common::json::Value& value);

  // The first refusal's text, or none.
  const std::optional<std::string>& refusal() const noexcept { return refusal_; }

 private:
  std::optional<std::string> refusal_;
};

// Why `record`'s row may not be stored, or none.
template <class T>
std::optional<std::string> record_text_refusal(const T& record) {
  RecordTextAdmission admission;
  (void)common::sql::bind_row(record, admission);
  return admission.refusal();
}

}  // namespace daskor::rules
