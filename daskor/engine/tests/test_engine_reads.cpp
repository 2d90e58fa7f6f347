// The engine's reads on a SQLite file and on PostgreSQL, where they carry a
// rule of their own: the bounds on their limits.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "daskor/engine/engine_cell.hpp"
#include "daskor/engine/ops/derived.hpp"
#include "daskor/engine/ops/reads.hpp"
#include "engine_test_support.hpp"
#include "pg_test_support.hpp"

namespace engine_reads_test {

using daskor::engine::EngineCell;
using engine_test::TempDir;

// An engine on a fresh, empty database.
class EngineReads : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) VISTREL_SKIP_WITHOUT_PG();
    const std::string dsn = engine_test::fresh_database(GetParam(), dir_, db_);
    auto cell = daskor::engine::open_engine(engine_test::sqlite_config(dsn), engine_test::quiet_seams(dir_));
    ASSERT_TRUE(cell) << cell.error().message();
    cell_ = std::move(*cell);
  }
  void TearDown() override {
    if (cell_) cell_->release_resources();
  }

  daskor::ScopedRead<std::vector<daskor::trace::TraceEventRow>> events_page(std::int64_t limit,
                                                                             std::optional<std::string> agent) {
    return cell_->runtime()->block_on(daskor::engine::ops::fetch_trace_events_page(cell_, 0, limit, std::move(agent)));
  }

  TempDir dir_;
  std::optional<pg_test::Database> db_;
  std::shared_ptr<EngineCell> cell_;
};

// The same refusal on both backends (SQLite took -1 as no limit at all), and
// both ends of the range answered.
TEST_P(EngineReads, EventPageLimitsOutsideTheRangeAreRefusedBeforeTheDatabaseIsAsked) {
  for (const std::optional<std::string>& agent : {std::optional<std::string>(), std::optional<std::string>("odd")}) {
    for (const std::int64_t limit : {std::int64_t{0}, daskor::engine::ops::kMaxEventPageLimit}) {
      auto page = events_page(limit, agent);
      ASSERT_TRUE(page) << limit << ": " << page.error().message();
      EXPECT_TRUE(page->empty());
    }
    for (const std::int64_t limit : {std::int64_t{-1}, std::int64_t{10001}, std::numeric_limits<std::int64_t>::min()}) {
      auto refused = events_page(limit, agent);
      ASSERT_FALSE(refused) << limit;
      EXPECT_EQ(refused.error().kind(), "read_invalid_argument");
      EXPECT_EQ(refused.error().message(), fmt::format("invalid argument: limit must be in 0..=10000, got {}", limit));
    }
  }
}

// A filter made without the JSON reader (which refuses one) cannot ask for
// "no limit" with a negative limit either.
TEST_P(EngineReads, ANegativeTransportDetectionLimitIsRefused) {
  for (const std::int64_t limit : {std::int64_t{-1}, std::numeric_limits<std::int64_t>::min()}) {
    daskor::engine::ops::WendrilEventFilter filter;
    filter.limit = limit;
    auto refused = cell_->runtime()->block_on(daskor::engine::ops::get_wendril_detection_events(cell_, filter));
    ASSERT_FALSE(refused) << limit;
    EXPECT_EQ(refused.error().message(),
              fmt::format("invalid argument: limit must be in 0..=9223372036854775807, got {}", limit));
  }
  daskor::engine::ops::WendrilEventFilter none;
  none.limit = 0;
  auto empty = cell_->runtime()->block_on(daskor::engine::ops::get_wendril_detection_events(cell_, none));
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->empty());
}

INSTANTIATE_TEST_SUITE_P(Backends, EngineReads, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) { return param.param ? "postgres" : "sqlite"; });

}  // namespace engine_reads_test
