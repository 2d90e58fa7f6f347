/*
 * Drives the local interface's server and client over real abstract Unix sockets, against each
 * other and against raw sockets that write HDLC bytes by hand. Each test gets its own runtime; the
 * server puts an accepted connection as a handle on a queue, where the test pops it and then
 * blocks on the runtime for packets. Servers of one test draw interface ids from one shared
 * counter. Log lines are part of what is checked. The checks with another user fork, and prepare
 * the addresses and bytes the child needs beforehand.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/log.hpp"
#include "common/runtime.hpp"
#include "interfaces/interface_test_support.hpp"
#include "interfaces/node_over_interfaces.hpp"
#include "telvane_std/interfaces/hdlc.hpp"
#include "telvane_std/interfaces/local.hpp"

namespace local_interface_test {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using node_over_interfaces::MeshNodes;
using telvane_std::interfaces::Bytes;
using telvane_std::interfaces::HandleQueue;
using telvane_std::interfaces::InterfaceHandle;
namespace localif = telvane_std::interfaces::local;

// Limit for waits that should succeed, so its length costs time only when something fails. Where
// nothing is expected to arrive, a test passes a shorter bound of its own.
constexpr auto kBound = 10s;
// Serves as both user and group id. It needs no account, since setgid and setuid take the bare
// number.
constexpr uid_t kOtherUser = 65534;

// Abstract socket names are shared by every process of the host: each test
// takes names no other run uses.
std::string unique_instance(std::string_view what) {
  // The process id separates runs and the counter separates calls, so asking twice for the same
  // word gives two names: test-4021-0-users, then test-4021-1-users.
  static std::atomic<int> counter{0};
  return fmt::format("test-{}-{}-{}", getpid(), counter++, what);
}

// The abstract address of an instance's socket, built before any fork: a
// child of this threaded process may not allocate.
struct AbstractTarget {
  explicit AbstractTarget(const std::string& instance) {
    const std::string name = localif::socket_name(instance);
    address.sun_family = AF_UNIX;
    // The first byte of sun_path stays zero from the member's initializer, which is what makes the
    // address abstract; the name follows it without a terminator.
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    // Every byte within the length belongs to an abstract name, so only the header, the leading
    // zero and the name are counted: a name of 20 bytes gives 2 + 1 + 20 = 23. The full structure
    // size would add trailing zeros and so name a different socket.
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address); }
  sockaddr_un address{};
  socklen_t length = 0;
};

// A plain client socket of the test, connected to `target`; -1 on failure.
int raw_connect(const AbstractTarget& target) {
  // Only system calls and the prebuilt address are used here, so a forked child can call this too.
  // The caller closes the descriptor it gets.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, target.get(), target.length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void write_all(int fd, const Bytes& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A stream socket may take only part of the bytes, so the rest is offered again from `done`.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) throw std::runtime_error("write failed");
    done += static_cast<std::size_t>(n);
  }
}

class LocalInterface : public ::testing::Test {
 protected:
  void SetUp() override { runtime_ = interface_test_support::small_runtime(); }
  void TearDown() override { runtime_->shutdown(); }

  std::shared_ptr<HandleQueue> serve(const std::string& instance) {
    auto queue = std::make_shared<HandleQueue>(runtime_->executor(), 32);
    auto started = localif::start_server(*runtime_, instance, next_id_, queue, 16);
    // Throws because gtest's fatal assertions work only in functions returning void; the exception
    // still fails the test.
    if (!started) throw std::runtime_error(started.error().message());
    return queue;
  }
  std::optional<InterfaceHandle> accept(HandleQueue& queue, std::chrono::milliseconds bound = kBound) {
    return runtime_->block_on(interface_test_support::pop_within(queue, bound));
  }
  Bytes receive(InterfaceHandle& handle) {
    auto packet = runtime_->block_on(interface_test_support::receive_within(handle, kBound));
    if (!packet) throw std::runtime_error("the interface ended");
    return *packet;
  }
  static Bytes framed(const Bytes& packet) {
    std::vector<std::uint8_t> out;
    telvane_std::interfaces::hdlc::frame(packet, out);
    return out;
  }

  // Declared before the runtime, so it catches lines from the first start on and is destroyed
  // after the runtime.
  common::log::ScopedCapture log_{"debug"};
  std::shared_ptr<common::Runtime> runtime_;
  // Starts at 7, away from the ids the tests give their clients, so an id of 7 or 8 must have come
  // from this counter.
  std::shared_ptr<std::atomic<std::uint64_t>> next_id_ = std::make_shared<std::atomic<std::uint64_t>>(7);
};

TEST_F(LocalInterface, ServerAndClientNameTheirInterfacesAndCarryPacketsBothWays) {
  const std::string instance = unique_instance("names");
  auto queue = serve(instance);
  auto client = localif::connect(*runtime_, 3, instance);
  ASSERT_TRUE(client) << client.error().message();
  // Popped before the second client connects, so that /0 with id 7 and /1 with id 8 belong to
  // known connections.
  auto first = accept(*queue);
  auto second_client = localif::connect(*runtime_, 4, instance);
  ASSERT_TRUE(second_client);
  auto second = accept(*queue);
  ASSERT_TRUE(first && second);

  const std::string socket = localif::socket_name(instance);
  EXPECT_EQ(first->name(), "Local[" + socket + "]/0");
  EXPECT_EQ(second->name(), "Local[" + socket + "]/1");
  EXPECT_EQ(first->id(), 7u);
  EXPECT_EQ(second->id(), 8u);
  EXPECT_TRUE(first->is_local_client());
  EXPECT_EQ(client->name(), "LocalClient[" + instance + "]");
  EXPECT_FALSE(client->is_local_client());
  EXPECT_EQ(client->hw_mtu(), localif::kLocalHwMtu);
  EXPECT_TRUE(log_.contains(common::log::Level::Info, "telvane_std::interfaces::local",
                            "Local client connected: Local[" + socket + "]/0 (iface:7)"));

  // Holds the HDLC flag 0x7E and the escape byte 0x7D, so it arrives intact only if both are
  // escaped and restored.
  const Bytes packet{0x01, 0x7E, 0x02, 0x7D, 0x03};
  ASSERT_TRUE(client->send(packet));
  EXPECT_EQ(receive(*first), packet);
  ASSERT_TRUE(first->send(Bytes{9, 8}));
  EXPECT_EQ(receive(*client), (Bytes{9, 8}));
  // Bytes are counted as they pass the socket: the two payload bytes plus the two flags around
  // them.
  EXPECT_TRUE(interface_test_support::eventually([&] { return client->counters()->rx_bytes.load() == 4; }, kBound));
}

TEST_F(LocalInterface, FramesSplitAcrossReadsOversizeFramesAndGarbageBetweenFrames) {
  const std::string instance = unique_instance("frames");
  auto queue = serve(instance);
  const int fd = raw_connect(AbstractTarget(instance));
  ASSERT_GE(fd, 0);
  auto server_side = accept(*queue);
  ASSERT_TRUE(server_side);
  auto& counters = *server_side->counters();

  // Split between the escape byte and the byte it escapes: the first piece
  // is read before the second is written.
  write_all(fd, Bytes{0x7E, 0x41, 0x7D});
  ASSERT_TRUE(interface_test_support::eventually([&] { return counters.rx_bytes.load() == 3; }, kBound));
  // 0x7D followed by 0x5E stands for 0x5E xor 0x20 = 0x7E, so the pending escape has to survive
  // from one read to the next.
  write_all(fd, Bytes{0x5E, 0x42, 0x7E});
  EXPECT_EQ(receive(*server_side), (Bytes{0x41, 0x7E, 0x42}));

  // A frame longer than the hardware MTU is dropped whole; the next one
  // arrives. Bytes outside frames are dropped.
  Bytes oversize(localif::kLocalHwMtu + 100, 0x11);
  write_all(fd, framed(oversize));
  write_all(fd, Bytes{0x33, 0x44, 0x55});
  write_all(fd, framed(Bytes{0x66}));
  // That 0x66 comes out first shows that neither the oversize frame nor the stray bytes became a
  // packet.
  EXPECT_EQ(receive(*server_side), Bytes{0x66});

  ::close(fd);
  EXPECT_FALSE(runtime_->block_on(interface_test_support::receive_within(*server_side, kBound)));
  // Checked without a wait, so the server has to log the disconnect before the receiver sees the
  // end.
  EXPECT_TRUE(log_.contains(common::log::Level::Debug, "telvane_std::interfaces::local",
                            "Local interface Local[" + localif::socket_name(instance) + "]/0 disconnected (EOF)"));
}

TEST_F(LocalInterface, SocketNamesAreLimitedAndHeldByOneInstance) {
  // Pads the unique part to the longest instance name that works: "test-4021-0-" has 12 characters
  // and gets 91 times 'n'. The two calls build two different names, which is why the length is
  // asserted next.
  const std::string longest = unique_instance("") + std::string(103 - unique_instance("").size(), 'n');
  ASSERT_EQ(longest.size(), 103u);
  auto queue = serve(longest);
  EXPECT_TRUE(localif::connect(*runtime_, 1, longest));

  const std::string too_long = longest + "x";
  // With 104 characters each side has to refuse by itself; a silently shortened name could meet
  // another instance's socket.
  auto refused_server = localif::start_server(*runtime_, too_long, next_id_, queue);
  auto refused_client = localif::connect(*runtime_, 1, too_long);
  ASSERT_FALSE(refused_server);
  ASSERT_FALSE(refused_client);
  EXPECT_NE(refused_server.error().message().find("abstract socket name must be shorter than SUN_LEN"),
            std::string::npos);
  EXPECT_NE(refused_client.error().message().find("abstract socket name must be shorter than SUN_LEN"),
            std::string::npos);

  // The name is taken while the first instance runs; another name is free.
  auto second = localif::start_server(*runtime_, longest, next_id_, queue);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message().find("bind"), std::string::npos);
  EXPECT_TRUE(localif::start_server(*runtime_, unique_instance("beside"), next_id_, queue));
}

TEST_F(LocalInterface, ClientWithoutAServerFailsAtOnce) {
  auto client = localif::connect(*runtime_, 1, unique_instance("nobody"));
  ASSERT_FALSE(client);
  // Abstract names have no file, so a name without a listener gives ECONNREFUSED and not a
  // missing-file error.
  EXPECT_NE(client.error().message().find(std::strerror(ECONNREFUSED)), std::string::npos);
}

TEST_F(LocalInterface, ServerEndsWithTheDriverAndFreesItsName) {
  const std::string instance = unique_instance("ends");
  auto queue = serve(instance);
  // Closing the queue stands for the driver going away; the server has to notice without another
  // client connecting.
  queue->close();
  ASSERT_TRUE(interface_test_support::eventually(
      [&] {
        return log_.contains(common::log::Level::Debug, "telvane_std::interfaces::local",
                             "Local server shutting down (event loop exited)");
      },
      kBound));
  // Starting again is retried because bind fails until the old socket is really closed, which may
  // come after the log line.
  EXPECT_TRUE(interface_test_support::eventually(
      [&] {
        return localif::start_server(*runtime_, instance, next_id_,
                                     std::make_shared<HandleQueue>(runtime_->executor(), 1))
            .has_value();
      },
      kBound));
}

// Runs `body` in a child process as another user; its exit status, or -1
// when the child could not become that user.
int as_other_user(const std::function<int()>& body) {
  const pid_t child = fork();
  if (child == 0) {
    // The group goes first: once setuid has given up root, setgid would be refused. Status 100 is
    // reserved for this failure, so a body must not return it.
    if (setgid(kOtherUser) != 0 || setuid(kOtherUser) != 0) _exit(100);
    // _exit skips the exit handlers and buffers copied from the parent. The body may use only
    // system calls, because a lock held by another thread at the fork stays locked in the child.
    _exit(body());
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  if (WEXITSTATUS(status) == 100) return -1;
  return WEXITSTATUS(status);
}

TEST_F(LocalInterface, AnotherUserIsRefusedOnBothSides) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  const std::string instance = unique_instance("users");
  auto queue = serve(instance);

  // The other user's connection is closed unheard: what it sends never
  // reaches the node, and it reads end of stream (or a reset, for the
  // bytes the server did not read).
  const Bytes frame = framed(Bytes{1, 2, 3});
  const AbstractTarget target(instance);
  // The exit status tells the outcomes apart: 0 for a closed connection, 2 for no connection, 3
  // for nothing within ten seconds, 4 for data received.
  const int refused = as_other_user([&] {
    const int fd = raw_connect(target);
    if (fd < 0) return 2;
    (void)::write(fd, frame.data(), frame.size());
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, 10'000) != 1) return 3;
    char byte = 0;
    return ::read(fd, &byte, 1) <= 0 ? 0 : 4;
  });
  if (refused == -1) GTEST_SKIP() << "cannot run a process as uid " << kOtherUser;
  EXPECT_EQ(refused, 0);
  // The child has already seen its connection closed, so the server has decided and a short wait
  // is enough.
  EXPECT_FALSE(accept(*queue, 200ms));
  EXPECT_TRUE(log_.contains(common::log::Level::Warn, "telvane_std::interfaces::local", "Local client refused"));

  // A listener of the other user is refused by a client of this one.
  const std::string squatted = unique_instance("squat");
  // `ready` tells the parent that the child listens; `release` keeps the child alive until the
  // client has tried to connect.
  int ready[2];
  int release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  const AbstractTarget squat_target(squatted);
  const pid_t child = fork();
  if (child == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    // Done before listen, because Linux shows a connecting peer the credentials the listener had
    // when it called listen.
    if (setgid(kOtherUser) != 0 || setuid(kOtherUser) != 0) _exit(1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::bind(fd, squat_target.get(), squat_target.length) != 0 || ::listen(fd, 4) != 0) _exit(2);
    (void)::write(ready[1], "r", 1);
    // Blocks until the parent closes its write end, which is seen only because the child closed
    // its own copy above.
    char byte = 0;
    (void)::read(release[0], &byte, 1);
    _exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char byte = 0;
  // Gives 1 once the child listens. If the child exits early, the read returns 0 instead of
  // blocking, since the parent has closed its own write end.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  // The kernel completes the connection from the listen backlog although the child never accepts,
  // so the refusal must come from the client looking at its peer's user.
  auto client = localif::connect(*runtime_, 1, squatted);
  ::close(release[1]);
  int status = 0;
  // The child is reaped before the assertions, so a failing one leaves no process behind.
  waitpid(child, &status, 0);
  ::close(ready[0]);
  ASSERT_FALSE(client);
  EXPECT_NE(client.error().message().find("not as this user"), std::string::npos);
}

TEST_F(LocalInterface, TwoNodesExchangeResourcesOverTheLocalSocket) {
  MeshNodes mesh(runtime_);
  const std::size_t shared = mesh.add_node();
  const std::size_t program = mesh.add_node();
  const std::string instance = unique_instance("nodes");
  mesh.attach_arrivals(shared, serve(instance));
  auto client = localif::connect(*runtime_, 0, instance);
  ASSERT_TRUE(client);
  mesh.attach(program, std::move(*client));
  Bytes data(30'000);
  // Every fifth byte is the escape byte and the others keep the low eight bits of i * 13, so i =
  // 21 gives 273 - 256 = 17.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i % 5 == 0 ? 0x7D : i * 13);
  EXPECT_TRUE(mesh.transfer_resource(program, shared, data, 2 * kBound));
  EXPECT_TRUE(mesh.transfer_resource(shared, program, Bytes(4000, 0x7E), 2 * kBound));
}

}  // namespace local_interface_test
