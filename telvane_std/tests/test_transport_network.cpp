// The transport in a simulated mesh: discovery, forwarding, proofs, links and
// expiry across several hops, with delays, losses and loops.
#include <cstdint>
#include <deque>
#include <vector>

#include <gtest/gtest.h>

#include "sim_network.hpp"

namespace test_transport_network {

using namespace sim_network;

// Shortest hop counts from `from` over the given edges.
std::vector<int> bfs(std::size_t n, const std::vector<std::pair<std::size_t, std::size_t>>& edges, std::size_t from) {
  std::vector<std::vector<std::size_t>> adj(n);
  for (auto [a, b] : edges) {
    adj[a].push_back(b);
    adj[b].push_back(a);
  }
  std::vector<int> dist(n, -1);
  std::deque<std::size_t> todo{from};
  dist[from] = 0;
  while (!todo.empty()) {
    std::size_t x = todo.front();
    todo.pop_front();
    for (std::size_t y : adj[x]) {
      if (dist[y] < 0) {
        dist[y] = dist[x] + 1;
        todo.push_back(y);
      }
    }
  }
  return dist;
}

Network chain(std::size_t n, std::uint64_t seed = 1) {
  Network net(seed);
  for (std::size_t i = 0; i < n; ++i) net.add_node();
  for (std::size_t i = 0; i + 1 < n; ++i) net.connect(i, i + 1);
  return net;
}

TEST(TransportNetwork, AnnounceTravelsTheWholeChainWithHopCounts) {
  Network net = chain(10);
  net.announce(0);
  net.run_for(10'000);
  const DestinationHash dest = net.destination_of(0);
  for (std::size_t i = 1; i < 10; ++i) {
    const auto* path = net.transport(i).storage().get_path(dest);
    ASSERT_NE(path, nullptr) << "node " << i;
    EXPECT_EQ(path->hops, i) << "node " << i;
    // Beyond the first hop the path names the relay it came through.
    EXPECT_EQ(path->next_hop.has_value(), i > 1) << "node " << i;
  }
  // Each relay sent the announce at most twice, and neighbours' rebroadcasts
  // ended the retries early for most.
  EXPECT_LE(net.transport(5).counters().packets_forwarded, 2u);
}

TEST(TransportNetwork, AnnouncesStopAtTheHopLimit) {
  TransportConfig config = Network::default_config();
  config.max_hops = 3;
  Network net(2, config);
  for (int i = 0; i < 7; ++i) net.add_node();
  for (std::size_t i = 0; i + 1 < 7; ++i) net.connect(i, i + 1);
  net.announce(0);
  net.run_for(20'000);
  // The relay three hops out still passes the announce on; the one four hops
  // out holds a path but does not relay it further.
  for (std::size_t i = 1; i < 7; ++i) {
    EXPECT_EQ(net.transport(i).storage().get_path(net.destination_of(0)) != nullptr, i <= 4) << "node " << i;
  }
  EXPECT_GT(net.transport(4).counters().packets_dropped, 0u);
}

TEST(TransportNetwork, MeshWithLoopsFindsShortestPathsToEveryDestination) {
  // A 4x4 grid with wrap-around rows: many loops, every node announces.
  Network net(7);
  const std::size_t side = 4;
  for (std::size_t i = 0; i < side * side; ++i) net.add_node();
  std::vector<std::pair<std::size_t, std::size_t>> edges;
  for (std::size_t r = 0; r < side; ++r) {
    for (std::size_t c = 0; c < side; ++c) {
      edges.emplace_back(r * side + c, r * side + (c + 1) % side);
      if (r + 1 < side) edges.emplace_back(r * side + c, (r + 1) * side + c);
    }
  }
  for (auto [a, b] : edges) net.connect(a, b, 5 + (a * 7 + b) % 20);
  std::vector<std::size_t> all;
  for (std::size_t i = 0; i < net.size(); ++i) {
    all.push_back(i);
    net.announce(i);
  }
  net.run_for(20'000);
  ASSERT_TRUE(net.all_have_paths(all));
  for (std::size_t a = 0; a < net.size(); ++a) {
    const auto dist = bfs(net.size(), edges, a);
    for (std::size_t i = 0; i < net.size(); ++i) {
      if (i == a) continue;
      EXPECT_EQ(net.transport(i).storage().get_path(net.destination_of(a))->hops, dist[i]) << a << " from " << i;
    }
  }
}

TEST(TransportNetwork, LossyDelayingLinksStillConvergeThroughRetriesAndPathRequests) {
  Network net(11);
  for (std::size_t i = 0; i < 12; ++i) net.add_node();
  const auto edges = random_geometric_graph(12, 0.45, 3);
  for (auto [a, b] : edges) net.connect(a, b, 20 + (a + b) % 40, 0.2);
  std::vector<std::size_t> announcers{0, 5, 11};
  for (std::size_t a : announcers) net.announce(a);
  net.run_for(30'000);
  // What the announces missed, path requests fill in.
  for (std::size_t i = 0; i < net.size(); ++i) {
    for (std::size_t a : announcers) {
      if (i != a && net.transport(i).storage().get_path(net.destination_of(a)) == nullptr) {
        net.request_path(i, net.destination_of(a));
      }
    }
  }
  net.run_for(30'000);
  for (std::size_t i = 0; i < net.size(); ++i) {
    for (std::size_t a : announcers) {
      if (i == a || net.transport(i).storage().get_path(net.destination_of(a)) != nullptr) continue;
      net.request_path(i, net.destination_of(a));
    }
  }
  net.run_for(30'000);
  EXPECT_TRUE(net.all_have_paths(announcers));
  EXPECT_GT(net.frames_lost(), 0u);
}

TEST(TransportNetwork, DataCrossesSeveralHopsAndItsProofComesBackOnTheReverseTable) {
  Network net = chain(6);
  net.announce(5);
  net.run_for(10'000);
  const Bytes payload{'h', 'e', 'l', 'l', 'o'};
  const Hash32 sent = net.send_data(0, net.destination_of(5), payload);
  ASSERT_TRUE(net.last_send());
  net.run_for(2'000);
  ASSERT_EQ(net.node(5).delivered.size(), 1u);
  EXPECT_EQ(net.node(5).delivered[0], payload);
  ASSERT_EQ(net.node(0).proved.size(), 1u);
  EXPECT_EQ(net.node(0).proved[0], sent);
  EXPECT_TRUE(net.node(0).rejected_proofs.empty());
  // Every relay forwarded the packet and its proof once, and the proof used
  // up the reverse entries on its way back.
  for (std::size_t i = 1; i < 5; ++i) {
    EXPECT_EQ(net.transport(i).storage().reverse_count(), 0u) << "relay " << i;
  }
}

TEST(TransportNetwork, ProofIsCheckedWithTheIdentityOfTheReceiptsDestination) {
  Network net = chain(3);
  net.announce(2);
  net.run_for(5'000);
  // Node 2 stops proving; a forged proof for node 0's receipt, signed by a
  // relay's own identity, must not validate.
  net.node(2).prove_all = false;
  const Hash32 sent = net.send_data(0, net.destination_of(2), Bytes{1, 2, 3});
  net.run_for(1'000);
  ASSERT_EQ(net.node(2).delivered.size(), 1u);
  auto forged = net.transport(1).identity().prove(sent);
  ASSERT_TRUE(forged);
  (void)net.transport(1).generate_proof(sent, net.destination_of(2), net.transport(1).identity(),
                                        net.transport(1)
                                            .storage()
                                            .get_reverse_entry(telvane_core::transport::detail::truncate(sent))
                                            ->received_interface);
  net.run_for(1'000);
  EXPECT_TRUE(net.node(0).proved.empty());
  EXPECT_EQ(net.node(0).rejected_proofs.size(), 1u);
}

TEST(TransportNetwork, LinkRequestIsForwardedAndTheLinkTableValidatedByTheProof) {
  Network net = chain(5);
  net.announce(4);
  net.run_for(10'000);
  const LinkId link = net.request_link(0, 4);
  ASSERT_TRUE(net.last_send());
  net.run_for(2'000);
  EXPECT_TRUE(net.node(0).links_established.contains(link));
  for (std::size_t i = 1; i < 4; ++i) {
    const auto* entry = net.transport(i).storage().get_link_entry(link);
    ASSERT_NE(entry, nullptr) << "relay " << i;
    EXPECT_TRUE(entry->validated) << "relay " << i;
    EXPECT_EQ(entry->taken_hops, i);
    EXPECT_EQ(entry->remaining_hops, 4 - i);
    EXPECT_TRUE(entry->peer_signing_key.has_value());
  }
  // Link traffic now follows the link table both ways.
  net.send_link_data(0, link, net.destination_of(4), Bytes{9, 9});
  net.run_for(1'000);
  ASSERT_EQ(net.node(4).link_data.size(), 1u);
  EXPECT_EQ(net.node(4).link_data[0], (Bytes{9, 9}));
}

TEST(TransportNetwork, ForgedLinkProofStopsAtTheFirstRelayAndTheEntryExpires) {
  Network net = chain(4);
  net.announce(3);
  net.run_for(10'000);
  net.forge_link_proofs = true;
  const std::uint64_t dropped_before = net.transport(2).counters().packets_dropped;
  const LinkId link = net.request_link(0, 3);
  net.run_for(2'000);
  EXPECT_FALSE(net.node(0).links_established.contains(link));
  EXPECT_EQ(net.transport(2).counters().packets_dropped, dropped_before + 1);
  ASSERT_NE(net.transport(2).storage().get_link_entry(link), nullptr);
  EXPECT_FALSE(net.transport(2).storage().get_link_entry(link)->validated);
  // Never validated, the entries go once the proof time-out has passed:
  // 6 s per hop on both sides plus 12 s.
  net.run_for(40'000);
  for (std::size_t i = 1; i < 3; ++i) EXPECT_EQ(net.transport(i).storage().get_link_entry(link), nullptr);
}

TEST(TransportNetwork, PathRequestIsAnsweredFromTheCacheAndByDiscovery) {
  Network net = chain(4);
  net.announce(3);
  net.run_for(10'000);
  // A newcomer joins at node 1; node 1 has the announce cached and answers
  // with a deferred path response.
  const std::size_t newcomer = net.add_node();
  net.connect(newcomer, 1);
  net.request_path(newcomer, net.destination_of(3));
  net.run_for(300);
  EXPECT_EQ(net.transport(newcomer).storage().get_path(net.destination_of(3)), nullptr);
  net.run_for(1'000);
  const auto* path = net.transport(newcomer).storage().get_path(net.destination_of(3));
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(path->hops, 3u);

  // A destination nobody has heard: node 0 asks, relays discover on its
  // behalf, the destination answers, and the answer comes back.
  Network quiet = chain(5, 3);
  quiet.request_path(0, quiet.destination_of(4));
  quiet.run_for(3'000);
  const auto* found = quiet.transport(0).storage().get_path(quiet.destination_of(4));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->hops, 4u);
  EXPECT_EQ(quiet.transport(1).storage().discovery_count(), 0u);
}

TEST(TransportNetwork, PathsExpireAndTheNodeIsTold) {
  TransportConfig config = Network::default_config();
  config.path_expiry_secs = 60;
  Network net(5, config);
  for (int i = 0; i < 3; ++i) net.add_node();
  net.connect(0, 1);
  net.connect(1, 2);
  net.announce(2);
  net.run_for(5'000);
  ASSERT_NE(net.transport(0).storage().get_path(net.destination_of(2)), nullptr);
  net.run_for(60'000);
  EXPECT_EQ(net.transport(0).storage().get_path(net.destination_of(2)), nullptr);
  ASSERT_EQ(net.node(0).paths_lost.size(), 1u);
  EXPECT_EQ(net.node(0).paths_lost[0], net.destination_of(2));
  // Traffic refreshes a path: a packet through node 1 renews node 1's path,
  // while node 0, which only sent, keeps the expiry of the announce.
  net.announce(2);
  net.run_for(45'000);
  net.send_data(0, net.destination_of(2), Bytes{1});
  ASSERT_TRUE(net.last_send());
  net.run_for(20'000);
  EXPECT_EQ(net.transport(0).storage().get_path(net.destination_of(2)), nullptr);
  EXPECT_NE(net.transport(1).storage().get_path(net.destination_of(2)), nullptr);
}

TEST(TransportNetwork, DuplicateFramesAreDroppedOnce) {
  Network net = chain(3);
  // A triangle: every broadcast reaches node 2 twice.
  net.connect(0, 2);
  net.announce(0);
  net.run_for(5'000);
  const auto& t2 = net.transport(2);
  // The second copies of the announce were replays (same random hash, no
  // fewer hops) or rate-limited repeats.
  EXPECT_GT(t2.counters().packets_dropped, 0u);
  EXPECT_EQ(t2.storage().get_path(net.destination_of(0))->hops, 1u);
  const std::uint64_t dropped = net.transport(1).counters().packets_dropped;
  net.request_path(2, net.destination_of(1));
  net.run_for(1'000);
  // Node 2's path request reached node 1 directly and through node 0; the
  // second copy was a duplicate.
  EXPECT_EQ(net.transport(1).counters().packets_dropped, dropped + 1);
}

}  // namespace test_transport_network
