// Rows written straight into a benchmark's database, as a migration or a
// replication would have left them, each record through its own member list
// (common/record_sql.hpp), all in one transaction: the set-up of benchmarks
// that then measure through the engine. Aborts on any failure: a benchmark
// without its rows has nothing to measure. Blocks the calling thread, which
// must not be one of `runtime`'s.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/record_sql.hpp"
#include "common/runtime.hpp"
#include "daskor/db/db.hpp"

namespace bench_support {

template <class T>
void insert_rows(common::Runtime& runtime, daskor::db::DbLane& lane, std::string_view table, const std::vector<T>& rows) {
  std::string columns, marks;
  std::size_t n = 0;
  for (auto c : common::sql::row_columns<T>()) {
    const char* comma = n == 0 ? "" : ", ";
    ++n;
    columns += fmt::format("{}{}", comma, c);
    marks += fmt::format("{}${}", comma, n);
  }
  const std::string insert = fmt::format("INSERT INTO vistrel.{} ({}) VALUES ({})", table, columns, marks);
  auto done = runtime.block_on(lane.run([&](daskor::db::Db& db) -> daskor::db::DbResult<std::int64_t> {
    if (auto b = db.begin(); !b) return common::make_unexpected(std::move(b).error());
    for (const auto& row : rows) {
      daskor::db::SqlValues v;
      if (!common::sql::bind_row(row, v)) std::abort();
      if (auto inserted = db.execute(insert, v); !inserted) return inserted;
    }
    if (auto c = db.commit(); !c) return common::make_unexpected(std::move(c).error());
    return static_cast<std::int64_t>(rows.size());
  }));
  if (!done || !*done) {
    fmt::print(stderr, "bench set-up: {}\n", done ? done->error().message() : done.error().message());
    std::abort();
  }
}

}  // namespace bench_support
