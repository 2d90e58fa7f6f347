// Shared by this folder's tests: the identities of http_test_identity.hpp, a
// directory of fixed keys, and a listener harness that runs a transport's
// listen() on the engine's runtime and collects what arrives.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "http_test_identity.hpp"
#include "runtime_test_fixture.hpp"
#include "wendril/http/client.hpp"
#include "wendril/http/transports.hpp"

namespace http_test {

using namespace std::chrono_literals;

// A directory of fixed keys, for tests that need no engine; `fail` makes
// every look-up fail as the engine's does when its store is unavailable.
// A test may slow its look-ups down by overriding lookup_public_key.
class KeyMap : public wendril::runtime::VerifyDirectory {
 public:
  std::map<std::string, std::array<std::uint8_t, 32>> keys;
  bool fail = false;
  common::Task<verification::HybridVerifyResult> verify_hybrid_via_directory(
      std::vector<std::uint8_t>, std::string, std::string, std::optional<std::string>, verification::HybridPolicy,
      std::optional<verification::HybridDuration>) override {
    throw std::logic_error("not used");
  }
  common::Task<common::Result<std::vector<wendril::runtime::AccordHolderKey>, wendril::model::VerifyError>>
  list_accord_holders() override {
    co_return std::vector<wendril::runtime::AccordHolderKey>{};
  }
  common::Task<common::Result<std::optional<std::array<std::uint8_t, 32>>, wendril::model::VerifyError>>
  lookup_public_key(std::string key_id) override {
    using Answer = std::optional<std::array<std::uint8_t, 32>>;
    if (fail)
      co_return tl::unexpected(wendril::model::VerifyError(
          wendril::model::verify_error::VerifyUnavailable{"lookup_public_key: store down"}));
    auto it = keys.find(key_id);
    if (it == keys.end()) co_return Answer{};
    co_return Answer(it->second);
  }
};

// A transport's listen() running on the runtime, and what it received. It
// stands in for the run loop and dispatch too: each envelope's verdict is
// what `judge` says of it (taken unless told otherwise), given as it arrives,
// a refusal's reason being the envelope's text and its text "judged so".
class Listening {
 public:
  using Judge = std::function<wendril::runtime::DispatchVerdict::Kind(const wendril::runtime::InboundEnvelope&)>;
  Listening(std::shared_ptr<common::Runtime> runtime, std::shared_ptr<wendril::runtime::Transport> transport,
            std::function<std::uint16_t()> port, std::size_t capacity = 64, Judge judge = {})
      : runtime_(std::move(runtime)) {
    auto [tx, rx] = wendril::runtime::make_inbound_channel(*runtime_, capacity);
    auto [judged_tx, judged_rx] = wendril::runtime::make_inbound_channel(*runtime_, capacity);
    arrivals_.emplace(rx);
    receiver_.emplace(std::move(judged_rx));
    runtime_->spawn([](wendril::runtime::InboundReceiver in, wendril::runtime::InboundSender out,
                       Judge j) -> common::Task<void> {
      while (auto envelope = co_await in.receive()) {
        if (envelope->verdict) {
          const auto kind = j ? j(*envelope) : wendril::runtime::DispatchVerdict::Kind::taken;
          const std::string reason(envelope->envelope_bytes.begin(), envelope->envelope_bytes.end());
          envelope->verdict->set(kind, kind == wendril::runtime::DispatchVerdict::Kind::taken ? "" : reason,
                                 "judged so");
        }
        if (!co_await out.send(std::move(*envelope))) co_return;
      }
    }(std::move(rx), std::move(judged_tx), std::move(judge)));
    auto [stop, watching] = common::make_watch();
    stop_.emplace(std::move(stop));
    auto done = done_;
    auto result = result_;
    runtime_->spawn([](std::shared_ptr<wendril::runtime::Transport> t, wendril::runtime::InboundSender sender,
                       common::WatchReceiver w, std::shared_ptr<std::atomic<bool>> d,
                       std::shared_ptr<std::optional<common::Result<void, wendril::runtime::TransportError>>> r)
                        -> common::Task<void> {
      auto ended = co_await t->listen(std::move(sender), std::move(w));
      *r = std::move(ended);
      *d = true;
    }(transport, std::move(tx), std::move(watching), done, result));
    common::testing::eventually([&] { return (port_ = port()) != 0 || *done_; });
  }
  ~Listening() {
    stop();
    arrivals_->close();
  }

  std::uint16_t port() const { return port_; }
  std::string url(bool tls) const {
    return fmt::format("{}://127.0.0.1:{}/wendril/inbound", tls ? "https" : "http", port_);
  }
  bool ended() const { return *done_; }
  const std::optional<common::Result<void, wendril::runtime::TransportError>>& result() const { return *result_; }
  void stop() {
    if (stop_) stop_->send(true);
    common::testing::eventually([&] { return done_->load(); });
  }
  // The next envelope within `limit`, or none.
  std::optional<wendril::runtime::InboundEnvelope> receive(std::chrono::milliseconds limit = 3000ms) {
    return runtime_->block_on(
        [](wendril::runtime::InboundReceiver rx,
           std::chrono::milliseconds lim) -> common::Task<std::optional<wendril::runtime::InboundEnvelope>> {
          using namespace boost::asio::experimental::awaitable_operators;
          boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, lim);
          auto got = co_await (rx.receive() || timer.async_wait(boost::asio::use_awaitable));
          if (got.index() == 0) co_return std::get<0>(std::move(got));
          co_return std::nullopt;
        }(*receiver_, limit));
  }
  // The transport's channel closes: what it receives from now on finds no room.
  void close_inbound() { arrivals_->close(); }

 private:
  std::shared_ptr<common::Runtime> runtime_;
  std::optional<wendril::runtime::InboundReceiver> arrivals_;  // the transport's side
  std::optional<wendril::runtime::InboundReceiver> receiver_;  // after the verdict
  std::optional<common::WatchSender> stop_;
  std::uint16_t port_ = 0;
  std::shared_ptr<std::atomic<bool>> done_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::optional<common::Result<void, wendril::runtime::TransportError>>> result_ =
      std::make_shared<std::optional<common::Result<void, wendril::runtime::TransportError>>>();
};

// A POST through a client of its own.
inline common::Result<wendril::http::ClientResponse, wendril::http::ClientError> post(
    common::Runtime& runtime, const wendril::http::HttpClientOptions& options, const std::string& url,
    std::vector<std::uint8_t> body, std::vector<std::pair<std::string, std::string>> headers = {}) {
  auto client = wendril::http::HttpClient::create(options);
  EXPECT_TRUE(client) << (client ? "" : client.error().message());
  return runtime.block_on((*client)->post(url, "application/json", std::move(body), std::move(headers)));
}

}  // namespace http_test
