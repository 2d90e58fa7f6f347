#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daskor/directory/key_graph.hpp"

namespace directory_key_graph_test {

using namespace daskor::directory;
using common::json::to_text;

KeyRecord signed_by(std::string key_id, std::string scrub_key_id, common::UtcTime at) {
  KeyRecord r;
  r.key_id = std::move(key_id);
  r.pubkey_ed25519_base64 = "PK";
  r.algorithm = "hybrid";
  r.identity_type = "steward";
  r.identity_ref = "root";
  r.original_content_hash = "h";
  r.scrub_signature_classical = "sig";
  r.scrub_key_id = std::move(scrub_key_id);
  r.scrub_timestamp = at;
  r.daskor_row_hash = "rh";
  return r;
}

TEST(ProvenanceLink, FromKeyRecord) {
  const common::UtcTime t{1'735'787'045, 0};  // 2025-01-02T03:04:05Z
  struct LinkCase {
    KeyRecord record;
    std::string written;
  };
  KeyRecord with_pqc = signed_by("k1", "k0", common::UtcTime{t.seconds, 120'000'000});
  with_pqc.pubkey_ml_dsa_65_base64 = "ML";
  with_pqc.scrub_signature_pqc = "PQ";
  const std::vector<LinkCase> cases = {
      {signed_by("k0", "k0", t),
       R"({"key_id":"k0","pubkey_ed25519_base64":"PK","identity_type":"steward","identity_ref":"root",)"
       R"("original_content_hash":"h","scrub_signature_classical":"sig","scrub_key_id":"k0",)"
       R"("scrub_timestamp":"2025-01-02T03:04:05+00:00","is_self_signed":true})"},
      // Letter case makes another key.
      {signed_by("k0", "K0", t),
       R"({"key_id":"k0","pubkey_ed25519_base64":"PK","identity_type":"steward","identity_ref":"root",)"
       R"("original_content_hash":"h","scrub_signature_classical":"sig","scrub_key_id":"K0",)"
       R"("scrub_timestamp":"2025-01-02T03:04:05+00:00","is_self_signed":false})"},
      {with_pqc,
       R"({"key_id":"k1","pubkey_ed25519_base64":"PK","pubkey_ml_dsa_65_base64":"ML","identity_type":"steward",)"
       R"("identity_ref":"root","original_content_hash":"h","scrub_signature_classical":"sig",)"
       R"("scrub_signature_pqc":"PQ","scrub_key_id":"k0","scrub_timestamp":"2025-01-02T03:04:05.120+00:00",)"
       R"("is_self_signed":false})"},
      {signed_by("k2", "k1", common::UtcTime{t.seconds, 1}),
       R"({"key_id":"k2","pubkey_ed25519_base64":"PK","identity_type":"steward","identity_ref":"root",)"
       R"("original_content_hash":"h","scrub_signature_classical":"sig","scrub_key_id":"k1",)"
       R"("scrub_timestamp":"2025-01-02T03:04:05.000000001+00:00","is_self_signed":false})"},
  };
  for (const LinkCase& c : cases) EXPECT_EQ(to_text(key_chain_link_from_record(c.record)), c.written);

  ProvenanceChain chain{
      "k1", {key_chain_link_from_record(with_pqc), key_chain_link_from_record(signed_by("k0", "k0", t))}, true};
  const std::string written = to_text(chain);
  EXPECT_EQ(written.rfind(R"({"key_id":"k1","chain":[{"key_id":"k1",)", 0), 0u) << written;
  EXPECT_NE(written.find(R"("is_self_signed":true}],"terminates_at_steward_bootstrap":true})"), std::string::npos)
      << written;
}

TEST(TrustTopologyWrite, NodesAndEdges) {
  TrustTopology topology;
  topology.nodes = {{"k1", "agent", std::nullopt}, {"k2", "partner", "org-7"}};
  TopologyEdge in_force{
      "k1",        "k2", "vouches_for", "global", 1.0, DelegationKind::direct, common::UtcTime{1'740'823'200, 0},
      std::nullopt};
  TopologyEdge revoked = in_force;
  revoked.weight = 0.25;
  revoked.edge_type = DelegationKind::adversarial;
  revoked.revoked_at = common::UtcTime{1'740'823'260, 0};
  TopologyEdge not_finite = in_force;
  not_finite.weight = std::numeric_limits<double>::infinity();
  not_finite.edge_type = DelegationKind::delegated;
  topology.edges = {in_force, revoked, not_finite};
  EXPECT_EQ(
      to_text(topology),
      R"({"nodes":[{"key_id":"k1","identity_type":"agent"},{"key_id":"k2","identity_type":"partner","identity_ref":"org-7"}],)"
      R"("edges":[{"from_key":"k1","to_key":"k2","purpose":"vouches_for","scope":"global","weight":1.0,)"
      R"("edge_type":"direct","granted_at":"2025-03-01T10:00:00Z"},)"
      R"({"from_key":"k1","to_key":"k2","purpose":"vouches_for","scope":"global","weight":0.25,)"
      R"("edge_type":"adversarial","granted_at":"2025-03-01T10:00:00Z","revoked_at":"2025-03-01T10:01:00Z"},)"
      R"({"from_key":"k1","to_key":"k2","purpose":"vouches_for","scope":"global","weight":null,)"
      R"("edge_type":"delegated","granted_at":"2025-03-01T10:00:00Z"}]})");
  EXPECT_EQ(to_text(TrustTopology{}), R"({"nodes":[],"edges":[]})");
}

TEST(DelegationGraphWrite, EdgesDepthAndBound) {
  struct BoundCase {
    std::uint64_t requested;
    std::uint64_t used;
  };
  for (const BoundCase& c : {BoundCase{0, 0}, BoundCase{3, 3}, BoundCase{16, 16}, BoundCase{17, 16}, BoundCase{50, 16},
                             BoundCase{UINT64_MAX, 16}})
    EXPECT_EQ(DelegationGraph::for_walk("k1", c.requested).max_depth, c.used) << c.requested;

  DelegationGraph graph = DelegationGraph::for_walk("k1", 50);
  const common::UtcTime t{1'740'823'200, 0};
  graph.edges.push_back({"k1", "k2", "", t, {}, std::nullopt, 1});
  graph.edges.push_back({"k2",
                         "k3",
                         "billing",
                         t,
                         {"e1", "e2"},
                         WithdrawalEntry{"k2", common::UtcTime{t.seconds + 60, 0}, "recants"},
                         2});
  EXPECT_EQ(
      to_text(graph),
      R"({"root_key":"k1","max_depth":16,"edges":[)"
      R"({"from_key":"k1","to_key":"k2","scope":"","granted_at":"2025-03-01T10:00:00Z","evidence_refs":[],"depth":1},)"
      R"({"from_key":"k2","to_key":"k3","scope":"billing","granted_at":"2025-03-01T10:00:00Z",)"
      R"("evidence_refs":["e1","e2"],"withdrawn_by":{"key_id":"k2","withdrawn_at":"2025-03-01T10:01:00Z",)"
      R"("kind":"recants"},"depth":2}]})");
}

TEST(BytesAsBase64, PaddedStandardAlphabet) {
  struct Base64Case {
    std::vector<std::uint8_t> bytes;
    std::string text;
  };
  const std::vector<Base64Case> cases = {
      {{}, ""},
      {{0x66}, "Zg=="},
      {{0x66, 0x6f}, "Zm8="},
      {{0x66, 0x6f, 0x6f}, "Zm9v"},
      {{0xFB, 0xFF}, "+/8="},
      {std::vector<std::uint8_t>(16, 0), "AAAAAAAAAAAAAAAAAAAAAA=="},
  };
  for (const Base64Case& c : cases) EXPECT_EQ(serialize_bytes_as_base64(c.bytes), common::json::Value(c.text));
  const std::string thirty_two = serialize_bytes_as_base64(std::vector<std::uint8_t>(32, 0xAB)).as_string();
  EXPECT_EQ(thirty_two.size(), 44u);
  EXPECT_EQ(thirty_two.back(), '=');
  EXPECT_NE(thirty_two[42], '=');
}

TEST(BlackholeRecordWrite, ListingAndRowHashForm) {
  BlackholeRecord permanent;
  permanent.identity_hash = std::vector<std::uint8_t>(16, 0);
  permanent.added_at = common::UtcTime{1'740'823'200, 0};
  permanent.hits = -3;
  permanent.daskor_row_hash = "rh";
  EXPECT_EQ(
      to_text(permanent),
      R"({"identity_hash":"AAAAAAAAAAAAAAAAAAAAAA==","added_at":"2025-03-01T10:00:00Z","hits":-3,"daskor_row_hash":"rh"})");
  EXPECT_EQ(common::json::to_string(permanent.row_hash_form()),
            R"({"added_at":"2025-03-01T10:00:00Z","identity_hash":"AAAAAAAAAAAAAAAAAAAAAA=="})");

  BlackholeRecord revised = permanent;
  revised.identity_hash = {0xFB, 0xFF, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05,
                           0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d};
  revised.until = common::UtcTime{1'740'909'600, 0};
  revised.reason = "spam";
  revised.hits = 12;
  EXPECT_EQ(to_text(revised),
            R"({"identity_hash":"+/8AAQIDBAUGBwgJCgsMDQ==","until":"2025-03-02T10:00:00Z","reason":"spam",)"
            R"("added_at":"2025-03-01T10:00:00Z","hits":12,"daskor_row_hash":"rh"})");
  const common::json::Value form = revised.row_hash_form();
  EXPECT_EQ(form.as_object().size(), 4u);
  EXPECT_EQ(common::json::to_string(form),
            R"({"added_at":"2025-03-01T10:00:00Z","identity_hash":"+/8AAQIDBAUGBwgJCgsMDQ==",)"
            R"("reason":"spam","until":"2025-03-02T10:00:00Z"})");
  // Hits and the stored row hash are outside the form.
  BlackholeRecord counted = revised;
  counted.hits = 9000;
  counted.daskor_row_hash = "other";
  EXPECT_EQ(counted.row_hash_form(), form);

  EXPECT_EQ(to_text(std::vector<BlackholeRecord>{}), "[]");
  EXPECT_EQ(to_text(std::vector<BlackholeRecord>{permanent, revised}),
            "[" + to_text(permanent) + "," + to_text(revised) + "]");
  // The listing reads back (identity hash decoded from its base64).
  auto back = common::json::from_text<BlackholeRecord>(to_text(revised));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, revised);
}

}  // namespace directory_key_graph_test
