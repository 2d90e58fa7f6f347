// Whole mesh nodes joined by real interfaces: each node is a MemoryNode on
// the system's monotonic clock, fed by tasks on a common runtime. Every
// attached InterfaceHandle gets a task that hands its received packets to the
// node; what the node sends goes out through the handles (one packet for
// one interface with high priority, a broadcast to every attached one); a
// ticker calls the node's tick every few milliseconds. An interface whose
// task ends is taken down at the node, as the driver does.
//
// The nodes' application accepts every link request and every resource, and
// records every event. Tests read state through `with` and wait for
// conditions with `wait_until`; every call into a node holds that node's
// lock, so the helpers are safe from any thread. The tasks keep the nodes
// alive and stop when their runtime shuts down.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/runtime.hpp"
#include "interfaces/interface_test_support.hpp"
#include "telvane_core/destination/destination.hpp"
#include "telvane_core/identity/identity.hpp"
#include "telvane_std/interfaces/interface_handle.hpp"
#include "telvane_std/node/clocks.hpp"
#include "telvane_std/node/memory_node.hpp"

namespace node_over_interfaces {

using telvane_core::Bytes;
using telvane_core::ByteView;
using telvane_core::DestinationHash;
using telvane_core::InterfaceId;
using telvane_core::LinkId;
using telvane_core::identity::Identity;
using telvane_core::node::NodeEvent;
using telvane_core::node::NodeOutput;
using telvane_std::interfaces::HandleQueue;
using telvane_std::interfaces::InterfaceHandle;
namespace node_event = telvane_core::node::event;

class MeshNodes {
 public:
  // The nodes' tasks run on `runtime` unless add_node names another: a node
  // whose runtime is shut down is gone with all its interfaces, as after a
  // restart of its process.
  explicit MeshNodes(std::shared_ptr<common::Runtime> runtime) : runtime_(std::move(runtime)) {}

  std::size_t add_node(std::shared_ptr<common::Runtime> runtime = nullptr, bool transport_node = false) {
    telvane_core::node::NodeConfig config;
    config.transport.enable_transport = transport_node;
    config.default_resource_strategy = telvane_core::node::ResourceStrategy::AcceptAll;
    auto host = std::make_shared<Host>();
    host->runtime = runtime ? std::move(runtime) : runtime_;
    host->node = std::make_unique<telvane_std::node::MemoryNode>(
        config, Identity::generate(random_), telvane_std::storage::MemoryStorage{}, nullptr,
        std::make_unique<telvane_std::node::SystemWallClock>());
    spawn(*host, tick_loop(host), "mesh node ticker");
    std::lock_guard lock(hosts_mutex_);
    hosts_.push_back(host);
    return hosts_.size() - 1;
  }

  // Node i uses `handle` from now on.
  void attach(std::size_t i, InterfaceHandle handle) {
    auto shared = std::make_shared<InterfaceHandle>(std::move(handle));
    const auto host = host_at(i);
    {
      std::lock_guard lock(host->mutex);
      host->node->set_interface_name(shared->id(), shared->name());
      if (shared->hw_mtu()) host->node->set_interface_hw_mtu(shared->id(), *shared->hw_mtu());
      host->interfaces[shared->id()] = shared;
    }
    spawn(*host, receive_loop(host, shared), "mesh node interface " + shared->name());
  }

  // Node i uses every interface that arrives on `queue` (accepted connections).
  void attach_arrivals(std::size_t i, std::shared_ptr<HandleQueue> queue) {
    spawn(*host_at(i), arrival_loop(i, std::move(queue)), "mesh node arrivals");
  }

  std::size_t interface_count(std::size_t i) {
    const auto host = host_at(i);
    std::lock_guard lock(host->mutex);
    return host->interfaces.size();
  }

  // Runs `f` on node i under its lock.
  template <class F>
  auto with(std::size_t i, F&& f) {
    const auto host = host_at(i);
    std::lock_guard lock(host->mutex);
    return f(*host->node);
  }

  // Runs a node entry point under its lock and carries out what it returned.
  void apply(std::size_t i,
             const std::function<NodeOutput(telvane_std::node::MemoryNode&, telvane_core::MonotonicInstant)>& call) {
    const auto host = host_at(i);
    std::lock_guard lock(host->mutex);
    carry_out(*host, call(*host->node, now()));
  }

  template <class E>
  std::vector<E> events_of(std::size_t i) {
    const auto host = host_at(i);
    std::lock_guard lock(host->mutex);
    std::vector<E> out;
    for (const auto& ev : host->events)
      if (const auto* e = std::get_if<E>(&ev)) out.push_back(*e);
    return out;
  }

  static bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    return interface_test_support::eventually(done, bound);
  }

  // A SINGLE IN destination on node i, registered and announced.
  DestinationHash add_destination(std::size_t i, const std::string& aspect) {
    const std::array<std::string, 1> aspects{aspect};
    auto dest = telvane_core::destination::Destination::create(
        Identity::generate(random_), telvane_core::destination::Direction::In,
        telvane_core::packet::DestinationType::Single, "meshnodes", aspects);
    const DestinationHash hash = dest->hash();
    {
      std::lock_guard lock(identities_mutex_);
      identities_.emplace(hash, *dest->identity());
    }
    with(i, [&](auto& node) {
      node.register_destination(std::move(*dest));
      return 0;
    });
    return hash;
  }
  void announce(std::size_t i, const DestinationHash& dest) {
    apply(i, [&](auto& node, auto at) { return *node.announce(dest, std::nullopt, at); });
  }

  // Opens a link from node `from` to `dest` and waits until it is up.
  std::optional<LinkId> open_link(std::size_t from, const DestinationHash& dest, std::chrono::milliseconds bound) {
    Bytes key;
    {
      std::lock_guard lock(identities_mutex_);
      const auto& key_view = identities_.at(dest).ed25519_public_key();
      key.assign(key_view.begin(), key_view.end());
    }
    LinkId link{};
    apply(from, [&](auto& node, auto at) {
      auto opened = node.open_link(dest, ByteView(key), at);
      link = opened.link_id;
      return std::move(opened.output);
    });
    const bool up = wait_until(
        [&] {
          for (const auto& e : events_of<node_event::LinkEstablished>(from))
            if (e.link_id == link) return true;
          return false;
        },
        bound);
    if (!up) return std::nullopt;
    return link;
  }

  // Node `from` sends `data` as a resource to a destination of node `to`
  // (announced first, so that the link request follows a path); true once
  // `to` has it complete and equal. Announces may repeat, so the nodes must
  // not be transport nodes that forward them elsewhere meanwhile.
  bool transfer_resource(std::size_t from, std::size_t to, const Bytes& data, std::chrono::milliseconds bound) {
    const auto dest = add_destination(to, "resource" + std::to_string(++aspects_));
    // Announced again each second until heard: an interface may come up
    // after the first announce went out.
    auto next_announce = std::chrono::steady_clock::now();
    const bool heard = wait_until(
        [&] {
          if (std::chrono::steady_clock::now() >= next_announce) {
            announce(to, dest);
            next_announce += std::chrono::seconds(1);
          }
          return with(from, [&](auto& node) { return node.storage().get_path(dest) != nullptr; });
        },
        bound);
    if (!heard) return false;
    const auto link = open_link(from, dest, bound);
    if (!link) return false;
    apply(from, [&](auto& node, auto at) {
      auto advertised = node.advertise_resource(*link, ByteView(data), std::nullopt, false, at);
      return advertised ? std::move(advertised->output) : NodeOutput{};
    });
    return wait_until(
        [&] {
          for (const auto& e : events_of<node_event::ResourceCompleted>(to))
            if (e.link_id == *link && e.data == data) return true;
          return false;
        },
        bound);
  }

  static telvane_core::MonotonicInstant now() {
    return telvane_core::at_ms(telvane_std::node::MonotonicClock{}.now_ms());
  }

 private:
  struct Host {
    std::shared_ptr<common::Runtime> runtime;
    std::mutex mutex;
    std::unique_ptr<telvane_std::node::MemoryNode> node;
    std::map<InterfaceId, std::shared_ptr<InterfaceHandle>> interfaces;
    std::vector<NodeEvent> events;
  };

  std::shared_ptr<Host> host_at(std::size_t i) {
    std::lock_guard lock(hosts_mutex_);
    return hosts_.at(i);
  }

  static void spawn(Host& host, common::Task<void> task, std::string name) {
    common::SpawnOptions options;
    options.name = std::move(name);
    options.at_shutdown = common::AtShutdown::cancel;
    host.runtime->spawn(std::move(task), std::move(options));
  }

  // Under the host's lock. A packet no interface takes now is dropped: the
  // protocol's own retries cover it, as they cover loss on the medium.
  void carry_out(Host& host, NodeOutput output) {
    for (const auto& action : output.actions) {
      if (const auto* b = std::get_if<telvane_core::transport::action::Broadcast>(&action)) {
        for (auto& [id, handle] : host.interfaces)
          if (!b->exclude_interface || *b->exclude_interface != id) (void)handle->send(b->data);
      } else {
        const auto& s = std::get<telvane_core::transport::action::SendOnInterface>(action);
        if (auto it = host.interfaces.find(s.interface_index); it != host.interfaces.end())
          (void)it->second->send_with_priority(s.data, true);
      }
    }
    for (auto& ev : output.events) {
      if (const auto* request = std::get_if<node_event::LinkRequest>(&ev)) {
        if (auto accepted = host.node->accept_link(request->link_id, now())) carry_out(host, std::move(*accepted));
      }
      host.events.push_back(std::move(ev));
    }
  }

  common::Task<void> tick_loop(std::shared_ptr<Host> host) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
      timer.expires_after(std::chrono::milliseconds(10));
      co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      std::lock_guard lock(host->mutex);
      carry_out(*host, host->node->tick(now()));
    }
  }

  common::Task<void> receive_loop(std::shared_ptr<Host> host, std::shared_ptr<InterfaceHandle> handle) {
    for (;;) {
      auto packet = co_await handle->receive();
      if (!packet) break;
      std::lock_guard lock(host->mutex);
      carry_out(*host, host->node->handle_packet(handle->id(), ByteView(*packet), now()));
    }
    std::lock_guard lock(host->mutex);
    host->interfaces.erase(handle->id());
    carry_out(*host, host->node->handle_interface_down(handle->id(), now()));
  }

  common::Task<void> arrival_loop(std::size_t i, std::shared_ptr<HandleQueue> queue) {
    while (auto handle = co_await queue->pop()) attach(i, std::move(*handle));
  }

  std::shared_ptr<common::Runtime> runtime_;
  telvane_core::OsRandomSource random_;
  std::mutex hosts_mutex_;
  std::vector<std::shared_ptr<Host>> hosts_;
  std::mutex identities_mutex_;
  std::map<DestinationHash, Identity> identities_;
  std::size_t aspects_ = 0;
};

}  // namespace node_over_interfaces
