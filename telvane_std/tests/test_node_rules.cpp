// The node's rules one at a time, between two directly joined nodes: packet
// delivery and its proofs, the request and response wire forms and policies,
// request limits and time-outs, announces and interface loss.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "common/log.hpp"
#include "sim_node_network.hpp"

namespace test_node_rules {

using namespace sim_node_network;
using telvane_core::Hash16;
using telvane_core::node::RequestPolicy;
namespace detail = telvane_core::node::detail;
namespace packet = telvane_core::packet;

struct Pair {
  NodeNetwork net{11};
  std::size_t client = net.add_node(false);
  std::size_t server = net.add_node(false);
  std::size_t wire;
  DestinationHash service = net.add_destination(server, "rules", destination::PROVE_ALL);

  std::uint64_t sends = 0;

  explicit Pair(std::uint64_t one_way_ms = 15) : wire(net.connect(client, server, one_way_ms)) {
    net.announce(server, service);
    net.run_for(1000);
  }

  LinkId link() {
    const LinkId id = net.open_link(client, service);
    net.run_for(2000);
    return id;
  }

  // A SINGLE data packet from the client to the service, with a receipt.
  Hash16 send_data(ByteView plaintext) {
    auto& node = net.node(client);
    SimRandom random(++sends);
    packet::Packet data;
    data.destination_hash = service;
    data.data = packet::PacketData::heap(*net.identity_of(service).encrypt(plaintext, random));
    const Bytes bytes = *data.pack();
    const auto hash = packet::Packet::hash(bytes);
    const Hash16 truncated = packet::Packet::truncated_hash(bytes);
    node.storage().insert_receipt(truncated, {hash, service, net.now(), 30'000, false});
    EXPECT_TRUE(node.transport().send_to_destination(service, bytes, net.now()));
    net.apply(client, node.process_transport_events(net.at()));
    return truncated;
  }
};

TEST(NodeRules, DeliveredPacketIsDecryptedAndItsProofCheckedAgainstTheDestination) {
  Pair pair;
  // The client learned the service's identity from its announce.
  ASSERT_EQ(pair.net.events_of<node_event::AnnounceReceived>(pair.client).size(), 1u);
  ASSERT_NE(pair.net.node(pair.client).storage().known_destination(pair.service), nullptr);
  const Bytes hello{'h', 'e', 'l', 'l', 'o'};
  const Hash16 first = pair.send_data(hello);
  pair.net.run_for(1000);
  const auto received = pair.net.events_of<node_event::PacketReceived>(pair.server);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].data, hello);
  const auto confirmed = pair.net.events_of<node_event::PacketDeliveryConfirmed>(pair.client);
  ASSERT_EQ(confirmed.size(), 1u);
  EXPECT_EQ(confirmed[0].packet_hash, first);
  EXPECT_TRUE(pair.net.node(pair.client).storage().get_receipt(first)->concluded);

  // A proof signed by anyone but the receipt's destination does not count.
  SimRandom random(4);
  pair.net.node(pair.client).storage().remember_destination(pair.service, Identity::generate(random));
  const Hash16 second = pair.send_data(hello);
  pair.net.run_for(1000);
  const auto failed = pair.net.events_of<node_event::DeliveryFailed>(pair.client);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].packet_hash, second);
  EXPECT_EQ(failed[0].error, telvane_core::node::DeliveryError::LinkFailed);
  EXPECT_FALSE(pair.net.node(pair.client).storage().get_receipt(second)->concluded);
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

TEST(NodeRules, RequestWireFormsAreParsedStrictly) {
  const Bytes time64{0xCB, 0x41, 0xD9, 0x5A, 0x9E, 0x6A, 0x00, 0x00, 0x00};
  const Bytes time32{0xCA, 0x4E, 0xCA, 0xD4, 0xF3};
  auto bin = [](std::size_t n) {
    Bytes out{0xC4, static_cast<std::uint8_t>(n)};
    out.resize(n + 2, 0x11);
    return out;
  };
  const Bytes nil{0xC0};
  const Bytes abc{0xC4, 0x03, 'a', 'b', 'c'};
  struct Case {
    const char* name;
    Bytes plaintext;
    std::optional<std::string_view> failure;
    std::optional<std::size_t> length;
    Bytes data;
  };
  const std::vector<Case> cases{
      {"nil data is empty", concat({{0x93}, time64, bin(16), nil}), std::nullopt, std::nullopt, {}},
      {"bin data is its encoding", concat({{0x93}, time64, bin(16), abc}), std::nullopt, std::nullopt, abc},
      {"float 32 time", concat({{0x93}, time32, bin(16), nil}), std::nullopt, std::nullopt, {}},
      {"four elements", concat({{0x94}, time64, bin(16), nil}), "Request: invalid array header"},
      {"array 16", concat({{0xDC, 0x00, 0x03}, time64, bin(16), nil}), "Request: invalid array header"},
      {"integer time", concat({{0x93, 0x05}, bin(16), nil}), "Request: invalid timestamp"},
      {"path hash 15", concat({{0x93}, time64, bin(15), nil}), "Request: path_hash wrong length", 15},
      {"path hash 17", concat({{0x93}, time64, bin(17), nil}), "Request: path_hash wrong length", 17},
      {"no data", concat({{0x93}, time64, bin(16)}), "Request: invalid data value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = detail::parse_request(c.plaintext);
    if (c.failure) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().message, *c.failure);
      EXPECT_EQ(parsed.error().length, c.length);
    } else {
      ASSERT_TRUE(parsed);
      EXPECT_EQ(parsed->data, c.data);
    }
  }
  EXPECT_EQ(detail::encode_request(1.0, Hash16{}, std::nullopt).size(), 29u);
  auto response = detail::parse_response(detail::encode_response(Hash16{}, std::nullopt));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->data, nil);  // a response passes nil on as encoded
}

TEST(NodeRules, RequestsFollowTheHandlersPolicyAndDestination) {
  Pair pair;
  const LinkId link = pair.link();
  auto& server = pair.net.node(pair.server);
  server.register_request_handler({"/open", {RequestPolicy::Kind::AllowAll, {}}, pair.service});
  server.register_request_handler({"/none", {RequestPolicy::Kind::AllowNone, {}}, pair.service});
  server.register_request_handler({"/listed", {RequestPolicy::Kind::AllowList, {Hash16{}}}, pair.service});
  server.register_request_handler({"/elsewhere", {RequestPolicy::Kind::AllowAll, {}}, DestinationHash{}});
  for (const char* path : {"/open", "/none", "/listed", "/elsewhere", "/missing"}) {
    auto sent = pair.net.node(pair.client).send_request(link, path, std::nullopt, std::nullopt, pair.net.at());
    ASSERT_TRUE(sent);
    pair.net.apply(pair.client, std::move(sent->output));
  }
  pair.net.run_for(1000);
  const auto requests = pair.net.events_of<node_event::RequestReceived>(pair.server);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/open");
  EXPECT_TRUE(requests[0].data.empty());
}

TEST(NodeRules, ChannelDeliversInOrderAndProvesWhatItDelivers) {
  Pair pair;
  const LinkId link = pair.link();
  auto& client = pair.net.node(pair.client);
  auto& server = pair.net.node(pair.server);
  SimRandom random(8);
  // Frames as the client's link builds them, handed to the server directly.
  auto channel_frame = [&](std::uint16_t seq) {
    const Bytes body{static_cast<std::uint8_t>(seq)};
    return *client.find_link(link)->build_packet(telvane_core::link::pack_channel_envelope(3, seq, body),
                                                 packet::PacketContext::Channel, random);
  };
  const InterfaceId server_iface = 2;
  auto deliver = [&](std::uint16_t seq) {
    return server.handle_packet(server_iface, channel_frame(seq), pair.net.at());
  };
  auto sequences = [](const NodeOutput& output) {
    std::vector<std::uint16_t> out;
    for (const auto& ev : output.events) {
      if (const auto* m = std::get_if<node_event::MessageReceived>(&ev)) out.push_back(m->sequence);
    }
    return out;
  };
  auto first = deliver(0);
  EXPECT_EQ(sequences(first), std::vector<std::uint16_t>{0});
  EXPECT_EQ(first.actions.size(), 1u);  // its proof
  auto ahead = deliver(2);
  EXPECT_TRUE(sequences(ahead).empty());
  EXPECT_TRUE(ahead.actions.empty());
  auto gap = deliver(1);
  EXPECT_EQ(sequences(gap), (std::vector<std::uint16_t>{1, 2}));
  EXPECT_EQ(gap.actions.size(), 2u);
  auto repeated = deliver(1);
  EXPECT_TRUE(sequences(repeated).empty());
  EXPECT_EQ(repeated.actions.size(), 1u);  // proved again, so the sender stops

  common::log::ScopedCapture capture("warn");
  EXPECT_TRUE(deliver(3 + 600).actions.empty());
  EXPECT_TRUE(deliver(3 + 601).actions.empty());
  EXPECT_EQ(capture.count(common::log::Level::Warn, "telvane_core::node::link_management"), 1u);
  EXPECT_TRUE(capture.contains(common::log::Level::Warn, "telvane_core::node::link_management", "rx_ring full — 1 "));
}

TEST(NodeRules, AllowListAdmitsAnIdentifiedPeer) {
  Pair pair;
  const LinkId link = pair.link();
  SimRandom random(6);
  const Identity member = Identity::generate(random);
  pair.net.node(pair.server)
      .register_request_handler({"/members", {RequestPolicy::Kind::AllowList, {member.hash()}}, pair.service});
  auto ask = [&] {
    auto sent = pair.net.node(pair.client).send_request(link, "/members", std::nullopt, std::nullopt, pair.net.at());
    ASSERT_TRUE(sent);
    pair.net.apply(pair.client, std::move(sent->output));
    pair.net.run_for(500);
  };
  ask();
  EXPECT_TRUE(pair.net.events_of<node_event::RequestReceived>(pair.server).empty());
  pair.net.apply(pair.client, *pair.net.node(pair.client).identify(link, member, pair.net.at()));
  pair.net.run_for(500);
  const auto identified = pair.net.events_of<node_event::LinkIdentified>(pair.server);
  ASSERT_EQ(identified.size(), 1u);
  EXPECT_EQ(identified[0].identity_hash, member.hash());
  ask();
  EXPECT_EQ(pair.net.events_of<node_event::RequestReceived>(pair.server).size(), 1u);
}

TEST(NodeRules, RequestLimitsAndTimeouts) {
  Pair pair;
  const LinkId link = pair.link();
  auto& client = pair.net.node(pair.client);
  // 28 bytes of envelope around the data: 403 data bytes fill the 431-byte MDU.
  auto value_of = [](std::size_t total) {
    Bytes value{0xC5, 0, 0};
    value[1] = static_cast<std::uint8_t>((total - 3) >> 8);
    value[2] = static_cast<std::uint8_t>(total - 3);
    value.resize(total, 0x22);
    return value;
  };
  const Bytes fits = value_of(431 - 28);
  const Bytes too_big = value_of(432 - 28);
  EXPECT_TRUE(client.send_request(link, "/x", ByteView(fits), std::chrono::milliseconds(5000), pair.net.at()));
  auto refused = client.send_request(link, "/x", ByteView(too_big), std::chrono::milliseconds(5000), pair.net.at());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), telvane_core::link::RequestErrorKind::PayloadTooLarge);
  EXPECT_EQ(
      client.send_request(LinkId{}, "/x", std::nullopt, std::chrono::milliseconds(5000), pair.net.at()).error().kind(),
      telvane_core::link::RequestErrorKind::LinkNotFound);
  ASSERT_EQ(client.pending_requests().size(), 1u);
  const std::uint64_t sent_at = pair.net.now();

  // Unanswered (no handler): the request times out after its 5000 ms, not at them.
  auto at_deadline = client.tick(at_ms(sent_at + 5000));
  EXPECT_EQ(client.pending_requests().size(), 1u);
  auto after = client.tick(at_ms(sent_at + 5001));
  EXPECT_TRUE(client.pending_requests().empty());
  ASSERT_EQ(after.events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<node_event::RequestTimedOut>(after.events[0]));
  (void)at_deadline;
}

TEST(NodeRules, ApplicationDecidesOnAdvertisedResources) {
  Pair pair;
  const LinkId link = pair.link();
  auto& server = pair.net.node(pair.server);
  server.set_resource_strategy(link, telvane_core::node::ResourceStrategy::AcceptApp);
  auto advertise = [&](std::uint8_t seed) {
    auto advertised =
        pair.net.node(pair.client).advertise_resource(link, Bytes(3000, seed), std::nullopt, false, pair.net.at());
    EXPECT_TRUE(advertised);
    pair.net.apply(pair.client, std::move(advertised->output));
    pair.net.run_for(500);
  };
  advertise(1);
  ASSERT_EQ(pair.net.events_of<node_event::ResourceAdvertised>(pair.server).size(), 1u);
  EXPECT_TRUE(pair.net.events_of<node_event::ResourceTransferStarted>(pair.server).empty());
  pair.net.apply(pair.server, *server.accept_resource(link, pair.net.at()));
  pair.net.run_for(5000);
  const auto completed = pair.net.events_of<node_event::ResourceCompleted>(pair.server);
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].data, Bytes(3000, 1));

  advertise(2);
  pair.net.apply(pair.server, *server.refuse_resource(link, pair.net.at()));
  pair.net.run_for(500);
  const auto failed = pair.net.events_of<node_event::ResourceFailed>(pair.client);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(failed[0].error.is<telvane_core::resource::resource_error::Cancelled>());
  EXPECT_EQ(server.accept_resource(link, pair.net.at()).error().kind(),
            telvane_core::resource::ResourceErrorKind::NoPendingResource);
}

// The sender advertises again while no request reached it, and gives up after
// a few seconds; the receiver's own time-out, on a responder that never sees
// an RTT below half a second, comes later. A lost first request must not
// lose the resource in either direction.
TEST(NodeRules, ResourceSurvivesALostFirstRequest) {
  struct Case {
    const char* name;
    bool initiator_sends;
  };
  for (const Case c : {Case{"initiator to responder", true}, Case{"responder to initiator", false}}) {
    SCOPED_TRACE(c.name);
    Pair pair;
    const LinkId link = pair.link();
    const std::size_t sender = c.initiator_sends ? pair.client : pair.server;
    const std::size_t receiver = c.initiator_sends ? pair.server : pair.client;
    int requests_lost = 0;
    pair.net.set_drop([&](std::size_t from, const Bytes& frame) {
      auto parsed = packet::Packet::unpack(frame);
      if (from != receiver || !parsed || parsed->context != packet::PacketContext::ResourceReq) return false;
      return requests_lost++ == 0;
    });
    const Bytes data(3000, 0x5A);
    auto advertised = pair.net.node(sender).advertise_resource(link, data, std::nullopt, false, pair.net.at());
    ASSERT_TRUE(advertised);
    pair.net.apply(sender, std::move(advertised->output));
    const bool completed = pair.net.run_until_true(
        [&] { return !pair.net.events_of<node_event::ResourceCompleted>(receiver).empty(); }, 30'000);
    EXPECT_GE(requests_lost, 1);
    ASSERT_TRUE(completed);
    EXPECT_EQ(pair.net.events_of<node_event::ResourceCompleted>(receiver)[0].data, data);
    EXPECT_TRUE(pair.net.events_of<node_event::ResourceFailed>(sender).empty());
    EXPECT_TRUE(pair.net.events_of<node_event::ResourceFailed>(receiver).empty());
  }
}

// Timers run on the monotonic time the entry points get: a wall clock set
// forward by weeks expires no path and no link, while announces sent after it
// carry the new wall time and ratchets age by it.
TEST(NodeRules, WallClockStepMovesOnlyWhatTheProtocolCarries) {
  Pair pair;
  const LinkId link = pair.link();
  ASSERT_FALSE(pair.net.events_of<node_event::LinkEstablished>(pair.client).empty());
  ASSERT_NE(pair.net.node(pair.client).storage().get_path(pair.service), nullptr);
  const std::size_t stale_before = pair.net.events_of<node_event::LinkStale>(pair.client).size();

  constexpr std::int64_t kFortyDaysMs = 40LL * 24 * 3600 * 1000;
  pair.net.step_wall_clock(kFortyDaysMs);
  pair.net.run_for(10'000);
  EXPECT_TRUE(pair.net.events_of<node_event::LinkClosed>(pair.client).empty());
  EXPECT_TRUE(pair.net.events_of<node_event::LinkClosed>(pair.server).empty());
  EXPECT_EQ(pair.net.events_of<node_event::LinkStale>(pair.client).size(), stale_before);
  EXPECT_TRUE(pair.net.events_of<node_event::PathLost>(pair.client).empty());
  ASSERT_NE(pair.net.node(pair.client).find_link(link), nullptr);
  EXPECT_EQ(pair.net.node(pair.client).find_link(link)->state(), telvane_core::link::LinkState::Active);

  const std::uint64_t announced_at_s = pair.net.wall_now() / 1000;
  pair.net.announce(pair.server, pair.service);
  pair.net.run_for(1000);
  const auto* path = pair.net.node(pair.client).storage().get_path(pair.service);
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(destination::latest_emission_time(path->random_blobs), announced_at_s);
}

TEST(NodeRules, ResourceAboveTheReceiversLimitIsNeverStarted) {
  NodeNetwork net(13);
  NodeConfig small = NodeNetwork::default_config(false);
  small.max_resource_size = 10'000;
  const std::size_t client = net.add_node(false);
  const std::size_t server = net.add_node(small);
  net.connect(client, server);
  const DestinationHash service = net.add_destination(server, "limit");
  net.announce(server, service);
  net.run_for(1000);
  const LinkId link = net.open_link(client, service);
  net.run_for(1000);
  SimRandom random(1);
  Bytes noise(20'000);
  random.fill(noise);
  auto advertised = net.node(client).advertise_resource(link, noise, std::nullopt, false, net.at());
  ASSERT_TRUE(advertised);
  net.apply(client, std::move(advertised->output));
  ASSERT_TRUE(net.run_until_true([&] { return !net.events_of<node_event::ResourceFailed>(client).empty(); }, 120'000));
  EXPECT_TRUE(net.events_of<node_event::ResourceTransferStarted>(server).empty());
  ASSERT_NE(net.node(server).find_link(link), nullptr);
  const telvane_core::resource::LinkResources* slots = net.node(server).link_resources(link);
  EXPECT_TRUE(slots == nullptr || slots->incoming() == nullptr);
  EXPECT_TRUE(net.events_of<node_event::ResourceFailed>(client)[0].is_sender);
}

TEST(NodeRules, AnnounceRefusals) {
  Pair pair;
  auto& server = pair.net.node(pair.server);
  EXPECT_EQ(server.announce(DestinationHash{}, std::nullopt, pair.net.at()).error().kind(),
            destination::AnnounceErrorKind::DestinationNotFound);
  SimRandom random(5);
  const std::array<std::string, 1> aspects{"out"};
  auto out = destination::Destination::create(Identity::generate(random), destination::Direction::Out,
                                              packet::DestinationType::Single, "rules", aspects);
  const DestinationHash out_hash = out->hash();
  server.register_destination(std::move(*out));
  EXPECT_EQ(server.announce(out_hash, std::nullopt, pair.net.at()).error().kind(),
            destination::AnnounceErrorKind::WrongDirection);
  // Too large for one packet: refused, and the cache keeps the last announce.
  const Bytes cached = *server.storage().get_cached_announce(pair.service);
  const Bytes app_data(400, 0x33);
  EXPECT_EQ(server.announce(pair.service, ByteView(app_data), pair.net.at()).error().kind(),
            destination::AnnounceErrorKind::PacketTooLarge);
  EXPECT_EQ(*server.storage().get_cached_announce(pair.service), cached);
}

TEST(NodeRules, PathRequestsAndReannouncesCarryFreshAnnounces) {
  Pair pair;
  auto& server = pair.net.node(pair.server);
  const Bytes first = *server.storage().get_cached_announce(pair.service);
  pair.net.apply(pair.client, pair.net.node(pair.client).request_path(pair.service, pair.net.at()));
  pair.net.run_for(2000);
  ASSERT_EQ(pair.net.events_of<node_event::PathRequestReceived>(pair.server).size(), 1u);
  const Bytes answered = *server.storage().get_cached_announce(pair.service);
  EXPECT_NE(answered, first);

  auto output = server.reannounce_on_interface(pair.net.at());
  ASSERT_EQ(output.actions.size(), 1u);
  const auto& broadcast = std::get<telvane_core::transport::action::Broadcast>(output.actions[0]);
  EXPECT_EQ(broadcast.data, *server.storage().get_cached_announce(pair.service));
  EXPECT_NE(broadcast.data, answered);
}

// Announced once with application data, a destination's every later
// announce carries the same data, whoever makes it: the node answering a
// path request, the node on an interface that came up, the application
// announcing without data. A peer hears the same from each.
TEST(NodeRules, EveryAnnounceOfADestinationCarriesTheApplicationDataItWasAnnouncedWith) {
  Pair pair;
  auto& server = pair.net.node(pair.server);
  const Bytes app_data{'a', 't', 't', 'e', 's', 't', 'e', 'd'};
  pair.net.run_for(1500);
  pair.net.apply(pair.server, *server.announce(pair.service, ByteView(app_data), pair.net.at()));
  pair.net.run_for(2000);
  // Too large: refused, and the data the destination was announced with stays.
  EXPECT_FALSE(server.announce(pair.service, ByteView(Bytes(400, 0x33)), pair.net.at()));
  struct Way {
    std::string name;
    std::function<void()> announce;
  };
  const std::vector<Way> ways{
      {"answer to a path request",
       [&] { pair.net.apply(pair.client, pair.net.node(pair.client).request_path(pair.service, pair.net.at())); }},
      {"re-announce on an interface that came up",
       [&] { pair.net.apply(pair.server, server.reannounce_on_interface(pair.net.at())); }},
      {"announce without application data", [&] { pair.net.announce(pair.server, pair.service); }},
  };
  auto last_heard = [&] {
    const auto heard = pair.net.events_of<node_event::AnnounceReceived>(pair.client);
    return heard.empty() ? std::optional<Bytes>() : std::optional<Bytes>(heard.back().announce.app_data);
  };
  EXPECT_EQ(last_heard(), app_data);
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    const std::size_t before = pair.net.events_of<node_event::AnnounceReceived>(pair.client).size();
    pair.net.run_for(1500);  // a later emission second: the peer takes it as news
    way.announce();
    pair.net.run_for(2000);
    EXPECT_GT(pair.net.events_of<node_event::AnnounceReceived>(pair.client).size(), before);
    EXPECT_EQ(last_heard(), app_data);
    auto cached = packet::Packet::unpack(*server.storage().get_cached_announce(pair.service));
    ASSERT_TRUE(cached);
    EXPECT_EQ(destination::parse_announce(*cached)->app_data, app_data);
  }
}

TEST(NodeRules, InterfaceDownReportsLostPathsThenTheInterface) {
  Pair pair;
  auto& client = pair.net.node(pair.client);
  ASSERT_NE(client.storage().get_path(pair.service), nullptr);
  const InterfaceId iface = client.storage().get_path(pair.service)->interface_index;
  common::log::ScopedCapture capture("debug");
  auto output = client.handle_interface_down(iface, pair.net.at());
  EXPECT_TRUE(capture.contains(common::log::Level::Debug, "telvane_core::node", "Interface if1 went down, removed 1"));
  EXPECT_TRUE(output.actions.empty());
  ASSERT_EQ(output.events.size(), 2u);
  EXPECT_EQ(std::get<node_event::PathLost>(output.events[0]).destination_hash, pair.service);
  EXPECT_EQ(std::get<node_event::InterfaceDown>(output.events[1]).interface_index, iface);
  EXPECT_EQ(client.storage().get_path(pair.service), nullptr);
  EXPECT_FALSE(client.transport().has_interface_name(iface));
}

// The links whose packets go by an interface close with it, each as the
// application's close does; another interface's links stay.
TEST(NodeRules, ClosingAnInterfacesLinksClosesEachOfThemOnlyThem) {
  Pair pair;
  const LinkId link = pair.link();
  auto& client = pair.net.node(pair.client);
  ASSERT_TRUE(client.links().contains(link));
  const InterfaceId iface = *client.links().at(link).attached_interface();
  auto untouched = client.close_links_on(iface + 1, pair.net.at());
  EXPECT_TRUE(untouched.events.empty());
  EXPECT_TRUE(client.links().contains(link));
  pair.net.apply(pair.client, client.close_links_on(iface, pair.net.at()));
  EXPECT_FALSE(client.links().contains(link));
  const auto closed = pair.net.events_of<node_event::LinkClosed>(pair.client);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].link_id, link);
  EXPECT_EQ(closed[0].reason, telvane_core::link::LinkCloseReason::Normal);
  pair.net.run_for(1000);  // its close packet reaches the other end
  EXPECT_FALSE(pair.net.node(pair.server).links().contains(link));
}

TEST(NodeRules, UnansweredLinkRequestIsSentThreeTimesThenThePathIsAskedFor) {
  Pair pair;
  pair.net.set_link_up(pair.wire, false);
  auto& client = pair.net.node(pair.client);
  const std::uint64_t start = pair.net.now();
  const LinkId link = pair.net.open_link(pair.client, pair.service);
  // One hop, two retries, 12 s each: still pending just after the third try.
  pair.net.run_until(start + 36'000);
  ASSERT_TRUE(client.links().contains(link));
  EXPECT_TRUE(pair.net.events_of<node_event::LinkClosed>(pair.client).empty());
  pair.net.run_until(start + 37'000);
  const auto closed = pair.net.events_of<node_event::LinkClosed>(pair.client);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].reason, telvane_core::node::LinkCloseReason::Timeout);
  EXPECT_TRUE(closed[0].is_initiator);
  // The path is presumed broken: dropped, and asked for again.
  EXPECT_EQ(client.storage().get_path(pair.service), nullptr);
  EXPECT_EQ(pair.net.events_of<node_event::PathLost>(pair.client).size(), 1u);
  EXPECT_TRUE(client.storage().last_path_request(pair.service));
  EXPECT_FALSE(client.transport().is_local_destination(DestinationHash(link.bytes)));
}

// A link request lost on the way, or the proof that answers it, costs an
// early copy of the request (two seconds after it, for one hop), not the
// twelve-second establishment time-out: the responder takes the copy, or
// answers a copy of a request it holds with its proof again.
TEST(NodeRules, ALostLinkRequestOrProofCostsAnEarlyCopyOfTheRequest) {
  struct Case {
    const char* name;
    bool from_client;
    packet::PacketType type;
  };
  for (const Case c : {Case{"link request", true, packet::PacketType::LinkRequest},
                       Case{"link proof", false, packet::PacketType::Proof}}) {
    SCOPED_TRACE(c.name);
    Pair pair;
    int seen = 0;  // of the kind; the first is lost
    pair.net.set_drop([&](std::size_t from, const Bytes& frame) {
      auto parsed = packet::Packet::unpack(frame);
      if (from != (c.from_client ? pair.client : pair.server) || !parsed || parsed->packet_type != c.type) return false;
      if (c.type == packet::PacketType::Proof && parsed->context != packet::PacketContext::Lrproof) return false;
      return seen++ == 0;
    });
    const std::uint64_t start = pair.net.now();
    const LinkId link = pair.net.open_link(pair.client, pair.service);
    ASSERT_TRUE(pair.net.run_until_true(
        [&] { return !pair.net.events_of<node_event::LinkEstablished>(pair.client).empty(); }, 20'000));
    EXPECT_EQ(seen, 2);  // the lost one and the one the copy brought
    EXPECT_EQ(pair.net.events_of<node_event::LinkEstablished>(pair.client)[0].link_id, link);
    const std::uint64_t took = pair.net.now() - start;
    EXPECT_GT(took, 2'000u);  // by the copy, not the first
    EXPECT_LT(took, 3'000u);
    // Timed from the copy its proof answers: a round trip on this wire, not the wait.
    EXPECT_LT(pair.net.node(pair.client).links().at(link).rtt_ms(), 500u);
  }
}

// Whether `frame` is a packet of `context` (and, given one, of `type`).
bool is_frame(const Bytes& frame, packet::PacketContext context,
              std::optional<packet::PacketType> type = std::nullopt) {
  auto parsed = packet::Packet::unpack(frame);
  return parsed && parsed->context == context && (!type || parsed->packet_type == *type);
}

bool is_resource_proof(const Bytes& frame) {
  return is_frame(frame, packet::PacketContext::ResourcePrf, packet::PacketType::Proof);
}

// The server took in these transfers whole, in this order, and no other.
struct TakenIn {
  telvane_core::resource::ResourceHash hash;
  const Bytes& data;
};
void expect_taken_in(const Pair& pair, std::initializer_list<TakenIn> expected) {
  const auto taken = pair.net.events_of<node_event::ResourceCompleted>(pair.server);
  ASSERT_EQ(taken.size(), expected.size());
  std::size_t i = 0;
  for (const TakenIn& e : expected) {
    EXPECT_EQ(taken[i].resource_hash, e.hash) << i;
    EXPECT_EQ(taken[i].data, e.data) << i;
    ++i;
  }
}

// The round-trip packet is the responder's last step of a link. Lost, the
// initiator's first transfer still goes at once: its advertisement,
// encrypted with the link key, establishes the responder's link (RTT
// unknown). Lost with that advertisement, the round-trip packet goes again
// before the advertisement's copy, a second on, and the link comes up by it.
TEST(NodeRules, ALostRoundTripPacketCostsTheFirstTransferAtMostItsAdvertisementsCopy) {
  struct Case {
    const char* name;
    bool advertisement_lost_too;
  };
  for (const Case c : {Case{"round-trip packet", false}, Case{"round-trip packet and advertisement", true}}) {
    SCOPED_TRACE(c.name);
    Pair pair;
    int rtt_packets = 0, advertisements = 0;
    pair.net.set_drop([&](std::size_t from, const Bytes& frame) {
      if (from != pair.client) return false;
      if (is_frame(frame, packet::PacketContext::Lrrtt)) return rtt_packets++ == 0;
      if (is_frame(frame, packet::PacketContext::ResourceAdv)) return c.advertisement_lost_too && advertisements++ == 0;
      return false;
    });
    const LinkId link = pair.link();
    auto& server = pair.net.node(pair.server);
    ASSERT_EQ(server.links().at(link).state(), telvane_core::link::LinkState::Handshake);
    const std::uint64_t start = pair.net.now();
    const Bytes data(3000, 0x3C);
    auto advertised = pair.net.node(pair.client).advertise_resource(link, data, std::nullopt, false, pair.net.at());
    ASSERT_TRUE(advertised);
    pair.net.apply(pair.client, std::move(advertised->output));
    ASSERT_TRUE(pair.net.run_until_true(
        [&] { return !pair.net.events_of<node_event::ResourceCompleted>(pair.server).empty(); }, 20'000));
    EXPECT_EQ(pair.net.events_of<node_event::ResourceCompleted>(pair.server)[0].data, data);
    const std::uint64_t took = pair.net.now() - start;
    ASSERT_EQ(pair.net.events_of<node_event::LinkEstablished>(pair.server).size(), 1u);
    EXPECT_EQ(server.links().at(link).state(), telvane_core::link::LinkState::Active);
    if (c.advertisement_lost_too) {
      EXPECT_EQ(rtt_packets, 2);            // the copy went before the advertisement's
      EXPECT_GT(took, 1'000u);              // 6 RTT + 1 s
      EXPECT_LT(took, 2'000u);
      EXPECT_TRUE(server.links().at(link).rtt_us().has_value());  // from the round-trip packet
    } else {
      EXPECT_EQ(rtt_packets, 1);
      EXPECT_LT(took, 500u);
      EXPECT_FALSE(server.links().at(link).rtt_us().has_value());  // established by the traffic
    }
    EXPECT_TRUE(pair.net.events_of<node_event::ResourceFailed>(pair.client).empty());
  }
}

// A proof that does not come is asked for early, three round trips and a
// second after the last part, and again, while the proof's wait of 3 RTT +
// 10 s runs; only when that wait runs out does the node count a retry
// (ResourceProofQueried with one time-out) and the transfer fails only
// after fifteen. A proof that comes late, inside the wait, completes it.
TEST(NodeRules, AProofIsAskedForEarlyAndWaitedForAsLongAsItsWait) {
  Pair pair;
  const LinkId link = pair.link();
  bool losing = true;
  pair.net.set_drop([&](std::size_t from, const Bytes& frame) {
    return losing && from == pair.server && is_resource_proof(frame);
  });
  auto advertised = pair.net.node(pair.client).advertise_resource(link, Bytes(3000, 7), std::nullopt, false,
                                                                  pair.net.at());
  ASSERT_TRUE(advertised);
  pair.net.apply(pair.client, std::move(advertised->output));
  ASSERT_TRUE(pair.net.run_until_true(
      [&] { return !pair.net.events_of<node_event::ResourceCompleted>(pair.server).empty(); }, 5'000));
  const std::uint64_t received = pair.net.now();
  pair.net.run_until(received + 9'000);
  auto queried = pair.net.events_of<node_event::ResourceProofQueried>(pair.client);
  ASSERT_GE(queried.size(), 3u);
  for (const auto& q : queried) EXPECT_EQ(q.waits_passed, 0u);  // early: no time-out counted
  pair.net.run_until(received + 11'000);
  queried = pair.net.events_of<node_event::ResourceProofQueried>(pair.client);
  ASSERT_FALSE(queried.empty());
  EXPECT_EQ(queried.back().waits_passed, 1u);  // the wait ran out
  EXPECT_TRUE(pair.net.events_of<node_event::ResourceFailed>(pair.client).empty());
  EXPECT_TRUE(pair.net.events_of<node_event::ResourceCompleted>(pair.client).empty());
  losing = false;  // the next query's answer comes
  ASSERT_TRUE(pair.net.run_until_true(
      [&] { return !pair.net.events_of<node_event::ResourceCompleted>(pair.client).empty(); }, 5'000));
  EXPECT_TRUE(pair.net.events_of<node_event::ResourceFailed>(pair.client).empty());
}

// A resource's advertisement lost goes again six round trips and a second
// after it, on the round trip its sender saw: the link's initiator timed it
// (30 ms on this wire), and the responder, told at least half a second,
// timed the initiator's round-trip packet after its proof and takes twice
// that. The responder's answer to a call whose advertisement is lost comes
// in under 1.5 s, not the 4 s that half a second would make it. A round
// trip shorter than the clock's millisecond (loopback) is one of a
// millisecond, never an unknown one taken as half a second.
TEST(NodeRules, ALostAdvertisementGoesAgainOnTheRoundTripItsSenderSaw) {
  struct Side {
    const char* name;
    bool responder;
    std::uint64_t one_way_ms;
    std::uint64_t copy_after;  // 6 × the round trip + 1 s
  };
  for (const Side& side : {Side{"initiator", false, 15, 6 * 30 + 1'000}, Side{"responder", true, 15, 6 * 60 + 1'000},
                           Side{"initiator, under a millisecond", false, 0, 6 * 1 + 1'000},
                           Side{"responder, under a millisecond", true, 0, 6 * 1 + 1'000}}) {
    SCOPED_TRACE(side.name);
    Pair pair(side.one_way_ms);
    const LinkId link = pair.link();
    const std::size_t sender = side.responder ? pair.server : pair.client;
    const std::size_t receiver = side.responder ? pair.client : pair.server;
    std::vector<std::uint64_t> advertised_at;
    pair.net.set_drop([&](std::size_t from, const Bytes& frame) {
      if (from != sender || !is_frame(frame, packet::PacketContext::ResourceAdv)) return false;
      advertised_at.push_back(pair.net.now());
      return advertised_at.size() == 1;  // the first goes astray
    });
    const Bytes data(300, 8);
    const std::uint64_t started = pair.net.now();
    auto advertised = pair.net.node(sender).advertise_resource(link, data, std::nullopt, false, pair.net.at());
    ASSERT_TRUE(advertised);
    pair.net.apply(sender, std::move(advertised->output));
    ASSERT_TRUE(pair.net.run_until_true(
        [&] { return !pair.net.events_of<node_event::ResourceCompleted>(receiver).empty(); }, 10'000));
    ASSERT_EQ(advertised_at.size(), 2u);
    EXPECT_EQ(advertised_at[0], started);
    EXPECT_EQ(advertised_at[1] - started, side.copy_after);
    EXPECT_EQ(pair.net.events_of<node_event::ResourceCompleted>(receiver)[0].data, data);
  }
}

// A responder whose round-trip packet was lost is established by the
// initiator's first packet under the link's key, and times the round trip
// it saw up to that packet (its proof, then the initiator's advertisement
// sent as the proof came: 30 ms on this wire). Its own advertisement lost
// goes again on twice that, as when the round-trip packet came, not on the
// half second an unknown round trip is taken for (4 s).
TEST(NodeRules, AResponderWhoseRoundTripPacketWasLostWaitsOnTheRoundTripItSawUpToTheInitiatorsFirstPacket) {
  Pair pair;
  int rtt_packets = 0;
  std::vector<std::uint64_t> advertised_at;  // the server's
  pair.net.set_drop([&](std::size_t from, const Bytes& frame) {
    if (from == pair.client) return is_frame(frame, packet::PacketContext::Lrrtt) && rtt_packets++ == 0;
    if (!is_frame(frame, packet::PacketContext::ResourceAdv)) return false;
    advertised_at.push_back(pair.net.now());
    return advertised_at.size() == 1;  // the first goes astray
  });
  const LinkId link = pair.net.open_link(pair.client, pair.service);
  ASSERT_TRUE(pair.net.run_until_true(
      [&] { return !pair.net.events_of<node_event::LinkEstablished>(pair.client).empty(); }, 5'000));
  const Bytes first(300, 1);
  auto sent = pair.net.node(pair.client).advertise_resource(link, first, std::nullopt, false, pair.net.at());
  ASSERT_TRUE(sent);
  pair.net.apply(pair.client, std::move(sent->output));
  ASSERT_TRUE(pair.net.run_until_true(
      [&] { return !pair.net.events_of<node_event::ResourceCompleted>(pair.server).empty(); }, 5'000));
  const auto& server_link = pair.net.node(pair.server).links().at(link);
  ASSERT_EQ(rtt_packets, 1);
  EXPECT_FALSE(server_link.rtt_us().has_value());  // established by the traffic
  ASSERT_TRUE(server_link.handshake_rtt_seen_ms().has_value());
  const std::uint64_t seen = *server_link.handshake_rtt_seen_ms();
  EXPECT_GE(seen, 30u);
  EXPECT_LT(seen, 100u);

  const Bytes answer(300, 2);
  const std::uint64_t started = pair.net.now();
  auto answered = pair.net.node(pair.server).advertise_resource(link, answer, std::nullopt, false, pair.net.at());
  ASSERT_TRUE(answered);
  pair.net.apply(pair.server, std::move(answered->output));
  auto answer_taken = [&] {
    const auto taken = pair.net.events_of<node_event::ResourceCompleted>(pair.client);
    return std::any_of(taken.begin(), taken.end(), [&](const auto& t) { return t.data == answer; });
  };
  ASSERT_TRUE(pair.net.run_until_true(answer_taken, 10'000));
  ASSERT_EQ(advertised_at.size(), 2u);
  EXPECT_EQ(advertised_at[0], started);
  EXPECT_EQ(advertised_at[1] - started, 6 * 2 * seen + 1'000);
}

// A receiver still taking a resource in answers the sender's query for the
// proof with its last request, so that query says it lacks a part; the
// sender gives the link to the next transfer (ResourceAskedInVain) only
// once three queries in a row went unanswered, the receiver having gone.
// The resource's only part is lost, then `lost` of the receiver's requests
// in a row (its own two time-outs, then its answers to the queries).
TEST(NodeRules, AResourceIsAskedForInVainOnlyOnceItsReceiverNoLongerAnswers) {
  using Release = telvane_core::node::Node::Release;
  namespace resource_error = telvane_core::resource::resource_error;
  // The resource's only part lost, then that many of the receiver's
  // requests for it in a row (its time-outs, or its answers to the
  // queries). Once the sender is told the proof was asked for in vain, it
  // releases the resource as the application does and advertises the next
  // one: the receiver, still taking the first in, gets its part all the
  // same and is never told it was cancelled, then takes the next. So too
  // when the resource is released as soon as its sender, having asked for
  // that, is told every part went out (`all_sent`: ResourceProgress at 1),
  // as a transfer whose end its text's answer tells is.
  for (const Release mode : {Release::asked_in_vain, Release::all_sent})
    for (int lost = 1; lost <= 8; ++lost) {
      SCOPED_TRACE(testing::Message() << (mode == Release::all_sent ? "all sent, " : "asked in vain, ") << lost);
      Pair pair;
      const LinkId link = pair.link();
      auto& client = pair.net.node(pair.client);
      int parts_to_lose = 1, requests_to_lose = lost;
      pair.net.set_drop([&](std::size_t from, const Bytes& frame) {
        if (from == pair.client && is_frame(frame, packet::PacketContext::Resource) && parts_to_lose > 0) {
          --parts_to_lose;
          return true;
        }
        if (from == pair.server && is_frame(frame, packet::PacketContext::ResourceReq) && parts_to_lose == 0 &&
            requests_to_lose > 0) {
          --requests_to_lose;
          return true;
        }
        return false;
      });
      const Bytes data(300, 5), next(200, 7);
      auto advertised = client.advertise_resource(link, data, std::nullopt, false, pair.net.at());
      ASSERT_TRUE(advertised);
      pair.net.apply(pair.client, std::move(advertised->output));
      bool released = false, asked_for_all_sent = false;
      std::vector<std::uint64_t> completed_at;  // when the server took each in
      auto told = [&] {
        if (mode == Release::asked_in_vain)
          return !pair.net.events_of<node_event::ResourceAskedInVain>(pair.client).empty();
        if (!asked_for_all_sent) {
          // Asked at once, its part still to go: refused, and told once it went.
          asked_for_all_sent = true;
          EXPECT_TRUE(client.release_outgoing_resource(link, advertised->resource_hash, pair.net.at(), mode)
                          .error()
                          .is<resource_error::InvalidRequest>());
        }
        for (const auto& progress : pair.net.events_of<node_event::ResourceProgress>(pair.client))
          if (progress.is_sender && progress.resource_hash == advertised->resource_hash && progress.progress >= 1.0f)
            return true;
        return false;
      };
      auto server_has = [&](std::size_t count) {
        if (!released && told()) {
          auto let_go = client.release_outgoing_resource(link, advertised->resource_hash, pair.net.at(), mode);
          EXPECT_TRUE(let_go);
          if (!let_go) return true;
          pair.net.apply(pair.client, std::move(*let_go));
          auto second = client.advertise_resource(link, next, std::nullopt, false, pair.net.at());
          EXPECT_TRUE(second);
          if (!second) return true;
          pair.net.apply(pair.client, std::move(second->output));
          released = true;
        }
        const std::size_t done = pair.net.events_of<node_event::ResourceCompleted>(pair.server).size();
        while (completed_at.size() < done) completed_at.push_back(pair.net.now());
        return done >= count;
      };
      ASSERT_TRUE(pair.net.run_until_true([&] { return server_has(1); }, 120'000));
      EXPECT_EQ(requests_to_lose, 0);
      if (mode == Release::all_sent) {
        EXPECT_TRUE(released);
      } else if (lost <= 4) {
        EXPECT_FALSE(released);
      }
      if (released) {
        ASSERT_TRUE(pair.net.run_until_true([&] { return server_has(2); }, 60'000));
      }
      const auto completed = pair.net.events_of<node_event::ResourceCompleted>(pair.server);
      ASSERT_EQ(completed.size(), released ? 2u : 1u);
      EXPECT_EQ(completed[0].data, data);
      if (released) {
        EXPECT_EQ(completed[1].data, next);
        // The next one's advertisement, ignored while the first still came
        // in, went again as the first one's proof came, not at its own
        // time-out (six round trips and a second).
        ASSERT_EQ(completed_at.size(), 2u);
        EXPECT_LT(completed_at[1] - completed_at[0], 1'000u);
      }
      for (const auto& failed : pair.net.events_of<node_event::ResourceFailed>(pair.server)) {
        EXPECT_FALSE(failed.error.is<resource_error::Cancelled>()) << "a receiver still taking it in was told to stop";
      }
      // The released one is served no longer once its proof came.
      ASSERT_TRUE(pair.net.run_until_true(
          [&] {
            return client.link_resources(link)->released().empty() &&
                   client.link_resources(link)->outgoing() == nullptr;
          },
          30'000));
    }
  // The receiver gone after its last request: nothing answers the queries.
  Pair pair;
  const LinkId link = pair.link();
  bool gone = false;
  pair.net.set_drop([&](std::size_t from, const Bytes& frame) {
    if (from != pair.server) return false;
    if (gone) return true;
    gone = is_frame(frame, packet::PacketContext::ResourceReq);  // this one still goes
    return false;
  });
  auto& client = pair.net.node(pair.client);
  auto advertised = client.advertise_resource(link, Bytes(300, 6), std::nullopt, false, pair.net.at());
  ASSERT_TRUE(advertised);
  pair.net.apply(pair.client, std::move(advertised->output));
  EXPECT_TRUE(client.release_outgoing_resource(link, advertised->resource_hash, pair.net.at(), Release::all_sent)
                  .error()
                  .is<resource_error::InvalidRequest>());  // no part went yet
  pair.net.run_for(300);  // its part went; no query yet
  for (Release why : {Release::asked_early, Release::asked_in_vain})
    EXPECT_TRUE(client.release_outgoing_resource(link, advertised->resource_hash, pair.net.at(), why)
                    .error()
                    .is<resource_error::InvalidRequest>());
  ASSERT_TRUE(pair.net.run_until_true(
      [&] { return !pair.net.events_of<node_event::ResourceProofQueried>(pair.client).empty(); }, 15'000));
  EXPECT_TRUE(client.release_outgoing_resource(link, advertised->resource_hash, pair.net.at(), Release::asked_in_vain)
                  .error()
                  .is<resource_error::InvalidRequest>());
  ASSERT_TRUE(pair.net.run_until_true(
      [&] { return !pair.net.events_of<node_event::ResourceAskedInVain>(pair.client).empty(); }, 15'000));
  EXPECT_GE(pair.net.events_of<node_event::ResourceProofQueried>(pair.client).size(), 3u);
  EXPECT_EQ(pair.net.events_of<node_event::ResourceAskedInVain>(pair.client).size(), 1u);
  pair.net.run_for(2'000);
  EXPECT_EQ(pair.net.events_of<node_event::ResourceAskedInVain>(pair.client).size(), 1u);  // told once
  auto released =
      client.release_outgoing_resource(link, advertised->resource_hash, pair.net.at(), Release::asked_in_vain);
  ASSERT_TRUE(released);
  EXPECT_EQ(client.link_resources(link)->outgoing(), nullptr);
  // Still served in case its receiver asks again, until it would have given
  // the resource up by its own time-outs, or the link closed: then it is
  // dropped.
  ASSERT_EQ(client.link_resources(link)->released().size(), 1u);
  ASSERT_TRUE(pair.net.run_until_true(
      [&] {
        const auto* slots = client.link_resources(link);
        return slots == nullptr || slots->released().empty();
      },
      300'000));
}

// A receiver whose part did not come asks for it again on the round trip
// it runs its wait on. The responder is told at least half a second by an
// initiator of this node (link::kLeastRttToldMs), which would make it wait
// 2.25 s for a part lost on a 30 ms link: it runs the wait on twice the
// round trip it saw itself as the link was set up, as the initiator runs it
// on the one it measured, so that either way a lost part costs a fraction
// of a second here.
TEST(NodeRules, ALostPartIsAskedForAgainOnTheRoundTripTheReceiverSaw) {
  for (const bool initiator_sends : {true, false}) {
    SCOPED_TRACE(initiator_sends ? "initiator to responder" : "responder to initiator");
    Pair pair;
    const LinkId link = pair.link();
    const std::size_t sender = initiator_sends ? pair.client : pair.server;
    const std::size_t receiver = initiator_sends ? pair.server : pair.client;
    std::optional<std::uint64_t> lost_at, asked_again_at;
    pair.net.set_drop([&](std::size_t from, const Bytes& frame) {
      if (from == sender && is_frame(frame, packet::PacketContext::Resource) && !lost_at) {
        lost_at = pair.net.now();
        return true;
      }
      if (from == receiver && is_frame(frame, packet::PacketContext::ResourceReq) && lost_at && !asked_again_at)
        asked_again_at = pair.net.now();
      return false;
    });
    const Bytes data(300, 0x3C);
    auto advertised = pair.net.node(sender).advertise_resource(link, data, std::nullopt, false, pair.net.at());
    ASSERT_TRUE(advertised);
    pair.net.apply(sender, std::move(advertised->output));
    ASSERT_TRUE(pair.net.run_until_true(
        [&] { return !pair.net.events_of<node_event::ResourceCompleted>(receiver).empty(); }, 30'000, 5));
    ASSERT_TRUE(lost_at && asked_again_at);
    EXPECT_LT(*asked_again_at - *lost_at, 1'000u);
    EXPECT_EQ(pair.net.events_of<node_event::ResourceCompleted>(receiver)[0].data, data);
  }
}

// The sender that asked to give the link away once every part went out
// (Release::all_sent, refused while parts are still to go) is told, once
// (ResourceProgress at 1), that the last part of its outgoing resource went
// out: it can then give the link to the next transfer, and need not look
// again and again. A part asked for again after that (the last one was
// lost) tells nothing more. A sender that never asked is told nothing: a
// transfer nobody waits behind costs its application no wake.
TEST(NodeRules, AnOutgoingResourceTellsOnceThatItsLastPartWentOutWhenAskedTo) {
  using Release = telvane_core::node::Node::Release;
  namespace resource_error = telvane_core::resource::resource_error;
  for (const bool asked : {true, false}) {
    SCOPED_TRACE(asked ? "asked" : "not asked");
    Pair pair;
    const LinkId link = pair.link();
    auto& client = pair.net.node(pair.client);
    std::size_t parts_seen = 0, last_part = 0;
    pair.net.set_drop([&](std::size_t from, const Bytes& frame) {
      if (from != pair.client || !is_frame(frame, packet::PacketContext::Resource)) return false;
      return ++parts_seen == last_part;  // the last part, the first time it goes
    });
    const Bytes data(6'000, 9);
    auto advertised = client.advertise_resource(link, data, std::nullopt, false, pair.net.at());
    ASSERT_TRUE(advertised);
    last_part = client.link_resources(link)->outgoing()->part_count();
    ASSERT_GT(last_part, 4u);  // more than one request's window
    pair.net.apply(pair.client, std::move(advertised->output));
    auto told = [&] {
      std::vector<node_event::ResourceProgress> all_sent;
      for (const auto& progress : pair.net.events_of<node_event::ResourceProgress>(pair.client))
        if (progress.is_sender && progress.progress >= 1.0f) all_sent.push_back(progress);
      return all_sent;
    };
    if (asked) {
      ASSERT_TRUE(pair.net.run_until_true(
          [&] {
            if (!told().empty()) return true;
            EXPECT_TRUE(
                client.release_outgoing_resource(link, advertised->resource_hash, pair.net.at(), Release::all_sent)
                    .error()
                    .is<resource_error::InvalidRequest>())
                << "parts still to go";
            return false;
          },
          30'000));
      EXPECT_EQ(told()[0].link_id, link);
      EXPECT_EQ(told()[0].resource_hash, advertised->resource_hash);
      EXPECT_EQ(parts_seen, last_part);
    }
    ASSERT_TRUE(pair.net.run_until_true(
        [&] { return !pair.net.events_of<node_event::ResourceCompleted>(pair.server).empty(); }, 30'000));
    EXPECT_GT(parts_seen, last_part);  // the lost one asked for again
    EXPECT_EQ(pair.net.events_of<node_event::ResourceCompleted>(pair.server)[0].data, data);
    EXPECT_EQ(told().size(), asked ? 1u : 0u);
  }
}

// A link that ends under an outgoing resource says whether each of its parts
// had gone out, for then its receiver may hold it whole: copies of a part
// asked for again count towards the parts that make it await its proof, and
// do not stand in for a part that never went.
TEST(NodeRules, ALinkEndingUnderATransferTellsWhetherEachOfItsPartsWentOut) {
  namespace resource_error = telvane_core::resource::resource_error;
  for (const bool first_part_lost : {true, false}) {
    SCOPED_TRACE(first_part_lost ? "every copy of the first part lost" : "nothing lost");
    Pair pair;
    const LinkId link = pair.link();
    auto& client = pair.net.node(pair.client);
    std::vector<Bytes> parts_out;  // each part's frame once, lost ones too
    pair.net.set_drop([&](std::size_t from, const Bytes& frame) {
      if (from != pair.client || !is_frame(frame, packet::PacketContext::Resource)) return false;
      if (std::find(parts_out.begin(), parts_out.end(), frame) == parts_out.end()) parts_out.push_back(frame);
      return first_part_lost && frame == parts_out.front();
    });
    auto advertised = client.advertise_resource(link, Bytes(6'000, 4), std::nullopt, false, pair.net.at());
    ASSERT_TRUE(advertised);
    const std::size_t part_count = client.link_resources(link)->outgoing()->part_count();
    pair.net.apply(pair.client, std::move(advertised->output));
    ASSERT_TRUE(pair.net.run_until_true(
        [&] {
          const auto* outgoing = client.link_resources(link)->outgoing();
          return outgoing != nullptr && outgoing->status() == telvane_core::resource::ResourceStatus::AwaitingProof;
        },
        60'000, 5));
    if (first_part_lost) {
      ASSERT_LT(parts_out.size(), part_count) << "no part was still to go";
    }
    auto closed = client.close_link(link, pair.net.at());
    ASSERT_TRUE(closed);
    pair.net.apply(pair.client, std::move(*closed));
    const auto failed = pair.net.events_of<node_event::ResourceFailed>(pair.client);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_TRUE(failed[0].error.is<resource_error::LinkNotActive>());
    EXPECT_TRUE(failed[0].parts_sent);
    EXPECT_EQ(failed[0].every_part_sent, parts_out.size() == part_count);
    EXPECT_EQ(failed[0].every_part_sent, !first_part_lost);
  }
}

// The application that heard its peer's answer to what an outgoing resource
// carried releases the resource: the link is free for the next one at once,
// and the peer, told to drop what it still takes in of it, accepts the next
// advertisement. Only the link's own outgoing resource is released.
TEST(NodeRules, AReleasedTransferLeavesTheLinkFreeOnBothEnds) {
  namespace resource_error = telvane_core::resource::resource_error;
  Pair pair;
  const LinkId link = pair.link();
  auto& client = pair.net.node(pair.client);
  // The parts after the first window are lost: the server keeps taking it in.
  bool losing = true;
  pair.net.set_drop([&](std::size_t from, const Bytes& frame) {
    return losing && from == pair.client && is_frame(frame, packet::PacketContext::Resource);
  });
  auto first = client.advertise_resource(link, Bytes(20'000, 1), std::nullopt, false, pair.net.at());
  ASSERT_TRUE(first);
  pair.net.apply(pair.client, std::move(first->output));
  pair.net.run_for(300);
  ASSERT_NE(pair.net.node(pair.server).link_resources(link)->incoming(), nullptr);
  EXPECT_EQ(client.advertise_resource(link, Bytes(10, 2), std::nullopt, false, pair.net.at()).error().kind(),
            telvane_core::resource::ResourceErrorKind::TransferInProgress);

  telvane_core::resource::ResourceHash other = first->resource_hash;
  other[0] ^= 1;
  EXPECT_TRUE(client.release_outgoing_resource(link, other, pair.net.at()).error().is<resource_error::InvalidRequest>());
  auto released = client.release_outgoing_resource(link, first->resource_hash, pair.net.at());
  ASSERT_TRUE(released);
  pair.net.apply(pair.client, std::move(*released));
  EXPECT_EQ(client.link_resources(link)->outgoing(), nullptr);
  EXPECT_TRUE(
      client.release_outgoing_resource(link, first->resource_hash, pair.net.at()).error().is<resource_error::InvalidRequest>());
  losing = false;
  const Bytes next(3000, 3);
  auto second = client.advertise_resource(link, next, std::nullopt, false, pair.net.at());
  ASSERT_TRUE(second);
  pair.net.apply(pair.client, std::move(second->output));
  ASSERT_TRUE(pair.net.run_until_true(
      [&] { return !pair.net.events_of<node_event::ResourceCompleted>(pair.client).empty(); }, 5'000));
  const auto completed = pair.net.events_of<node_event::ResourceCompleted>(pair.server);
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].data, next);
  const auto dropped = pair.net.events_of<node_event::ResourceFailed>(pair.server);
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].resource_hash, first->resource_hash);
  EXPECT_TRUE(dropped[0].error.is<resource_error::Cancelled>());
  // The released one is not reported on the sender's side: its application knows.
  EXPECT_TRUE(pair.net.events_of<node_event::ResourceFailed>(pair.client).empty());
}

// A transfer released once its peer answered what it carried may still see
// its proof come (late, or sent again on a query): that proof names another
// resource than the one the link carries now, and leaves it alone.
TEST(NodeRules, ALateProofOfAReleasedTransferLeavesTheNextOneAlone) {
  Pair pair;
  const LinkId link = pair.link();
  auto& client = pair.net.node(pair.client);
  std::optional<Bytes> held_proof;
  pair.net.set_drop([&](std::size_t from, const Bytes& frame) {
    if (from != pair.server || !is_resource_proof(frame) || held_proof) return false;
    held_proof = frame;  // the first proof, kept to deliver late
    return true;
  });
  auto first = client.advertise_resource(link, Bytes(3000, 1), std::nullopt, false, pair.net.at());
  ASSERT_TRUE(first);
  pair.net.apply(pair.client, std::move(first->output));
  ASSERT_TRUE(pair.net.run_until_true([&] { return held_proof.has_value(); }, 5'000));
  auto released = client.release_outgoing_resource(link, first->resource_hash, pair.net.at());
  ASSERT_TRUE(released);
  pair.net.apply(pair.client, std::move(*released));
  auto second = client.advertise_resource(link, Bytes(20'000, 2), std::nullopt, false, pair.net.at());
  ASSERT_TRUE(second);
  pair.net.apply(pair.client, std::move(second->output));
  pair.net.run_for(5);
  ASSERT_NE(client.link_resources(link)->outgoing(), nullptr);
  const auto iface = client.find_link(link)->attached_interface();
  ASSERT_TRUE(iface);
  pair.net.apply(pair.client, client.handle_packet(*iface, *held_proof, pair.net.at()));
  ASSERT_NE(client.link_resources(link)->outgoing(), nullptr);
  EXPECT_EQ(client.link_resources(link)->outgoing()->resource_hash(), second->resource_hash);
  ASSERT_TRUE(pair.net.run_until_true(
      [&] { return !pair.net.events_of<node_event::ResourceCompleted>(pair.client).empty(); }, 10'000));
  EXPECT_EQ(pair.net.events_of<node_event::ResourceCompleted>(pair.client)[0].resource_hash, second->resource_hash);
  EXPECT_TRUE(pair.net.events_of<node_event::ResourceFailed>(pair.client).empty());
}

// A sender's packets may reach the link out of the order it made them in:
// its advertisement handed to the interface late, after a copy of it (here
// the one its time-out sent) brought the request, the part and the proof.
// That late advertisement names a resource the receiver took in whole
// already: it starts nothing (taken in anew, it would hold the link, every
// next advertisement ignored, until the receiver gave it up, whether its
// sender still waits for its proof or not), and the next transfer goes at
// once. A proof lost on the way is still had on the sender's query.
TEST(NodeRules, ALateCopyOfAnAdvertisementOfATransferTakenInStartsNothing) {
  struct Case {
    const char* name;
    bool proof_lost;
  };
  // Each case to its end: a failed assertion ends only its own.
  auto run = [](const Case& c) {
    SCOPED_TRACE(c.name);
    Pair pair;
    const LinkId link = pair.link();
    auto& client = pair.net.node(pair.client);
    auto& server = pair.net.node(pair.server);
    std::optional<Bytes> late_advertisement;
    bool proof_dropped = false;
    pair.net.set_drop([&](std::size_t from, const Bytes& frame) {
      if (from == pair.client && is_frame(frame, packet::PacketContext::ResourceAdv) && !late_advertisement) {
        late_advertisement = frame;  // delivered after the copy sent on its time-out
        return true;
      }
      if (c.proof_lost && from == pair.server && is_resource_proof(frame) && !proof_dropped) {
        proof_dropped = true;
        return true;
      }
      return false;
    });
    const Bytes first_data(3000, 0x51);
    auto first = client.advertise_resource(link, first_data, std::nullopt, false, pair.net.at());
    ASSERT_TRUE(first);
    pair.net.apply(pair.client, std::move(first->output));
    ASSERT_TRUE(pair.net.run_until_true(
        [&] { return !pair.net.events_of<node_event::ResourceCompleted>(pair.server).empty(); }, 10'000));
    ASSERT_TRUE(late_advertisement.has_value());
    EXPECT_EQ(proof_dropped, c.proof_lost);

    const auto iface = server.find_link(link)->attached_interface();
    ASSERT_TRUE(iface);
    pair.net.apply(pair.server, server.handle_packet(*iface, *late_advertisement, pair.net.at()));
    EXPECT_EQ(server.link_resources(link)->incoming(), nullptr);

    // The sender is done with the first (its proof had, or asked for again).
    ASSERT_TRUE(pair.net.run_until_true(
        [&] { return !pair.net.events_of<node_event::ResourceCompleted>(pair.client).empty(); }, 20'000));
    const Bytes second_data(3000, 0x52);
    auto second = client.advertise_resource(link, second_data, std::nullopt, false, pair.net.at());
    ASSERT_TRUE(second);
    pair.net.apply(pair.client, std::move(second->output));
    // Well within one advertisement's time-out (6 RTT and a second).
    pair.net.run_for(500);

    expect_taken_in(pair, {{first->resource_hash, first_data}, {second->resource_hash, second_data}});
    EXPECT_EQ(pair.net.events_of<node_event::ResourceTransferStarted>(pair.server).size(), 2u);
    const auto sent = pair.net.events_of<node_event::ResourceCompleted>(pair.client);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].resource_hash, first->resource_hash);
    EXPECT_EQ(sent[1].resource_hash, second->resource_hash);
    EXPECT_TRUE(pair.net.events_of<node_event::ResourceFailed>(pair.client).empty());
    EXPECT_TRUE(pair.net.events_of<node_event::ResourceFailed>(pair.server).empty());
  };
  for (const Case& c : {Case{"proof received", false}, Case{"proof lost", true}}) run(c);
}

// A sender releases a transfer to the next as its last part goes out; when
// that part is lost, the next one's advertisement reaches the receiver while
// the first still comes in. The receiver asks for the lost part again and
// keeps that advertisement: as the first is taken in whole, the next is
// asked for at once. Its sender advertises it again as the first one's
// proof comes; with that proof lost as well, only after its advertisement's
// time-out (six round trips and a second).
TEST(NodeRules, AnAdvertisementThatCameWhileAnotherTransferCameInIsTakenUpAsThatOneEnds) {
  Pair pair;
  const LinkId link = pair.link();
  auto& client = pair.net.node(pair.client);
  bool part_dropped = false, proof_dropped = false;
  pair.net.set_drop([&](std::size_t from, const Bytes& frame) {
    if (from == pair.client && !part_dropped && is_frame(frame, packet::PacketContext::Resource)) {
      part_dropped = true;  // the first transfer's only part
      return true;
    }
    if (from == pair.server && part_dropped && !proof_dropped && is_resource_proof(frame)) {
      proof_dropped = true;  // the first transfer's proof
      return true;
    }
    return false;
  });
  const Bytes first_data(300, 0x61), second_data(300, 0x62);
  auto first = client.advertise_resource(link, first_data, std::nullopt, false, pair.net.at());
  ASSERT_TRUE(first);
  pair.net.apply(pair.client, std::move(first->output));
  ASSERT_TRUE(pair.net.run_until_true([&] { return part_dropped; }, 5'000, 1));
  auto released = client.release_outgoing_resource(link, first->resource_hash, pair.net.at(),
                                                   telvane_core::node::Node::Release::all_sent);
  ASSERT_TRUE(released);
  pair.net.apply(pair.client, std::move(*released));
  auto second = client.advertise_resource(link, second_data, std::nullopt, false, pair.net.at());
  ASSERT_TRUE(second);
  pair.net.apply(pair.client, std::move(second->output));
  // A few round trips of this wire (15 ms each way), well within one
  // advertisement's time-out.
  pair.net.run_for(300);

  expect_taken_in(pair, {{first->resource_hash, first_data}, {second->resource_hash, second_data}});
  EXPECT_TRUE(proof_dropped);
  EXPECT_TRUE(pair.net.events_of<node_event::ResourceFailed>(pair.server).empty());
  EXPECT_TRUE(pair.net.events_of<node_event::ResourceFailed>(pair.client).empty());
}

// A link knows the bitrate of the interface its packets go by only when
// that interface has one (a radio's, a serial line's), which decides whether
// its resources go compressed.
TEST(NodeRules, ALinksBitrateIsItsInterfacesWhenKnown) {
  Pair pair;
  const LinkId link = pair.link();
  auto& client = pair.net.node(pair.client);
  EXPECT_FALSE(client.link_bitrate_bps(link));
  const auto iface = client.links().at(link).attached_interface();
  ASSERT_TRUE(iface);
  client.transport().set_announce_cap(*iface, 1200, 2);
  EXPECT_EQ(client.link_bitrate_bps(link), 1200u);
  LinkId unknown = link;
  unknown.bytes[0] ^= 1;
  EXPECT_FALSE(client.link_bitrate_bps(unknown));
}

TEST(NodeRules, IdleNodeNeedsNoTimer) {
  NodeNetwork net(12);
  const std::size_t lone = net.add_node(false);
  EXPECT_FALSE(net.node(lone).next_deadline(at_ms(kEpochMs)));
  EXPECT_FALSE(net.node(lone).tick(at_ms(kEpochMs)).next_deadline);
}

}  // namespace test_node_rules
