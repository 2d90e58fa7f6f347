/*
 * Writes files through write_atomic and checks the content, the permission bits and what is left
 * beside the target. Data goes to the path given by temporary_path first and is then renamed over
 * the target, so the tests prepare obstacles at either path and see which step fails or copes.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "telvane_std/storage/write_atomic.hpp"
#include "temp_folder.hpp"

namespace write_atomic_test {

namespace fs = std::filesystem;
using namespace telvane_std::storage;
using telvane_std::testing::read_bytes;
using telvane_std::testing::TempFolder;
using telvane_std::testing::write_bytes;
using Bytes = std::vector<std::uint8_t>;

// Uses symlink_status so that a link would report its own bits and not those of the file it points
// to.
fs::perms mode_of(const fs::path& path) { return fs::symlink_status(path).permissions() & fs::perms::all; }

constexpr fs::perms kOwnerOnly = fs::perms::owner_read | fs::perms::owner_write;

TEST(WriteAtomic, TemporaryName) {
  EXPECT_EQ(temporary_path("/s/known_destinations"), fs::path("/s/known_destinations.tmp"));
  // An existing extension is replaced, not extended: state.json becomes state.tmp, while a name
  // without one just gains .tmp.
  EXPECT_EQ(temporary_path("/s/state.json"), fs::path("/s/state.tmp"));
  EXPECT_EQ(temporary_path("/s/ratchets/00ff"), fs::path("/s/ratchets/00ff.tmp"));
}

TEST(WriteAtomic, ReplacesTheTargetWhole) {
  TempFolder folder;
  const fs::path target = folder.path() / "packet_hashlist";
  ASSERT_TRUE(write_atomic(target, Bytes{1, 2, 3}).has_value());
  EXPECT_EQ(read_bytes(target), (Bytes{1, 2, 3}));
  ASSERT_TRUE(write_atomic(target, Bytes{9}).has_value());
  EXPECT_EQ(read_bytes(target), (Bytes{9}));
  // Empty data is a valid write: it leaves an empty file and does not remove the target.
  ASSERT_TRUE(write_atomic(target, Bytes{}).has_value());
  EXPECT_TRUE(read_bytes(target).empty());
  EXPECT_FALSE(fs::exists(temporary_path(target)));
}

TEST(WriteAtomic, PermissionBits) {
  TempFolder folder;
  // The mask belongs to the whole process. Fixing it at 022 makes the shared file 0644 whatever
  // the environment uses. The results are kept and asserted only after the old mask is back,
  // because a failing ASSERT returns at once and would leave 022 set for later tests.
  const mode_t previous = ::umask(022);
  const fs::path secret = folder.path() / "transport_identity";
  const fs::path shared = folder.path() / "known_destinations";
  // A stale temporary file with wider bits is not reused.
  write_bytes(temporary_path(secret), Bytes{7, 7, 7, 7});
  fs::permissions(temporary_path(secret), fs::perms::all);
  const auto written_secret = write_atomic(secret, Bytes(64, 1), FileAccess::OwnerOnly);
  const auto written_shared = write_atomic(shared, Bytes{1}, FileAccess::Shared);
  ::umask(previous);
  ASSERT_TRUE(written_secret.has_value());
  ASSERT_TRUE(written_shared.has_value());
  EXPECT_EQ(mode_of(secret), kOwnerOnly);
  EXPECT_EQ(read_bytes(secret), Bytes(64, 1));
  EXPECT_EQ(mode_of(shared), kOwnerOnly | fs::perms::group_read | fs::perms::others_read);
}

TEST(WriteAtomic, LinkAtTheTemporaryPathIsNotFollowed) {
  TempFolder folder;
  const fs::path victim = folder.path() / "victim";
  write_bytes(victim, Bytes{5});
  const fs::path target = folder.path() / "ratchetkey";
  // Were the link followed, the 6 would land in victim, and the rename would then put the link
  // itself in the target's place.
  fs::create_symlink(victim, temporary_path(target));
  ASSERT_TRUE(write_atomic(target, Bytes{6}).has_value());
  EXPECT_EQ(read_bytes(victim), (Bytes{5}));
  EXPECT_EQ(read_bytes(target), (Bytes{6}));
  EXPECT_FALSE(fs::is_symlink(target));
}

TEST(WriteAtomic, FailuresNameTheStep) {
  TempFolder folder;
  // The parent folder is not created on the way, so the first step fails.
  auto missing = write_atomic(folder.path() / "absent" / "file", Bytes{1});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "storage error: Failed to write temp file: No such file or directory");

  // A folder in the target's place cannot be renamed over: the temporary file
  // stays and the target is unchanged.
  const fs::path target = folder.path() / "busy";
  fs::create_directories(target / "inside");
  auto blocked = write_atomic(target, Bytes{1});
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().message(), "storage error: Failed to rename temp file: Is a directory");
  EXPECT_EQ(read_bytes(temporary_path(target)), (Bytes{1}));
  EXPECT_TRUE(fs::is_directory(target / "inside"));
}

}  // namespace write_atomic_test
