// The bytes of the node's "packet_hashlist" and "known_destinations" files:
// what the writer produces exactly (shortest headers, nil for absent app
// data), and what the reader keeps from files it did not write.

#include <gtest/gtest.h>

#include "telvane_std/msgpack/value.hpp"
#include "telvane_std/storage/file_storage.hpp"

namespace telvane_std::storage {
namespace {

namespace mp = telvane_std::msgpack;

// Joins the parts in the order given, so an expected file reads as literal headers alternating
// with filled() payloads.
std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
// The parentheses matter: filled(32, 1) is 32 bytes of value 1, while braces would select the list
// constructor and take n as an element.
std::vector<std::uint8_t> filled(std::size_t n, std::uint8_t value) { return std::vector<std::uint8_t>(n, value); }

TEST(PacketHashlistCodec, WritesOneBin32PerHashInOrder) {
  EXPECT_EQ(encode_packet_hashlist({}), (std::vector<std::uint8_t>{0x90}));
  // The larger hash goes first, so a writer that sorted its input would fail the comparison below.
  Hash32 a{};
  a.fill(0x22);
  Hash32 b{};
  b.fill(0x11);
  const std::vector<Hash32> hashes = {a, b};
  // 0x92 opens an array of two; 0xc4 0x20 is a bin header with a one-byte length of 32. The file
  // is therefore 1 + 2 * (2 + 32) = 69 bytes.
  EXPECT_EQ(encode_packet_hashlist(hashes),
            concat({{0x92, 0xc4, 0x20}, filled(32, 0x22), {0xc4, 0x20}, filled(32, 0x11)}));
}

// An unsuitable element costs only itself, while a wrong outer type or a cut-off value fails the
// whole file.
TEST(PacketHashlistCodec, ReadsThirtyTwoByteElementsAndSkipsTheRest) {
  const struct {
    const char* name;
    std::vector<std::uint8_t> file;
    // Distinct hashes kept, not elements in the file: two equal 32-byte entries count as 1.
    std::size_t hashes;
  } cases[] = {
      {"empty", {0x90}, 0},
      {"bin 32 and bin 31", concat({{0x92, 0xc4, 0x20}, filled(32, 1), {0xc4, 0x1f}, filled(31, 2)}), 1},
      {"text of 32 bytes", concat({{0x91, 0xd9, 0x20}, filled(32, 'a')}), 1},
      {"duplicates collapse", concat({{0x92, 0xc4, 0x20}, filled(32, 1), {0xc4, 0x20}, filled(32, 1)}), 1},
      {"numbers, nil, arrays", {0x94, 0x01, 0xc0, 0x90, 0xcb, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
      {"bytes after the value", concat({{0x91, 0xc4, 0x20}, filled(32, 3), {0xff, 0xff}}), 1},
  };
  for (const auto& c : cases) {
    auto decoded = decode_packet_hashlist(c.file);
    ASSERT_TRUE(decoded.has_value()) << c.name << ": " << decoded.error();
    EXPECT_EQ(decoded->size(), c.hashes) << c.name;
  }
  // 0x80 is an empty map: valid msgpack, so the error is about the type and not about decoding.
  EXPECT_EQ(decode_packet_hashlist(std::vector<std::uint8_t>{0x80}).error().message(),
            "serialization error: packet_hashlist: expected array");
  // The header promises 32 bytes and 31 follow. Unlike the complete bin of 31 above, which is
  // skipped, this leaves the array itself unreadable.
  auto truncated = decode_packet_hashlist(concat({{0x91, 0xc4, 0x20}, filled(31, 3)}));
  ASSERT_FALSE(truncated.has_value());
  EXPECT_TRUE(truncated.error().is<telvane_std::storage::file_error::Serialization>()) << truncated.error();
  EXPECT_TRUE(truncated.error().message().starts_with("serialization error: msgpack decode error: "))
      << truncated.error();
}

TEST(KnownDestinationsCodec, WritesShortestHeadersAndNilForAbsentAppData) {
  EXPECT_EQ(encode_known_destinations({}), (std::vector<std::uint8_t>{0x80}));
  std::array<std::uint8_t, 16> key{};
  key.fill(0x05);
  // app_data stays unset, which is what puts the closing 0xc0 (nil) into the expected bytes.
  KnownDestinationRecord record;
  record.timestamp = 1.0;
  record.packet_hash = filled(32, 0);
  record.public_key.fill(0x07);
  KnownDestinationRecords records;
  records.emplace(DestinationHash(key), record);
  // One map entry: a 16-byte bin key, then an array of four holding timestamp, packet hash, public
  // key and app data. The timestamp is a float 64 (0xcb) even for a whole number; 1.0 starts with
  // 0x3f 0xf0.
  EXPECT_EQ(encode_known_destinations(records), concat({{0x81, 0xc4, 0x10},
                                                        filled(16, 0x05),
                                                        {0x94, 0xcb, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0, 0xc4, 0x20},
                                                        filled(32, 0),
                                                        {0xc4, 0x40},
                                                        filled(64, 0x07),
                                                        {0xc0}}));
  auto back = decode_known_destinations(encode_known_destinations(records));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, records);
}

TEST(KnownDestinationsCodec, ReadsWhatOtherWritersMayLeave) {
  // Builds a one-entry file from loose msgpack values instead of a KnownDestinationRecord, so that
  // a test can supply a key, timestamp or app data of a type the record cannot hold.
  const auto row = [](mp::Value key, mp::Value timestamp, mp::Value app_data) {
    mp::Map map;
    map.push_back({std::move(key), mp::Array{std::move(timestamp), mp::Binary{filled(32, 9)}, mp::Binary{filled(64, 1)},
                                             std::move(app_data)}});
    return mp::encode(mp::Value(std::move(map)));
  };
  const mp::Value bin_key = mp::Binary{filled(16, 2)};
  // A str key counts by its bytes, valid UTF-8 or not.
  auto text_key = decode_known_destinations(row(std::string(16, '\xff'), 2.0, mp::Nil{}));
  ASSERT_TRUE(text_key.has_value());
  EXPECT_EQ(text_key->size(), 1u);
  // Integer timestamps, unsigned here and signed below, are converted to double instead of costing
  // the entry.
  auto integer_time = decode_known_destinations(row(bin_key, std::uint64_t{1700000000}, mp::Nil{}));
  ASSERT_EQ(integer_time.value().size(), 1u);
  EXPECT_DOUBLE_EQ(integer_time.value().begin()->second.timestamp, 1700000000.0);
  auto negative_time = decode_known_destinations(row(bin_key, std::int64_t{-3}, mp::Nil{}));
  EXPECT_DOUBLE_EQ(negative_time.value().begin()->second.timestamp, -3.0);
  // A zero-length bin reads back as absent, the same as nil.
  auto empty_app_data = decode_known_destinations(row(bin_key, 1.0, mp::Binary{}));
  EXPECT_FALSE(empty_app_data.value().begin()->second.app_data.has_value());
  auto app_data = decode_known_destinations(row(bin_key, 1.0, mp::Binary{{1, 2}}));
  EXPECT_EQ(app_data.value().begin()->second.app_data, (std::vector<std::uint8_t>{1, 2}));
  // A timestamp that is not a number drops the entry, yet the decode still succeeds: value() would
  // throw if it had failed.
  auto text_timestamp = decode_known_destinations(row(bin_key, std::string("now"), mp::Nil{}));
  EXPECT_TRUE(text_timestamp.value().empty());
  // The key must be exactly 16 bytes; a longer one is not shortened to fit, its entry is dropped.
  auto key_of_32 = decode_known_destinations(row(mp::Binary{filled(32, 2)}, 1.0, mp::Nil{}));
  EXPECT_TRUE(key_of_32.value().empty());
}

}  // namespace
}  // namespace telvane_std::storage
