// A deterministic in-memory mesh for the transport's tests and benchmarks:
// nodes are transports on MemoryStorage joined by simulated point-to-point
// links with a delay and a loss rate, driven by one simulated clock. A small
// stand-in for the node layer answers what the transport asks of it: proofs
// for its destination, fresh announces for path requests, link proofs.
//
// Everything is seeded: the same seed gives the same run. Not thread-safe.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "telvane_core/destination/destination.hpp"
#include "telvane_core/identity/identity.hpp"
#include "telvane_core/packet/packet.hpp"
#include "telvane_std/storage/memory_transport.hpp"

namespace sim_network {

using telvane_core::Bytes;
using telvane_core::ByteView;
using telvane_core::DestinationHash;
using telvane_core::Hash16;
using telvane_core::Hash32;
using telvane_core::InterfaceId;
using telvane_core::LinkId;
using telvane_core::identity::Identity;
using telvane_core::transport::TransportConfig;
using telvane_std::storage::MemoryStorage;
using telvane_std::storage::MemoryTransport;
namespace packet = telvane_core::packet;
namespace transport = telvane_core::transport;
namespace destination = telvane_core::destination;

// splitmix64: fast, seeded, good enough for keys in a simulation.
class SimRandom final : public telvane_core::RandomSource {
 public:
  explicit SimRandom(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [0, 1).
  double unit() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }
  void fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = static_cast<std::uint8_t>(next());
  }

 private:
  std::uint64_t state_;
};

// Wall-clock milliseconds the simulation starts at: announces carry their
// emission time in seconds, so it is a plausible date, not zero.
inline constexpr std::uint64_t kEpochMs = 1'700'000'000'000;

// The simulation's two clocks: `now` is the monotonic time every entry point
// gets; the wall clock reads it moved by a step the test may apply (a system
// clock set forward or back).
struct SimClock {
  std::uint64_t now = kEpochMs;
  std::int64_t wall_step_ms = 0;
};

class SimWallClock final : public telvane_core::WallClock {
 public:
  explicit SimWallClock(std::shared_ptr<const SimClock> clock) : clock_(std::move(clock)) {}
  std::uint64_t now_ms() const override { return clock_->now + static_cast<std::uint64_t>(clock_->wall_step_ms); }

 private:
  std::shared_ptr<const SimClock> clock_;
};

struct SimLink {
  std::size_t a = 0;
  std::size_t b = 0;
  InterfaceId iface_a = 0;
  InterfaceId iface_b = 0;
  std::uint64_t delay_ms = 10;
  double loss = 0.0;
  bool up = true;
};

// The simulated links and the frames in flight on them, in delivery order:
// the one wire model of the transport-level and the node-level networks.
// Nodes are numbered by their network; each link gets an interface of its
// own on either side.
class SimWires {
 public:
  struct Delivery {
    std::uint64_t at;
    std::uint64_t seq;
    std::size_t node;
    InterfaceId iface;
    Bytes data;
    bool operator>(const Delivery& other) const { return at != other.at ? at > other.at : seq > other.seq; }
  };

  // Joins two nodes; returns the link's index.
  std::size_t connect(std::size_t a, std::size_t b, std::uint64_t delay_ms, double loss) {
    const SimLink link{a, b, next_iface_++, next_iface_++, delay_ms, loss, true};
    links_.push_back(link);
    ports_[a][link.iface_a] = links_.size() - 1;
    ports_[b][link.iface_b] = links_.size() - 1;
    return links_.size() - 1;
  }
  const SimLink& link(std::size_t i) const { return links_[i]; }
  void set_link_up(std::size_t i, bool up) { links_[i].up = up; }
  void set_loss(double loss) {
    for (auto& link : links_) link.loss = loss;
  }

  // Puts a frame on the link of the node's interface, sent at `now`; a link
  // that is down or loses the frame (drawn from `random`) drops it. False
  // when the node has no such interface.
  bool transmit(std::size_t from, InterfaceId iface, const Bytes& data, std::uint64_t now, SimRandom& random) {
    auto node_ports = ports_.find(from);
    if (node_ports == ports_.end()) return false;
    auto port = node_ports->second.find(iface);
    if (port == node_ports->second.end()) return false;
    const SimLink& link = links_[port->second];
    if (!link.up) return true;
    if (drop && drop(from, data)) {
      ++frames_lost;
      return true;
    }
    if (link.loss > 0 && random.unit() < link.loss) {
      ++frames_lost;
      return true;
    }
    const bool forward = link.a == from && link.iface_a == iface;
    queue_.push(
        Delivery{now + link.delay_ms, seq_++, forward ? link.b : link.a, forward ? link.iface_b : link.iface_a, data});
    return true;
  }

  // Carries out one transport action of a node; returns the frames it put
  // on the node's interfaces (whether or not they arrive).
  std::size_t send(std::size_t from, const transport::TransportAction& action, std::uint64_t now, SimRandom& random) {
    std::size_t sent = 0;
    if (const auto* b = std::get_if<transport::action::Broadcast>(&action)) {
      auto node_ports = ports_.find(from);
      if (node_ports == ports_.end()) return 0;
      for (const auto& [iface, link] : node_ports->second) {
        if (!b->exclude_interface || *b->exclude_interface != iface)
          sent += transmit(from, iface, b->data, now, random);
      }
    } else {
      const auto& s = std::get<transport::action::SendOnInterface>(action);
      sent += transmit(from, s.interface_index, s.data, now, random);
    }
    return sent;
  }

  // When the next frame arrives, if any is in flight.
  std::optional<std::uint64_t> next_arrival() const {
    if (queue_.empty()) return std::nullopt;
    return queue_.top().at;
  }
  // The next delivery, left queued; nothing when none is.
  const Delivery* peek() const { return queue_.empty() ? nullptr : &queue_.top(); }
  Delivery take_next() {
    Delivery d = queue_.top();
    queue_.pop();
    return d;
  }

  std::uint64_t frames_lost = 0;
  // Loses the frames it holds true for (by sender and content), before the
  // link's own loss is drawn: for tests that lose one packet on purpose.
  std::function<bool(std::size_t from, const Bytes& frame)> drop;

 private:
  std::vector<SimLink> links_;
  // Node -> its interfaces -> index of the link each sits on.
  std::map<std::size_t, std::map<InterfaceId, std::size_t>> ports_;
  std::priority_queue<Delivery, std::vector<Delivery>, std::greater<Delivery>> queue_;
  std::uint64_t seq_ = 0;
  InterfaceId next_iface_ = 1;
};

struct SimNode {
  std::unique_ptr<MemoryTransport> transport;
  std::optional<destination::Destination> destination;
  // What the node layer would keep: identities learned from announces.
  std::map<DestinationHash, Identity> known;
  // Observations for the tests.
  std::vector<Bytes> delivered;         // payloads of data for the destination
  std::vector<Hash32> proved;           // receipts whose proof validated
  std::vector<Hash32> rejected_proofs;  // proofs that did not validate
  std::vector<DestinationHash> paths_lost;
  std::set<LinkId> links_established;  // link proofs received for own links
  std::vector<Bytes> link_data;        // link packets delivered here
  bool prove_all = true;
};

class Network {
 public:
  explicit Network(std::uint64_t seed, TransportConfig config = default_config()) : random_(seed), config_(config) {}

  static TransportConfig default_config() {
    TransportConfig config;
    config.enable_transport = true;
    return config;
  }

  std::size_t add_node(bool with_destination = true) { return add_node(config_, with_destination); }
  std::size_t add_node(const TransportConfig& config, bool with_destination) {
    SimNode node;
    node.transport =
        std::make_unique<MemoryTransport>(config, Identity::generate(random_), MemoryStorage{}, *wall_clock_);
    if (with_destination) {
      const std::array<std::string, 1> aspects{"node" + std::to_string(nodes_.size())};
      auto dest = destination::Destination::create(Identity::generate(random_), destination::Direction::In,
                                                   packet::DestinationType::Single, "simnet", aspects);
      node.destination.emplace(std::move(*dest));
      node.transport->add_local_destination(node.destination->hash());
    }
    nodes_.push_back(std::move(node));
    return nodes_.size() - 1;
  }

  // Joins two nodes with a link of its own interface on each side.
  std::size_t connect(std::size_t a, std::size_t b, std::uint64_t delay_ms = 10, double loss = 0.0) {
    const std::size_t index = wires_.connect(a, b, delay_ms, loss);
    const SimLink& link = wires_.link(index);
    nodes_[a].transport->set_interface_name(link.iface_a, "if" + std::to_string(link.iface_a));
    nodes_[b].transport->set_interface_name(link.iface_b, "if" + std::to_string(link.iface_b));
    return index;
  }
  void set_link_up(std::size_t link, bool up) { wires_.set_link_up(link, up); }

  SimNode& node(std::size_t i) { return nodes_[i]; }
  MemoryTransport& transport(std::size_t i) { return *nodes_[i].transport; }
  std::size_t size() const { return nodes_.size(); }
  std::uint64_t now() const { return clock_->now; }
  DestinationHash destination_of(std::size_t i) const { return nodes_[i].destination->hash(); }

  // The node's destination announces itself now.
  void announce(std::size_t i) {
    SimNode& n = nodes_[i];
    auto announce = n.destination->announce(std::nullopt, random_, clock_->now);
    auto bytes = announce->pack();
    n.transport->storage().cache_announce(n.destination->hash(), *bytes);
    n.transport->broadcast(*bytes);
    dispatch(i);
  }

  // A data packet from node `from` to `to`, with a receipt; returns its hash.
  Hash32 send_data(std::size_t from, const DestinationHash& to, ByteView payload) {
    packet::Packet data;
    data.destination_hash = to;
    data.packet_type = packet::PacketType::Data;
    data.destination_type = packet::DestinationType::Single;
    data.data = packet::PacketData::heap(Bytes(payload.begin(), payload.end()));
    const Bytes bytes = *data.pack();
    const Hash32 hash = packet::Packet::hash(bytes);
    transport::PacketReceipt receipt;
    receipt.packet_hash = hash;
    receipt.destination_hash = to;
    receipt.sent_at_ms = clock_->now;
    receipt.timeout_ms = 30'000;
    MemoryTransport& t = transport(from);
    t.storage().insert_receipt(telvane_core::transport::detail::truncate(hash), receipt);
    last_send_ = t.send_to_destination(to, bytes, clock_->now);
    dispatch(from);
    return hash;
  }
  const transport::RoutingResult& last_send() const { return last_send_; }

  // Opens a link from `from` to the destination of `to_node`; the far end
  // answers with a signed link proof. Returns the link id.
  LinkId request_link(std::size_t from, std::size_t to_node, ByteView signalling = kDefaultSignalling) {
    packet::Packet request;
    request.destination_hash = destination_of(to_node);
    request.packet_type = packet::PacketType::LinkRequest;
    request.destination_type = packet::DestinationType::Single;
    Bytes payload(64);
    random_.fill(payload);
    payload.insert(payload.end(), signalling.begin(), signalling.end());
    request.data = packet::PacketData::heap(std::move(payload));
    const Bytes bytes = *request.pack();
    const LinkId link_id = packet::link_id_from_request(bytes);
    MemoryTransport& t = transport(from);
    t.add_local_destination(DestinationHash(link_id.bytes));
    last_send_ = t.send_to_destination(request.destination_hash, bytes, clock_->now);
    dispatch(from);
    return link_id;
  }

  // A packet on an established link, sent the way the node does: on the
  // interface of the path to the link's destination.
  void send_link_data(std::size_t from, const LinkId& link_id, const DestinationHash& link_destination,
                      ByteView payload) {
    packet::Packet data;
    data.destination_hash = DestinationHash(link_id.bytes);
    data.packet_type = packet::PacketType::Data;
    data.destination_type = packet::DestinationType::Link;
    data.data = packet::PacketData::heap(Bytes(payload.begin(), payload.end()));
    MemoryTransport& t = transport(from);
    const auto* path = t.storage().get_path(link_destination);
    if (path == nullptr) return;
    (void)t.send_packet_on_interface(path->interface_index, data);
    dispatch(from);
  }

  // Asks for a path from node i.
  void request_path(std::size_t i, const DestinationHash& dest) {
    Hash16 tag{};
    random_.fill(tag);
    (void)transport(i).build_path_request(dest, std::nullopt, tag, clock_->now);
    dispatch(i);
  }

  // Runs every delivery and timer up to and including `until`.
  void run_until(std::uint64_t until) {
    while (true) {
      const std::uint64_t next_tick = next_tick_at_;
      const std::optional<std::uint64_t> arrival = wires_.next_arrival();
      if (arrival && *arrival <= until && *arrival < next_tick) {
        SimWires::Delivery d = wires_.take_next();
        clock_->now = d.at;
        deliver(d);
        continue;
      }
      if (next_tick > until) break;
      clock_->now = next_tick;
      for (std::size_t i = 0; i < nodes_.size(); ++i) {
        MemoryTransport& t = transport(i);
        t.tick(clock_->now);
        t.retry_discovery_path_requests(random_, clock_->now);
        dispatch(i);
      }
      next_tick_at_ = clock_->now + tick_interval_ms;
    }
    clock_->now = std::max(clock_->now, until);
  }
  void run_for(std::uint64_t ms) { run_until(clock_->now + ms); }

  // Whether every node has a path to every destination in `dests` (a node's
  // own destination counts as reached).
  bool all_have_paths(const std::vector<std::size_t>& announcers) {
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      for (std::size_t a : announcers) {
        if (a != i && transport(i).storage().get_path(destination_of(a)) == nullptr) return false;
      }
    }
    return true;
  }

  std::uint64_t tick_interval_ms = 50;
  // Frames handed to a transport, and the CPU time spent in process_incoming.
  std::uint64_t frames_handled = 0;
  std::uint64_t frames_lost() const { return wires_.frames_lost; }
  std::chrono::nanoseconds incoming_cpu{0};
  bool measure_incoming = false;

 private:
  static constexpr std::array<std::uint8_t, 3> kDefaultSignalling{0x20, 0x01, 0xF4};

  void deliver(const SimWires::Delivery& d) {
    ++frames_handled;
    MemoryTransport& t = transport(d.node);
    if (measure_incoming) {
      const auto start = std::chrono::steady_clock::now();
      (void)t.process_incoming(d.iface, d.data, clock_->now);
      incoming_cpu += std::chrono::steady_clock::now() - start;
    } else {
      (void)t.process_incoming(d.iface, d.data, clock_->now);
    }
    dispatch(d.node);
  }

  // The node layer's part: act on the transport's events, then transmit its
  // actions. Events the handling queues anew wait for the next round, as in
  // the node.
  void dispatch(std::size_t i) {
    SimNode& n = nodes_[i];
    MemoryTransport& t = *n.transport;
    std::vector<transport::TransportEvent> events = t.take_events();
    for (auto& ev : events) handle_event(i, ev);
    std::vector<transport::TransportAction> actions = t.take_actions();
    for (const auto& action : actions) wires_.send(i, action, clock_->now, random_);
  }

  void handle_event(std::size_t i, transport::TransportEvent& ev) {
    SimNode& n = nodes_[i];
    MemoryTransport& t = *n.transport;
    namespace event = transport::event;
    if (auto* announce = std::get_if<event::AnnounceReceived>(&ev)) {
      if (auto id = Identity::from_public_key(announce->announce.public_key)) {
        n.known.insert_or_assign(announce->announce.destination_hash, std::move(*id));
      }
    } else if (auto* lost = std::get_if<event::PathLost>(&ev)) {
      n.paths_lost.push_back(lost->destination_hash);
    } else if (auto* requested = std::get_if<event::ProofRequested>(&ev)) {
      if (n.destination && n.prove_all && requested->destination_hash == n.destination->hash()) {
        (void)t.generate_proof(requested->packet_hash, requested->destination_hash, *n.destination->identity(),
                               requested->interface_index);
      }
    } else if (auto* proof = std::get_if<event::ProofReceived>(&ev)) {
      auto known = n.known.find(proof->destination_hash);
      if (known != n.known.end() && known->second.validate_proof(proof->proof, proof->full_packet_hash)) {
        n.proved.push_back(proof->full_packet_hash);
        if (const auto* receipt = t.storage().get_receipt(proof->packet_hash)) {
          auto concluded = *receipt;
          concluded.concluded = true;
          t.storage().insert_receipt(proof->packet_hash, concluded);
        }
      } else {
        n.rejected_proofs.push_back(proof->full_packet_hash);
      }
    } else if (auto* request = std::get_if<event::PathRequestReceived>(&ev)) {
      // A fresh announce replaces the cached one in the queued path response;
      // without a queued response the application announces.
      if (n.destination && request->destination_hash == n.destination->hash()) {
        const auto& dest = request->destination_hash;
        if (t.storage().get_announce_entry(dest) == nullptr) {
          this->announce(i);
        } else if (auto fresh = n.destination->announce(std::nullopt, random_, clock_->now)) {
          const auto raw = *fresh->pack();
          t.storage().update_announce_entry(dest, [&](telvane_core::transport::AnnounceEntry& entry) {
            entry.raw = raw;
            entry.hops = 0;
          });
          t.storage().cache_announce(dest, raw);
        }
      }
    } else if (auto* received = std::get_if<event::PacketReceived>(&ev)) {
      handle_received(i, *received);
    }
  }

  void handle_received(std::size_t i, transport::event::PacketReceived& received) {
    SimNode& n = nodes_[i];
    MemoryTransport& t = *n.transport;
    const packet::Packet& p = received.packet;
    if (p.packet_type == packet::PacketType::LinkRequest && n.destination &&
        p.destination_hash == n.destination->hash()) {
      answer_link_request(i, received);
    } else if (p.packet_type == packet::PacketType::Proof && p.context == packet::PacketContext::Lrproof) {
      n.links_established.insert(LinkId(p.destination_hash.bytes));
    } else if (p.packet_type == packet::PacketType::Data && p.destination_type == packet::DestinationType::Link) {
      n.link_data.emplace_back(p.as_bytes().begin(), p.as_bytes().end());
    } else if (p.packet_type == packet::PacketType::Data && n.destination &&
               p.destination_hash == n.destination->hash()) {
      n.delivered.emplace_back(p.as_bytes().begin(), p.as_bytes().end());
    }
    (void)t;
  }

  void answer_link_request(std::size_t i, transport::event::PacketReceived& received) {
    SimNode& n = nodes_[i];
    MemoryTransport& t = *n.transport;
    Bytes raw = *received.packet.pack();
    const LinkId link_id = packet::link_id_from_request(raw);
    const ByteView request = received.packet.as_bytes();
    Bytes signalling(request.begin() + 64, request.end());
    std::array<std::uint8_t, 32> ephemeral{};
    random_.fill(ephemeral);
    Bytes signed_data(link_id.bytes.begin(), link_id.bytes.end());
    signed_data.insert(signed_data.end(), ephemeral.begin(), ephemeral.end());
    const auto& ed_key = n.destination->identity()->ed25519_public_key();
    signed_data.insert(signed_data.end(), ed_key.begin(), ed_key.end());
    signed_data.insert(signed_data.end(), signalling.begin(), signalling.end());
    auto signature = n.destination->identity()->sign(signed_data);
    Bytes payload(signature->begin(), signature->end());
    if (forge_link_proofs) payload[0] ^= 0x01;
    payload.insert(payload.end(), ephemeral.begin(), ephemeral.end());
    payload.insert(payload.end(), signalling.begin(), signalling.end());
    packet::Packet proof;
    proof.destination_hash = DestinationHash(link_id.bytes);
    proof.packet_type = packet::PacketType::Proof;
    proof.destination_type = packet::DestinationType::Link;
    proof.context = packet::PacketContext::Lrproof;
    proof.data = packet::PacketData::heap(std::move(payload));
    t.add_local_destination(DestinationHash(link_id.bytes));
    (void)t.send_packet_on_interface(received.interface_index, proof);
  }

 public:
  // Makes the far end of a link sign its proofs wrongly.
  bool forge_link_proofs = false;

 private:
  SimRandom random_;
  TransportConfig config_;
  std::vector<SimNode> nodes_;
  SimWires wires_;
  std::shared_ptr<SimClock> clock_ = std::make_shared<SimClock>();
  // Read by every transport of the network; on the heap, so it stays put.
  std::unique_ptr<SimWallClock> wall_clock_ = std::make_unique<SimWallClock>(clock_);
  std::uint64_t next_tick_at_ = kEpochMs;
  transport::RoutingResult last_send_;
};

// Random geometric graph: nodes at random points of the unit square, joined
// when closer than `radius`; components are then joined by their closest
// pair, so the mesh is connected. Returns the edges.
inline std::vector<std::pair<std::size_t, std::size_t>> random_geometric_graph(std::size_t n, double radius,
                                                                               std::uint64_t seed) {
  SimRandom random(seed);
  std::vector<std::pair<double, double>> points(n);
  for (auto& p : points) p = {random.unit(), random.unit()};
  auto distance = [&](std::size_t a, std::size_t b) {
    return std::hypot(points[a].first - points[b].first, points[a].second - points[b].second);
  };
  std::vector<std::pair<std::size_t, std::size_t>> edges;
  std::vector<std::size_t> parent(n);
  for (std::size_t i = 0; i < n; ++i) parent[i] = i;
  auto find = [&](std::size_t x) {
    while (parent[x] != x) x = parent[x] = parent[parent[x]];
    return x;
  };
  for (std::size_t a = 0; a < n; ++a) {
    for (std::size_t b = a + 1; b < n; ++b) {
      if (distance(a, b) < radius) {
        edges.emplace_back(a, b);
        parent[find(a)] = find(b);
      }
    }
  }
  while (true) {
    std::size_t root = find(0);
    double best = 1e9;
    std::pair<std::size_t, std::size_t> bridge{0, 0};
    for (std::size_t a = 0; a < n; ++a) {
      if (find(a) != root) continue;
      for (std::size_t b = 0; b < n; ++b) {
        if (find(b) == root) continue;
        if (distance(a, b) < best) {
          best = distance(a, b);
          bridge = {a, b};
        }
      }
    }
    if (best == 1e9) break;
    edges.push_back(bridge);
    parent[find(bridge.second)] = root;
  }
  return edges;
}

}  // namespace sim_network
