/*
 * Works out how many CPUs this process can use: the count in its affinity mask, lowered to the
 * tightest cgroup CPU quota, and at least 1. For each cgroup version, the mount point and the
 * process's group path are read from /proc and joined into a list of folders, from the group up to
 * the mount, whose quota files are then read. A file that is missing or does not parse sets no
 * limit. Nothing is cached, so each call reads the files again.
 */
#include "common/cpus.hpp"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace common {

namespace {

// Keeps empty pieces, and gives one empty string for empty input, so the result has at least one
// element and callers may read index 0 unchecked.
std::vector<std::string> split(std::string_view s, char by) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t next = s.find(by, at);
    out.emplace_back(s.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
    if (next == std::string_view::npos) return out;
    at = next + 1;
  }
}

std::optional<std::string> read_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

// The whole string must be a number: trailing characters, an empty string or an overflow give
// nullopt.
std::optional<long long> to_number(std::string_view s) {
  long long v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Whole CPUs that a quota of `quota` per `period` allows, at least 1.
std::size_t cpus_of_quota(long long quota, long long period) {
  // Rounds down: 250000 per 100000 gives 2, and 50000 per 100000 gives 0, raised to 1. The period
  // must not be zero, which callers check first.
  return static_cast<std::size_t>(std::max<long long>(1, quota / period));
}

struct Mount {
  std::string root;   // the part of the hierarchy mounted there
  std::string point;  // where
};

// The mount of the cgroup2 hierarchy, or of the v1 hierarchy with the cpu
// controller.
std::optional<Mount> cgroup_mount(bool v2) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    // id parent major:minor root point options [optional fields] - fstype source super-options
    const std::size_t dash = line.find(" - ");
    // The number of optional fields varies, so the fields behind them are counted from this
    // separator.
    if (dash == std::string::npos) continue;
    const auto head = split(line.substr(0, dash), ' ');
    const auto tail = split(line.substr(dash + 3), ' ');
    if (head.size() < 5 || tail.size() < 3) continue;
    if (v2 && tail[0] == "cgroup2") return Mount{head[3], head[4]};
    if (!v2 && tail[0] == "cgroup") {
      // Names are compared whole, so "rw,cpu,cpuacct" matches and "rw,cpuset" does not.
      const auto options = split(tail[2], ',');
      if (std::find(options.begin(), options.end(), "cpu") != options.end()) return Mount{head[3], head[4]};
    }
  }
  return std::nullopt;
}

// This process's group in the hierarchy (v2: the "0::" line; v1: the line
// whose controllers include cpu).
std::optional<std::string> cgroup_path(bool v2) {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t first = line.find(':');
    // Only the first two colons separate fields; a later one belongs to the path.
    const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string id = line.substr(0, first);
    const auto controllers = split(line.substr(first + 1, second - first - 1), ',');
    const std::string path = line.substr(second + 1);
    if (v2 && id == "0" && line.substr(first + 1, second - first - 1).empty()) return path;
    if (!v2 && std::find(controllers.begin(), controllers.end(), "cpu") != controllers.end()) return path;
  }
  return std::nullopt;
}

// The group's folders from its own up to the mount point.
std::vector<std::string> group_folders(const Mount& mount, std::string path) {
  // Where only a subtree is mounted, the path must be made relative to it: root "/a" and path
  // "/a/b" leave "/b".
  if (mount.root != "/" && path.starts_with(mount.root)) path = path.substr(mount.root.size());
  std::vector<std::string> folders;
  for (;;) {
    folders.push_back(mount.point + (path == "/" ? "" : path));
    if (path.empty() || path == "/") break;
    const std::size_t slash = path.rfind('/');
    // With path "/a/b" the folders are point/a/b, point/a and point.
    path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
  }
  return folders;
}

std::optional<std::size_t> cgroup_cpu_limit() {
  std::optional<std::size_t> limit;
  auto tighten = [&](std::size_t cpus) { limit = limit ? std::min(*limit, cpus) : cpus; };
  if (auto mount = cgroup_mount(true); mount) {
    if (auto path = cgroup_path(true)) {
      for (const auto& folder : group_folders(*mount, *path)) {
        auto line = read_line(folder + "/cpu.max");  // "max 100000" or "200000 100000"
        if (!line) continue;
        const auto parts = split(*line, ' ');
        if (parts.size() != 2 || parts[0] == "max") continue;
        const auto quota = to_number(parts[0]);
        const auto period = to_number(parts[1]);
        if (quota && period && *quota > 0 && *period > 0) tighten(cpus_of_quota(*quota, *period));
      }
    }
  }
  // Checked as well as cgroup2, since both hierarchies can be mounted at once with the cpu
  // controller in either.
  if (auto mount = cgroup_mount(false); mount) {
    if (auto path = cgroup_path(false)) {
      for (const auto& folder : group_folders(*mount, *path)) {
        const auto quota_line = read_line(folder + "/cpu.cfs_quota_us");
        const auto period_line = read_line(folder + "/cpu.cfs_period_us");
        if (!quota_line || !period_line) continue;
        const auto quota = to_number(*quota_line);
        const auto period = to_number(*period_line);
        // In v1 a quota of -1 means unlimited, which the sign check leaves out.
        if (quota && period && *quota > 0 && *period > 0) tighten(cpus_of_quota(*quota, *period));
      }
    }
  }
  return limit;
}

}  // namespace

std::size_t available_cpus() {
  std::size_t cpus = std::max(1u, std::thread::hardware_concurrency());
  cpu_set_t set;
  CPU_ZERO(&set);
  // If the call fails, the hardware count stands.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) cpus = static_cast<std::size_t>(CPU_COUNT(&set));
  if (const auto limit = cgroup_cpu_limit()) cpus = std::min(cpus, *limit);
  return std::max<std::size_t>(1, cpus);
}

}  // namespace common
