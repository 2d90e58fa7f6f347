// The C ABI's mesh operations against a running mesh transport on loopback:
// its identity and uptime, its routing tables and controls, the deny-list in
// the engine's store, and its interfaces.
#include <gtest/gtest.h>

#include "c_abi_test_support.hpp"
#include "common/time.hpp"
#include "daskor/engine/ops/peers.hpp"
#include "runtime_test_fixture.hpp"
#include "telvane_std/driver/driver.hpp"
#include "telvane_std/interfaces/interface_handle.hpp"
#include "telvane_std/node/file_node.hpp"
#include "wendril/ffi/c_abi/slot.hpp"
#include "wendril/telvane/telvane_transport.hpp"

namespace {

using namespace wendril_test;
using namespace c_abi_test;
using wendril::runtime::Wendril;
using wendril::telvane::TelvaneTransport;

class CAbiMesh : public CAbiFixture {
 public:
  void SetUp() override {
    CAbiFixture::SetUp();
    auto config = wendril::telvane::TelvaneTransportConfig::defaults(dir_.path() / "telvane.id", "sender");
    config.listen_addr = {"127.0.0.1", 0};
    wendril::telvane::TelvaneAuth auth;
    auth.signer = seed_signer("sender", 1);
    auth.blackhole_rules = daskor::engine::ops::mesh_deny_list(cell_);
    auto mesh = TelvaneTransport::create(std::move(config), std::move(auth), runtime());
    ASSERT_TRUE(mesh) << mesh.error().message();
    mesh_ = *mesh;
    install(mesh_);
  }
  void TearDown() override {
    wendril_.reset();
    mesh_.reset();
    CAbiFixture::TearDown();
  }

  std::shared_ptr<TelvaneTransport> mesh_;
};

TEST_F(CAbiMesh, TheNodesIdentityAndTablesAreItsOwn) {
  Status s;
  const auto id = mesh_->transport_identity_hash();
  EXPECT_EQ(take(wendril_fn_func_routing_transport_id(&s)),
            be32(16) + std::string(reinterpret_cast<const char*>(id.data()), id.size()));
  EXPECT_LT(wendril_fn_func_routing_transport_uptime(&s), 60u);
  EXPECT_EQ(wendril_fn_func_link_count(&s), 0u);
  // A node that just started knows no paths and no rates.
  EXPECT_EQ(take(wendril_fn_func_routing_path_table(buf(kNone), &s)), be32(0));
  EXPECT_EQ(take(wendril_fn_func_routing_rate_table(&s)), be32(0));
  EXPECT_EQ(take(wendril_fn_func_routing_tunnels(&s)), be32(0));
  EXPECT_EQ(s.code(), 0) << s.payload();

  // A hash of the wrong length: no path rather than an error for the lookup,
  // an invalid argument for the controls.
  EXPECT_EQ(take(wendril_fn_func_routing_path_to(buf(str(std::string(15, 'd'))), &s)), kNone);
  EXPECT_EQ(s.code(), 0);
  struct Case {
    const char* name;
    std::function<void(CallStatus*)> call;
    std::int32_t kind;
  };
  const std::vector<Case> cases = {
      {"drop of 15 bytes", [](CallStatus* c) { wendril_fn_func_routing_path_drop(buf(str(std::string(15, 'd'))), c); },
       WENDRIL_ERROR_INVALID_ARGUMENT},
      {"drop via 17 bytes",
       [](CallStatus* c) { wendril_fn_func_routing_path_drop_via(buf(str(std::string(17, 'd'))), c); },
       WENDRIL_ERROR_INVALID_ARGUMENT},
      {"request of 15 bytes",
       [](CallStatus* c) { wendril_fn_func_routing_path_request(buf(str(std::string(15, 'd'))), buf(kNone), c); },
       WENDRIL_ERROR_INVALID_ARGUMENT},
      {"drop of an unknown path",
       [](CallStatus* c) { wendril_fn_func_routing_path_drop(buf(str(std::string(16, 'd'))), c); }, 0},
      {"request on a named interface",
       [](CallStatus* c) {
         wendril_fn_func_routing_path_request(buf(str(std::string(16, 'd'))), buf(some(str("tcp"))), c);
       },
       0},
  };
  for (const auto& c : cases) {
    Status st;
    c.call(&st);
    EXPECT_EQ(st.kind(), c.kind) << c.name << ": " << st.payload();
  }
}

// The reverse table answers the node's entries: each packet it relayed, the
// interfaces it came in and went out on, and when.
TEST_F(CAbiMesh, TheReverseTableAnswersTheNodesEntries) {
  Status s;
  EXPECT_EQ(take(wendril_fn_func_routing_reverse_table(&s)), be32(0));
  telvane_core::Hash16 relayed{};
  relayed.fill(0x5a);
  const auto before = common::utc_now();
  mesh_->driver()->with_node([&](telvane_std::node::FileNode& node) {
    node.storage().insert_reverse_entry(relayed, {telvane_std::interfaces::mesh_clock_ms(), 3, 0x0102});
  });
  Decoded listing(take(wendril_fn_func_routing_reverse_table(&s)));
  ASSERT_EQ(s.code(), 0) << s.payload();
  ASSERT_EQ(listing->length(), 1u);
  EXPECT_EQ(listing->bytes(), std::vector<std::uint8_t>(relayed.begin(), relayed.end()));
  EXPECT_EQ(listing->bytes(), (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 1, 2}));
  auto recorded = common::parse_rfc3339_utc(listing->string());
  listing->finish();
  ASSERT_TRUE(recorded);
  EXPECT_LE(std::llabs(recorded->unix_millis() - before.unix_millis()), 60'000);
}

TEST_F(CAbiMesh, LinksAreTheNodesOwn) {
  Status s;
  EXPECT_EQ(take(wendril_fn_func_link_list(&s)), be32(0));
  // Closing a link the node does not have changes nothing.
  wendril_fn_func_link_teardown(buf(str(std::string(16, 'l'))), &s);
  EXPECT_EQ(s.code(), 0) << s.payload();
  struct Case {
    const char* name;
    std::function<void(CallStatus*)> call;
    std::int32_t kind;
  };
  const std::vector<Case> cases = {
      {"open with 15 bytes",
       [](CallStatus* c) { take(wendril_fn_func_link_open(buf(str(std::string(15, 'd'))), 0, c)); },
       WENDRIL_ERROR_INVALID_ARGUMENT},
      {"open with 17 bytes",
       [](CallStatus* c) { take(wendril_fn_func_link_open(buf(str(std::string(17, 'd'))), 0, c)); },
       WENDRIL_ERROR_INVALID_ARGUMENT},
      {"open towards no rooted peer",
       [](CallStatus* c) { take(wendril_fn_func_link_open(buf(str(std::string(16, 'd'))), 1000, c)); },
       WENDRIL_ERROR_NOT_FOUND},
      {"teardown of 20 bytes", [](CallStatus* c) { wendril_fn_func_link_teardown(buf(str(std::string(20, 'l'))), c); },
       WENDRIL_ERROR_INVALID_ARGUMENT},
      {"request over a link the node does not have",
       [](CallStatus* c) {
         take(wendril_fn_func_link_request(buf(str(std::string(16, 'l'))), buf("/p"), buf(str("\xC0")), 10, c));
       },
       WENDRIL_ERROR_TRANSPORT},
  };
  for (const auto& c : cases) {
    Status st;
    c.call(&st);
    EXPECT_EQ(st.kind(), c.kind) << c.name << ": " << st.payload();
  }
}

TEST_F(CAbiMesh, TheDenyListLivesInTheStore) {
  const std::string identity(16, '\x11');
  Status s;
  wendril_fn_func_routing_blackhole_add(buf(str(identity)), buf(some(str("2030-01-01T00:00:00+02:00"))),
                                        buf(some(str("spam"))), &s);
  ASSERT_EQ(s.code(), 0) << s.payload();
  Decoded first(take(wendril_fn_func_routing_blackhole_list(&s)));
  ASSERT_EQ(first->length(), 1u);
  EXPECT_EQ(first->bytes(), std::vector<std::uint8_t>(16, 0x11));
  EXPECT_EQ(first->optional_string(), "2029-12-31T22:00:00+00:00");
  EXPECT_EQ(first->optional_string(), "spam");
  const std::string added_at = first->string();
  EXPECT_EQ(first->u64(), 0u);
  first->finish();

  // A revision replaces until and reason, and keeps when the rule was added.
  wendril_fn_func_routing_blackhole_add(buf(str(identity)), buf(kNone), buf(kNone), &s);
  Decoded revised(take(wendril_fn_func_routing_blackhole_list(&s)));
  ASSERT_EQ(revised->length(), 1u);
  (void)revised->bytes();
  EXPECT_EQ(revised->optional_string(), std::nullopt);
  EXPECT_EQ(revised->optional_string(), std::nullopt);
  EXPECT_EQ(revised->string(), added_at);

  // Only the expired rule is pruned.
  wendril_fn_func_routing_blackhole_add(buf(str(std::string(16, '\x22'))), buf(some(str("2001-01-01T00:00:00Z"))),
                                        buf(kNone), &s);
  EXPECT_EQ(wendril_fn_func_routing_blackhole_prune_expired(&s), 1u);
  wendril_fn_func_routing_blackhole_remove(buf(str(identity)), &s);
  wendril_fn_func_routing_blackhole_remove(buf(str(identity)), &s);
  EXPECT_EQ(take(wendril_fn_func_routing_blackhole_list(&s)), be32(0));
  ASSERT_EQ(s.code(), 0) << s.payload();

  const std::vector<std::pair<const char*, std::function<void(CallStatus*)>>> refused = {
      {"empty hash with a bad time",
       [](CallStatus* c) {
         wendril_fn_func_routing_blackhole_add(buf(str("")), buf(some(str("soon"))), buf(kNone), c);
       }},
      {"15-byte hash",
       [](CallStatus* c) {
         wendril_fn_func_routing_blackhole_add(buf(str(std::string(15, 'x'))), buf(kNone), buf(kNone), c);
       }},
      {"time that is not RFC 3339",
       [](CallStatus* c) {
         wendril_fn_func_routing_blackhole_add(buf(str(std::string(16, 'x'))), buf(some(str("tomorrow"))), buf(kNone),
                                               c);
       }},
      {"removal of an empty hash", [](CallStatus* c) { wendril_fn_func_routing_blackhole_remove(buf(str("")), c); }},
  };
  for (const auto& [name, call] : refused) {
    Status st;
    call(&st);
    EXPECT_EQ(st.kind(), WENDRIL_ERROR_INVALID_ARGUMENT) << name << ": " << st.payload();
  }
}

TEST_F(CAbiMesh, InterfacesAreReportedAsTheNodeRunsThem) {
  Status s;
  Decoded listed(take(wendril_fn_func_transport_list(&s)));
  ASSERT_EQ(listed->length(), 1u);
  EXPECT_EQ(listed->u64(), 0u);
  EXPECT_EQ(listed->string(), "telvane");

  const auto spec = mesh_->interface_spec_by_id(0);
  ASSERT_TRUE(spec);
  Decoded stats(take(wendril_fn_func_transport_stats(buf(std::string(8, '\0') + str("http")), &s)));
  EXPECT_EQ(stats->string(), spec->name);
  EXPECT_EQ(stats->string(), "TCPServerInterface");
  // The server's traffic runs over its connections' interfaces: unknown,
  // not an online interface that moved nothing.
  EXPECT_EQ(stats->string(), "unknown");
  EXPECT_FALSE(stats->boolean());
  Decoded beyond(take(wendril_fn_func_transport_stats(buf(std::string(7, '\0') + "\x09" + str("telvane")), &s)));
  EXPECT_EQ(beyond->string(), "telvane");
  EXPECT_EQ(beyond->string(), "telvane");
  EXPECT_EQ(beyond->string(), "unknown");
  EXPECT_FALSE(beyond->boolean());
  EXPECT_EQ(s.code(), 0) << s.payload();
}

}  // namespace
