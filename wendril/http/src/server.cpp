#include "wendril/http/server.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "beast_support.hpp"
#include "common/log.hpp"
#include "tls_context.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace wendril::http {

using namespace beast_support;

namespace {

constexpr std::string_view kLog = "wendril::transport::http";
// What a connection buffers ahead of the parser (a head is at most 16 KiB;
// body bytes move on into the body as they arrive).
constexpr std::size_t kReadBufferLimit = 256 * 1024;

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
    if (x != y) return false;
  }
  return true;
}

// The connections of one listener, so that stopping it closes them all.
struct Shared {
  ServerLimits limits;
  std::shared_ptr<ServerTls> tls;
  std::vector<HttpRoute> routes;
  std::shared_ptr<ServeStatus> status;  // its count is the connections holding a slot
  std::mutex mutex;
  std::uint64_t next_id = 0;                                         // under mutex
  std::unordered_map<std::uint64_t, std::function<void()>> closers;  // under mutex
  bool stopped = false;                                              // under mutex

  void close_all() {
    std::unordered_map<std::uint64_t, std::function<void()>> all;
    {
      std::lock_guard lock(mutex);
      stopped = true;
      all.swap(closers);
    }
    for (auto& [id, close] : all) close();
  }
};

// Holds a connection's slot and its entry among the closers.
struct Slot {
  std::shared_ptr<Shared> shared;
  std::uint64_t id = 0;
  ~Slot() {
    {
      std::lock_guard lock(shared->mutex);
      shared->closers.erase(id);
    }
    shared->status->connections.fetch_sub(1);
  }
};

template <class Stream>
void register_closer(Slot& slot, const std::shared_ptr<Stream>& stream) {
  std::weak_ptr<Stream> weak = stream;
  auto executor = beast::get_lowest_layer(*stream).get_executor();
  // Runs on the connection's strand, where the session uses the stream.
  auto close = [weak, executor] {
    asio::post(executor, [weak] {
      if (auto s = weak.lock()) beast::get_lowest_layer(*s).close();
    });
  };
  bool already_stopped;
  {
    std::lock_guard lock(slot.shared->mutex);
    already_stopped = slot.shared->stopped;
    slot.id = ++slot.shared->next_id;
    if (!already_stopped) slot.shared->closers.emplace(slot.id, close);
  }
  if (already_stopped) close();
}

std::string_view path_of(std::string_view target) {
  auto q = target.find('?');
  return q == std::string_view::npos ? target : target.substr(0, q);
}

template <class Stream>
common::Task<bool> write_response(Stream& stream, HttpResponse response, unsigned version, bool keep_alive,
                                  std::chrono::milliseconds limit) {
  const unsigned status = response.status;
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), version};
  // These answers carry no body (nor its headers).
  if (status != 204 && status != 304 && status >= 200) {
    res.set(bhttp::field::content_type, response.content_type);
    res.body() = std::move(response.body);
  }
  for (auto& [name, value] : response.headers) res.set(name, value);
  res.keep_alive(keep_alive);
  res.prepare_payload();
  beast::get_lowest_layer(stream).expires_after(limit);
  auto [ec, n] = co_await bhttp::async_write(stream, res, kTuple);
  co_return !ec;
}

// Refuses a body over the limit and then reads what the client still sends,
// for a bounded time, without keeping it: closing at once would reset the
// connection under a client still writing, and it would lose the answer.
template <class Stream>
common::Task<void> refuse_too_large(Stream& stream, unsigned version, const ServerLimits& limits) {
  // (Named before the wait: an aggregate made inside a co_await's arguments
  // is not one GCC 12 destroys exactly once.)
  HttpResponse too_large{413, "request body too large"};
  if (!co_await write_response(stream, std::move(too_large), version, false, limits.body_timeout))
    co_return;
  auto& tcp_layer = beast::get_lowest_layer(stream);
  tcp_layer.expires_after(std::min<std::chrono::milliseconds>(limits.body_timeout, std::chrono::seconds(5)));
  std::vector<char> scratch(16 * 1024);
  std::size_t drained = 0;
  while (drained < 2 * limits.body_limit + (1 << 20)) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), kTuple);
    if (ec) break;
    drained += n;
  }
}

template <class Stream>
common::Task<void> serve_requests(Stream& stream, beast::flat_buffer& buffer, Shared& shared,
                                  const std::optional<ClientCertIdentity>& client) {
  auto& tcp_layer = beast::get_lowest_layer(stream);
  const auto& limits = shared.limits;
  for (;;) {
    bhttp::request_parser<bhttp::vector_body<std::uint8_t>> parser;
    parser.body_limit(limits.body_limit);
    parser.header_limit(16 * 1024);
    tcp_layer.expires_after(limits.head_timeout);
    auto [head_ec, head_n] = co_await bhttp::async_read_header(stream, buffer, parser, kTuple);
    if (head_ec == bhttp::error::body_limit) {
      co_await refuse_too_large(stream, parser.get().version(), limits);
      co_return;
    }
    if (head_ec) co_return;
    const auto& head = parser.get();
    const unsigned version = head.version();
    std::string target(head.target());
    const HttpRoute* route = nullptr;
    bool path_known = false;
    for (const auto& r : shared.routes) {
      if (r.path != "*" && r.path != path_of(target)) continue;
      path_known = true;
      if (r.method == "*" || r.method == std::string_view(head.method_string())) route = &r;
    }
    if (!route) {
      // The body is not read: the connection closes after the answer.
      HttpResponse unknown{path_known ? 405u : 404u, path_known ? "method not allowed" : "not found"};
      (void)co_await write_response(stream, std::move(unknown), version, false, limits.body_timeout);
      co_return;
    }
    if (auto expect = head.find(bhttp::field::expect);
        expect != head.end() && ascii_iequal(expect->value(), "100-continue")) {
      bhttp::response<bhttp::empty_body> go_on{bhttp::status::continue_, version};
      tcp_layer.expires_after(limits.body_timeout);
      auto [ec, n] = co_await bhttp::async_write(stream, go_on, kTuple);
      if (ec) co_return;
    }
    tcp_layer.expires_after(limits.body_timeout);
    auto [body_ec, body_n] = co_await bhttp::async_read(stream, buffer, parser, kTuple);
    if (body_ec == bhttp::error::body_limit) {
      co_await refuse_too_large(stream, version, limits);
      co_return;
    }
    if (body_ec) co_return;
    const bool keep_alive = parser.get().keep_alive();
    HttpRequest request;
    request.method = std::string(head.method_string());
    request.target = std::move(target);
    for (const auto& field : parser.get())
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    request.body = std::move(parser.get().body());
    request.client = client;
    // The handler may wait for room downstream; that wait holds the
    // connection, which is the back-pressure the sender sees.
    tcp_layer.expires_never();
    HttpResponse response = co_await route->handler(request);
    if (!co_await write_response(stream, std::move(response), version, keep_alive, limits.body_timeout))
      co_return;
    if (!keep_alive) co_return;
  }
}

common::Task<void> plain_session(tcp::socket socket, std::shared_ptr<Shared> shared) {
  Slot slot{shared};
  auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
  register_closer(slot, stream);
  beast::flat_buffer buffer(kReadBufferLimit);
  co_await serve_requests(*stream, buffer, *shared, std::nullopt);
  beast::error_code ec;
  stream->socket().shutdown(tcp::socket::shutdown_send, ec);
}

common::Task<void> tls_session(tcp::socket socket, std::shared_ptr<Shared> shared) {
  Slot slot{shared};
  auto stream = std::make_shared<beast::ssl_stream<beast::tcp_stream>>(beast::tcp_stream(std::move(socket)),
                                                                       shared->tls->context);
  register_closer(slot, stream);
  auto& tcp_layer = beast::get_lowest_layer(*stream);
  // The handshake and the client's admission share one time limit.
  tcp_layer.expires_after(shared->limits.handshake_timeout);
  auto [ec] = co_await stream->async_handshake(asio::ssl::stream_base::server, kTuple);
  if (ec) co_return;
  auto admitted = co_await shared->tls->admit(stream->native_handle());
  if (!admitted) {
    // No request is served on this connection.
    VLOG_DEBUG(kLog, {{"reason", admitted.error()}}, "client certificate refused");
    co_return;
  }
  beast::flat_buffer buffer(kReadBufferLimit);
  co_await serve_requests(*stream, buffer, *shared, *admitted);
  tcp_layer.expires_after(std::chrono::seconds(1));
  auto [shut_ec] = co_await stream->async_shutdown(kTuple);
  (void)shut_ec;
}

void start_session(tcp::socket socket, const std::shared_ptr<Shared>& shared) {
  auto executor = socket.get_executor();
  auto session = shared->tls ? tls_session(std::move(socket), shared) : plain_session(std::move(socket), shared);
  asio::co_spawn(executor, std::move(session), [](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      VLOG_ERROR(kLog, {{"error", std::string(e.what())}}, "HTTP connection failed");
    }
  });
}

bool transient_accept_error(const beast::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory || ec.value() == ENFILE ||
         ec == asio::error::connection_reset;
}

common::Task<std::string> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<Shared> shared) {
  auto executor = co_await asio::this_coro::executor;
  auto& io = io_of(acceptor.get_executor());
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(io), kTuple);
    if (ec) {
      if (!transient_accept_error(ec)) co_return ec.message();
      // Out of descriptors: give connections in flight a moment to end.
      asio::steady_timer pause(executor, std::chrono::milliseconds(50));
      co_await pause.async_wait(kTuple);
      continue;
    }
    if (shared->status->connections.fetch_add(1) >= shared->limits.max_connections) {
      shared->status->connections.fetch_sub(1);
      beast::error_code ignored;
      socket.close(ignored);
      continue;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    start_session(std::move(socket), shared);
  }
}

}  // namespace

const std::string* HttpRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (ascii_iequal(n, name)) return &v;
  return nullptr;
}

common::Task<common::Result<void, ServeError>> serve_http(SocketAddress address, ServeOptions options,
                                                          common::WatchReceiver stop) {
  auto executor = co_await asio::this_coro::executor;
  beast::error_code ec;
  auto ip = asio::ip::make_address(address.ip, ec);
  tcp::acceptor acceptor(executor);
  tcp::endpoint endpoint(ip, address.port);
  if (!ec) acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    co_return tl::unexpected(
        ServeError{ServeError::Stage::bind, fmt::format("bind {}: {}", address.to_string(), ec.message())});
  auto status = options.status ? options.status : std::make_shared<ServeStatus>();
  status->port.store(acceptor.local_endpoint().port());

  auto shared = std::make_shared<Shared>();
  shared->limits = options.limits;
  shared->tls = std::move(options.tls);
  shared->routes = std::move(options.routes);
  shared->status = status;

  using namespace asio::experimental::awaitable_operators;
  auto ended = co_await (accept_loop(acceptor, shared) || stop.changed());
  acceptor.close(ec);
  shared->close_all();
  status->port.store(0);
  if (ended.index() == 0)
    co_return tl::unexpected(ServeError{ServeError::Stage::serve, fmt::format("accept: {}", std::get<0>(ended))});
  co_return common::Result<void, ServeError>{};
}

}  // namespace wendril::http

VISTREL_FRAME_DELETE_WARNING_ON
