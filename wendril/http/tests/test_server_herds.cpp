// The server under herds, over real sockets and TLS on loopback: a peer's
// fresh connections and its kept-alive one are served while another peer
// holds connections with slow bodies or a herd presents a stranger's
// certificate; newcomers at the cap are answered 503, never reset; a
// chunked body counts what it holds; a connection working on its body keeps
// its place; the request line has its own limit; and the descriptors of the
// receiver and of the sender's pool stay within their bounds. Herds run on
// threads of their own with blocking clients, as an attacker's would, and
// every check counts answers.
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>
#include <sstream>
#include <thread>

#include "http_test_support.hpp"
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
int read_status(Stream& stream, boost::asio::streambuf& in) {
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
  int post(std::string_view body) { return write(post_request(body)) ? read_status(*stream_, in_) : -1; }
  // A fresh connection and one post on it.
  int post_fresh(std::uint16_t port, std::string_view body, const std::string& from = "127.0.0.1") {
    return connect(port, from) ? post(body) : -1;
  }
  void close() {
    if (!stream_) return;
    boost::system::error_code ec;
    stream_->lowest_layer().close(ec);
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
// whose lane is busy, as a herd makes it.
class SlowDirectory final : public KeyMap {
 public:
  explicit SlowDirectory(std::chrono::milliseconds each) : each_(each) {}
  common::Task<common::Result<std::optional<std::array<std::uint8_t, 32>>, wendril::model::VerifyError>>
  lookup_public_key(std::string key_id) override {
    std::chrono::steady_clock::time_point done;
    {
      std::lock_guard lock(mutex_);
      const auto start = std::max(std::chrono::steady_clock::now(), next_free_);
      done = next_free_ = start + each_;
    }
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, done);
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_return co_await KeyMap::lookup_public_key(std::move(key_id));
  }

 private:
  std::chrono::milliseconds each_;
  std::mutex mutex_;
  std::chrono::steady_clock::time_point next_free_{};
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

// A route that answers 200 with the body's length, or holds every request
// until `open` is set.
wendril::http::HttpRoute answering_route(std::shared_ptr<std::atomic<bool>> open = nullptr) {
  return {"*", "*", [open](wendril::http::HttpRequest& request) -> common::Task<wendril::http::HttpResponse> {
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
            while (open && !open->load()) {
              timer.expires_after(5ms);
              co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
            }
            co_return wendril::http::HttpResponse{200, std::to_string(request.body.size()), "text/plain"};
          }};
}

// ---- descriptors ----------------------------------------------------------------

// This process's TCP sockets with `port` as their local port (the
// listener and the connections it accepted) and as their remote one (the
// clients' ends), from /proc/self/fd and /proc/net/tcp{,6}.
struct SocketCount {
  int server_side = 0;
  int client_side = 0;
};
SocketCount sockets_of(std::uint16_t port) {
  std::map<std::string, std::pair<unsigned, unsigned>> ports_by_inode;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const auto port_of = [](const std::string& a) { return std::stoul(a.substr(a.find(':') + 1), nullptr, 16); };
      ports_by_inode[inode] = {static_cast<unsigned>(port_of(local)), static_cast<unsigned>(port_of(remote))};
    }
  }
  SocketCount count;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (ec || !target.starts_with("socket:[")) continue;
    auto it = ports_by_inode.find(target.substr(8, target.size() - 9));
    if (it == ports_by_inode.end()) continue;
    if (it->second.first == port) ++count.server_side;
    if (it->second.second == port) ++count.client_side;
  }
  return count;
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
  // Mallory's key is in the directory; its herd holds connections with
  // bodies that never finish, heads that never end, or nothing at all, and
  // comes back when cut off.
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
    config.limits.max_connections = 16;  // mallory's key: 4 of them
    auto transport = https(config);
    auto listening = listen(transport);
    const std::uint16_t port = listening->port();
    Herd herd(20, [&](const std::atomic<bool>& stop) {
      TlsClient client(mallory);
      if (client.connect(port) && client.write(kind.first))
        while (!stop && (kind.each.empty() ? !client.closed_by_server() : client.write(kind.each))) pause_for(100ms);
      pause_for(250ms);  // and comes back
    });
    ASSERT_TRUE(common::testing::eventually([&] { return herd.attempts() >= 20; }));
    const Probe served = probe(port, alice_);
    EXPECT_GE(served.fresh, 25);
    EXPECT_EQ(served.kept, 20);
  }
}

TEST_F(ServerHerds, AStrangersCertificateHerdLeavesAPeersFreshConnectionsServed) {
  // Every look-up takes its turn on a busy store; the herd presents a
  // certificate whose key the directory does not hold, from an address of
  // its own.
  auto directory = std::make_shared<SlowDirectory>(50ms);
  directory->keys["alice"] = alice_.public_key;
  auto config = mutual_tls(directory);
  config.limits.max_connections = 16;
  config.limits.handshake_timeout = 500ms;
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
  EXPECT_GE(fresh, 25);
  EXPECT_EQ(strangers_served.load(), 0);
}

// ---- the cap on plain HTTP, as the node's read API serves ---------------------------

TEST_F(ServerHerds, AThousandReadsAtTheCapAreAnsweredNeverReset) {
  constexpr int kCap = 16;
  constexpr int kReads = 1000;
  if (!allow_descriptors(2 * kReads + 256)) GTEST_SKIP() << "the descriptor limit is below " << 2 * kReads + 256;
  auto open = std::make_shared<std::atomic<bool>>(false);
  wendril::http::ServeOptions options;
  options.limits.max_connections = kCap;
  options.limits.address_connections = kCap;  // every read comes from this host
  options.routes.push_back(answering_route(open));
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
  *open = true;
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

TEST_F(ServerHerds, AConnectionReadingItsBodyKeepsItsPlaceOverAnIdleOne) {
  // Two places, both taken: one kept alive and idle after a request, one
  // that came earlier and is reading its body. A newcomer takes the idle
  // one's place; the body's request is answered once it is whole.
  wendril::http::ServeOptions options;
  options.limits.max_connections = 2;
  options.limits.address_connections = 2;
  options.limits.shed_after = 0ms;
  options.routes.push_back(answering_route());
  Serving serving(runtime(), std::move(options));
  const std::uint16_t port = serving.port();
  tcp::socket reading(runtime()->executor());
  ASSERT_TRUE(connect_from(reading, port, "127.0.0.1"));
  boost::asio::write(reading, boost::asio::buffer(
                                  std::string_view("POST /in HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nhello")));
  ASSERT_TRUE(common::testing::eventually([&] { return serving.status->body_bytes.load() > 0; }));
  tcp::socket idle(runtime()->executor());
  ASSERT_TRUE(connect_from(idle, port, "127.0.0.1"));
  boost::asio::streambuf idle_in;
  boost::asio::write(idle, boost::asio::buffer(std::string_view("GET /a HTTP/1.1\r\nHost: x\r\n\r\n")));
  ASSERT_EQ(read_status(idle, idle_in), 200);

  tcp::socket newcomer(runtime()->executor());
  ASSERT_TRUE(connect_from(newcomer, port, "127.0.0.1"));
  boost::asio::streambuf newcomer_in;
  boost::asio::write(newcomer, boost::asio::buffer(std::string_view("GET /b HTTP/1.1\r\nHost: x\r\n\r\n")));
  EXPECT_EQ(read_status(newcomer, newcomer_in), 200);
  EXPECT_EQ(serving.status->shed.load(), 1u);
  EXPECT_EQ(read_status(idle, idle_in), -1) << "the idle connection made room";
  boost::asio::write(reading, boost::asio::buffer(std::string_view("world")));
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

// ---- descriptors ------------------------------------------------------------------

TEST_F(ServerHerds, TheReceiverHoldsNoMoreDescriptorsThanItsBound) {
  // Plain: the cap's connections, the 503 answers being written (32) and
  // the newcomer waiting for one of them to end, the listener. 200
  // connections wait, held or answered as places come free.
  constexpr int kCap = 16;
  ASSERT_TRUE(allow_descriptors(1024));
  auto open = std::make_shared<std::atomic<bool>>(false);
  wendril::http::ServeOptions options;
  options.limits.max_connections = kCap;
  options.limits.address_connections = kCap;
  options.routes.push_back(answering_route(open));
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
  EXPECT_GE(serving.status->connections.load(), static_cast<std::size_t>(kCap));
  EXPECT_LE(most, kCap + 32 + 1 + 1);
  *open = true;
  herd.clear();
  EXPECT_TRUE(common::testing::eventually([&] { return sockets_of(port).server_side == 1; }));
}

TEST_F(ServerHerds, TheSendersPoolHoldsNoMoreConnectionsThanItsBound) {
  // 40 posts at once to one origin through a pool of 8; the server holds
  // them all until the test has counted.
  auto open = std::make_shared<std::atomic<bool>>(false);
  wendril::http::ServeOptions options;
  options.routes.push_back(answering_route(open));
  Serving serving(runtime(), std::move(options));
  const std::uint16_t port = serving.port();
  wendril::http::HttpClientOptions pool;
  pool.max_connections_per_origin = 8;
  pool.max_idle_per_origin = 4;
  pool.timeout = 20'000ms;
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
  *open = true;
  ASSERT_TRUE(common::testing::eventually([&] { return answered->load() == 40; }));
  // What stays open between requests.
  EXPECT_TRUE(common::testing::eventually([&] { return sockets_of(port).client_side <= 4; }));
  EXPECT_LE(sockets_of(port).client_side, 4);
}

}  // namespace
