// The file-backed node store: its files written owner-only, flushed and read
// back; lenient records and strict file shapes; the packet-hash generations;
// ratchets written at once and expired with their files; and a node that
// gets its destination's ratchet keys back after a restart.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "common/log.hpp"
#include "telvane_core/types.hpp"
#include "telvane_std/msgpack/value.hpp"
#include "telvane_std/node/clocks.hpp"
#include "telvane_std/node/file_node.hpp"
#include "telvane_std/storage/file_storage.hpp"
#include "telvane_std/system_clock.hpp"
#include "temp_folder.hpp"

namespace test_file_storage {

using telvane_core::DestinationHash;
using telvane_core::Hash32;
using telvane_core::identity::Identity;
using telvane_std::storage::FileStorage;
using telvane_std::storage::KnownDestinationRecord;
using telvane_std::testing::TempFolder;
namespace msgpack = telvane_std::msgpack;

// A repeatable byte source: each byte is the previous one times 167 plus 13, modulo 256. Seed 1
// gives 180, then 121. The state carries on from one fill to the next, and the seed itself is not
// output.
class CountingRandom final : public telvane_core::RandomSource {
 public:
  explicit CountingRandom(std::uint8_t seed) : next_(seed) {}
  void fill(std::span<std::uint8_t> out) override {
    // The product is computed as int; storing it in next_ keeps the low 8 bits, and that is the
    // value the next step starts from.
    for (auto& byte : out) byte = static_cast<std::uint8_t>(next_ = next_ * 167 + 13);
  }

 private:
  std::uint8_t next_;
};

// Only the first byte varies, so hash_of(5) has the hex name "05" followed by 30 zeros.
DestinationHash hash_of(std::uint8_t first) {
  std::array<std::uint8_t, 16> bytes{};
  bytes[0] = first;
  return DestinationHash(bytes);
}

// Puts n in the first four bytes, lowest byte first, so different numbers give different hashes:
// 258 starts 02 01 00 00. The fixed last byte keeps packet_hash(0) from being all zeros.
Hash32 packet_hash(std::uint32_t n) {
  Hash32 hash{};
  for (int i = 0; i < 4; ++i) hash[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
  hash[31] = 0xAB;
  return hash;
}

// Masks out the file type bits. If stat fails, the expectation is recorded and the zeroed struct
// yields 0, which cannot match 0600.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

TEST(FileStorage, NodeClockIsTheWallClock) {
  // Read before the node's clock, so that clock must show the same millisecond or a later one.
  const auto wall =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const std::uint64_t now = telvane_std::SystemClock().now_ms();
  EXPECT_LE(static_cast<std::uint64_t>(wall), now);
  // The subtraction is unsigned: a clock that was behind would wrap to a huge number and fail here
  // as well.
  EXPECT_LT(now - static_cast<std::uint64_t>(wall), 60'000u);
}

// Both missing levels of the path are created, but a plain file in the folder's place is refused.
TEST(FileStorage, OpenCreatesTheFolderAndRefusesAFile) {
  TempFolder temp;
  const auto nested = temp.path() / "a" / "b";
  ASSERT_TRUE(FileStorage::open(nested));
  EXPECT_TRUE(std::filesystem::is_directory(nested));
  telvane_std::testing::write_bytes(temp.path() / "plain", std::vector<std::uint8_t>{1});
  auto refused = FileStorage::open(temp.path() / "plain");
  ASSERT_FALSE(refused);
  // Only the start of the message is fixed; what follows it is left open.
  EXPECT_NE(refused.error().message().find("storage error: Failed to create storage dir: "), std::string::npos);
}

// Closes one storage and opens another on the same folder, so whatever the second one knows must
// have come from the files.
TEST(FileStorage, FlushWritesOwnerOnlyFilesThatReopenWithTheSameState) {
  TempFolder temp;
  CountingRandom random(1);
  const Identity first = Identity::generate(random);
  const Identity second = Identity::generate(random);
  {
    auto storage = FileStorage::open(temp.path());
    ASSERT_TRUE(storage);
    {
      // The skip is logged at debug level, so the capture has to be opened at that level. With
      // nothing changed since opening, flush writes no file at all.
      common::log::ScopedCapture capture("debug");
      storage->flush();
      EXPECT_TRUE(capture.contains(common::log::Level::Debug, "telvane_std::storage", "Flush skipped"));
    }
    EXPECT_FALSE(std::filesystem::exists(temp.path() / "known_destinations"));
    storage->remember_destination(hash_of(1), first);
    storage->remember_destination(hash_of(2), second);
    for (std::uint32_t i = 0; i < 3; ++i) storage->add_packet_hash(packet_hash(i));
    storage->flush();
  }
  EXPECT_EQ(mode_of(temp.path() / "known_destinations"), 0600u);
  EXPECT_EQ(mode_of(temp.path() / "packet_hashlist"), 0600u);
  // No temporary file may be left beside the finished one.
  EXPECT_FALSE(std::filesystem::exists(temp.path() / "known_destinations.tmp"));

  auto reopened = FileStorage::open(temp.path());
  ASSERT_TRUE(reopened);
  ASSERT_NE(reopened->known_destination(hash_of(1)), nullptr);
  EXPECT_EQ(reopened->known_destination(hash_of(1))->hash(), first.hash());
  EXPECT_EQ(reopened->known_destination(hash_of(2))->hash(), second.hash());
  for (std::uint32_t i = 0; i < 3; ++i) EXPECT_TRUE(reopened->has_packet_hash(packet_hash(i)));
  // A hash that was never added must be unknown, or a lookup that always said yes would pass the
  // loop above.
  EXPECT_FALSE(reopened->has_packet_hash(packet_hash(9)));
  // remember_destination was given neither a time nor a packet hash. The store supplies the time
  // itself and fills the packet hash with 32 zeros.
  const KnownDestinationRecord& record = reopened->persisted_known_destinations().at(hash_of(1));
  EXPECT_GT(record.timestamp, 1.6e9);
  EXPECT_EQ(record.packet_hash, std::vector<std::uint8_t>(32, 0));
  EXPECT_EQ(record.public_key, first.public_key_bytes());
}

// A record that does not fit is dropped by itself and the rest of the map still loads; only a file
// whose top level is not a map fails as a whole.
TEST(FileStorage, RecordsThatDoNotFitAreSkipped) {
  CountingRandom random(2);
  const auto key = Identity::generate(random).public_key_bytes();
  auto entry = [&](std::vector<std::uint8_t> hash, msgpack::Array fields) {
    return msgpack::MapEntry{msgpack::Binary{std::move(hash)}, std::move(fields)};
  };
  // Builds a record's four fields. key_size cuts the real 64-byte key short and must not exceed
  // its length.
  auto fields = [&](msgpack::Value packet, std::size_t key_size) {
    return msgpack::Array{
        1.5, std::move(packet),
        msgpack::Binary{std::vector<std::uint8_t>(key.begin(), key.begin() + static_cast<long>(key_size))},
        msgpack::Nil{}};
  };
  const std::vector<std::uint8_t> good(16, 1);
  msgpack::Map map;
  map.push_back(entry(std::vector<std::uint8_t>(15, 2), fields(msgpack::Nil{}, 64)));  // short hash
  map.push_back(entry(std::vector<std::uint8_t>(16, 3), fields(msgpack::Nil{}, 63)));  // short key
  // This record has three fields instead of four, and nil where the key belongs.
  map.push_back(entry(std::vector<std::uint8_t>(16, 4), msgpack::Array{1.0, msgpack::Nil{}, msgpack::Nil{}}));
  map.push_back(entry(good, fields(msgpack::Binary{{9, 9}}, 64)));
  map.push_back(entry(good, fields(msgpack::Nil{}, 64)));  // the later pair wins
  auto records = telvane_std::storage::decode_known_destinations(msgpack::encode(msgpack::Value(map)));
  ASSERT_TRUE(records);
  // Of five pairs, three are dropped and the last two share a hash, which leaves one record.
  ASSERT_EQ(records->size(), 1u);
  const auto& only = records->begin()->second;
  // A nil packet hash is read as 32 zeros.
  EXPECT_EQ(only.packet_hash, std::vector<std::uint8_t>(32, 0));
  EXPECT_DOUBLE_EQ(only.timestamp, 1.5);

  auto array = telvane_std::storage::decode_known_destinations(msgpack::encode(msgpack::Value(msgpack::Array{})));
  ASSERT_FALSE(array);
  EXPECT_EQ(array.error().message(), "serialization error: known_destinations: expected map");
}

// A file that cannot be decoded costs its contents but does not stop the storage from opening; the
// failure is only logged as a warning.
TEST(FileStorage, UndecodableFileIsReplacedByTheNextFlush) {
  TempFolder temp;
  telvane_std::testing::write_bytes(temp.path() / "known_destinations",
                                    msgpack::encode(msgpack::Value(msgpack::Array{})));
  // The file is loaded inside open, so the capture has to exist before that call.
  common::log::ScopedCapture capture("warn");
  auto storage = FileStorage::open(temp.path());
  ASSERT_TRUE(storage);
  EXPECT_TRUE(
      capture.contains(common::log::Level::Warn, "telvane_std::storage",
                       "Failed to load known_destinations: serialization error: known_destinations: expected map"));
  CountingRandom random(3);
  storage->remember_destination(hash_of(7), Identity::generate(random));
  storage->flush();
  auto records = telvane_std::storage::decode_known_destinations(
      telvane_std::testing::read_bytes(temp.path() / "known_destinations"));
  ASSERT_TRUE(records);
  // Just the new destination is there: flush wrote a fresh map in place of the array.
  EXPECT_EQ(records->size(), 1u);
  EXPECT_TRUE(records->contains(hash_of(7)));
}

// Each generation takes hashes until it holds more than half the capacity, then becomes the
// previous one and pushes out the one before. With a capacity of 10, adding 0 to 4 rotates
// nothing, adding 5 moves all six to the previous generation, and adding 6 to 11 rotates again and
// forgets 0 to 5.
TEST(FileStorage, PacketHashesRotateInTwoGenerations) {
  TempFolder temp;
  auto storage = FileStorage::open(temp.path());
  ASSERT_TRUE(storage);
  const std::uint32_t half = FileStorage::kPacketHashCapacity / 2;
  for (std::uint32_t i = 0; i < half; ++i) storage->add_packet_hash(packet_hash(i));
  // Exactly half is still within the limit; it takes one more hash to rotate.
  EXPECT_EQ(storage->previous_packet_hashes(), 0u);
  storage->add_packet_hash(packet_hash(half));  // rotates
  EXPECT_EQ(storage->current_packet_hashes(), 0u);
  // The hash that caused the rotation moved along with the others, so it must be found although
  // the current generation is empty.
  EXPECT_TRUE(storage->has_packet_hash(packet_hash(half)));
  EXPECT_TRUE(storage->has_packet_hash(packet_hash(0)));
  // Adds half + 1 hashes, just enough for the second rotation.
  for (std::uint32_t i = half + 1; i <= 2 * half + 1; ++i) storage->add_packet_hash(packet_hash(i));  // rotates again
  EXPECT_FALSE(storage->has_packet_hash(packet_hash(0)));
  EXPECT_TRUE(storage->has_packet_hash(packet_hash(2 * half)));
}

// The tables change while a packet is handled; the files only when the
// driver writes the persist items the node reported.
TEST(FileStorage, RatchetFilesFollowThePersistItemsWritten) {
  namespace persist = telvane_core::storage::persist;
  using telvane_core::storage::PersistItem;
  TempFolder temp;
  const std::uint64_t received = 1'700'000'000'123;
  std::array<std::uint8_t, 32> ratchet{};
  ratchet[0] = 0x42;
  const auto file = temp.path() / "ratchets" / hash_of(5).hex();
  {
    auto storage = FileStorage::open(temp.path());
    ASSERT_TRUE(storage);
    // Changes the table only, hence no file yet.
    storage->remember_ratchet(hash_of(5), ratchet, received);
    EXPECT_FALSE(std::filesystem::exists(file));
    const PersistItem items[] = {persist::ReceivedRatchet{hash_of(5), ratchet, received}};
    // The return value is the number of items that failed, so 0 means the file was written.
    EXPECT_EQ(storage->ratchet_files().write(items), 0u);
  }
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(mode_of(file), 0600u);
  auto reopened = FileStorage::open(temp.path());
  ASSERT_TRUE(reopened);
  ASSERT_NE(reopened->received_ratchet(hash_of(5)), nullptr);
  // The odd 123 ms must survive the trip through the file, so the time may not be rounded to
  // seconds.
  EXPECT_EQ(reopened->received_ratchet(hash_of(5))->received_ms, received);
  EXPECT_EQ(reopened->received_ratchet(hash_of(5))->public_key, ratchet);
  // 30 × 24 × 3600 × 1000 milliseconds.
  const std::uint64_t thirty_days = 2'592'000'000;
  // The limit is inclusive: one millisecond short of thirty days the ratchet stays, at exactly
  // thirty days it expires.
  EXPECT_TRUE(reopened->expire_ratchets(received + thirty_days - 1, thirty_days).empty());
  EXPECT_EQ(reopened->expire_ratchets(received + thirty_days, thirty_days), std::vector<DestinationHash>{hash_of(5)});
  // Expiry drops the table entry and returns the hash; the file goes only when the matching
  // RatchetExpired item is written.
  EXPECT_TRUE(std::filesystem::exists(file));
  const PersistItem expired[] = {persist::RatchetExpired{hash_of(5)}};
  EXPECT_EQ(reopened->ratchet_files().write(expired), 0u);
  EXPECT_FALSE(std::filesystem::exists(file));

  // A write that fails is counted, and the items after it still run.
  std::filesystem::remove_all(temp.path() / "ratchetkeys");
  // A file where the folder should be makes the key write fail. The unnamed stream closes at the
  // end of the statement, so the file is in place before the write below.
  std::ofstream(temp.path() / "ratchetkeys") << "not a folder";
  // The failing item comes first; in the other order the test could not show that writing goes on
  // after a failure.
  const PersistItem mixed[] = {persist::RatchetKeys{hash_of(6), {1, 2, 3}},
                               persist::ReceivedRatchet{hash_of(7), ratchet, received}};
  EXPECT_EQ(reopened->ratchet_files().write(mixed), 1u);
  EXPECT_TRUE(std::filesystem::exists(temp.path() / "ratchets" / hash_of(7).hex()));
}

// Two nodes in turn use the same folder. The first announces a destination and writes its ratchet
// keys; the second registers an equal destination and must end up with the same key.
TEST(FileStorage, NodeGetsItsDestinationsRatchetKeysBackAfterARestart) {
  TempFolder temp;
  CountingRandom random(4);
  const Identity owner = Identity::generate(random);
  const std::array<std::string, 1> aspects{"keys"};
  // Owner, name and aspects are the same on each call, so both destinations have the same hash,
  // and that hash is how the second node finds the key file.
  auto make_destination = [&] {
    auto dest = telvane_core::destination::Destination::create(
        owner, telvane_core::destination::Direction::In, telvane_core::packet::DestinationType::Single, "app", aspects);
    EXPECT_TRUE(dest->set_ratchets_enabled(true));
    return std::move(*dest);
  };
  const std::uint64_t now = 1'700'000'000'000;
  std::vector<telvane_core::identity::X25519Key> before;
  DestinationHash hash;
  {
    auto storage = FileStorage::open(temp.path());
    ASSERT_TRUE(storage);
    // The node takes the storage over, so from here on it is reached through node.storage().
    telvane_std::node::FileNode node({}, Identity::generate(random), std::move(*storage),
                                     std::make_unique<CountingRandom>(5),
                                     std::make_unique<telvane_std::node::SystemWallClock>());
    auto dest = make_destination();
    // Taken before the destination is moved into the node.
    hash = dest.hash();
    node.register_destination(std::move(dest));
    auto announced = node.announce(hash, std::nullopt, telvane_core::at_ms(now));
    ASSERT_TRUE(announced);
    // Reported, not yet written: the driver writes them after the call.
    EXPECT_FALSE(std::filesystem::exists(temp.path() / "ratchetkeys" / hash.hex()));
    ASSERT_EQ(announced->persist.size(), 2u);
    EXPECT_EQ(node.storage().ratchet_files().write(announced->persist), 0u);
    // Copied out now, because the node and its destinations are gone at the end of this block.
    for (const auto& r : node.destinations().at(hash).ratchets()) before.push_back(r.public_key);
    ASSERT_EQ(before.size(), 1u);
  }
  EXPECT_EQ(mode_of(temp.path() / "ratchetkeys" / hash.hex()), 0600u);
  auto storage = FileStorage::open(temp.path());
  ASSERT_TRUE(storage);
  // Seed 6 starts its stream with byte 247 where seed 5 started with 80, so this node does not
  // simply replay the first one's random bytes.
  telvane_std::node::FileNode node({}, Identity::generate(random), std::move(*storage),
                                   std::make_unique<CountingRandom>(6),
                                   std::make_unique<telvane_std::node::SystemWallClock>());
  // The destination passed in is newly made; registering it is the step that brings the stored
  // keys back, with no announce needed.
  node.register_destination(make_destination());
  const auto& restored = node.destinations().at(hash);
  ASSERT_EQ(restored.ratchets().size(), 1u);
  EXPECT_EQ(restored.ratchets()[0].public_key, before[0]);
  // The keys return but the time of the last rotation does not: it reads 0 after a restart.
  EXPECT_EQ(restored.last_ratchet_rotation_ms(), 0u);
  EXPECT_TRUE(node.transport().is_local_destination(hash));
}

}  // namespace test_file_storage
