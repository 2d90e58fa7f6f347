/*
 * Carries packets over TCP, either as a server that turns each accepted socket into an interface
 * of its own or as a client that keeps one interface alive across redials. Both hand an
 * established socket to the shared stream connection code and finish their port when their task
 * ends. An accepted connection ends for good with its socket, while the client's port and counters
 * outlive each socket, so packets left queued go out on the next one. The client can announce a
 * repeated connect through a small bounded queue of interface ids, which the receiving side polls
 * or awaits.
 */
#include "telvane_std/interfaces/tcp.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>
#include <array>
#include <cerrno>
#include <vector>

#include "common/log.hpp"
#include "interfaces/channels.hpp"
#include "interfaces/sockets.hpp"
#include "interfaces/stream_connection.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace telvane_std::interfaces::tcp {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {
constexpr std::string_view kLog = "telvane_std::interfaces::tcp";
// Connections the kernel completes wait in this queue until the accept loop takes them, which
// matters while that loop rests or waits for room in the handle queue.
constexpr int kListenBacklog = 128;
// Errors arrive as values instead of exceptions. The dial below depends on it: operator || waits
// for one side to succeed, so a refused connect that threw would leave the client waiting for the
// timer, whereas a returned error ends the wait at once.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
}  // namespace

std::string tcp_error::InvalidListenAddress::message() const { return "invalid listen address: " + text; }
std::string tcp_error::Io::message() const { return operation + ": " + detail; }
std::string TcpError::message() const { return common::case_message(*this); }

tl::expected<tcp::endpoint, TcpError> parse_listen_address(std::string_view ip, std::uint16_t port) {
  const std::string text = fmt::format("{}:{}", ip, port);
  std::string_view address = ip;
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
    // The size check above keeps a lone bracket out of this; "[]" becomes an empty address, which
    // the IPv6 parser refuses.
    address = address.substr(1, address.size() - 2);
    boost::system::error_code ec;
    const auto parsed = asio::ip::make_address_v6(std::string(address), ec);
    if (ec) return tl::unexpected(TcpError(tcp_error::InvalidListenAddress{text}));
    return tcp::endpoint(parsed, port);
  }
  // Without brackets only an IPv4 address reads unambiguously before ":port".
  boost::system::error_code ec;
  const auto parsed = asio::ip::make_address_v4(std::string(address), ec);
  if (ec) return tl::unexpected(TcpError(tcp_error::InvalidListenAddress{text}));
  return tcp::endpoint(parsed, port);
}

// The inverse of parse_listen_address: IPv6 gets its brackets back, so the last colon is the one
// before the port.
std::string socket_address_text(const tcp::endpoint& endpoint) {
  if (endpoint.address().is_v6()) return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

namespace {

constexpr detail::StreamLog kStreamLog{kLog, "TCP"};

// Holds port and counters by reference, so the caller must keep both alive until this has been
// awaited. kTcpHwMtu is the longest frame accepted from the peer, the same value the interface
// reports as its hw_mtu.
common::Task<void> run_connection(tcp::socket socket, std::optional<std::uint64_t> corrupt_one_in, std::string name,
                                  detail::InterfacePort& port, InterfaceCounters& counters) {
  co_await detail::run_stream_connection(std::move(socket), kStreamLog, kTcpHwMtu, corrupt_one_in, std::move(name),
                                         port, counters);
}

// Port and counters are parameters by value so that they live in this coroutine's frame for as
// long as the connection uses them by reference.
common::Task<void> connection_task(tcp::socket socket, std::optional<std::uint64_t> corrupt_one_in, std::string name,
                                   detail::InterfacePort port, std::shared_ptr<InterfaceCounters> counters) {
  co_await run_connection(std::move(socket), corrupt_one_in, name, port, *counters);
  co_await port.finish();
}

// One instance serves all connections of a server and is read on each accept. The id counter is
// atomic and shared with whoever passed it in, so ids can be drawn from it elsewhere at the same
// time.
struct ServerSettings {
  std::shared_ptr<std::atomic<std::uint64_t>> next_id;
  std::shared_ptr<HandleQueue> new_connections;
  std::size_t buffer_size = kDefaultBufferSize;
  std::optional<std::uint64_t> corrupt_one_in;
  std::optional<telvane_core::ifac::IfacConfig> ifac;
  std::optional<asio::any_io_executor> task_strand;
};

InterfaceHandle spawn_connection(common::Runtime& runtime, telvane_core::InterfaceId id, std::string name,
                                 tcp::socket socket, const ServerSettings& server) {
  InterfaceHandle::Settings settings;
  settings.name = name;
  settings.id = id;
  settings.hw_mtu = kTcpHwMtu;
  auto made =
      detail::make_interface(runtime.executor(), std::move(settings), server.buffer_size, true, server.task_strand);
  common::SpawnOptions options;
  options.name = name;
  options.at_shutdown = common::AtShutdown::cancel;
  detail::spawn_task(runtime, server.task_strand,
                     connection_task(std::move(socket), server.corrupt_one_in, name, std::move(made.port),
                                     made.counters),
                     std::move(options));
  // The handle is a member of a local, which a plain return would try to copy, hence the explicit
  // move.
  return std::move(made.handle);
}

// Names, tunes and spawns one accepted connection.
InterfaceHandle accept_connection(tcp::socket socket, common::Runtime& runtime, const ServerSettings& settings) {
  boost::system::error_code peer_ec;
  // Asked while the socket is still held here. A peer that has already gone makes this fail; the
  // connection is then named "tcp_server/unknown" and its task finds out about the end itself.
  const auto peer = socket.remote_endpoint(peer_ec);
  // fetch_add answers the value before the addition: with the counter at 7 this connection gets 7
  // and the next draw gets 8.
  const telvane_core::InterfaceId id = settings.next_id->fetch_add(1);
  std::string name = "tcp_server/" + (peer_ec ? std::string("unknown") : socket_address_text(peer));
  boost::system::error_code ignored;
  // Queued frames are already gathered into one write, so holding back small segments would only
  // add delay. A failure costs latency, not correctness, and is ignored.
  socket.set_option(tcp::no_delay(true), ignored);
  InterfaceHandle handle = spawn_connection(runtime, id, name, std::move(socket), settings);
  // Set before the handle is returned, so it is in place when the accept loop queues the handle
  // for the driver.
  handle.ifac() = settings.ifac;
  VLOG_INFO(kLog, "Accepted connection: {} (iface:{})", name, id);
  return handle;
}

// How a down peer is told. Its peer not up yet (both sides of a pair start
// when each will) or stopping (its operator's restart) is the normal course:
// the first failed dial of a spell, and a connection that goes, at INFO. A
// peer still down `down_warned_after` later is something to look at: WARN,
// and again at most once every such span while it stays down. The dials
// between go at DEBUG: a client dials every few seconds.
class DownPeerLines {
 public:
  explicit DownPeerLines(std::chrono::milliseconds warned_after) : warned_after_(warned_after) {}
  // The level of a failed dial at `now`.
  common::log::Level failed(std::chrono::steady_clock::time_point now) {
    if (!told_at_) {
      told_at_ = now;
      return common::log::Level::Info;
    }
    // With a span of 60 s and dials failing from 0 s on, the one at 0 s is INFO, those before 60 s
    // are DEBUG, the first at or after 60 s is WARN and starts the next span. A span of 0 makes
    // each failure after the first a WARN.
    if (now - *told_at_ < warned_after_) return common::log::Level::Debug;
    told_at_ = now;
    return common::log::Level::Warn;
  }
  // The connection went (told at INFO): a spell down begins.
  void lost(std::chrono::steady_clock::time_point now) { told_at_ = now; }
  // Clearing the time, unlike lost(), makes the next failed dial count as the first of a spell.
  void up() { told_at_.reset(); }

 private:
  const std::chrono::milliseconds warned_after_;
  std::optional<std::chrono::steady_clock::time_point> told_at_;  // when the spell's last line was told
};

// Dials, runs the connection, rests and dials again until the driver is gone or the tries are used
// up. The port stays the same throughout, so the driver sees one interface whatever happens to the
// sockets.
common::Task<void> client_task(TcpClientConfig config, detail::InterfacePort port,
                               std::shared_ptr<InterfaceCounters> counters,
                               std::shared_ptr<InterfaceSharedState> shared_state) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  bool has_connected = false;
  std::uint64_t failures = 0;
  DownPeerLines down(config.down_warned_after);
  const std::string target = socket_address_text(config.target);
  // A dropped handle closes both queues, one after the other: either says
  // the driver is gone (its node stopping, as at a process's normal end).
  auto stopping = [&port] { return port.driver_gone() || port.outgoing_closed(); };
  for (;;) {
    // A fresh socket each round: the last one was either moved into its connection or left behind
    // by a failed dial.
    tcp::socket socket(executor);
    timer.expires_after(config.connect_timeout);
    // Whichever finishes first cancels the other, so the timer is free for the rest at the end of
    // the round.
    auto attempt = co_await (socket.async_connect(config.target, use_tuple) || timer.async_wait(use_tuple));
    boost::system::error_code ec;
    std::string failure;
    if (attempt.index() == 1) {
      failure = "connect attempt timed out";
    } else if (std::tie(ec) = std::get<0>(attempt); ec) {
      failure = ec.message();
    }
    if (!failure.empty()) {
      const common::log::Level level = down.failed(std::chrono::steady_clock::now());
      VLOG(level, kLog, {{"attempt", failures + 1}}, "{}: connect to {} failed: {}", config.name, target, failure);
    } else {
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      // Read before the flag is set, so the first connection sends no notice and each later one
      // does.
      const bool reconnected = has_connected;
      has_connected = true;
      failures = 0;
      down.up();
      shared_state->set_online();
      VLOG_INFO(kLog, "{}: connected to {}", config.name, target);
      // Does not wait: when the queue is full or closed the notice is dropped, and the connection
      // runs regardless.
      if (reconnected && config.reconnect_notify) config.reconnect_notify->try_push(config.id);
      co_await run_connection(std::move(socket), config.corrupt_one_in, config.name, port, *counters);
      // Asked before the loss is reported, so a normal stop is not logged as a lost connection.
      if (stopping()) {
        VLOG_DEBUG(kLog, "{}: connection closed, the node stopping", config.name);
        break;
      }
      down.lost(std::chrono::steady_clock::now());
      VLOG_INFO(kLog, "{}: connection lost, will reconnect", config.name);
    }
    // A lost connection counts as well as a failed dial. With a limit of 3, three failed dials in
    // a row end the task; after a connection, which resets the count, the loss is 1 and two failed
    // dials reach the limit.
    ++failures;
    if (config.max_reconnect_tries && failures >= *config.max_reconnect_tries) {
      VLOG_ERROR(kLog, "{}: max reconnect attempts ({}) reached", config.name, *config.max_reconnect_tries);
      break;
    }
    if (stopping()) {
      VLOG_DEBUG(kLog, "{}: event loop shut down, stopping reconnect", config.name);
      break;
    }
    VLOG_DEBUG(kLog, "{}: reconnecting in {}s (attempt {})", config.name,
               std::chrono::duration_cast<std::chrono::seconds>(config.reconnect_interval).count(), failures);
    timer.expires_after(config.reconnect_interval);
    co_await timer.async_wait(use_tuple);
  }
  // Each break above leads here, so the port is finished once, after the last connection.
  co_await port.finish();
}

}  // namespace

// Opens the port before returning, so a bad or busy address is reported to the caller; what goes
// wrong later while accepting is only logged by the loop.
tl::expected<void, TcpError> start_server(common::Runtime& runtime, const tcp::endpoint& listen,
                                          std::shared_ptr<std::atomic<std::uint64_t>> next_id,
                                          std::shared_ptr<HandleQueue> new_connections, std::size_t buffer_size,
                                          std::optional<std::uint64_t> corrupt_one_in,
                                          std::optional<telvane_core::ifac::IfacConfig> ifac,
                                          std::optional<asio::any_io_executor> task_strand) {
  if (buffer_size == 0) return tl::unexpected(TcpError(tcp_error::Io{"start", "a buffer size of 0 holds no packet"}));
  tcp::acceptor acceptor(runtime.executor());
  boost::system::error_code ec;
  // Reads ec when called, so it must directly follow the step that failed. The early return
  // destroys the acceptor, which closes its socket.
  const auto fail = [&](const char* operation) {
    return tl::unexpected(TcpError(tcp_error::Io{operation, ec.message()}));
  };
  if (acceptor.open(listen.protocol(), ec); ec) return fail("open");
  // Has to come before bind to have an effect; it lets a restarted node take its port again while
  // old connections linger in TIME_WAIT.
  if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec) return fail("set address reuse");
  if (acceptor.bind(listen, ec); ec) return fail("bind");
  if (acceptor.listen(kListenBacklog, ec); ec) return fail("listen");
  auto settings = std::make_shared<ServerSettings>();
  settings->next_id = std::move(next_id);
  settings->new_connections = std::move(new_connections);
  settings->buffer_size = buffer_size;
  settings->corrupt_one_in = corrupt_one_in;
  settings->ifac = std::move(ifac);
  settings->task_strand = std::move(task_strand);
  VLOG_INFO(kLog, "TCP server listening on {}", socket_address_text(listen));
  common::SpawnOptions options;
  options.name = "tcp server " + socket_address_text(listen);
  options.at_shutdown = common::AtShutdown::cancel;
  // A separate pointer to move into the loop, since the callback shares the settings and they must
  // stay whole.
  auto new_connections_of = settings->new_connections;
  // The loop gets only a weak reference to the runtime and locks it for each accepted connection,
  // so a listening server does not keep the runtime alive.
  runtime.spawn(detail::run_accept_loop(
                    runtime.weak_from_this(), std::move(acceptor), kStreamLog, std::move(new_connections_of),
                    [settings](tcp::socket socket, common::Runtime& on) {
                      return std::optional<InterfaceHandle>(accept_connection(std::move(socket), on, *settings));
                    }),
                std::move(options));
  return {};
}

// Returns at once with the handle; the first dial happens in the task, so an unreachable peer is
// no error here.
InterfaceHandle spawn_client(common::Runtime& runtime, TcpClientConfig config) {
  InterfaceHandle::Settings settings;
  settings.name = config.name;
  settings.id = config.id;
  settings.hw_mtu = kTcpHwMtu;
  settings.links_end_with_connection = true;
  auto made =
      detail::make_interface(runtime.executor(), std::move(settings), config.buffer_size, false, config.task_strand);
  common::SpawnOptions options;
  options.name = config.name;
  options.at_shutdown = common::AtShutdown::cancel;
  // Copied out first because config is moved in the same call that needs the strand, and the order
  // in which arguments are evaluated is not fixed.
  auto task_strand = config.task_strand;
  detail::spawn_task(runtime, task_strand,
                     client_task(std::move(config), std::move(made.port), made.counters, made.shared_state),
                     std::move(options));
  return std::move(made.handle);
}

// --- reconnect notices ---

struct ReconnectQueue::Impl {
  Impl(const asio::any_io_executor& executor, std::size_t capacity) : ids(executor, capacity) {
    // Without a buffer a send succeeds only while a receiver is waiting, so notices sent between
    // two pops would be lost.
    if (capacity == 0) throw std::invalid_argument("a reconnect queue needs a capacity of at least 1");
  }
  asio::experimental::concurrent_channel<void(boost::system::error_code, telvane_core::InterfaceId)> ids;
};

ReconnectQueue::ReconnectQueue(const asio::any_io_executor& executor, std::size_t capacity)
    : impl_(std::make_unique<Impl>(executor, capacity)) {}
// Closing ends a pop that is still waiting. Defined here because destroying the unique_ptr needs
// the complete Impl.
ReconnectQueue::~ReconnectQueue() { close(); }
bool ReconnectQueue::try_push(telvane_core::InterfaceId id) {
  return impl_->ids.try_send(boost::system::error_code{}, id);
}
// Nothing means empty or closed alike. The callback runs inside try_receive, so it may write to
// the local by reference.
std::optional<telvane_core::InterfaceId> ReconnectQueue::try_pop() {
  std::optional<telvane_core::InterfaceId> id;
  impl_->ids.try_receive([&](boost::system::error_code ec, telvane_core::InterfaceId value) {
    if (!ec) id = value;
  });
  return id;
}

// Waits for the next id; a closed queue or a cancelled wait gives nothing instead of an exception,
// because the error is redirected into ec.
common::Task<std::optional<telvane_core::InterfaceId>> ReconnectQueue::pop() {
  boost::system::error_code ec;
  const auto id = co_await impl_->ids.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::nullopt;
  co_return std::optional<telvane_core::InterfaceId>(id);
}
void ReconnectQueue::close() { impl_->ids.close(); }

}  // namespace telvane_std::interfaces::tcp

VISTREL_FRAME_DELETE_WARNING_ON
