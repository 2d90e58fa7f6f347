// Whole mesh nodes on the deterministic in-memory network: each node is a
// MemoryNode joined to its neighbours by the simulated point-to-point links
// of sim_network.hpp (delay, loss, up or down), driven by one simulated clock
// that jumps to the next frame delivery or node deadline. The application
// side is a small host per node: it records every event, and can accept link
// requests and answer requests on its own.
//
// Everything is seeded: the same seed gives the same run. Not thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "sim_network.hpp"
#include "telvane_std/node/memory_node.hpp"

namespace sim_node_network {

// The wires, the random source, the clock's start and the core's names.
using namespace sim_network;
using telvane_core::at_ms;
using telvane_core::MonotonicInstant;
using telvane_core::to_ms;
using telvane_core::node::NodeConfig;
using telvane_core::node::NodeEvent;
using telvane_core::node::NodeOutput;
using telvane_std::node::MemoryNode;
namespace node_event = telvane_core::node::event;

// A deterministic random source per node, drawn from the network's.
class ForkedRandom final : public telvane_core::RandomSource {
 public:
  explicit ForkedRandom(std::uint64_t seed) : random_(seed) {}
  void fill(std::span<std::uint8_t> out) override { random_.fill(out); }

 private:
  SimRandom random_;
};

struct NodeHost {
  std::unique_ptr<MemoryNode> node;
  std::vector<NodeEvent> events;
  std::optional<std::uint64_t> deadline;
  // Application behaviour.
  bool accept_links = true;
  // Answers RequestReceived with the returned MessagePack value.
  std::function<std::optional<Bytes>(const node_event::RequestReceived&)> respond;
  std::size_t frames_sent = 0;
};

class NodeNetwork {
 public:
  explicit NodeNetwork(std::uint64_t seed) : random_(seed) {}

  static NodeConfig default_config(bool transport_node) {
    NodeConfig config;
    config.transport.enable_transport = transport_node;
    config.default_resource_strategy = telvane_core::node::ResourceStrategy::AcceptAll;
    return config;
  }

  std::size_t add_node(bool transport_node = false) { return add_node(default_config(transport_node)); }
  std::size_t add_node(const NodeConfig& config) {
    NodeHost host;
    host.node = std::make_unique<MemoryNode>(config, Identity::generate(random_), MemoryStorage{},
                                             std::make_unique<ForkedRandom>(random_.next()),
                                             std::make_unique<SimWallClock>(clock_));
    hosts_.push_back(std::move(host));
    return hosts_.size() - 1;
  }

  std::size_t connect(std::size_t a, std::size_t b, std::uint64_t delay_ms = 10, double loss = 0.0) {
    const std::size_t index = wires_.connect(a, b, delay_ms, loss);
    const SimLink& link = wires_.link(index);
    hosts_[a].node->set_interface_name(link.iface_a, "if" + std::to_string(link.iface_a));
    hosts_[b].node->set_interface_name(link.iface_b, "if" + std::to_string(link.iface_b));
    return index;
  }
  void set_loss(double loss) { wires_.set_loss(loss); }
  void set_link_up(std::size_t link, bool up) { wires_.set_link_up(link, up); }
  // Frames `drop` holds true for are lost (see SimWires::drop).
  void set_drop(std::function<bool(std::size_t from, const Bytes& frame)> drop) { wires_.drop = std::move(drop); }

  // A SINGLE IN destination on node i, registered.
  DestinationHash add_destination(std::size_t i, const std::string& aspect,
                                  std::uint8_t proof_strategy = destination::PROVE_NONE) {
    const std::array<std::string, 1> aspects{aspect};
    auto dest = destination::Destination::create(Identity::generate(random_), destination::Direction::In,
                                                 telvane_core::packet::DestinationType::Single, "simnode", aspects);
    dest->proof_strategy = proof_strategy;
    const DestinationHash hash = dest->hash();
    identities_.emplace(hash, *dest->identity());
    node(i).register_destination(std::move(*dest));
    return hash;
  }
  const Identity& identity_of(const DestinationHash& dest) const { return identities_.at(dest); }

  void announce(std::size_t i, const DestinationHash& dest) { apply(i, *node(i).announce(dest, std::nullopt, at())); }

  // Opens a link from node i; the key comes from the destination's announce
  // as the application would take it.
  LinkId open_link(std::size_t i, const DestinationHash& dest) {
    const auto key = identity_of(dest).ed25519_public_key();
    auto opened = node(i).open_link(dest, key, at());
    apply(i, std::move(opened.output));
    return opened.link_id;
  }

  // Applies what a node entry point returned: frames onto the links, events
  // to the host, the deadline to the schedule.
  void apply(std::size_t i, NodeOutput output) {
    NodeHost& host = hosts_[i];
    for (const auto& action : output.actions) host.frames_sent += wires_.send(i, action, clock_->now, random_);
    host.deadline = output.next_deadline ? std::optional(to_ms(*output.next_deadline)) : std::nullopt;
    for (auto& ev : output.events) {
      host.events.push_back(ev);
      react(i, ev);
    }
  }

  // Runs every delivery and node timer up to and including `until`.
  void run_until(std::uint64_t until) {
    while (true) {
      std::optional<std::size_t> due_node;
      std::uint64_t due_at = UINT64_MAX;
      for (std::size_t i = 0; i < hosts_.size(); ++i) {
        if (hosts_[i].deadline && *hosts_[i].deadline < due_at) {
          due_at = *hosts_[i].deadline;
          due_node = i;
        }
      }
      const std::optional<std::uint64_t> arrival = wires_.next_arrival();
      if (arrival && *arrival <= until && *arrival <= due_at) {
        SimWires::Delivery d = wires_.take_next();
        clock_->now = std::max(clock_->now, d.at);
        ++frames_delivered;
        if (!deliver_in_bursts) {
          apply(d.node, node(d.node).handle_packet(d.iface, d.data, at()));
          continue;
        }
        // What reaches one node at one instant goes in as one burst, as the
        // driver hands the node what an interface delivered together.
        std::vector<SimWires::Delivery> burst;
        burst.push_back(std::move(d));
        for (const auto* next = wires_.peek();
             next != nullptr && next->at == burst.front().at && next->node == burst.front().node;
             next = wires_.peek()) {
          burst.push_back(wires_.take_next());
          ++frames_delivered;
        }
        std::vector<telvane_core::node::ReceivedFrame> frames;
        for (const auto& one : burst) frames.push_back({one.iface, one.data});
        if (frames.size() > 1) ++bursts_delivered;
        apply(burst.front().node, node(burst.front().node).handle_packets(frames, at()));
        continue;
      }
      if (!due_node || due_at > until) break;
      clock_->now = std::max(clock_->now, due_at);
      NodeOutput output = node(*due_node).tick(at());
      // A deadline the tick found nothing to do at is retried a moment later.
      if (output.next_deadline && to_ms(*output.next_deadline) <= clock_->now)
        output.next_deadline = at_ms(clock_->now + 1);
      apply(*due_node, std::move(output));
    }
    clock_->now = std::max(clock_->now, until);
  }
  void run_for(std::uint64_t ms) { run_until(clock_->now + ms); }
  // Runs until `done` holds, at most `limit_ms`; true when it held.
  bool run_until_true(const std::function<bool()>& done, std::uint64_t limit_ms, std::uint64_t step_ms = 50) {
    const std::uint64_t end = clock_->now + limit_ms;
    while (!done()) {
      if (clock_->now >= end) return false;
      run_until(std::min(end, clock_->now + step_ms));
    }
    return true;
  }

  MemoryNode& node(std::size_t i) { return *hosts_[i].node; }
  NodeHost& host(std::size_t i) { return hosts_[i]; }
  // The simulated time: as milliseconds (for the transport and the tables),
  // and as the node entry points take it.
  std::uint64_t now() const { return clock_->now; }
  MonotonicInstant at() const { return at_ms(clock_->now); }
  // Sets every node's wall clock `ms` later (or earlier); the monotonic time
  // the entry points get does not move.
  void step_wall_clock(std::int64_t ms) { clock_->wall_step_ms += ms; }
  std::uint64_t wall_now() const { return clock_->now + static_cast<std::uint64_t>(clock_->wall_step_ms); }

  template <class E>
  std::vector<E> events_of(std::size_t i) const {
    std::vector<E> out;
    for (const auto& ev : hosts_[i].events) {
      if (const auto* e = std::get_if<E>(&ev)) out.push_back(*e);
    }
    return out;
  }

  std::uint64_t frames_delivered = 0;
  // Frames that reach a node at the same instant go to handle_packets
  // together (counted in bursts_delivered when more than one), instead of
  // one handle_packet call each.
  bool deliver_in_bursts = false;
  std::uint64_t bursts_delivered = 0;
  std::uint64_t frames_lost() const { return wires_.frames_lost; }

 private:
  // The host's application: accepts links and answers requests when told to.
  void react(std::size_t i, const NodeEvent& ev) {
    NodeHost& host = hosts_[i];
    if (const auto* request = std::get_if<node_event::LinkRequest>(&ev); request && host.accept_links) {
      if (auto accepted = node(i).accept_link(request->link_id, at())) apply(i, std::move(*accepted));
    } else if (const auto* received = std::get_if<node_event::RequestReceived>(&ev); received && host.respond) {
      const std::optional<Bytes> answer = host.respond(*received);
      auto sent = node(i).send_response(received->link_id, received->request_id,
                                        answer ? std::optional<ByteView>(*answer) : std::nullopt, at());
      if (sent) apply(i, std::move(*sent));
    }
  }

  SimRandom random_;
  std::vector<NodeHost> hosts_;
  SimWires wires_;
  std::map<DestinationHash, Identity> identities_;
  std::shared_ptr<SimClock> clock_ = std::make_shared<SimClock>();
};

}  // namespace sim_node_network
