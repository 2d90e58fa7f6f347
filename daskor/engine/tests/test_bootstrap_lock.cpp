// The bootstrap lock: where it lives, that it serialises holders, and that a
// file another user could control is refused rather than used.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "common/log.hpp"
#include "daskor/engine/bootstrap_lock.hpp"
#include "engine_test_support.hpp"

namespace bootstrap_lock_test {

using common::log::Level;
using daskor::engine::acquire_bootstrap_lock;
using daskor::engine::bootstrap_lock_path;
using daskor::engine::FileLock;
using daskor::engine::FileLockError;
using engine_test::ScopedEnv;
using engine_test::TempDir;

// True when another open file description can take the lock at once.
bool lockable_elsewhere(const std::filesystem::path& path) {
  // A flock lock belongs to the open file description, not to the process, so this fresh open
  // competes with a lock that the same test holds. Without O_CREAT a missing file stays missing
  // and counts as not lockable.
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  // LOCK_NB makes flock return at once; a blocking call would hang when the test itself holds the
  // lock. A successful probe holds the lock only until the close below.
  const bool taken = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return taken;
}

TEST(BootstrapLockPath, FollowsQuelmDataDir) {
  {
    ScopedEnv dir("QUELM_DATA_DIR", "/srv/quelm");
    EXPECT_EQ(bootstrap_lock_path(), "/srv/quelm/.daskor-bootstrap.lock");
  }
  {
    ScopedEnv dir("QUELM_DATA_DIR", std::nullopt);
    EXPECT_EQ(bootstrap_lock_path(), "/tmp/daskor-bootstrap.lock");
  }
  {
    // The byte 0xff never occurs in UTF-8, so this folder is passed over and the path falls back
    // to /tmp, just as when the variable is unset.
    ScopedEnv dir("QUELM_DATA_DIR", std::string("/srv/\xff"));
    EXPECT_EQ(bootstrap_lock_path(), "/tmp/daskor-bootstrap.lock");
  }
}

TEST(BootstrapLockAcquire, CreatesAnOwnerOnlyFileAndHoldsTheLock) {
  TempDir dir;
  // The folder "nested" does not exist yet, so the acquire has to create it before the file.
  const auto path = dir.path() / "nested" / "bootstrap.lock";
  common::log::ScopedCapture capture("debug");
  {
    auto lock = acquire_bootstrap_lock(path);
    ASSERT_TRUE(lock) << lock.error().message();
    EXPECT_TRUE(lock->held());
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask drops the file type bits, leaving the permissions to compare: read and write for
    // the owner, nothing for group or others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_FALSE(lockable_elsewhere(path));
    EXPECT_TRUE(capture.contains(Level::Debug, "daskor::ffi::python", "daskor: bootstrap flock acquired"));
  }
  EXPECT_TRUE(lockable_elsewhere(path)) << "closing releases the lock";
}

TEST(BootstrapLockAcquire, SecondHolderWaitsForTheFirst) {
  TempDir dir;
  const auto path = dir.path() / "bootstrap.lock";
  auto first = acquire_bootstrap_lock(path);
  ASSERT_TRUE(first);
  std::atomic<bool> second_held{false};
  // Both holders are in one process, and they still exclude each other because each acquire has
  // its own open file description. The flag outlives the thread's lock, which is released when the
  // lambda returns.
  std::thread second([&] {
    auto lock = acquire_bootstrap_lock(path);
    second_held = lock && lock->held();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(second_held.load());
  *first = FileLock();  // lets go of the first file
  // The join has to follow the release above, or it would wait for a thread that is itself waiting
  // for the first lock. It also guarantees that the flag is final when it is read next.
  second.join();
  EXPECT_TRUE(second_held.load());
}

TEST(BootstrapLockAcquire, SymbolicLinkAtThePathIsRefused) {
  TempDir dir;
  const auto target = dir.path() / "elsewhere";
  const auto path = dir.path() / "bootstrap.lock";
  // The link dangles on purpose: an open that followed it while creating files would make the
  // target, which the last check would then see.
  std::filesystem::create_symlink(target, path);
  auto lock = acquire_bootstrap_lock(path);
  ASSERT_FALSE(lock);
  EXPECT_TRUE(lock.error().is<FileLockError::Refused>());
  EXPECT_EQ(lock.error().message(), path.string() + " is a symbolic link; refusing to follow it");
  EXPECT_FALSE(std::filesystem::exists(target)) << "the link's target must not be created";
}

TEST(BootstrapLockAcquire, DirectoryAtThePathIsRefused) {
  TempDir dir;
  const auto path = dir.path() / "bootstrap.lock";
  std::filesystem::create_directory(path);
  auto lock = acquire_bootstrap_lock(path);
  ASSERT_FALSE(lock);
  EXPECT_TRUE(lock.error().is<FileLockError::Refused>());
  EXPECT_EQ(lock.error().message(), path.string() + " is not a regular file");
}

TEST(BootstrapLockAcquire, FileOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving the file to another user needs root";
  TempDir dir;
  const auto path = dir.path() / "bootstrap.lock";
  {
    auto made = acquire_bootstrap_lock(path);
    ASSERT_TRUE(made);
  }
  // The file was made by a normal acquire, so its type and mode are acceptable and the owner is
  // the one thing left to refuse.
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  auto lock = acquire_bootstrap_lock(path);
  ASSERT_FALSE(lock);
  EXPECT_TRUE(lock.error().is<FileLockError::Refused>());
  EXPECT_EQ(lock.error().message(), path.string() + " is owned by uid 65534, not by this process's uid 0; refusing to use it");
}

TEST(BootstrapLockAcquire, UncreatableDirectoryProceedsWithoutLock) {
  TempDir dir;
  const auto blocker = dir.path() / "file";
  // A regular file stands where a parent folder is needed, so creating the folder fails even for
  // root.
  engine_test::write_file(blocker.string(), {1});
  common::log::ScopedCapture capture("warn");
  auto lock = acquire_bootstrap_lock(blocker / "sub" / "bootstrap.lock");
  // The outcome is a success carrying a lock that is not held, so callers must ask held() rather
  // than rely on the result alone.
  ASSERT_TRUE(lock);
  EXPECT_FALSE(lock->held());
  EXPECT_FALSE(lock->file_open());
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "bootstrap lock dir creation failed — proceeding without advisory lock");
  EXPECT_EQ(*events[0].field("lock_path"), (blocker / "sub" / "bootstrap.lock").string());
  EXPECT_NE(events[0].field("error"), nullptr);
}

TEST(BootstrapLockAcquire, UnopenableFileProceedsWithoutLock) {
  if (::geteuid() == 0) GTEST_SKIP() << "root opens a read-only directory anyway";
  TempDir dir;
  const auto locked_dir = dir.path() / "ro";
  std::filesystem::create_directory(locked_dir);
  // Read and execute let the owner list and enter the folder but not create a file in it.
  std::filesystem::permissions(locked_dir, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  common::log::ScopedCapture capture("warn");
  auto lock = acquire_bootstrap_lock(locked_dir / "bootstrap.lock");
  // The permissions are restored before the first assertion, since a failed ASSERT returns at once
  // and would leave the folder read-only.
  std::filesystem::permissions(locked_dir, std::filesystem::perms::owner_all);
  ASSERT_TRUE(lock);
  EXPECT_FALSE(lock->held());
  EXPECT_TRUE(capture.contains(Level::Warn, "daskor::ffi::python",
                               "bootstrap lock file open failed — proceeding without advisory lock"));
}

TEST(FileLockAcquire, MissingFolderIsNotCreatedUnlessAsked) {
  TempDir dir;
  auto lock = FileLock::acquire(dir.path() / "missing" / "x.lock");
  ASSERT_FALSE(lock);
  EXPECT_TRUE(lock.error().is<FileLockError::OpenFailed>());
  EXPECT_EQ(lock.error().message(), "No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

}  // namespace bootstrap_lock_test
