// The engine's reads on a SQLite file and on PostgreSQL, where they carry a
// rule of their own: the bounds on their limits and the listings' cursors.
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

class EngineReads : public engine_test::EngineOnBackend {
 protected:
  daskor::ScopedRead<std::vector<daskor::trace::TraceEventRow>> events_page(std::int64_t limit,
                                                                             std::optional<std::string> agent) {
    return wait(daskor::engine::ops::fetch_trace_events_page(cell_, 0, limit, std::move(agent)));
  }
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
    auto refused = wait(daskor::engine::ops::get_wendril_detection_events(cell_, filter));
    ASSERT_FALSE(refused) << limit;
    EXPECT_EQ(refused.error().message(),
              fmt::format("invalid argument: limit must be in 0..=9223372036854775807, got {}", limit));
  }
  daskor::engine::ops::WendrilEventFilter none;
  none.limit = 0;
  auto empty = wait(daskor::engine::ops::get_wendril_detection_events(cell_, none));
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->empty());
}

// The listings' limits and cursor versions, refused with their texts; a bad
// limit is named before a bad cursor.
TEST_P(EngineReads, ListingLimitsAndCursorVersionsAreRefusedWithTheirTexts) {
  using daskor::engine::ops::list_llm_calls;
  using daskor::engine::ops::list_tasks;
  using daskor::engine::ops::list_trace_summaries;
  namespace read = daskor::read;
  for (const std::int64_t limit : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{10001},
                                   std::numeric_limits<std::int64_t>::min()}) {
    SCOPED_TRACE(limit);
    auto page = wait(list_trace_summaries(cell_, {}, std::nullopt, limit, std::nullopt));
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().kind(), "read_invalid_argument");
    EXPECT_EQ(page.error().message(), fmt::format("invalid argument: limit must be in 1..=10000, got {}", limit));
    auto tasks = wait(list_tasks(cell_, {}, std::nullopt, limit, std::nullopt));
    ASSERT_FALSE(tasks);
    EXPECT_EQ(tasks.error().message(), fmt::format("invalid argument: limit must be in [1, 10000], got {}", limit));
    auto calls = wait(list_llm_calls(cell_, {}, std::nullopt, limit, std::nullopt));
    ASSERT_FALSE(calls);
    EXPECT_EQ(calls.error().message(), fmt::format("invalid argument: limit must be in [1, 10000], got {}", limit));
  }
  for (const std::int64_t limit : {std::int64_t{1}, std::int64_t{10000}}) {
    SCOPED_TRACE(limit);
    auto page = wait(list_trace_summaries(cell_, {}, std::nullopt, limit, std::nullopt));
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_TRUE(page->items.empty());
    auto tasks = wait(list_tasks(cell_, {}, std::nullopt, limit, std::nullopt));
    ASSERT_TRUE(tasks) << tasks.error().message();
    auto calls = wait(list_llm_calls(cell_, {}, std::nullopt, limit, std::nullopt));
    ASSERT_TRUE(calls) << calls.error().message();
  }
  const bool pg = GetParam();
  const std::string shipped = pg ? "v0.5.5 ships v1" : "v1 only";
  const common::UtcTime at = common::utc_now();
  for (const std::string version : {"V1", "v1 ", "", "v2"}) {
    SCOPED_TRACE(version);
    auto page = wait(list_trace_summaries(cell_, {}, read::TraceCursor{version, at, "x"}, 10, std::nullopt));
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().kind(), "read_invalid_cursor");
    EXPECT_EQ(page.error().message(),
              fmt::format("invalid cursor: cursor version {} not supported (expected v1)", version));
    auto tasks = wait(list_tasks(cell_, {}, read::TaskCursor{version, at, "x"}, 10, std::nullopt));
    ASSERT_FALSE(tasks);
    EXPECT_EQ(tasks.error().message(),
              fmt::format("invalid cursor: TaskCursor version {} unsupported; {}", version, shipped));
    auto calls = wait(list_llm_calls(cell_, {}, read::LlmCallCursor{version, at, "x", 0}, 10, std::nullopt));
    ASSERT_FALSE(calls);
    EXPECT_EQ(calls.error().message(),
              fmt::format("invalid cursor: LlmCallCursor version {} unsupported; {}", version, shipped));
  }
  // PostgreSQL's attempt column is a signed 32-bit integer: a cursor past it
  // is refused there, and read on SQLite.
  auto past_i32 = wait(list_llm_calls(cell_, {}, read::LlmCallCursor{"v1", at, "x", 2147483648u}, 10, std::nullopt));
  if (pg) {
    ASSERT_FALSE(past_i32);
    EXPECT_EQ(past_i32.error().message(), "invalid cursor: last_attempt_index 2147483648 out of i32 range");
  } else {
    ASSERT_TRUE(past_i32) << past_i32.error().message();
  }
  auto both = wait(list_trace_summaries(cell_, {}, read::TraceCursor{"v9", at, "x"}, 0, std::nullopt));
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().kind(), "read_invalid_argument");
}

INSTANTIATE_TEST_SUITE_P(Backends, EngineReads, ::testing::Values(false, true), engine_test::backend_name);

}  // namespace engine_reads_test
