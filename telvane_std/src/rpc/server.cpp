/*
 * Serves RPC on an abstract Unix stream socket. listen binds the name and spawns accept_loop,
 * which turns away connections by user and by count and spawns one serve task for each of the
 * rest. A connection carries a single exchange: both sides prove they know the key, then one
 * request is read, handled under the node's lock and answered. State is shared by the RpcServer
 * handle, the accept loop and the running connections, so it lives until the last of them is done.
 * Closing the handle signals the loop through a watch.
 */
#include "telvane_std/rpc/server.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <system_error>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/runtime.hpp"
#include "common/watch.hpp"
#include "crypto/hmac.hpp"
#include "crypto/primitives.hpp"
#include "telvane_std/rpc/handlers.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace telvane_std::rpc {

namespace asio = boost::asio;
using asio::local::stream_protocol;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kLog = "telvane_std::rpc";
// Errors arrive as values, not exceptions. The || below depends on this: it waits for the first
// side to succeed, so a read that threw would leave it waiting for the deadline instead of ending
// at once.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// The longest name an abstract address holds: sun_path less its leading zero.
constexpr std::size_t kMaxAbstractName = sizeof(sockaddr_un::sun_path) - 1;
constexpr std::size_t kChallengeRandomBytes = 40;
constexpr std::string_view kChallenge = "#CHALLENGE#";
constexpr std::string_view kSha256Prefix = "{sha256}";
constexpr std::string_view kWelcome = "#WELCOME#";
constexpr std::string_view kFailure = "#FAILURE#";
constexpr std::size_t kMd5Size = 16;
constexpr std::size_t kSha256Size = crypto::kHmacSha256Size;
// How long accepting rests after a failed accept.
constexpr std::chrono::milliseconds kAcceptRest{250};

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
// The size test comes first and keeps memcmp from reading past a short message.
bool starts_with(std::span<const std::uint8_t> bytes, std::string_view prefix) {
  return bytes.size() >= prefix.size() && std::memcmp(bytes.data(), prefix.data(), prefix.size()) == 0;
}

// The older clients' HMAC-MD5, which the crypto library does not offer.
std::vector<std::uint8_t> hmac_md5(const AuthKey& key, std::span<const std::uint8_t> data) {
  // The buffer has room for any digest; HMAC reports how much it wrote and the rest is cut off.
  std::vector<std::uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &length);
  out.resize(length);
  return out;
}

// The client's answer to our challenge body: a raw HMAC-MD5, or "{sha256}"
// and an HMAC-SHA256; anything else is wrong.
bool answer_is_valid(const AuthKey& key, std::span<const std::uint8_t> body, std::span<const std::uint8_t> answer) {
  // The length selects the scheme: 16 bytes are a bare MD5 digest, 40 bytes are the 8 of
  // "{sha256}" and a digest of 32. CRYPTO_memcmp takes the same time wherever the bytes differ, so
  // the delay does not tell how much of an answer was right.
  if (answer.size() == kMd5Size) {
    const auto expected = hmac_md5(key, body);
    return CRYPTO_memcmp(expected.data(), answer.data(), kMd5Size) == 0;
  }
  if (answer.size() == kSha256Prefix.size() + kSha256Size && starts_with(answer, kSha256Prefix))
    return crypto::hmac_sha256_verify(key, body, answer.subspan(kSha256Prefix.size()));
  return false;
}

// End of file gets its own wording; it means the peer closed before a whole header or body had
// arrived.
RpcError io_error(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return RpcError(rpc_error::Io{"unexpected end of file"});
  return RpcError(rpc_error::Io{ec.message()});
}
RpcError timed_out() { return RpcError(rpc_error::Io{std::make_error_code(std::errc::timed_out).message()}); }

// The deadline is set once, in serve, and each read and write waits against it. It therefore
// bounds the whole conversation: if the handshake uses 4 of 10 seconds, request and reply share
// the remaining 6.
struct Connection {
  stream_protocol::socket socket;
  asio::steady_timer deadline;
};

// A message is a four-byte big-endian length followed by that many bytes. The limit is the
// caller's, as it differs before and after authentication.
common::Task<RpcResult<std::vector<std::uint8_t>>> read_message(Connection& c, std::size_t limit) {
  std::array<std::uint8_t, 4> header{};
  // Whichever side finishes first cancels the other; index 1 is the timer. Cancelling the wait
  // leaves the expiry time as it was, so the next call still runs against the same deadline.
  auto got = co_await (asio::async_read(c.socket, asio::buffer(header), use_tuple) || c.deadline.async_wait(use_tuple));
  if (got.index() == 1) co_return tl::unexpected(timed_out());
  if (auto [ec, n] = std::get<0>(got); ec) co_return tl::unexpected(io_error(ec));
  // Read as a signed number, such a length would be negative. Refusing it keeps every accepted
  // length below 2^31.
  if ((header[0] & 0x80) != 0)
    co_return tl::unexpected(RpcError(rpc_error::InvalidMessage{"large message format not supported"}));
  // The header 00 00 01 02 gives 256 + 2 = 258 bytes.
  const std::size_t length = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                             (std::size_t{header[2]} << 8) | std::size_t{header[3]};
  // Must come before the body is allocated, or the four header bytes alone could make the server
  // reserve up to 2 GiB. A length equal to the limit still passes.
  if (length > limit)
    co_return tl::unexpected(RpcError(
        rpc_error::InvalidMessage{fmt::format("message of {} bytes is over the limit of {} bytes", length, limit)}));
  std::vector<std::uint8_t> body(length);
  if (length == 0) co_return body;
  auto read = co_await (asio::async_read(c.socket, asio::buffer(body), use_tuple) || c.deadline.async_wait(use_tuple));
  if (read.index() == 1) co_return tl::unexpected(timed_out());
  if (auto [ec, n] = std::get<0>(read); ec) co_return tl::unexpected(io_error(ec));
  co_return body;
}

// Counterpart of read_message, with the same bound: from 2^31 bytes on, the length would set the
// top bit that the reading side refuses.
common::Task<RpcResult<void>> write_message(Connection& c, std::span<const std::uint8_t> body) {
  if (body.size() >= (std::size_t{1} << 31))
    co_return tl::unexpected(RpcError(rpc_error::InvalidMessage{"message too large"}));
  std::vector<std::uint8_t> frame;
  frame.reserve(4 + body.size());
  const auto n = static_cast<std::uint32_t>(body.size());
  // Highest byte first: 258 is written as 00 00 01 02. Header and body share one buffer and so go
  // out in a single write.
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<std::uint8_t>(n >> shift));
  frame.insert(frame.end(), body.begin(), body.end());
  auto wrote =
      co_await (asio::async_write(c.socket, asio::buffer(frame), use_tuple) || c.deadline.async_wait(use_tuple));
  if (wrote.index() == 1) co_return tl::unexpected(timed_out());
  if (auto [ec, written] = std::get<0>(wrote); ec) co_return tl::unexpected(io_error(ec));
  co_return RpcResult<void>{};
}

}  // namespace

// Held through shared_ptr by the handle and by the tasks, so a connection may outlast the
// RpcServer that accepted it.
struct RpcServer::State {
  State(stream_protocol::acceptor acceptor, RpcServerContext context, std::string name)
      : acceptor(std::move(acceptor)), context(std::move(context)), socket_name(std::move(name)) {
    // One call makes both halves of the watch, so they are stored here and not in the initialiser
    // list. The value starts as false, and close() sends true.
    auto [sender, receiver] = common::make_watch(false);
    stop_sender.emplace(std::move(sender));
    stop_receiver.emplace(std::move(receiver));
  }
  stream_protocol::acceptor acceptor;
  const RpcServerContext context;
  const std::string socket_name;
  std::optional<common::WatchSender> stop_sender;
  std::optional<common::WatchReceiver> stop_receiver;
  // Raised by accept_loop before it spawns a connection, and lowered by that connection's Slot.
  std::atomic<std::size_t> active{0};
  // A plain tally that guards no other data, which is why relaxed ordering is enough for it.
  std::atomic<std::uint64_t> refused{0};
};

namespace {

// Releases the connection's slot however its task ends.
struct Slot {
  // Does not raise the count itself: accept_loop has already done so. Copying is disabled because
  // each copy would lower the count again.
  explicit Slot(std::shared_ptr<RpcServer::State> s) : state(std::move(s)) {}
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() { state->active.fetch_sub(1, std::memory_order_acq_rel); }
  std::shared_ptr<RpcServer::State> state;
};

// The order is fixed by the protocol: our challenge, their answer, our welcome, their challenge,
// our answer, their welcome, then request and reply. A step that fails returns at once and serve
// closes the socket.
common::Task<RpcResult<void>> serve_steps(Connection& c, const RpcServerContext& ctx) {
  const AuthKey& key = ctx.auth_key.expose();
  const RpcLimits& limits = ctx.limits;

  // Fresh for each connection, so an answer recorded from an earlier one does not fit.
  auto random = crypto::random_bytes(kChallengeRandomBytes);
  if (!random) co_return tl::unexpected(RpcError(rpc_error::Io{"random source: " + random.error().message()}));
  // Sized first: GCC 12 misreads an insert at the end of a vector whose
  // length it knows as a copy past that length.
  std::vector<std::uint8_t> challenge(kChallenge.size() + kSha256Prefix.size() + random->size());
  // Layout: 11 bytes of "#CHALLENGE#", 8 of "{sha256}" and 40 random ones, 59 in all.
  auto tail = std::copy(kChallenge.begin(), kChallenge.end(), challenge.begin());
  tail = std::copy(kSha256Prefix.begin(), kSha256Prefix.end(), tail);
  std::copy(random->begin(), random->end(), tail);
  if (auto sent = co_await write_message(c, challenge); !sent) co_return sent;

  auto answer = co_await read_message(c, limits.max_unauthenticated_message);
  if (!answer) co_return tl::unexpected(answer.error());
  // The digest covers what follows "#CHALLENGE#", with "{sha256}" included, so 48 bytes. Both
  // sides must cut at the same place or no answer would match.
  const auto body = std::span<const std::uint8_t>(challenge).subspan(kChallenge.size());
  // The client is told of the failure if it can still be reached; the result of that write is
  // dropped because the connection ends here either way.
  if (!answer_is_valid(key, body, *answer)) {
    (void)co_await write_message(c, bytes_of(kFailure));
    co_return tl::unexpected(RpcError(rpc_error::AuthenticationFailed{}));
  }
  if (auto sent = co_await write_message(c, bytes_of(kWelcome)); !sent) co_return sent;

  // Now the roles swap: the client challenges, and the server proves that it holds the key as
  // well.
  auto theirs = co_await read_message(c, limits.max_unauthenticated_message);
  if (!theirs) co_return tl::unexpected(theirs.error());
  if (!starts_with(*theirs, kChallenge))
    co_return tl::unexpected(RpcError(rpc_error::InvalidMessage{"missing #CHALLENGE# prefix"}));
  const auto their_body = std::span<const std::uint8_t>(*theirs).subspan(kChallenge.size());
  std::vector<std::uint8_t> reply;
  // The client's own challenge tells which digest it expects. Without the "{sha256}" mark it is an
  // older client, which gets the bare MD5 digest.
  if (theirs->size() >= kChallenge.size() + kSha256Prefix.size() && starts_with(their_body, kSha256Prefix)) {
    reply.assign(kSha256Prefix.begin(), kSha256Prefix.end());
    const auto digest = crypto::hmac_sha256(key, their_body);
    reply.insert(reply.end(), digest.begin(), digest.end());
  } else {
    reply = hmac_md5(key, their_body);
  }
  if (auto sent = co_await write_message(c, reply); !sent) co_return sent;
  auto verdict = co_await read_message(c, limits.max_unauthenticated_message);
  if (!verdict) co_return tl::unexpected(verdict.error());
  // Size and prefix together amount to equality, so a welcome with extra bytes behind it is
  // refused.
  if (verdict->size() != kWelcome.size() || !starts_with(*verdict, kWelcome))
    co_return tl::unexpected(RpcError(rpc_error::AuthenticationFailed{}));

  // The request limit comes into force only here, once both proofs are done; until then the
  // unauthenticated limit applied.
  auto message = co_await read_message(c, limits.max_request);
  if (!message) co_return tl::unexpected(message.error());
  auto decoded = decode_request(*message);
  if (!decoded) co_return tl::unexpected(decoded.error());
  // Both names refer into decoded, which has to live until the request is handled.
  const auto& [request, codec] = *decoded;
  VLOG_DEBUG(kLog, "RPC request: {} ({})", debug_text(request), to_string(codec));

  // Declared outside the block so that the lock is released before the reply is written. Held
  // across a co_await, it would keep the node locked for as long as the client is slow, and the
  // coroutine might resume on a thread that does not own the mutex.
  RpcResult<std::vector<std::uint8_t>> encoded;
  {
    std::scoped_lock node_lock(*ctx.node_mutex);
    // The callback runs with the node's lock held. Without one, the count is reported as 0.
    const std::size_t peers = ctx.auto_interface_peers ? ctx.auto_interface_peers() : 0;
    const ReplyInputs inputs{*ctx.node, ctx.started_at, *ctx.interface_counters, *ctx.interface_status, peers};
    encoded = handle_request(request, inputs, codec);
  }
  if (!encoded) co_return tl::unexpected(encoded.error());
  co_return co_await write_message(c, *encoded);
}

common::Task<void> serve(stream_protocol::socket socket, std::shared_ptr<RpcServer::State> state) {
  // Declared before the connection and so destroyed after it: the place is not free again until
  // the socket is gone.
  Slot slot(state);
  const auto& ctx = state->context;
  // Built outside any co_await expression (g++ 12, common/task.hpp).
  const auto executor = co_await asio::this_coro::executor;
  Connection c{std::move(socket), asio::steady_timer(executor)};
  c.deadline.expires_after(ctx.limits.connection_timeout);
  if (auto served = co_await serve_steps(c, ctx); !served)
    VLOG_DEBUG(kLog, "RPC connection error: {}", served.error().message());
  // The peer may have closed already, and nothing is left to do about an error here.
  boost::system::error_code ignored;
  c.socket.shutdown(stream_protocol::socket::shutdown_both, ignored);
  c.socket.close(ignored);
}

// Whether the peer runs as this process's user; unknown counts as another.
bool same_user(stream_protocol::socket& socket) {
  ucred credentials{};
  socklen_t length = sizeof(credentials);
  // The kernel supplies the identity the peer had when it connected, so the peer cannot state it
  // itself.
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  return credentials.uid == ::geteuid();
}

// Holds the runtime weakly, so that waiting for connections does not keep it alive.
common::Task<void> accept_loop(std::weak_ptr<common::Runtime> weak_runtime, std::shared_ptr<RpcServer::State> state) {
  asio::steady_timer rest(co_await asio::this_coro::executor);
  common::WatchReceiver stop = *state->stop_receiver;
  const RpcLimits& limits = state->context.limits;
  for (;;) {
    // Index 1 means the stop watch changed, which ends the loop.
    auto event = co_await (state->acceptor.async_accept(use_tuple) || stop.changed());
    if (event.index() == 1) break;
    auto [ec, socket] = std::get<0>(std::move(event));
    if (ec == asio::error::operation_aborted) break;
    if (ec) {
      // Mostly the process out of descriptors: retrying at once would spin.
      VLOG_WARN(kLog, "RPC accept error: {}", ec.message());
      rest.expires_after(kAcceptRest);
      co_await rest.async_wait(use_tuple);
      continue;
    }
    // Leaving the iteration destroys the socket, so a refused client sees the connection close
    // without any message.
    if (limits.same_user_only && !same_user(socket)) {
      state->refused.fetch_add(1, std::memory_order_relaxed);
      VLOG_DEBUG(kLog, "RPC connection from another user refused");
      continue;
    }
    // Checking and then raising in two steps does not overshoot, since this loop is the one place
    // that raises the count; a connection ending in between only lowers it.
    if (state->active.load(std::memory_order_acquire) >= limits.max_connections) {
      state->refused.fetch_add(1, std::memory_order_relaxed);
      VLOG_DEBUG(kLog, "RPC connection refused: {} connections already served", limits.max_connections);
      continue;
    }
    auto runtime = weak_runtime.lock();
    if (!runtime) break;
    // Counted before spawning, because the task may end at once on another thread; lowering the
    // count first would wrap it below zero.
    state->active.fetch_add(1, std::memory_order_acq_rel);
    common::SpawnOptions options;
    options.name = "rpc connection";
    options.at_shutdown = common::AtShutdown::cancel;
    // A task that was not spawned has no Slot to give the place back, so that is done here.
    if (!runtime->spawn(serve(std::move(socket), state), std::move(options)))
      state->active.fetch_sub(1, std::memory_order_acq_rel);
  }
  // Frees the name for a later server. Connections already spawned are tasks of their own and are
  // not waited for.
  boost::system::error_code ignored;
  state->acceptor.close(ignored);
  VLOG_INFO(kLog, "RPC server on socket {} stopped", state->socket_name);
}

}  // namespace

// The instance "default" gives "rns/default/rpc". With 107 bytes available on Linux and 8 used by
// the fixed parts, an instance name may have up to 99.
std::string rpc_socket_name(std::string_view instance_name) { return fmt::format("rns/{}/rpc", instance_name); }

RpcServer::RpcServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
RpcServer::~RpcServer() { close(); }
const std::string& RpcServer::socket_name() const { return state_->socket_name; }
std::size_t RpcServer::active_connections() const { return state_->active.load(std::memory_order_acquire); }
std::uint64_t RpcServer::refused_connections() const { return state_->refused.load(std::memory_order_relaxed); }
// Only signals: the accept loop closes the socket when it next runs, so the name can stay taken
// for a moment after this returns. The destructor calls this as well.
void RpcServer::close() {
  if (state_->stop_sender) state_->stop_sender->send(true);
}

RpcResult<std::unique_ptr<RpcServer>> listen(common::Runtime& runtime, std::string_view instance_name,
                                             RpcServerContext context) {
  // A key left at its default would let anyone who guesses that in.
  const AuthKey& key = context.auth_key.expose();
  if (std::all_of(key.begin(), key.end(), [](std::uint8_t b) { return b == 0; }))
    return tl::unexpected(RpcError(rpc_error::Io{"the RPC key is all zero: set the instance's key"}));
  const std::string name = rpc_socket_name(instance_name);
  if (name.size() > kMaxAbstractName)
    return tl::unexpected(RpcError(rpc_error::Io{"abstract socket name must be shorter than SUN_LEN"}));
  // Reads errno, so it has to run before any other call that may change it. That is why the
  // failure paths below build the error first and close the descriptor afterwards.
  const auto system_error = [](const char* step) {
    return tl::unexpected(RpcError(rpc_error::Io{fmt::format("{}: {}", step, std::strerror(errno))}));
  };
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return system_error("socket");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Abstract: a zero byte, then the name without a terminating zero.
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  // The exact length matters, as every byte within it belongs to an abstract name, zeros included.
  // "rns/default/rpc" gives 2 + 1 + 15 = 18; passing the full structure size would bind a
  // different name.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  // Fails if another socket holds the name. An abstract name disappears with its socket, so there
  // is no file to remove first.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    auto failed = system_error("bind");
    ::close(fd);
    return failed;
  }
  // The leading :: is needed: without it the name would find the function being defined here.
  if (::listen(fd, SOMAXCONN) != 0) {
    auto failed = system_error("listen");
    ::close(fd);
    return failed;
  }
  stream_protocol::acceptor acceptor(runtime.executor());
  boost::system::error_code ec;
  // From success on, the acceptor owns the descriptor and closes it. After a failure it is still
  // ours, hence the close below.
  acceptor.assign(stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return tl::unexpected(RpcError(rpc_error::Io{"register: " + ec.message()}));
  }
  // The context moves away here, and key refers into it, so key must not be used past this line.
  auto state = std::make_shared<RpcServer::State>(std::move(acceptor), std::move(context), name);
  VLOG_INFO(kLog, "RPC server listening on socket {}", name);
  common::SpawnOptions options;
  options.name = "rpc accept " + name;
  options.at_shutdown = common::AtShutdown::cancel;
  runtime.spawn(accept_loop(runtime.weak_from_this(), state), std::move(options));
  return std::make_unique<RpcServer>(std::move(state));
}

}  // namespace telvane_std::rpc

VISTREL_FRAME_DELETE_WARNING_ON
