// The keyset pages and window counts the read API is built on, over a SQLite
// store: events sharing a ts still page without a gap or a repeat, the
// filters narrow in the statement, and a cursor that names no event is
// refused rather than read as the first page.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/runtime.hpp"
#include "common/uuid.hpp"
#include "daskor/db/db.hpp"
#include "daskor/store/derived/derived_store.hpp"
#include "daskor/store/derived/detection_events.hpp"
#include "daskor/store/store.hpp"
#include "sqlite/sqlite_backend.hpp"
#include "store_test_support.hpp"

namespace detection_pages_test {

using daskor::derived::DetectionSeverity;
using daskor::store::DetectionEventPageQuery;

std::shared_ptr<common::Runtime> pages_runtime() {
  static auto rt = common::Runtime::create({.worker_threads = 2, .blocking_threads = 2});
  return rt;
}

constexpr int kEvents = 25;

struct DetectionPages : ::testing::Test {
  void SetUp() override {
    auto opened = daskor::db::SqliteBackend::open(pages_runtime(), "sqlite:///" + dir_.file("pages.db"), false);
    ASSERT_TRUE(opened) << opened.error().message();
    store_.emplace(*opened);
    std::string sql;
    for (int i = 0; i < kEvents; ++i) {
      const char* severity[] = {"info", "warning", "critical"};
      // Three events to a second: ties the keyset must break by id.
      sql += fmt::format(
          "INSERT INTO vistrel_derived_detection_events VALUES ('{}', 'trace-{}', zeroblob(32), '{}', '{}', '{{}}', "
          "'numeric', '{{}}', 'v', 1, X'01', zeroblob(64), zeroblob(3309), 'k', '2026-01-01T00:00:{:02}+00:00');",
          id(i), i % 2, i % 2 ? "drift" : "manifold", severity[i % 3], i / 3);
    }
    auto body = [sql](daskor::db::Db& db) { return db.execute_batch(sql); };
    auto ran = pages_runtime()->block_on(store_->lane().run(std::move(body)));
    ASSERT_TRUE(ran && *ran);
  }
  // Ids that do not sort like the insertion order.
  static std::string id(int i) { return fmt::format("{:08x}-0000-4000-8000-000000000000", (i * 7 + 3) % 97); }

  std::vector<std::string> read_all(DetectionEventPageQuery query, std::uint32_t page) {
    std::vector<std::string> out;
    query.limit = page;
    for (int guard = 0; guard < 100; ++guard) {
      auto events = pages_runtime()->block_on(store_->derived().list_detection_events_page(query));
      EXPECT_TRUE(events) << events.error().message();
      if (!events || events->empty()) break;
      for (const auto& e : *events) out.push_back(common::to_string(e.detection_id));
      query.after = events->back().detection_id;
    }
    return out;
  }

  store_test::TempDir dir_;
  std::optional<daskor::store::Store> store_;
};

TEST_F(DetectionPages, EveryEventIsReachedOnceNewestFirst) {
  const auto all = read_all({}, 100);
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kEvents));
  for (std::uint32_t page : {1u, 2u, 3u, 4u}) EXPECT_EQ(read_all({}, page), all) << page;
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), all.size());
}

TEST_F(DetectionPages, FiltersNarrowInsideThePage) {
  DetectionEventPageQuery warning_up;
  warning_up.severities = {DetectionSeverity::warning, DetectionSeverity::critical};
  warning_up.detector = "drift";
  auto events = pages_runtime()->block_on(store_->derived().list_detection_events_page([&] {
    auto q = warning_up;
    q.limit = 100;
    return q;
  }()));
  ASSERT_TRUE(events) << events.error().message();
  for (const auto& e : *events) {
    EXPECT_EQ(e.detector, "drift");
    EXPECT_NE(e.severity, DetectionSeverity::info);
  }
  EXPECT_EQ(read_all(warning_up, 2).size(), events->size());
  DetectionEventPageQuery window;
  window.since = common::UtcTime::from_unix_seconds(1'767'225'600 + 2);
  window.until = common::UtcTime::from_unix_seconds(1'767'225'600 + 3);
  EXPECT_EQ(read_all(window, 4).size(), 6u);  // two seconds of three events, both ends included
}

TEST_F(DetectionPages, AnUnknownCursorIsRefused) {
  DetectionEventPageQuery query;
  query.after = *common::parse_uuid("ffffffff-0000-4000-8000-000000000000");
  auto events = pages_runtime()->block_on(store_->derived().list_detection_events_page(query));
  ASSERT_FALSE(events);
  EXPECT_TRUE(events.error().is<daskor::BackendError::InvalidArgument>()) << events.error().message();
}

TEST_F(DetectionPages, WindowCountsCoverEveryEvent) {
  auto counts = pages_runtime()->block_on(store_->derived().count_detection_events(
      common::UtcTime::from_unix_seconds(0), common::UtcTime::from_unix_seconds(2'000'000'000), std::nullopt));
  ASSERT_TRUE(counts) << counts.error().message();
  std::uint64_t total = 0;
  for (const auto& c : *counts) total += c.count;
  EXPECT_EQ(total, static_cast<std::uint64_t>(kEvents));
}

// The first page and a page after a cursor read the (ts, detection_id) index
// in its own order: no page sorts the table, and a deep page starts at its
// cursor rather than walking every newer event.
TEST_F(DetectionPages, PagesReadThePageIndexWithoutSorting) {
  for (bool with_cursor : {false, true}) {
    DetectionEventPageQuery query;
    query.limit = 10;
    if (with_cursor) query.after = *common::parse_uuid(id(4));
    auto plan = pages_runtime()->block_on(store_->lane().run([&](daskor::db::Db& db) {
      daskor::db::SqlValues values;
      const std::string sql = daskor::store::detection_events_page_statement(db.dialect(), query, values);
      return db.query_list<std::string>("EXPLAIN QUERY PLAN " + sql, values,
                                        [](daskor::db::DbRow& row) { return row.text("detail"); });
    }));
    ASSERT_TRUE(plan && *plan) << (plan ? plan->error().message() : plan.error().message());
    std::string outer;  // the plan's line for the page's own table, not the cursor's look-ups
    for (const auto& line : **plan) {
      EXPECT_EQ(line.find("TEMP B-TREE"), std::string::npos) << line;
      if (line.find("detection_events_ts_id") != std::string::npos) outer = line;
    }
    EXPECT_FALSE(outer.empty()) << fmt::format("{}", fmt::join(**plan, " | "));
    if (with_cursor) {
      EXPECT_NE(outer.find("ts<"), std::string::npos) << outer;
    }
  }
}

}  // namespace detection_pages_test
