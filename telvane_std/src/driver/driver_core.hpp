#pragma once
// The driver's shared state: what the loop, the interface readers and the
// driver's callers share. Private to the driver's sources.
#include <condition_variable>
#include <deque>
#include <map>
#include <set>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/runtime.hpp"
#include "common/wakeup.hpp"
#include "telvane_core/transport/interface_sends.hpp"
#include "telvane_std/driver/driver.hpp"
#include "telvane_std/interfaces/auto_interface.hpp"
#include "telvane_std/interfaces/interface_handle.hpp"
#include "telvane_std/interfaces/tcp.hpp"
#include "telvane_std/rpc/server.hpp"

namespace telvane_std::driver {

namespace asio = boost::asio;
using interfaces::InterfaceHandle;
using telvane_core::Bytes;
using telvane_core::InterfaceId;
using telvane_core::node::NodeEvent;
using telvane_core::node::NodeOutput;

// Received packets the loop takes in one pass, at most.
inline constexpr std::size_t kInboxBatch = 64;

// ---- Core: everything the loop and the driver's callers share ----

struct Driver::Core : std::enable_shared_from_this<Core> {
  // Fixed at build. Not owned: the Driver holds the runtime, because the
  // tasks and handlers the runtime keeps hold the core, and a runtime that
  // stops keeps those it did not run until it is destroyed.
  common::Runtime* runtime = nullptr;
  bool own_runtime = false;
  std::shared_ptr<std::mutex> node_mutex = std::make_shared<std::mutex>();
  std::unique_ptr<node::FileNode> node;
  std::optional<telvane_core::DestinationHash> probe;
  std::vector<config::InterfaceConfig> interface_configs;
  std::optional<std::string> share_instance;
  std::optional<std::string> connect_to_shared_instance;
  std::optional<std::uint64_t> corrupt_one_in;
  std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now();
  std::uint64_t flush_interval_secs = 3600;
  bool transport_enabled = true;
  std::shared_ptr<EventQueue> events;  // present when asked for
  std::atomic<bool> events_started{false};
  std::mutex events_mutex;  // guards handing `events` out
  bool events_taken = false;
  std::shared_ptr<rpc::InterfaceCountersTable> counters_table = std::make_shared<rpc::InterfaceCountersTable>();
  std::shared_ptr<rpc::InterfaceStatusTable> status_table = std::make_shared<rpc::InterfaceStatusTable>();

  // Set by start.
  std::optional<asio::any_io_executor> strand;  // a task strand of the runtime
  std::shared_ptr<std::atomic<std::uint64_t>> next_id;
  std::shared_ptr<interfaces::HandleQueue> new_connections;
  std::shared_ptr<interfaces::tcp::ReconnectQueue> reconnects;
  std::unique_ptr<rpc::RpcServer> rpc_server;
  interfaces::auto_interface::PeerCount auto_peers;
  std::atomic<bool> started{false};
  std::atomic<bool> running{false};
  std::atomic<bool> stop_requested{false};
  std::mutex ended_mutex;
  std::condition_variable ended_cv;
  bool ended = true;

  // Node-output channel: filled from any thread, drained by the loop. A
  // node call made off the loop puts its output here under the node lock
  // (its place taken first, without that lock), and the loop's own node
  // calls take all that is here under the node lock too, sending it before
  // their own output: outputs leave in the order of their node calls.
  // Lock order: the node lock, then outputs_mutex.
  std::mutex outputs_mutex;
  std::condition_variable outputs_room;
  std::deque<NodeOutput> outputs;
  // Places in `outputs` taken by node calls made off the loop, filled under
  // the node lock.
  std::size_t reserved_outputs = 0;
  bool outputs_full() const { return outputs.size() + reserved_outputs >= kOutputChannelCapacity; }
  // Tasks waiting for room (submit_async): woken, all of them, whenever an
  // output is taken and when the loop ends. Under outputs_mutex.
  std::vector<std::shared_ptr<common::Wakeup>> room_waiters;
  void notify_room() {
    std::vector<std::shared_ptr<common::Wakeup>> woken;
    {
      std::lock_guard lock(outputs_mutex);
      woken.swap(room_waiters);
    }
    outputs_room.notify_all();
    for (const auto& waiter : woken) waiter->wake();
  }
  // What the loop leaves behind when it ends, however it ends (its stop, or
  // the runtime cancelling it at shutdown).
  void end_loop();

  // ---- Loop state: touched only on the strand ----
  std::unique_ptr<asio::steady_timer> wake_timer;
  std::unique_ptr<asio::steady_timer> room_timer;
  std::unique_ptr<asio::steady_timer> sampler_timer;  // readers wait here for inbox room
  struct Received {
    InterfaceId id = 0;
    std::optional<Bytes> packet;  // nothing: the interface is gone
  };
  std::deque<Received> inbox;
  // Readers holding a packet while they wait for inbox room: a packet an
  // attached interface delivers meanwhile must not overtake theirs.
  std::size_t readers_waiting_room = 0;
  // The node's next deadline as known so far; the loop ticks then.
  std::chrono::steady_clock::time_point next_tick = std::chrono::steady_clock::now();
  // Handles that sends of the current dispatch wrote into their next write.
  std::vector<InterfaceHandle*> to_flush;
  // The run of packets handle_inbox takes in one node call (at most
  // kInboxBatch), and the node's view of them; members so that the room of
  // both lists serves every burst.
  std::vector<Received> burst;
  std::vector<telvane_core::node::ReceivedFrame> burst_frames;
  // What loop_call took from the channel, kept so that its room serves
  // every call.
  std::deque<NodeOutput> taken_before;
  std::deque<InterfaceHandle> arrived;
  std::deque<InterfaceId> reconnected;
  std::vector<std::shared_ptr<InterfaceHandle>> handles;
  // Kept with `handles` by handles_changed: dispatch's view of them (names
  // borrowed from the handles), and those whose airtime budget paces them.
  std::vector<telvane_core::transport::InterfaceTarget> targets;
  std::vector<std::shared_ptr<InterfaceHandle>> paced;
  std::map<InterfaceId, telvane_core::ifac::IfacConfig> ifac_snapshot;
  std::map<InterfaceId, std::deque<Bytes>> retry_queues;
  std::set<InterfaceId> depth_warned;
  std::map<InterfaceId, std::size_t> retry_max_depth;
  std::atomic<std::uint64_t> loop_wakeups{0};
  std::atomic<std::uint64_t> ticks{0};
  std::atomic<std::uint64_t> packets_in{0};
  std::atomic<std::uint64_t> retry_dropped{0};
  std::atomic<std::uint64_t> retry_queued{0};
  std::atomic<std::size_t> handle_count{0};

  // A node call under the lock; its persist items written before the lock goes.
  template <class F>
  auto locked(F&& f) {
    std::lock_guard lock(*node_mutex);
    return f(*node);
  }
  template <class F>
  NodeOutput node_call(F&& f) {
    std::lock_guard lock(*node_mutex);
    NodeOutput out = f(*node);
    keep_ratchets(out);
    return out;
  }
  // Writes the ratchets a node call changed; the caller holds the node lock.
  void keep_ratchets(const NodeOutput& out) {
    if (!out.persist.empty()) node->storage().ratchet_files().write(out.persist);
  }
  // The loop's own node call (on the strand): what the channel holds was
  // made by node calls before this one, so it is dispatched first; the
  // caller dispatches the output returned.
  template <class F>
  NodeOutput loop_call(F&& f) {
    NodeOutput out = [&] {
      std::lock_guard lock(*node_mutex);
      {
        std::lock_guard queue_lock(outputs_mutex);
        if (!outputs.empty()) taken_before.swap(outputs);
      }
      NodeOutput made = f(*node);
      keep_ratchets(made);
      return made;
    }();
    if (!taken_before.empty()) {
      notify_room();
      for (auto& earlier : taken_before) dispatch(std::move(earlier));
      taken_before.clear();
    }
    return out;
  }
  // A node call made off the loop, in a place of the channel taken before
  // (take_place, or take_room in the driver): `f` returns the output to
  // send, if any, which goes into that place before the node lock is let
  // go. Whether an output was queued; settle_place(queued) after. A call
  // that throws gives its place back before the exception leaves, so that
  // no caller waits for room that nothing will ever free.
  template <class F>
  bool queue_node_call(F&& f) {
    std::unique_lock lock(*node_mutex);
    std::optional<NodeOutput> out;
    try {
      out = f(*node);
    } catch (...) {
      lock.unlock();
      {
        std::lock_guard queue_lock(outputs_mutex);
        --reserved_outputs;
      }
      notify_room();
      throw;
    }
    if (out) keep_ratchets(*out);
    std::lock_guard queue_lock(outputs_mutex);
    --reserved_outputs;
    if (out) outputs.push_back(std::move(*out));
    return out.has_value();
  }
  // Blocks the calling thread until the channel has room and takes a place
  // in it (woken by notify_room); "node event loop is not running" when the
  // loop does not run.
  Result<void> take_place() {
    std::unique_lock lock(outputs_mutex);
    outputs_room.wait(lock, [&] { return !running.load() || stop_requested.load() || !outputs_full(); });
    if (!running.load() || stop_requested.load()) return tl::unexpected(Error(error::NotRunning{}));
    ++reserved_outputs;
    return {};
  }
  // After queue_node_call: the loop looks at the output, or the place
  // taken for none is free again.
  void settle_place(bool queued) {
    if (queued)
      wake_from_outside();
    else
      notify_room();
  }

  void spawn_on_strand(common::Task<void> task, std::string name) {
    common::SpawnOptions options;
    options.name = std::move(name);
    // Background loops: the runtime's shutdown cancels them at once, so that
    // a mesh node on the engine's runtime never holds its shutdown up.
    options.at_shutdown = common::AtShutdown::cancel;
    runtime->spawn_beside(*strand, std::move(task), std::move(options));
  }
  // From any thread: the loop looks at its sources again.
  void wake_from_outside() {
    if (!strand) return;
    asio::post(*strand, [self = shared_from_this()] {
      if (self->wake_timer) self->wake_timer->cancel();
    });
  }
  void wake() {
    if (wake_timer) wake_timer->cancel();
  }

  Result<std::vector<InterfaceHandle>> start_interfaces();
  Result<void> start_shared_instance();
  common::Task<void> loop(std::shared_ptr<Core> self, std::vector<InterfaceHandle> initial);
  common::Task<void> run_loop(std::shared_ptr<Core> self, std::vector<InterfaceHandle> initial);
  common::Task<void> reader(std::shared_ptr<Core> self, std::shared_ptr<InterfaceHandle> handle);
  common::Task<void> arrivals(std::shared_ptr<Core> self);
  common::Task<void> reconnect_notices(std::shared_ptr<Core> self);
  common::Task<void> traffic_sampler(std::shared_ptr<Core> self);
  void register_handle(InterfaceHandle handle, bool reannounce);
  void interface_gone(InterfaceId id);
  void dispatch(NodeOutput output);
  // Up to kInboxBatch items of the inbox, in order; lowers `next_tick` to
  // the node's next deadline.
  void handle_inbox();
  // The packets of `burst_frames` through the node in one call, and their
  // sends out; lowers `next_tick` to the node's next deadline.
  void run_burst();
  // The intake of an attached interface, on the strand: how many of
  // `packets` it took.
  std::size_t take_direct(InterfaceHandle& handle, std::span<Bytes> packets);
  // Writes what the sends since the last call staged in the interfaces.
  void flush_staged();
  // A send to `handle` that notes it for flush_staged when it was staged.
  tl::expected<void, interfaces::InterfaceError> send_to(InterfaceHandle& handle, Bytes&& data, bool high_priority) {
    const bool pending = handle.flush_pending();
    auto sent = handle.send_with_priority(std::move(data), high_priority);
    if (!pending && handle.flush_pending()) to_flush.push_back(&handle);
    return sent;
  }
  void flush_retry_queues(std::uint64_t now_ms);
  std::optional<std::uint64_t> next_retry_deadline(std::uint64_t now_ms) const;
  void update_interface_pacing(std::uint64_t now_ms);
  void handles_changed();
  std::shared_ptr<InterfaceHandle> handle_of(InterfaceId id) const {
    for (const auto& h : handles)
      if (h->id() == id) return h;
    return nullptr;
  }
  std::string interface_name(InterfaceId id) const {
    const auto h = handle_of(id);
    return h ? h->name() : "unknown";
  }
};

}  // namespace telvane_std::driver
