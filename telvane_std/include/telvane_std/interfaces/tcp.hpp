#pragma once
// The mesh over TCP. A server entry listens and makes every accepted
// connection an interface of its own, handed to the driver on its
// new-connection queue; a client entry is one interface for the node's whole
// life whose task connects, runs the connection and reconnects after every
// loss, keeping its handle and its queued packets. Packets travel in HDLC
// frames (hdlc.hpp).
//
// The functions here start tasks on the given runtime and return at once;
// the tasks own their sockets and share the queues and counters with the
// handles, which the driver owns (interface_handle.hpp). They may be called
// from any thread, as the runtime's spawn may. Logs go to target "telvane_std::interfaces::tcp".

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <tl/expected.hpp>

#include "common/error_cases.hpp"
#include "common/runtime.hpp"
#include "telvane_std/interfaces/interface_handle.hpp"

namespace telvane_std::interfaces::tcp {

inline constexpr std::uint32_t kTcpHwMtu = 262144;
inline constexpr std::size_t kDefaultBufferSize = 256;
// Packets already queued when a write starts go out in that write, up to
// about this many bytes of frames.
inline constexpr std::size_t kTcpWriteGather = 16384;

namespace tcp_error {
struct InvalidListenAddress {
  static constexpr std::string_view kind = "invalid_listen_address";
  std::string text;
  std::string message() const;  // "invalid listen address: {text}"
};
struct Io {
  static constexpr std::string_view kind = "io";
  std::string operation;  // "bind", "listen", ...
  std::string detail;     // the system's text
  std::string message() const;
};
}  // namespace tcp_error
class TcpError : public common::ErrorCases<tcp_error::InvalidListenAddress, tcp_error::Io> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

// `ip`, a colon and `port` read as a literal socket address: no name is
// resolved, and an IPv6 address needs its brackets.
tl::expected<boost::asio::ip::tcp::endpoint, TcpError> parse_listen_address(std::string_view ip, std::uint16_t port);
// "address:port", an IPv6 address in brackets.
std::string socket_address_text(const boost::asio::ip::tcp::endpoint& endpoint);

// Binds and listens (address reuse on, backlog 128) and starts the accept
// task, which ends when `new_connections` is closed. Each accepted
// connection takes the next id of `next_id`, is named "tcp_server/{peer}"
// and carries a copy of `ifac`. Accepting pauses while the process is out of
// descriptors. `buffer_size` must be at least 1. Given `task_strand` (the
// driver's), every connection's task runs on it, so that the driver can
// attach its handle (InterfaceHandle::attach_direct).
tl::expected<void, TcpError> start_server(common::Runtime& runtime, const boost::asio::ip::tcp::endpoint& listen,
                                          std::shared_ptr<std::atomic<std::uint64_t>> next_id,
                                          std::shared_ptr<HandleQueue> new_connections, std::size_t buffer_size,
                                          std::optional<std::uint64_t> corrupt_one_in,
                                          std::optional<telvane_core::ifac::IfacConfig> ifac,
                                          std::optional<boost::asio::any_io_executor> task_strand = std::nullopt);

// The ids of reconnected interfaces, for the driver to re-announce on.
// Bounded; a notice that finds it full is dropped. Thread-safe.
class ReconnectQueue {
 public:
  ReconnectQueue(const boost::asio::any_io_executor& executor, std::size_t capacity);
  ~ReconnectQueue();
  bool try_push(telvane_core::InterfaceId id);
  std::optional<telvane_core::InterfaceId> try_pop();
  // Nothing once closed. Boost 1.81's channels break when a waiting receive
  // is cancelled, so a pop must not be abandoned; poll with try_pop instead.
  common::Task<std::optional<telvane_core::InterfaceId>> pop();
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct TcpClientConfig {
  std::optional<std::uint64_t> corrupt_one_in;       // fault injection for tests of the node
  std::optional<std::uint64_t> max_reconnect_tries;  // absent: no limit
  std::string name;                                  // "tcp_client_{id}"
  std::chrono::milliseconds reconnect_interval{std::chrono::seconds(5)};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(5)};
  // A peer down this long is told at WARN, and then once every such span
  // while it stays down; before, its dials go at INFO (the first of a spell,
  // as a peer not up yet or just stopped is in the normal course) and DEBUG.
  std::chrono::milliseconds down_warned_after{std::chrono::seconds(60)};
  boost::asio::ip::tcp::endpoint target;
  telvane_core::InterfaceId id = 0;
  std::size_t buffer_size = kDefaultBufferSize;  // at least 1
  std::shared_ptr<ReconnectQueue> reconnect_notify;
  // The driver's strand, for the task to run on, as start_server's.
  std::optional<boost::asio::any_io_executor> task_strand;
};

// The client interface: its handle starts offline and comes online with the
// first connection; packets sent while it is down wait in its queue.
InterfaceHandle spawn_client(common::Runtime& runtime, TcpClientConfig config);

}  // namespace telvane_std::interfaces::tcp
