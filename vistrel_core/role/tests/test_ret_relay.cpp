// The mesh relay on loopback: a second deployment's Wendril object over its
// own mesh transport roots the relay's announce, sends it an accord event
// batch over TCP, and the relay stores it scrubbed; shutdown frees the port,
// a restart keeps the mesh identity, and a start that fails leaves nothing
// listening.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include "common/encoding.hpp"
#include "crypto/primitives.hpp"
#include "key_registration.hpp"
#include "postgres_fixture.hpp"
#include "role_test_support.hpp"
#include "vistrel_core/role/roles.hpp"
#include "wendril/runtime/rooting_directory.hpp"
#include "wendril/runtime/wendril.hpp"
#include "wendril/telvane/telvane_transport.hpp"

namespace {

using namespace std::chrono_literals;
using namespace role_test;
using common::testing::eventually;
using vistrel_core::role::RetRelayConfig;
using wendril::runtime::Wendril;

constexpr std::string_view kMeshSecret = "my address is 12 Elm Street";
constexpr std::uint8_t kRelaySeed = 200;
constexpr std::uint8_t kSenderSeed = 60;
constexpr std::uint8_t kStewardSeed = 220;

crypto::Ed25519SigningKey key_of(std::uint8_t first) {
  return std::move(*crypto::Ed25519SigningKey::from_seed(engine_test::seed_bytes(32, first)));
}

// A relay configuration over `relay`'s engine whose seeds (unless
// `with_seed` is false) and identity file lie in its folder.
RetRelayConfig relay_config(Deployment& relay, std::uint16_t port, bool with_seed = true) {
  RetRelayConfig config;
  config.key_id = "relay-fed";
  config.seed_dir = relay.dir_.path() / "relay-seed";
  std::filesystem::create_directories(config.seed_dir);
  if (with_seed)
    engine_test::write_file((config.seed_dir / "ed25519.seed").string(), engine_test::seed_bytes(32, kRelaySeed));
  config.ret_identity_path = relay.dir_.path() / "mesh" / "relay.id";
  config.ret_listen_addr = {"127.0.0.1", port};
  config.engine = relay.cell_;
  return config;
}

// The peer: its own engine, whose directory roots the relay's federation key
// through a steward, and a Wendril object over a mesh transport that dials
// the relay.
struct MeshSender {
  Deployment deployment;
  std::shared_ptr<wendril::telvane::TelvaneTransport> transport;
  std::optional<Wendril> wendril;
  std::optional<common::WatchSender> stop;
  std::shared_ptr<std::atomic<bool>> ended;

  void start(std::uint16_t relay_port) {
    deployment.SetUp();
    auto& directory = deployment.cell_->directory();
    auto& rt = *deployment.runtime();
    ASSERT_TRUE(rt.block_on(directory.put_public_key(wendril_test::signed_registration(
        "steward", key_of(kStewardSeed), "steward", key_of(kStewardSeed), "steward"))));
    ASSERT_TRUE(rt.block_on(directory.put_public_key(
        wendril_test::signed_registration("relay-fed", key_of(kRelaySeed), "steward", key_of(kStewardSeed)))));

    auto mesh = wendril::telvane::TelvaneTransportConfig::defaults(deployment.dir_.path() / "mesh" / "sender.id",
                                                                   "sender-node");
    mesh.listen_addr = {"127.0.0.1", free_port()};
    mesh.bootstrap_peers.push_back({"127.0.0.1", relay_port});
    mesh.link_timeout = 20s;
    wendril::telvane::TelvaneAuth auth;
    auth.signer = signer();
    auth.rooting_directory =
        wendril::runtime::engine_rooting_directory(deployment.cell_->directory());
    auth.hybrid_policy = verification::HybridPolicy::ed25519_fallback();
    auto made = wendril::telvane::TelvaneTransport::create(std::move(mesh), std::move(auth), deployment.runtime());
    ASSERT_TRUE(made) << made.error().message();
    transport = *made;
    wendril.emplace(deployment.make_wendril(transport, {}, "sender-node", kSenderSeed));
    auto [tx, watching] = common::make_watch();
    stop.emplace(std::move(tx));
    ended = deployment.start(wendril->run(watching));
  }

  // The relay verifies under the strict policy: the sender signs with both
  // halves, and the relay's directory must hold both its public keys.
  std::shared_ptr<const wendril::runtime::LocalSigner> signer() {
    const auto seeds = deployment.dir_.path() / "seeds-sender-node";
    std::filesystem::create_directories(seeds);
    engine_test::write_file((seeds / "ml_dsa_65.seed").string(), engine_test::seed_bytes(32, 9));
    return deployment.seed_signer("sender-node", kSenderSeed);
  }
  void register_in(Deployment& relay) {
    auto keys = signer()->identity_public_keys();
    ASSERT_TRUE(keys && keys->second);
    auto record = store_test::contract_key("sender-node");
    record.pubkey_ed25519_base64 = common::base64_encode(keys->first);
    record.pubkey_ml_dsa_65_base64 = common::base64_encode(*keys->second);
    ASSERT_TRUE(relay.runtime()->block_on(relay.cell_->directory().put_public_key(record)));
    relay.register_key("agent-key", ingesttest::public_key_b64(ingesttest::agent_key()));
  }

  void finish() {
    if (stop) stop->send(true);
    if (ended) {
      EXPECT_TRUE(eventually([&] { return ended->load(); }));
    }
    wendril.reset();
    transport.reset();
    deployment.TearDown();
  }
};

TEST(MeshRelay, StoresTheScrubbedBatchAMeshPeerSendsAndKeepsItsIdentityAcrossARestart) {
  Deployment relay;
  relay.scrubber = std::make_shared<NoteScrubber>();
  relay.SetUp();
  const std::uint16_t port = free_port();
  const RetRelayConfig config = relay_config(relay, port);

  auto started = relay.runtime()->block_on(vistrel_core::role::ret_relay::run(config));
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(started->ret_listen_addr.to_string(), fmt::format("127.0.0.1:{}", port));
  ASSERT_TRUE(started->dest_hash);
  EXPECT_NE(started->transport_x25519_pubkey, started->transport_ed25519_pubkey);
  // Owner-only from its creation.
  EXPECT_EQ(std::filesystem::status(config.ret_identity_path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  MeshSender sender;
  sender.start(port);
  sender.register_in(relay);
  // The sender roots the relay under the key its seeds hold, at the
  // destination and transport key the start reported.
  ASSERT_TRUE(eventually([&] { return sender.transport->rooted_peer("relay-fed").has_value(); }));
  auto rooted = *sender.transport->rooted_peer("relay-fed");
  EXPECT_EQ(rooted.destination_hash, *started->dest_hash);
  EXPECT_EQ(rooted.transport_identity_pubkey, started->transport_ed25519_pubkey);

  auto sent = sender.deployment.runtime()->block_on(sender.wendril->send_envelope(
      "relay-fed", wendril::model::MessageType::AccordEventsBatch, batch_body(kMeshSecret), std::nullopt));
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(sent->transport_id, "telvane");
  ASSERT_TRUE(eventually([&] { return relay.payloads().size() == 1; }));
  const std::string stored = relay.payloads().front();
  EXPECT_NE(stored.find("[scrubbed]"), std::string::npos) << stored;
  EXPECT_EQ(stored.find(kMeshSecret), std::string::npos) << stored;

  auto stopped = relay.runtime()->block_on(vistrel_core::role::ret_relay::shutdown(*started->relay));
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_FALSE(started->relay->running());
  EXPECT_TRUE(connect_refused(port));
  EXPECT_TRUE(relay.runtime()->block_on(vistrel_core::role::ret_relay::shutdown(*started->relay)));

  // The same identity file gives the same mesh address and keys.
  auto again = relay.runtime()->block_on(vistrel_core::role::ret_relay::run(config));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->transport_x25519_pubkey, started->transport_x25519_pubkey);
  EXPECT_EQ(again->transport_ed25519_pubkey, started->transport_ed25519_pubkey);
  EXPECT_EQ(again->dest_hash, started->dest_hash);
  EXPECT_FALSE(connect_refused(port));
  EXPECT_TRUE(relay.runtime()->block_on(vistrel_core::role::ret_relay::shutdown(*again->relay)));
  EXPECT_TRUE(connect_refused(port));

  sender.finish();
  relay.TearDown();
}

// Two shutdowns at once: one stops the relay, the other waits for it and
// finds the slot empty; both succeed and the port is free after either.
TEST(MeshRelay, ConcurrentShutdownsBothSucceed) {
  Deployment relay;
  relay.SetUp();
  const std::uint16_t port = free_port();
  auto started = relay.runtime()->block_on(vistrel_core::role::ret_relay::run(relay_config(relay, port)));
  ASSERT_TRUE(started) << started.error().message();
  std::atomic<int> succeeded{0};
  std::vector<std::thread> stoppers;
  for (int i = 0; i < 2; ++i)
    stoppers.emplace_back([&] {
      if (relay.runtime()->block_on(vistrel_core::role::ret_relay::shutdown(*started->relay))) ++succeeded;
      EXPECT_TRUE(connect_refused(port));
    });
  for (auto& t : stoppers) t.join();
  EXPECT_EQ(succeeded.load(), 2);
  relay.TearDown();
}

std::size_t open_descriptors() {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

// The relay dials each bootstrap address once, whatever the list repeats:
// ten thousand copies of one address hold the descriptors of one client, not
// of ten thousand. A list of more distinct addresses than a node dials is
// refused before anything is opened.
TEST(MeshRelay, DialsEachBootstrapAddressOnceAndRefusesTooManyDistinctOnes) {
  Deployment relay;
  relay.SetUp();
  const std::uint16_t port = free_port();
  RetRelayConfig config = relay_config(relay, port);
  const std::uint16_t peer_port = free_port();
  config.ret_bootstrap_peers.assign(10'000, {"127.0.0.1", peer_port});
  const std::size_t before = open_descriptors();
  auto started = relay.runtime()->block_on(vistrel_core::role::ret_relay::run(config));
  ASSERT_TRUE(started) << started.error().message();
  // The server, one client and their node's few files; not one per copy.
  EXPECT_LT(open_descriptors(), before + 64);
  EXPECT_TRUE(relay.runtime()->block_on(vistrel_core::role::ret_relay::shutdown(*started->relay)));

  config.ret_bootstrap_peers.clear();
  for (std::uint16_t i = 0; i <= 64; ++i)
    config.ret_bootstrap_peers.push_back({"127.0.0.1", static_cast<std::uint16_t>(peer_port + i)});
  auto refused = relay.runtime()->block_on(vistrel_core::role::ret_relay::run(config));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "wendril transport: bootstrap_peers holds more than 64 distinct addresses");
  EXPECT_TRUE(connect_refused(port));
  relay.TearDown();
}

enum class Fault { missing_seed, busy_port, postgres };

struct FailedStart {
  const char* name;
  Fault fault;
  const char* message_prefix;
  bool identity_file_made;
};

void PrintTo(const FailedStart& c, std::ostream* os) { *os << c.name; }

class MeshRelayFailedStart : public ::testing::TestWithParam<FailedStart> {};

TEST_P(MeshRelayFailedStart, LeavesNothingListening) {
  const FailedStart& c = GetParam();
  std::unique_ptr<Deployment> relay;
  if (c.fault == Fault::postgres) {
    auto pg = std::make_unique<wendril_test::OnPostgres<Deployment>>();
    pg->SetUp();
    if (IsSkipped()) return;
    relay = std::move(pg);
  } else {
    relay = std::make_unique<Deployment>();
    relay->SetUp();
  }
  const std::uint16_t port = free_port();
  RetRelayConfig config = relay_config(*relay, port, c.fault != Fault::missing_seed);
  config.ret_bootstrap_peers.push_back({"127.0.0.1", free_port()});

  boost::asio::io_context io;
  std::optional<boost::asio::ip::tcp::acceptor> holder;
  if (c.fault == Fault::busy_port)
    holder.emplace(io, boost::asio::ip::tcp::endpoint{boost::asio::ip::make_address("127.0.0.1"), port});

  auto started = relay->runtime()->block_on(vistrel_core::role::ret_relay::run(config));
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().message().starts_with(c.message_prefix)) << started.error().message();
  EXPECT_EQ(std::filesystem::exists(config.ret_identity_path), c.identity_file_made);
  holder.reset();
  EXPECT_TRUE(connect_refused(port));
  // Once the holder lets go, the relay can have the port: the failed start kept nothing of it.
  if (c.fault == Fault::busy_port) {
    auto retried = relay->runtime()->block_on(vistrel_core::role::ret_relay::run(config));
    ASSERT_TRUE(retried) << retried.error().message();
    EXPECT_TRUE(relay->runtime()->block_on(vistrel_core::role::ret_relay::shutdown(*retried->relay)));
  }
  relay->TearDown();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, MeshRelayFailedStart,
    ::testing::Values(FailedStart{"missing_seed", Fault::missing_seed, "load relay signer: ", false},
                      FailedStart{"busy_port", Fault::busy_port, "wendril transport: ", true},
                      FailedStart{"postgres", Fault::postgres,
                                  "relay mode requires a SQLite-backed Engine; this Engine is Postgres-backed", false}),
    [](const ::testing::TestParamInfo<FailedStart>& p) { return std::string(p.param.name); });

}  // namespace
