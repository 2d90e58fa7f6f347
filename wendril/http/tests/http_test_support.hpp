// Shared by this folder's tests: certificates made with the `openssl`
// command, Ed25519 keys and bearer tokens, a listener harness that runs a
// transport's listen() on the engine's runtime and collects what arrives.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "common/time.hpp"
#include "crypto/primitives.hpp"
#include "runtime_test_fixture.hpp"
#include "wendril/http/client.hpp"
#include "wendril/http/transports.hpp"

namespace http_test {

using namespace std::chrono_literals;

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
inline void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Runs a shell command; its exit status.
inline int sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// An Ed25519 identity: its seed, public key and (once written) PEM files.
struct Identity {
  std::array<std::uint8_t, 32> seed{};
  std::array<std::uint8_t, 32> public_key{};
  std::string cert_path;
  std::string key_path;
  std::string public_b64() const { return common::base64_encode(public_key); }
};

inline Identity identity_from_seed(std::uint8_t first) {
  Identity id;
  for (std::size_t i = 0; i < 32; ++i) id.seed[i] = static_cast<std::uint8_t>(first + i * 7);
  auto key = crypto::Ed25519SigningKey::from_seed(id.seed);
  id.public_key = key->public_key();
  return id;
}

// A client identity through the development pair: CN `name`, the seed's key.
inline Identity dev_identity(const std::string& dir, const std::string& name, std::uint8_t first,
                             const std::string& san = "127.0.0.1") {
  Identity id = identity_from_seed(first);
  auto pair = wendril::http::mint_dev_self_signed_pair(dir, name, san, id.seed);
  EXPECT_TRUE(pair) << (pair ? "" : pair.error().message());
  if (pair) {
    id.cert_path = pair->cert_path;
    id.key_path = pair->key_path;
  }
  return id;
}

// The raw 32-byte Ed25519 key of an `openssl` key file.
inline std::array<std::uint8_t, 32> openssl_public_key(const std::string& key_path) {
  const std::string der = key_path + ".pub.der";
  EXPECT_EQ(sh(fmt::format("openssl pkey -in {} -pubout -outform DER -out {}", key_path, der)), 0);
  std::string bytes = read_text(der);
  std::array<std::uint8_t, 32> out{};
  if (bytes.size() >= 32) std::memcpy(out.data(), bytes.data() + bytes.size() - 32, 32);
  return out;
}

// Compact JWS with EdDSA, from header and payload JSON.
inline std::string sign_jwt(const std::string& header_json, const std::string& payload_json,
                            const std::array<std::uint8_t, 32>& seed) {
  std::string input = common::base64url_encode_nopad(header_json) + "." + common::base64url_encode_nopad(payload_json);
  auto key = crypto::Ed25519SigningKey::from_seed(seed);
  auto sig = key->sign(std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
  return input + "." + common::base64url_encode_nopad(sig);
}

inline std::int64_t now_s() { return common::utc_now().unix_seconds(); }

inline std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// A directory of fixed keys, for tests that need no engine; `fail` makes
// every look-up fail as the engine's does when its store is unavailable.
class KeyMap final : public wendril::runtime::VerifyDirectory {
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
// what `judge` says of it (taken unless told otherwise), given as it arrives.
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
        if (envelope->verdict)
          envelope->verdict->set(j ? j(*envelope) : wendril::runtime::DispatchVerdict::Kind::taken, "judged so");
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
