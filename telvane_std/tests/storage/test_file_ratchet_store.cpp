/*
 * Runs a file-backed ratchet store against a real temporary folder and checks what ends up on disk
 * as well as what comes back. Received ratchets go to "ratchets" and a destination's own keys to
 * "ratchetkeys", one file per destination, named by the hash in hex. Each test gets a new folder
 * and store, then either saves through the store or plants raw files and loads them. The loader's
 * choices are the main subject: accept the file, delete it as damaged, or leave it alone because
 * its name, type or mode puts it out of reach.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include "common/log.hpp"
#include "telvane_std/msgpack/value.hpp"
#include "telvane_std/storage/file_ratchet_store.hpp"
#include "telvane_std/storage/write_atomic.hpp"
#include "temp_folder.hpp"

namespace file_ratchet_store_test {

namespace fs = std::filesystem;
using namespace telvane_std::storage;
using telvane_std::testing::read_bytes;
using telvane_std::testing::TempFolder;
using telvane_std::testing::write_bytes;
using Bytes = std::vector<std::uint8_t>;
namespace mp = telvane_std::msgpack;

// The bytes count up from 0, so a swapped or dropped byte would show in the file name, whose 32
// lower-case hex digits are kHashName.
const DestinationHash kHash(std::array<std::uint8_t, 16>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
constexpr const char* kHashName = "000102030405060708090a0b0c0d0e0f";

RatchetPublicKey ratchet_of(std::uint8_t fill) {
  RatchetPublicKey r{};
  r.fill(fill);
  return r;
}

// The store is built from folder.path(), so folder has to stay declared before it.
class FileRatchetStoreTest : public ::testing::Test {
 protected:
  TempFolder folder;
  FileRatchetStore store{folder.path()};

  fs::path ratchet_path(const std::string& name) const { return folder.path() / "ratchets" / name; }
};

// Pins the file byte for byte: 1 map header, 8 for the key "ratchet", 2 + 32 for the binary value,
// 9 for the key "received" and 1 + 8 for a float64, which makes 61.
TEST_F(FileRatchetStoreTest, SavedRatchetFileLayout) {
  ASSERT_TRUE(store.save_ratchet(kHash, ratchet_of(0xAB), 1700000000.25).has_value());
  const Bytes bytes = read_bytes(ratchet_path(kHashName));
  ASSERT_EQ(bytes.size(), 61u);
  Bytes expected = {0x82, 0xA7, 'r', 'a', 't', 'c', 'h', 'e', 't', 0xC4, 0x20};
  expected.insert(expected.end(), 32, 0xAB);
  expected.insert(expected.end(), {0xA8, 'r', 'e', 'c', 'e', 'i', 'v', 'e', 'd', 0xCB});
  // 1700000000.25 as a big-endian double. The quarter second is the 0x10 byte; a store that cut
  // the time to whole seconds would write 0x00 there.
  expected.insert(expected.end(), {0x41, 0xD9, 0x54, 0xFC, 0x40, 0x10, 0x00, 0x00});
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(fs::status(ratchet_path(kHashName)).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  auto loaded = store.load_ratchets();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, (std::vector<StoredRatchet>{{kHash, ratchet_of(0xAB), 1700000000.25}}));

  // Saving again replaces the file; removing deletes it.
  ASSERT_TRUE(store.save_ratchet(kHash, ratchet_of(0x01), 5.0).has_value());
  // The value comes from the second save, so an existing file does not block a newer ratchet for
  // the same destination.
  EXPECT_EQ(store.load_ratchets()->at(0).ratchet, ratchet_of(0x01));
  store.remove_ratchet(kHash);
  EXPECT_FALSE(fs::exists(ratchet_path(kHashName)));
  store.remove_ratchet(kHash);  // nothing there: no effect
  EXPECT_TRUE(store.load_ratchets()->empty());
}

// A folder that does not exist yet counts as empty and not as an error, and loading does not
// create it.
TEST_F(FileRatchetStoreTest, MissingFoldersLoadEmpty) {
  EXPECT_TRUE(store.load_ratchets()->empty());
  EXPECT_TRUE(store.load_ratchet_keys()->empty());
  EXPECT_FALSE(fs::exists(folder.path() / "ratchets"));
}

// Unlike a missing folder, a path that exists but cannot be listed has to surface as an error, or
// a broken store would look like an empty one. The message names the folder concerned.
TEST_F(FileRatchetStoreTest, UnlistableFolderIsAnError) {
  write_bytes(folder.path() / "ratchets", Bytes{1});  // a file where the folder should be
  write_bytes(folder.path() / "ratchetkeys", Bytes{1});
  auto ratchets = store.load_ratchets();
  ASSERT_FALSE(ratchets.has_value());
  EXPECT_EQ(ratchets.error().message(), "storage error: ratchets dir: Not a directory");
  auto keys = store.load_ratchet_keys();
  ASSERT_FALSE(keys.has_value());
  EXPECT_EQ(keys.error().message(), "storage error: ratchetkeys dir: Not a directory");
  // Nor can anything be saved there.
  auto saved = store.save_ratchet(kHash, ratchet_of(1), 1.0);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().message(), "storage error: Failed to write temp file: Not a directory");
}

TEST_F(FileRatchetStoreTest, LenientReader) {
  // The map is encoded pair by pair in the order given, duplicates included, which the order and
  // duplicate cases rely on.
  const auto file_of = [](mp::Map map) { return mp::encode(mp::Value(std::move(map))); };
  const Bytes key(32, 0x11);
  const std::string key_text(32, '\x11');
  struct Case {
    const char* name;
    Bytes content;
    double received;
  };
  // Either field order, a ratchet stored as text, and integer or float32 times are accepted. In
  // the duplicate case the first ratchet has 31 bytes, which would be invalid alone, so length may
  // only be judged on the pair that wins.
  const Case cases[] = {
      {"received first", file_of({{std::string("received"), 7.5}, {std::string("ratchet"), mp::Binary{key}}}), 7.5},
      {"ratchet as a string", file_of({{std::string("ratchet"), key_text}, {std::string("received"), 2.0}}), 2.0},
      {"integer time",
       file_of({{std::string("ratchet"), mp::Binary{key}}, {std::string("received"), std::uint64_t{9}}}), 9.0},
      {"negative time",
       file_of({{std::string("ratchet"), mp::Binary{key}}, {std::string("received"), std::int64_t{-3}}}), -3.0},
      {"float32 time", file_of({{std::string("ratchet"), mp::Binary{key}}, {std::string("received"), 0.5f}}), 0.5},
      {"extra key, later duplicate wins",
       file_of({{std::string("ratchet"), mp::Binary{Bytes(31, 0)}},
                {std::string("extra"), mp::Array{}},
                {std::string("ratchet"), mp::Binary{key}},
                {std::string("received"), 1.0}}),
       1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the same file, so exactly one entry is expected every time.
    write_bytes(ratchet_path(kHashName), c.content);
    auto loaded = store.load_ratchets();
    ASSERT_TRUE(loaded.has_value());
    ASSERT_EQ(loaded->size(), 1u);
    EXPECT_EQ(loaded->at(0).ratchet, ratchet_of(0x11));
    EXPECT_EQ(loaded->at(0).received, c.received);
  }
  // Upper-case digits name the same destination.
  fs::remove(ratchet_path(kHashName));
  // The lower-case file has to go first; with both present, two files would name one destination
  // and at(0) could be either.
  write_bytes(ratchet_path("000102030405060708090A0B0C0D0E0F"),
              file_of({{std::string("ratchet"), mp::Binary{key}}, {std::string("received"), 1.0}}));
  EXPECT_EQ(store.load_ratchets()->at(0).destination, kHash);
}

// Bad content under a valid name is deleted while the load itself still succeeds; an entry whose
// name is not a hash is not the store's to delete.
TEST_F(FileRatchetStoreTest, InvalidContentIsDeletedStrayNamesAreKept) {
  const auto file_of = [](mp::Map map) { return mp::encode(mp::Value(std::move(map))); };
  const mp::Value good_ratchet = mp::Binary{Bytes(32, 1)};
  struct Case {
    const char* name;
    Bytes content;
  };
  // Both fields are required, and one key that is not valid text spoils a file whose two fields
  // are fine, whereas an unknown text key is tolerated by the lenient reader. 0xC1 is a byte
  // MessagePack never uses.
  const Case invalid[] = {
      {"31-byte ratchet",
       file_of({{std::string("ratchet"), mp::Binary{Bytes(31, 1)}}, {std::string("received"), 1.0}})},
      {"no received", file_of({{std::string("ratchet"), good_ratchet}})},
      {"integer key",
       file_of({{std::string("ratchet"), good_ratchet}, {std::string("received"), 1.0}, {std::uint64_t{1}, true}})},
      {"key not UTF-8",
       file_of({{std::string("ratchet"), good_ratchet}, {std::string("received"), 1.0}, {std::string("\xff"), true}})},
      {"time as text", file_of({{std::string("ratchet"), good_ratchet}, {std::string("received"), std::string("1")}})},
      {"not a map", mp::encode(mp::Array{})},
      {"not MessagePack", Bytes{0xC1, 0x00}},
      {"empty", Bytes{}},
      {"too large", Bytes(100 * 1024, 0xC0)},
  };
  for (const Case& c : invalid) {
    SCOPED_TRACE(c.name);
    write_bytes(ratchet_path(kHashName), c.content);
    auto loaded = store.load_ratchets();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_TRUE(loaded->empty());
    EXPECT_FALSE(fs::exists(ratchet_path(kHashName)));
  }

  // The content is valid, so only the name can be the reason these files are skipped.
  const Bytes valid = file_of({{std::string("ratchet"), good_ratchet}, {std::string("received"), 1.0}});
  // In turn: 30 digits, 34 digits, a 'g' that is not hex, and two suffixes after a full hash.
  const char* stray[] = {"000102030405060708090a0b0c0d0e", "000102030405060708090a0b0c0d0e0f10",
                         "000102030405060708090a0b0c0d0e0g", "000102030405060708090a0b0c0d0e0f.tmp",
                         "000102030405060708090a0b0c0d0e0f.out"};
  for (const char* name : stray) write_bytes(ratchet_path(name), valid);
  // Here the name fits but the entry is a directory, so the type has to be checked too.
  fs::create_directories(ratchet_path("ffffffffffffffffffffffffffffffff"));
  auto loaded = store.load_ratchets();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_TRUE(loaded->empty());
  for (const char* name : stray) EXPECT_TRUE(fs::exists(ratchet_path(name))) << name;
  EXPECT_TRUE(fs::is_directory(ratchet_path("ffffffffffffffffffffffffffffffff")));
}

TEST_F(FileRatchetStoreTest, PipeIsNeitherReadNorRemoved) {
  // A pipe under a ratchet's name must neither block the loader nor be taken
  // for a damaged file.
  fs::create_directories(folder.path() / "ratchets");
  // Opening a pipe for reading waits until a writer opens it, and none ever does here.
  ASSERT_EQ(::mkfifo(ratchet_path(kHashName).c_str(), 0600), 0) << std::strerror(errno);
  EXPECT_TRUE(store.load_ratchets()->empty());
  EXPECT_TRUE(fs::is_fifo(ratchet_path(kHashName)));
}

// Failing to read is not the same as being damaged: the content is valid and may be readable
// later. Deleting depends on the folder's mode and not the file's, so the file survives only
// because the loader leaves it.
TEST_F(FileRatchetStoreTest, UnreadableFileIsKept) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
  ASSERT_TRUE(store.save_ratchet(kHash, ratchet_of(1), 1.0).has_value());
  fs::permissions(ratchet_path(kHashName), fs::perms::none);
  EXPECT_TRUE(store.load_ratchets()->empty());
  EXPECT_TRUE(fs::exists(ratchet_path(kHashName)));
}

TEST_F(FileRatchetStoreTest, OwnRatchetKeys) {
  // The header promises two pairs but only three values follow, so the blob is not complete
  // MessagePack. It must still come back unchanged, as the store does not interpret own keys.
  const Bytes blob = {0x82, 0x01, 0x02, 0x03};
  ASSERT_TRUE(store.save_ratchet_keys(kHash, blob).has_value());
  const fs::path path = folder.path() / "ratchetkeys" / kHashName;
  EXPECT_EQ(read_bytes(path), blob);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  const fs::path empty_path = folder.path() / "ratchetkeys" / "ff000000000000000000000000000000";
  write_bytes(empty_path, Bytes{});
  // The remaining 15 bytes are zero, matching the file name "ee" followed by 30 zeros.
  const DestinationHash one_byte_hash(std::array<std::uint8_t, 16>{0xEE});
  write_bytes(folder.path() / "ratchetkeys" / "ee000000000000000000000000000000", Bytes{0x42});
  write_bytes(folder.path() / "ratchetkeys" / "not-a-hash", Bytes{0x42});

  auto loaded = store.load_ratchet_keys();
  ASSERT_TRUE(loaded.has_value());
  // Directory listing order is unspecified, so the result is sorted before it is compared.
  std::sort(loaded->begin(), loaded->end(),
            [](const StoredRatchetKeys& a, const StoredRatchetKeys& b) { return a.destination < b.destination; });
  EXPECT_EQ(*loaded, (std::vector<StoredRatchetKeys>{{kHash, blob}, {one_byte_hash, {0x42}}}));
  EXPECT_FALSE(fs::exists(empty_path)) << "an empty own-keys file is dropped";
  EXPECT_TRUE(fs::exists(folder.path() / "ratchetkeys" / "not-a-hash"));
}

}  // namespace file_ratchet_store_test
