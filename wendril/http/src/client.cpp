#include "wendril/http/client.hpp"

#include <sys/socket.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "beast_support.hpp"
#include "common/display_text.hpp"
#include "common/runtime.hpp"
#include "common/wakeup.hpp"
#include "deadline.hpp"
#include "tls_context.hpp"
#include "wendril/runtime/verify_directory.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace wendril::http {

using namespace beast_support;

namespace {

// Answers are short texts; a peer cannot make us hold more.
constexpr std::size_t kResponseBodyLimit = 1 << 20;

struct Url {
  bool tls = false;
  std::string host;  // without brackets
  std::uint16_t port = 0;
  std::string target;
  bool host_is_ip = false;
  std::string origin() const { return fmt::format("{}://{}:{}", tls ? "https" : "http", host, port); }
  std::string host_header() const {
    bool v6 = host.find(':') != std::string::npos;
    bool default_port = port == (tls ? 443 : 80);
    std::string h = v6 ? "[" + host + "]" : host;
    return default_port ? h : fmt::format("{}:{}", h, port);
  }
};

common::Result<Url, std::string> parse_url(std::string_view text) {
  Url url;
  auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return tl::unexpected(fmt::format("relative URL without a base: {}", text));
  std::string scheme(text.substr(0, scheme_end));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "https")
    url.tls = true;
  else if (scheme != "http")
    return tl::unexpected(fmt::format("URL scheme is not supported: {}", scheme));
  std::string_view rest = text.substr(scheme_end + 3);
  auto path_start = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, path_start);
  url.target = path_start == std::string_view::npos ? "/" : std::string(rest.substr(path_start));
  if (auto hash = url.target.find('#'); hash != std::string::npos) url.target.resize(hash);
  if (url.target.empty() || url.target.front() == '?') url.target.insert(0, "/");
  if (authority.find('@') != std::string_view::npos)
    return tl::unexpected(std::string("URL credentials are not supported"));
  std::string_view port_text;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return tl::unexpected(std::string("invalid IPv6 address in URL"));
    url.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return tl::unexpected(std::string("invalid URL authority"));
      port_text = after.substr(1);
    }
  } else {
    auto colon = authority.find(':');
    url.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  if (url.host.empty()) return tl::unexpected(std::string("URL has no host"));
  url.port = url.tls ? 443 : 80;
  if (!port_text.empty()) {
    if (port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string_view::npos)
      return tl::unexpected(std::string("invalid port number in URL"));
    unsigned long p = std::stoul(std::string(port_text));
    if (p > 65535) return tl::unexpected(std::string("invalid port number in URL"));
    url.port = static_cast<std::uint16_t>(p);
  }
  beast::error_code ec;
  asio::ip::make_address(url.host, ec);
  url.host_is_ip = !ec;
  return url;
}

ClientError timed_out() { return ClientError{ClientError::Kind::timeout, "operation timed out"}; }

ClientError error_of(ClientError::Kind kind, std::string_view step, const beast::error_code& ec) {
  if (ec == beast::error::timeout) return timed_out();
  return ClientError{kind, fmt::format("{}: {}", step, ec.message())};
}

// One connection, used by one request at a time, in that request's own
// task: its streams' operations complete on the executor of the task that
// awaits them (the handler's, as Asio and Beast dispatch), so the task that
// holds the connection is the only one that touches it, and a post costs no
// hand-off to a task of the connection's own and back.
struct Connection {
  explicit Connection(common::Runtime* r) : owner(r), io(r->executor()) {}
  const common::Runtime* owner;
  asio::any_io_executor io;  // the runtime's, which the streams are made on
  std::unique_ptr<beast::tcp_stream> plain;
  std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> tls;
  beast::flat_buffer buffer;
  bool connected = false;
  // Its origin's generation when it began connecting: one begun before its
  // origin's connections were dropped (drop) is not kept after its request.
  std::uint64_t generation = 0;
  // The exchanges' time limit, once connected (connecting has the stream's
  // own); stopped before the streams close.
  DeadlineStop deadline;
  beast::tcp_stream& lowest() { return tls ? beast::get_lowest_layer(*tls) : *plain; }
};

// A request waiting for a connection of an origin whose every connection is
// in use. Shared with the pool, which hands it a connection (or the right
// to open one in the place of one that closed) and wakes it.
struct Waiter {
  common::Wakeup woken;
  std::unique_ptr<Connection> handed;
  bool handed_slot = false;  // the right to open a connection of its own
  bool done() const { return handed != nullptr || handed_slot; }
};

// The connections of one origin: at most max_connections open at once
// (idle, in use, or being opened), the rest of its requests waiting in
// arrival order.
struct OriginPool {
  std::vector<std::unique_ptr<Connection>> idle;  // the most recently used last
  std::size_t open = 0;
  std::deque<std::shared_ptr<Waiter>> waiters;
  std::uint64_t generation = 0;  // raised by each drop
};

}  // namespace

struct HttpClient::Impl : std::enable_shared_from_this<HttpClient::Impl> {
  // How often the idle connections are looked at for those the server closed.
  static constexpr std::chrono::milliseconds kIdleCheck{500};

  std::chrono::milliseconds timeout{};
  std::shared_ptr<asio::ssl::context> tls;
  std::shared_ptr<runtime::VerifyDirectory> server_directory;
  std::size_t max_idle = 64;
  std::size_t max_connections = 64;
  std::mutex mutex;
  std::unordered_map<std::string, OriginPool> pools;  // under mutex
  std::optional<asio::steady_timer> idle_check;       // under mutex; armed while any connection is idle
  bool checking = false;                              // under mutex: idle_check is armed

  // What take() found: an idle connection, the right to open one, or a
  // place in the queue.
  struct Taken {
    std::unique_ptr<Connection> idle;
    bool may_open = false;
    std::shared_ptr<Waiter> waiter;
  };

  Taken take(const std::string& origin, const common::Runtime* runtime) {
    std::vector<std::unique_ptr<Connection>> foreign;  // closed outside the lock
    Taken taken;
    {
      std::lock_guard lock(mutex);
      auto& pool = pools[origin];
      while (!pool.idle.empty()) {
        auto c = std::move(pool.idle.back());
        pool.idle.pop_back();
        if (c->owner == runtime) {
          taken.idle = std::move(c);
          break;
        }
        // Pooled by another runtime's task: its streams are that runtime's.
        foreign.push_back(std::move(c));
        --pool.open;
      }
      if (!taken.idle) {
        if (pool.open < max_connections) {
          ++pool.open;
          taken.may_open = true;
        } else {
          taken.waiter = std::make_shared<Waiter>();
          pool.waiters.push_back(taken.waiter);
        }
      }
    }
    return taken;
  }

  // A connection (or, when `c` is none, its place) comes back: to the
  // longest waiting request, else to the idle ones when it may serve
  // again, else it closes.
  void give_back(const std::string& origin, std::unique_ptr<Connection> c) {
    std::shared_ptr<Waiter> next;
    std::unique_ptr<Connection> closing;
    std::unique_ptr<Connection> dropped;
    {
      std::lock_guard lock(mutex);
      auto it = pools.find(origin);
      auto& pool = it->second;
      // One connected before its origin's connections were dropped closes;
      // its place passes on.
      if (c && c->generation != pool.generation) dropped = std::move(c);
      if (!pool.waiters.empty()) {
        next = std::move(pool.waiters.front());
        pool.waiters.pop_front();
        if (c)
          next->handed = std::move(c);
        else
          next->handed_slot = true;
      } else if (c && pool.idle.size() < max_idle) {
        if (!checking) arm_idle_check(c->io);
        pool.idle.push_back(std::move(c));
      } else {
        closing = std::move(c);
        if (--pool.open == 0) pools.erase(it);
      }
    }
    if (next) next->woken.wake();
  }

  // The origin's generation, for a connection about to connect.
  std::uint64_t generation_of(const std::string& origin) {
    std::lock_guard lock(mutex);
    auto it = pools.find(origin);
    return it == pools.end() ? 0 : it->second.generation;
  }

  // The origin's idle connections close, and those in use close once their
  // request is done with them: its next request connects anew. How many
  // idle ones closed.
  std::size_t drop(const std::string& origin) {
    std::vector<std::unique_ptr<Connection>> idle;  // closed outside the lock
    std::lock_guard lock(mutex);
    auto it = pools.find(origin);
    if (it == pools.end()) return 0;
    auto& pool = it->second;
    ++pool.generation;
    idle.swap(pool.idle);
    pool.open -= idle.size();
    // No request waits while a connection is idle.
    if (pool.open == 0 && pool.waiters.empty()) pools.erase(it);
    return idle.size();
  }

  // Under mutex. While connections are idle, every kIdleCheck those the
  // server has closed (its FIN, or under TLS its close_notify first: any
  // byte that comes between requests) are closed too, so that they give up
  // their descriptors and places within a moment instead of staying open,
  // with nothing behind them, until a request takes them. A timer rather
  // than a wait on each idle socket: taking a connection then costs no
  // cancelled wait whose handler the scheduler runs.
  void arm_idle_check(const asio::any_io_executor& executor) {
    if (!idle_check) idle_check.emplace(executor);
    checking = true;
    idle_check->expires_after(kIdleCheck);
    idle_check->async_wait([weak = weak_from_this()](const beast::error_code& ec) {
      if (ec) return;  // the client is going
      if (auto impl = weak.lock()) impl->close_ended_idle();
    });
  }

  void close_ended_idle() {
    std::vector<std::unique_ptr<Connection>> ended;  // closed outside the lock
    std::lock_guard lock(mutex);
    bool any_idle = false;
    for (auto it = pools.begin(); it != pools.end();) {
      auto& pool = it->second;
      for (auto c = pool.idle.begin(); c != pool.idle.end();) {
        if (ended_by_server(**c)) {
          ended.push_back(std::move(*c));
          c = pool.idle.erase(c);
          --pool.open;
        } else {
          ++c;
        }
      }
      any_idle = any_idle || !pool.idle.empty();
      // No request waits while a connection is idle.
      if (pool.open == 0 && pool.waiters.empty())
        it = pools.erase(it);
      else
        ++it;
    }
    checking = false;
    if (any_idle) arm_idle_check(idle_check->get_executor());
  }

  // Whether the server sent anything on an idle connection: its end.
  static bool ended_by_server(Connection& c) {
    char byte;
    const auto n = ::recv(c.lowest().socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }

  // A waiter that stops waiting (its deadline passed, its request was
  // abandoned) leaves the queue, or passes on what it was handed meanwhile.
  void leave(const std::string& origin, const std::shared_ptr<Waiter>& waiter) {
    std::unique_ptr<Connection> handed;
    bool had_slot = false;
    {
      std::lock_guard lock(mutex);
      if (!waiter->done()) {
        auto& waiters = pools[origin].waiters;
        waiters.erase(std::find(waiters.begin(), waiters.end(), waiter));
        return;
      }
      handed = std::move(waiter->handed);
      had_slot = std::exchange(waiter->handed_slot, false);
    }
    if (handed || had_slot) give_back(origin, std::move(handed));
  }
};

namespace {

// A request's hold on one of its origin's connections: given back when the
// request is done with it, whichever way it ends.
class Lease {
 public:
  Lease(HttpClient::Impl& impl, const std::string& origin, std::unique_ptr<Connection> c)
      : impl_(&impl), origin_(&origin), conn_(std::move(c)) {}
  Lease(Lease&& other) noexcept
      : impl_(std::exchange(other.impl_, nullptr)), origin_(other.origin_), conn_(std::move(other.conn_)) {}
  Lease& operator=(Lease&&) = delete;
  ~Lease() {
    if (impl_) impl_->give_back(*origin_, nullptr);  // closes what it holds
  }
  Connection& connection() { return *conn_; }
  // A fresh connection in the place of this one, which is closed.
  void renew(common::Runtime* runtime) { conn_ = std::make_unique<Connection>(runtime); }
  // Done: the connection serves again when `keep`, else closes.
  void end(bool keep) {
    auto* impl = std::exchange(impl_, nullptr);
    impl->give_back(*origin_, keep ? std::move(conn_) : nullptr);
  }

 private:
  HttpClient::Impl* impl_;
  const std::string* origin_;
  std::unique_ptr<Connection> conn_;
};

// One of the origin's connections within the deadline: an idle one (reused),
// a new one, or the first to come free when all are in use.
struct Acquired {
  std::optional<Lease> lease;
  bool reused = false;
};

common::Task<Acquired> acquire(HttpClient::Impl& impl, const std::string& origin, common::Runtime* runtime,
                               std::chrono::steady_clock::time_point deadline) {
  auto taken = impl.take(origin, runtime);
  Acquired out;
  if (taken.idle) {
    out.lease.emplace(impl, origin, std::move(taken.idle));
    out.reused = true;
    co_return out;
  }
  if (taken.may_open) {
    out.lease.emplace(impl, origin, std::make_unique<Connection>(runtime));
    co_return out;
  }
  // Leaves the queue however the wait ends, cancelled too.
  struct Leaving {
    HttpClient::Impl& impl;
    const std::string& origin;
    std::shared_ptr<Waiter>& waiter;
    ~Leaving() {
      if (waiter) impl.leave(origin, waiter);
    }
  } leaving{impl, origin, taken.waiter};
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    {
      std::lock_guard lock(impl.mutex);
      if (taken.waiter->done()) {
        auto handed = std::move(taken.waiter->handed);
        taken.waiter->handed_slot = false;
        // A connection of another runtime's task gives its place to one of this runtime's.
        if (handed && handed->owner != runtime) handed.reset();
        out.reused = handed != nullptr;
        if (!handed) handed = std::make_unique<Connection>(runtime);
        out.lease.emplace(impl, origin, std::move(handed));
        taken.waiter.reset();
        co_return out;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) co_return out;
    auto woke = co_await (taken.waiter->woken.wait() || timer.async_wait(kTuple));
    (void)woke;
  }
}

struct Exchange {
  common::Result<ClientResponse, ClientError> result = tl::unexpected(ClientError{ClientError::Kind::other, ""});
  bool keep = false;       // the connection may serve another request
  bool no_answer = false;  // failed before any byte of an answer: safe to try a fresh connection
  bool written = false;    // the whole request was written
};

template <class Stream>
common::Task<Exchange> write_and_read(Stream& stream, Connection& c,
                                      bhttp::request<bhttp::vector_body<std::uint8_t>>& req) {
  Exchange out;
  auto [wec, wn] = co_await bhttp::async_write(stream, req, kTuple);
  if (wec) {
    out.no_answer = wec != beast::error::timeout;
    out.result = tl::unexpected(error_of(ClientError::Kind::other, "write request", wec));
    co_return out;
  }
  out.written = true;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(kResponseBodyLimit);
  auto [rec, rn] = co_await bhttp::async_read(stream, c.buffer, parser, kTuple);
  if (rec) {
    out.no_answer = rec != beast::error::timeout && !parser.got_some() &&
                    (rec == bhttp::error::end_of_stream || rec == asio::error::connection_reset ||
                     rec == asio::ssl::error::stream_truncated || rec == asio::error::eof);
    out.result = tl::unexpected(error_of(ClientError::Kind::other, "read response", rec));
    co_return out;
  }
  auto res = parser.release();
  out.keep = res.keep_alive();
  ClientResponse answer{res.result_int(), std::move(res.body()), std::nullopt};
  if (auto retry = res.find(bhttp::field::retry_after); retry != res.end()) answer.retry_after = std::string(retry->value());
  out.result = std::move(answer);
  co_return out;
}

// A server judged by the directory: the name its certificate carries must be
// the expected key id, and its key that id's directory key.
common::Task<common::Result<void, std::string>> admit_server(beast::ssl_stream<beast::tcp_stream>& stream,
                                                             runtime::VerifyDirectory& directory,
                                                             const std::string& expected) {
  X509* peer = SSL_get0_peer_certificate(stream.native_handle());
  if (!peer) co_return tl::unexpected(std::string("no server certificate"));
  int len = i2d_X509(peer, nullptr);
  if (len <= 0) co_return tl::unexpected(std::string("unencodable server certificate"));
  std::vector<std::uint8_t> der(static_cast<std::size_t>(len));
  unsigned char* out = der.data();
  i2d_X509(peer, &out);
  auto verdict = co_await verify_federation_cert(CertHolder::server, directory, std::move(der));
  if (!verdict) co_return tl::unexpected(verdict.error().message());
  if (verdict->name != expected)
    co_return tl::unexpected(
        fmt::format("server cert CN={} names another key than the expected {}", common::shown_echo(verdict->name),
                    expected));
  co_return common::Result<void, std::string>{};
}

common::Task<common::Result<void, ClientError>> connect(Connection& c, HttpClient::Impl& impl, const Url& url,
                                                        std::chrono::steady_clock::time_point deadline,
                                                        const std::optional<std::string>& server_key_id) {
  using Fail = tl::unexpected<ClientError>;
  std::vector<tcp::endpoint> endpoints;
  if (url.host_is_ip) {
    endpoints.emplace_back(asio::ip::make_address(url.host), url.port);
  } else {
    auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    asio::steady_timer timer(executor, deadline);
    using namespace asio::experimental::awaitable_operators;
    auto resolved = co_await (resolver.async_resolve(url.host, std::to_string(url.port), kTuple) ||
                              timer.async_wait(asio::use_awaitable));
    if (resolved.index() == 1) co_return Fail(timed_out());
    auto& [ec, results] = std::get<0>(resolved);
    if (ec) co_return Fail(error_of(ClientError::Kind::connect, fmt::format("resolve {}", url.host), ec));
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }
  if (url.tls) {
    if (!impl.tls) co_return Fail(ClientError{ClientError::Kind::other, "https is not available on this client"});
    c.tls = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(beast::tcp_stream(c.io), *impl.tls);
  } else {
    c.plain = std::make_unique<beast::tcp_stream>(c.io);
  }
  auto& tcp_layer = c.lowest();
  tcp_layer.expires_at(deadline);
  auto [cec, endpoint] = co_await tcp_layer.async_connect(endpoints, kTuple);
  if (cec) co_return Fail(error_of(ClientError::Kind::connect, "connect", cec));
  beast::error_code ignored;
  tcp_layer.socket().set_option(tcp::no_delay(true), ignored);
  if (c.tls) {
    if (!url.host_is_ip) SSL_set_tlsext_host_name(c.tls->native_handle(), url.host.c_str());
    const bool by_directory = impl.server_directory && server_key_id;
    if (by_directory)
      c.tls->set_verify_callback([](bool, asio::ssl::verify_context&) { return true; });  // judged below
    else
      c.tls->set_verify_callback(asio::ssl::host_name_verification(url.host));
    auto [hec] = co_await c.tls->async_handshake(asio::ssl::stream_base::client, kTuple);
    if (hec) co_return Fail(error_of(ClientError::Kind::connect, "tls handshake", hec));
    if (by_directory) {
      auto admitted = co_await admit_server(*c.tls, *impl.server_directory, *server_key_id);
      if (!admitted)
        co_return Fail(ClientError{ClientError::Kind::connect, fmt::format("tls handshake: {}", admitted.error())});
    }
  }
  // From here on the exchanges' limit is the connection's deadline, which
  // costs no timer operation per read and write.
  tcp_layer.expires_never();
  c.deadline.deadline = Deadline::make(c.io, tcp_layer.socket().native_handle());
  c.connected = true;
  co_return common::Result<void, ClientError>{};
}

// The whole exchange, in the request's task.
common::Task<Exchange> exchange(Connection& c, HttpClient::Impl& impl, const Url& url,
                                bhttp::request<bhttp::vector_body<std::uint8_t>>& req,
                                std::chrono::steady_clock::time_point deadline,
                                const std::optional<std::string>& server_key_id) {
  if (!c.connected) {
    auto connected = co_await connect(c, impl, url, deadline, server_key_id);
    if (!connected) {
      Exchange out;
      out.result = tl::unexpected(std::move(connected.error()));
      out.result.error().nothing_sent = out.result.error().kind == ClientError::Kind::timeout;
      co_return out;
    }
  }
  Deadline& limit = *c.deadline.deadline;
  limit.expire_at(deadline);
  ByteStream stream = c.tls ? ByteStream(*c.tls) : ByteStream(*c.plain);
  Exchange out = co_await write_and_read(stream, c, req);
  limit.expire_never();  // from now on the limit cannot shut the connection down
  if (limit.expired()) {
    // An answer that came as the limit passed stands, but the connection is
    // shut down; without one, the request timed out.
    out.keep = false;
    if (!out.result) {
      out.no_answer = false;
      out.result = tl::unexpected(timed_out());
    }
  }
  co_return out;
}

// The pool a request's connection is taken from: its origin's, or, for a
// server judged by the directory, its origin's for that key id alone (a
// connection admitted for one key id serves only that key id).
std::string pool_of(const HttpClient::Impl& impl, const Url& url,
                                   const std::optional<std::string>& server_key_id) {
  const bool by_directory = impl.server_directory && server_key_id && url.tls;
  return by_directory ? url.origin() + " " + *server_key_id : url.origin();
}

}  // namespace

common::Result<std::shared_ptr<HttpClient>, TransportError> HttpClient::create(const HttpClientOptions& options) {
  auto impl = std::make_shared<Impl>();
  impl->timeout = effective_timeout(options.timeout);
  impl->max_idle = options.max_idle_per_origin;
  impl->max_connections = std::max<std::size_t>(options.max_connections_per_origin, 1);
  impl->server_directory = options.server_directory;
  auto tls = build_client_tls(options);
  if (!tls) return tl::unexpected(std::move(tls.error()));
  impl->tls = std::move(*tls);
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

HttpClient::~HttpClient() = default;

std::chrono::milliseconds HttpClient::timeout() const { return impl_->timeout; }

std::size_t HttpClient::drop_connections(const std::string& url_text, const std::string& server_key_id) {
  auto url = parse_url(url_text);
  if (!url) return 0;
  return impl_->drop(pool_of(*impl_, *url, server_key_id));
}

common::Task<common::Result<ClientResponse, ClientError>> HttpClient::post(
    std::string url_text, std::string content_type, std::vector<std::uint8_t> body,
    std::vector<std::pair<std::string, std::string>> headers, std::optional<std::string> server_key_id) {
  const auto deadline = std::chrono::steady_clock::now() + impl_->timeout;
  auto url = parse_url(url_text);
  if (!url)
    co_return tl::unexpected(ClientError{ClientError::Kind::other, fmt::format("builder error: {}", url.error())});
  bhttp::request<bhttp::vector_body<std::uint8_t>> req{bhttp::verb::post, url->target, 11};
  req.set(bhttp::field::host, url->host_header());
  req.set(bhttp::field::content_type, content_type);
  for (auto& [name, value] : headers) req.set(name, value);
  req.keep_alive(true);
  req.body() = std::move(body);
  req.prepare_payload();

  // The exchange runs in the awaiting task, which the runtime knows of at
  // shutdown and whose cancellation ends it (the connection then closes).
  // Its connections are made on that task's runtime.
  common::Runtime* const runtime = common::Runtime::current().get();
  if (!runtime)
    co_return tl::unexpected(ClientError{ClientError::Kind::other, "post awaited outside a runtime's task"});
  // Keeps the pool for the whole request, even if the client goes meanwhile.
  const std::shared_ptr<Impl> impl = impl_;
  const std::string origin = pool_of(*impl, *url, server_key_id);
  if (!impl->server_directory || !url->tls) server_key_id.reset();
  auto acquired = co_await acquire(*impl, origin, runtime, deadline);
  if (!acquired.lease) {
    auto waited_out = timed_out();
    waited_out.nothing_sent = true;
    co_return tl::unexpected(std::move(waited_out));
  }
  Lease& lease = *acquired.lease;
  // A request written once may have been handled, whatever the attempt
  // after it meets: the post's failure says so.
  bool written = false;
  for (bool reused = acquired.reused;; reused = false) {
    if (!lease.connection().connected) lease.connection().generation = impl->generation_of(origin);
    auto out = co_await exchange(lease.connection(), *impl, *url, req, deadline, server_key_id);
    if (out.result) {
      lease.end(out.keep);
      co_return std::move(out.result);
    }
    written = written || out.written;
    // A kept-alive connection the server had closed: once more on a new one.
    if (reused && out.no_answer && std::chrono::steady_clock::now() < deadline) {
      lease.renew(runtime);
      continue;
    }
    lease.end(false);
    if (written) {
      out.result.error().nothing_sent = false;
      out.result.error().request_sent = true;
    }
    co_return std::move(out.result);
  }
}

}  // namespace wendril::http

VISTREL_FRAME_DELETE_WARNING_ON
