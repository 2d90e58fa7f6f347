#pragma once
// A pseudo-terminal pair for the serial interfaces' tests: the interface
// opens the terminal side by its path (through a symbolic link the test can
// point at a fresh pair, as if a device came back), the test plays the device
// on the controlling side. The test keeps the terminal side open too, so that
// the controlling side survives the interface closing it.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace telvane_std_tests {

class PtyPair {
 public:
  PtyPair() {
    if (openpty(&controller_, &terminal_, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
    termios tio{};
    tcgetattr(terminal_, &tio);
    cfmakeraw(&tio);  // no echo back to the device before the interface sets the line up
    tcsetattr(terminal_, TCSANOW, &tio);
    // Interfaces open the pair through a link of this test's own: once the
    // pair is gone its number may go to another test, and an interface
    // reopening the bare number would take that test's device.
    std::random_device random;
    folder_ =
        std::filesystem::temp_directory_path() / ("pty_" + std::to_string(random()) + "_" + std::to_string(random()));
    std::filesystem::create_directories(folder_);
    path_ = (folder_ / "tty").string();
    std::filesystem::create_symlink(ttyname(terminal_), path_);
  }
  ~PtyPair() {
    close_controller();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  const std::string& path() const { return path_; }
  int controller_fd() const { return controller_; }

  void write(const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(controller_, bytes.data() + done, bytes.size() - done);
      if (n < 0) throw std::runtime_error("pty write failed");
      done += static_cast<std::size_t>(n);
    }
  }

  // Reads what has arrived, waiting up to `bound` for the first byte.
  std::vector<std::uint8_t> read_some(std::chrono::milliseconds bound) {
    pollfd fd{controller_, POLLIN, 0};
    std::vector<std::uint8_t> out;
    if (::poll(&fd, 1, static_cast<int>(bound.count())) <= 0 || !(fd.revents & POLLIN)) return out;
    std::uint8_t buffer[4096];
    const ssize_t n = ::read(controller_, buffer, sizeof buffer);
    if (n > 0) out.assign(buffer, buffer + n);
    return out;
  }

  // Reads until `done` holds for everything read so far, or `bound` passes.
  std::vector<std::uint8_t> read_until(const std::function<bool(const std::vector<std::uint8_t>&)>& done,
                                       std::chrono::milliseconds bound) {
    std::vector<std::uint8_t> all;
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!done(all)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      auto some = read_some(left);
      all.insert(all.end(), some.begin(), some.end());
    }
    return all;
  }

  // The device goes away: the interface's next read fails.
  void close_controller() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);  // first: nothing reopens the number once it is free
    if (controller_ >= 0) ::close(controller_);
    controller_ = -1;
    if (terminal_ >= 0) ::close(terminal_);
    terminal_ = -1;
  }

 private:
  int controller_ = -1;
  int terminal_ = -1;
  std::filesystem::path folder_;
  std::string path_;
};

// A null-modem cable between two pairs: what one interface writes, the
// other reads. Copies on a thread of its own until destroyed.
class PtyBridge {
 public:
  PtyBridge(PtyPair& a, PtyPair& b) : a_(a.controller_fd()), b_(b.controller_fd()) {
    thread_ = std::thread([this] { run(); });
  }
  ~PtyBridge() {
    stop_ = true;
    thread_.join();
  }
  PtyBridge(const PtyBridge&) = delete;
  PtyBridge& operator=(const PtyBridge&) = delete;

 private:
  void run() {
    std::uint8_t buffer[4096];
    while (!stop_) {
      pollfd fds[2] = {{a_, POLLIN, 0}, {b_, POLLIN, 0}};
      if (::poll(fds, 2, 20) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n <= 0) continue;
        const int to = i == 0 ? b_ : a_;
        for (ssize_t done = 0; done < n;) {
          const ssize_t w = ::write(to, buffer + done, static_cast<std::size_t>(n - done));
          if (w <= 0) break;
          done += w;
        }
      }
    }
  }
  int a_;
  int b_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A device path that can be pointed at another pair.
class DeviceLink {
 public:
  explicit DeviceLink(std::filesystem::path link) : link_(std::move(link)) {}
  ~DeviceLink() {
    std::error_code ignored;
    std::filesystem::remove(link_, ignored);
  }
  void point_at(const std::string& target) {
    std::error_code ignored;
    std::filesystem::remove(link_, ignored);
    std::filesystem::create_symlink(target, link_);
  }
  std::string path() const { return link_.string(); }

 private:
  std::filesystem::path link_;
};

inline bool contains_bytes(const std::vector<std::uint8_t>& haystack, const std::vector<std::uint8_t>& needle) {
  if (needle.empty()) return true;
  for (std::size_t i = 0; i + needle.size() <= haystack.size(); ++i)
    if (std::equal(needle.begin(), needle.end(), haystack.begin() + static_cast<std::ptrdiff_t>(i))) return true;
  return false;
}

}  // namespace telvane_std_tests
