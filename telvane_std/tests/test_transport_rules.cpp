// The transport's rules one frame at a time: the inbound filter, link-request
// relaying, sends, the announce rate limiter, proofs, path requests, the timer
// and its deadline.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.hpp"

#include "sim_network.hpp"

namespace test_transport_rules {

using namespace sim_network;
using telvane_core::TransportId;
using transport::AnnounceEntry;
using transport::LinkEntry;
using transport::PathEntry;
using transport::RoutingError;
namespace action = transport::action;
namespace event = transport::event;

constexpr std::uint64_t kNow = kEpochMs;

DestinationHash dest_of(std::uint8_t n) {
  DestinationHash d;
  d.bytes.fill(n);
  return d;
}

struct Frame {
  packet::PacketType type = packet::PacketType::Data;
  packet::DestinationType destination_type = packet::DestinationType::Single;
  DestinationHash destination = dest_of(0xD0);
  Bytes payload = Bytes(20, 0xAB);
  std::uint8_t hops = 0;
  std::optional<TransportId> transport_id;
  packet::PacketContext context = packet::PacketContext::None;

  Bytes bytes() const {
    packet::Packet p;
    p.packet_type = type;
    p.destination_type = destination_type;
    p.destination_hash = destination;
    p.data = packet::PacketData::heap(payload);
    p.hops = hops;
    p.context = context;
    if (transport_id) {
      p.header_type = packet::HeaderType::Header2;
      p.transport_type = packet::TransportType::Transport;
      p.transport_id = transport_id;
    }
    return *p.pack();
  }
};

class Rules : public ::testing::Test {
 protected:
  explicit Rules(bool enable_transport = false) : random_(99) { make(enable_transport); }

  void make(bool enable_transport, MemoryStorage::Limits limits = {}) {
    TransportConfig config;
    config.enable_transport = enable_transport;
    t_ = std::make_unique<MemoryTransport>(config, Identity::generate(random_), MemoryStorage(limits), wall_clock_);
  }

  MemoryTransport& t() { return *t_; }
  const auto& c() { return t_->counters(); }

  void add_path(const DestinationHash& d, InterfaceId iface, std::uint8_t hops,
                std::optional<TransportId> next_hop = std::nullopt) {
    PathEntry p;
    p.expires_ms = kNow + 1'000'000;
    p.interface_index = iface;
    p.hops = hops;
    p.next_hop = next_hop;
    t().storage().insert_path(d, p);
  }

  // A link whose proof passed here at kNow, from its initiator on interface 1
  // to its destination on interface 5.
  LinkId add_validated_link(std::uint8_t id_fill, std::uint8_t remaining_hops, std::uint8_t taken_hops) {
    LinkEntry link;
    link.destination_hash = dest_of(1);
    link.timestamp_ms = kNow;
    link.next_hop_interface = 5;
    link.received_interface = 1;
    link.remaining_hops = remaining_hops;
    link.taken_hops = taken_hops;
    link.validated = true;
    const LinkId id(dest_of(id_fill).bytes);
    t().storage().insert_link_entry(id, link);
    return id;
  }

  template <class E>
  std::vector<E> events_of() {
    std::vector<E> out;
    for (auto& e : t().events()) {
      if (auto* x = std::get_if<E>(&e)) out.push_back(*x);
    }
    return out;
  }
  std::vector<action::SendOnInterface> sends() {
    std::vector<action::SendOnInterface> out;
    for (auto& a : t().actions()) {
      if (auto* x = std::get_if<action::SendOnInterface>(&a)) out.push_back(*x);
    }
    return out;
  }
  std::vector<action::Broadcast> broadcasts() {
    std::vector<action::Broadcast> out;
    for (auto& a : t().actions()) {
      if (auto* x = std::get_if<action::Broadcast>(&a)) out.push_back(*x);
    }
    return out;
  }
  void clear() {
    (void)t().take_events();
    (void)t().take_actions();
  }

  // A validly signed announce of a fresh destination.
  Bytes announce_frame(std::uint64_t now = kNow, std::uint8_t hops = 0, std::optional<ByteView> app_data = {}) {
    if (!announcer_) {
      const std::array<std::string, 1> aspects{"rules"};
      announcer_.emplace(*destination::Destination::create(Identity::generate(random_), destination::Direction::In,
                                                           packet::DestinationType::Single, "test", aspects));
    }
    auto p = announcer_->announce(app_data, random_, now);
    p->hops = hops;
    return *p->pack();
  }

  SimRandom random_;
  // Wall time for the ratchets the transport keeps; it outlives t_.
  std::shared_ptr<SimClock> clock_ = std::make_shared<SimClock>();
  SimWallClock wall_clock_{clock_};
  std::unique_ptr<MemoryTransport> t_;
  std::optional<destination::Destination> announcer_;
};

class TransportRules : public Rules {};
class RelayRules : public Rules {
 protected:
  RelayRules() : Rules(true) {}
};

class StripCode final : public transport::IfacCheck {
 public:
  explicit StripCode(bool accept) : accept_(accept) {}
  std::optional<Bytes> verify(ByteView frame) const override {
    if (!accept_) return std::nullopt;
    Bytes out(frame.begin(), frame.end());
    out[0] &= 0x7F;
    return out;
  }

 private:
  bool accept_;
};

TEST_F(TransportRules, AccessCodesGateTheirInterfaces) {
  Bytes tagged = Frame{.destination = dest_of(1)}.bytes();
  tagged[0] |= 0x80;
  t().add_local_destination(dest_of(1));
  // No code configured: a tagged frame is dropped. Interfaces without a
  // recorded name read as their number in the logs.
  {
    common::log::ScopedCapture capture("telvane_core::transport=trace");
    t().set_interface_name(7, "radio");
    ASSERT_TRUE(t().process_incoming(7, tagged, kNow));
    ASSERT_TRUE(t().process_incoming(8, tagged, kNow));
    EXPECT_TRUE(capture.contains(common::log::Level::Trace, "telvane_core::transport",
                                 "Dropping IFAC-tagged packet on non-IFAC iface radio"));
    EXPECT_TRUE(capture.contains(common::log::Level::Trace, "telvane_core::transport",
                                 "Dropping IFAC-tagged packet on non-IFAC iface iface:8"));
  }
  ASSERT_TRUE(t().process_incoming(1, tagged, kNow));
  EXPECT_EQ(c().packets_received, 3u);
  EXPECT_EQ(c().packets_dropped, 3u);
  // A code that does not verify: dropped.
  t().set_interface_ifac(2, std::make_shared<StripCode>(false));
  ASSERT_TRUE(t().process_incoming(2, tagged, kNow));
  EXPECT_EQ(c().packets_dropped, 4u);
  // A verified code is stripped and the packet delivered.
  t().set_interface_ifac(3, std::make_shared<StripCode>(true));
  ASSERT_TRUE(t().process_incoming(3, tagged, kNow));
  EXPECT_EQ(events_of<event::PacketReceived>().size(), 1u);
  // An empty frame is a parse error, not a drop.
  auto empty = t().process_incoming(1, Bytes{}, kNow);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "packet error: packet too short");
  EXPECT_EQ(c().packets_dropped, 4u);
}

TEST_F(TransportRules, HopCountsAndLocalClients) {
  t().add_local_destination(dest_of(1));
  t().add_local_client_interface(9);
  struct Case {
    std::uint8_t sent;
    InterfaceId iface;
    std::uint8_t seen;
  };
  const Case cases[] = {{255, 1, 255}, {255, 9, 254}, {3, 9, 3}, {3, 1, 4}};
  std::uint8_t salt = 0;
  for (const Case& c : cases) {
    clear();
    Frame f{.destination = dest_of(1), .payload = Bytes(20, ++salt), .hops = c.sent};
    ASSERT_TRUE(t().process_incoming(c.iface, f.bytes(), kNow));
    auto received = events_of<event::PacketReceived>();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].packet.hops, c.seen) << int(c.sent) << " on " << c.iface;
  }
}

TEST_F(TransportRules, ForeignTransportIdsAndIndirectPlainTrafficAreDropped) {
  t().add_local_destination(dest_of(1));
  TransportId other;
  other.bytes.fill(0x55);
  // Data for another relay: dropped.
  ASSERT_TRUE(t().process_incoming(1, Frame{.destination = dest_of(1), .transport_id = other}.bytes(), kNow));
  EXPECT_EQ(c().packets_dropped, 1u);
  // An announce through another relay passes the check (and then fails to
  // validate, as this one is no real announce).
  auto announce = t().process_incoming(
      1, Frame{.type = packet::PacketType::Announce, .destination = dest_of(2), .transport_id = other}.bytes(), kNow);
  EXPECT_FALSE(announce);
  EXPECT_EQ(c().packets_dropped, 1u);

  t().add_local_client_interface(9);
  struct Case {
    std::uint8_t sent;
    InterfaceId iface;
    bool delivered;
  };
  const Case cases[] = {{0, 1, true}, {1, 1, false}, {1, 9, true}};
  std::uint8_t salt = 0;
  for (const Case& c : cases) {
    clear();
    Frame f{.destination_type = packet::DestinationType::Plain,
            .destination = dest_of(1),
            .payload = Bytes(20, ++salt),
            .hops = c.sent};
    ASSERT_TRUE(t().process_incoming(c.iface, f.bytes(), kNow));
    EXPECT_EQ(events_of<event::PacketReceived>().size(), c.delivered ? 1u : 0u) << int(c.sent) << " on " << c.iface;
  }
}

TEST_F(TransportRules, DuplicatesAndReplays) {
  t().add_local_destination(dest_of(1));
  const Bytes data = Frame{.destination = dest_of(1)}.bytes();
  ASSERT_TRUE(t().process_incoming(1, data, kNow));
  ASSERT_TRUE(t().process_incoming(2, data, kNow));
  EXPECT_EQ(events_of<event::PacketReceived>().size(), 1u);
  EXPECT_EQ(c().packets_dropped, 1u);
  // Cache requests and keepalives (every keepalive of a link is the same
  // frame) are never duplicates.
  const Frame repeatable[] = {
      {.destination = dest_of(1), .context = packet::PacketContext::CacheRequest},
      {.destination_type = packet::DestinationType::Link,
       .destination = dest_of(1),
       .payload = Bytes(1, 0xFF),
       .context = packet::PacketContext::Keepalive},
  };
  for (const Frame& f : repeatable) {
    clear();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(t().process_incoming(1, f.bytes(), kNow + i));
    EXPECT_EQ(events_of<event::PacketReceived>().size(), 3u) << packet::to_string(f.context);
  }
  EXPECT_EQ(c().packets_dropped, 1u);

  // The same announce again over the same route is a replay.
  clear();
  const Bytes announce = announce_frame();
  ASSERT_TRUE(t().process_incoming(1, announce, kNow));
  EXPECT_EQ(events_of<event::PathFound>().size(), 1u);
  const auto dropped = c().packets_dropped;
  ASSERT_TRUE(t().process_incoming(1, announce, kNow + 5000));
  EXPECT_EQ(c().packets_dropped, dropped + 1);
  EXPECT_EQ(events_of<event::PathFound>().size(), 1u);
}

TEST_F(TransportRules, AnnouncesThatDoNotValidateAreErrorsAndEchoesAreSilent) {
  Bytes announce = announce_frame();
  Bytes cut(announce.begin(), announce.end() - 1);  // 147-byte payload
  auto short_result = t().process_incoming(1, cut, kNow);
  ASSERT_FALSE(short_result);
  EXPECT_EQ(short_result.error().message(), "announce error: Announce payload too short");
  Bytes tampered = announce;
  tampered.back() ^= 1;
  EXPECT_FALSE(t().process_incoming(1, tampered, kNow));
  EXPECT_EQ(t().storage().path_count(), 0u);
  // A checked announce is not checked again, but the same bytes read with
  // the context flag set put the signature elsewhere: checked, and refused.
  const Bytes app_data(40, 0x61);
  const Bytes with_data = announce_frame(kNow, 0, app_data);
  ASSERT_TRUE(t().process_incoming(1, with_data, kNow));
  Bytes flagged = with_data;
  flagged[0] |= 0x20;
  auto flagged_result = t().process_incoming(2, flagged, kNow + 3000);
  ASSERT_FALSE(flagged_result);
  EXPECT_EQ(flagged_result.error().message(), "announce error: Signature verification failed");
  t().storage().remove_path(announcer_->hash());
  // Our own destination's announce coming back: dropped, not counted.
  t().add_local_destination(announcer_->hash());
  ASSERT_TRUE(t().process_incoming(1, announce_frame(kNow + 1000), kNow));
  EXPECT_EQ(c().packets_dropped, 0u);
  EXPECT_EQ(t().storage().path_count(), 0u);
}

// A received ratchet is kept in the tables and reported for the files; it
// ages by the wall clock, and its expiry is reported too.
TEST_F(TransportRules, RatchetsAreReportedForPersistenceAndAgeByWallTime) {
  namespace persist = telvane_core::storage::persist;
  const std::array<std::string, 1> aspects{"ratchets"};
  auto dest = *destination::Destination::create(Identity::generate(random_), destination::Direction::In,
                                                packet::DestinationType::Single, "test", aspects);
  ASSERT_TRUE(dest.set_ratchets_enabled(true));
  const Bytes frame = *dest.announce(std::nullopt, random_, kNow)->pack();
  clock_->wall_step_ms = 5000;
  ASSERT_TRUE(t().process_incoming(1, frame, kNow));
  const auto* kept = t().storage().received_ratchet(dest.hash());
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->received_ms, kNow + 5000);
  const auto reported = t().take_persist();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(std::get<persist::ReceivedRatchet>(reported[0]),
            (persist::ReceivedRatchet{dest.hash(), kept->public_key, kNow + 5000}));
  EXPECT_TRUE(t().take_persist().empty());

  // Thirty days of wall time, not of the timer's clock, age it out.
  t().tick(kNow + 1000);
  EXPECT_TRUE(t().take_persist().empty());
  clock_->wall_step_ms += static_cast<std::int64_t>(telvane_core::transport::kRatchetMaxAgeMs);
  t().tick(kNow + 2000);
  EXPECT_EQ(t().storage().received_ratchet(dest.hash()), nullptr);
  const auto expired = t().take_persist();
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(std::get<persist::RatchetExpired>(expired[0]).destination, dest.hash());
}

TEST_F(TransportRules, NewerOrShorterAnnouncesReplaceThePath) {
  // Emission times are whole seconds of the announcer's wall clock.
  const Bytes first = announce_frame(kNow, 2);
  ASSERT_TRUE(t().process_incoming(1, first, kNow));
  const DestinationHash d = announcer_->hash();
  EXPECT_EQ(t().storage().get_path(d)->hops, 3u);
  struct Case {
    std::uint64_t emitted_ms;
    std::uint8_t hops;
    InterfaceId iface;
    std::uint8_t path_hops_after;
  };
  const Case cases[] = {
      {kNow - 10'000, 0, 2, 3},  // fewer hops but older: not taken
      {kNow + 10'000, 5, 2, 6},  // more hops but newer: taken
      {kNow + 10'000, 1, 3, 2},  // same emission, fewer hops: taken
  };
  std::uint64_t at = kNow;
  for (const Case& c : cases) {
    at += 3'000;  // past the hold window of the previous entry
    ASSERT_TRUE(t().process_incoming(c.iface, announce_frame(c.emitted_ms, c.hops), at));
    EXPECT_EQ(t().storage().get_path(d)->hops, c.path_hops_after);
  }
  // The refused announce still left its random hash in the history.
  EXPECT_EQ(t().storage().get_path(d)->random_blobs.size(), 4u);
}

// Whichever rule lets an announce replace the path, the new path's state
// starts afresh: a path marked unresponsive that an announce of the same
// emission replaces with a longer route is unknown again, not still
// unresponsive (which would let the next copy of that emission replace it).
TEST_F(TransportRules, EveryPathUpdateResetsThePathState) {
  using transport::PathState;
  struct Case {
    const char* rule;
    std::uint64_t emitted_ms;  // of the replacing announce; the first is emitted at kNow
    std::uint8_t hops;
    std::uint8_t path_hops_after;
  };
  const Case cases[] = {
      {"same emission, more hops, path unresponsive", kNow, 4, 5},
      {"same emission, fewer hops", kNow, 0, 1},
      {"newer emission, more hops", kNow + 5'000, 6, 7},
      {"newer emission, fewer hops", kNow + 5'000, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    make(false);
    announcer_.reset();
    ASSERT_TRUE(t().process_incoming(1, announce_frame(kNow, 2), kNow));
    const DestinationHash d = announcer_->hash();
    t().storage().set_path_state(d, PathState::Unresponsive);
    ASSERT_TRUE(t().process_incoming(2, announce_frame(c.emitted_ms, c.hops), kNow + 3'000));
    EXPECT_EQ(t().storage().get_path(d)->hops, c.path_hops_after);
    EXPECT_EQ(t().storage().path_state(d), PathState::Unknown);
  }
}

TEST_F(TransportRules, AnnounceTableEntriesByOrigin) {
  // Not a relay: an announce from the network is recorded, not rebroadcast.
  ASSERT_TRUE(t().process_incoming(1, announce_frame(kNow), kNow));
  const DestinationHash d = announcer_->hash();
  const AnnounceEntry* entry = t().storage().get_announce_entry(d);
  ASSERT_NE(entry, nullptr);
  EXPECT_FALSE(entry->retransmit_at_ms);
  // Within the hold window an announce that improves nothing is dropped.
  const auto dropped = c().packets_dropped;
  ASSERT_TRUE(t().process_incoming(2, announce_frame(kNow - 5'000, 3), kNow + 1'000));
  EXPECT_EQ(c().packets_dropped, dropped + 1);

  // From a local client: rebroadcast once, 250 ms later, the first time;
  // passed to the other local clients at once, as a relayed announce.
  t().add_local_client_interface(8);
  t().add_local_client_interface(9);
  clear();
  ASSERT_TRUE(t().process_incoming(9, announce_frame(kNow + 10'000), kNow + 10'000));
  entry = t().storage().get_announce_entry(d);
  EXPECT_EQ(entry->retransmit_at_ms, kNow + 10'250);
  EXPECT_EQ(entry->retries, 1u);
  ASSERT_EQ(sends().size(), 1u);
  EXPECT_EQ(sends()[0].interface_index, 8u);
  EXPECT_EQ(packet::Packet::unpack(sends()[0].data)->transport_id, t().transport_id());
  ASSERT_TRUE(t().process_incoming(9, announce_frame(kNow + 20'000), kNow + 20'000));
  entry = t().storage().get_announce_entry(d);
  EXPECT_EQ(entry->retries, 0u);
  EXPECT_LT(*entry->retransmit_at_ms, kNow + 20'500);
}

TEST_F(RelayRules, RelaysRebroadcastAnnouncesButNotPathResponses) {
  ASSERT_TRUE(t().process_incoming(1, announce_frame(kNow), kNow));
  const DestinationHash d = announcer_->hash();
  const AnnounceEntry* entry = t().storage().get_announce_entry(d);
  ASSERT_TRUE(entry->retransmit_at_ms);
  EXPECT_EQ(*entry->retransmit_at_ms, kNow + t().rebroadcast_delay(d, 500));
  EXPECT_EQ(entry->retries, 0u);
  Bytes response = announce_frame(kNow + 10'000);
  auto p = packet::Packet::unpack(response);
  p->context = packet::PacketContext::PathResponse;
  ASSERT_TRUE(t().process_incoming(2, *p->pack(), kNow + 10'000));
  entry = t().storage().get_announce_entry(d);
  EXPECT_TRUE(entry->is_path_response);
  EXPECT_FALSE(entry->retransmit_at_ms);
  EXPECT_EQ(t().storage().get_path(d)->interface_index, 2u);
}

// A relay passes an announce on with its own transport id in the header, 16
// bytes more than it came with: one that fits the 500-byte mesh packet then
// goes on, one a byte longer is not passed on at all.
TEST_F(RelayRules, AnAnnounceTooLongForTheRelaysHeaderIsNotPassedOn) {
  struct Case {
    std::size_t app_data;  // the announce as heard: 19 + 148 + this
    bool passed_on;
  };
  for (const Case c : {Case{317, true}, Case{318, false}}) {
    SCOPED_TRACE(c.app_data);
    make(true);
    announcer_.reset();
    const Bytes app(c.app_data, 0x61);
    ASSERT_TRUE(t().process_incoming(1, announce_frame(kNow, 0, app), kNow));
    const DestinationHash d = announcer_->hash();
    ASSERT_NE(t().storage().get_path(d), nullptr);  // heard all the same
    clear();
    t().tick(kNow + 10'000);
    const auto sent = broadcasts();
    EXPECT_EQ(!sent.empty(), c.passed_on);
    for (const auto& b : sent) EXPECT_LE(b.data.size(), packet::MTU);
    if (c.passed_on) {
      EXPECT_EQ(sent.front().data.size(), packet::MTU);
    }
  }
}

// The same announce as `raw`, as a relay with the given transport id sends
// it on after `relays` relays (the first of them that one).
Bytes relayed_by(const Bytes& raw, std::uint8_t fill, std::uint8_t relays) {
  auto p = packet::Packet::unpack(raw);
  p->hops = relays;
  p->header_type = packet::HeaderType::Header2;
  p->transport_type = packet::TransportType::Transport;
  p->transport_id = TransportId(dest_of(fill).bytes);
  return *p->pack();
}

TEST_F(RelayRules, NeighboursRebroadcastsSpareTheRelaysOwnTries) {
  // The announce arrives from its origin (one hop); the relay sends it on at
  // least once, and repeats it unless what it hears from its neighbours after
  // its first try makes that moot.
  struct Case {
    const char* name;
    bool first_send_before;
    std::vector<std::uint8_t> relays_heard;  // relays each heard copy passed, with this one's
    std::size_t sends;
  };
  const Case cases[] = {
      {"two neighbours passed it on before this relay's turn", false, {1, 1}, 2},
      {"two neighbours passed it on after this relay's first try", true, {1, 1}, 1},
      {"a node further on forwarded this relay's copy", true, {2}, 1},
      {"one neighbour is not enough", false, {1}, 2},
      {"nothing heard", false, {}, 2},
  };
  for (const Case& c : cases) {
    make(true);
    announcer_.reset();
    const Bytes raw = announce_frame();
    const DestinationHash d = announcer_->hash();
    ASSERT_TRUE(t().process_incoming(1, raw, kNow)) << c.name;
    const std::uint64_t due = *t().storage().get_announce_entry(d)->retransmit_at_ms;
    std::uint64_t now = kNow;
    if (c.first_send_before) {
      t().tick(due);
      now = due;
    }
    std::uint8_t neighbour = 0x40;
    for (std::uint8_t relays : c.relays_heard) {
      now += 10;
      ++neighbour;
      ASSERT_TRUE(t().process_incoming(2 + neighbour % 2, relayed_by(raw, neighbour, relays), now)) << c.name;
    }
    for (std::uint64_t at = std::max(now, due); at < kNow + 30'000; at += 500) t().tick(at);
    EXPECT_EQ(broadcasts().size(), c.sends) << c.name;
    // Nothing further is due (an entry whose tries were ended stays until
    // it is replaced).
    const AnnounceEntry* left = t().storage().get_announce_entry(d);
    EXPECT_TRUE(left == nullptr || !left->retransmit_at_ms) << c.name;
  }
}

TEST_F(TransportRules, LinkRequestsForHereAndForwardingRules) {
  const Frame request{.type = packet::PacketType::LinkRequest, .destination = dest_of(1), .payload = Bytes(67, 1)};
  t().add_local_destination(dest_of(1));
  ASSERT_TRUE(t().process_incoming(1, request.bytes(), kNow));
  auto received = events_of<event::PacketReceived>();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].packet_hash, packet::Packet::hash(request.bytes()));
  EXPECT_TRUE(t().actions().empty());

  // Not a relay: a request from a network interface is ignored silently; a
  // local client's is forwarded.
  clear();
  add_path(dest_of(2), 5, 2, TransportId(dest_of(7).bytes));
  Frame remote = request;
  remote.destination = dest_of(2);
  ASSERT_TRUE(t().process_incoming(1, remote.bytes(), kNow));
  EXPECT_TRUE(t().actions().empty());
  EXPECT_EQ(c().packets_dropped, 0u);
  t().add_local_client_interface(9);
  ASSERT_TRUE(t().process_incoming(9, remote.bytes(), kNow));
  ASSERT_EQ(sends().size(), 1u);
  EXPECT_EQ(sends()[0].interface_index, 5u);
  auto relayed = packet::Packet::unpack(sends()[0].data);
  EXPECT_EQ(relayed->transport_id, TransportId(dest_of(7).bytes));
}

TEST_F(RelayRules, LinkRequestRelayWritesTablesAndClampsTheMtu) {
  struct Case {
    std::uint8_t path_hops;
    bool next_hop;
    bool header2;
  };
  const Case cases[] = {{1, true, false}, {2, true, true}, {2, false, false}};
  std::uint8_t n = 0;
  for (const Case& c : cases) {
    clear();
    const DestinationHash d = dest_of(++n);
    add_path(d, 5, c.path_hops, c.next_hop ? std::optional<TransportId>(TransportId(dest_of(7).bytes)) : std::nullopt);
    ASSERT_TRUE(t().process_incoming(
        1, Frame{.type = packet::PacketType::LinkRequest, .destination = d, .payload = Bytes(64, n)}.bytes(), kNow));
    ASSERT_EQ(sends().size(), 1u);
    EXPECT_EQ(packet::Packet::unpack(sends()[0].data)->transport_id.has_value(), c.header2);
  }

  // Proof time-out: 6 s per hop on both sides plus 12 s.
  clear();
  add_path(dest_of(20), 5, 3);
  const Bytes request =
      Frame{.type = packet::PacketType::LinkRequest, .destination = dest_of(20), .payload = Bytes(64, 3), .hops = 1}
          .bytes();
  ASSERT_TRUE(t().process_incoming(1, request, kNow));
  const LinkEntry* entry = t().storage().get_link_entry(packet::link_id_from_request(request));
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->proof_timeout_ms, kNow + 42'000);
  EXPECT_EQ(entry->taken_hops, 2u);
  EXPECT_EQ(entry->remaining_hops, 3u);
  EXPECT_FALSE(entry->validated);

  // The MTU a request signals is lowered to what both interfaces carry.
  struct Mtu {
    std::optional<std::uint32_t> prev;
    std::optional<std::uint32_t> next;
    std::uint32_t signalled;
    std::uint32_t relayed;
  };
  const Mtu mtus[] = {{500, 800, 1000, 500},
                      {2000, 800, 1000, 800},
                      {std::nullopt, 800, 1000, 800},
                      {500, std::nullopt, 1000, 1000},
                      {500, 800, 400, 400}};
  for (const Mtu& m : mtus) {
    clear();
    (void)t().forget_interface(1);
    (void)t().forget_interface(5);
    t().set_interface_hw_mtu(99, 1);  // the clamp needs some recorded MTU
    if (m.prev) t().set_interface_hw_mtu(1, *m.prev);
    if (m.next) t().set_interface_hw_mtu(5, *m.next);
    Bytes payload(64, ++n);
    payload.push_back(static_cast<std::uint8_t>(0x20 | (m.signalled >> 16)));
    payload.push_back(static_cast<std::uint8_t>(m.signalled >> 8));
    payload.push_back(static_cast<std::uint8_t>(m.signalled));
    const DestinationHash d = dest_of(++n);
    add_path(d, 5, 1);
    ASSERT_TRUE(t().process_incoming(
        1, Frame{.type = packet::PacketType::LinkRequest, .destination = d, .payload = payload}.bytes(), kNow));
    ASSERT_EQ(sends().size(), 1u);
    const auto relayed = packet::Packet::unpack(sends()[0].data);
    const ByteView out = relayed->as_bytes();
    ASSERT_EQ(out.size(), 67u);
    EXPECT_EQ(out[64] >> 5, 1);  // the mode bits stay
    EXPECT_EQ(((out[64] & 0x1Fu) << 16) | (out[65] << 8) | out[66], m.relayed);
  }
}

TEST_F(RelayRules, LinkTrafficFollowsTheLinkTableOnlyWithTheRightHopCount) {
  const LinkId id = add_validated_link(0x1D, 2, 3);
  struct Case {
    InterfaceId arrives;
    std::uint8_t hops;  // as counted here
    std::optional<InterfaceId> leaves;
  };
  const Case cases[] = {{5, 2, 1}, {5, 3, std::nullopt}, {1, 3, 5}, {1, 2, std::nullopt}, {7, 2, std::nullopt}};
  std::uint8_t salt = 0;
  for (const Case& c : cases) {
    clear();
    const Frame f{.destination_type = packet::DestinationType::Link,
                  .destination = DestinationHash(id.bytes),
                  .payload = Bytes(30, ++salt),
                  .hops = static_cast<std::uint8_t>(c.hops - 1)};
    ASSERT_TRUE(t().process_incoming(c.arrives, f.bytes(), kNow));
    if (c.leaves) {
      ASSERT_EQ(sends().size(), 1u) << c.arrives << "/" << int(c.hops);
      EXPECT_EQ(sends()[0].interface_index, *c.leaves);
    } else {
      EXPECT_TRUE(t().actions().empty()) << c.arrives << "/" << int(c.hops);
    }
  }
  EXPECT_EQ(c().packets_dropped, 0u);
  // A link proof with the wrong count is dropped and counted.
  clear();
  const Frame proof{.type = packet::PacketType::Proof,
                    .destination_type = packet::DestinationType::Link,
                    .destination = DestinationHash(id.bytes),
                    .payload = Bytes(96, 1),
                    .hops = 0,
                    .context = packet::PacketContext::Lrproof};
  ASSERT_TRUE(t().process_incoming(5, proof.bytes(), kNow));
  EXPECT_TRUE(t().actions().empty());
  EXPECT_EQ(c().packets_dropped, 1u);
}

TEST_F(RelayRules, LinkTrafficKeepsItsLinkTableEntry) {
  constexpr std::uint64_t kAgeLimit = 900'000;
  const LinkId id = add_validated_link(0x2D, 1, 1);
  const DestinationHash link_dest(id.bytes);
  const Frame data{.destination_type = packet::DestinationType::Link, .destination = link_dest};
  const Frame proof{.type = packet::PacketType::Proof,
                    .destination_type = packet::DestinationType::Link,
                    .destination = link_dest,
                    .payload = Bytes(64, 2)};
  struct Case {
    InterfaceId arrives;
    Frame frame;
  };
  // Data both ways and a proof, each well within the age limit of the last.
  const Case traffic[] = {{1, data}, {5, data}, {5, proof}};
  std::uint64_t now = kNow;
  std::uint8_t salt = 0;
  for (Case c : traffic) {
    now += kAgeLimit - 1000;
    clear();
    c.frame.payload.push_back(++salt);
    ASSERT_TRUE(t().process_incoming(c.arrives, c.frame.bytes(), now));
    ASSERT_EQ(sends().size(), 1u) << int(salt);
    ASSERT_NE(t().storage().get_link_entry(id), nullptr) << int(salt);
    EXPECT_EQ(t().storage().get_link_entry(id)->timestamp_ms, now);
    t().tick(now + 1000);
    ASSERT_NE(t().storage().get_link_entry(id), nullptr) << int(salt);
  }
  // Once the link falls silent the entry lives out the age limit and goes.
  t().tick(now + kAgeLimit);
  EXPECT_NE(t().storage().get_link_entry(id), nullptr);
  t().tick(now + kAgeLimit + 1);
  EXPECT_EQ(t().storage().get_link_entry(id), nullptr);
}

TEST_F(RelayRules, HopLimitAndSameInterfaceRelays) {
  packet::Packet p;
  p.destination_hash = dest_of(1);
  p.data = packet::PacketData::heap(Bytes(10, 1));
  p.hops = 129;
  ASSERT_TRUE(t().enforce_hop_limit(2, 1, p));
  EXPECT_EQ(c().packets_dropped, 1u);
  EXPECT_TRUE(t().actions().empty());
  p.hops = 128;
  ASSERT_TRUE(t().enforce_hop_limit(2, 1, p));
  EXPECT_EQ(sends().size(), 1u);
  EXPECT_EQ(c().packets_forwarded, 1u);
  ASSERT_TRUE(t().enforce_hop_limit(1, 1, p));
  EXPECT_EQ(sends().size(), 1u);
  EXPECT_EQ(c().packets_forwarded, 1u);
  EXPECT_EQ(c().packets_dropped, 1u);
}

TEST_F(TransportRules, SendToDestinationRoutesPacesAndRewritesTheHeader) {
  const Bytes frame = Frame{.destination = dest_of(1), .context = packet::PacketContext::Request}.bytes();
  auto none = t().send_to_destination(dest_of(1), frame, kNow);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is<transport::routing_error::NoPath>());
  EXPECT_TRUE(t().actions().empty());
  EXPECT_FALSE(t().storage().has_packet_hash(packet::Packet::hash(frame)));

  Bytes with_flag = frame;
  with_flag[0] |= 0x20;  // context flag
  add_path(dest_of(1), 4, 3, TransportId(dest_of(7).bytes));
  ASSERT_TRUE(t().send_to_destination(dest_of(1), with_flag, kNow));
  ASSERT_EQ(sends().size(), 1u);
  const Bytes out = sends()[0].data;
  ASSERT_EQ(out.size(), frame.size() + 16);
  EXPECT_EQ(out[0], 0x50);
  EXPECT_EQ(out[1], frame[1]);
  EXPECT_TRUE(std::equal(out.begin() + 2, out.begin() + 18, dest_of(7).bytes.begin()));
  EXPECT_TRUE(t().storage().has_packet_hash(packet::Packet::hash(frame)));

  clear();
  add_path(dest_of(2), 4, 1, TransportId(dest_of(7).bytes));
  ASSERT_TRUE(t().send_to_destination(dest_of(2), frame, kNow));
  EXPECT_EQ(sends()[0].data, frame);

  t().set_interface_ready_at(4, kNow);
  EXPECT_TRUE(t().send_to_destination(dest_of(2), frame, kNow));
  t().set_interface_ready_at(4, kNow + 1);
  auto paced = t().send_to_destination(dest_of(2), frame, kNow);
  ASSERT_FALSE(paced);
  EXPECT_EQ(paced.error().message(), fmt::format("pacing delay, ready at {} ms", kNow + 1));

  // A gone interface takes its ready time along: the next interface under
  // the same id is not held back by it.
  (void)t().forget_interface(4);
  add_path(dest_of(2), 4, 1, TransportId(dest_of(7).bytes));
  EXPECT_TRUE(t().send_to_destination(dest_of(2), frame, kNow));
}

TEST_F(TransportRules, AnnounceRateLimiter) {
  struct Step {
    std::uint64_t at;
    bool blocked;
  };
  struct Case {
    std::uint64_t target;
    std::uint8_t grace;
    std::uint64_t penalty;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {10'000, 0, 5'000, {{1000, false}, {3000, true}, {16'000, true}, {16'001, false}}},
      {1'000, 2, 5'000, {{0, false}, {500, false}, {900, false}, {1200, true}, {6900, true}, {6901, false}}},
  };
  std::uint8_t n = 0;
  for (const Case& c : cases) {
    TransportConfig config;
    config.announce_rate_target_ms = c.target;
    config.announce_rate_grace = c.grace;
    config.announce_rate_penalty_ms = c.penalty;
    MemoryTransport limited(config, Identity::generate(random_), MemoryStorage{}, wall_clock_);
    const DestinationHash d = dest_of(++n);
    for (const Step& s : c.steps) EXPECT_EQ(limited.check_announce_rate(d, s.at), s.blocked) << "at " << s.at;
  }
  // Without a target nothing is ever blocked.
  EXPECT_FALSE(t().check_announce_rate(dest_of(1), 0));
  EXPECT_FALSE(t().check_announce_rate(dest_of(1), 1));
}

TEST_F(TransportRules, RebroadcastWindowFollowsTheSlowestAirtime) {
  EXPECT_EQ(t().rebroadcast_window(), 500u);
  t().set_interface_airtime(1, 166);
  EXPECT_EQ(t().rebroadcast_window(), 500u);
  t().set_interface_airtime(2, 167);
  EXPECT_EQ(t().rebroadcast_window(), 501u);
  for (std::uint8_t n = 0; n < 20; ++n) EXPECT_LT(t().rebroadcast_delay(dest_of(n), 501), 501u);
  // The slow radio gone, the window follows the ones that are left.
  t().set_interface_airtime(3, 200);
  (void)t().forget_interface(3);
  EXPECT_EQ(t().rebroadcast_window(), 501u);
  (void)t().forget_interface(2);
  EXPECT_EQ(t().rebroadcast_window(), 500u);
  for (int i = 0; i < 7; ++i) t().note_interface_announce(3, kNow + i);
  EXPECT_EQ(t().incoming_announce_times(3),
            (std::deque<std::uint64_t>{kNow + 1, kNow + 2, kNow + 3, kNow + 4, kNow + 5, kNow + 6}));
}

TEST_F(TransportRules, ProofsMatchReceiptsInBothFormats) {
  const Hash32 sent = packet::Packet::hash(Frame{.destination = dest_of(3)}.bytes());
  const Hash16 key = transport::detail::truncate(sent);
  transport::PacketReceipt receipt;
  receipt.packet_hash = sent;
  receipt.destination_hash = dest_of(3);
  receipt.sent_at_ms = kNow;
  receipt.timeout_ms = 1000;
  t().storage().insert_receipt(key, receipt);

  Bytes explicit_proof(sent.begin(), sent.end());
  explicit_proof.insert(explicit_proof.end(), 64, 0x11);
  Bytes implicit_proof(64, 0x22);
  const Bytes frames[] = {
      Frame{.type = packet::PacketType::Proof, .destination = DestinationHash(key), .payload = explicit_proof}.bytes(),
      Frame{.type = packet::PacketType::Proof, .destination = DestinationHash(key), .payload = implicit_proof}.bytes()};
  for (const Bytes& f : frames) ASSERT_TRUE(t().process_incoming(1, f, kNow));
  auto proofs = events_of<event::ProofReceived>();
  ASSERT_EQ(proofs.size(), 2u);
  EXPECT_EQ(proofs[0].proof, explicit_proof);
  // Sized first: GCC 12 misreads an insert at the end of a vector whose
  // length it knows as a copy past that length.
  Bytes expanded(sent.size() + implicit_proof.size());
  std::copy(implicit_proof.begin(), implicit_proof.end(), std::copy(sent.begin(), sent.end(), expanded.begin()));
  EXPECT_EQ(proofs[1].proof, expanded);
  for (const auto& p : proofs) {
    EXPECT_EQ(p.destination_hash, dest_of(3));
    EXPECT_EQ(p.full_packet_hash, sent);
    EXPECT_EQ(p.packet_hash, key);
  }
  EXPECT_TRUE(t().actions().empty());

  // Without a path and without an interface, a proof cannot be sent.
  clear();
  auto no_path = t().generate_proof(sent, dest_of(9), t().identity(), std::nullopt);
  ASSERT_FALSE(no_path);
  EXPECT_EQ(no_path.error().message(), "no path to destination");
  EXPECT_TRUE(t().actions().empty());
}

TEST_F(TransportRules, PathRequestsAreRateLimitedAndSizedByRole) {
  Hash16 tag{};
  ASSERT_TRUE(t().build_path_request(dest_of(1), std::nullopt, tag, kNow));
  ASSERT_TRUE(t().build_path_request(dest_of(1), std::nullopt, tag, kNow + 19'999));
  ASSERT_EQ(broadcasts().size(), 1u);
  EXPECT_EQ(broadcasts()[0].data.size(), 51u);
  EXPECT_FALSE(broadcasts()[0].exclude_interface);
  EXPECT_EQ(c().packets_sent, 1u);
  ASSERT_TRUE(t().build_path_request(dest_of(1), 4, tag, kNow + 20'000));
  ASSERT_EQ(sends().size(), 1u);
  EXPECT_EQ(c().packets_sent, 2u);

  clear();
  make(true);
  ASSERT_TRUE(t().build_path_request(dest_of(1), std::nullopt, tag, kNow));
  const Bytes relay_request = broadcasts()[0].data;
  ASSERT_EQ(relay_request.size(), 67u);
  EXPECT_TRUE(std::equal(relay_request.begin() + 35, relay_request.begin() + 51, t().transport_id().bytes.begin()));
}

TEST_F(RelayRules, PathRequestHandling) {
  auto request = [&](const DestinationHash& d, std::uint8_t tag, std::size_t length = 32) {
    Bytes payload(d.bytes.begin(), d.bytes.end());
    payload.resize(length - 16, 0xEE);
    payload.insert(payload.end(), 16, tag);
    return Frame{.destination_type = packet::DestinationType::Plain,
                 .destination = t().path_request_destination(),
                 .payload = payload}
        .bytes();
  };
  // Too short: dropped. A local destination without a cached announce: only
  // the event.
  Bytes short_payload = request(dest_of(1), 1);
  short_payload.pop_back();
  ASSERT_TRUE(t().process_incoming(1, short_payload, kNow));
  t().add_local_destination(dest_of(1));
  ASSERT_TRUE(t().process_incoming(1, request(dest_of(1), 1, 48), kNow));
  EXPECT_EQ(events_of<event::PathRequestReceived>().size(), 1u);
  EXPECT_EQ(t().storage().announce_entry_count(), 0u);
  // The same destination and tag again, on another interface: ignored.
  ASSERT_TRUE(t().process_incoming(2, request(dest_of(1), 1, 40), kNow));
  EXPECT_EQ(events_of<event::PathRequestReceived>().size(), 1u);

  // Unknown destination: discovery on the requester's behalf.
  clear();
  ASSERT_TRUE(t().process_incoming(1, request(dest_of(2), 2), kNow));
  auto pending = t().storage().get_discovery_request(dest_of(2));
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->expires_ms, kNow + 30'000);
  EXPECT_EQ(pending->requesting_interface, 1u);
  ASSERT_EQ(broadcasts().size(), 1u);
  EXPECT_EQ(broadcasts()[0].exclude_interface, 1u);
  auto discovery = packet::Packet::unpack(broadcasts()[0].data);
  ASSERT_EQ(discovery->as_bytes().size(), 48u);
  EXPECT_TRUE(std::equal(discovery->as_bytes().begin() + 32, discovery->as_bytes().end(), Bytes(16, 2).begin()));
  // A new tag while pending: relayed again, the pending request kept.
  ASSERT_TRUE(t().process_incoming(3, request(dest_of(2), 3), kNow + 1000));
  EXPECT_EQ(broadcasts().size(), 2u);
  EXPECT_EQ(t().storage().get_discovery_request(dest_of(2))->requesting_interface, 1u);

  // Retries: at most every 5 s, each with a fresh tag.
  clear();
  t().retry_discovery_path_requests(random_, kNow);
  clear();
  t().retry_discovery_path_requests(random_, kNow + 4'999);
  EXPECT_TRUE(t().actions().empty());
  t().retry_discovery_path_requests(random_, kNow + 5'000);
  t().retry_discovery_path_requests(random_, kNow + 10'000);
  ASSERT_EQ(broadcasts().size(), 2u);
  EXPECT_NE(broadcasts()[0].data, broadcasts()[1].data);
  // Expired requests are neither retried nor answered.
  clear();
  t().retry_discovery_path_requests(random_, kNow + 30'000);
  EXPECT_TRUE(t().actions().empty());
  t().answer_discovery_path_request(dest_of(2), 3, Bytes{}, kNow + 30'000);
  EXPECT_FALSE(t().storage().get_discovery_request(dest_of(2)));
}

TEST_F(RelayRules, TimerSendsDueAnnouncesAndRetiresThem) {
  const Bytes raw = announce_frame();
  const DestinationHash d = announcer_->hash();
  AnnounceEntry entry;
  entry.retransmit_at_ms = kNow;
  entry.raw = raw;
  entry.timestamp_ms = kNow;
  entry.received_from = 1;
  entry.hops = 2;
  t().storage().insert_announce_entry(d, entry);
  t().tick(kNow - 1);
  EXPECT_TRUE(t().actions().empty());
  t().tick(kNow);
  ASSERT_EQ(broadcasts().size(), 1u);
  auto sent = packet::Packet::unpack(broadcasts()[0].data);
  EXPECT_EQ(sent->hops, 2u);
  EXPECT_EQ(sent->transport_id, t().transport_id());
  EXPECT_EQ(c().packets_forwarded, 1u);
  EXPECT_EQ(c().packets_sent, 0u);
  const auto* after = t().storage().get_announce_entry(d);
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after->retries, 1u);
  EXPECT_GE(*after->retransmit_at_ms, kNow + 5'000);
  EXPECT_LT(*after->retransmit_at_ms, kNow + 5'500);
  // Second transmission, then removal.
  t().tick(*after->retransmit_at_ms);
  EXPECT_EQ(broadcasts().size(), 2u);
  EXPECT_EQ(t().storage().get_announce_entry(d)->retries, 2u);
  t().tick(kNow + 20'000);
  EXPECT_EQ(t().storage().get_announce_entry(d), nullptr);
  EXPECT_EQ(broadcasts().size(), 2u);

  // Heard twice from neighbours: removed without being sent.
  clear();
  entry.local_rebroadcasts = 2;
  t().storage().insert_announce_entry(d, entry);
  t().tick(kNow + 30'000);
  EXPECT_TRUE(t().actions().empty());
  EXPECT_EQ(t().storage().get_announce_entry(d), nullptr);

  // A targeted path response goes to its interface, unrecorded and uncounted.
  clear();
  entry.local_rebroadcasts = 0;
  entry.attached_interface = 7;
  entry.is_path_response = true;
  entry.retransmit_at_ms = kNow + 40'000;
  t().storage().insert_announce_entry(d, entry);
  const auto forwarded = c().packets_forwarded;
  t().tick(kNow + 40'000);
  ASSERT_EQ(sends().size(), 1u);
  EXPECT_EQ(sends()[0].interface_index, 7u);
  EXPECT_EQ(packet::Packet::unpack(sends()[0].data)->context, packet::PacketContext::PathResponse);
  EXPECT_EQ(c().packets_forwarded, forwarded);
  EXPECT_FALSE(t().storage().has_packet_hash(packet::Packet::hash(sends()[0].data)));
}

TEST_F(RelayRules, AnnounceCapsHoldAnnouncesBackAndReleaseTheShortestFirst) {
  transport::AnnounceQueue capped;
  capped.bitrate_bps = 1200;
  capped.announce_cap_percent = 2;
  EXPECT_EQ(capped.airtime_wait_ms(167), 55'666u);
  capped.bitrate_bps = 0;
  EXPECT_EQ(capped.airtime_wait_ms(167), 0u);

  t().set_announce_cap(1, 1200, 2);
  t().set_interface_name(1, "radio");
  t().set_interface_name(2, "wire");
  auto queue_announce = [&](std::uint8_t hops, std::uint64_t at) {
    AnnounceEntry entry;
    entry.retransmit_at_ms = at;
    entry.raw = announce_frame(at);
    entry.timestamp_ms = at;
    entry.received_from = 3;
    entry.hops = hops;
    announcer_.reset();  // the next one is another destination
    const DestinationHash d = packet::Packet::unpack(entry.raw)->destination_hash;
    t().storage().insert_announce_entry(d, entry);
  };
  queue_announce(3, kNow);
  t().tick(kNow);
  // Sent on the capped interface (its budget was free) and on the uncapped.
  ASSERT_EQ(sends().size(), 2u);
  clear();
  queue_announce(3, kNow + 10);
  t().tick(kNow + 10);
  queue_announce(2, kNow + 20);
  t().tick(kNow + 20);
  // Only the uncapped interface got them; the radio queued both.
  ASSERT_EQ(sends().size(), 2u);
  for (const auto& s : sends()) EXPECT_EQ(s.interface_index, 2u);
  ASSERT_NE(t().announce_queue(1), nullptr);
  ASSERT_EQ(t().announce_queue(1)->queued.size(), 2u);
  clear();
  // Only the queue is left to send.
  for (const DestinationHash& d : t().storage().announce_entry_keys()) t().storage().remove_announce_entry(d);
  t().tick(t().announce_queue(1)->allowed_at_ms);
  ASSERT_EQ(sends().size(), 1u);
  EXPECT_EQ(sends()[0].interface_index, 1u);
  EXPECT_EQ(packet::Packet::unpack(sends()[0].data)->hops, 2u);
  EXPECT_EQ(t().announce_queue(1)->queued.size(), 1u);
}

TEST_F(TransportRules, NextDeadline) {
  EXPECT_FALSE(t().next_deadline(kNow));
  LinkEntry validated;
  validated.validated = true;
  validated.timestamp_ms = 0;
  t().storage().insert_link_entry(LinkId(dest_of(1).bytes), validated);
  EXPECT_EQ(t().next_deadline(kNow), 900'000u);
  MemoryTransport fresh(TransportConfig{}, Identity::generate(random_), MemoryStorage{}, wall_clock_);
  LinkEntry pending;
  pending.proof_timeout_ms = 30'000;
  fresh.storage().insert_link_entry(LinkId(dest_of(1).bytes), pending);
  EXPECT_EQ(fresh.next_deadline(kNow), 30'000u);
  MemoryTransport discovering(TransportConfig{}, Identity::generate(random_), MemoryStorage{}, wall_clock_);
  discovering.storage().insert_discovery_request(dest_of(2), kNow, 1);
  EXPECT_EQ(discovering.next_deadline(kNow), 5'000u);
  // A path response waiting on a node that does not relay still needs the
  // timer.
  MemoryTransport responding(TransportConfig{}, Identity::generate(random_), MemoryStorage{}, wall_clock_);
  AnnounceEntry response;
  response.retransmit_at_ms = kNow + 400;
  responding.storage().insert_announce_entry(dest_of(3), response);
  EXPECT_EQ(responding.next_deadline(kNow), kNow + 400);
}

TEST_F(RelayRules, NextDeadlineOfARelayIsAtMostAMinuteAway) { EXPECT_EQ(t().next_deadline(kNow), kNow + 60'000); }

TEST_F(TransportRules, UnansweredLinkRequestAsksForThePathAgain) {
  // Not a relay, a one-hop path: the path goes and a path request follows.
  add_path(dest_of(1), 5, 1);
  LinkEntry stale;
  stale.destination_hash = dest_of(1);
  stale.proof_timeout_ms = kNow - 1;
  stale.taken_hops = 1;
  t().storage().insert_link_entry(LinkId(dest_of(9).bytes), stale);
  t().tick(kNow);
  EXPECT_EQ(t().storage().get_path(dest_of(1)), nullptr);
  EXPECT_EQ(events_of<event::PathLost>().size(), 1u);
  ASSERT_EQ(broadcasts().size(), 1u);
  EXPECT_EQ(t().storage().link_count(), 0u);
  // Without a path: only the request, and only once in 20 s.
  clear();
  stale.destination_hash = dest_of(2);
  t().storage().insert_link_entry(LinkId(dest_of(9).bytes), stale);
  t().tick(kNow);
  EXPECT_TRUE(events_of<event::PathLost>().empty());
  EXPECT_EQ(broadcasts().size(), 1u);
}

// Mangled frames of every kind, on relays with local clients and link
// entries: each is dropped or refused, nothing crashes, and what peers can
// fill stays within the storage's limits.
TEST_F(RelayRules, MangledFramesAreRefusedAndTablesStayBounded) {
  MemoryStorage::Limits limits;
  limits.paths = 8;
  limits.reverse_entries = 8;
  limits.link_entries = 8;
  limits.announce_entries = 8;
  limits.cached_announces = 8;
  limits.discovery_requests = 8;
  make(true, limits);
  t().add_local_client_interface(9);
  t().set_interface_hw_mtu(1, 500);
  t().set_interface_name(1, "a");
  t().set_interface_name(2, "b");
  for (std::uint8_t n = 0; n < 4; ++n) add_path(dest_of(n), 2, n, TransportId(dest_of(0x77).bytes));
  std::vector<Bytes> seeds{announce_frame(), announce_frame(kNow, 0, Bytes(40, 1))};
  for (auto type : {packet::PacketType::Data, packet::PacketType::LinkRequest, packet::PacketType::Proof}) {
    for (auto dtype :
         {packet::DestinationType::Single, packet::DestinationType::Plain, packet::DestinationType::Link}) {
      for (std::size_t length : {0u, 31u, 32u, 64u, 67u, 96u, 99u}) {
        seeds.push_back(
            Frame{.type = type, .destination_type = dtype, .destination = dest_of(1), .payload = Bytes(length, 3)}
                .bytes());
      }
    }
  }
  seeds.push_back(Frame{.destination_type = packet::DestinationType::Plain,
                        .destination = t().path_request_destination(),
                        .payload = Bytes(48, 2)}
                      .bytes());
  SimRandom mangle(17);
  for (int round = 0; round < 20'000; ++round) {
    Bytes frame = seeds[mangle.next() % seeds.size()];
    const int flips = 1 + static_cast<int>(mangle.next() % 4);
    for (int f = 0; f < flips && !frame.empty(); ++f) {
      frame[mangle.next() % frame.size()] ^= static_cast<std::uint8_t>(1u << (mangle.next() % 8));
    }
    if (mangle.next() % 8 == 0) frame.resize(mangle.next() % (frame.size() + 1));
    const InterfaceId iface = 1 + mangle.next() % 9;
    (void)t().process_incoming(iface, frame, kNow + static_cast<std::uint64_t>(round));
    if (round % 1000 == 0) t().tick(kNow + static_cast<std::uint64_t>(round));
    clear();
  }
  EXPECT_LE(t().storage().path_count(), 8u);
  EXPECT_LE(t().storage().reverse_count(), 8u);
  EXPECT_LE(t().storage().link_count(), 8u);
  EXPECT_LE(t().storage().announce_entry_count(), 8u);
  EXPECT_LE(t().storage().cached_announce_count(), 8u);
  EXPECT_LE(t().storage().discovery_count(), 8u);
  EXPECT_EQ(t().counters().packets_received, 20'000u);
}

}  // namespace test_transport_rules
