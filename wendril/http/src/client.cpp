#include "wendril/http/client.hpp"

#include <fmt/format.h>

#include <mutex>
#include <unordered_map>

#include "beast_support.hpp"
#include "common/runtime.hpp"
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

ClientError error_of(ClientError::Kind kind, std::string_view step, const beast::error_code& ec) {
  if (ec == beast::error::timeout) return ClientError{ClientError::Kind::timeout, "operation timed out"};
  return ClientError{kind, fmt::format("{}: {}", step, ec.message())};
}

// One connection, used by one request at a time on its own strand of the
// runtime that made it.
struct Connection {
  Connection(const common::Runtime* r, asio::any_io_executor s) : owner(r), strand(std::move(s)) {}
  const common::Runtime* owner;
  asio::any_io_executor strand;
  std::unique_ptr<beast::tcp_stream> plain;
  std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> tls;
  beast::flat_buffer buffer;
  bool connected = false;
  beast::tcp_stream& lowest() { return tls ? beast::get_lowest_layer(*tls) : *plain; }
};

}  // namespace

struct HttpClient::Impl {
  std::chrono::milliseconds timeout{};
  std::shared_ptr<asio::ssl::context> tls;
  std::shared_ptr<runtime::VerifyDirectory> server_directory;
  std::size_t max_idle = 64;
  std::mutex mutex;
  std::unordered_map<std::string, std::vector<std::unique_ptr<Connection>>> idle;  // under mutex

  std::unique_ptr<Connection> take(const std::string& origin) {
    std::lock_guard lock(mutex);
    auto it = idle.find(origin);
    if (it == idle.end() || it->second.empty()) return nullptr;
    auto c = std::move(it->second.back());
    it->second.pop_back();
    return c;
  }
  void give_back(const std::string& origin, std::unique_ptr<Connection> c) {
    std::lock_guard lock(mutex);
    auto& list = idle[origin];
    if (list.size() < max_idle) list.push_back(std::move(c));
  }
};

namespace {

struct Exchange {
  common::Result<ClientResponse, ClientError> result = tl::unexpected(ClientError{ClientError::Kind::other, ""});
  bool keep = false;       // the connection may serve another request
  bool no_answer = false;  // failed before any byte of an answer: safe to try a fresh connection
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
  auto verdict = co_await verify_federation_client_cert(directory, std::move(der));
  if (!verdict) co_return tl::unexpected(verdict.error().message());
  if (verdict->name != expected)
    co_return tl::unexpected(fmt::format("server certificate names {}, expected {}", verdict->name, expected));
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
    tcp::resolver resolver(c.strand);
    asio::steady_timer timer(c.strand, deadline);
    using namespace asio::experimental::awaitable_operators;
    auto resolved = co_await (resolver.async_resolve(url.host, std::to_string(url.port), kTuple) ||
                              timer.async_wait(asio::use_awaitable));
    if (resolved.index() == 1) co_return Fail(ClientError{ClientError::Kind::timeout, "operation timed out"});
    auto& [ec, results] = std::get<0>(resolved);
    if (ec) co_return Fail(error_of(ClientError::Kind::connect, fmt::format("resolve {}", url.host), ec));
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }
  if (url.tls) {
    if (!impl.tls) co_return Fail(ClientError{ClientError::Kind::other, "https is not available on this client"});
    c.tls = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(beast::tcp_stream(c.strand), *impl.tls);
  } else {
    c.plain = std::make_unique<beast::tcp_stream>(c.strand);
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
        co_return Fail(ClientError{ClientError::Kind::connect, fmt::format("server certificate: {}", admitted.error())});
    }
  }
  c.connected = true;
  co_return common::Result<void, ClientError>{};
}

// The whole exchange on the connection's strand.
common::Task<Exchange> exchange(Connection& c, HttpClient::Impl& impl, const Url& url,
                                bhttp::request<bhttp::vector_body<std::uint8_t>>& req,
                                std::chrono::steady_clock::time_point deadline,
                                std::optional<std::string> server_key_id) {
  if (!c.connected) {
    auto connected = co_await connect(c, impl, url, deadline, server_key_id);
    if (!connected) {
      Exchange out;
      out.result = tl::unexpected(std::move(connected.error()));
      co_return out;
    }
  }
  c.lowest().expires_at(deadline);
  ByteStream stream = c.tls ? ByteStream(*c.tls) : ByteStream(*c.plain);
  Exchange out = co_await write_and_read(stream, c, req);
  c.lowest().expires_never();
  co_return out;
}

// One attempt, run as a task of its own on the connection's strand. The
// request's task awaits it to its end (Runtime::await_beside), even when that
// task is cancelled, so what it takes by reference outlives it. It owns the
// connection while it runs and hands it back with the exchange.
struct Attempt {
  Exchange out;
  std::unique_ptr<Connection> conn;
};

common::Task<Attempt> run_attempt(HttpClient::Impl& impl, std::unique_ptr<Connection> conn, const Url& url,
                                  bhttp::request<bhttp::vector_body<std::uint8_t>>& req,
                                  std::chrono::steady_clock::time_point deadline,
                                  std::optional<std::string> server_key_id) {
  Attempt a;
  a.out = co_await exchange(*conn, impl, url, req, deadline, std::move(server_key_id));
  a.conn = std::move(conn);
  co_return a;
}

}  // namespace

common::Result<std::shared_ptr<HttpClient>, TransportError> HttpClient::create(const HttpClientOptions& options) {
  auto impl = std::make_shared<Impl>();
  impl->timeout = effective_timeout(options.timeout);
  impl->max_idle = options.max_idle_per_origin;
  impl->server_directory = options.server_directory;
  auto tls = build_client_tls(options);
  if (!tls) return tl::unexpected(std::move(tls.error()));
  impl->tls = std::move(*tls);
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

HttpClient::~HttpClient() = default;

std::chrono::milliseconds HttpClient::timeout() const { return impl_->timeout; }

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

  // Each attempt starts through the runtime, which then knows of it at
  // shutdown like any other task of its. Not held: a task keeps no runtime
  // alive, and this one's lives while the task runs.
  common::Runtime* const runtime = common::Runtime::current().get();
  if (!runtime)
    co_return tl::unexpected(ClientError{ClientError::Kind::other, "post awaited outside a runtime's task"});
  // A connection admitted for one key id serves only that key id.
  const bool by_directory = impl_->server_directory && server_key_id && url->tls;
  const std::string origin = by_directory ? url->origin() + " " + *server_key_id : url->origin();
  if (!by_directory) server_key_id.reset();
  for (int attempt = 0;; ++attempt) {
    auto conn = attempt == 0 ? impl_->take(origin) : nullptr;
    if (conn && conn->owner != runtime) conn.reset();  // pooled by another runtime's task
    const bool reused = conn != nullptr;
    if (!conn) conn = std::make_unique<Connection>(runtime, runtime->task_strand());
    auto strand = conn->strand;
    // Abandoning this request (its task cancelled) cancels the attempt.
    auto running = runtime->await_beside(
        std::move(strand), run_attempt(*impl_, std::move(conn), *url, req, deadline, server_key_id),
        "HTTP request");
    std::optional<Attempt> a;
    try {
      a.emplace(co_await std::move(running));
    } catch (const common::RuntimeShutDown&) {
      co_return tl::unexpected(ClientError{ClientError::Kind::other, std::string(common::kRuntimeShutDownText)});
    }
    auto out = std::move(a->out);
    if (out.result) {
      if (out.keep) impl_->give_back(origin, std::move(a->conn));
      co_return std::move(out.result);
    }
    // A kept-alive connection the server had closed: once more on a new one.
    if (reused && out.no_answer && std::chrono::steady_clock::now() < deadline) continue;
    co_return std::move(out.result);
  }
}

}  // namespace wendril::http

VISTREL_FRAME_DELETE_WARNING_ON
