// The engine's reads on a SQLite file and on PostgreSQL, where they carry a
// rule of their own: the bounds on their limits and the listings' cursors.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "daskor/engine/engine_cell.hpp"
#include "daskor/engine/maintenance.hpp"
#include "daskor/engine/ops/derived.hpp"
#include "daskor/engine/ops/reads.hpp"
#include "engine_backend.hpp"
#include "engine_test_support.hpp"
#include "pg_test_support.hpp"

namespace engine_reads_test {

// The parameter is a bool: false runs a test on SQLite, true on PostgreSQL. The tests start from a
// database without events, which is why the accepted limits below expect empty results.
class EngineReads : public engine_test::EngineOnBackend {
 protected:
  // Fetches the first page, from cursor 0, and blocks until the read has finished. Only the limit
  // and the optional agent vary between the calls.
  daskor::ScopedRead<std::vector<daskor::trace::TraceEventRow>> events_page(std::int64_t limit,
                                                                             std::optional<std::string> agent) {
    return wait(daskor::engine::ops::fetch_trace_events_page(cell_, 0, limit, std::move(agent)));
  }
};

// The same refusal on both backends (SQLite took -1 as no limit at all), and
// both ends of the range answered.
TEST_P(EngineReads, EventPageLimitsOutsideTheRangeAreRefusedBeforeTheDatabaseIsAsked) {
  // The bounds have to hold both with and without an agent filter, so each limit is tried in both
  // forms.
  for (const std::optional<std::string>& agent : {std::optional<std::string>(), std::optional<std::string>("odd")}) {
    // Zero is a valid limit here and gives an empty page, unlike in the listings further down,
    // where the range starts at 1.
    for (const std::int64_t limit : {std::int64_t{0}, daskor::engine::ops::kMaxEventPageLimit}) {
      auto page = events_page(limit, agent);
      ASSERT_TRUE(page) << limit << ": " << page.error().message();
      EXPECT_TRUE(page->empty());
    }
    // One below the range, one above it, and the smallest 64-bit value, which cannot be negated
    // without overflow.
    for (const std::int64_t limit : {std::int64_t{-1}, std::int64_t{10001}, std::numeric_limits<std::int64_t>::min()}) {
      auto refused = events_page(limit, agent);
      ASSERT_FALSE(refused) << limit;
      EXPECT_EQ(refused.error().kind(), "read_invalid_argument");
      // The text repeats the number as it was given, so a clamped or converted limit would show up
      // here.
      EXPECT_EQ(refused.error().message(), fmt::format("invalid argument: limit must be in 0..=10000, got {}", limit));
    }
  }
}

// A filter made without the JSON reader (which refuses one) cannot ask for
// "no limit" with a negative limit either.
TEST_P(EngineReads, ANegativeTransportDetectionLimitIsRefused) {
  // Only negative limits are tried because the upper bound is the largest 64-bit value, so no
  // std::int64_t can lie above it.
  for (const std::int64_t limit : {std::int64_t{-1}, std::numeric_limits<std::int64_t>::min()}) {
    daskor::engine::ops::WendrilEventFilter filter;
    filter.limit = limit;
    auto refused = wait(daskor::engine::ops::get_wendril_detection_events(cell_, filter));
    ASSERT_FALSE(refused) << limit;
    EXPECT_EQ(refused.error().message(),
              fmt::format("invalid argument: limit must be in 0..=9223372036854775807, got {}", limit));
  }
  // Zero is the lower end of the range and means no rows, not an absent limit.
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
  // The listings refuse zero as well: their range is 1 to 10000 inclusive, so 0 and 10001 are the
  // nearest values outside it.
  for (const std::int64_t limit : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{10001},
                                   std::numeric_limits<std::int64_t>::min()}) {
    // The three listings are checked in one pass, and the trace names the limit when one of them
    // fails.
    SCOPED_TRACE(limit);
    auto page = wait(list_trace_summaries(cell_, {}, std::nullopt, limit, std::nullopt));
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().kind(), "read_invalid_argument");
    EXPECT_EQ(page.error().message(), fmt::format("invalid argument: limit must be in 1..=10000, got {}", limit));
    auto tasks = wait(list_tasks(cell_, {}, std::nullopt, limit, std::nullopt));
    ASSERT_FALSE(tasks);
    // Tasks and LLM calls write the range as [1, 10000], while trace summaries write 1..=10000.
    // The two spellings are separate texts and must not be merged.
    EXPECT_EQ(tasks.error().message(), fmt::format("invalid argument: limit must be in [1, 10000], got {}", limit));
    auto calls = wait(list_llm_calls(cell_, {}, std::nullopt, limit, std::nullopt));
    ASSERT_FALSE(calls);
    EXPECT_EQ(calls.error().message(), fmt::format("invalid argument: limit must be in [1, 10000], got {}", limit));
  }
  // Both ends of the range must be answered, which would catch a bound that had become exclusive.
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
  // The end of the version message differs by backend for tasks and LLM calls. The trace summaries
  // use one text for both.
  const std::string shipped = pg ? "v0.5.5 ships v1" : "v1 only";
  const common::UtcTime at = common::utc_now();
  // The version is compared exactly: a capital letter, a trailing space and an empty string are
  // refused just as v2 is.
  for (const std::string version : {"V1", "v1 ", "", "v2"}) {
    SCOPED_TRACE(version);
    // The limit of 10 is valid, so the cursor is the only thing left to refuse.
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
  // 2147483648 is 2^31, one more than the largest signed 32-bit value, 2147483647, so it is the
  // first index that PostgreSQL must refuse.
  if (pg) {
    ASSERT_FALSE(past_i32);
    EXPECT_EQ(past_i32.error().message(), "invalid cursor: last_attempt_index 2147483648 out of i32 range");
  } else {
    ASSERT_TRUE(past_i32) << past_i32.error().message();
  }
  // Limit 0 and version v9 are both wrong, and the kind shows which check came first:
  // read_invalid_argument belongs to the limit, read_invalid_cursor would belong to the version.
  auto both = wait(list_trace_summaries(cell_, {}, read::TraceCursor{"v9", at, "x"}, 0, std::nullopt));
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().kind(), "read_invalid_argument");
}

// Event rows written around the ingest (a bulk load) have no heads, so the
// reads that page over the heads miss them until the heads are folded anew;
// folding again changes nothing.
TEST_P(EngineReads, RebuiltTraceHeadsCoverEventsWrittenAroundTheIngest) {
  // The body is run on the backend's lane and writes the rows directly. It stores two events of
  // two different traces, so the count expected after folding is 2.
  auto insert = [](daskor::db::Db& db) {
    const daskor::db::SqlValues none;
    return db.execute(
        "INSERT INTO vistrel.trace_events (trace_id, thought_id, task_id, event_type, attempt_index, ts, agent_name, "
        "agent_id_hash, trace_level, payload, cost_llm_calls, cost_tokens, signature, signing_key_id, "
        "signature_verified, schema_version, cohort_scope) VALUES "
        "('trace-1', 'thought-1', 'task-1', 'THOUGHT_START', 0, '2025-01-01T00:00:00.000Z', 'agent', 'hash-1', "
        "'generic', '{}', 0, 0, 'sig', 'key', TRUE, '2.0', 'federation'), "
        "('trace-2', 'thought-2', 'task-1', 'THOUGHT_START', 0, '2025-01-01T00:00:30.000Z', 'agent', 'hash-1', "
        "'generic', '{}', 0, 0, 'sig', 'key', TRUE, '2.0', 'federation')",
        none);
  };
  auto inserted = wait(cell_->backend().lane().run(std::move(insert)));
  // There are two results to look at: the outer one says whether the lane ran the body, the inner
  // one whether the statement succeeded. The message is taken from whichever failed.
  ASSERT_TRUE(inserted && *inserted) << (!inserted ? inserted.error().message() : inserted->error().message());
  // A failed read is reported here and returned as -1, which no count can equal, so the caller's
  // comparison fails too.
  auto counted = [&] {
    auto n = wait(daskor::engine::ops::count_traces(cell_, {}, std::nullopt));
    EXPECT_TRUE(n) << n.error().message();
    return n ? *n : -1;
  };
  // The events are already in the table at this point. Zero shows that the count goes by the heads
  // and not by the event rows.
  EXPECT_EQ(counted(), 0);
  // The first round builds the heads and the second folds them again over the existing ones. A
  // fold that added instead of replacing would give more than 2.
  for (int round = 0; round < 2; ++round) {
    auto rebuilt = wait(daskor::engine::rebuild_trace_heads(cell_));
    ASSERT_TRUE(rebuilt) << rebuilt.error().message();
    EXPECT_EQ(counted(), 2) << "round " << round;
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, EngineReads, ::testing::Values(false, true), engine_test::backend_name);

}  // namespace engine_reads_test
