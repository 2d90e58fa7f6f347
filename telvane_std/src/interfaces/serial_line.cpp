/*
 * Opens and configures a serial device as an exclusively held raw line, and provides the coroutine
 * reads, writes and drains that run on it. open_serial_line() owns the descriptor until the asio
 * port takes it over; from then on close_line() is the counterpart that gives up exclusive mode
 * and closes it. Calls that would block a thread are kept apart: drain() moves its wait to the
 * runtime's blocking lane, and request_low_latency() blocks its caller until the child exits.
 */
#include "interfaces/serial_line.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cerrno>
#include <cstring>

VISTREL_FRAME_DELETE_WARNING_OFF

extern char** environ;

namespace telvane_std::interfaces::detail {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::string system_text(int error) { return std::strerror(error); }

// Finds exact matches only: 9600 gives B9600, while 250000 returns false and leaves out untouched.
bool speed_constant(std::uint32_t speed, speed_t& out) {
  static constexpr std::array<std::pair<std::uint32_t, speed_t>, 24> kSpeeds = {{
      {50, B50},         {75, B75},         {110, B110},         {134, B134},         {150, B150},
      {200, B200},       {300, B300},       {600, B600},         {1200, B1200},       {1800, B1800},
      {2400, B2400},     {4800, B4800},     {9600, B9600},       {19200, B19200},     {38400, B38400},
      {57600, B57600},   {115200, B115200}, {230400, B230400},   {460800, B460800},   {500000, B500000},
      {576000, B576000}, {921600, B921600}, {1000000, B1000000}, {2000000, B2000000},
  }};
  for (const auto& [value, constant] : kSpeeds) {
    if (value == speed) {
      out = constant;
      return true;
    }
  }
  return false;
}

tl::expected<void, std::string> apply_settings(int fd, const LineSettings& settings) {
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) return tl::unexpected(system_text(errno));
  // Goes first because it changes character size and parity itself and would undo the choices made
  // below.
  cfmakeraw(&tio);
  tio.c_cflag |= CLOCAL | CREAD;
  // The size is a multi-bit field, so the old value must be cleared before a new one is or-ed in.
  // Hardware flow control is switched off here too.
  tio.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS | CSIZE | PARENB | PARODD | CSTOPB);
  switch (settings.data_bits) {
    case serial::DataBits::Five: tio.c_cflag |= CS5; break;
    case serial::DataBits::Six: tio.c_cflag |= CS6; break;
    case serial::DataBits::Seven: tio.c_cflag |= CS7; break;
    case serial::DataBits::Eight: tio.c_cflag |= CS8; break;
  }
  if (settings.parity == serial::Parity::Even) tio.c_cflag |= PARENB;
  // PARODD only selects the kind of parity; PARENB is what turns it on, so odd needs both.
  if (settings.parity == serial::Parity::Odd) tio.c_cflag |= PARENB | PARODD;
  if (settings.stop_bits == serial::StopBits::Two) tio.c_cflag |= CSTOPB;
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  speed_t speed = 0;
  // Checked before tcsetattr, so an unsupported speed leaves the device's settings as they were.
  if (!speed_constant(settings.speed, speed))
    return tl::unexpected("unsupported line speed " + std::to_string(settings.speed));
  cfsetispeed(&tio, speed);
  cfsetospeed(&tio, speed);
  if (tcsetattr(fd, TCSANOW, &tio) != 0) return tl::unexpected(system_text(errno));
  return {};
}

}  // namespace

tl::expected<asio::serial_port, std::string> open_serial_line(const asio::any_io_executor& executor,
                                                              const std::string& path, const LineSettings& settings) {
  // O_NONBLOCK keeps the open from waiting for a carrier, O_NOCTTY keeps the device from becoming
  // the controlling terminal, and O_CLOEXEC keeps child processes such as stty from inheriting it.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(system_text(errno));
  // For failures while the raw descriptor is still owned here. The error text is built before the
  // call, so close() cannot overwrite the errno it came from.
  const auto fail = [fd](std::string text) {
    ::close(fd);
    return tl::unexpected(std::move(text));
  };
  // Two programs on one radio line would garble each other's frames.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
    return fail("device is locked by another process (" + system_text(errno) + ")");
  // The lock above only stops programs that also use flock; this makes the kernel refuse further
  // ordinary opens.
  if (::ioctl(fd, TIOCEXCL) != 0) return fail(system_text(errno));
  if (auto applied = apply_settings(fd, settings); !applied) return fail(applied.error());
  boost::system::error_code ec;
  asio::serial_port line(executor);
  line.assign(fd, ec);
  if (ec) return fail(ec.message());
  return line;
}

void close_line(asio::serial_port& line) noexcept {
  // Makes a second call harmless, which serial_task() relies on after a connection has already
  // stopped.
  if (!line.is_open()) return;
  ::ioctl(line.native_handle(), TIOCNXCL);
  boost::system::error_code ignored;
  line.close(ignored);
}

// Best effort: neither a failed start nor the exit status of stty is reported. No shell is
// involved, so a path with spaces stays one argument.
void request_low_latency(const std::string& path) {
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return;
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::string program = "stty";
  std::string flag = "-F";
  std::string device = path;
  std::string setting = "low_latency";
  char* argv[] = {program.data(), flag.data(), device.data(), setting.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "stty", &actions, nullptr, argv, environ) == 0) {
    int status = 0;
    // Retried when a signal interrupts it, as the child would otherwise remain a zombie.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  posix_spawn_file_actions_destroy(&actions);
}

common::Task<boost::system::error_code> write_all(asio::serial_port& line, std::span<const std::uint8_t> bytes) {
  auto [ec, n] = co_await asio::async_write(line, asio::buffer(bytes.data(), bytes.size()), use_tuple);
  if (!ec && n != bytes.size()) ec = asio::error::make_error_code(asio::error::eof);
  co_return ec;
}

common::Task<boost::system::error_code> drain(asio::serial_port& line, std::weak_ptr<common::Runtime> weak_runtime) {
  auto runtime = weak_runtime.lock();
  // With the runtime gone or the line closed there is nothing to wait for, and that counts as
  // success.
  if (!runtime || !line.is_open()) co_return boost::system::error_code{};
  const int fd = line.native_handle();
  // errno belongs to the thread, so it is picked up inside the lambda, on the thread that ran
  // tcdrain.
  const int result = co_await runtime->run_blocking([fd] { return ::tcdrain(fd) == 0 ? 0 : errno; });
  if (result != 0 && result != EINTR) co_return boost::system::error_code(result, boost::system::system_category());
  co_return boost::system::error_code{};
}

common::Task<ReadOutcome> read_within(asio::serial_port& line, std::span<std::uint8_t> buffer,
                                      std::chrono::steady_clock::duration limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // The first operation to complete wins and the other is cancelled, so no read is left pending on
  // the caller's buffer.
  auto result = co_await (line.async_read_some(asio::buffer(buffer.data(), buffer.size()), use_tuple) ||
                          timer.async_wait(use_tuple));
  if (result.index() == 1) co_return ReadOutcome(ReadTimedOut{});
  auto [ec, n] = std::get<0>(result);
  // End of file becomes a count of zero, which callers test apart from real errors.
  if (ec == asio::error::eof) co_return ReadOutcome(std::size_t{0});
  if (ec) co_return ReadOutcome(ec);
  co_return ReadOutcome(n);
}

std::chrono::milliseconds time_left(std::chrono::steady_clock::time_point deadline) {
  const auto now = std::chrono::steady_clock::now();
  if (now >= deadline) return std::chrono::milliseconds(0);
  // Rounded up, so 0.3 ms left gives 1 ms. Zero thus means that the deadline has passed, which is
  // how configure_radio() reads it.
  return std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
}

}  // namespace telvane_std::interfaces::detail

VISTREL_FRAME_DELETE_WARNING_ON
