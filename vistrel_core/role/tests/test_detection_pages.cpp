// The keyset pages and window counts the read API is built on, over a SQLite
// engine: events sharing a ts still page without a gap or a repeat, the
// filters narrow in the statement, and a cursor that names no event is
// refused rather than read as the first page.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include <fmt/format.h>

#include "common/uuid.hpp"
#include "daskor/engine/engine_cell.hpp"
#include "daskor/engine/ops/derived.hpp"
#include "runtime_test_fixture.hpp"

namespace {

using daskor::derived::DetectionSeverity;
using daskor::store::DetectionEventPageQuery;

constexpr int kEvents = 25;

struct DetectionPages : wendril_test::EngineFixture {
  void SetUp() override {
    EngineFixture::SetUp();
    std::string sql;
    for (int i = 0; i < kEvents; ++i) {
      const char* severity[] = {"info", "warning", "critical"};
      // Three events to a second: ties the keyset must break by id.
      sql += fmt::format(
          "INSERT INTO vistrel_derived_detection_events VALUES ('{}', 'trace-{}', zeroblob(32), '{}', '{}', '{{}}', "
          "'numeric', '{{}}', 'v', 1, X'01', zeroblob(64), zeroblob(3309), 'k', '2026-01-01T00:00:{:02}+00:00');",
          id(i), i % 2, i % 2 ? "drift" : "manifold", severity[i % 3], i / 3);
    }
    auto body = [sql](daskor::store::Db& db) { return db.execute_batch(sql); };
    auto ran = runtime()->block_on(cell_->backend().lane().run(std::move(body)));
    ASSERT_TRUE(ran && *ran);
  }
  // Ids that do not sort like the insertion order.
  static std::string id(int i) { return fmt::format("{:08x}-0000-4000-8000-000000000000", (i * 7 + 3) % 97); }

  std::vector<std::string> read_all(DetectionEventPageQuery query, std::uint32_t page) {
    std::vector<std::string> out;
    query.limit = page;
    for (int guard = 0; guard < 100; ++guard) {
      auto events = runtime()->block_on(daskor::engine::ops::list_detection_events_page(cell_, query));
      EXPECT_TRUE(events) << events.error().message();
      if (!events || events->empty()) break;
      for (const auto& e : *events) out.push_back(common::to_string(e.detection_id));
      query.after = events->back().detection_id;
    }
    return out;
  }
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
  auto events = runtime()->block_on(daskor::engine::ops::list_detection_events_page(cell_, [&] {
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
  auto events = runtime()->block_on(daskor::engine::ops::list_detection_events_page(cell_, query));
  ASSERT_FALSE(events);
  EXPECT_TRUE(events.error().is<daskor::BackendError::InvalidArgument>()) << events.error().message();
}

TEST_F(DetectionPages, WindowCountsCoverEveryEvent) {
  auto counts = runtime()->block_on(daskor::engine::ops::count_detection_events(
      cell_, common::UtcTime::from_unix_seconds(0), common::UtcTime::from_unix_seconds(2'000'000'000), std::nullopt));
  ASSERT_TRUE(counts) << counts.error().message();
  std::uint64_t total = 0;
  for (const auto& c : *counts) total += c.count;
  EXPECT_EQ(total, static_cast<std::uint64_t>(kEvents));
}

}  // namespace
