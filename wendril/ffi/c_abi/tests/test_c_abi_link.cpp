// A mesh link driven through the C ABI between two deployments' mesh
// transports on loopback, each rooted in the other through the directory:
// opened towards the rooted peer, listed, counted, used for requests and
// torn down.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <boost/asio/ip/tcp.hpp>

#include "c_abi_test_support.hpp"
#include "c_host.h"
#include "crypto/primitives.hpp"
#include "daskor/engine/ops/peers.hpp"
#include "daskor/engine/engine_cell.hpp"
#include "free_ports.hpp"
#include "key_registration.hpp"
#include "telvane_std/driver/driver.hpp"
#include "wendril/runtime/memory_transport.hpp"
#include "wendril/runtime/rooting_directory.hpp"
#include "wendril/telvane/telvane_transport.hpp"

namespace {

using namespace std::chrono_literals;
using namespace c_abi_test;
using common::testing::eventually;
using wendril::telvane::TelvaneTransport;

constexpr std::uint8_t kStewardSeed = 220;

std::uint16_t unused_port() { return test_ports::free_tcp_port(); }

crypto::Ed25519SigningKey signing_key(std::uint8_t first) {
  return std::move(*crypto::Ed25519SigningKey::from_seed(engine_test::seed_bytes(32, first)));
}

// A key registered by the steward (the steward's own by itself), so that the
// directory roots it.
daskor::directory::KeyRecord steward_registered(const std::string& key_id, std::uint8_t own,
                                                const std::string& identity_type) {
  return wendril_test::signed_registration(key_id, signing_key(own), "steward", signing_key(kStewardSeed),
                                           identity_type);
}

class CAbiLink : public CAbiFixture {
 public:
  void SetUp() override {
    CAbiFixture::SetUp();
    auto& directory = cell_->directory();
    ASSERT_TRUE(runtime()->block_on(directory.put_public_key(steward_registered("steward", kStewardSeed, "steward"))));
    for (auto [key_id, seed] : {std::pair{"node-a", 1}, std::pair{"node-b", 90}})
      ASSERT_TRUE(runtime()->block_on(directory.put_public_key(steward_registered(key_id, seed, "agent"))));
    const auto a_port = unused_port();
    a_ = start("node-a", 1, a_port, {});
    b_ = start("node-b", 90, unused_port(), {a_port});
    ASSERT_TRUE(a_ && b_);
    install(a_);
    ASSERT_TRUE(eventually([&] { return a_->rooted_peer("node-b").has_value(); }));
    b_->serve_requests("/echo", [](std::span<const std::uint8_t> data) {
      return std::vector<std::uint8_t>(data.begin(), data.end());
    });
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
    auth.rooting_directory = wendril::runtime::engine_rooting_directory(cell_->directory());
    auth.blackhole_rules = daskor::engine::ops::mesh_deny_list(cell_);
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

  // The listed link ids. `settled`: no link is closing meanwhile, so the
  // node still holds every listed link and its MTU.
  std::vector<std::string> listed_links(bool settled = true) {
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
      const std::uint32_t mdu = listing->u32();
      if (settled) {
        EXPECT_GE(mtu, 500u);
        EXPECT_EQ(mdu, ((mtu - 68) & ~15u) - 1);
      }
      EXPECT_EQ(listing->string(), "telvane");
      EXPECT_EQ(listing->string(), "TelvaneTransport");
    }
    listing->finish();
    return ids;
  }

  // A link to node-b, open.
  std::string open_link() {
    const auto& dest = b_->destination_hash();
    Status s;
    Decoded opened(take(wendril_fn_func_link_open(
        buf(str(std::string(reinterpret_cast<const char*>(dest.data()), dest.size()))), 30000, &s)));
    EXPECT_EQ(s.code(), 0) << s.payload();
    if (s.code() != 0) return {};
    auto link = opened->bytes();
    opened->finish();
    return {link.begin(), link.end()};
  }

  std::uint32_t link_mdu(const std::string& link) {
    Status s;
    Decoded listing(take(wendril_fn_func_link_list(&s)));
    for (std::size_t i = 0, n = listing->length(); i < n; ++i) {
      auto id = listing->bytes();
      (void)listing->bytes();
      (void)listing->i32();
      (void)listing->u64();
      for (int k = 0; k < 3; ++k) (void)listing->optional([&] { return listing->u64(); });
      (void)listing->u32();
      const auto mdu = listing->u32();
      (void)listing->string();
      (void)listing->string();
      if (std::string(id.begin(), id.end()) == link) return mdu;
    }
    ADD_FAILURE() << "link not listed";
    return 0;
  }

  struct Answer {
    std::int8_t code = 0;
    std::int32_t kind = 0;
    std::string data;
  };
  Answer request(const std::string& link, const std::string& path, const std::string& data, std::uint64_t timeout_ms) {
    Status s;
    std::string result = take(wendril_fn_func_link_request(buf(str(link)), buf(path), buf(str(data)), timeout_ms, &s));
    Answer a{s.code(), s.kind(), {}};
    if (a.code == 0) {
      Decoded d(std::move(result));
      auto bytes = d->bytes();
      d->finish();
      a.data.assign(bytes.begin(), bytes.end());
    }
    return a;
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
  // Gone from both as soon as the call returns.
  EXPECT_EQ(listed_links(), std::vector<std::string>{});
  EXPECT_EQ(wendril_fn_func_link_count(&s), 0u);
  // The peer saw the link close too.
  EXPECT_TRUE(eventually([&] { return b_->established_link_count() == 0; }));
}

bool holds(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The count, the listing and the teardown read the one set of established
// links: right after an open, and right after a link the peer opened shows
// in the listing, the count includes it and a teardown closes it in the
// node; so it stays while several threads open, list, count and tear down.
TEST_F(CAbiLink, CountListingAndTeardownAgreeRightAfterEachOpen) {
  Status s;
  std::vector<std::string> opened;
  for (int i = 0; i < 3; ++i) opened.push_back(open_link());
  auto listed = listed_links();
  std::sort(listed.begin(), listed.end());
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(listed, opened);
  EXPECT_EQ(wendril_fn_func_link_count(&s), 3u);
  const auto node_knows = [&](const std::string& id) {
    return a_->driver()->link_mtu(*telvane_core::LinkId::from_prefix(telvane_core::ByteView(
               reinterpret_cast<const std::uint8_t*>(id.data()), id.size())))
        .has_value();
  };
  // While `id` is established (and only its holder closes it): the count
  // includes it, and a teardown closes it in the node and the listing.
  const auto count_and_tear_down = [&](const std::string& id) {
    Status own;
    EXPECT_GE(wendril_fn_func_link_count(&own), 1u);
    wendril_fn_func_link_teardown(buf(str(id)), &own);
    EXPECT_EQ(own.code(), 0);
    EXPECT_FALSE(node_knows(id)) << "a teardown that succeeded left the link with the node";
    EXPECT_FALSE(holds(listed_links(false), id));
  };
  for (const auto& id : opened) count_and_tear_down(id);
  EXPECT_EQ(listed_links(), std::vector<std::string>{});
  EXPECT_EQ(wendril_fn_func_link_count(&s), 0u);

  // Links the peer opens: read the moment the listing shows one.
  const telvane_core::DestinationHash a_destination(a_->destination_hash());
  ASSERT_TRUE(eventually([&] { return b_->driver()->path_to(a_destination).has_value(); }));
  const auto& a_key = a_->transport_public_key();  // X25519, then Ed25519
  const telvane_core::ByteView a_signing_key(a_key.data() + 32, 32);
  std::atomic<int> peer_links_closed{0};
  constexpr int kPeerLinks = 48;
  auto accept_from_peer = [&] {
    for (int round = 0; round < kPeerLinks; ++round) {
      auto link = b_->driver()->connect(a_destination, a_signing_key);
      ASSERT_TRUE(link) << link.error().message();
      const std::string id(reinterpret_cast<const char*>(link->bytes.data()), link->bytes.size());
      // No pause between looks: the first listing that holds the link.
      const auto until = std::chrono::steady_clock::now() + common::testing::kSafetyLimit;
      while (!holds(listed_links(false), id)) ASSERT_LT(std::chrono::steady_clock::now(), until);
      count_and_tear_down(id);
      ++peer_links_closed;
    }
  };
  std::atomic<int> own_links_closed{0};
  auto open_and_close = [&] {
    for (int round = 0; round < 3; ++round) {
      const std::string id = open_link();
      ASSERT_EQ(id.size(), 16u);
      EXPECT_TRUE(holds(listed_links(false), id));
      count_and_tear_down(id);
      ++own_links_closed;
    }
  };
  std::vector<std::thread> threads;
  threads.emplace_back(accept_from_peer);
  threads.emplace_back(open_and_close);
  threads.emplace_back(open_and_close);
  for (auto& t : threads) t.join();
  EXPECT_EQ(peer_links_closed.load(), kPeerLinks);
  EXPECT_EQ(own_links_closed.load(), 6);
  EXPECT_EQ(listed_links(), std::vector<std::string>{});
  EXPECT_EQ(wendril_fn_func_link_count(&s), 0u);
}

TEST_F(CAbiLink, TheCHostDrivesALinkBetweenTheDeployments) {
  char err[256] = {0};
  EXPECT_EQ(c_host_drive_link(b_->destination_hash().data(), err, sizeof err), 0) << err;
}

TEST_F(CAbiLink, TheTransportCountsTheAnnouncesItHears) {
  // node-a rooted node-b, so it heard node-b announce; node-b announces
  // every second, so the count grows.
  const auto heard = a_->announces_heard(b_->destination_hash());
  EXPECT_GE(heard, 1u);
  EXPECT_TRUE(eventually([&] { return a_->announces_heard(b_->destination_hash()) > heard; }));
  EXPECT_EQ(a_->announces_heard(wendril::telvane::Hash16{}), 0u);
}

TEST_F(CAbiLink, AClientInterfaceCountsTheBytesItMoved) {
  // node-b's entry 1 is its client towards node-a, which carried the
  // announces that rooted node-b at node-a. A write is counted once it
  // completed, which node-a may read before node-b's writer resumes: the
  // count is waited for, as node-b announces every second.
  const auto spec = b_->interface_spec_by_id(1);
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->kind, "TCPClientInterface");
  const auto client = [&]() -> std::optional<wendril::telvane::InterfaceStatistics> {
    for (auto& s : b_->interface_statistics())
      if (s.interface_index == 1) return s;
    return std::nullopt;
  };
  ASSERT_TRUE(eventually([&] { return client().has_value(); }));
  EXPECT_TRUE(eventually([&] { return client()->tx_bytes > 0; }));
  EXPECT_TRUE(eventually([&] { return client()->rx_bytes > 0; }));
}

// A bin value of `total` encoded bytes, header included.
std::string msgpack_bin(std::size_t total) {
  auto be = [](std::size_t v, int bytes) {
    std::string out;
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
    return out;
  };
  if (total - 2 <= 0xff) return '\xc4' + be(total - 2, 1) + std::string(total - 2, 'x');
  if (total - 3 <= 0xffff) return '\xc5' + be(total - 3, 2) + std::string(total - 3, 'x');
  return '\xc6' + be(total - 5, 4) + std::string(total - 5, 'x');
}

TEST_F(CAbiLink, ARequestOverALinkGetsThePeersAnswer) {
  const auto link = open_link();
  ASSERT_EQ(link.size(), 16u);
  const std::string value =
      "\x92\x01\xa3"
      "abc";  // [1, "abc"]
  auto a = request(link, "/echo", value, 10000);
  ASSERT_EQ(a.code, 0) << a.kind;
  EXPECT_EQ(a.data, value);

  // The packed request carries 28 bytes beside the data, and must fit the
  // link's data unit.
  const auto mdu = link_mdu(link);
  ASSERT_GT(mdu, 28u);
  ASSERT_LT(mdu, 1u << 20) << "a data unit this large would make the test's requests huge";
  const auto largest = msgpack_bin(mdu - 28);
  a = request(link, "/echo", largest, 10000);
  ASSERT_EQ(a.code, 0) << a.kind;
  EXPECT_EQ(a.data, largest);
  EXPECT_EQ(request(link, "/echo", msgpack_bin(mdu - 27), 10000).kind, WENDRIL_ERROR_TRANSPORT);
}

TEST_F(CAbiLink, RequestsTheNodeOrThePeerCannotTakeAreRefused) {
  const auto link = open_link();
  ASSERT_EQ(link.size(), 16u);
  const struct {
    const char* name;
    std::string link;
    std::string data;
    std::int32_t kind;
  } cases[] = {
      {"link id of 20 bytes", std::string(20, '\1'), "\xc0", WENDRIL_ERROR_INVALID_ARGUMENT},
      {"link the node does not know", std::string(16, '\1'), "\xc0", WENDRIL_ERROR_TRANSPORT},
      {"data that is no MessagePack value", link, "\xc1", WENDRIL_ERROR_INVALID_ARGUMENT},
      {"data cut short", link, "\x92\x01", WENDRIL_ERROR_INVALID_ARGUMENT},
      {"data past its value", link, "\x01\x02", WENDRIL_ERROR_INVALID_ARGUMENT},
  };
  for (const auto& c : cases) {
    const auto a = request(c.link, "/echo", c.data, 5000);
    EXPECT_EQ(a.code, 1) << c.name;
    EXPECT_EQ(a.kind, c.kind) << c.name;
  }
}

TEST_F(CAbiLink, ARequestNobodyAnswersEndsAtItsTimeOut) {
  const auto link = open_link();
  ASSERT_EQ(link.size(), 16u);
  const auto started = std::chrono::steady_clock::now();
  const auto a = request(link, "/nobody", "\xc0", 300);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_EQ(a.kind, WENDRIL_ERROR_TRANSPORT);
  // The link still serves the next request.
  EXPECT_EQ(request(link, "/echo", "\x07", 10000).data, "\x07");
}

}  // namespace
