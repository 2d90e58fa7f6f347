// The AutoInterface orchestrator: its sockets, its loop and its peers.
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

#include "common/log.hpp"
#include "interfaces/channels.hpp"
#include "interfaces/sockets.hpp"
#include "telvane_std/interfaces/auto_interface.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace telvane_std::interfaces::auto_interface {

namespace asio = boost::asio;
using asio::ip::udp;

namespace orchestrator {
namespace {

constexpr std::string_view kLog = "telvane_std::interfaces::auto_interface::orchestrator";
constexpr std::size_t kDiscoveryBuffer = 64;
// A receive error that repeats (a NIC gone) must not spin the loop.
constexpr std::chrono::milliseconds kReceiveErrorRest{50};
// Failures come back as an error_code beside the result instead of an exception; the loops count
// on it, as stop() wakes them through cancelled operations.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;

// The scope is the NIC's index: a link-local address alone does not say which link it is on, so
// the system needs the index to pick one.
asio::ip::address_v6 to_asio(const Ipv6Bytes& bytes, std::uint32_t scope = 0) {
  asio::ip::address_v6::bytes_type raw;
  std::copy(bytes.begin(), bytes.end(), raw.begin());
  return asio::ip::address_v6(raw, scope);
}

Ipv6Bytes from_asio(const asio::ip::address& address) {
  Ipv6Bytes out{};
  if (!address.is_v6()) return out;
  const auto raw = address.to_v6().to_bytes();
  std::copy(raw.begin(), raw.end(), out.begin());
  return out;
}

std::string hex_list(std::span<const std::uint8_t> bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) out += fmt::format("{}{:02x}", i ? ", " : "", bytes[i]);
  return out + "]";
}

using SocketPtr = std::shared_ptr<udp::socket>;

// Opens an IPv6 UDP socket with address and port reuse, lets `prepare` set
// its options, and binds it.
template <class Prepare>
tl::expected<SocketPtr, std::string> bind_socket(const asio::any_io_executor& executor, const udp::endpoint& at,
                                                 Prepare prepare) {
  auto socket = std::make_shared<udp::socket>(executor);
  boost::system::error_code ec;
  if (detail::open_cloexec(*socket, udp::v6(), ec); ec) return tl::unexpected(ec.message());
  if (socket->non_blocking(true, ec); ec) return tl::unexpected(ec.message());
  // Both reuse options must be set before bind: with a scope wider than link, the multicast
  // sockets of all NICs bind the very same address and port.
  if (socket->set_option(asio::socket_base::reuse_address(true), ec); ec) return tl::unexpected(ec.message());
  const int one = 1;
  if (setsockopt(socket->native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
    return tl::unexpected(std::string(std::strerror(errno)));
  if (prepare(*socket, ec); ec) return tl::unexpected(ec.message());
  if (socket->bind(at, ec); ec) return tl::unexpected(ec.message());
  return socket;
}

// A NIC gets here only with all three sockets open. They are shared: the receive loops and the
// peers' send tasks hold them too, so a descriptor lasts as long as its last user.
struct Nic {
  AutoNic nic;
  std::string text;  // our address, as peers check our token against it
  SocketPtr multicast;
  SocketPtr unicast;
  SocketPtr data;
  std::array<std::uint8_t, kDiscoveryPacketSize> packet{};
};

// One peer. Leaving the table ends its interface for the driver.
struct Peer {
  std::string nic_name;
  std::size_t nic = 0;
  Clock::time_point last_heard;
  Clock::time_point last_reverse_peering;
  std::shared_ptr<detail::InterfaceChannels> channels;
  std::shared_ptr<InterfaceCounters> counters;

  Peer() = default;
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  ~Peer() {
    if (!channels) return;
    // An empty optional tells the reader that the interface is gone, behind the packets already
    // queued. With no room for it, closing the channel is what ends the reading.
    if (!channels->incoming.try_send(boost::system::error_code{}, std::optional<Bytes>{})) channels->incoming.close();
  }
};

using PeerKey = std::pair<Ipv6Bytes, std::uint16_t>;

// Kept per NIC name. carrier_lost only remembers what was last reported, so that peer_job logs
// each change once.
struct EchoState {
  std::optional<Clock::time_point> last_echo;
  bool carrier_lost = false;
};

// Sends the driver's packets for one peer from its NIC's data socket. The
// orchestrator receives on that socket on its own strand, so the sends go
// straight to the system: sendto on a datagram socket is safe beside it.
common::Task<void> peer_send_task(detail::InterfacePort port, SocketPtr data_socket, udp::endpoint peer,
                                  std::shared_ptr<InterfaceCounters> counters, std::string peer_text) {
  for (;;) {
    auto packet = co_await port.next_outgoing();
    if (!packet) break;
    // MSG_DONTWAIT keeps a full socket buffer from blocking the runtime's thread: the send fails,
    // the packet is dropped and the task goes on with the next one.
    const ssize_t sent = ::sendto(data_socket->native_handle(), packet->data.data(), packet->data.size(), MSG_DONTWAIT,
                                  peer.data(), static_cast<socklen_t>(peer.size()));
    if (sent < 0) {
      VLOG_DEBUG(kLog, "AutoInterface: send to {} failed: {}", peer_text, std::strerror(errno));
      continue;
    }
    counters->tx_bytes.fetch_add(static_cast<std::uint64_t>(sent), std::memory_order_relaxed);
  }
  VLOG_DEBUG(kLog, "AutoInterface: send task for {} exiting", peer_text);
}

// Finds peers on the local links and presents each one to the driver as an interface of its own.
// start() opens the sockets and must succeed before run(), which spawns the loops and waits. A
// discovery packet with a valid token creates a peer, and its handle goes into new_connections_;
// data datagrams then go to that peer's incoming channel, while a send task outside the strand
// carries the driver's packets out. peer_job removes silent peers, and closing new_connections_
// ends it all.
class Orchestrator : public std::enable_shared_from_this<Orchestrator> {
 public:
  Orchestrator(std::weak_ptr<common::Runtime> runtime, asio::any_io_executor executor, AutoInterfaceSettings settings,
               std::shared_ptr<std::atomic<std::uint64_t>> next_id, std::shared_ptr<HandleQueue> new_connections,
               PeerCount peer_count)
      : runtime_(std::move(runtime)),
        executor_(std::move(executor)),
        settings_(std::move(settings)),
        next_id_(std::move(next_id)),
        new_connections_(std::move(new_connections)),
        peer_count_(std::move(peer_count)) {}

  // Start-up; false when there is nothing to run.
  bool start() {
    const auto candidates = enumerate_interfaces(settings_);
    if (candidates.empty()) {
      VLOG_WARN(kLog, "AutoInterface: no suitable network interfaces found");
      return false;
    }
    auto group = derive_multicast_address(settings_.group_id, settings_.discovery_scope);
    if (!group) {
      VLOG_ERROR(kLog, "AutoInterface orchestrator exited with error: {}", group.error().message());
      return false;
    }
    group_ = *group;
    const char scope = discovery_scope_code(settings_.discovery_scope);
    VLOG_INFO(kLog, "AutoInterface: {} NIC(s), multicast={}, discovery_port={}, data_port={}", candidates.size(),
              address_text(group_), settings_.discovery_port, settings_.data_port);
    for (const auto& candidate : candidates) {
      echo_[candidate.name] = EchoState{};
      const auto multicast_group = to_asio(group_);
      // Bound to the group address itself, so it takes in multicast discovery only. Link scope
      // needs the NIC's index in the address; wider scopes are bound without one and the NIC is
      // picked by the options.
      auto multicast = bind_socket(
          executor_, udp::endpoint(to_asio(group_, scope == '2' ? candidate.index : 0), settings_.discovery_port),
          [&](udp::socket& socket, boost::system::error_code& ec) {
            socket.set_option(asio::ip::multicast::outbound_interface(candidate.index), ec);
            if (!ec) socket.set_option(asio::ip::multicast::enable_loopback(settings_.multicast_loopback), ec);
            if (!ec) socket.set_option(asio::ip::multicast::join_group(multicast_group, candidate.index), ec);
          });
      if (!multicast) {
        VLOG_WARN(kLog, "AutoInterface: failed to bind multicast on {}: {}", candidate.name, multicast.error());
        continue;
      }
      VLOG_INFO(kLog, "AutoInterface: multicast socket on {} ({})", candidate.name, address_text(candidate.address));
      const auto own = to_asio(candidate.address, candidate.index);
      const auto no_options = [](udp::socket&, boost::system::error_code&) {};
      // Reverse peering arrives here, one port above discovery: with discovery on 5000 it is 5001.
      // peer_job sends to the same offset, so both sides need the same discovery port.
      auto unicast = bind_socket(
          executor_, udp::endpoint(own, static_cast<std::uint16_t>(settings_.discovery_port + 1)), no_options);
      if (!unicast) {
        VLOG_WARN(kLog, "AutoInterface: failed to bind unicast on {}: {}", candidate.name, unicast.error());
        // One NIC that fails does not stop the others; the sockets it did open close with their
        // last pointer.
        continue;
      }
      auto data = bind_socket(executor_, udp::endpoint(own, settings_.data_port), no_options);
      if (!data) {
        VLOG_WARN(kLog, "AutoInterface: failed to bind data on {}: {}", candidate.name, data.error());
        continue;
      }
      Nic nic{candidate, address_text(candidate.address), *multicast, *unicast, *data, {}};
      nics_.push_back(std::move(nic));
    }
    if (nics_.empty()) {
      VLOG_WARN(kLog, "AutoInterface: no sockets could be bound, exiting");
      return false;
    }
    // The instance id is how we know our own packets when multicast loops them back, so there is
    // no running without it; a short read counts as failure.
    if (getrandom(instance_.data(), instance_.size(), 0) != static_cast<ssize_t>(instance_.size())) {
      VLOG_ERROR(kLog, "AutoInterface orchestrator exited with error: no instance id from the random source: {}",
                 std::strerror(errno));
      return false;
    }
    // Only now, as the packet holds the instance id. The token covers each NIC's own address, so
    // the packets differ by NIC.
    for (auto& nic : nics_)
      nic.packet = discovery_packet(discovery_token(settings_.group_id, nic.text), instance_, settings_.data_port);
    return true;
  }

  // The loops share this task's strand, so the tables need no lock.
  common::Task<void> run() {
    const auto self = shared_from_this();
    const auto strand = co_await asio::this_coro::executor;
    const auto runtime = runtime_.lock();
    if (!runtime) co_return;
    const auto beside = [&](common::Task<void> loop, std::string name) {
      runtime->spawn_beside(strand, std::move(loop),
                            common::SpawnOptions{.name = std::move(name), .at_shutdown = common::AtShutdown::cancel});
    };
    for (std::size_t i = 0; i < nics_.size(); ++i) {
      beside(receive_loop(self, i, Source::multicast), "AutoInterface multicast receiver");
      beside(receive_loop(self, i, Source::unicast), "AutoInterface unicast receiver");
      beside(receive_loop(self, i, Source::data), "AutoInterface data receiver");
    }
    beside(announce_loop(self), "AutoInterface announcer");
    beside(peer_job_loop(self), "AutoInterface peer jobs");
    // A destructor, so that stop() also runs when shutdown destroys this frame at the wait below;
    // self, declared earlier, is still alive then.
    struct StopOnExit {
      Orchestrator& orchestrator;
      ~StopOnExit() { orchestrator.stop(); }
    } stop_on_exit{*this};
    co_await new_connections_->wait_closed();
    VLOG_INFO(kLog, "AutoInterface: event loop shut down, exiting");
  }

 private:
  enum class Source : std::uint8_t { multicast, unicast, data };

  void stop() {
    if (stopping_) return;
    stopping_ = true;
    // Cancelled, not closed: the peers' send tasks still hold the data
    // sockets and close them last.
    boost::system::error_code ignored;
    for (auto& nic : nics_) {
      nic.multicast->cancel(ignored);
      nic.unicast->cancel(ignored);
      nic.data->cancel(ignored);
    }
    // Covers the announcer and the peer jobs. A receive loop resting after an error is not on the
    // list and sees stopping_ when its 50 ms are over.
    for (auto* timer : timers_) timer->cancel();
    // Each Peer's destructor tells the driver that its interface is gone.
    peers_.clear();
  }

  // A loop's timer on the list stop() cancels, for as long as the loop's
  // frame holds it: a loop cancelled at shutdown has its frame destroyed
  // where it waits, and the timer must leave the list with it.
  class ListedTimer {
   public:
    ListedTimer(std::vector<asio::steady_timer*>& list, asio::steady_timer& timer) : list_(list), timer_(&timer) {
      list_.push_back(timer_);
    }
    ListedTimer(const ListedTimer&) = delete;
    ListedTimer& operator=(const ListedTimer&) = delete;
    ~ListedTimer() { std::erase(list_, timer_); }

   private:
    std::vector<asio::steady_timer*>& list_;
    asio::steady_timer* timer_;
  };

  // The table belongs to the strand; this atomic is the copy of its size that other threads can
  // read, so it is stored after a peer is added, timed out or turned away.
  void publish_count() { peer_count_->store(peers_.size(), std::memory_order_release); }

  // The loops are static and take self by value: the parameter lives in the coroutine frame and
  // keeps the orchestrator alive while the loop waits.
  static common::Task<void> receive_loop(std::shared_ptr<Orchestrator> self, std::size_t index, Source source) {
    Nic& nic = self->nics_[index];
    const SocketPtr socket = source == Source::multicast ? nic.multicast
                             : source == Source::unicast ? nic.unicast
                                                         : nic.data;
    std::vector<std::uint8_t> buffer(source == Source::data ? kAutoHwMtu : kDiscoveryBuffer);
    asio::steady_timer rest(co_await asio::this_coro::executor);
    udp::endpoint sender;
    while (!self->stopping_) {
      auto [ec, n] = co_await socket->async_receive_from(asio::buffer(buffer), sender, use_tuple);
      // Before the error test, because a receive cancelled at stop also reports an error and is no
      // reason for a warning.
      if (self->stopping_) break;
      if (ec) {
        VLOG_WARN(kLog, "AutoInterface: {} recv error: {}",
                  source == Source::multicast ? "multicast"
                  : source == Source::unicast ? "unicast"
                                              : "data",
                  ec.message());
        rest.expires_after(kReceiveErrorRest);
        co_await rest.async_wait(use_tuple);
        continue;
      }
      // A view into the buffer the next receive overwrites; both handlers finish with it before
      // they return, and handle_data copies what it passes on.
      const std::span<const std::uint8_t> datagram(buffer.data(), n);
      if (source == Source::data)
        self->handle_data(datagram, from_asio(sender.address()), sender.port());
      else
        self->handle_discovery(datagram, from_asio(sender.address()), index);
    }
  }

  static common::Task<void> announce_loop(std::shared_ptr<Orchestrator> self) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Declared after the timer, so it is destroyed first and the list never holds a dead timer.
    const ListedTimer listed(self->timers_, timer);
    while (!self->stopping_) {
      for (auto& nic : self->nics_) {
        const udp::endpoint to(to_asio(self->group_, nic.nic.index), self->settings_.discovery_port);
        // The first round goes out when the loop starts and the interval runs from the end of a
        // round; a NIC whose send fails is logged and the next one still announces.
        auto [ec, n] = co_await nic.multicast->async_send_to(asio::buffer(nic.packet), to, use_tuple);
        if (ec && !self->stopping_)
          VLOG_DEBUG(kLog, "AutoInterface: multicast send on {} failed: {}", nic.nic.name, ec.message());
        if (self->stopping_) break;
      }
      if (self->stopping_) break;
      timer.expires_after(self->settings_.announce_interval);
      co_await timer.async_wait(use_tuple);
    }
  }

  static common::Task<void> peer_job_loop(std::shared_ptr<Orchestrator> self) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const ListedTimer listed(self->timers_, timer);
    while (!self->stopping_) {
      co_await self->peer_job();
      if (self->stopping_) break;
      timer.expires_after(self->settings_.peer_job_interval);
      co_await timer.async_wait(use_tuple);
    }
  }

  common::Task<void> peer_job() {
    const auto now = Clock::now();
    bool removed = false;
    for (auto it = peers_.begin(); it != peers_.end();) {
      // Strictly older: with a timeout of 20 s, a peer last heard 20 s ago stays and one at 21 s
      // goes. Erasing it ends its interface through ~Peer.
      if (now - it->second->last_heard > settings_.peer_timeout) {
        VLOG_INFO(kLog, "AutoInterface: peer {}:{} on {} timed out", address_text(it->first.first), it->first.second,
                  it->second->nic_name);
        it = peers_.erase(it);
        removed = true;
      } else {
        ++it;
      }
    }
    if (removed) publish_count();
    // Collected first: the table may change while a send is awaited.
    std::vector<std::pair<PeerKey, std::size_t>> due;
    for (auto& [key, peer] : peers_) {
      if (now - peer->last_reverse_peering > settings_.reverse_peering_interval) {
        // Stamped before the send, so that a failed one is not tried again until a whole interval
        // has passed.
        peer->last_reverse_peering = now;
        due.emplace_back(key, peer->nic);
      }
    }
    for (const auto& [key, nic_index] : due) {
      if (stopping_) co_return;
      Nic& nic = nics_[nic_index];
      // Straight to the peer's unicast discovery socket: it can learn of us even where our
      // multicast does not reach it.
      const udp::endpoint to(to_asio(key.first, nic.nic.index),
                             static_cast<std::uint16_t>(settings_.discovery_port + 1));
      auto [ec, n] = co_await nic.multicast->async_send_to(asio::buffer(nic.packet), to, use_tuple);
      if (ec && !stopping_)
        VLOG_DEBUG(kLog, "AutoInterface: reverse peering send to {} failed: {}", address_text(key.first), ec.message());
    }
    for (auto& [name, echo] : echo_) {
      if (!echo.last_echo) continue;
      // now dates from the start of the job; an echo heard during the sends above is later, which
      // makes the difference negative and counts as fresh.
      const bool stale = now - *echo.last_echo > settings_.echo_timeout;
      if (stale && !echo.carrier_lost) {
        echo.carrier_lost = true;
        VLOG_WARN(kLog, "AutoInterface: multicast echo timeout on {}. Carrier lost.", name);
      } else if (!stale && echo.carrier_lost) {
        echo.carrier_lost = false;
        VLOG_WARN(kLog, "AutoInterface: carrier recovered on {}", name);
      }
    }
  }

  void handle_discovery(std::span<const std::uint8_t> datagram, const Ipv6Bytes& source, std::size_t nic_index) {
    const Nic& nic = nics_[nic_index];
    const std::string source_text = address_text(source);
    // The token is the one required part; instance id and port may be absent, and the checks below
    // test for each by size.
    if (datagram.size() < 32) {
      VLOG_DEBUG(kLog, "AutoInterface: malformed discovery packet ({} bytes) from {} on {}: {}", datagram.size(),
                 source_text, nic.nic.name, hex_list(datagram));
      return;
    }
    const auto token = datagram.first(32);
    if (!verify_discovery_token(token, settings_.group_id, source_text)) {
      const Token expected = discovery_token(settings_.group_id, source_text);
      VLOG_DEBUG(kLog,
                 "AutoInterface: invalid discovery token from {} on {} (len={}, token={}, expected={}, group={:?}, "
                 "src_str={:?})",
                 source_text, nic.nic.name, datagram.size(), hex_list(token.first(8)),
                 hex_list(std::span<const std::uint8_t>(expected).first(8)), settings_.group_id, source_text);
      return;
    }
    const auto now = Clock::now();
    // Our own multicast, looped back. This comes before the peer lookup, or we would list
    // ourselves as a peer; a second process on this address has another id and does become one.
    if (datagram.size() >= 40 && std::equal(instance_.begin(), instance_.end(), datagram.begin() + 32)) {
      if (auto it = echo_.find(nic.nic.name); it != echo_.end()) {
        // The carrier is judged by the echoes only once one came back: a NIC
        // whose first announce never returns is not reported as lost.
        if (!it->second.last_echo) VLOG_DEBUG(kLog, "AutoInterface: own multicast echo heard on {}", nic.nic.name);
        it->second.last_echo = now;
      }
      return;
    }
    // Bytes 0x12, 0x34 give 0x1200 | 0x34, port 4660. A packet too short for the port is taken to
    // use ours.
    const std::uint16_t port =
        datagram.size() >= 42 ? static_cast<std::uint16_t>((datagram[40] << 8) | datagram[41]) : settings_.data_port;
    const PeerKey key{source, port};
    if (auto it = peers_.find(key); it != peers_.end()) {
      it->second->last_heard = now;
      return;
    }
    if (peers_.size() >= kMaxPeers) {
      VLOG_WARN(kLog, "AutoInterface: peer table full ({} peers), ignoring {}:{}", peers_.size(), source_text, port);
      return;
    }
    auto runtime = runtime_.lock();
    if (!runtime) return;
    const telvane_core::InterfaceId id = next_id_->fetch_add(1);
    InterfaceHandle::Settings handle_settings;
    handle_settings.name = peer_name(nic.nic.name, source, port, settings_.data_port);
    handle_settings.id = id;
    handle_settings.hw_mtu = kAutoHwMtu;
    const std::string name = handle_settings.name;
    auto channels = std::make_shared<detail::InterfaceChannels>(executor_, kPeerChannelCapacity);
    auto counters = std::make_shared<InterfaceCounters>();
    auto state = std::make_shared<InterfaceSharedState>(executor_, true);
    InterfaceHandle handle(std::move(handle_settings), channels, counters, state);

    common::SpawnOptions options;
    options.name = name;
    options.at_shutdown = common::AtShutdown::cancel;
    runtime->spawn(peer_send_task(detail::InterfacePort(channels), nic.data,
                                  udp::endpoint(to_asio(source, nic.nic.index), port), counters, source_text),
                   std::move(options));

    auto peer = std::make_unique<Peer>();
    peer->nic_name = nic.nic.name;
    peer->nic = nic_index;
    peer->last_heard = now;
    peer->last_reverse_peering = now;
    peer->channels = std::move(channels);
    peer->counters = std::move(counters);
    // In the table and counted before the driver gets the handle, so it cannot see an interface
    // that the count lacks. A refused handle is undone below, and the peer's next discovery packet
    // tries again.
    peers_.emplace(key, std::move(peer));
    publish_count();
    switch (new_connections_->try_push(std::move(handle))) {
      case HandleQueue::TryPush::pushed:
        VLOG_INFO(kLog, "AutoInterface: new peer {}:{} on {} (id={}, name={})", source_text, port, nic.nic.name, id,
                  name);
        return;
      case HandleQueue::TryPush::closed: VLOG_WARN(kLog, "AutoInterface: event loop gone, cannot register peer"); break;
      case HandleQueue::TryPush::full:
        VLOG_WARN(kLog, "AutoInterface: new-interface channel full, cannot register peer {}:{}", source_text, port);
        break;
    }
    peers_.erase(key);
    publish_count();
  }

  void handle_data(std::span<const std::uint8_t> datagram, const Ipv6Bytes& source, std::uint16_t port) {
    if (datagram.empty()) return;
    const auto now = Clock::now();
    // Comes before the peer lookup: a frame that reaches us by several NICs or peers is delivered
    // once, and a repeat does not renew last_heard.
    if (recent_.is_duplicate(datagram, now)) return;
    auto it = peers_.find(PeerKey{source, port});
    if (it == peers_.end()) {
      // The sender used a port other than the one it announced. Keys sort by address, then port,
      // so this finds the lowest: with peers at 4000 and 5000 on one address, data from port 6000
      // goes to 4000. The next test catches landing on a different address.
      it = peers_.lower_bound(PeerKey{source, 0});
      if (it != peers_.end() && it->first.first != source) it = peers_.end();
    }
    if (it == peers_.end()) {
      VLOG_DEBUG(kLog, "AutoInterface: data from unknown peer {}, dropping (no discovery yet)", address_text(source));
      return;
    }
    Peer& peer = *it->second;
    peer.last_heard = now;
    // Counted on arrival, so packets that a full channel drops below are included.
    peer.counters->rx_bytes.fetch_add(datagram.size(), std::memory_order_relaxed);
    // try_send does not wait: a reader that falls behind loses packets instead of holding up the
    // socket for the other peers on this NIC.
    if (peer.channels->incoming.try_send(boost::system::error_code{},
                                         std::optional<Bytes>(Bytes(datagram.begin(), datagram.end()))))
      return;
    if (!peer.channels->incoming.is_open())
      VLOG_WARN(kLog, "AutoInterface: incoming channel closed for {}", address_text(source));
    else
      VLOG_DEBUG(kLog, "AutoInterface: incoming channel full for {}, dropping packet", address_text(source));
  }

  // Locked where tasks are spawned; when the runtime is gone, no loops start and no peer is made.
  std::weak_ptr<common::Runtime> runtime_;
  asio::any_io_executor executor_;
  AutoInterfaceSettings settings_;
  std::shared_ptr<std::atomic<std::uint64_t>> next_id_;
  std::shared_ptr<HandleQueue> new_connections_;
  PeerCount peer_count_;
  Ipv6Bytes group_{};
  // Filled by start() alone. The receive loops keep references into it and peers keep indices, so
  // adding or removing entries later would break both.
  std::vector<Nic> nics_;
  // Ordered, as handle_data searches it with lower_bound; held by pointer because a Peer cannot be
  // copied or moved.
  std::map<PeerKey, std::unique_ptr<Peer>> peers_;
  std::map<std::string, EchoState> echo_;
  RecentFrames recent_;
  InstanceId instance_{};
  std::vector<asio::steady_timer*> timers_;
  bool stopping_ = false;
};

common::Task<void> orchestrator_task(std::shared_ptr<Orchestrator> orchestrator) {
  if (!orchestrator->start()) co_return;
  co_await orchestrator->run();
}

}  // namespace
}  // namespace orchestrator

// Start-up failures are logged, not returned: the count then just stays at 0. The runtime must be
// owned by a shared_ptr: otherwise weak_from_this is empty and run() leaves at once without
// starting a loop.
PeerCount spawn_orchestrator(common::Runtime& runtime, std::shared_ptr<std::atomic<std::uint64_t>> next_id,
                             std::shared_ptr<HandleQueue> new_connections, AutoInterfaceSettings settings) {
  auto count = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto orchestrator =
      std::make_shared<orchestrator::Orchestrator>(runtime.weak_from_this(), runtime.executor(), std::move(settings),
                                                   std::move(next_id), std::move(new_connections), count);
  common::SpawnOptions options;
  options.name = "AutoInterface orchestrator";
  options.at_shutdown = common::AtShutdown::cancel;
  runtime.spawn(orchestrator::orchestrator_task(std::move(orchestrator)), std::move(options));
  return count;
}

}  // namespace telvane_std::interfaces::auto_interface

VISTREL_FRAME_DELETE_WARNING_ON
