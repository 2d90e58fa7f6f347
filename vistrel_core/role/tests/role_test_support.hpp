// Shared by the role tests: a deployment (an engine on SQLite in a folder
// of its own, optionally with a scrubber), the stored trace payloads, and
// free ports on loopback.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "daskor/engine/engine_cell.hpp"
#include "daskor/engine/ops/reads.hpp"
#include "daskor/scrub/scrubber.hpp"
#include "free_ports.hpp"
#include "ingest_test_support.hpp"
#include "runtime_test_fixture.hpp"

namespace role_test {

using namespace std::chrono_literals;

// Stands for a real scrubber: every `note` member becomes "[scrubbed]".
class NoteScrubber final : public daskor::scrub::Scrubber {
 public:
  common::Result<std::uint64_t, daskor::ScrubError> scrub(daskor::trace::BatchEnvelope& batch) const override {
    std::uint64_t n = 0;
    for (auto& event : batch.events)
      for (auto& component : event.trace.components)
        if (component.data.find("note") != nullptr) {
          component.data.insert_or_assign("note", "[scrubbed]");
          ++n;
        }
    return n;
  }
};

struct Deployment : wendril_test::EngineFixture {
  void TestBody() override {}
  std::shared_ptr<daskor::scrub::Scrubber> scrubber;
  void SetUp() override {
    auto config = engine_test::sqlite_config(engine_dsn());
    config.scrubber = scrubber;
    auto cell = daskor::engine::open_engine(config, engine_test::quiet_seams(dir_));
    ASSERT_TRUE(cell) << cell.error().message();
    cell_ = *cell;
    queue_ = std::make_shared<const daskor::engine::OutboundService>(cell_);
  }
  // The stored events' payloads as JSON texts, read through the engine.
  std::vector<std::string> payloads() {
    auto events = runtime()->block_on(daskor::engine::ops::fetch_trace_events_page(cell_, 0, 10000, std::nullopt));
    EXPECT_TRUE(events) << (events ? std::string() : events.error().message());
    std::vector<std::string> out;
    if (events)
      for (const auto& event : *events) out.push_back(common::json::to_string(common::json::Value(event.payload)));
    std::sort(out.begin(), out.end());
    return out;
  }
};

inline std::uint16_t free_port() { return test_ports::free_tcp_port(); }

// True when nothing accepts connections on 127.0.0.1 `port`.
inline bool connect_refused(std::uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  return static_cast<bool>(ec);
}

// A port p such that p and p + 1 are free right now.
inline std::uint16_t free_port_pair() { return test_ports::free_ports(2); }

// An accord event batch of one signed trace whose component carries `note`.
inline common::json::Value batch_body(std::string_view note) {
  ingesttest::TraceSpec trace;
  trace.components = {
      ingesttest::component("THOUGHT_START", fmt::format(R"({{"attempt_index":0,"note":"{}"}})", note))};
  auto body = common::json::parse(ingesttest::batch_of({ingesttest::signed_trace(trace)}).to_json_text());
  EXPECT_TRUE(body);
  return body ? *body : common::json::Value();
}

}  // namespace role_test
