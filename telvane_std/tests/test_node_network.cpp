// Whole nodes over the simulated mesh: links established through transport
// nodes, data, requests, resources and channel messages across hops (also
// with loss), and the expiry of links.
#include <gtest/gtest.h>

#include "crypto/sha.hpp"
#include "sim_node_network.hpp"

namespace test_node_network {

using namespace sim_node_network;
using telvane_core::node::LinkCloseReason;

// Initiator - transport - transport - responder: three links, two relays.
struct Line {
  NodeNetwork net;
  std::size_t initiator = 0;
  std::size_t responder = 0;
  DestinationHash service;

  // The order of these calls is part of the contract: the nodes get the numbers 0 to 3 along the
  // line, and tests below name the relays as 1 and 2, or as initiator + 1 and + 2. Adding a node
  // in between would shift them.
  explicit Line(std::uint64_t seed, double loss = 0.0, std::uint64_t delay_ms = 20) : net(seed) {
    initiator = net.add_node(false);
    const std::size_t relay_a = net.add_node(true);
    const std::size_t relay_b = net.add_node(true);
    responder = net.add_node(false);
    net.connect(initiator, relay_a, delay_ms, loss);
    net.connect(relay_a, relay_b, delay_ms, loss);
    net.connect(relay_b, responder, delay_ms, loss);
    service = net.add_destination(responder, "service");
  }

  // Announces until the initiator has a path (announces can be lost too).
  bool learn_path() {
    // Each attempt makes a new announce and gives it ten simulated seconds, so the search gives up
    // after at most 20 × 10 s = 200 s. Nothing can be opened before this succeeds, since the
    // initiator knows the service only from its announce.
    for (int attempt = 0; attempt < 20; ++attempt) {
      net.announce(responder, service);
      if (net.run_until_true([&] { return net.node(initiator).storage().get_path(service) != nullptr; }, 10'000)) {
        return true;
      }
    }
    return false;
  }

  // Reads the events node i has recorded so far, so it stays true once the link came up, even if
  // that link closes later.
  bool established(std::size_t i, const LinkId& link) {
    for (const auto& e : net.events_of<node_event::LinkEstablished>(i)) {
      if (e.link_id == link) return true;
    }
    return false;
  }

  // Opens a link and waits until both ends report it established.
  std::optional<LinkId> open_link(std::uint64_t limit_ms = 120'000) {
    // No path and no link in time both end as nullopt, so callers must check the result before
    // they dereference it.
    if (!learn_path()) return std::nullopt;
    const LinkId link = net.open_link(initiator, service);
    // Both ends are awaited because they finish at different moments: the responder still needs a
    // packet from the initiator after its own proof went out. A test that sent from the responder
    // earlier could find its link not yet up.
    if (!net.run_until_true([&] { return established(initiator, link) && established(responder, link); }, limit_ms)) {
      return std::nullopt;
    }
    return link;
  }
};

// Fills n bytes that depend on their position, wrapping at 256. With seed 1, byte 0 is 1, byte 1
// is 8, and byte 256 is 1 + 1792 + 1 = 1794, which wraps to 2. Without the i >> 8 term the content
// would repeat every 256 bytes, and parts of a resource put together in the wrong order could go
// unnoticed.
Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
  return out;
}

// A MessagePack bin 8 value.
Bytes msgpack_bin(std::string_view text) {
  // Two bytes go before the text, the marker and a one-byte length, so the text may be at most 255
  // bytes long. "ping" becomes six bytes: C4 04 and the four letters.
  Bytes out(text.size() + 2);
  out[0] = 0xC4;
  out[1] = static_cast<std::uint8_t>(text.size());
  std::copy(text.begin(), text.end(), out.begin() + 2);
  return out;
}

TEST(NodeNetwork, LinkThroughTwoRelaysCarriesDataRequestsAndAResource) {
  Line line(1);
  auto link = line.open_link();
  ASSERT_TRUE(link);
  NodeNetwork& net = line.net;
  // The link goes through both relays: each holds a validated link-table entry.
  for (std::size_t relay : {std::size_t{1}, std::size_t{2}}) {
    const auto* entry = net.node(relay).storage().get_link_entry(*link);
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(entry->validated);
  }
  // Three wires lie between the ends, so the count is one more than the number of relays.
  EXPECT_EQ(net.node(line.initiator).links().at(*link).hops(), 3);

  // Data both ways.
  net.apply(line.initiator, *net.node(line.initiator).send_link_data(*link, pattern(100, 1), net.at()));
  // Applying a node's output only hands its frames to the mesh; they travel while simulated time
  // runs. Three hops of 20 ms take 60 ms, so a second is ample.
  net.run_for(1000);
  const auto at_responder = net.events_of<node_event::LinkDataReceived>(line.responder);
  ASSERT_EQ(at_responder.size(), 1u);
  EXPECT_EQ(at_responder[0].data, pattern(100, 1));
  net.apply(line.responder, *net.node(line.responder).send_link_data(*link, pattern(50, 2), net.at()));
  net.run_for(1000);
  const auto at_initiator = net.events_of<node_event::LinkDataReceived>(line.initiator);
  ASSERT_EQ(at_initiator.size(), 1u);
  EXPECT_EQ(at_initiator[0].data, pattern(50, 2));

  // A request answered by the responder's application.
  net.node(line.responder)
      .register_request_handler({"/echo", {telvane_core::node::RequestPolicy::Kind::AllowAll, {}}, line.service});
  // The request's data is still in its MessagePack encoding, so returning it unchanged makes a
  // valid response value, and the initiator can compare it with the encoded question byte for
  // byte.
  net.host(line.responder).respond = [](const node_event::RequestReceived& request) {
    return std::optional<Bytes>(request.data);
  };
  const Bytes question = msgpack_bin("ping");
  auto sent = net.node(line.initiator).send_request(*link, "/echo", ByteView(question), std::nullopt, net.at());
  ASSERT_TRUE(sent);
  const auto request_id = sent->request_id;
  net.apply(line.initiator, std::move(sent->output));
  net.run_for(2000);
  const auto requests = net.events_of<node_event::RequestReceived>(line.responder);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/echo");
  EXPECT_EQ(requests[0].request_id, request_id);
  const auto responses = net.events_of<node_event::ResponseReceived>(line.initiator);
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].request_id, request_id);
  EXPECT_EQ(responses[0].response_data, question);
  // The response must also clear the request from the pending table, or it would later be reported
  // as timed out.
  EXPECT_TRUE(net.node(line.initiator).pending_requests().empty());

  // A resource of many parts.
  const Bytes data = pattern(60'000, 3);
  auto advertised = net.node(line.initiator).advertise_resource(*link, data, std::nullopt, false, net.at());
  ASSERT_TRUE(advertised);
  net.apply(line.initiator, std::move(advertised->output));
  // The sender completes only on the receiver's proof, so once this holds the responder's own
  // completion is already recorded and can be checked without more waiting.
  ASSERT_TRUE(net.run_until_true([&] { return !net.events_of<node_event::ResourceCompleted>(line.initiator).empty(); },
                                 120'000));
  const auto received = net.events_of<node_event::ResourceCompleted>(line.responder);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].data, data);
  EXPECT_FALSE(received[0].is_sender);
  EXPECT_EQ(received[0].resource_hash, advertised->resource_hash);
  EXPECT_TRUE(net.events_of<node_event::ResourceFailed>(line.initiator).empty());
  EXPECT_TRUE(net.events_of<node_event::ResourceFailed>(line.responder).empty());
}

bool closed_with(const std::vector<node_event::LinkClosed>& closed, const LinkId& link, LinkCloseReason reason) {
  return std::any_of(closed.begin(), closed.end(),
                     [&](const node_event::LinkClosed& c) { return c.link_id == link && c.reason == reason; });
}

TEST(NodeNetwork, ResourceAndChannelAcrossThreeLossyHops) {
  // A tenth of the frames is lost on each wire, so a frame sent once gets across all three with a
  // chance of 0.9³, about 0.73, and there and back with about 0.53. Nearly every exchange here
  // leans on some retry, hence the longer limits.
  Line line(7, 0.10);
  auto link = line.open_link(300'000);
  ASSERT_TRUE(link);
  NodeNetwork& net = line.net;

  const Bytes data = pattern(40'000, 9);
  auto advertised = net.node(line.initiator).advertise_resource(*link, data, std::nullopt, true, net.at());
  ASSERT_TRUE(advertised);
  net.apply(line.initiator, std::move(advertised->output));
  ASSERT_TRUE(net.run_until_true([&] { return !net.events_of<node_event::ResourceCompleted>(line.responder).empty(); },
                                 600'000));
  EXPECT_EQ(net.events_of<node_event::ResourceCompleted>(line.responder)[0].data, data);

  // Channel messages, sent as fast as the window lets them go.
  constexpr std::uint16_t kMessages = 30;
  // Kept outside the lambda, which is called again and again: each call goes on from the message
  // where the last one was refused.
  std::uint16_t sent = 0;
  ASSERT_TRUE(net.run_until_true(
      [&] {
        while (sent < kMessages) {
          const Bytes body = pattern(40 + sent, static_cast<std::uint8_t>(sent));
          auto queued = net.node(line.initiator).send_message(*link, 7, body, net.at());
          // A refusal here means the window is full, not that the test failed. The loop stops,
          // time moves on, proofs free the window, and the next call tries the same message again.
          if (!queued) break;
          // Sequence numbers start at 0 on a new channel, and a refused send must not use one up,
          // or this would drift from the count.
          EXPECT_EQ(queued->sequence, sent);
          net.apply(line.initiator, std::move(queued->output));
          ++sent;
        }
        // Equality also guards the indexing below, which reads exactly kMessages entries.
        return net.events_of<node_event::MessageReceived>(line.responder).size() == kMessages;
      },
      600'000));
  const auto messages = net.events_of<node_event::MessageReceived>(line.responder);
  for (std::uint16_t i = 0; i < kMessages; ++i) {
    EXPECT_EQ(messages[i].sequence, i);
    EXPECT_EQ(messages[i].msgtype, 7);
    EXPECT_EQ(messages[i].data, pattern(40 + i, static_cast<std::uint8_t>(i)));
  }
  // Every message is proved back in the end, and the link survived.
  EXPECT_TRUE(net.run_until_true(
      [&] { return net.node(line.initiator).find_link(*link)->channel()->tx_ring().empty(); }, 300'000));
  // Without a lost frame the run would say nothing about recovery.
  EXPECT_GT(net.frames_lost(), 0u);
  EXPECT_TRUE(net.events_of<node_event::LinkClosed>(line.initiator).empty());
}

TEST(NodeNetwork, SentMessagesAreNotRetransmittedWithoutLoss) {
  Line line(3);
  auto link = line.open_link();
  ASSERT_TRUE(link);
  NodeNetwork& net = line.net;
  auto queued = net.node(line.initiator).send_message(*link, 1, pattern(10, 1), net.at());
  ASSERT_TRUE(queued);
  net.apply(line.initiator, std::move(queued->output));
  // A minute leaves a retransmission timer plenty of time to fire wrongly after the proof came.
  net.run_for(60'000);
  EXPECT_EQ(net.events_of<node_event::MessageReceived>(line.responder).size(), 1u);
  EXPECT_EQ(net.events_of<node_event::LinkDeliveryConfirmed>(line.initiator).size(), 1u);
  EXPECT_TRUE(net.events_of<node_event::ChannelRetransmit>(line.initiator).empty());
}

TEST(NodeNetwork, IdleLinkStaysUpOnKeepalives) {
  Line line(4);
  auto link = line.open_link();
  ASSERT_TRUE(link);
  // Twenty minutes idle: many keepalive rounds (every keepalive is the same
  // frame), past the relays' fifteen-minute link-table age limit, which the
  // keepalives passing through keep renewing.
  line.net.run_for(1'200'000);
  // Of the 1200 idle seconds more than 1000 must have passed at the last keepalive, which shows
  // that they were still being sent near the end and not just at the start.
  EXPECT_GT(line.net.node(line.initiator).links().at(*link).last_keepalive_s(),
            *line.net.node(line.initiator).links().at(*link).established_at_s() + 1000);
  for (std::size_t relay : {line.initiator + 1, line.initiator + 2}) {
    EXPECT_NE(line.net.node(relay).storage().get_link_entry(*link), nullptr) << relay;
  }
  EXPECT_TRUE(line.net.events_of<node_event::LinkStale>(line.initiator).empty());
  EXPECT_TRUE(line.net.events_of<node_event::LinkStale>(line.responder).empty());
  EXPECT_TRUE(line.net.node(line.initiator).links().contains(*link));
}

TEST(NodeNetwork, CutLinkGoesStaleThenClosesOnBothEnds) {
  Line line(5);
  auto link = line.open_link();
  ASSERT_TRUE(link);
  NodeNetwork& net = line.net;
  // The line has no second way round, so with one wire down neither end hears the other. No close
  // packet can cross either: each must find the link stale by its own timers.
  net.set_link_up(1, false);
  ASSERT_TRUE(net.run_until_true(
      [&] {
        return closed_with(net.events_of<node_event::LinkClosed>(line.initiator), *link, LinkCloseReason::Stale) &&
               closed_with(net.events_of<node_event::LinkClosed>(line.responder), *link, LinkCloseReason::Stale);
      },
      3'600'000, 1000));
  EXPECT_EQ(net.events_of<node_event::LinkStale>(line.initiator).size(), 1u);
  EXPECT_EQ(net.events_of<node_event::LinkStale>(line.responder).size(), 1u);
  EXPECT_TRUE(net.node(line.initiator).links().empty());
  EXPECT_TRUE(net.node(line.responder).links().empty());
  // A link id no longer ends at either node.
  EXPECT_FALSE(net.node(line.responder).transport().is_local_destination(DestinationHash(link->bytes)));
}

TEST(NodeNetwork, LinkNeverAcceptedExpiresOnBothEnds) {
  Line line(6);
  NodeNetwork& net = line.net;
  // Must be set before the request arrives. The responder then holds the link without proving it,
  // and nothing but a time-out can end it.
  net.host(line.responder).accept_links = false;
  ASSERT_TRUE(line.learn_path());
  const LinkId link = net.open_link(line.initiator, line.service);
  net.run_for(5000);
  ASSERT_EQ(net.events_of<node_event::LinkRequest>(line.responder).size(), 1u);
  // A request nobody accepted still takes an entry in the table, the one that the time-out has to
  // remove.
  ASSERT_TRUE(net.node(line.responder).links().contains(link));
  ASSERT_TRUE(net.run_until_true(
      [&] {
        return closed_with(net.events_of<node_event::LinkClosed>(line.responder), link, LinkCloseReason::Timeout) &&
               closed_with(net.events_of<node_event::LinkClosed>(line.initiator), link, LinkCloseReason::Timeout);
      },
      600'000, 1000));
  EXPECT_TRUE(net.node(line.responder).links().empty());
  EXPECT_TRUE(net.node(line.initiator).links().empty());
}

TEST(NodeNetwork, LinkTableIsBounded) {
  NodeNetwork net(8);
  NodeConfig small = NodeNetwork::default_config(false);
  small.max_links = 2;
  const std::size_t client = net.add_node(false);
  const std::size_t server = net.add_node(small);
  net.connect(client, server);
  // Links left unaccepted stay pending, so this shows that the limit counts them too. Of five
  // requests two are held, and the other three raise no event for the application.
  net.host(server).accept_links = false;
  const DestinationHash service = net.add_destination(server, "bounded");
  net.announce(server, service);
  net.run_for(2000);
  for (int i = 0; i < 5; ++i) net.open_link(client, service);
  net.run_for(1000);
  EXPECT_EQ(net.node(server).links().size(), 2u);
  EXPECT_EQ(net.events_of<node_event::LinkRequest>(server).size(), 2u);
}

TEST(NodeNetwork, LinkClosedByTheApplicationEndsBothSides) {
  Line line(9);
  auto link = line.open_link();
  ASSERT_TRUE(link);
  NodeNetwork& net = line.net;
  // The closing side records Normal, while the other learns of it from the close packet and
  // records PeerClosed, so the output has to be applied for the far end to follow.
  net.apply(line.initiator, *net.node(line.initiator).close_link(*link, net.at()));
  net.run_for(2000);
  EXPECT_TRUE(closed_with(net.events_of<node_event::LinkClosed>(line.initiator), *link, LinkCloseReason::Normal));
  EXPECT_TRUE(closed_with(net.events_of<node_event::LinkClosed>(line.responder), *link, LinkCloseReason::PeerClosed));
  EXPECT_TRUE(net.node(line.responder).links().empty());
}

// Frames that arrive together go through the node in one call, as the driver
// hands over what an interface delivered together: every node then sees and
// does what it does with one call per frame (the resource's parts and the
// channel's messages reach the relays and the ends in bursts).
TEST(NodeNetwork, FramesHandledInBurstsGiveWhatOneCallEachGives) {
  struct Run {
    std::vector<std::vector<std::size_t>> event_kinds;  // per node, in order
    std::vector<Bytes> messages;
    Bytes resource;
    std::uint64_t frames = 0;
    std::uint64_t bursts = 0;
  };
  auto run = [](bool bursts) {
    Run out;
    // Both runs use the same seed and no loss, so the way frames are handed over is the only
    // difference between them.
    Line line(5);
    // Set before the link opens, so that announces and the handshake are handled in the same mode
    // as the traffic.
    line.net.deliver_in_bursts = bursts;
    NodeNetwork& net = line.net;
    const auto link = line.open_link();
    EXPECT_TRUE(link);
    // The lambda returns a Run, and gtest's ASSERT macros work only in functions returning void,
    // so failures are noted with EXPECT and followed by an explicit return.
    if (!link) return out;
    auto advertised =
        net.node(line.initiator).advertise_resource(*link, pattern(30'000, 4), std::nullopt, false, net.at());
    EXPECT_TRUE(advertised);
    if (!advertised) return out;
    net.apply(line.initiator, std::move(advertised->output));
    for (std::uint16_t i = 0; i < 5; ++i) {
      auto queued =
          net.node(line.initiator).send_message(*link, 3, pattern(20 + i, static_cast<std::uint8_t>(i)), net.at());
      if (queued) net.apply(line.initiator, std::move(queued->output));
    }
    // A fixed time, not a wait for completion, ends both runs at the same simulated moment;
    // otherwise their frame counts and event lists could differ merely by when they stopped.
    net.run_for(60'000);
    for (std::size_t i = 0; i < 4; ++i) {
      out.event_kinds.emplace_back();
      // Only the variant index is kept, so the comparison covers the kind and order of events at
      // each of the four nodes, not their contents.
      for (const auto& event : net.host(i).events) out.event_kinds.back().push_back(event.index());
    }
    for (const auto& m : net.events_of<node_event::MessageReceived>(line.responder)) out.messages.push_back(m.data);
    for (const auto& r : net.events_of<node_event::ResourceCompleted>(line.responder)) out.resource = r.data;
    out.frames = net.frames_delivered;
    out.bursts = net.bursts_delivered;
    return out;
  };
  const Run one_each = run(false);
  const Run bursts = run(true);
  EXPECT_GT(bursts.bursts, 0u);  // or the comparison proves nothing
  // Checked against the known content first, since two runs broken in the same way would still
  // equal each other.
  EXPECT_EQ(one_each.resource, pattern(30'000, 4));
  EXPECT_EQ(one_each.messages.size(), 5u);
  EXPECT_EQ(bursts.event_kinds, one_each.event_kinds);
  EXPECT_EQ(bursts.messages, one_each.messages);
  EXPECT_EQ(bursts.resource, one_each.resource);
  EXPECT_EQ(bursts.frames, one_each.frames);
}

}  // namespace test_node_network
