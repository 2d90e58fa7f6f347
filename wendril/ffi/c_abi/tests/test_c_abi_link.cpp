// A mesh link driven through the C ABI between two deployments' mesh
// transports on loopback, each rooted in the other through the directory:
// opened towards the rooted peer, listed, counted and torn down.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "c_abi_test_support.hpp"
#include "c_host.h"
#include "crypto/primitives.hpp"
#include "crypto/sha.hpp"
#include "daskor/store/federation/blackhole_rules.hpp"
#include "verification/python_canonical.hpp"
#include "wendril/runtime/memory_transport.hpp"
#include "wendril/runtime/rooting_directory.hpp"
#include "wendril/telvane/telvane_transport.hpp"

namespace {

using namespace std::chrono_literals;
using namespace c_abi_test;
using common::testing::eventually;
using wendril::telvane::TelvaneTransport;

constexpr std::uint8_t kStewardSeed = 220;

std::uint16_t unused_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

crypto::Ed25519SigningKey signing_key(std::uint8_t first) {
  return std::move(*crypto::Ed25519SigningKey::from_seed(engine_test::seed_bytes(32, first)));
}

// A key registered by the steward (the steward's own by itself), so that the
// directory roots it.
daskor::directory::KeyRecord steward_registered(const std::string& key_id, std::uint8_t own,
                                                const std::string& identity_type) {
  daskor::directory::KeyRecord k;
  k.key_id = key_id;
  k.pubkey_ed25519_base64 = common::base64_encode(signing_key(own).public_key());
  k.algorithm = "hybrid";
  k.identity_type = identity_type;
  k.identity_ref = "ref-" + key_id;
  k.valid_from = *common::utc_now().plus(-std::chrono::hours(24));
  common::json::Object envelope;
  envelope.insert_or_assign("key_id", common::json::Value(key_id));
  k.registration_envelope = common::json::Value(std::move(envelope));
  const std::string content = verification::to_canonical_bytes(k.registration_envelope);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(content.data());
  k.original_content_hash = common::hex_encode(crypto::sha256(std::span(bytes, content.size())));
  k.scrub_signature_classical = common::base64_encode(signing_key(kStewardSeed).sign(std::span(bytes, content.size())));
  k.scrub_key_id = "steward";
  k.scrub_timestamp = k.valid_from;
  return k;
}

class CAbiLink : public CAbiFixture {
 public:
  void SetUp() override {
    CAbiFixture::SetUp();
    auto& directory = *cell_->backend().directory();
    ASSERT_TRUE(runtime()->block_on(directory.put_public_key(steward_registered("steward", kStewardSeed, "steward"))));
    for (auto [key_id, seed] : {std::pair{"node-a", 1}, std::pair{"node-b", 90}})
      ASSERT_TRUE(runtime()->block_on(directory.put_public_key(steward_registered(key_id, seed, "agent"))));
    const auto a_port = unused_port();
    a_ = start("node-a", 1, a_port, {});
    b_ = start("node-b", 90, unused_port(), {a_port});
    ASSERT_TRUE(a_ && b_);
    install(a_);
    ASSERT_TRUE(eventually([&] { return a_->rooted_peer("node-b").has_value(); }));
  }
  void TearDown() override {
    for (auto& stop : stops_) stop.send(true);
    wendril_.reset();
    a_.reset();
    b_.reset();
    CAbiFixture::TearDown();
  }

  // A mesh transport of its own identity, listening, whose inbound envelopes
  // are drained.
  std::shared_ptr<TelvaneTransport> start(const std::string& key_id, std::uint8_t seed, std::uint16_t port,
                                          std::vector<std::uint16_t> peers) {
    auto config = wendril::telvane::TelvaneTransportConfig::defaults(dir_.path() / key_id / "identity", key_id);
    config.listen_addr = {"127.0.0.1", port};
    for (auto p : peers) config.bootstrap_peers.push_back({"127.0.0.1", p});
    config.announce_interval = 1s;
    wendril::telvane::TelvaneAuth auth;
    auth.signer = seed_signer(key_id, seed);
    auth.rooting_directory = wendril::runtime::engine_rooting_directory(cell_->backend().directory());
    auth.blackhole_rules =
        std::make_shared<const daskor::store::federation::BlackholeRules>(cell_->backend().blackhole_rules());
    auth.hybrid_policy = verification::HybridPolicy::ed25519_fallback();
    auto made = TelvaneTransport::create(std::move(config), std::move(auth), runtime());
    EXPECT_TRUE(made) << made.error().message();
    if (!made) return nullptr;
    auto [tx, rx] = wendril::runtime::make_inbound_channel(*runtime(), 16);
    auto [stopping, watching] = common::make_watch();
    stops_.push_back(std::move(stopping));
    runtime()->spawn([](std::shared_ptr<TelvaneTransport> t, wendril::runtime::InboundSender s,
                        common::WatchReceiver w) -> common::Task<void> {
      (void)co_await t->listen(std::move(s), std::move(w));
    }(*made, std::move(tx), std::move(watching)));
    runtime()->spawn([](wendril::runtime::InboundReceiver r) -> common::Task<void> {
      while (co_await r.receive()) {
      }
    }(std::move(rx)));
    return *made;
  }

  std::vector<std::string> listed_links() {
    Status s;
    Decoded listing(take(wendril_fn_func_link_list(&s)));
    EXPECT_EQ(s.code(), 0) << s.payload();
    std::vector<std::string> ids;
    for (std::size_t i = 0, n = listing->length(); i < n; ++i) {
      auto id = listing->bytes();
      ids.emplace_back(id.begin(), id.end());
      (void)listing->bytes();
      EXPECT_EQ(listing->i32(), 2);
      (void)listing->u64();
      for (int k = 0; k < 3; ++k) EXPECT_EQ(listing->optional([&] { return listing->u64(); }), std::nullopt);
      // The link's MTU as the two nodes settled it (above 500 over TCP), and
      // the data unit that follows from it.
      const std::uint32_t mtu = listing->u32();
      EXPECT_GE(mtu, 500u);
      EXPECT_EQ(listing->u32(), ((mtu - 68) & ~15u) - 1);
      EXPECT_EQ(listing->string(), "telvane");
      EXPECT_EQ(listing->string(), "TelvaneTransport");
    }
    listing->finish();
    return ids;
  }

  std::vector<common::WatchSender> stops_;
  std::shared_ptr<TelvaneTransport> a_, b_;
};

TEST_F(CAbiLink, ALinkIsOpenedListedAndTornDownThroughTheAbi) {
  const auto& dest = b_->destination_hash();
  const std::string destination(reinterpret_cast<const char*>(dest.data()), dest.size());
  Status s;
  // The longest time-out a caller can give still waits only until the link is up.
  Decoded opened(take(wendril_fn_func_link_open(buf(str(destination)), UINT64_MAX, &s)));
  ASSERT_EQ(s.code(), 0) << s.payload();
  auto link = opened->bytes();
  opened->finish();
  ASSERT_EQ(link.size(), 16u);
  const std::string link_id(link.begin(), link.end());

  EXPECT_EQ(listed_links(), std::vector<std::string>{link_id});
  EXPECT_TRUE(eventually([&] { return wendril_fn_func_link_count(&s) == 1; }));

  wendril_fn_func_link_teardown(buf(str(link_id)), &s);
  ASSERT_EQ(s.code(), 0) << s.payload();
  EXPECT_EQ(listed_links(), std::vector<std::string>{});
  EXPECT_TRUE(eventually([&] { return wendril_fn_func_link_count(&s) == 0; }));
  // The peer saw the link close too.
  EXPECT_TRUE(eventually([&] { return b_->established_link_count() == 0; }));
}

TEST_F(CAbiLink, TheCHostDrivesALinkBetweenTheDeployments) {
  char err[256] = {0};
  EXPECT_EQ(c_host_drive_link(b_->destination_hash().data(), err, sizeof err), 0) << err;
}

}  // namespace
