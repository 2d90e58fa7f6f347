/*
 * Chooses the path of a bootstrap lock file and takes the lock there, going on without one where
 * the machine cannot provide it. A directory that cannot be made, a file that cannot be opened or
 * a platform without flock is logged as a warning and still gives a value; other failures reach
 * the caller as errors. A successful result alone therefore does not prove that the lock is held.
 */
#include "daskor/engine/bootstrap_lock.hpp"

#include <cstdlib>

#include "common/log.hpp"
#include "common/utf8.hpp"

namespace daskor::engine {

namespace {
constexpr std::string_view kBootstrapLogTarget = "daskor::ffi::python";
}  // namespace

std::filesystem::path bootstrap_lock_path() {
  const char* dir = std::getenv("QUELM_DATA_DIR");
  // An unset variable, or one that is not valid UTF-8, falls to the fixed path below.
  if (dir != nullptr && common::utf8::is_valid(dir)) return std::filesystem::path(dir) / ".daskor-bootstrap.lock";
  return "/tmp/daskor-bootstrap.lock";
}

common::Result<FileLock, FileLockError> acquire_bootstrap_lock(const std::filesystem::path& path) {
  const std::string lock_path = path.string();
  auto lock = FileLock::acquire(path, {.create_parent = true});
  if (!lock) {
    const auto& error = lock.error();
    if (error.is<FileLockError::DirectoryUnavailable>()) {
      VLOG_WARN(kBootstrapLogTarget, {{"lock_path", lock_path}, {"error", error.message()}},
                "bootstrap lock dir creation failed — proceeding without advisory lock");
      return FileLock();
    }
    if (error.is<FileLockError::OpenFailed>()) {
      VLOG_WARN(kBootstrapLogTarget, {{"lock_path", lock_path}, {"error", error.message()}},
                "bootstrap lock file open failed — proceeding without advisory lock");
      return FileLock();
    }
    // Failures other than the two above stop the caller.
    return common::make_unexpected(error);
  }
  if (!lock->held()) {
    VLOG_WARN(kBootstrapLogTarget, {{"lock_path", lock_path}, {"os_error", lock->unsupported_error()}},
              "bootstrap flock unsupported on this platform — proceeding without advisory lock");
    return std::move(*lock);
  }
  VLOG_DEBUG(kBootstrapLogTarget, {{"lock_path", lock_path}}, "daskor: bootstrap flock acquired");
  return std::move(*lock);
}

}  // namespace daskor::engine
