// Shared by the runtime's tests: a real storage engine on SQLite in a
// temporary folder (its outbound queue and directory are the ones the
// transport uses), peers registered in its key directory, and helpers to run
// a background task until a stop signal.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/runtime.hpp"
#include "common/watch.hpp"
#include "crypto/sha.hpp"
#include "daskor/engine/engine_cell.hpp"
#include "daskor/engine/outbound_service.hpp"
#include "directory_test_support.hpp"
#include "engine_test_support.hpp"
#include "runtime_test_support.hpp"
#include "wendril/runtime/identity.hpp"
#include "wendril/runtime/verify_directory.hpp"
#include "wendril/runtime/wendril.hpp"

namespace wendril_test {

using namespace std::chrono_literals;
using common::testing::eventually;

class EngineFixture : public ::testing::Test {
 public:
  // The engine's database: a SQLite file in the test's folder unless a
  // subclass names another.
  virtual std::string engine_dsn() { return "sqlite:///" + dir_.file("engine.db"); }
  void SetUp() override {
    auto cell = daskor::engine::open_engine(engine_test::sqlite_config(engine_dsn()), engine_test::quiet_seams(dir_));
    ASSERT_TRUE(cell) << cell.error().message();
    cell_ = *cell;
    queue_ = std::make_shared<const daskor::engine::OutboundService>(cell_);
    for (const char* key : {"sender", "peer", "other-peer"}) register_key(key);
  }
  void TearDown() override {
    if (cell_) cell_->release_resources();
  }

  void register_key(const std::string& key_id, std::string pubkey_b64 = {}) {
    auto record = store_test::contract_key(key_id);
    if (!pubkey_b64.empty()) record.pubkey_ed25519_base64 = std::move(pubkey_b64);
    auto put = runtime()->block_on(cell_->directory().put_public_key(record));
    ASSERT_TRUE(put) << put.error().message();
  }

  const std::shared_ptr<common::Runtime>& runtime() const { return cell_->runtime(); }
  const daskor::engine::OutboundService& queue() const { return *queue_; }

  daskor::outbound::OutboundEnqueue row_for(int n, std::int32_t max_attempts = 5, bool requires_ack = false) {
    daskor::outbound::OutboundEnqueue r;
    r.sender_key_id = "sender";
    r.destination_key_id = "peer";
    r.message_type = "InlineText";
    r.wendril_schema_version = "1.0.0";
    // The queue checks the declared size and body hash against the bytes.
    const std::string body = fmt::format("[{}]", n);
    const std::string text = fmt::format(R"({{"message_type":"InlineText","body":{}}})", body);
    r.envelope_bytes.assign(text.begin(), text.end());
    const auto digest = crypto::sha256(body);
    r.body_sha256.assign(digest.begin(), digest.end());
    r.body_size_bytes = static_cast<std::int32_t>(text.size());
    r.requires_ack = requires_ack;
    if (requires_ack) r.ack_timeout_seconds = 60;
    r.max_attempts = max_attempts;
    r.ttl_seconds = 3600;
    r.next_attempt_after = common::utc_now();
    return r;
  }
  std::string enqueue(daskor::outbound::OutboundEnqueue r) {
    auto id = runtime()->block_on(queue().enqueue_outbound(std::move(r)));
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : std::string();
  }
  std::optional<daskor::outbound::OutboundRow> status(const std::string& queue_id) {
    auto row = runtime()->block_on(queue().outbound_status(queue_id));
    EXPECT_TRUE(row) << row.error().message();
    return row ? *row : std::nullopt;
  }
  bool reaches(const std::string& queue_id, daskor::outbound::OutboundStatus want) {
    return eventually([&] {
      auto row = status(queue_id);
      return row && row->status == want;
    });
  }

  // An identity from a seed directory of its own whose bytes start at `first`.
  std::shared_ptr<const wendril::runtime::LocalSigner> seed_signer(const std::string& key_id, std::uint8_t first) {
    const auto seeds = dir_.path() / ("seeds-" + key_id);
    std::filesystem::create_directories(seeds);
    engine_test::write_file((seeds / "ed25519.seed").string(), engine_test::seed_bytes(32, first));
    auto signer = wendril::runtime::LocalSigner::from_seed_dir(seeds, key_id);
    EXPECT_TRUE(signer) << signer.error().message();
    return signer ? *signer : nullptr;
  }
  // A Wendril object over this engine with one transport.
  wendril::runtime::Wendril make_wendril(std::shared_ptr<wendril::runtime::Transport> transport,
                                         wendril::runtime::WendrilConfig config = {},
                                         const std::string& key_id = "sender", std::uint8_t seed_first = 1,
                                         wendril::runtime::InboundDispatch dispatch = {},
                                         wendril::runtime::SpeakPipeline speak = {}) {
    auto builder =
        wendril::runtime::Wendril::builder()
            .directory(wendril::runtime::engine_verify_directory(cell_->directory()))
            .directory_service(cell_->directory())
            .queue(queue_)
            .signer(seed_signer(key_id, seed_first))
            .runtime(runtime())
            .transport(std::move(transport))
            .config(std::move(config));
    if (dispatch) builder = std::move(builder).inbound_dispatch(std::move(dispatch));
    if (speak) builder = std::move(builder).speak_pipeline(std::move(speak));
    auto built = std::move(builder).build();
    if (!built) throw std::runtime_error(built.error().message());
    return std::move(*built);
  }

  // Starts `task` detached; the returned flag turns true when it has ended.
  std::shared_ptr<std::atomic<bool>> start(common::Task<void> task) {
    auto ended = std::make_shared<std::atomic<bool>>(false);
    runtime()->spawn([](common::Task<void> t, std::shared_ptr<std::atomic<bool>> done) -> common::Task<void> {
      co_await std::move(t);
      *done = true;
    }(std::move(task), ended));
    return ended;
  }

  // An event's spans as the log line shows them: name{field=value ...}, outermost first.
  static std::string spans_of(const common::log::Event& e) {
    const std::string line = common::log::format_line(e);
    const std::size_t from = line.find(' ', line.find(' ') + 1) + 1;  // after the time and the level
    const std::size_t to = line.find(": " + e.target + ": ", from);
    return e.spans.empty() || to == std::string::npos ? std::string() : line.substr(from, to - from);
  }

  engine_test::TempDir dir_;
  std::shared_ptr<daskor::engine::EngineCell> cell_;
  std::shared_ptr<const daskor::engine::OutboundService> queue_;
};

}  // namespace wendril_test
