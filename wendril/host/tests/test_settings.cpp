// What the host decides without an engine: which settings it refuses, how a
// binding's stall threshold reads, how a fetch's hash text is checked.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "common/log.hpp"
#include "wendril/host/calls.hpp"
#include "wendril/host/host.hpp"

namespace {

using wendril::host::HostSettings;

HostSettings https_only() {
  HostSettings s;
  s.disable_telvane = true;
  s.https_listen_addr = "127.0.0.1:8443";
  s.https_dev_self_signed = true;
  return s;
}

TEST(HostSettings, RefusedBeforeAnyEngineIsTouched) {
  struct Case {
    const char* name;
    void (*change)(HostSettings&);
    std::optional<std::string> refusal;  // none: accepted
  };
  const Case cases[] = {
      {"HTTPS only with the development pair", [](HostSettings&) {}, std::nullopt},
      {"a pair of paths", [](HostSettings& s) {
         s.https_dev_self_signed = false;
         s.https_tls_cert_path = "/c";
         s.https_tls_key_path = "/k";
       }, std::nullopt},
      {"a host name to listen on", [](HostSettings& s) { s.https_listen_addr = "localhost:8443"; },
       "https_listen_addr parse: invalid socket address syntax"},
      {"a listener without a certificate", [](HostSettings& s) { s.https_dev_self_signed = false; },
       "https_listen_addr needs a certificate"},
      {"no transport at all", [](HostSettings& s) { s.https_listen_addr.reset(); },
       "disable_telvane=True requires https_listen_addr"},
      {"an agent mode in capitals", [](HostSettings& s) { s.agent_mode = "Proxy"; },
       "agent_mode must be one of 'client'/'proxy'/'server', got \"Proxy\""},
      {"a policy in capitals", [](HostSettings& s) { s.hybrid_policy = "SOFT"; }, "unknown hybrid_policy \"SOFT\""},
      {"the policy's other names", [](HostSettings& s) { s.hybrid_policy = "SoftFreshness"; }, std::nullopt},
      {"no replay window", [](HostSettings& s) { s.replay_window_seconds = 0; },
       "replay_window_seconds must be 1 to 86400, got 0"},
      {"a replay window of a day", [](HostSettings& s) { s.replay_window_seconds = 86400; }, std::nullopt},
      {"a replay cache past its bound", [](HostSettings& s) { s.replay_cache_capacity = 20'000'001; },
       "replay_cache_capacity must be 1 to 20000000, got 20000001"},
      {"an empty ledger", [](HostSettings& s) { s.handled_ledger_capacity = 0; },
       "handled_ledger_capacity must be 1 to 1000000000, got 0"},
      {"an acknowledgement wait past a day", [](HostSettings& s) { s.durable_ack_timeout_seconds = 86401; },
       "durable_ack_timeout_seconds must be 1 to 86400, got 86401"},
  };
  for (const auto& c : cases) {
    HostSettings s = https_only();
    c.change(s);
    auto checked = wendril::host::check_settings(s);
    if (!c.refusal) {
      EXPECT_TRUE(checked) << c.name << ": " << checked.error().message();
      continue;
    }
    ASSERT_FALSE(checked) << c.name;
    EXPECT_TRUE(checked.error().is<common::OperationError::InvalidInput>()) << c.name;
    EXPECT_EQ(checked.error().message().rfind(*c.refusal, 0), 0u) << c.name << ": " << checked.error().message();
  }
}

TEST(HostCalls, StallThresholdReadsDigitsOnly) {
  struct Case {
    const char* value;  // null: unset
    std::uint64_t threshold;
  };
  const Case cases[] = {
      {nullptr, 5000}, {"0", 0}, {"+250", 250}, {"250", 250}, {" 250", 5000}, {"250ms", 5000}, {"-1", 5000},
      {"", 5000}, {"+", 5000}, {"18446744073709551615", 18446744073709551615ull}, {"18446744073709551616", 5000},
  };
  for (const auto& c : cases) {
    if (c.value)
      ::setenv("WENDRIL_RUN_ASYNC_STALL_WARN_MS", c.value, 1);
    else
      ::unsetenv("WENDRIL_RUN_ASYNC_STALL_WARN_MS");
    EXPECT_EQ(wendril::host::stall_threshold_ms(), c.threshold) << (c.value ? c.value : "unset");
  }
  ::unsetenv("WENDRIL_RUN_ASYNC_STALL_WARN_MS");
}

// The warning is looked at by the waiting thread at the times it names; the
// clock is the test's, so the case does not depend on the machine's speed.
TEST(HostCalls, StallWarningWarnsEveryThresholdOfTheWaitPastItsBoundAndNeverWhenOff) {
  using namespace std::chrono_literals;
  using Clock = wendril::host::StallWarning::Clock;
  const Clock::time_point start = Clock::time_point{} + 1h;
  common::log::ScopedCapture capture("wendril::ffi::python=warn");
  const auto warnings = [&] { return capture.sink().count(common::log::Level::Warn, "wendril::ffi::python"); };

  ::setenv("WENDRIL_RUN_ASYNC_STALL_WARN_MS", "+200", 1);
  wendril::host::StallWarning stall(start);
  EXPECT_EQ(stall.due(), start + 200ms);
  struct Look {
    Clock::duration at;  // since the wait's start
    std::size_t warnings;
    Clock::duration next_due;
  };
  // A look before the threshold says nothing; each one due warns once with
  // the time waited; a late one warns once and counts the next from itself.
  const Look looks[] = {{199ms, 0, 200ms}, {200ms, 1, 400ms}, {300ms, 1, 400ms}, {401ms, 2, 600ms},
                        {1000ms, 3, 1200ms}};
  for (const auto& l : looks) {
    stall.look(start + l.at);
    EXPECT_EQ(warnings(), l.warnings) << (l.at / 1ms);
    EXPECT_EQ(stall.due(), start + l.next_due) << (l.at / 1ms);
  }
  const auto events = capture.sink().events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(*events.back().field("elapsed_ms"), "1000");
  EXPECT_EQ(*events.back().field("threshold_ms"), "200");
  EXPECT_NE(events.back().message.find("wendril::run_async stalled"), std::string::npos);

  // A wait its call bounds itself (a mesh text's, 60 s) warns only a
  // threshold after that bound.
  wendril::host::StallWarning bounded(start, 60s);
  EXPECT_EQ(bounded.due(), start + 60s + 200ms);
  bounded.look(start + 60s);
  EXPECT_EQ(warnings(), 3u);

  for (const char* off : {"0", "18446744073709551615"}) {
    ::setenv("WENDRIL_RUN_ASYNC_STALL_WARN_MS", off, 1);
    wendril::host::StallWarning never(start);
    EXPECT_EQ(never.due(), Clock::time_point::max()) << off;
    never.look(start + 24h * 365);
    EXPECT_EQ(warnings(), 3u) << off;
  }
  ::unsetenv("WENDRIL_RUN_ASYNC_STALL_WARN_MS");
}

TEST(HostCalls, ContentHashesAre64HexDigitsOfEitherCase) {
  auto upper = wendril::host::parse_content_hash(std::string(62, 'A') + "0f");
  ASSERT_TRUE(upper);
  EXPECT_EQ((*upper)[0], 0xAA);
  EXPECT_EQ((*upper)[31], 0x0F);
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g",
                                "+" + std::string(63, 'a')}) {
    auto refused = wendril::host::parse_content_hash(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_TRUE(refused.error().is<common::OperationError::InvalidInput>());
  }
  EXPECT_EQ(wendril::host::parse_content_hash(std::string(65, 'a')).error().message(),
            "sha256 must be a 64-char hex string, got 65 chars");
  EXPECT_EQ(wendril::host::quoted_text("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
}

}  // namespace
