// The RPC server on a real abstract socket, against Python's
// multiprocessing.connection client and a raw-socket client written here:
// requests answered, wrong keys and protocol faults refused, and floods,
// oversized frames and silent clients shut out without costing a good
// client its answer.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "common/runtime.hpp"
#include "rpc/python_child.hpp"
#include "telvane_std/node/clocks.hpp"
#include "telvane_std/rpc/core_rpc_node.hpp"
#include "telvane_std/rpc/server.hpp"

namespace telvane_std::rpc {
namespace {

using testing::run_python;
using testing::to_hex;

// The pid keeps test processes that run at the same time apart, and the counter keeps fixtures
// within one process apart, since abstract socket names are shared across processes. With pid 4321
// the names run rpc-test-4321-0, rpc-test-4321-1 and so on.
std::string unique_instance() {
  static std::atomic<int> counter{0};
  return "rpc-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

// Everything a Python client needs, and helpers to run one.
constexpr const char* kPythonPrelude = R"PY(
import sys, time, hmac, socket, struct, pickle
from multiprocessing.connection import Client
address = "\0" + sys.argv[1]
key = bytes.fromhex(sys.argv[2])
def ask(request, authkey=key):
    with Client(address, family="AF_UNIX", authkey=authkey) as c:
        c.send(request)
        return c.recv()
def ask_until_served(request, seconds=20):
    deadline = time.monotonic() + seconds
    while True:
        try:
            return ask(request)
        except (EOFError, ConnectionError, OSError):
            if time.monotonic() > deadline: raise
            time.sleep(0.05)
def check(name, got, want):
    if got != want or type(got) is not type(want):
        print("FAIL", name, repr(got), "!=", repr(want)); sys.exit(1)
)PY";

// Each test gets a fresh fixture with its own node, key and instance name. Nothing listens until
// start() is called, so python(), connect_raw() and the checks built on them need a start() that
// succeeded.
class RpcServerTest : public ::testing::Test {
 protected:
  RpcServerTest() {
    telvane_core::OsRandomSource random;
    telvane_core::node::NodeConfig config;
    config.transport.enable_transport = true;
    core_ = std::make_unique<node::MemoryNode>(config, telvane_core::identity::Identity::generate(random),
                                               storage::MemoryStorage{}, nullptr,
                                               std::make_unique<node::SystemWallClock>());
    // Index 1 is the interface add_path gives its entries, which is why the Python side expects
    // tcp_client/1 as the name behind a path.
    core_->set_interface_name(1, "tcp_client/1");
    // Byte i becomes i + 1: key_[0] is 1, key_[1] is 2. listen refuses a key that was left unset,
    // as SocketNamesAndBindErrors checks.
    for (auto& b : key_) b = static_cast<std::uint8_t>(&b - key_.data() + 1);
  }
  ~RpcServerTest() override {
    // The server runs on the runtime, so it goes before the runtime is shut down. Tests that never
    // call start() leave server_ null, and reset() then does nothing.
    server_.reset();
    runtime_->shutdown();
  }

  void start(RpcLimits limits = {}) {
    RpcServerContext context;
    // The server gets the same mutex that add_path and has_path lock, so the test thread and the
    // server can take turns on core_.
    context.node_mutex = node_mutex_;
    context.node = make_core_rpc_node(*core_);
    context.auth_key = common::Secret<AuthKey>(key_);
    context.limits = limits;
    auto started = listen(*runtime_, instance_, std::move(context));
    ASSERT_TRUE(started.has_value()) << started.error().message();
    server_ = std::move(*started);
  }

  // The destination hash is `fill` repeated 16 times, so add_path(0x11, 1) is b"\x11" * 16 in the
  // Python scripts. The entry expires a minute from now on the monotonic clock. The mutex is not
  // recursive, so callers must not hold it already.
  void add_path(std::uint8_t fill, std::uint8_t hops) {
    std::scoped_lock lock(*node_mutex_);
    std::array<std::uint8_t, 16> bytes{};
    bytes.fill(fill);
    telvane_core::transport::PathEntry entry;
    entry.expires_ms = node::MonotonicClock().now_ms() + 60'000;
    entry.interface_index = 1;
    entry.hops = hops;
    core_->transport().storage().insert_path(telvane_core::DestinationHash(bytes), entry);
  }
  bool has_path(std::uint8_t fill) {
    std::scoped_lock lock(*node_mutex_);
    std::array<std::uint8_t, 16> bytes{};
    bytes.fill(fill);
    return core_->transport().storage().get_path(telvane_core::DestinationHash(bytes)) != nullptr;
  }

  // The script sees the socket name as sys.argv[1], the key in hex as sys.argv[2] and `extra` from
  // sys.argv[3] on. The prelude puts the leading zero byte of the abstract address back. A failed
  // check() prints FAIL and exits with 1, so a final "ok" means that every check before it held.
  testing::ChildResult python(const std::string& body, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {server_->socket_name(), to_hex({key_.begin(), key_.end()})};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_python(std::string(kPythonPrelude) + body, args);
  }

  // The client retries for up to 20 s when its connection is closed or refused, which gives the
  // server time to free a slot. An authentication error is not among the exceptions it retries on,
  // so that fails at once.
  void expect_good_client_served() {
    const auto result = python(R"PY(
check("link_count", ask_until_served({"get": "link_count"}), 0)
print("ok")
)PY");
    EXPECT_EQ(result.output, "ok\n");
  }

  // A raw client socket connected to the server, reads bounded by 10 s.
  int connect_raw() const {
    // Close-on-exec keeps programs started later from inheriting the socket; an inherited copy
    // would hold the connection open after the test closes its own.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& name = server_->socket_name();
    // sun_path[0] stays zero from the initialisation, which marks the address as abstract; the
    // name starts at the second byte.
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    // A server that neither answers nor closes makes recv fail after 10 s instead of hanging the
    // test.
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    // An abstract name is delimited by the address length, not by a terminator, so passing
    // sizeof(address) would make the trailing zeros part of the name. For rns/default/rpc the
    // length is 2 + 1 + 15 = 18.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
      ::close(fd);
      return -1;
    }
    // The caller owns the descriptor and closes it.
    return fd;
  }
  // The next frame's body; nothing at end of stream (or time-out).
  static std::optional<std::vector<std::uint8_t>> read_frame(int fd) {
    std::vector<std::uint8_t> header(4);
    if (!read_exactly(fd, header)) return std::nullopt;
    // The length is big-endian: 00 00 00 3b means a body of 59 bytes, the size of the server's
    // challenge. A length of zero yields an empty body, which is distinct from no frame.
    std::vector<std::uint8_t> body((std::size_t{header[0]} << 24) | (header[1] << 16) | (header[2] << 8) | header[3]);
    if (!read_exactly(fd, body)) return std::nullopt;
    return body;
  }
  // The size of `out` says how many bytes to wait for. A stream socket may deliver them in pieces,
  // hence the loop. On end of stream, error or time-out the result is false and `out` may be
  // partly filled.
  static bool read_exactly(int fd, std::vector<std::uint8_t>& out) {
    std::size_t got = 0;
    while (got < out.size()) {
      const ssize_t n = ::recv(fd, out.data() + got, out.size() - got, 0);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  }
  // True once the server has closed the connection (not a time-out).
  static bool closed_by_server(int fd) {
    // A reset counts as closed because Linux reports one when the peer closes with our bytes still
    // unread. A time-out fails with another errno and gives false, and so does a byte that
    // arrives, so pending frames must be read first.
    std::uint8_t byte = 0;
    const ssize_t n = ::recv(fd, &byte, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

  // Declared first, so the fixture lets go of it last, after server_ and core_.
  std::shared_ptr<common::Runtime> runtime_ = common::Runtime::create(common::RuntimeOptions{2});
  std::shared_ptr<std::mutex> node_mutex_ = std::make_shared<std::mutex>();
  std::unique_ptr<node::MemoryNode> core_;
  AuthKey key_{};
  std::string instance_ = unique_instance();
  std::unique_ptr<RpcServer> server_;
};

TEST_F(RpcServerTest, PythonClientGetsItsAnswers) {
  start();
  // The paths are added while the server is already listening. With max_hops 2 the one-hop path is
  // listed and the three-hop path is not. The entry names no next hop, and for the one-hop path
  // the destination itself is expected.
  add_path(0x11, 1);
  add_path(0x22, 3);
  const auto result = python(R"PY(
stats = ask({"get": "interface_stats"})
check("names", [i["name"] for i in stats["interfaces"]], ["tcp_client/1"])
check("type", stats["interfaces"][0]["type"], "TCPClientInterface")
check("hash", len(stats["interfaces"][0]["hash"]), 16)
check("transport", len(stats["transport_id"]), 16)
check("link_count", ask({"get": "link_count"}), 0)
check("links", ask({"get": "link_table"}), [])
check("all paths", [p["hops"] for p in ask({"get": "path_table"})], [1, 3])
check("near paths", [p["hash"] for p in ask({"get": "path_table", "max_hops": 2})], [b"\x11" * 16])
check("next hop", ask({"get": "next_hop", "destination_hash": b"\x11" * 16}), b"\x11" * 16)
check("if name", ask({"get": "next_hop_if_name", "destination_hash": b"\x22" * 16}), "tcp_client/1")
check("timeout", ask({"get": "first_hop_timeout", "destination_hash": b"\x22" * 16}), 6.0)
check("rssi", ask({"get": "packet_rssi", "packet_hash": b"\x01" * 32}), None)
check("blackhole", ask({"blackhole_identity": b"\x05" * 16}), False)
check("blackholed", ask({"get": "blackholed_identities"}), {})
check("drop queues", ask({"drop": "announce_queues"}), True)
check("drop", ask({"drop": "path", "destination_hash": b"\x22" * 16}), True)
check("drop again", ask({"drop": "path", "destination_hash": b"\x22" * 16}), False)
# A MessagePack request, answered in MessagePack: {"get": "link_count"} -> 0.
with Client(address, family="AF_UNIX", authkey=key) as c:
    c.send_bytes(b"\x81\xa3get\xaalink_count")
    check("msgpack", c.recv_bytes(), b"\x00")
print("ok")
)PY");
  EXPECT_EQ(result.exit_code, 0) << result.output;
  EXPECT_EQ(result.output, "ok\n");
  // Looks at the node directly: the drop request must have removed its own path and left the other
  // one alone.
  EXPECT_FALSE(has_path(0x22));
  EXPECT_TRUE(has_path(0x11));
}

// The handshake by hand, both digest forms each way, and what the server
// does with a second request on one connection.
TEST_F(RpcServerTest, HandshakeFormsAndOneRequestPerConnection) {
  start();
  // A challenge is 11 bytes of prefix, 8 of digest tag and 40 more, 59 in all. An untagged MD5
  // digest and a tagged SHA-256 digest are both welcomed, but an untagged SHA-256 digest is
  // refused. In the other direction the server's answer follows the client's challenge: SHA-256 if
  // it carries the tag, otherwise MD5, even for an empty challenge. The second request is never
  // answered, and closing with it unread can reach the client as a reset, which read() treats like
  // end of stream.
  const auto result = python(R"PY(
def frame(s, body): s.sendall(struct.pack(">I", len(body)) + body)
def read(s):
    try:
        return read_frame(s)
    except ConnectionResetError:  # closed with our unread bytes in its queue
        return None
def read_frame(s):
    head = b""
    while len(head) < 4:
        part = s.recv(4 - len(head))
        if not part: return None
        head += part
    n = struct.unpack(">I", head)[0]; body = b""
    while len(body) < n:
        part = s.recv(n - len(body))
        if not part: return None
        body += part
    return body
def session(answer_form, challenge_form):
    s = socket.socket(socket.AF_UNIX); s.settimeout(10); s.connect(address)
    challenge = read(s)
    assert challenge[:11] == b"#CHALLENGE#" and challenge[11:19] == b"{sha256}" and len(challenge) == 59
    body = challenge[11:]
    if answer_form == "md5": frame(s, hmac.new(key, body, "md5").digest())
    elif answer_form == "sha256": frame(s, b"{sha256}" + hmac.new(key, body, "sha256").digest())
    elif answer_form == "raw32": frame(s, hmac.new(key, body, "sha256").digest())
    verdict = read(s)
    if verdict != b"#WELCOME#": return s, verdict
    mine = b"{sha256}" + bytes(40) if challenge_form == "sha256" else (bytes(20) if challenge_form == "md5" else b"")
    frame(s, b"#CHALLENGE#" + mine)
    reply = read(s)
    want = b"{sha256}" + hmac.new(key, mine, "sha256").digest() if challenge_form == "sha256" else hmac.new(key, mine, "md5").digest()
    check("answer to " + challenge_form, reply, want)
    frame(s, b"#WELCOME#")
    return s, verdict
for answer_form, challenge_form in [("md5", "md5"), ("sha256", "sha256"), ("md5", "empty")]:
    s, verdict = session(answer_form, challenge_form)
    check("verdict " + answer_form, verdict, b"#WELCOME#")
    # Two requests in one write, so that both are there before the reply.
    one = pickle.dumps({"get": "link_count"}, protocol=4)
    s.sendall((struct.pack(">I", len(one)) + one) * 2)
    check("reply", pickle.loads(read(s)), 0)
    check("second request", read(s), None)
s, verdict = session("raw32", None)
check("raw sha256 refused", verdict, b"#FAILURE#")
check("closed after failure", read(s), None)
print("ok")
)PY");
  EXPECT_EQ(result.exit_code, 0) << result.output;
  EXPECT_EQ(result.output, "ok\n");
}

TEST_F(RpcServerTest, WrongKeyIsRefusedAndTheServerGoesOn) {
  start();
  const auto result = python(R"PY(
from multiprocessing import AuthenticationError
try:
    ask({"get": "link_count"}, authkey=b"\x00" * 32)
    print("served with a wrong key")
except AuthenticationError:
    print("refused")
)PY");
  // A connection dropped without a verdict would raise EOFError, which the script does not catch,
  // so this output needs the handshake itself to fail.
  EXPECT_EQ(result.output, "refused\n");
  expect_good_client_served();
}

TEST_F(RpcServerTest, OversizedFramesBeforeAuthenticationCloseTheConnection) {
  start();
  // 65537 is one byte past 64 KiB. The other two are negative as signed 32-bit numbers, and
  // multiprocessing uses -1 to announce a 64-bit length that follows.
  for (const std::uint32_t length : {64u * 1024 + 1, 0x80000000u, 0xffffffffu}) {
    const int fd = connect_raw();
    ASSERT_GE(fd, 0);
    // Reading the challenge empties the queue, so that closed_by_server meets the end of the
    // stream and not a leftover byte.
    ASSERT_TRUE(read_frame(fd).has_value());  // the challenge
    const std::uint8_t header[4] = {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                                    static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    // Without MSG_NOSIGNAL, writing to a connection the server has closed would kill the test
    // process with SIGPIPE.
    ASSERT_EQ(::send(fd, header, 4, MSG_NOSIGNAL), 4);
    // Closed on the header alone: no body byte was sent.
    EXPECT_TRUE(closed_by_server(fd)) << length;
    ::close(fd);
  }
  expect_good_client_served();
}

TEST_F(RpcServerTest, SilentClientsMeetTheirDeadline) {
  RpcLimits limits;
  limits.connection_timeout = std::chrono::milliseconds(300);
  start(limits);
  const int fd = connect_raw();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(read_frame(fd).has_value());
  // Half an answer, then nothing: the deadline covers the whole connection.
  const std::uint8_t partial[3] = {0, 0, 0};
  // Three of the four length bytes leave the server waiting in the middle of a header.
  ASSERT_EQ(::send(fd, partial, 3, MSG_NOSIGNAL), 3);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(closed_by_server(fd));
  // The bound is far above the 300 ms deadline to allow for slow machines, yet below the 10 s
  // receive time-out of connect_raw.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(9));
  ::close(fd);
  expect_good_client_served();
}

TEST_F(RpcServerTest, AFloodOfConnectionsIsHeldToTheLimit) {
  // Long enough that no slot frees by itself while the flood is counted.
  RpcLimits limits;
  limits.connection_timeout = std::chrono::seconds(30);
  start(limits);
  std::vector<int> sockets;
  // All connections are opened before any is read, so they compete for slots together. Refused
  // ones still connect, because the kernel completes a connect before the server accepts it.
  for (int i = 0; i < 100; ++i) {
    const int fd = connect_raw();
    ASSERT_GE(fd, 0);
    sockets.push_back(fd);
  }
  // Every connection beyond the limit is closed before it gets a challenge.
  std::size_t challenged = 0;
  std::size_t closed = 0;
  for (const int fd : sockets) {
    // read_frame also returns nothing on a time-out, so the server's own refusal count is checked
    // below as well.
    if (read_frame(fd)) {
      ++challenged;
    } else {
      ++closed;
    }
  }
  EXPECT_LE(challenged, limits.max_connections);
  // If the limit were 10, at most 10 sockets would be challenged and at least 90 closed. The
  // subtraction needs a limit of no more than 100.
  EXPECT_GE(closed, 100 - limits.max_connections);
  EXPECT_GE(server_->refused_connections(), 100 - limits.max_connections);
  // The flood's clients go away; their slots serve the next client.
  for (const int fd : sockets) ::close(fd);
  // The 30 s connection deadline outlasts the client's 20 s of retries, so the slot it gets comes
  // from the closed sockets and not from an expired deadline.
  expect_good_client_served();
}

TEST_F(RpcServerTest, ConnectionsFromAnotherUserAreClosed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  start();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group is changed first, since the right to change it is gone once the user is no longer
    // root. _exit ends the child without running the fixture's destructor or the test framework's
    // exit handlers.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const int fd = connect_raw();
    if (fd < 0) ::_exit(3);
    ::_exit(read_frame(fd).has_value() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: challenged; 2: setuid failed; 3: connect failed";
  // The child exits with 0 on a time-out too, so the refusal is confirmed here, in the parent,
  // where the server runs and counts.
  EXPECT_EQ(server_->refused_connections(), 1u);
  expect_good_client_served();
}

TEST_F(RpcServerTest, SocketNamesAndBindErrors) {
  EXPECT_EQ(rpc_socket_name("default"), "rns/default/rpc");
  RpcServerContext context;
  context.node_mutex = node_mutex_;
  context.node = make_core_rpc_node(*core_);
  // The context is passed as a copy, so the same one serves the later calls. Here its key is still
  // unset.
  auto unset_key = listen(*runtime_, instance_, context);
  ASSERT_FALSE(unset_key.has_value());
  EXPECT_EQ(unset_key.error().message(), "I/O error: the RPC key is all zero: set the instance's key");
  context.auth_key = common::Secret<AuthKey>(key_);
  // The prefix and suffix add 4 bytes each: 4 + 100 + 4 = 108, and the leading zero byte makes
  // 109, one more than sun_path holds.
  auto too_long = listen(*runtime_, std::string(100, 'n'), context);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().message(), "I/O error: abstract socket name must be shorter than SUN_LEN");
  // 99 bytes fill the abstract address exactly; the pid keeps it unique.
  std::string longest = instance_ + std::string(99 - instance_.size(), 'x');
  // Here 4 + 99 + 4 = 107, and the leading zero byte brings it to 108.
  auto fits = listen(*runtime_, longest, context);
  ASSERT_TRUE(fits.has_value()) << fits.error().message();
  // `fits` must still be alive at this point: an abstract name is free again as soon as the socket
  // bound to it is closed.
  auto again = listen(*runtime_, longest, context);
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().message().find("Address already in use"), std::string::npos) << again.error().message();
}

}  // namespace
}  // namespace telvane_std::rpc
