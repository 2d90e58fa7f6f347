// The server under herds, over real sockets and TLS on loopback: a peer's
// fresh connections and its kept-alive one are served while another peer
// holds connections with slow bodies or a herd presents a stranger's
// certificate; a handshake under way or awaiting its verdict keeps its
// place among its address's newcomers, and a peer within its equal split
// keeps its connection at the cap; newcomers at the cap are answered 503,
// never reset; a chunked body counts what it holds; a connection working on
// its body keeps its place; the request line has its own limit; and the
// descriptors of the receiver and of the sender's pool stay within their
// bounds. Herds run on threads of their own with blocking clients, as an
// attacker's would, and every check counts answers: where the server's
// policy is one of time (shed_after, the timeouts), the limits are far
// beyond the gaps a test leaves, so that no slow machine crosses them.
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <deque>
#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "http_test_support.hpp"
#include "request_shapes.hpp"
#include "wendril/http/server.hpp"

namespace {

using namespace http_test;
using boost::asio::ip::tcp;
using wendril::http::HttpServerConfig;
using wendril::http::HttpsTransport;

// ---- clients --------------------------------------------------------------------

// The status of the answer read from `stream` (its body read too), or -1
// when the connection ended first.
template <class Stream>
int read_status(Stream& stream, boost::asio::streambuf& in, std::string* body = nullptr) {
  boost::system::error_code ec;
  const std::size_t head = boost::asio::read_until(stream, in, "\r\n\r\n", ec);
  if (ec && head == 0) return -1;
  const std::string text(boost::asio::buffers_begin(in.data()), boost::asio::buffers_begin(in.data()) + head);
  in.consume(head);
  if (text.size() < 12 || text.substr(0, 9) != "HTTP/1.1 ") return -1;
  std::size_t length = 0;
  if (auto at = text.find("Content-Length: "); at != std::string::npos) length = std::stoul(text.substr(at + 16));
  if (in.size() < length) boost::asio::read(stream, in, boost::asio::transfer_exactly(length - in.size()), ec);
  if (in.size() < length) return -1;
  if (body) body->assign(boost::asio::buffers_begin(in.data()), boost::asio::buffers_begin(in.data()) + length);
  in.consume(length);
  return std::stoi(text.substr(9, 3));
}

std::string post_request(std::string_view body, bool keep_alive = true) {
  return fmt::format("POST /wendril/inbound HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n{}\r\n{}", body.size(),
                     keep_alive ? "" : "Connection: close\r\n", body);
}

// A socket bound to `from` (any 127.x.y.z is this host) and connected.
bool connect_from(tcp::socket& socket, std::uint16_t port, const std::string& from) {
  boost::system::error_code ec;
  socket.open(tcp::v4(), ec);
  if (!ec) socket.bind({boost::asio::ip::make_address(from), 0}, ec);
  if (!ec) socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

// A blocking TLS client presenting `who`'s certificate, on the calling
// thread: one connection at a time, kept alive between posts.
class TlsClient {
 public:
  explicit TlsClient(const Identity& who) {
    tls_.set_verify_mode(boost::asio::ssl::verify_none);
    tls_.use_certificate_chain_file(who.cert_path);
    tls_.use_private_key_file(who.key_path, boost::asio::ssl::context::pem);
  }
  bool connect(std::uint16_t port, const std::string& from = "127.0.0.1") {
    stream_ = std::make_unique<boost::asio::ssl::stream<tcp::socket>>(io_, tls_);
    in_.consume(in_.size());
    if (!connect_from(stream_->next_layer(), port, from)) return false;
    boost::system::error_code ec;
    stream_->handshake(boost::asio::ssl::stream_base::client, ec);
    return !ec;
  }
  bool write(std::string_view bytes) {
    boost::system::error_code ec;
    boost::asio::write(*stream_, boost::asio::buffer(bytes), ec);
    return !ec;
  }
  int post(std::string_view body) { return write(post_request(body)) ? read_answer() : -1; }
  // The status of the next answer on this connection (-1: it ended first).
  int read_answer() { return read_status(*stream_, in_, &last_body_); }
  // The body of the last answer read.
  const std::string& last_body() const { return last_body_; }
  // A fresh connection and one post on it.
  int post_fresh(std::uint16_t port, std::string_view body, const std::string& from = "127.0.0.1") {
    return connect(port, from) ? post(body) : -1;
  }
  void close() {
    if (!stream_) return;
    boost::system::error_code ec;
    stream_->lowest_layer().close(ec);
  }
  // Whether the next read finds the end of the connection (the server's
  // close_notify, or its TCP close), reading for at most `limit` (a safety
  // limit: false when nothing ended by then, or bytes came instead). The
  // read goes through TLS rather than polling the socket: the close_notify
  // may have come in one segment with the answer, and then it already sits
  // in TLS's input, which the socket no longer shows.
  bool reads_the_end(std::chrono::milliseconds limit) {
    char byte = 0;
    std::optional<boost::system::error_code> ended;
    stream_->async_read_some(boost::asio::buffer(&byte, 1),
                             [&ended](boost::system::error_code ec, std::size_t) { ended = ec; });
    io_.restart();
    io_.run_for(limit);
    if (!ended) {
      boost::system::error_code ignored;
      stream_->lowest_layer().cancel(ignored);
      io_.restart();
      io_.run();
      return false;
    }
    return *ended == boost::asio::error::eof || *ended == boost::asio::ssl::error::stream_truncated;
  }
  // Whether the server has closed the connection, without waiting (and
  // whatever it sent before: TLS 1.3 session tickets).
  bool closed_by_server() {
    pollfd watched{stream_->lowest_layer().native_handle(), POLLRDHUP, 0};
    return ::poll(&watched, 1, 0) != 0 && (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ssl::context tls_{boost::asio::ssl::context::tls_client};
  std::unique_ptr<boost::asio::ssl::stream<tcp::socket>> stream_;
  boost::asio::streambuf in_;
  std::string last_body_;
};

// A TLS client stepped by hand over a blocking socket, so that a test can
// hold its handshake between its ClientHello and the rest: hello() sends
// the ClientHello and takes in the server's answer to it (so the server
// has had the ClientHello), finish() sends the client's last flight, and
// post() then posts on the connection. TLS 1.3, whose client has done its
// part once its last flight is written.
class SteppedTlsClient {
 public:
  explicit SteppedTlsClient(const Identity& who) {
    SSL_CTX_set_min_proto_version(tls_.native_handle(), TLS1_3_VERSION);
    tls_.set_verify_mode(boost::asio::ssl::verify_none);
    tls_.use_certificate_chain_file(who.cert_path);
    tls_.use_private_key_file(who.key_path, boost::asio::ssl::context::pem);
    ssl_ = SSL_new(tls_.native_handle());
    SSL_set_bio(ssl_, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));  // the connection owns both
    SSL_set_connect_state(ssl_);
  }
  ~SteppedTlsClient() { SSL_free(ssl_); }
  SteppedTlsClient(const SteppedTlsClient&) = delete;
  SteppedTlsClient& operator=(const SteppedTlsClient&) = delete;

  bool hello(std::uint16_t port) {
    if (!connect_from(socket_, port, "127.0.0.1")) return false;
    for (;;) {
      const int done = SSL_do_handshake(ssl_);
      if (done == 1) return true;  // its last flight waits in the buffer
      if (SSL_get_error(ssl_, done) != SSL_ERROR_WANT_READ || !send_written() || !receive()) return false;
    }
  }
  bool finish() { return send_written(); }
  int post(std::string_view body) {
    const std::string request = post_request(body);
    if (SSL_write(ssl_, request.data(), static_cast<int>(request.size())) <= 0 || !send_written()) return -1;
    std::string answer;
    for (;;) {
      char chunk[4096];
      const int n = SSL_read(ssl_, chunk, sizeof chunk);
      if (n > 0) {
        answer.append(chunk, static_cast<std::size_t>(n));
        const auto head_end = answer.find("\r\n\r\n");
        if (head_end != std::string::npos && answer.starts_with("HTTP/1.1 ")) return std::stoi(answer.substr(9, 3));
        continue;
      }
      if (SSL_get_error(ssl_, n) != SSL_ERROR_WANT_READ || !send_written() || !receive()) return -1;
    }
  }

 private:
  // What the connection wrote, onto the socket.
  bool send_written() {
    char chunk[4096];
    int n;
    while ((n = BIO_read(SSL_get_wbio(ssl_), chunk, sizeof chunk)) > 0) {
      boost::system::error_code ec;
      boost::asio::write(socket_, boost::asio::buffer(chunk, static_cast<std::size_t>(n)), ec);
      if (ec) return false;
    }
    return true;
  }
  // What the server sent, into the connection.
  bool receive() {
    char chunk[4096];
    boost::system::error_code ec;
    const std::size_t n = socket_.read_some(boost::asio::buffer(chunk), ec);
    return !ec && BIO_write(SSL_get_rbio(ssl_), chunk, static_cast<int>(n)) == static_cast<int>(n);
  }

  boost::asio::io_context io_;
  boost::asio::ssl::context tls_{boost::asio::ssl::context::tls_client};
  tcp::socket socket_{io_};
  SSL* ssl_ = nullptr;
};

// Threads that each run `attempt` over and over until the herd goes.
class Herd {
 public:
  Herd(int threads, std::function<void(const std::atomic<bool>& stop)> attempt) {
    for (int i = 0; i < threads; ++i)
      threads_.emplace_back([this, attempt] {
        while (!stop_) {
          attempt(stop_);
          ++attempts_;
        }
      });
  }
  ~Herd() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  int attempts() const { return attempts_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> attempts_{0};
  std::vector<std::thread> threads_;
};

void pause_for(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

// ---- a directory whose look-ups take their time --------------------------------

// The keys of a KeyMap, looked up one at a time, each taking `each`: a store
// whose lane is busy, as a herd makes it. It counts, for each key, the most
// look-ups that one of its look-ups found queued ahead of it.
class SlowDirectory final : public KeyMap {
 public:
  explicit SlowDirectory(std::chrono::milliseconds each) : each_(each) {}
  common::Task<common::Result<std::optional<std::array<std::uint8_t, 32>>, wendril::model::VerifyError>>
  lookup_public_key(std::string key_id) override {
    std::chrono::steady_clock::time_point done;
    {
      std::lock_guard lock(mutex_);
      const auto now = std::chrono::steady_clock::now();
      std::erase_if(queued_, [&](auto at) { return at <= now; });
      most_ahead_[key_id] = std::max(most_ahead_[key_id], queued_.size());
      done = std::max(now, queued_.empty() ? now : queued_.back()) + each_;
      queued_.push_back(done);
    }
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, done);
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_return co_await KeyMap::lookup_public_key(std::move(key_id));
  }
  std::size_t most_ahead(const std::string& key_id) {
    std::lock_guard lock(mutex_);
    return most_ahead_[key_id];
  }

 private:
  std::chrono::milliseconds each_;
  std::mutex mutex_;
  std::vector<std::chrono::steady_clock::time_point> queued_;  // when each look-up not yet done is
  std::map<std::string, std::size_t> most_ahead_;
};

// The keys of a KeyMap, whose look-ups wait while the gate is closed: a
// verdict the test holds. It counts the look-ups begun. With
// `answer_as_asked`, a look-up answers with the key as it stood when it
// began, whatever changed while it waited.
class GatedDirectory final : public KeyMap {
 public:
  std::atomic<bool> open{true};
  std::atomic<int> lookups{0};
  bool answer_as_asked = false;
  common::Task<common::Result<std::optional<std::array<std::uint8_t, 32>>, wendril::model::VerifyError>>
  lookup_public_key(std::string key_id) override {
    std::optional<common::Result<std::optional<std::array<std::uint8_t, 32>>, wendril::model::VerifyError>> asked;
    if (answer_as_asked) asked = co_await KeyMap::lookup_public_key(key_id);
    // Counted once the key as asked is read, so that a test that changes
    // the keys once it sees the look-up begun changes them after that read.
    ++lookups;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (!open) {
      timer.expires_after(5ms);
      co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    if (asked) co_return std::move(*asked);
    co_return co_await KeyMap::lookup_public_key(std::move(key_id));
  }
};

// ---- a server of routes of its own ------------------------------------------------

// serve_http with `options` on the runtime until the object goes.
class Serving {
 public:
  Serving(std::shared_ptr<common::Runtime> runtime, wendril::http::ServeOptions options) {
    options.status = status;
    auto [stop, watching] = common::make_watch();
    stop_.emplace(std::move(stop));
    runtime->spawn([](wendril::http::ServeOptions o, common::WatchReceiver w,
                      std::shared_ptr<std::atomic<bool>> d) -> common::Task<void> {
      wendril::http::SocketAddress any_port{"127.0.0.1", 0};
      (void)co_await wendril::http::serve_http(std::move(any_port), std::move(o), std::move(w));
      *d = true;
    }(std::move(options), std::move(watching), done_));
    EXPECT_TRUE(common::testing::eventually([&] { return status->port.load() != 0; }));
  }
  ~Serving() {
    stop_->send(true);
    EXPECT_TRUE(common::testing::eventually([&] { return done_->load(); }));
  }
  std::uint16_t port() const { return status->port.load(); }
  std::shared_ptr<wendril::http::ServeStatus> status = std::make_shared<wendril::http::ServeStatus>();

 private:
  std::optional<common::WatchSender> stop_;
  std::shared_ptr<std::atomic<bool>> done_ = std::make_shared<std::atomic<bool>>(false);
};

// Requests a route holds in its handler until `open` is set: every one, or
// those of the client certificate `of`'s key when one is named.
struct Hold {
  explicit Hold(std::string key = {}) : of(std::move(key)) {}
  const std::string of;
  std::atomic<bool> open{false};
  std::atomic<int> holding{0};  // requests in the handler now, waiting for `open`
};

// A route that answers 200 with the body's length, once `hold` lets it.
wendril::http::HttpRoute answering_route(std::shared_ptr<Hold> hold = nullptr) {
  return {"*", "*", [hold](wendril::http::HttpRequest& request) -> common::Task<wendril::http::HttpResponse> {
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
            if (hold && !hold->open && (hold->of.empty() || (request.client && request.client->name == hold->of))) {
              ++hold->holding;
              while (!hold->open) {
                timer.expires_after(5ms);
                co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
              }
              --hold->holding;
            }
            co_return wendril::http::HttpResponse{200, std::to_string(request.body.size()), "text/plain"};
          }};
}

// ---- descriptors ----------------------------------------------------------------

// One TCP socket of this host, as /proc/net/tcp{,6} lists it.
struct TcpSocket {
  unsigned local_port = 0;
  unsigned remote_port = 0;
  std::size_t unread = 0;  // its receive queue
  std::string inode;
};
std::vector<TcpSocket> tcp_sockets() {
  std::vector<TcpSocket> out;
  const auto hex = [](const std::string& text, char after) {
    return std::stoul(text.substr(text.find(after) + 1), nullptr, 16);
  };
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      out.push_back(
          {static_cast<unsigned>(hex(local, ':')), static_cast<unsigned>(hex(remote, ':')), hex(queues, ':'), inode});
    }
  }
  return out;
}

// This process's TCP sockets with `port` as their local port (the
// listener and the connections it accepted) and as their remote one (the
// clients' ends), from /proc/self/fd and /proc/net/tcp{,6}.
struct SocketCount {
  int server_side = 0;
  int client_side = 0;
};
SocketCount sockets_of(std::uint16_t port) {
  std::map<std::string, TcpSocket> by_inode;
  for (auto& socket : tcp_sockets()) by_inode[socket.inode] = socket;
  SocketCount count;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (ec || !target.starts_with("socket:[")) continue;
    auto it = by_inode.find(target.substr(8, target.size() - 9));
    if (it == by_inode.end()) continue;
    if (it->second.local_port == port) ++count.server_side;
    if (it->second.remote_port == port) ++count.client_side;
  }
  return count;
}

// The bytes the server has not yet read of the connection it accepted from
// the client port `client`; none once that connection is gone.
std::optional<std::size_t> unread_by_server(std::uint16_t port, std::uint16_t client) {
  for (const auto& socket : tcp_sockets())
    if (socket.local_port == port && socket.remote_port == client) return socket.unread;
  return std::nullopt;
}

// The descriptors this process holds.
int descriptors() {
  int open = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)fd;
    ++open;
  }
  return open;
}

// Raises this process's descriptor limit to at least `needed`; false when
// the hard limit is lower.
bool allow_descriptors(rlim_t needed) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= needed) return true;
  if (limit.rlim_max < needed) return false;
  limit.rlim_cur = needed;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// ---- the fixture -------------------------------------------------------------------

class ServerHerds : public wendril_test::EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    server_ = dev_identity(dir(), "server-node", 1);
    alice_ = dev_identity(dir(), "alice", 40);
  }
  std::string dir() const { return dir_.path().string(); }

  HttpServerConfig mutual_tls(std::shared_ptr<wendril::runtime::VerifyDirectory> directory) {
    HttpServerConfig config;
    config.tls_cert_path = server_.cert_path;
    config.tls_key_path = server_.key_path;
    config.listen_addr = {"127.0.0.1", 0};
    config.directory = std::move(directory);
    config.mtls_required = true;
    return config;
  }
  std::unique_ptr<Listening> listen(const std::shared_ptr<HttpsTransport>& t) {
    auto l = std::make_unique<Listening>(
        runtime(), t, [t] { return t->bound_port(); }, 256);
    EXPECT_NE(l->port(), 0) << "listener did not start";
    return l;
  }
  std::shared_ptr<HttpsTransport> https(HttpServerConfig config) {
    auto t = HttpsTransport::create(std::move(config), {}, {});
    EXPECT_TRUE(t) << (t ? "" : t.error().message());
    return *t;
  }

  // Eight senders, each its own key (put into `keys`) and its own pool of
  // up to `pool` connections, trusting the server: the clients.
  std::vector<std::shared_ptr<wendril::http::HttpClient>> eight_senders(KeyMap& keys, std::chrono::milliseconds timeout,
                                                                        std::size_t pool = 64) {
    std::vector<std::shared_ptr<wendril::http::HttpClient>> clients;
    for (std::uint8_t i = 0; i < 8; ++i) {
      const std::string name = fmt::format("sender-{}", i);
      const Identity sender = dev_identity(dir(), name, static_cast<std::uint8_t>(100 + i));
      keys.keys[name] = sender.public_key;
      wendril::http::HttpClientOptions options;
      options.client_cert = sender.cert_path;
      options.client_key = sender.key_path;
      options.ca_pool = server_.cert_path;
      options.timeout = timeout;
      options.max_connections_per_origin = pool;
      auto client = wendril::http::HttpClient::create(options);
      EXPECT_TRUE(client);
      if (client) clients.push_back(*client);
    }
    return clients;
  }

  // The probe of a legitimate peer beside a herd: 26 posts each on a fresh
  // connection, and 20 on one kept-alive connection between them. How many
  // of each were answered 202.
  struct Probe {
    int fresh = 0;
    int kept = 0;
  };
  Probe probe(std::uint16_t port, const Identity& who) {
    Probe served;
    TlsClient kept(who);
    const bool kept_open = kept.connect(port);
    TlsClient fresh(who);
    for (int i = 0; i < 26; ++i) {
      if (fresh.post_fresh(port, "fresh") == 202) ++served.fresh;
      fresh.close();
      if (i < 20 && kept_open && kept.post("kept") == 202) ++served.kept;
    }
    return served;
  }

  Identity server_;
  Identity alice_;
};

// ---- herds of admitted and of stranger peers ----------------------------------------

// What an admitted peer's herd does with each of its connections: its first
// bytes, then a step every 100 ms until the connection fails.
struct HerdKind {
  std::string name;
  std::string first;
  std::string each;  // empty: it only waits for the server to close
};

TEST_F(ServerHerds, AnAdmittedPeersHerdHoldsOnlyItsShare) {
  // Mallory's key is in the directory; its herd, from an address of its
  // own, holds connections with bodies that never finish, heads that never
  // end, or nothing at all, and comes back when cut off. Its key's share and
  // its address's, with alice's few, stay below the cap, so nothing but the
  // shares decides who is served. (Behind one address the herd's
  // connections and alice's would share its places until the directory
  // admits them, and how many of alice's found one would depend on how fast
  // the herd's handshakes end; that the address's newcomers never take the
  // place of her handshake under way or of her certificate being judged,
  // which is what cut off her kept-alive connection, is
  // ServerHerds.AHandshakeKeepsItsPlaceAmongItsAddressesNewcomers.)
  const Identity mallory = dev_identity(dir(), "mallory", 120);
  register_key("alice", alice_.public_b64());
  register_key("mallory", mallory.public_b64());
  const std::vector<HerdKind> kinds{
      {"slow chunked bodies",
       "POST /wendril/inbound HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", "1\r\nx\r\n"},
      {"heads that drip", "POST /wendril/inbound HTTP/1.1\r\nHost: x\r\nX-Drip: ", "x"},
      {"idle connections", "", ""},
  };
  for (const HerdKind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    auto config = mutual_tls(wendril::runtime::engine_verify_directory(cell_->directory()));
    config.limits.max_connections = 20;
    config.limits.key_connections = 4;
    config.limits.address_connections = 8;
    // No handshake of alice's, nor her kept connection between two posts,
    // runs out of time on a slow machine: only the herd's share keeps it out.
    config.limits.handshake_timeout = 60s;
    config.limits.head_timeout = 60s;
    auto transport = https(config);
    auto listening = listen(transport);
    const std::uint16_t port = listening->port();
    Herd herd(20, [&](const std::atomic<bool>& stop) {
      TlsClient client(mallory);
      if (client.connect(port, "127.0.0.2") && client.write(kind.first))
        while (!stop && (kind.each.empty() ? !client.closed_by_server() : client.write(kind.each))) pause_for(100ms);
      pause_for(250ms);  // and comes back
    });
    ASSERT_TRUE(common::testing::eventually([&] { return herd.attempts() >= 20; }));
    const Probe served = probe(port, alice_);
    EXPECT_EQ(served.fresh, 26);
    EXPECT_EQ(served.kept, 20);
  }
}

TEST_F(ServerHerds, AHandshakeKeepsItsPlaceAmongItsAddressesNewcomers) {
  // Alice's connection is held where the test chooses, behind an address
  // whose newcomers (connections that never send a byte) keep coming, three
  // times its share of them: once her ClientHello is in, the newcomers take
  // the places of one another, never hers, whether her client has yet to
  // send its last flight or the directory has yet to judge her certificate.
  struct Case {
    std::string name;
    bool verdict_held;  // else the client's last flight
  };
  for (const Case& c : {Case{"its last flight to come", false}, Case{"its verdict to come", true}}) {
    SCOPED_TRACE(c.name);
    auto directory = std::make_shared<GatedDirectory>();
    directory->keys["alice"] = alice_.public_key;
    auto config = mutual_tls(directory);
    config.limits.max_connections = 16;
    config.limits.address_connections = 4;
    config.limits.handshake_timeout = 60s;  // none runs out while the test holds it
    config.limits.shed_after = 60s;
    auto transport = https(config);
    auto listening = listen(transport);
    const std::uint16_t port = listening->port();
    const auto& status = *transport->serve_status();
    directory->open = !c.verdict_held;
    SteppedTlsClient held(alice_);
    ASSERT_TRUE(held.hello(port));
    if (c.verdict_held) {
      ASSERT_TRUE(held.finish());
      ASSERT_TRUE(common::testing::eventually([&] { return directory->lookups.load() == 1; }));
    }
    boost::asio::io_context io;
    std::vector<std::unique_ptr<tcp::socket>> newcomers;
    for (int i = 0; i < 12; ++i) {
      newcomers.push_back(std::make_unique<tcp::socket>(io));
      ASSERT_TRUE(connect_from(*newcomers.back(), port, "127.0.0.1"));
    }
    ASSERT_TRUE(common::testing::eventually([&] { return status.accepted.load() == 13; }));
    // Each newcomer beyond the share took an earlier one's place, or was
    // turned away when none had yet begun (the last one's admission may
    // still be on its way when its accept is counted).
    const auto made_room_or_turned_away = [&] { return status.shed.load() + status.refused.load(); };
    EXPECT_TRUE(common::testing::eventually([&] { return made_room_or_turned_away() >= 12u - 3u; }));
    EXPECT_EQ(made_room_or_turned_away(), 12u - 3u);
    directory->open = true;
    if (!c.verdict_held) {
      ASSERT_TRUE(held.finish());
    }
    EXPECT_EQ(held.post("held"), 202);
  }
}

TEST_F(ServerHerds, AtTheCapAPeerWithinItsEqualSplitKeepsItsConnection) {
  // Four places: alice's kept-alive connection, idle since its post, and
  // mallory's three, held in the handler or idle too. Newcomers of a third
  // address find the listener full: an equal split is one place each, so
  // only mallory's idle connections may make room, never alice's, however
  // long she has been idle (every connection that may yield does so at
  // once here).
  const Identity mallory = dev_identity(dir(), "mallory", 120);
  auto directory = std::make_shared<KeyMap>();
  directory->keys["alice"] = alice_.public_key;
  directory->keys["mallory"] = mallory.public_key;
  struct Case {
    std::string name;
    bool mallory_idle;  // else mallory's requests are held in the handler
  };
  for (const Case& c : {Case{"mallory's requests held", false}, Case{"mallory idle", true}}) {
    SCOPED_TRACE(c.name);
    auto tls = wendril::http::build_server_tls_config(mutual_tls(directory));
    ASSERT_TRUE(tls) << tls.error().message();
    auto hold = std::make_shared<Hold>("mallory");
    hold->open = c.mallory_idle;
    wendril::http::ServeOptions options;
    options.tls = *tls;
    options.limits.max_connections = 4;
    options.limits.key_connections = 3;
    options.limits.address_connections = 4;
    options.limits.shed_after = 0ms;
    options.limits.handshake_timeout = 60s;
    options.limits.head_timeout = 60s;
    options.routes.push_back(answering_route(hold));
    Serving serving(runtime(), std::move(options));
    const std::uint16_t port = serving.port();
    TlsClient kept(alice_);
    ASSERT_TRUE(kept.connect(port));
    ASSERT_EQ(kept.post("kept"), 200);
    std::vector<std::unique_ptr<TlsClient>> mallorys;
    for (int i = 0; i < 3; ++i) {
      mallorys.push_back(std::make_unique<TlsClient>(mallory));
      ASSERT_TRUE(mallorys.back()->connect(port, "127.0.0.2"));
      if (c.mallory_idle) {
        ASSERT_EQ(mallorys.back()->post("idle"), 200);
      } else {
        ASSERT_TRUE(mallorys.back()->write(post_request("held")));
      }
    }
    if (!c.mallory_idle) {
      ASSERT_TRUE(common::testing::eventually([&] { return hold->holding.load() == 3; }));
    }
    // Newcomers, each from an address of its own, one after another, until
    // one has made room (mallory idle) or, once the handshakes that may
    // begin beyond the cap are under way too, three have been turned away
    // (mallory's requests held).
    boost::asio::io_context io;
    std::vector<std::unique_ptr<tcp::socket>> newcomers;
    const auto turned_away = [&] { return serving.status->refused.load(); };
    while (serving.status->shed.load() == 0 && turned_away() < 3) {
      const std::uint64_t accepted = serving.status->accepted.load();
      newcomers.push_back(std::make_unique<tcp::socket>(io));
      ASSERT_TRUE(connect_from(*newcomers.back(), port, fmt::format("127.0.1.{}", newcomers.size())));
      ASSERT_TRUE(common::testing::eventually([&] { return serving.status->accepted.load() == accepted + 1; }));
    }
    EXPECT_EQ(serving.status->shed.load() != 0, c.mallory_idle);
    EXPECT_EQ(kept.post("kept again"), 200);
    hold->open = true;
    if (!c.mallory_idle) {
      for (auto& m : mallorys) EXPECT_EQ(m->read_answer(), 200);
    }
  }
}

TEST_F(ServerHerds, AKeyHoldingItsShareIsRefusedBeforeItsLookUp) {
  // Mallory holds her one place with a request in the handler; her next
  // connections have no place whatever the directory would say, so none of
  // them costs a look-up.
  const Identity mallory = dev_identity(dir(), "mallory", 120);
  auto directory = std::make_shared<GatedDirectory>();
  directory->keys["mallory"] = mallory.public_key;
  auto tls = wendril::http::build_server_tls_config(mutual_tls(directory));
  ASSERT_TRUE(tls) << tls.error().message();
  auto hold = std::make_shared<Hold>();
  wendril::http::ServeOptions options;
  options.tls = *tls;
  options.limits.key_connections = 1;
  options.limits.handshake_timeout = 60s;  // the holder's admission never runs out of time
  options.routes.push_back(answering_route(hold));
  Serving serving(runtime(), std::move(options));
  TlsClient holder(mallory);
  ASSERT_TRUE(holder.connect(serving.port()));
  ASSERT_TRUE(holder.write(post_request("held")));
  ASSERT_TRUE(common::testing::eventually([&] { return hold->holding.load() == 1; }));
  for (int i = 0; i < 5; ++i) {
    TlsClient next(mallory);
    EXPECT_EQ(next.post_fresh(serving.port(), "next"), -1);
  }
  EXPECT_EQ(directory->lookups.load(), 1);
  hold->open = true;
  EXPECT_EQ(holder.read_answer(), 200);
}

// A key's connections closed (its row replaced) while the directory judged
// a certificate of that key under the old row could not find that
// connection, not yet counted as the key's: its certificate is judged again
// before a request is read. Without a closing meanwhile it is judged once.
TEST_F(ServerHerds, ACertificateJudgedWhileItsKeysConnectionsCloseIsJudgedAgain) {
  const auto replaced_by = identity_from_seed(77).public_key;
  struct Case {
    const char* name;
    bool closed_meanwhile;
    int status;
    int lookups;
  };
  const Case cases[] = {
      {"closed meanwhile", true, -1, 2},
      {"nothing closed", false, 200, 1},
  };
  for (const auto& c : cases) {
    auto directory = std::make_shared<GatedDirectory>();
    directory->keys["alice"] = alice_.public_key;
    directory->answer_as_asked = true;
    directory->open = false;
    auto tls = wendril::http::build_server_tls_config(mutual_tls(directory));
    ASSERT_TRUE(tls) << tls.error().message();
    wendril::http::ServeOptions options;
    options.tls = *tls;
    options.limits.handshake_timeout = 60s;  // the held verdict never runs out of time
    options.routes.push_back(answering_route());
    auto control = std::make_shared<wendril::http::ServeControl>();
    options.control = control;
    Serving serving(runtime(), std::move(options));
    TlsClient client(alice_);
    ASSERT_TRUE(client.connect(serving.port())) << c.name;
    ASSERT_TRUE(common::testing::eventually([&] { return directory->lookups.load() == 1; })) << c.name;
    if (c.closed_meanwhile) {
      directory->keys["alice"] = replaced_by;  // the held look-up read alice's old key already
      const auto closed = control->close_key_connections("alice");
      EXPECT_EQ(closed.now + closed.after_answer, 0u) << c.name << ": not yet the key's";
    }
    directory->open = true;
    EXPECT_EQ(client.post("after"), c.status) << c.name;
    EXPECT_EQ(directory->lookups.load(), c.lookups) << c.name;
  }
}

// A stranger whose request said Connection: close is answered 403 and waits
// for the server to close: the server tells the end of the connection right
// after the answer (its TLS close_notify), however long it would go on
// reading from a client still writing its body.
TEST_F(ServerHerds, ARefusedClientThatSaidConnectionCloseSeesTheEndRightAfterItsAnswer) {
  auto directory = std::make_shared<KeyMap>();
  directory->keys["alice"] = alice_.public_key;
  auto config = mutual_tls(directory);
  config.limits.body_timeout = 10min;
  config.limits.refusal_drain = 10min;  // a client still writing would be read this long
  auto transport = https(config);
  auto listening = listen(transport);
  TlsClient client(dev_identity(dir(), "stranger", 77));
  ASSERT_TRUE(client.connect(listening->port()));
  ASSERT_TRUE(client.write(post_request("let me in", false)));
  EXPECT_EQ(client.read_answer(), 403);
  EXPECT_TRUE(client.last_body().starts_with("unknown_key: ")) << client.last_body();
  EXPECT_TRUE(client.reads_the_end(common::testing::kSafetyLimit));
  client.close();
}

TEST_F(ServerHerds, AStrangersCertificateHerdLeavesAPeersFreshConnectionsServed) {
  // Every look-up takes its turn on a busy store; the herd presents a
  // certificate whose key the directory does not hold, from an address of
  // its own. Alice's look-ups wait behind at most the one of the herd's in
  // flight, not behind one for each of its connections.
  auto directory = std::make_shared<SlowDirectory>(50ms);
  directory->keys["alice"] = alice_.public_key;
  auto config = mutual_tls(directory);
  config.limits.max_connections = 16;
  config.limits.handshake_timeout = 60s;  // no verdict, however slow the machine, runs out of time
  auto transport = https(config);
  auto listening = listen(transport);
  const std::uint16_t port = listening->port();
  const Identity stranger = dev_identity(dir(), "stranger", 77);
  std::atomic<int> strangers_served{0};
  Herd herd(12, [&](const std::atomic<bool>&) {
    TlsClient client(stranger);
    if (client.post_fresh(port, "let me in", "127.0.0.2") == 202) ++strangers_served;
    pause_for(20ms);
  });
  ASSERT_TRUE(common::testing::eventually([&] { return herd.attempts() >= 24; }));
  int fresh = 0;
  for (int i = 0; i < 26; ++i) {
    TlsClient client(alice_);
    if (client.post_fresh(port, "fresh") == 202) ++fresh;
  }
  EXPECT_EQ(fresh, 26);
  EXPECT_LE(directory->most_ahead("alice"), 1u);
  EXPECT_EQ(strangers_served.load(), 0);
}

TEST_F(ServerHerds, AStrangersHerdFromAPeersOwnAddressLeavesItsFreshConnectionsServed) {
  // The herd presents a certificate whose key the directory does not hold:
  // each of its connections completes its handshake (to be answered 403
  // unknown_key) and then sends nothing, held open, more of them than an
  // address's share. From alice's own address as from another, her fresh
  // connections are served: a connection that can no longer be admitted
  // stands below her newcomer from its verdict on. Nothing else yields
  // here (shed_after is far beyond the test), so that only the herd's
  // standing decides.
  if (!allow_descriptors(4096)) GTEST_SKIP() << "the descriptor limit is below 4096";
  auto directory = std::make_shared<KeyMap>();
  directory->keys["alice"] = alice_.public_key;
  const Identity stranger = dev_identity(dir(), "stranger", 77);
  for (const std::string herd_from : {"127.0.0.1", "127.0.0.2"}) {
    SCOPED_TRACE("a herd from " + herd_from);
    auto config = mutual_tls(directory);
    config.limits.handshake_timeout = 60s;  // no handshake of alice's runs out of time on a slow machine
    config.limits.head_timeout = 60s;       // the herd's connections wait for their request all along
    config.limits.shed_after = 60s;
    auto transport = https(config);
    auto listening = listen(transport);
    const std::uint16_t port = listening->port();
    const auto& status = *transport->serve_status();
    std::atomic<int> handshakes{0};
    {
      Herd herd(8, [&](const std::atomic<bool>& stop) {
        std::deque<std::unique_ptr<TlsClient>> held;
        while (!stop) {
          auto client = std::make_unique<TlsClient>(stranger);
          if (client->connect(port, herd_from)) {
            ++handshakes;
            held.push_back(std::move(client));
          }
          std::erase_if(held, [](const auto& c) { return c->closed_by_server(); });
          if (held.size() > 40) held.pop_front();
        }
      });
      // Well past the address's share of 128 before alice comes.
      ASSERT_TRUE(common::testing::eventually([&] { return handshakes.load() >= 400; }, 5min));
      int fresh = 0;
      TlsClient client(alice_);
      for (int i = 0; i < 26; ++i) {
        if (client.post_fresh(port, "fresh") == 202) ++fresh;
        client.close();
      }
      EXPECT_GE(fresh, 25) << "shed " << status.shed.load() << ", turned away " << status.refused.load();
    }
  }
}

TEST_F(ServerHerds, ANinthKeysFreshConnectionsAreServedUnderEightSendersLoad) {
  // Eight senders, each its own key and pool, keep 64 posts in flight over
  // mutual TLS to a listener of 256 places at its defaults, so that their
  // connections hold every place, each busy; a ninth key's fresh
  // connections, one after the other, are served every time. Each sender's
  // pool opens up to 35 connections, three more than its equal split: its
  // newcomers beyond the cap, closed after their handshake while it holds
  // its split, are 24 at most in all, fewer than the 32 handshakes that may
  // begin there. With more, a ninth's newcomer finding those 32 under way
  // is turned away as the senders' are, which the server bounds by count
  // and a test could only bound by how long the senders' handshakes take
  // (AKeyOwedOnePlaceAtTheFullCapWaitsWithOneConnectionBeyondIt shows that
  // a sender owed a place does not hold them all).
  ASSERT_TRUE(allow_descriptors(4096));
  auto keys = std::make_shared<KeyMap>();
  const auto clients = eight_senders(*keys, 60'000ms, 35);
  const Identity ninth = dev_identity(dir(), "ninth", 90);
  keys->keys["ninth"] = ninth.public_key;
  auto config = mutual_tls(keys);
  config.limits.handshake_timeout = 60s;  // the ninth's handshake does not run out of time on a slow machine
  auto transport = https(config);
  auto listening = listen(transport);
  std::jthread drain([&](const std::stop_token& stop) {
    while (!stop.stop_requested()) (void)listening->receive(20ms);
  });
  const auto& status = *transport->serve_status();
  constexpr int kInFlight = 64;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto posting = std::make_shared<std::atomic<int>>(0);
  auto answered = std::make_shared<std::atomic<int>>(0);
  for (const auto& client : clients)
    for (int i = 0; i < kInFlight; ++i) {
      ++*posting;
      runtime()->spawn([](std::shared_ptr<wendril::http::HttpClient> c, std::string url,
                          std::shared_ptr<std::atomic<bool>> until, std::shared_ptr<std::atomic<int>> left,
                          std::shared_ptr<std::atomic<int>> taken) -> common::Task<void> {
        // A refused post goes again after a back-off that doubles, spread
        // by a random share of itself, as a sender's queue retries it.
        boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
        std::minstd_rand spread{std::random_device{}()};
        auto back_off = 1000ms;
        while (!*until) {
          auto answer = co_await c->post(url, "application/json", bytes_of("x"), {});
          if (answer && answer->status == 202) {
            ++*taken;
            back_off = 1000ms;
            continue;
          }
          pause.expires_after(back_off / 2 + std::chrono::milliseconds(spread() % back_off.count()));
          co_await pause.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
          back_off = std::min<std::chrono::milliseconds>(2 * back_off, 8s);
        }
        --*left;
      }(client, listening->url(true), stop, posting, answered));
    }
  // The senders' load is on: their connections fill the listener.
  ASSERT_TRUE(common::testing::eventually([&] { return answered->load() >= 2000; }, 5min));
  int fresh = 0;
  constexpr int kFresh = 92;
  // Up to the first not served (one that waits for a place in vain does so
  // for the handshake's time limit): whether it was taken in at all.
  bool taken_in = true;
  TlsClient client(ninth);
  for (; fresh < kFresh; ++fresh) {
    taken_in = client.connect(listening->port());
    const int status_code = taken_in ? client.post("fresh") : -1;
    client.close();
    // Served: admitted, and its request answered by dispatch. On a loaded
    // machine the test's own dispatch, one thread draining what 512 posts
    // bring, may take longer than the verdict wait, and its answer is then
    // dispatch's "for now": the connection was served all the same.
    if (status_code != 202 && !(status_code == 503 && client.last_body().starts_with("not_judged:"))) break;
  }
  *stop = true;
  EXPECT_TRUE(common::testing::eventually([&] { return posting->load() == 0; }, 5min));
  EXPECT_EQ(fresh, kFresh) << "the next one " << (taken_in ? "closed after its handshake" : "turned away before it")
                           << "; the server shed " << status.shed.load() << ", turned away " << status.refused.load();
}

TEST_F(ServerHerds, AKeyOwedOnePlaceAtTheFullCapWaitsWithOneConnectionBeyondIt) {
  // Four places, every request held in the handler: mallory's three and
  // alice's one. An equal split is two places each, so alice is owed one
  // more and mallory has none to give until her requests are answered.
  // Alice's newcomers, more than the handshakes that may begin beyond the
  // cap, wait there with one connection; the others are closed after their
  // handshake, so that carol, a third key holding nothing, still begins
  // hers beyond the cap and is served once mallory's connection is idle.
  if (!allow_descriptors(1024)) GTEST_SKIP() << "the descriptor limit is below 1024";
  const Identity mallory = dev_identity(dir(), "mallory", 120);
  const Identity carol = dev_identity(dir(), "carol", 121);
  auto directory = std::make_shared<KeyMap>();
  directory->keys["alice"] = alice_.public_key;
  directory->keys["mallory"] = mallory.public_key;
  directory->keys["carol"] = carol.public_key;
  auto tls = wendril::http::build_server_tls_config(mutual_tls(directory));
  ASSERT_TRUE(tls) << tls.error().message();
  auto hold = std::make_shared<Hold>();
  wendril::http::ServeOptions options;
  options.tls = *tls;
  options.limits.max_connections = 4;
  options.limits.key_connections = 64;      // only the cap's split limits a key here
  options.limits.address_connections = 64;  // every newcomer comes from this host
  options.limits.handshake_timeout = 10min;  // a connection waiting beyond the cap waits all along
  options.limits.head_timeout = 10min;
  options.routes.push_back(answering_route(hold));
  Serving serving(runtime(), std::move(options));
  const std::uint16_t port = serving.port();
  std::vector<std::unique_ptr<TlsClient>> holders;
  for (const Identity* who : std::initializer_list<const Identity*>{&mallory, &mallory, &mallory, &alice_}) {
    holders.push_back(std::make_unique<TlsClient>(*who));
    ASSERT_TRUE(holders.back()->connect(port, who == &mallory ? "127.0.0.2" : "127.0.0.1"));
    ASSERT_TRUE(holders.back()->write(post_request("held")));
  }
  ASSERT_TRUE(common::testing::eventually([&] { return hold->holding.load() == 4; }));

  constexpr int kNewcomers = 40;  // beyond the 32 handshakes that may begin beyond the cap
  std::vector<std::unique_ptr<TlsClient>> alices;
  for (int i = 0; i < kNewcomers; ++i) {
    alices.push_back(std::make_unique<TlsClient>(alice_));
    (void)alices.back()->connect(port);
  }
  const auto still_open = [&] {
    return std::count_if(alices.begin(), alices.end(), [](const auto& c) { return !c->closed_by_server(); });
  };
  EXPECT_TRUE(common::testing::eventually([&] { return still_open() <= 1; }))
      << still_open() << " of alice's newcomers still open";
  TlsClient newcomer(carol);
  EXPECT_TRUE(newcomer.connect(port)) << "carol's newcomer was turned away";
  EXPECT_EQ(serving.status->refused.load(), 0u);
  hold->open = true;
  EXPECT_EQ(newcomer.post("fresh"), 200);
  for (auto& holder : holders) EXPECT_EQ(holder->read_answer(), 200);
}

// ---- the cap on plain HTTP, as the node's read API serves ---------------------------

TEST_F(ServerHerds, AThousandReadsAtTheCapAreAnsweredNeverReset) {
  constexpr int kCap = 16;
  constexpr int kReads = 1000;
  if (!allow_descriptors(2 * kReads + 256)) GTEST_SKIP() << "the descriptor limit is below " << 2 * kReads + 256;
  auto hold = std::make_shared<Hold>();
  wendril::http::ServeOptions options;
  options.limits.max_connections = kCap;
  options.limits.address_connections = kCap;  // every read comes from this host
  // No read waiting for the server to take its request makes room, however
  // slow the machine: the cap's newcomers are answered, the held ones kept.
  options.limits.shed_after = 60s;
  options.routes.push_back(answering_route(hold));
  Serving serving(runtime(), std::move(options));
  const std::uint16_t port = serving.port();

  // Each read on a connection of its own, all at once, from a thread of
  // their own; a read ends with its answer's status, or -1 when the
  // connection closed or was reset without one.
  boost::asio::io_context io;
  std::vector<int> statuses(kReads, 0);
  std::atomic<int> ended{0};
  struct Read {
    tcp::socket socket;
    boost::asio::streambuf in;
    explicit Read(boost::asio::io_context& io) : socket(io) {}
  };
  std::vector<std::unique_ptr<Read>> reads;
  const std::string request = "GET /vistrel/api/v1/detection_events HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int i = 0; i < kReads; ++i) {
    reads.push_back(std::make_unique<Read>(io));
    Read* r = reads.back().get();
    int* status = &statuses[i];
    const auto end = [r, status, &ended](int s) {
      *status = s;
      boost::system::error_code ignored;
      r->socket.close(ignored);
      ++ended;
    };
    r->socket.async_connect({boost::asio::ip::make_address("127.0.0.1"), port}, [r, end, &request](auto ec) {
      if (ec) return end(-1);
      boost::asio::async_write(r->socket, boost::asio::buffer(request), [r, end](auto, std::size_t) {
        boost::asio::async_read_until(r->socket, r->in, "\r\n\r\n", [r, end](auto rec, std::size_t n) {
          const std::string head(boost::asio::buffers_begin(r->in.data()),
                                 boost::asio::buffers_begin(r->in.data()) + n);
          end(!rec && head.starts_with("HTTP/1.1 ") ? std::stoi(head.substr(9, 3)) : -1);
        });
      });
    });
  }
  std::thread clients([&] { io.run(); });
  // The first kCap are held by the handler; every other gets its answer.
  EXPECT_TRUE(common::testing::eventually([&] { return ended.load() >= kReads - kCap; }));
  hold->open = true;
  clients.join();
  std::map<int, int> by_status;
  for (int s : statuses) ++by_status[s];
  EXPECT_EQ(by_status[200], kCap);
  EXPECT_EQ(by_status[503], kReads - kCap);
  EXPECT_EQ(by_status[-1], 0);
}

// ---- bodies ----------------------------------------------------------------------

TEST_F(ServerHerds, AChunkedBodyCountsWhatItHoldsNeverPastTheBodyLimit) {
  constexpr std::size_t kLimit = 1 << 20;
  wendril::http::ServeOptions options;
  options.limits.body_limit = kLimit;
  options.routes.push_back(answering_route());
  Serving serving(runtime(), std::move(options));
  tcp::socket client(runtime()->executor());
  ASSERT_TRUE(connect_from(client, serving.port(), "127.0.0.1"));
  boost::asio::write(
      client,
      boost::asio::buffer(std::string_view("POST /in HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n")));
  // 900 KiB in chunks of 16 KiB; the last chunk waits.
  const std::string chunk = fmt::format("{:x}\r\n{}\r\n", 16 * 1024, std::string(16 * 1024, 'c'));
  for (int i = 0; i < 900 / 16; ++i) boost::asio::write(client, boost::asio::buffer(chunk));
  ASSERT_TRUE(common::testing::eventually([&] { return serving.status->body_bytes.load() >= 896 * 1024; }));
  EXPECT_LE(serving.status->body_bytes.load(), kLimit);
  boost::asio::write(client, boost::asio::buffer(chunk + "0\r\n\r\n"));
  boost::asio::streambuf in;
  EXPECT_EQ(read_status(client, in), 200);
  EXPECT_TRUE(common::testing::eventually([&] { return serving.status->body_bytes.load() == 0; }));
}

TEST_F(ServerHerds, EveryBodyReachesItsHandlerByteForByteHoweverItArrives) {
  // The handler answers what it was given: its length and a digest of it.
  const auto digest = [](std::string_view bytes) {
    return fmt::format("{} {}", bytes.size(), std::hash<std::string_view>{}(bytes));
  };
  wendril::http::ServeOptions options;
  options.limits.body_limit = 1 << 20;
  options.routes.push_back(
      {"*", "*", [digest](wendril::http::HttpRequest& request) -> common::Task<wendril::http::HttpResponse> {
         const std::string_view body(reinterpret_cast<const char*>(request.body.data()), request.body.size());
         co_return wendril::http::HttpResponse{200, digest(body), "text/plain"};
       }});
  Serving serving(runtime(), std::move(options));
  std::string body(300 * 1024, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
  // Chunks past the vector's room, so that it grows while the body comes in.
  const auto chunked = [&](std::vector<std::size_t> sizes) {
    std::vector<std::string> writes{"POST /in HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"};
    std::size_t at = 0;
    for (std::size_t i = 0; at < body.size(); ++i) {
      const std::size_t n = std::min(sizes[i % sizes.size()], body.size() - at);
      writes.push_back(fmt::format("{:x}\r\n{}\r\n", n, body.substr(at, n)));
      at += n;
    }
    writes.push_back("0\r\n\r\n");
    return writes;
  };
  const auto declared = [&](std::size_t piece) {
    std::vector<std::string> writes{
        fmt::format("POST /in HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", body.size())};
    for (std::size_t at = 0; at < body.size(); at += piece) writes.push_back(body.substr(at, piece));
    return writes;
  };
  struct Case {
    const char* name;
    std::vector<std::string> writes;
  };
  const Case cases[] = {
      {"a declared length in one write", declared(body.size())},
      {"a declared length in odd pieces", declared(7919)},
      {"chunks of one byte, then larger", chunked({1, 3, 100, 5000, 70000})},
      {"chunks of 64 KiB and one more", chunked({64 * 1024 + 1})},
  };
  for (const auto& c : cases) {
    tcp::socket client(runtime()->executor());
    ASSERT_TRUE(connect_from(client, serving.port(), "127.0.0.1")) << c.name;
    client.set_option(tcp::no_delay(true));
    for (const auto& w : c.writes) boost::asio::write(client, boost::asio::buffer(w));
    boost::asio::streambuf in;
    std::string answer;
    EXPECT_EQ(read_status(client, in, &answer), 200) << c.name;
    EXPECT_EQ(answer, digest(body)) << c.name;
  }
}

TEST_F(ServerHerds, BodiesWaitingInTheirHandlersHoldOnlyTheirPeersShare) {
  // The handlers hold every body, as the inbound handler holds one while the
  // intake is full. Four peers fill the budget's worth with one body each;
  // a fifth peer's body is still read and handed on, while a peer whose body
  // waits finds its own share full.
  auto hold = std::make_shared<Hold>();
  wendril::http::ServeOptions options;
  options.limits.body_limit = 64 * 1024;
  options.limits.body_budget = 4 * 64 * 1024;
  options.limits.peer_body_bytes = 64 * 1024;
  options.routes.push_back(answering_route(hold));
  Serving serving(runtime(), std::move(options));
  const std::string body(60 * 1024, 'b');
  boost::asio::io_context io;
  const auto post_from = [&](const std::string& address) {
    auto socket = std::make_unique<tcp::socket>(io);
    EXPECT_TRUE(connect_from(*socket, serving.port(), address));
    boost::asio::write(*socket, boost::asio::buffer(post_request(body)));
    return socket;
  };
  std::vector<std::unique_ptr<tcp::socket>> held;
  for (int peer = 2; peer <= 5; ++peer) held.push_back(post_from(fmt::format("127.0.0.{}", peer)));
  ASSERT_TRUE(common::testing::eventually([&] { return hold->holding.load() == 4; }));
  held.push_back(post_from("127.0.0.6"));
  EXPECT_TRUE(common::testing::eventually([&] { return hold->holding.load() == 5; }))
      << "a fifth peer's body is not read while four wait in their handlers";
  EXPECT_EQ(serving.status->body_bytes.load(), 0u);  // none of them is being read
  // The first peer's next body: its share is held by the body in its handler.
  auto again = post_from("127.0.0.2");
  boost::asio::streambuf again_in;
  EXPECT_EQ(read_status(*again, again_in), 503);
  hold->open = true;
  for (auto& socket : held) {
    boost::asio::streambuf in;
    EXPECT_EQ(read_status(*socket, in), 200);
  }
}

TEST_F(ServerHerds, AConnectionReadingItsBodyKeepsItsPlaceOverAnIdleOne) {
  // Two places, both taken: one kept alive and idle after a request, one
  // that came earlier and is reading its body a byte at a time, far more
  // often than shed_after. Newcomers come until one is served: while the
  // idle one has not stood so for shed_after neither may yield, and a
  // newcomer gets 503; then one takes the idle one's place. The body's
  // request is answered once it is whole.
  constexpr std::size_t kBody = 100'000;
  wendril::http::ServeOptions options;
  options.limits.max_connections = 2;
  options.limits.address_connections = 2;
  options.limits.shed_after = 1000ms;
  options.limits.body_min_rate = 0;  // the body is judged by its progress alone
  options.routes.push_back(answering_route());
  Serving serving(runtime(), std::move(options));
  const std::uint16_t port = serving.port();
  tcp::socket reading(runtime()->executor());
  ASSERT_TRUE(connect_from(reading, port, "127.0.0.1"));
  std::size_t sent = 5;
  boost::asio::write(reading, boost::asio::buffer(fmt::format(
                                  "POST /in HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\nhello", kBody)));
  ASSERT_TRUE(common::testing::eventually([&] { return serving.status->body_bytes.load() > 0; }));
  tcp::socket idle(runtime()->executor());
  ASSERT_TRUE(connect_from(idle, port, "127.0.0.1"));
  boost::asio::streambuf idle_in;
  boost::asio::write(idle, boost::asio::buffer(std::string_view("GET /a HTTP/1.1\r\nHost: x\r\n\r\n")));
  ASSERT_EQ(read_status(idle, idle_in), 200);

  std::atomic<bool> whole{false};
  std::thread dripping([&] {
    boost::system::error_code ec;
    while (!whole && !ec) {
      sent += boost::asio::write(reading, boost::asio::buffer("b", 1), ec);
      pause_for(10ms);
    }
  });
  int answer = 0;
  EXPECT_TRUE(common::testing::eventually([&] {
    tcp::socket newcomer(runtime()->executor());
    boost::asio::streambuf newcomer_in;
    if (!connect_from(newcomer, port, "127.0.0.1")) return false;
    boost::asio::write(newcomer, boost::asio::buffer(std::string_view("GET /b HTTP/1.1\r\nHost: x\r\n\r\n")));
    answer = read_status(newcomer, newcomer_in);
    if (answer == 503) pause_for(20ms);
    return answer != 503;
  }));
  whole = true;
  dripping.join();
  EXPECT_EQ(answer, 200);
  EXPECT_EQ(serving.status->shed.load(), 1u);
  EXPECT_EQ(read_status(idle, idle_in), -1) << "the idle connection made room";
  boost::asio::write(reading, boost::asio::buffer(std::string(kBody - sent, 'b')));
  boost::asio::streambuf reading_in;
  EXPECT_EQ(read_status(reading, reading_in), 200);
}

// ---- the request line ------------------------------------------------------------

TEST_F(ServerHerds, TheRequestLineHasItsOwnLimitWhateverTheHeadsLength) {
  wendril::http::ServeOptions options;
  options.routes.push_back(answering_route());
  Serving serving(runtime(), std::move(options));
  // A line of `line` bytes ("GET /xx...x HTTP/1.1"), then `fields` bytes of one header field.
  const auto request = [](std::size_t line, std::size_t fields) {
    std::string target = "/" + std::string(line - std::string_view("GET  HTTP/1.1").size() - 1, 'x');
    return fmt::format("GET {} HTTP/1.1\r\nHost: x\r\nX-Pad: {}\r\nConnection: close\r\n\r\n", target,
                       std::string(fields, 'p'));
  };
  struct Case {
    std::size_t line;
    std::size_t fields;
    int status;
  };
  for (const Case& c : {Case{8 * 1024, 100, 200}, Case{8 * 1024 + 1, 100, 414}, Case{10'000, 100, 414},
                        Case{9 * 1024, 10 * 1024, 414}, Case{1000, 17 * 1024, 431}, Case{20 * 1024, 100, 414}}) {
    tcp::socket client(runtime()->executor());
    ASSERT_TRUE(connect_from(client, serving.port(), "127.0.0.1"));
    boost::asio::write(client, boost::asio::buffer(request(c.line, c.fields)));
    boost::asio::streambuf in;
    EXPECT_EQ(read_status(client, in), c.status)
        << "a line of " << c.line << " bytes, " << c.fields << " bytes of fields";
  }
}

TEST_F(ServerHerds, TheHeadIsBoundedHoweverItsBytesArrive) {
  // Each part is written once the server has read the one before, so that
  // each is one read of the server's; a head laid out so that each read ends
  // one byte into a new line is refused at the bound like one written whole.
  // The bound is the head's size, not its time: some 80 reads, each waited
  // for, may take longer than a head is given on a busy machine.
  wendril::http::ServeOptions options;
  options.limits.head_timeout = 10min;
  options.routes.push_back(answering_route());
  Serving serving(runtime(), std::move(options));
  struct Case {
    std::size_t bytes;
    int status;
  };
  constexpr std::size_t kLine = 200;
  for (const Case& c : {Case{16 * 1024, 200}, Case{16 * 1024 + 1, 431}, Case{50 * 1024, 431}, Case{200 * 1024, 431}})
    for (const bool whole : {true, false}) {
      const std::string request = head_of(c.bytes, kLine) + "ok";
      const auto parts = whole ? std::vector<std::string>{request} : one_byte_into_each_line(request);
      tcp::socket client(runtime()->executor());
      ASSERT_TRUE(connect_from(client, serving.port(), "127.0.0.1"));
      const std::uint16_t from = client.local_endpoint().port();
      for (const auto& part : parts) {
        boost::system::error_code ec;
        boost::asio::write(client, boost::asio::buffer(part), ec);
        pollfd answered{client.native_handle(), POLLIN, 0};
        if (ec || ::poll(&answered, 1, 0) > 0) break;  // answered (or closed) before the rest
        ASSERT_TRUE(
            common::testing::eventually([&] { return unread_by_server(serving.port(), from).value_or(0) == 0; }));
      }
      boost::asio::streambuf in;
      EXPECT_EQ(read_status(client, in), c.status)
          << "a head of " << c.bytes << " bytes, " << (whole ? "written whole" : "each read one byte into a new line");
    }
  // On a kept-alive connection whose first head, of one long line, grew the
  // server's buffer: a later head arrives whole in one read, a long request
  // line in it, and the bound still counts that line.
  const std::string target = "/" + std::string(7999, 't');
  for (const Case& c : {Case{16 * 1024, 200}, Case{16 * 1024 + 1, 431}, Case{23'000, 431}, Case{24 * 1024, 431}}) {
    tcp::socket client(runtime()->executor());
    ASSERT_TRUE(connect_from(client, serving.port(), "127.0.0.1"));
    boost::asio::streambuf in;
    boost::asio::write(client, boost::asio::buffer(head_of(16 * 1024, 16 * 1024 - 64) + "ok"));
    ASSERT_EQ(read_status(client, in), 200);
    boost::asio::write(client, boost::asio::buffer(head_of(c.bytes, kLine, target) + "ok"));
    EXPECT_EQ(read_status(client, in), c.status) << "a later head of " << c.bytes << " bytes on a kept-alive connection";
  }
}

// ---- descriptors ------------------------------------------------------------------

TEST_F(ServerHerds, TheReceiverHoldsNoMoreDescriptorsThanItsBound) {
  // Plain: the cap's connections, the 503 answers being written (32) and
  // the newcomer waiting for one of them to end, the listener. 200
  // connections wait, held or answered as places come free.
  constexpr int kCap = 16;
  ASSERT_TRUE(allow_descriptors(1024));
  auto hold = std::make_shared<Hold>();
  wendril::http::ServeOptions options;
  options.limits.max_connections = kCap;
  options.limits.address_connections = kCap;
  options.limits.shed_after = 60s;  // none is shed (and closed a turn later) while the test counts
  options.routes.push_back(answering_route(hold));
  Serving serving(runtime(), std::move(options));
  const std::uint16_t port = serving.port();
  boost::asio::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> herd;
  for (int i = 0; i < 200; ++i) {
    herd.push_back(std::make_unique<tcp::socket>(io));
    ASSERT_TRUE(connect_from(*herd.back(), port, "127.0.0.1"));
    boost::asio::write(*herd.back(), boost::asio::buffer(std::string_view("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
  }
  // Meanwhile the listener takes newcomers only as answers end (the clients
  // read none: each answer drains for its second).
  int most = 0;
  for (int sample = 0; sample < 20 && serving.status->refused.load() < 64; ++sample) {
    most = std::max(most, sockets_of(port).server_side);
    pause_for(50ms);
  }
  EXPECT_TRUE(common::testing::eventually([&] { return serving.status->connections.load() >= kCap; }));
  EXPECT_LE(most, kCap + 32 + 1 + 1);
  hold->open = true;
  herd.clear();
  EXPECT_TRUE(common::testing::eventually([&] { return sockets_of(port).server_side == 1; }));
}

TEST_F(ServerHerds, AfterABurstNoDescriptorOutlivesItsConnection) {
  // Eight senders, each its own key and pool, post 64 at a time over mutual
  // TLS to a listener of 256 places, and stay (as a node's transport does).
  // Once the server has ended its idle connections (head_timeout), both
  // ends are closed: the process holds what it held before the burst.
  ASSERT_TRUE(allow_descriptors(4096));
  auto keys = std::make_shared<KeyMap>();
  const auto clients = eight_senders(*keys, 30'000ms);
  auto config = mutual_tls(keys);
  config.limits.head_timeout = 500ms;  // how long an idle kept-alive connection stays
  auto transport = https(config);
  auto listening = listen(transport);
  std::jthread drain([&](const std::stop_token& stop) {
    while (!stop.stop_requested()) (void)listening->receive(20ms);
  });
  const int before = descriptors();
  constexpr int kInFlight = 64;
  auto finished = std::make_shared<std::atomic<int>>(0);
  auto taken = std::make_shared<std::atomic<int>>(0);
  for (const auto& client : clients)
    for (int i = 0; i < kInFlight; ++i)
      runtime()->spawn([](std::shared_ptr<wendril::http::HttpClient> c, std::string url,
                          std::shared_ptr<std::atomic<int>> done,
                          std::shared_ptr<std::atomic<int>> answered) -> common::Task<void> {
        for (int post = 0; post < 2; ++post) {
          auto answer = co_await c->post(url, "application/json", bytes_of("x"), {});
          if (answer && answer->status == 202) ++*answered;
        }
        ++*done;
      }(client, listening->url(true), finished, taken));
  // 512 mutual-TLS handshakes at once: on a busy machine they can take longer than the usual limit.
  ASSERT_TRUE(common::testing::eventually([&] { return finished->load() == 8 * kInFlight; }, 5min));
  EXPECT_GT(taken->load(), 0);
  EXPECT_GE(transport->serve_status()->accepted.load(), 8u * kInFlight);  // every sender opened its 64
  EXPECT_TRUE(common::testing::eventually([&] { return descriptors() <= before; }))
      << descriptors() << " descriptors open, " << before << " before the burst";
}

TEST_F(ServerHerds, TheSendersPoolHoldsNoMoreConnectionsThanItsBound) {
  // 40 posts at once to one origin through a pool of 8; the server holds
  // them all until the test has counted.
  auto hold = std::make_shared<Hold>();
  wendril::http::ServeOptions options;
  options.routes.push_back(answering_route(hold));
  Serving serving(runtime(), std::move(options));
  const std::uint16_t port = serving.port();
  wendril::http::HttpClientOptions pool;
  pool.max_connections_per_origin = 8;
  pool.max_idle_per_origin = 4;
  pool.timeout = 60'000ms;  // the posts waiting for the pool outlast the test's counting on any machine
  auto client = wendril::http::HttpClient::create(pool);
  ASSERT_TRUE(client);
  auto answered = std::make_shared<std::atomic<int>>(0);
  const std::string url = fmt::format("http://127.0.0.1:{}/in", port);
  for (int i = 0; i < 40; ++i)
    runtime()->spawn([](std::shared_ptr<wendril::http::HttpClient> c, std::string u,
                        std::shared_ptr<std::atomic<int>> done) -> common::Task<void> {
      auto answer = co_await c->post(u, "application/json", bytes_of("x"), {});
      if (answer && answer->status == 200) ++*done;
    }(*client, url, answered));
  ASSERT_TRUE(common::testing::eventually([&] { return serving.status->connections.load() == 8; }));
  EXPECT_EQ(sockets_of(port).client_side, 8);
  hold->open = true;
  ASSERT_TRUE(common::testing::eventually([&] { return answered->load() == 40; }));
  // What stays open between requests.
  EXPECT_TRUE(common::testing::eventually([&] { return sockets_of(port).client_side <= 4; }));
  EXPECT_LE(sockets_of(port).client_side, 4);
}

}  // namespace
