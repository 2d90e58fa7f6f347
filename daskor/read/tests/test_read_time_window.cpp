/*
 * Covers the two values that describe what a read asks for: a time window, with its JSON forms and
 * its conversion to milliseconds, and the class of a task, derived from its id or read from JSON.
 * The JSON tests pair an input with either "ok" and the rewritten text or the exact refusal. The
 * other tests are tables of inputs and results, chosen around rounding below zero and around ids
 * that fit more than one class.
 */
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/record.hpp"
#include "daskor/read/time_window.hpp"
#include "record_test_support.hpp"

namespace read_time_window_test {

using daskor::read::TaskClass;
using daskor::read::TimeWindow;

// The normal form that several different inputs below must be rewritten to: UTC, `since` first and
// no unknown members.
const std::string kDayWritten = R"({"since":"2024-01-01T00:00:00Z","until":"2024-01-02T00:00:00Z"})";

TEST(TimeWindowRead, FormsAndRefusals) {
  // An object may list its members in any order and carry unknown ones such as `tz`; an array is
  // read by position and needs exactly two elements. Offsets are converted to UTC. Fractions are
  // written with three digits when milliseconds suffice, as in .250, and with six for .000001.
  recordtest::check_cases<TimeWindow>({
      {R"({"since": "2024-01-01T02:00:00+02:00", "until": "2024-01-02T00:00:00Z"})", "ok " + kDayWritten},
      {R"({"until": "2024-01-02T00:00:00Z", "since": "2024-01-01T00:00:00Z", "tz": "UTC"})", "ok " + kDayWritten},
      {R"(["2024-01-01T00:00:00Z", "2024-01-02T00:00:00Z"])", "ok " + kDayWritten},
      {R"(["2024-01-01T00:00:00Z"])", "invalid length 1, expected struct TimeWindow with 2 elements"},
      {R"([])", "invalid length 0, expected struct TimeWindow with 2 elements"},
      // No order is demanded between the bounds.
      {R"({"since": "2024-01-02T00:00:00Z", "until": "2024-01-01T00:00:00Z"})",
       R"(ok {"since":"2024-01-02T00:00:00Z","until":"2024-01-01T00:00:00Z"})"},
      {R"({"since": "2024-01-01T00:00:00.25Z", "until": "2024-01-01T00:00:00.000001Z"})",
       R"(ok {"since":"2024-01-01T00:00:00.250Z","until":"2024-01-01T00:00:00.000001Z"})"},
      {R"({"since": 1700000000, "until": "2024-01-02T00:00:00Z"})",
       "invalid type: integer `1700000000`, expected an RFC 3339 formatted date and time string"},
      {R"({"since": "2024-01-01T00:00:00", "until": "2024-01-02T00:00:00Z"})", "premature end of input"},
      {R"({"until": "2024-01-02T00:00:00Z"})", "missing field `since`"},
      {R"({"since": "2024-01-01T00:00:00Z"})", "missing field `until`"},
      {R"({"since": "2024-01-01T00:00:00Z", "since": "2024-01-01T00:00:00Z", "until": "2024-01-02T00:00:00Z"})",
       "duplicate field `since`", true},
      {"null", "invalid type: null, expected struct TimeWindow"},
      {R"("2024-01-01T00:00:00Z")", "invalid type: string \"2024-01-01T00:00:00Z\", expected struct TimeWindow"},
  });
}

TEST(TimeWindow, ToMillisRoundsTowardMinusInfinity) {
  auto at = [](const char* text) {
    auto t = common::parse_rfc3339_utc(text);
    EXPECT_TRUE(t.has_value()) << text;
    return *t;
  };
  // The cases before 1970 tell rounding down from cutting off: 0.1 ms before the epoch must give
  // -1, where truncation would give 0. After the epoch 999.999 ms still gives 999.
  const std::vector<std::pair<const char*, std::int64_t>> cases = {
      {"1970-01-01T00:00:00.999999Z", 999},
      {"1969-12-31T23:59:59.5Z", -500},
      {"1969-12-31T23:59:59.9999Z", -1},
      {"2024-05-01T12:00:00.250Z", 1714564800250},
  };
  for (const auto& [text, ms] : cases) {
    // The epoch as `until` makes the second number 0. It may lie before `since`, because building
    // a window does not check the order.
    const TimeWindow w{at(text), at("1970-01-01T00:00:00Z")};
    EXPECT_EQ(w.to_millis(), std::make_pair(ms, std::int64_t{0})) << text;
  }
}

TEST(TaskClass, FromTaskId) {
  // The order of the tests decides ids that fit twice. The qa and real_user prefixes come before
  // the search for "wakeup", so `qa_wakeup` is qa_eval; that search comes before the plain discord
  // prefix, so `discord_wakeup_2` is a wakeup ritual while `discord_9` is discord. A prefix
  // includes its underscore, which is why `discord` alone is other, but `qa-eval` needs none. Case
  // matters throughout.
  const std::vector<std::pair<std::string, TaskClass>> cases = {
      {"qa_", TaskClass::qa_eval},
      {"qa", TaskClass::other},
      {"qa-eval", TaskClass::qa_eval},
      {"qa-eva", TaskClass::other},
      {"QA_1", TaskClass::other},
      {"real_user_discord", TaskClass::other},
      {"real_user_discord_7", TaskClass::real_user_discord},
      {"real_user_cli_1", TaskClass::real_user_cli},
      {"real_user_api_1", TaskClass::real_user_api},
      {"real_user_cli_wakeup", TaskClass::real_user_cli},
      {"qa_wakeup", TaskClass::qa_eval},
      {"discord_wakeup_2", TaskClass::wakeup_ritual},
      {"morning-wakeup", TaskClass::wakeup_ritual},
      {"WAKEUP", TaskClass::other},
      {"discord", TaskClass::other},
      {"discord_9", TaskClass::discord},
      {"", TaskClass::other},
  };
  for (const auto& [id, cls] : cases) EXPECT_EQ(daskor::read::task_class_from_task_id(id), cls) << id;
}

TEST(TaskClass, JsonForms) {
  // The refusal lists the classes in this order, so a new class has to be added here as well.
  const std::string names =
      "`qa_eval`, `discord`, `real_user_discord`, `real_user_cli`, `real_user_api`, `wakeup_ritual`, `other`";
  recordtest::check_cases<TaskClass>({
      {R"("qa_eval")", R"(ok "qa_eval")"},
      {R"({"qa_eval": null})", R"(ok "qa_eval")"},
      {R"("wakeup_ritual")", R"(ok "wakeup_ritual")"},
      {R"("QA_EVAL")", "unknown variant `QA_EVAL`, expected one of " + names},
  });
  // The object form demands null as its value, and neither a number nor an array can stand for a
  // class.
  EXPECT_FALSE(common::json::from_text<TaskClass>(R"({"qa_eval": 1})").has_value());
  EXPECT_FALSE(common::json::from_text<TaskClass>("3").has_value());
  EXPECT_FALSE(common::json::from_text<TaskClass>(R"(["qa_eval"])").has_value());
}

}  // namespace read_time_window_test
