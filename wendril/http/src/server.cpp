#include "wendril/http/server.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "beast_support.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "deadline.hpp"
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

// How far a connection has got, which decides who makes room when every
// connection is taken: the lowest standing first, the oldest within it.
enum class Standing : int {
  unproved = 0,  // handshake, or no request head yet from an unauthenticated client
  reading = 1,   // reading a body for an unauthenticated client
  idle = 2,      // between requests, or an authenticated client's first
  serving = 3,   // an authenticated body, the handler, the answer: never shed
};

using Clock = std::chrono::steady_clock;

// The connections of one listener, so that stopping it closes them all and a
// newcomer can take the place of one that proved nothing.
struct Shared {
  std::shared_ptr<common::Runtime> runtime;  // runs the connections' tasks
  ServerLimits limits;
  std::shared_ptr<ServerTls> tls;
  std::vector<HttpRoute> routes;
  std::shared_ptr<ServeStatus> status;         // its count is the connections holding a slot
  std::atomic<std::size_t> answering_busy{0};  // 503 answers being written beyond the cap

  // How far a connection has got and since when, in one word its session
  // stores without a lock at every step of every request (Standing in the
  // top byte, the time in whole milliseconds of Clock below): only a
  // newcomer looking for a place to take, under the mutex, reads it.
  class StandingWord {
   public:
    void set(Standing standing) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
      word_.store((static_cast<std::uint64_t>(standing) << 56) | (static_cast<std::uint64_t>(ms) & kTimeMask),
                  std::memory_order_relaxed);
    }
    Standing standing() const { return static_cast<Standing>(word_.load(std::memory_order_relaxed) >> 56); }
    Clock::time_point since() const {
      return Clock::time_point(std::chrono::milliseconds(word_.load(std::memory_order_relaxed) & kTimeMask));
    }

   private:
    static constexpr std::uint64_t kTimeMask = (std::uint64_t{1} << 56) - 1;
    std::atomic<std::uint64_t> word_{0};
  };
  struct Entry {
    std::function<void()> close;
    const StandingWord* standing;  // the session's, which outlives its entry
  };
  std::mutex mutex;
  std::uint64_t next_id = 0;                         // under mutex
  std::unordered_map<std::uint64_t, Entry> entries;  // under mutex
  bool stopped = false;                              // under mutex

  void close_all() {
    std::unordered_map<std::uint64_t, Entry> all;
    {
      std::lock_guard lock(mutex);
      stopped = true;
      all.swap(entries);
    }
    for (auto& [id, entry] : all) entry.close();
  }

  // Closes the connection that yields its place: the lowest standing up to
  // `at_most` (exactly `reading` when `readers_only`), the oldest within it,
  // only one that came before `younger_than` (ids grow with every
  // connection), never one that changed standing within limits.shed_after.
  // A body waiting for room thus sheds only bodies older than its own, never
  // a newcomer that arrived while it waits. False when there is none.
  bool shed_one(Standing at_most, bool readers_only,
                std::uint64_t younger_than = std::numeric_limits<std::uint64_t>::max()) {
    std::function<void()> close;
    {
      std::lock_guard lock(mutex);
      const auto settled_before = Clock::now() - limits.shed_after;
      auto chosen = entries.end();
      Standing chosen_standing{};
      Clock::time_point chosen_since;
      for (auto it = entries.begin(); it != entries.end(); ++it) {
        const Standing standing = it->second.standing->standing();
        const Clock::time_point since = it->second.standing->since();
        if (it->first >= younger_than || standing > at_most || since > settled_before) continue;
        if (readers_only && standing != Standing::reading) continue;
        if (chosen == entries.end() || standing < chosen_standing ||
            (standing == chosen_standing && since < chosen_since)) {
          chosen = it;
          chosen_standing = standing;
          chosen_since = since;
        }
      }
      if (chosen == entries.end()) return false;
      close = std::move(chosen->second.close);
      entries.erase(chosen);
    }
    status->shed.fetch_add(1);
    close();
    return true;
  }
};

// Holds a connection's slot and its entry among the connections.
struct Slot {
  explicit Slot(std::shared_ptr<Shared> s) : shared(std::move(s)) { standing.set(Standing::unproved); }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  std::shared_ptr<Shared> shared;
  std::uint64_t id = 0;
  Shared::StandingWord standing;
  ~Slot() {
    {
      std::lock_guard lock(shared->mutex);
      shared->entries.erase(id);
    }
    shared->status->connections.fetch_sub(1);
  }
  void stand(Standing s) { standing.set(s); }
};

template <class Stream>
void register_closer(Slot& slot, const std::shared_ptr<Stream>& stream, const std::shared_ptr<Deadline>& deadline) {
  std::weak_ptr<Stream> weak = stream;
  auto executor = beast::get_lowest_layer(*stream).get_executor();
  // Runs on the connection's strand, where the session uses the stream. The
  // deadline lets go of the descriptor first: it must never shut down one
  // that a newer connection was given.
  auto close = [weak, executor, deadline] {
    asio::post(executor, [weak, deadline] {
      deadline->stop();
      if (auto s = weak.lock()) beast::get_lowest_layer(*s).close();
    });
  };
  bool already_stopped;
  {
    std::lock_guard lock(slot.shared->mutex);
    already_stopped = slot.shared->stopped;
    slot.id = ++slot.shared->next_id;
    if (!already_stopped) slot.shared->entries.emplace(slot.id, Shared::Entry{close, &slot.standing});
  }
  if (already_stopped) close();
}

// What one body may take of the shared budget, given back when it ends.
class BodyShare {
 public:
  explicit BodyShare(Shared& shared) : shared_(shared) {}
  ~BodyShare() { shared_.status->body_bytes.fetch_sub(held_); }
  BodyShare(const BodyShare&) = delete;
  BodyShare& operator=(const BodyShare&) = delete;

  // Whether the share now covers `bytes`.
  bool grow_to(std::size_t bytes) {
    if (bytes <= held_) return true;
    const std::size_t more = bytes - held_;
    auto& used = shared_.status->body_bytes;
    std::size_t now = used.load();
    do {
      if (now + more > shared_.limits.body_budget) return false;
    } while (!used.compare_exchange_weak(now, now + more));
    held_ = bytes;
    return true;
  }

 private:
  Shared& shared_;
  std::size_t held_ = 0;
};

// The share of `bytes`, waiting up to the budget's wait while bodies of
// unauthenticated clients that came before this one, oldest first, are shed
// to make room.
common::Task<bool> take_share(BodyShare& share, std::size_t bytes, Shared& shared, std::uint64_t self) {
  if (share.grow_to(bytes)) co_return true;
  const auto deadline = Clock::now() + shared.limits.body_budget_wait;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    (void)shared.shed_one(Standing::reading, true, self);
    pause.expires_after(std::chrono::milliseconds(20));
    (void)co_await pause.async_wait(kTuple);
    if (share.grow_to(bytes)) co_return true;
    if (Clock::now() >= deadline) co_return false;
  }
}

std::string_view path_of(std::string_view target) {
  auto q = target.find('?');
  return q == std::string_view::npos ? target : target.substr(0, q);
}

template <class Stream>
common::Task<bool> write_response(Stream& stream, Deadline& deadline, HttpResponse response, unsigned version,
                                  bool keep_alive, std::chrono::milliseconds limit) {
  const unsigned status = response.status;
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), version};
  // These answers carry no body (nor its headers).
  if (status != 204 && status != 304 && status >= 200) {
    res.set(bhttp::field::content_type, response.content_type);
    res.body() = std::move(response.body);
  }
  // A 503 tells the client when to come back; a handler may say so itself.
  if (status == 503) res.set(bhttp::field::retry_after, "1");
  for (auto& [name, value] : response.headers) res.set(name, value);
  res.keep_alive(keep_alive);
  res.prepare_payload();
  deadline.expire_after(limit);
  auto [ec, n] = co_await bhttp::async_write(stream, res, kTuple);
  co_return !ec;
}

// Answers a request the server will not take and then reads what the client
// still sends, for a bounded time, without keeping it: closing at once would
// reset the connection under a client still writing, and it would lose the
// answer.
template <class Stream>
common::Task<void> refuse(Stream& stream, Deadline& deadline, unsigned status, std::string text, unsigned version,
                          const ServerLimits& limits) {
  // (Named before the wait: an aggregate made inside a co_await's arguments
  // is not one GCC 12 destroys exactly once.)
  HttpResponse refusal{status, std::move(text)};
  if (!co_await write_response(stream, deadline, std::move(refusal), version, false, limits.body_timeout)) co_return;
  deadline.expire_after(std::min<std::chrono::milliseconds>(limits.body_timeout, std::chrono::seconds(5)));
  std::vector<char> scratch(16 * 1024);
  std::size_t drained = 0;
  while (drained < 2 * limits.body_limit + (1 << 20)) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), kTuple);
    if (ec) break;
    drained += n;
  }
}

using BodyParser = bhttp::request_parser<bhttp::vector_body<std::uint8_t>>;

// The longest request line taken, and the header section's bound.
constexpr std::size_t kRequestLineLimit = 8 * 1024;
constexpr std::size_t kHeaderSectionLimit = 16 * 1024;

// The answer to a request head the parser refused, or none when the client
// went away (or stayed silent) and nothing is owed.
struct HeadRefusal {
  unsigned status;
  std::string text;
};
std::optional<HeadRefusal> head_refusal(const beast::error_code& ec, const BodyParser& parser,
                                        const beast::flat_buffer& buffer) {
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
    // A request line the parser took leaves its target in the message; one
    // it could not take is what the buffer starts with.
    if (!parser.get().target().empty()) return HeadRefusal{431, "request header fields too large"};
    const auto data = buffer.cdata();
    const std::string_view seen(static_cast<const char*>(data.data()), data.size());
    const auto line_end = seen.find("\r\n");
    const std::size_t line = line_end == std::string_view::npos ? seen.size() : line_end;
    if (line > kRequestLineLimit) return HeadRefusal{414, "request target too long"};
    return HeadRefusal{431, "request header fields too large"};
  }
  if (ec.category() != bhttp::make_error_code(bhttp::error::bad_method).category()) return std::nullopt;
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || ec == bhttp::error::need_more ||
      ec == bhttp::error::short_read)
    return std::nullopt;
  if (ec == bhttp::error::bad_content_length || ec == bhttp::error::multiple_content_length)
    return HeadRefusal{400, "bad Content-Length"};
  return HeadRefusal{400, "malformed request"};
}

enum class BodyEnd { done, too_large, no_room, failed };

// Reads the body into the parser within the shared budget: a declared
// length is taken from it before the first byte (the body holds that much
// from then on), a chunked body as it grows.
template <class Stream>
common::Task<BodyEnd> read_body(Stream& stream, Deadline& deadline, beast::flat_buffer& buffer, BodyParser& parser,
                                BodyShare& share, Shared& shared, std::uint64_t self) {
  constexpr std::size_t kStep = 64 * 1024;
  deadline.expire_after(shared.limits.body_timeout);
  while (!parser.is_done()) {
    const auto& body = parser.get().body();
    std::size_t need = 0;
    if (auto declared = parser.content_length())
      need = static_cast<std::size_t>(std::min<std::uint64_t>(*declared, shared.limits.body_limit));
    else
      need =
          body.size() + kStep > body.capacity() ? std::max(2 * body.capacity(), body.size() + kStep) : body.capacity();
    if (!co_await take_share(share, need, shared, self)) co_return BodyEnd::no_room;
    beast::error_code ec;
    if (buffer.size() != 0) {
      // Bytes that came with the head (usually the whole body) go to the
      // parser here: a read finding them buffered would complete at once,
      // and its completion would be posted, a trip through the scheduler
      // (often to another thread) for every request.
      const std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (ec == bhttp::error::need_more) ec = {};
      if (!ec && used == 0) std::tie(ec, std::ignore) = co_await bhttp::async_read_some(stream, buffer, parser, kTuple);
    } else {
      std::tie(ec, std::ignore) = co_await bhttp::async_read_some(stream, buffer, parser, kTuple);
    }
    if (ec == bhttp::error::body_limit) co_return BodyEnd::too_large;
    if (ec) co_return BodyEnd::failed;
  }
  co_return BodyEnd::done;
}

template <class Stream>
common::Task<void> serve_requests(Stream& stream, Deadline& deadline, beast::flat_buffer& buffer, Shared& shared,
                                  Slot& slot, const std::optional<ClientCertIdentity>& client) {
  const auto& limits = shared.limits;
  const bool authenticated = client.has_value();
  for (bool first = true;; first = false) {
    slot.stand(first && !authenticated ? Standing::unproved : Standing::idle);
    BodyParser parser;
    parser.body_limit(limits.body_limit);
    parser.header_limit(kHeaderSectionLimit);
    deadline.expire_after(limits.head_timeout);
    auto [head_ec, head_n] = co_await bhttp::async_read_header(stream, buffer, parser, kTuple);
    if (head_ec == bhttp::error::body_limit) {
      co_await refuse(stream, deadline, 413, "request body too large", parser.get().version(), limits);
      co_return;
    }
    if (head_ec) {
      if (auto refusal = head_refusal(head_ec, parser, buffer))
        co_await refuse(stream, deadline, refusal->status, std::move(refusal->text), 11, limits);
      co_return;
    }
    slot.stand(authenticated ? Standing::serving : Standing::reading);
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
      (void)co_await write_response(stream, deadline, std::move(unknown), version, false, limits.body_timeout);
      co_return;
    }
    if (auto expect = head.find(bhttp::field::expect);
        expect != head.end() && ascii_iequal(expect->value(), "100-continue")) {
      bhttp::response<bhttp::empty_body> go_on{bhttp::status::continue_, version};
      deadline.expire_after(limits.body_timeout);
      auto [ec, n] = co_await bhttp::async_write(stream, go_on, kTuple);
      if (ec) co_return;
    }
    BodyShare share(shared);
    switch (co_await read_body(stream, deadline, buffer, parser, share, shared, slot.id)) {
      case BodyEnd::done: break;
      case BodyEnd::too_large:
        co_await refuse(stream, deadline, 413, "request body too large", version, limits);
        co_return;
      case BodyEnd::no_room:
        co_await refuse(stream, deadline, 503, "too many request bodies at once; retry later", version, limits);
        co_return;
      case BodyEnd::failed: co_return;
    }
    slot.stand(Standing::serving);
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
    deadline.expire_never();
    HttpResponse response = co_await route->handler(request);
    if (!co_await write_response(stream, deadline, std::move(response), version, keep_alive, limits.body_timeout))
      co_return;
    if (!keep_alive) co_return;
  }
}

// The accepted socket on the session task's own strand, so that the closer
// (posted to the socket's executor) never runs beside the session's steps.
// Closed, on a descriptor that cannot move.
common::Task<tcp::socket> on_session_strand(tcp::socket accepted) {
  tcp::socket socket(co_await asio::this_coro::executor);
  beast::error_code ec;
  const auto protocol = accepted.local_endpoint(ec).protocol();
  if (!ec) {
    const auto fd = accepted.release(ec);
    if (!ec) socket.assign(protocol, fd, ec);
  }
  co_return socket;
}

common::Task<void> plain_session(tcp::socket accepted, std::shared_ptr<Shared> shared) {
  Slot slot(shared);
  auto socket = co_await on_session_strand(std::move(accepted));
  if (!socket.is_open()) co_return;
  auto deadline = Deadline::make(socket.get_executor(), socket.native_handle());
  auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
  const DeadlineStop stopping{deadline};
  register_closer(slot, stream, deadline);
  beast::flat_buffer buffer(kReadBufferLimit);
  ByteStream bytes(*stream);
  co_await serve_requests(bytes, *deadline, buffer, *shared, slot, std::nullopt);
  beast::error_code ec;
  stream->socket().shutdown(tcp::socket::shutdown_send, ec);
}

common::Task<void> tls_session(tcp::socket accepted, std::shared_ptr<Shared> shared) {
  Slot slot(shared);
  auto socket = co_await on_session_strand(std::move(accepted));
  if (!socket.is_open()) co_return;
  auto deadline = Deadline::make(socket.get_executor(), socket.native_handle());
  auto stream = std::make_shared<beast::ssl_stream<beast::tcp_stream>>(beast::tcp_stream(std::move(socket)),
                                                                       shared->tls->context);
  const DeadlineStop stopping{deadline};
  register_closer(slot, stream, deadline);
  // The handshake and the client's admission share one time limit.
  deadline->expire_after(shared->limits.handshake_timeout);
  auto [ec] = co_await stream->async_handshake(asio::ssl::stream_base::server, kTuple);
  if (ec) co_return;
  auto admitted = co_await shared->tls->admit(stream->native_handle());
  if (!admitted) {
    // No request is served on this connection.
    VLOG_DEBUG(kLog, {{"reason", admitted.error()}}, "client certificate refused");
    co_return;
  }
  beast::flat_buffer buffer(kReadBufferLimit);
  ByteStream bytes(*stream);
  co_await serve_requests(bytes, *deadline, buffer, *shared, slot, *admitted);
  deadline->expire_after(std::chrono::seconds(1));
  auto [shut_ec] = co_await stream->async_shutdown(kTuple);
  (void)shut_ec;
}

// The answer of a plain listener whose every connection is serving a
// request: 503, so that the client backs off instead of seeing a reset.
common::Task<void> answer_busy(tcp::socket accepted, std::shared_ptr<Shared> shared) {
  struct Done {
    Shared& shared;
    ~Done() { shared.answering_busy.fetch_sub(1); }
  } done{*shared};
  beast::tcp_stream stream(co_await on_session_strand(std::move(accepted)));
  auto deadline = Deadline::make(stream.get_executor(), stream.socket().native_handle());
  const DeadlineStop stopping{deadline};
  // A short answer and a short drain: this connection holds no slot.
  const ServerLimits brief{.body_timeout = std::chrono::seconds(1), .body_limit = 64 * 1024};
  ByteStream bytes(stream);
  co_await refuse(bytes, *deadline, 503, "the server is at its connection limit; retry later", 11, brief);
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

// A connection's task, started like every task of the process: its failure
// is logged by the runtime, and its request gets the shutdown's grace. False
// when the runtime no longer takes tasks (the task, and its socket, are gone).
bool spawn_session(Shared& shared, common::Task<void> session) {
  return shared.runtime->spawn(std::move(session), common::SpawnOptions{.name = "HTTP connection"});
}

void start_session(tcp::socket socket, const std::shared_ptr<Shared>& shared) {
  auto session = shared->tls ? tls_session(std::move(socket), shared) : plain_session(std::move(socket), shared);
  if (!spawn_session(*shared, std::move(session))) shared->status->connections.fetch_sub(1);
}

// A connection beyond the cap, when nobody yields: answered 503 on plain
// HTTP while few such answers are in flight, else closed.
void turn_away(tcp::socket socket, const std::shared_ptr<Shared>& shared) {
  constexpr std::size_t kBusyAnswersAtOnce = 32;
  if (!shared->tls && shared->answering_busy.fetch_add(1) < kBusyAnswersAtOnce) {
    if (!spawn_session(*shared, answer_busy(std::move(socket), shared))) shared->answering_busy.fetch_sub(1);
    return;
  }
  if (!shared->tls) shared->answering_busy.fetch_sub(1);
  beast::error_code ignored;
  socket.close(ignored);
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
    shared->status->accepted.fetch_add(1, std::memory_order_relaxed);
    // At the cap, the newcomer takes the place of the connection that has
    // shown least (Standing); the count goes back once that one unwinds.
    if (shared->status->connections.fetch_add(1) >= shared->limits.max_connections &&
        !shared->shed_one(Standing::idle, false)) {
      shared->status->connections.fetch_sub(1);
      turn_away(std::move(socket), shared);
      continue;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    start_session(std::move(socket), shared);
  }
}

}  // namespace

void ServeStatus::set_failure(std::string text) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(text);
}

void ServeStatus::clear_failure() {
  std::lock_guard lock(mutex_);
  failure_.reset();
}

std::optional<std::string> ServeStatus::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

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
  auto status = options.status ? options.status : std::make_shared<ServeStatus>();
  if (ec) {
    ServeError failed{ServeError::Stage::bind, fmt::format("bind {}: {}", address.to_string(), ec.message())};
    status->set_failure(failed.text);
    co_return tl::unexpected(std::move(failed));
  }
  status->clear_failure();
  status->port.store(acceptor.local_endpoint().port());

  auto shared = std::make_shared<Shared>();
  shared->runtime = common::Runtime::current();
  if (!shared->runtime) {
    ServeError failed{ServeError::Stage::serve, "serve_http must run in a task of the process's runtime"};
    status->set_failure(failed.text);
    co_return tl::unexpected(std::move(failed));
  }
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
