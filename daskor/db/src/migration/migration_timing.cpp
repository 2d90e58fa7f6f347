/*
 * Measures a migration run and appends its outcome to an optional log as one JSON line.
 * run_migrations_timed yields the timing only for a successful run, and write_migration_timing_log
 * then takes path and line from the two helpers, which do no I/O themselves. Logging reports no
 * failure to its caller, so it cannot turn a finished migration into a failed open.
 */
#include "daskor/db/migration_timing.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "common/utf8.hpp"

namespace daskor::db {

common::Result<MigrationTiming, MigrationError> run_migrations_timed(const MigrationRunner& runner,
                                                                     MigrationConnection& connection,
                                                                     std::string_view backend) {
  // The steady clock keeps the duration right even if the system time is adjusted during the run.
  const auto start = std::chrono::steady_clock::now();
  auto report = runner.run(connection);
  if (!report) return common::make_unexpected(std::move(report).error());
  MigrationTiming timing;
  timing.elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  timing.backend = std::string(backend);
  timing.applied_count = report->applied.size();
  timing.applied_versions = report->applied_versions();
  return timing;
}

// Replaces each "{pid}", or appends the pid when there is none: with pid 42, "m-{pid}.log" becomes
// "m-42.log" and "m.log" becomes "m.log.42".
std::string migration_timing_log_path(std::string_view value, long pid) {
  static constexpr std::string_view kPlaceholder = "{pid}";
  const std::string pid_text = std::to_string(pid);
  std::string path;
  bool replaced = false;
  std::size_t at = 0;
  for (std::size_t found; (found = value.find(kPlaceholder, at)) != std::string_view::npos;) {
    path.append(value.substr(at, found - at)).append(pid_text);
    at = found + kPlaceholder.size();
    replaced = true;
  }
  path.append(value.substr(at));
  if (!replaced) path.append(".").append(pid_text);
  return path;
}

// Doubled braces are fmt's escape for literal ones. Nanoseconds are cut down to whole
// microseconds, so 1999 ns is logged as 1.
std::string migration_timing_line(const MigrationTiming& timing, std::int64_t unix_ms) {
  // The two texts go in as they are: the backend label is fixed and the
  // versions are digits and commas.
  return fmt::format(
      "{{\"unix_ms\":{},\"backend\":\"{}\",\"total_wall_us\":{},\"applied_count\":{},\"applied_versions\":\"{}\"}}\n",
      unix_ms, timing.backend, timing.elapsed.count() / 1000, timing.applied_count, timing.applied_versions);
}

void write_migration_timing_log(const MigrationTiming& timing) {
  const char* value = std::getenv("DASKOR_MIGRATION_TIMING_LOG");
  if (value == nullptr || !common::utf8::is_valid(value)) return;
  const std::string path = migration_timing_log_path(value, static_cast<long>(::getpid()));

  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A system clock set before 1970 is logged as 0, not as a negative time.
  const std::int64_t unix_ms =
      since_epoch.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  const std::string line = migration_timing_line(timing, unix_ms);

  // Shared by all calls in the process, so its threads append one at a time.
  static std::mutex log_mutex;
  std::lock_guard lock(log_mutex);
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace daskor::db
