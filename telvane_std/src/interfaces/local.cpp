/*
 * Links programs of one user on one machine through a Unix stream socket in the abstract
 * namespace. start_server binds and listens with plain system calls, hands the descriptor to asio
 * and spawns an accept loop that turns an admitted peer into an interface; connect builds such an
 * interface from the other end. Both directions compare the peer's uid with this process's before
 * they create the interface, and both end in spawn_connection, which starts the task that carries
 * the traffic. Failures come back as SocketError values naming the step.
 */
#include "telvane_std/interfaces/local.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "common/log.hpp"
#include "interfaces/channels.hpp"
#include "interfaces/sockets.hpp"
#include "interfaces/stream_connection.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace telvane_std::interfaces::local {

namespace asio = boost::asio;
using stream = asio::local::stream_protocol;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kLog = "telvane_std::interfaces::local";
constexpr detail::StreamLog kStreamLog{kLog, "Local"};
constexpr int kMaxBacklog = SOMAXCONN;

// Callers pass errno straight from the failed call. The message is built before an Fd on the
// caller's stack closes, so that close cannot change the reported error.
tl::unexpected<SocketError> io_error(const char* operation, int error) {
  return tl::unexpected(SocketError(socket_error::Io{operation, std::strerror(error)}));
}

// The abstract address of `name`: a zero byte, then the name without a
// terminating zero.
struct AbstractAddress {
  // Zero-initialised because the leading zero of sun_path is what makes the address abstract; the
  // name is copied in behind it.
  sockaddr_un address{};
  // The kernel counts every byte within this length as part of the name, so trailing zeros of
  // sun_path must stay outside it.
  socklen_t length = 0;
};
tl::expected<AbstractAddress, SocketError> abstract_address(const std::string& name) {
  // Must come before the memcpy, which does not stop at the end of the fixed-size sun_path.
  if (name.size() > kMaxSocketName)
    return tl::unexpected(
        SocketError(socket_error::Io{"address", "abstract socket name must be shorter than SUN_LEN"}));
  AbstractAddress out;
  out.address.sun_family = AF_UNIX;
  std::memcpy(out.address.sun_path + 1, name.data(), name.size());
  // On Linux sun_path starts at offset 2, so the 11 characters of "rns/default" give 2 + 1 + 11 =
  // 14.
  out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return out;
}

// The peer must run as this process's user.
bool peer_is_same_user(int fd, uid_t& peer_uid) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  // The kernel supplies these credentials, so the answer does not depend on anything the peer
  // sends. A failed or short answer counts as a refusal.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials) {
    peer_uid = static_cast<uid_t>(-1);
    return false;
  }
  peer_uid = credentials.uid;
  // Equality with the effective uid is the whole rule: a peer running as root is refused too,
  // unless this process runs as root.
  return credentials.uid == geteuid();
}

// Owns a descriptor until asio takes it over, so that early returns close it. A negative value is
// allowed and means there is nothing to close.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The parameters live in the coroutine frame, which keeps the counters alive for as long as the
// connection uses them by reference.
common::Task<void> connection_task(stream::socket socket, std::string name, detail::InterfacePort port,
                                   std::shared_ptr<InterfaceCounters> counters) {
  co_await detail::run_stream_connection(std::move(socket), kStreamLog, kLocalHwMtu, std::nullopt, std::move(name),
                                         port, *counters);
  co_await port.finish();
}

// Creates the interface and its task together: the task gets the port, the caller gets the handle,
// and the two share the counters. The name is copied into both settings before it is moved into
// the task.
InterfaceHandle spawn_connection(common::Runtime& runtime, telvane_core::InterfaceId id, std::string name,
                                 stream::socket socket, std::size_t capacity, bool is_local_client) {
  InterfaceHandle::Settings settings;
  settings.name = name;
  settings.id = id;
  settings.hw_mtu = kLocalHwMtu;
  settings.is_local_client = is_local_client;
  auto made = detail::make_interface(runtime.executor(), std::move(settings), capacity, true);
  common::SpawnOptions options;
  options.name = name;
  options.at_shutdown = common::AtShutdown::cancel;
  runtime.spawn(connection_task(std::move(socket), std::move(name), std::move(made.port), made.counters),
                std::move(options));
  return std::move(made.handle);
}

struct ServerSettings {
  std::string socket_name;
  std::shared_ptr<std::atomic<std::uint64_t>> next_id;
  std::shared_ptr<HandleQueue> new_connections;
  std::size_t capacity = kLocalChannelCapacity;
  std::uint64_t index = 0;  // of the next connection; the accept loop alone uses it
};

// Checks the user of one accepted connection, then names and spawns it.
std::optional<InterfaceHandle> accept_connection(stream::socket socket, common::Runtime& runtime,
                                                 ServerSettings& settings) {
  uid_t peer_uid = 0;
  // Checked before an id or index is drawn, so a refused peer uses up neither.
  if (!peer_is_same_user(socket.native_handle(), peer_uid)) {
    VLOG_WARN(kLog, "Local client refused on {}: it runs as uid {}, not as this user", settings.socket_name,
              static_cast<unsigned long>(peer_uid));
    return std::nullopt;  // the socket closes here
  }
  // fetch_add returns the value before the increment: with the counter at 7, this connection gets
  // 7 and the next draw gets 8.
  const telvane_core::InterfaceId id = settings.next_id->fetch_add(1);
  std::string name = fmt::format("Local[{}]/{}", settings.socket_name, settings.index++);
  InterfaceHandle handle = spawn_connection(runtime, id, name, std::move(socket), settings.capacity, true);
  VLOG_INFO(kLog, "Local client connected: {} (iface:{})", name, id);
  return handle;
}

}  // namespace

// Both ends derive the name here and so meet at the same address: "default" becomes "rns/default".
std::string socket_name(std::string_view instance_name) { return fmt::format("rns/{}", instance_name); }

tl::expected<void, SocketError> start_server(common::Runtime& runtime, std::string_view instance_name,
                                             std::shared_ptr<std::atomic<std::uint64_t>> next_id,
                                             std::shared_ptr<HandleQueue> new_connections, std::size_t capacity) {
  if (capacity == 0)
    return tl::unexpected(SocketError(socket_error::Io{"start", "a channel capacity of 0 holds no packet"}));
  const std::string name = socket_name(instance_name);
  auto address = abstract_address(name);
  if (!address) return tl::unexpected(address.error());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return io_error("socket", errno);
  // An abstract name has no file behind it: it is freed when its socket closes, so there is
  // nothing to unlink first, and bind fails while another socket holds it.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address->address), address->length) != 0)
    return io_error("bind", errno);
  if (::listen(fd.get(), kMaxBacklog) != 0) return io_error("listen", errno);
  stream::acceptor acceptor(runtime.executor());
  boost::system::error_code ec;
  if (acceptor.assign(stream(), fd.get(), ec); ec)
    return tl::unexpected(SocketError(socket_error::Io{"register", ec.message()}));
  // From here the acceptor owns the descriptor. Releasing it before a successful assign would leak
  // it on failure; not releasing it would close it twice.
  fd.release();
  if (acceptor.non_blocking(true, ec); ec)
    return tl::unexpected(SocketError(socket_error::Io{"set non-blocking", ec.message()}));
  // The accept callback captures this pointer, so the settings and the running index outlive this
  // function.
  auto settings = std::make_shared<ServerSettings>();
  settings->socket_name = name;
  settings->next_id = std::move(next_id);
  settings->new_connections = std::move(new_connections);
  settings->capacity = capacity;
  VLOG_INFO(kLog, "Local server listening on socket {}", name);
  common::SpawnOptions options;
  options.name = "local server " + name;
  options.at_shutdown = common::AtShutdown::cancel;
  auto new_connections_of = settings->new_connections;
  runtime.spawn(
      detail::run_accept_loop(runtime.weak_from_this(), std::move(acceptor), kStreamLog, std::move(new_connections_of),
                              [settings](stream::socket socket, common::Runtime& on) {
                                return accept_connection(std::move(socket), on, *settings);
                              }),
      std::move(options));
  return {};
}

tl::expected<InterfaceHandle, SocketError> connect(common::Runtime& runtime, telvane_core::InterfaceId id,
                                                   std::string_view instance_name, std::size_t capacity) {
  if (capacity == 0)
    return tl::unexpected(SocketError(socket_error::Io{"connect", "a channel capacity of 0 holds no packet"}));
  auto address = abstract_address(socket_name(instance_name));
  if (!address) return tl::unexpected(address.error());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return io_error("socket", errno);
  // The socket is still in blocking mode, so the result of the connection attempt is known when
  // the call returns.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address->address), address->length) != 0)
    return io_error("connect", errno);
  // Another user could hold the name before the shared instance starts and
  // read what this program sends.
  uid_t peer_uid = 0;
  if (!peer_is_same_user(fd.get(), peer_uid))
    return tl::unexpected(
        SocketError(socket_error::Io{"connect", fmt::format("the listener runs as uid {}, not as this user",
                                                            static_cast<unsigned long>(peer_uid))}));
  stream::socket socket(runtime.executor());
  boost::system::error_code ec;
  if (socket.assign(stream(), fd.get(), ec); ec)
    return tl::unexpected(SocketError(socket_error::Io{"register", ec.message()}));
  fd.release();
  if (socket.non_blocking(true, ec); ec)
    return tl::unexpected(SocketError(socket_error::Io{"set non-blocking", ec.message()}));
  // The interface name carries the bare instance name, such as LocalClient[default], while the
  // listening side logs Local[rns/default]/0.
  return spawn_connection(runtime, id, fmt::format("LocalClient[{}]", instance_name), std::move(socket), capacity,
                          false);
}

}  // namespace telvane_std::interfaces::local

VISTREL_FRAME_DELETE_WARNING_ON
