/*
 * Drives the logging front end through its macros and checks what reaches a capturing sink: which
 * levels a filter spec lets through, how events and their lines look, how spans add context, and
 * that named counters add up across threads. The filter, the sink and the counters are shared by
 * the whole process, so a capture is opened before anything is logged and the old filter and sink
 * come back when it goes out of scope. Tests that change them by hand save or reset them
 * themselves. Counters are not reset, so their tests compare against an earlier reading or a lower
 * bound.
 */
#include "common/log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace log_test {

using common::Secret;
using common::log::Level;
using common::log::ScopedCapture;

// A spec with no target sets the level for all targets. Of the four events, error and warn pass
// while info and debug are dropped, which leaves 2.
TEST(LogFilter, DefaultLevelAppliesToEveryTarget) {
  ScopedCapture capture("warn");
  VLOG_ERROR("daskor::engine", "e");
  VLOG_WARN("daskor::engine", "w");
  VLOG_INFO("daskor::engine", "i");
  VLOG_DEBUG("wendril::transport", "d");
  EXPECT_EQ(capture.events().size(), 2u);
  EXPECT_EQ(capture.count(Level::Error, "daskor::engine"), 1u);
  EXPECT_EQ(capture.count(Level::Warn, "daskor::engine"), 1u);
}

TEST(LogFilter, PerTargetDirectivesCoverModulesBelowThem) {
  ScopedCapture capture("daskor=debug,wendril::transport=trace");
  using common::log::enabled;
  // A directive covers the named module itself as well as the ones below it.
  EXPECT_TRUE(enabled(Level::Debug, "daskor"));
  EXPECT_TRUE(enabled(Level::Debug, "daskor::engine"));
  EXPECT_FALSE(enabled(Level::Trace, "daskor::engine"));
  // A name that merely starts with the same letters is another module.
  EXPECT_FALSE(enabled(Level::Debug, "daskorx::engine"));
  EXPECT_TRUE(enabled(Level::Trace, "wendril::transport::telvane"));
  // No directive matches this target and the spec has no bare level, so the fallback applies: warn
  // passes and info does not.
  EXPECT_FALSE(enabled(Level::Info, "wendril::outbound"));
  EXPECT_TRUE(enabled(Level::Warn, "wendril::outbound"));
  EXPECT_FALSE(enabled(Level::Info, "telvane_std::driver"));
}

TEST(LogFilter, MostSpecificTargetWinsAndLaterRepeatsReplace) {
  // Two directives match daskor::engine::bootstrap, and the longer target decides, not the order
  // in the list. The same target given twice keeps its last level, so trace replaces debug.
  ScopedCapture capture("info,daskor=off,daskor::engine=debug,daskor::engine=trace");
  using common::log::enabled;
  EXPECT_TRUE(enabled(Level::Trace, "daskor::engine::bootstrap"));
  // Only daskor=off matches here, so even errors are refused although the bare level is info.
  EXPECT_FALSE(enabled(Level::Error, "daskor::ingest"));
  EXPECT_TRUE(enabled(Level::Info, "keyring"));
  EXPECT_FALSE(enabled(Level::Debug, "keyring"));
}

TEST(LogFilter, BareTargetEnablesEverythingAndBadDirectivesAreSkipped) {
  ScopedCapture capture("error");
  // False reports that some directive was bad, yet the good ones still take effect. Here INFO and
  // wendril survive; the unknown level, the empty target and the target with a space are skipped,
  // so daskor::engine gets info rather than the earlier error.
  EXPECT_FALSE(common::log::set_filter("daskor=loud,INFO,wendril,=debug,bad target=info"));
  using common::log::enabled;
  EXPECT_TRUE(enabled(Level::Info, "daskor::engine"));
  EXPECT_FALSE(enabled(Level::Debug, "daskor::engine"));
  // A target without a level is opened fully, down to trace.
  EXPECT_TRUE(enabled(Level::Trace, "wendril::transport"));
  // Spaces around items and around the equals sign are ignored, and level names read in any case.
  // The new spec replaces the previous one as a whole.
  EXPECT_TRUE(common::log::set_filter(" warn , daskor = DEBUG "));
  EXPECT_TRUE(enabled(Level::Debug, "daskor::engine"));
}

TEST(LogFilter, OffSilencesEverything) {
  ScopedCapture capture("off");
  VLOG_ERROR("daskor::engine", "e");
  EXPECT_TRUE(capture.events().empty());
  // With off as the only directive, the stored maximum level drops to 0.
  EXPECT_EQ(common::log::detail::max_level.load(), 0u);
}

TEST(LogFilter, ReadFromTheEnvironment) {
  // Reading the environment replaces the process-wide filter, so the current spec is kept here and
  // set again at the end of the test.
  const std::string before = common::log::filter_spec();
  ASSERT_EQ(setenv("VISTREL_LOG", "daskor::engine=trace", 1), 0);
  common::log::init_from_env();
  EXPECT_EQ(common::log::filter_spec(), "daskor::engine=trace");
  EXPECT_TRUE(common::log::enabled(Level::Trace, "daskor::engine"));
  EXPECT_FALSE(common::log::enabled(Level::Info, "daskor::ingest"));
  // With the variable gone, a second read falls back to warn instead of keeping the spec from the
  // first read.
  ASSERT_EQ(unsetenv("VISTREL_LOG"), 0);
  common::log::init_from_env();
  EXPECT_EQ(common::log::filter_spec(), "warn");
  common::log::set_filter(before);
}

TEST(LogFilter, DisabledLevelsDoNotEvaluateTheirArguments) {
  ScopedCapture capture("warn");
  // Counts calls of the lambda below. If a macro built its arguments before asking the filter, the
  // two debug lines, one with a message argument and one with a field, would raise it to 2.
  int evaluated = 0;
  auto costly = [&] {
    ++evaluated;
    return std::string("x");
  };
  VLOG_DEBUG("daskor::engine", "value {}", costly());
  VLOG_DEBUG("daskor::engine", {{"field", costly()}}, "value");
  EXPECT_EQ(evaluated, 0);
  VLOG_WARN("daskor::engine", "value {}", costly());
  EXPECT_EQ(evaluated, 1);
}

TEST(LogEvent, CarriesLevelTargetMessageAndFields) {
  ScopedCapture capture;
  VLOG_WARN("daskor::ingest", {{"key_id", "k1"}, {"count", 3}}, "refused write for {}", "agent-7");
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  const auto& e = events[0];
  EXPECT_EQ(e.level, Level::Warn);
  EXPECT_EQ(e.target, "daskor::ingest");
  EXPECT_EQ(e.message, "refused write for agent-7");
  // The lookup gives a null pointer for an absent name, so presence is asserted before the value
  // is dereferenced.
  ASSERT_NE(e.field("key_id"), nullptr);
  EXPECT_EQ(*e.field("key_id"), "k1");
  // Field values are kept as text, so the number 3 compares equal to "3".
  EXPECT_EQ(*e.field("count"), "3");
  EXPECT_EQ(e.field("missing"), nullptr);
  EXPECT_TRUE(capture.contains(Level::Warn, "daskor::ingest", "refused write"));
  EXPECT_FALSE(capture.contains(Level::Error, "daskor::ingest", "refused write"));
  // The stamp differs from run to run, so it is only compared with a fixed past date.
  EXPECT_GT(e.time, *common::parse_rfc3339_utc("2024-01-01T00:00:00Z"));
}

TEST(LogEvent, SecretsAreNeverFormatted) {
  ScopedCapture capture;
  const Secret<std::string> seed("s3cr3t-seed");
  // The secret goes in both ways a value can reach a line, as a field and as a message argument,
  // and both must show the placeholder.
  VLOG_ERROR("keyring::software", {{"seed", seed}, {"token", common::redacted}}, "loaded {} from disk", seed);
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  const std::string line = common::log::format_line(events[0]);
  EXPECT_EQ(line.find("s3cr3t"), std::string::npos);
  EXPECT_NE(line.find("loaded [redacted] from disk"), std::string::npos);
  EXPECT_NE(line.find("seed=[redacted]"), std::string::npos);
  EXPECT_NE(line.find("token=[redacted]"), std::string::npos);
  EXPECT_EQ(seed.expose(), "s3cr3t-seed");
  // Width and alignment apply to the placeholder, not to the secret: "[redacted]" has 10
  // characters, so a width of 12 adds two spaces and the real length stays hidden.
  EXPECT_EQ(fmt::format("{:>12}", seed), "  [redacted]");
}

TEST(LogLine, OneLinePerEventWithQuotedAndEscapedValues) {
  // Built by hand instead of logged, so that the time is fixed and the whole line can be compared.
  common::log::Event e;
  e.level = Level::Warn;
  e.target = "daskor::engine";
  e.message = "first\nsecond";
  // A value is quoted when it is empty or holds a space, a quote or an escaped byte. Plain words,
  // numbers and valid UTF-8 stay bare.
  e.fields = {{"key_id", "k1"},
              {"note", "a b"},
              {"empty", ""},
              {"quote", "say \"hi\""},
              {"n", 42},
              {"word", "caf\xc3\xa9"},
              {"peer",
               "caf\xe9\xc3\x1b"
               "["}};
  // Half a second is given as .5 and printed with three digits, as .500.
  e.time = *common::parse_rfc3339_utc("2024-03-01T10:00:00.5Z");
  // A peer's bytes that are not UTF-8 (an ISO-8859-1 page, a lead byte
  // before an escape sequence) are escaped, the line stays UTF-8.
  EXPECT_EQ(common::log::format_line(e),
            "2024-03-01T10:00:00.500Z WARN daskor::engine: first\\nsecond key_id=k1 note=\"a b\" empty=\"\" "
            "quote=\"say \\\"hi\\\"\" n=42 word=caf\xc3\xa9 peer=\"caf\\xe9\\xc3\\x1b[\"");
}

TEST(LogSink, ConcurrentWritersLoseNothing) {
  ScopedCapture capture("info");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value, because the loop variable changes while the threads
    // run.
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) VLOG_INFO("daskor::engine", {{"thread", t}}, "event {}", i);
    });
  }
  // The count is exact only after all writers have finished: 8 threads with 500 events each give
  // 4000.
  for (auto& th : threads) th.join();
  EXPECT_EQ(capture.count(Level::Info, "daskor::engine"), 8u * 500u);
}

TEST(LogSink, ScopedCaptureRestoresSinkAndFilter) {
  ASSERT_TRUE(common::log::set_filter("error"));
  // A plain sink stands in for the outer state, so the test can see whether the nested capture
  // puts back exactly this sink.
  auto outer = std::make_shared<common::log::CaptureSink>();
  auto original = common::log::set_sink(outer);
  {
    ScopedCapture inner("trace");
    VLOG_TRACE("x", "inner");
    EXPECT_EQ(inner.events().size(), 1u);
  }
  EXPECT_EQ(common::log::filter_spec(), "error");
  VLOG_ERROR("x", "outer");
  VLOG_WARN("x", "filtered");
  // One event proves three things: the inner trace event went to the inner sink only, the outer
  // sink was restored, and the restored error filter refused the warning.
  EXPECT_EQ(outer->events().size(), 1u);
  // With a null sink, logging is still allowed and the event goes nowhere, so the outer count
  // stays at 1.
  common::log::set_sink(nullptr);
  VLOG_ERROR("x", "dropped");
  EXPECT_EQ(outer->events().size(), 1u);
  common::log::set_sink(original);
  common::log::set_filter("warn");
}

// What a span gives the events logged inside it, and the line they make.
TEST(LogSpan, EventsShowTheOpenSpansOutermostFirstWithTheirFieldsInOrder) {
  ScopedCapture capture("info");
  {
    // The empty value reserves a place for "later" between a and b. It is not shown until
    // recorded, and then appears in that place instead of at the end.
    VSPAN_INFO(outer, "test::spans", "outer", {{"a", 1}, {"later", common::log::empty}, {"b", "x y"}});
    VLOG_INFO("test::spans", {{"own", 2}}, "first");
    outer.record("later", "now");
    outer.record("extra", 3);  // never named: after the named ones
    {
      VSPAN_INFO(inner, "test::spans", "inner");
      // Spans belong to the running scope, not to a target, so an event for another target still
      // shows both.
      VLOG_WARN("other::target", "second");
    }
    // Finds an open span by name and replaces the value of b. The next call names no open span, so
    // its value is lost without an error.
    common::log::record_in("outer", "b", "z");
    common::log::record_in("closed", "b", "lost");
    VLOG_INFO("test::spans", "third");
  }
  VLOG_INFO("test::spans", "after");

  auto events = capture.events();
  ASSERT_EQ(events.size(), 4u);
  // The times are overwritten in the copied events to make the lines comparable.
  for (auto& e : events) e.time = *common::parse_rfc3339_utc("2024-03-01T10:00:00Z");
  const std::vector<std::string> lines = {
      "2024-03-01T10:00:00.000Z INFO outer{a=1 b=\"x y\"}: test::spans: first own=2",
      "2024-03-01T10:00:00.000Z WARN outer{a=1 later=now b=\"x y\" extra=3}:inner: other::target: second",
      "2024-03-01T10:00:00.000Z INFO outer{a=1 later=now b=z extra=3}: test::spans: third",
      "2024-03-01T10:00:00.000Z INFO test::spans: after",
  };
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(common::log::format_line(events[i]), lines[i]);
  ASSERT_NE(events[1].span("outer"), nullptr);
  EXPECT_EQ(*events[1].span("outer")->field("later"), "now");
  // An event keeps the span fields as they were when it was logged, so recording "later"
  // afterwards does not change the first event.
  EXPECT_EQ(events[0].span("outer")->field("later"), nullptr);  // named, not yet recorded
  EXPECT_EQ(events[0].span("inner"), nullptr);
  EXPECT_TRUE(events[3].spans.empty());
}

// Holds a pointer to the tally because formatting takes the object as const and still has to
// count.
struct Counted {
  int* formatted;
};

}  // namespace log_test

// The specialization has to stand outside log_test, in a scope enclosing fmt, and before the first
// use that formats a Counted.
template <>
struct fmt::formatter<log_test::Counted> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const log_test::Counted& c, Ctx& ctx) const {
    ++*c.formatted;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace log_test {

// A span the filter drops: nothing formatted, nothing opened, nothing its
// events or the spans around it show.
TEST(LogSpan, AFilteredSpanFormatsNothingAndChangesNothing) {
  // The debug span falls below the bare info level, and the info span falls below warn for its own
  // target, so both ways of being filtered are covered.
  ScopedCapture capture("info,test::quiet=warn");
  int formatted = 0;
  const Counted counted{&formatted};
  VSPAN_INFO(outer, "test::spans", "outer", {{"a", 1}});
  {
    VSPAN_DEBUG(dropped, "test::spans", "dropped", {{"x", counted}});
    VSPAN_INFO(quiet, "test::quiet", "quiet", {{"x", counted}});
    dropped.record("x", counted);
    common::log::record_in("quiet", "x", counted);
    EXPECT_FALSE(dropped.is_open());
    EXPECT_FALSE(quiet.is_open());
    VLOG_INFO("test::spans", "inside");
  }
  EXPECT_EQ(formatted, 0);
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(events[0].spans.size(), 1u);
  EXPECT_EQ(events[0].spans[0].name, "outer");
  // Only "a" is there: the values recorded on the dropped spans did not end up in the enclosing
  // one.
  EXPECT_EQ(events[0].spans[0].fields.size(), 1u);
}

TEST(LogLevel, NamesReadInAnyCase) {
  EXPECT_EQ(common::log::parse_level("WARN"), Level::Warn);
  EXPECT_EQ(common::log::parse_level("Trace"), Level::Trace);
  EXPECT_EQ(common::log::parse_level("off"), Level::Off);
  // Only the case is lenient; a longer spelling of a level gives no value.
  EXPECT_FALSE(common::log::parse_level("warning"));
  EXPECT_EQ(fmt::format("{}", Level::Debug), "DEBUG");
}

TEST(Counters, NamedCountersCountExactlyAcrossThreads) {
  const char* name = "test_refused_write_scope_total";
  // The counter lives as long as the process, so the total is checked as a difference from this
  // reading.
  const std::uint64_t before = common::metrics::value(name);
  auto& counter = common::metrics::counter(name);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) counter.increment();
      common::metrics::increment(name, 10);
    });
  }
  for (auto& th : threads) th.join();
  // Each thread adds 1000 single steps through the reference and 10 at once by name, so 8 threads
  // add 8080.
  EXPECT_EQ(common::metrics::value(name), before + 8 * 1010);
  // The same name leads to the same object, so a reference may be kept and mixed with calls by
  // name.
  EXPECT_EQ(&common::metrics::counter(name), &counter);
  EXPECT_EQ(common::metrics::value("test_never_touched_total"), 0u);
}

TEST(Counters, SnapshotIsSortedByName) {
  common::metrics::increment("test_b_total");
  common::metrics::increment("test_a_total", 2);
  const auto snap = common::metrics::snapshot();
  ASSERT_GE(snap.size(), 2u);
  // Strictly less, so the names are in order and none appears twice.
  for (std::size_t i = 1; i < snap.size(); ++i) EXPECT_LT(snap[i - 1].first, snap[i].first);
  auto it = std::find_if(snap.begin(), snap.end(), [](const auto& p) { return p.first == "test_a_total"; });
  ASSERT_NE(it, snap.end());
  // A lower bound, since a repeated run in the same process adds to the same counter.
  EXPECT_GE(it->second, 2u);
}

}  // namespace log_test
