#pragma once
// The running mesh node: the protocol node (a FileNode) behind one lock, the
// interface tasks started from its configuration, and one event loop that
// feeds every received packet into the node, ticks it, flushes its storage,
// registers interfaces as they come and go, and hands what the node sends to
// the interfaces with bounded per-interface retry queues.
//
// Runtime: the driver runs on the common runtime it was built with (a
// process's mesh node runs on the engine's), or on one of its own with one
// worker. Its loop and its interface readers run on one strand of that
// runtime, so the loop's state needs no lock; the node sits behind a blocking
// mutex that is held only around synchronous node calls, never across a
// wait. The loop and the interface tasks are background work: the runtime's
// shutdown cancels them at once.
//
// The TCP interfaces' tasks run on that strand too, attached to the driver:
// what a connection reads goes through the node and out to the interfaces
// in the read's own step (in bursts of at most kInboxBatch packets, one
// packet at a time while an airtime budget paces an interface), and a send
// to a connection with nothing queued or being written goes into one write
// made at the end of the dispatch, without waiting. A forwarded packet then
// wakes no other task. Everything else takes the queues below, in order
// behind what is already there.
//
// Ownership: NodeBuilder::build gives the Driver, which owns the node, its
// storage and its tasks, and holds the runtime they run on (its own, or a
// share of the one it was given). start() brings the interfaces up and
// starts the loop; shutdown() (or destroying the driver) ends the loop, which
// drops the interface handles, and with them the interface tasks end. The
// tasks hold the driver's shared state, never the runtime, so a task or
// handler that a stopped runtime keeps goes with the runtime: destroying the
// driver, and letting go of any other share of its runtime, frees it all.
// The driver never flushes storage at shutdown: what only waited for the
// next periodic flush is lost, as with a crash.
//
// Bounds: the node-output channel holds 256 outputs (submit waits for room),
// new interfaces 32, reconnect notices 16, received packets waiting for the
// loop 1024 (interface readers then wait), each retry queue 1024 packets
// (the oldest is dropped), and the event queue kEventQueueCapacity events
// (the newest is dropped and counted). What waits to be written to one TCP
// connection is at most its outgoing queue (buffer_size packets), the bytes
// of one write in progress (about kTcpWriteGather plus a frame) and its
// retry queue: a peer that reads slowly or not at all makes its sends
// refused and dropped, never memory grow.
//
// Thread-safety: every public member may be called from any thread; start,
// submit, with_node_in_order and the controls (announce, connect,
// accept_link, advertise_resource) may wait for the loop, so a task on the
// driver's runtime uses their _async forms instead. Outputs of node calls
// made through the controls and with_node_in_order(_async) leave in the
// order of those calls, the loop's own calls included.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/task.hpp"
#include "telvane_core/identity/identity.hpp"
#include "telvane_core/ifac/ifac_config.hpp"
#include "telvane_core/node/node.hpp"
#include "telvane_core/types.hpp"
#include "telvane_std/config/config.hpp"
#include "telvane_std/error.hpp"
#include "telvane_std/node/file_node.hpp"

namespace common {
class Runtime;
}  // namespace common

namespace telvane_std::driver {

inline constexpr std::size_t kRetryQueueCapacity = 1024;
inline constexpr std::size_t kRetryQueueWarnDepth = 128;
inline constexpr std::size_t kOutputChannelCapacity = 256;
inline constexpr std::size_t kNewConnectionCapacity = 32;
inline constexpr std::size_t kReconnectCapacity = 16;
inline constexpr std::size_t kInboxCapacity = 1024;
inline constexpr std::size_t kEventQueueCapacity = 4096;

// The node's events, for the application. Bounded: an event that finds it
// full is dropped and counted. Closed when the loop ends. Thread-safe.
class EventQueue {
 public:
  explicit EventQueue(std::size_t capacity = kEventQueueCapacity) : capacity_(capacity) {}
  // False when the event was dropped (full or closed).
  bool push(telvane_core::node::NodeEvent event);
  // The next event, waiting at most `bound`; nothing on time-out or once
  // closed and empty.
  std::optional<telvane_core::node::NodeEvent> pop_for(std::chrono::milliseconds bound);
  void close();
  bool closed() const;
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<telvane_core::node::NodeEvent> events_;
  bool closed_ = false;
  std::atomic<std::uint64_t> dropped_{0};
};

// Interface access code settings of one entry; nothing for an entry without
// a network name or passphrase. An entry whose settings cannot be built is
// an error: that interface does not start rather than run open.
Result<std::optional<telvane_core::ifac::IfacConfig>> ifac_config_for(const config::InterfaceConfig& entry);

// ((mtu - 68) rounded down to 16) - 1; nothing below an MTU of 84, where no
// payload fits.
std::optional<std::size_t> link_mdu_of(std::uint32_t mtu);

struct DriverCounters {
  std::uint64_t loop_wakeups = 0;  // returns from the loop's wait
  std::uint64_t ticks = 0;
  std::uint64_t packets_in = 0;
  std::uint64_t retry_queued = 0;   // packets that met a full interface and waited
  std::uint64_t retry_dropped = 0;  // oldest packets dropped from full retry queues
  std::uint64_t events_dropped = 0;
};

// Bytes one interface moved, framing included, since it came up.
struct InterfaceTraffic {
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
};

namespace builder {
class NodeBuilder;
}

class Driver {
 public:
  struct Core;
  Driver(std::shared_ptr<Core> core, std::shared_ptr<common::Runtime> runtime);
  Driver(Driver&&) noexcept;
  // The driver replaced is shut down and destroyed first.
  Driver& operator=(Driver&&) noexcept;
  ~Driver();  // shutdown(), then the own runtime (if any) is shut down

  // Starts every enabled entry in order (or joins a shared instance as a
  // client, or serves one with its local socket and RPC server), then the
  // loop. Returns once each interface is started (a TCP client may still be
  // connecting) or at the first failure, which stops what was started.
  // "node already running" on a second call.
  Result<void> start();
  // Ends the loop; idempotent. Waits until it has ended.
  void shutdown();
  bool running() const;

  // ---- Queries: each one node call under the node lock ----
  telvane_core::Hash16 transport_identity_hash() const;
  std::uint64_t uptime_ms() const;
  std::optional<telvane_core::storage::PathEntry> path_to(const telvane_core::DestinationHash& dest) const;
  std::vector<std::pair<telvane_core::DestinationHash, telvane_core::storage::PathEntry>> path_table() const;
  bool drop_path(const telvane_core::DestinationHash& dest);
  std::size_t drop_all_via(const telvane_core::Hash16& next_hop);
  std::vector<std::pair<telvane_core::DestinationHash, telvane_core::storage::AnnounceRateEntry>> rate_table() const;
  std::optional<std::uint32_t> link_mtu(const telvane_core::LinkId& link) const;
  std::optional<std::size_t> link_mdu(const telvane_core::LinkId& link) const;
  std::optional<telvane_core::identity::Identity> link_remote_identity(const telvane_core::LinkId& link) const;
  Result<void> set_resource_strategy(const telvane_core::LinkId& link, telvane_core::node::ResourceStrategy strategy);
  void register_destination(telvane_core::destination::Destination destination);
  // Once; nothing afterwards, or when the builder did not ask for events.
  // Events are kept only from this call on.
  std::shared_ptr<EventQueue> take_event_receiver();

  // ---- Control: a node call under the lock, its output to the loop in order ----
  // Each waits for room in the loop's channel first, then makes its node
  // call with with_node_in_order: its packets go out after those of every
  // node call made before it, the loop's own included, and before those of
  // every node call made after it. "node event loop is not running" (and
  // no node call) when the loop does not run.
  Result<void> announce(const telvane_core::DestinationHash& dest, std::optional<telvane_core::Bytes> app_data);
  Result<telvane_core::LinkId> connect(const telvane_core::DestinationHash& dest,
                                       telvane_core::ByteView ed25519_public_key);
  Result<void> accept_link(const telvane_core::LinkId& link);
  // The data goes compressed (bzip2, when that makes it shorter) over a link
  // whose interface has a known bitrate (a radio, a serial line), where a
  // byte costs airtime; as it is over the others.
  Result<telvane_core::resource::ResourceHash> advertise_resource(const telvane_core::LinkId& link,
                                                                  telvane_core::ByteView data);
  // The same, for a task on the driver's runtime: the hand-over waits in the
  // task (the arguments are copies the task keeps).
  common::Task<Result<void>> announce_async(telvane_core::DestinationHash dest,
                                            std::optional<telvane_core::Bytes> app_data);
  common::Task<Result<telvane_core::LinkId>> connect_async(telvane_core::DestinationHash dest,
                                                           std::vector<std::uint8_t> ed25519_public_key);
  common::Task<Result<void>> accept_link_async(telvane_core::LinkId link);
  // `metadata`, when given, goes in front of the data (the receiver's
  // ResourceCompleted event carries it apart). `advertised`, when given, is
  // called with the resource's hash once the node took the resource, under
  // the node lock, before its advertisement is handed to the loop: what
  // waits for the transfer's end is in place before anything of it can come
  // back. It may take only locks under which nothing takes the node lock
  // (no call of the driver's).
  common::Task<Result<telvane_core::resource::ResourceHash>> advertise_resource_async(
      telvane_core::LinkId link, std::vector<std::uint8_t> data,
      std::optional<std::vector<std::uint8_t>> metadata = std::nullopt,
      std::function<void(const telvane_core::resource::ResourceHash&)> advertised = {});
  // Hands an output of the node to the loop, waiting for room;
  // "node event loop is not running" when the loop does not run. submit
  // blocks the calling thread, so call it off the runtime's threads;
  // submit_async waits in the awaiting task instead, for callers on them.
  // The output goes after whatever the loop already holds, but a node call
  // made between the one that gave it and this hand-over may overtake it:
  // an output of the node goes through with_node_in_order(_async) instead.
  Result<void> submit(telvane_core::node::NodeOutput output);
  common::Task<Result<void>> submit_async(telvane_core::node::NodeOutput output);
  // Runs `f` with the node under its lock; f must not wait.
  void with_node(const std::function<void(node::FileNode&)>& f);
  // Runs `f` with the node under its lock and hands the output it returns
  // (none: nothing to send) to the loop before the lock is let go, room in
  // the loop's channel taken first without the lock; the loop's own node
  // calls send what the channel holds before their own output. So its
  // packets go out after those of every node call made before it and
  // before those of every node call made after it, from whichever thread
  // (with_node then submit leaves that order open). A transfer's release,
  // say, which tells the peer to drop what it still takes in of the link's
  // incoming transfer, reaches it before the link's next advertisement.
  // "node event loop is not running" when the loop does not run (f is not
  // called). with_node_in_order blocks the calling thread while it waits
  // for room (call it off the runtime's threads); the _async form waits in
  // the awaiting task. f must not wait, nor take a lock under which the
  // node lock is taken.
  Result<void> with_node_in_order(
      const std::function<std::optional<telvane_core::node::NodeOutput>(node::FileNode&)>& f);
  common::Task<Result<void>> with_node_in_order_async(
      std::function<std::optional<telvane_core::node::NodeOutput>(node::FileNode&)> f);

  // ---- What the driver was built with, and its state ----
  const std::vector<config::InterfaceConfig>& interface_configs() const;
  const std::optional<std::string>& share_instance() const;
  const std::optional<std::string>& connect_to_shared_instance() const;
  std::size_t flush_interval_secs() const;
  std::size_t interface_count() const;  // handles the loop holds
  DriverCounters counters() const;
  // Nothing for an interface the loop does not hold (never came up, or gone).
  std::optional<InterfaceTraffic> interface_traffic(telvane_core::InterfaceId id) const;
  bool rpc_running() const;
  const std::shared_ptr<common::Runtime>& runtime() const;

 private:
  std::shared_ptr<Core> core_;
  std::shared_ptr<common::Runtime> runtime_;
};

namespace builder {

// Collects what a node needs and builds its Driver. A value; build consumes it.
class NodeBuilder {
 public:
  NodeBuilder();
  // The node's protocol settings (its transport switch and probe switch are
  // set by build).
  NodeBuilder& node_settings(telvane_core::node::NodeConfig settings);
  NodeBuilder& identity(telvane_core::identity::Identity identity);
  NodeBuilder& config(config::Config config);
  NodeBuilder& config_path(std::filesystem::path path);
  NodeBuilder& storage_path(std::filesystem::path path);
  NodeBuilder& instance_name(std::string name);
  NodeBuilder& enable_transport(bool on);
  NodeBuilder& flush_interval_secs(std::uint64_t secs);
  NodeBuilder& shared_instance_server(std::string name);  // serve the shared instance `name`
  NodeBuilder& shared_instance_client(std::string name);  // join the shared instance `name`
  NodeBuilder& enable_events(bool on);
  NodeBuilder& corrupt_one_in(std::uint64_t n);
  // The runtime to run on; without one the driver makes its own (one worker).
  NodeBuilder& runtime(std::shared_ptr<common::Runtime> runtime);
  NodeBuilder& add_interface(config::InterfaceConfig entry);
  NodeBuilder& add_tcp_server_interface(const std::string& ip, std::uint16_t port);
  NodeBuilder& add_tcp_client_interface(const std::string& host, std::uint16_t port);
  NodeBuilder& add_udp_interface(const std::string& listen_ip, std::uint16_t listen_port, const std::string& forward_ip,
                                 std::uint16_t forward_port);
  // An AutoInterface entry from its settings; the group id's invalid UTF-8
  // becomes U+FFFD.
  NodeBuilder& add_auto_interface(std::string group_id, std::string discovery_scope, std::optional<std::string> devices,
                                  std::optional<std::string> ignored_devices, std::uint16_t discovery_port,
                                  std::uint16_t data_port, bool multicast_loopback);

  Result<Driver> build();

 private:
  struct Fields;
  std::shared_ptr<Fields> fields_;
};

}  // namespace builder

}  // namespace telvane_std::driver
