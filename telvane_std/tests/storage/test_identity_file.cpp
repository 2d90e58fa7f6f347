/*
 * Saves and loads identities as 64-byte private key files and checks both the returned result and
 * what is on disk. A load has three outcomes: an error, success with nothing in it because no file
 * exists, and success with an identity, which is why the tests unwrap it twice. The fixture gives
 * each test its own folder, so no file carries over from one to the next.
 */
#include <gtest/gtest.h>

#include "common/log.hpp"
#include "telvane_std/storage/identity_file.hpp"
#include "telvane_std/storage/write_atomic.hpp"
#include "temp_folder.hpp"

namespace identity_file_test {

namespace fs = std::filesystem;
using namespace telvane_std::storage;
using telvane_core::identity::Identity;
using telvane_std::testing::read_bytes;
using telvane_std::testing::TempFolder;
using telvane_std::testing::write_bytes;
using Bytes = std::vector<std::uint8_t>;

// The key depends on fill alone, so a test can build the same identity again and compare hashes.
// EXPECT_TRUE does not stop the function, so fill must give a key that from_private_key accepts
// before the result is dereferenced.
Identity identity_from(std::uint8_t fill) {
  const Bytes key(64, fill);
  auto identity = Identity::from_private_key(key);
  EXPECT_TRUE(identity.has_value());
  return std::move(*identity);
}

class IdentityFileTest : public ::testing::Test {
 protected:
  TempFolder folder;
  // Must stay below folder: members are initialised in declaration order and this one reads
  // folder.path().
  fs::path path = folder.path() / "transport_identity";
};

TEST_F(IdentityFileTest, SavedIdentityLoadsBack) {
  const Identity identity = identity_from(0x21);
  ASSERT_TRUE(save_identity_file(path, identity).has_value());
  EXPECT_EQ(read_bytes(path), Bytes(64, 0x21));
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(temporary_path(path)));

  auto loaded = load_identity_file(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ((*loaded)->hash(), identity.hash());
  EXPECT_EQ((*loaded)->public_key_bytes(), identity.public_key_bytes());

  // Saving another identity replaces the first.
  ASSERT_TRUE(save_identity_file(path, identity_from(0x22)).has_value());
  EXPECT_EQ((*load_identity_file(path))->hash(), identity_from(0x22).hash());
}

TEST_F(IdentityFileTest, NoFileIsNoIdentity) {
  auto loaded = load_identity_file(path);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_FALSE(loaded->has_value());
}

TEST_F(IdentityFileTest, FilesOfOtherSizesAreRefusedAndKept) {
  // An empty file counts as a wrong size, not as a missing identity; 63 and 65 lie just either
  // side of the accepted 64.
  for (const std::size_t size : {0, 63, 65, 4096}) {
    const Bytes content(size, 0x5A);
    write_bytes(path, content);
    auto loaded = load_identity_file(path);
    ASSERT_FALSE(loaded.has_value()) << size;
    EXPECT_EQ(loaded.error().message(),
              fmt::format("storage error: transport_identity has wrong size: {} (expected 64)", size));
    EXPECT_EQ(read_bytes(path), content) << "the file is left for its owner to look at";
  }
}

TEST_F(IdentityFileTest, UnreadablePathIsAnOperatingSystemError) {
  fs::create_directories(path);
  auto loaded = load_identity_file(path);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().message(), "I/O error: Is a directory");

  // /dev/zero never reaches an end of file, so the type has to be checked before reading. The
  // error carries the link's own name, not that of its target.
  const fs::path device = folder.path() / "device_identity";
  fs::create_symlink("/dev/zero", device);
  auto from_device = load_identity_file(device);
  ASSERT_FALSE(from_device.has_value());
  EXPECT_EQ(from_device.error().message(), "storage error: device_identity is not a regular file");
}

TEST_F(IdentityFileTest, PublicOnlyIdentityIsNotSaved) {
  const Identity identity = identity_from(0x21);
  auto public_only = Identity::from_public_key(identity.public_key_bytes());
  ASSERT_TRUE(public_only.has_value());
  auto saved = save_identity_file(path, *public_only);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().message(), "I/O error: NoPrivateKey");
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(temporary_path(path)));
}

TEST_F(IdentityFileTest, FileOpenToOthersLoadsWithAWarning) {
  write_bytes(path, Bytes(64, 0x21));
  fs::permissions(path,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  // The capture has to exist before the load, since it is the load that logs the warning.
  common::log::ScopedCapture capture("warn");
  auto loaded = load_identity_file(path);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_TRUE(loaded->has_value());
  EXPECT_TRUE(capture.contains(common::log::Level::Warn, "telvane_std::storage", "open to other users (mode 0644)"));
}

}  // namespace identity_file_test
