// Reads a row's columns into a record one after another and keeps the first
// failure: once a read has failed, later reads do nothing, so a mapper reads
// in its fixed order and reports the first column that failed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "daskor/store/sqlite/sqlite_connection.hpp"

namespace daskor::store::detail {

class ColumnReader {
 public:
  explicit ColumnReader(const SqliteRow& row) : row_(row) {}

  const SqliteRow& row() const noexcept { return row_; }
  bool failed() const noexcept { return error_.has_value(); }

  // Runs read() unless a read failed before; keeps its value or its failure.
  template <class T, class Read>
  void take(T& out, Read&& read) {
    if (error_) return;
    auto value = read();
    if (!value) {
      error_ = std::move(value).error();
      return;
    }
    out = std::move(*value);
  }
  void fail(SqliteError error) {
    if (!error_) error_ = std::move(error);
  }

  void text(std::string_view column, std::string& out) {
    take(out, [&] { return row_.text(column); });
  }
  void optional_text(std::string_view column, std::optional<std::string>& out) {
    take(out, [&] { return row_.optional_text(column); });
  }
  void int64(std::string_view column, std::int64_t& out) {
    take(out, [&] { return row_.int64(column); });
  }
  void optional_int32(std::string_view column, std::optional<std::int32_t>& out) {
    take(out, [&] { return row_.optional_int32(column); });
  }
  void boolean(std::string_view column, bool& out) {
    take(out, [&] { return row_.boolean(column); });
  }
  void real(std::string_view column, double& out) {
    take(out, [&] { return row_.real(column); });
  }
  void optional_real(std::string_view column, std::optional<double>& out) {
    take(out, [&] { return row_.optional_real(column); });
  }
  void timestamp(std::string_view column, common::UtcTime& out) {
    take(out, [&] { return row_.timestamp(column); });
  }
  void optional_timestamp(std::string_view column, std::optional<common::UtcTime>& out) {
    take(out, [&] { return row_.optional_timestamp(column); });
  }

  // The record, or the first failure.
  template <class T>
  SqliteResult<T> finish(T&& value) {
    if (error_) return common::make_unexpected(std::move(*error_));
    return SqliteResult<T>(std::forward<T>(value));
  }

 private:
  const SqliteRow& row_;
  std::optional<SqliteError> error_;
};

}  // namespace daskor::store::detail
