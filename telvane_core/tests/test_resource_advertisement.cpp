// Resource control messages: the advertisement packed and unpacked, hostile
// or malformed ones refused, and the part request, hashmap update and proof
// layouts.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "crypto/sha.hpp"
#include "telvane_core/resource/advertisement.hpp"
#include "telvane_core/resource/msgpack.hpp"

namespace telvane_core::resource {
namespace advertisement_test {

using Bytes = std::vector<std::uint8_t>;

// The sizes agree with each other: 1,056 bytes in parts of up to 464 make three parts, and three
// map hashes of 4 bytes make the 12-byte hashmap.
ResourceAdvertisement sample() {
  ResourceAdvertisement ad;
  ad.transfer_size = 1056;
  ad.data_size = 1000;
  ad.parts = 3;
  ad.resource_hash.fill(0x11);
  ad.random_hash = {1, 2, 3, 4};
  ad.plain_hash.fill(0x22);
  ad.flags.encrypted = true;
  ad.hashmap = Bytes(12, 0x33);
  return ad;
}

// Writes a one-character msgpack string; 0xA1 is the short string header for length 1.
void key(Bytes& out, char k) {
  out.push_back(0xA1);
  out.push_back(static_cast<std::uint8_t>(k));
}
void bin(Bytes& out, std::size_t n, std::uint8_t fill) { msgpack::write_bin(out, Bytes(n, fill)); }

// An advertisement map written by hand; `entries` is the map's entry count.
struct MapBuilder {
  // Entries without the map header, which bytes() adds once the count is known.
  Bytes body;
  // Must match what body holds. Code that appends to body directly has to raise it too.
  std::uint8_t entries = 0;
  MapBuilder& uint(char k, std::uint64_t v) {
    key(body, k);
    msgpack::write_uint(body, v);
    ++entries;
    return *this;
  }
  MapBuilder& binary(char k, std::size_t n, std::uint8_t fill = 0x5A) {
    key(body, k);
    bin(body, n, fill);
    ++entries;
    return *this;
  }
  // Takes one whole key and value per call, since it counts one entry whatever the bytes are. This
  // is how types the other helpers cannot write get in.
  MapBuilder& raw(std::initializer_list<std::uint8_t> kv) {
    body.insert(body.end(), kv);
    ++entries;
    return *this;
  }
  // Writes the eleven known keys except skip; '\0' matches none of them and leaves the map
  // complete. Tests skip a key to omit it or to add their own version.
  MapBuilder& all_but(char skip) {
    for (char k : std::string("tdnilf"))
      if (k != skip) uint(k, k == 'i' || k == 'l' ? 1 : 3);
    if (skip != 'h') binary('h', 32);
    if (skip != 'o') binary('o', 32);
    if (skip != 'r') binary('r', 4);
    if (skip != 'm') binary('m', 8);
    // 0xC0 is nil, which stands for no request id.
    if (skip != 'q') raw({0xA1, 'q', 0xC0});
    return *this;
  }
  // The short map header keeps the count in its low four bits: 11 entries give 0x8B. It works up
  // to 15; 16 would give 0x90, an array header.
  Bytes bytes() const {
    Bytes out(body.size() + 1);
    out[0] = static_cast<std::uint8_t>(0x80 | entries);
    std::copy(body.begin(), body.end(), out.begin() + 1);
    return out;
  }
};

TEST(ResourceAdvertisement, PackUnpackRoundTrips) {
  std::vector<ResourceAdvertisement> ads;
  ads.push_back(sample());
  auto with_request = sample();
  with_request.request_id = Bytes{9, 8, 7};
  with_request.flags = ResourceFlags{true, true, true, true, true, true};
  ads.push_back(with_request);
  auto empty_request = sample();
  // Present but empty, which must come back distinct from absent.
  empty_request.request_id = Bytes{};
  empty_request.hashmap.clear();
  // Too large for 32 bits, so the size has to travel as a 64-bit integer.
  empty_request.transfer_size = 5'000'000'000ull;
  ads.push_back(empty_request);
  for (const auto& ad : ads) {
    const Bytes packed = ad.pack();
    // The map has eleven entries with or without a request id, because an absent one is still
    // written.
    EXPECT_EQ(packed[0], 0x8B);
    auto back = ResourceAdvertisement::unpack(packed);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, ad);
  }
}

// Unpacking takes keys in any order, so a round trip would not notice a reordering; the bytes are
// compared here instead.
TEST(ResourceAdvertisement, PackWritesTheKeysInTheirOrder) {
  const Bytes packed = sample().pack();
  // t=1056 as uint16, d=1000 as uint16, n=3 as fixint, then h's bin8 of 32.
  const Bytes head = {0x8B, 0xA1, 't',  0xCD, 0x04, 0x20, 0xA1, 'd',  0xCD,
                      0x03, 0xE8, 0xA1, 'n',  0x03, 0xA1, 'h',  0xC4, 0x20};
  ASSERT_GE(packed.size(), head.size());
  EXPECT_EQ(Bytes(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(head.size())), head);
}

TEST(ResourceAdvertisement, AnyKeyOrderAndUnknownKeysDecode) {
  MapBuilder map;
  // The value is an array of a map and an empty array. The decoder must step over all of it to
  // find the next key.
  map.raw({0xA1, 'z', 0x92, 0x81, 0xA1, 'a', 0x01, 0x90});  // one unknown letter, nested containers
  map.all_but('\0');
  map.raw({0xA2, 'x', 'y', 0x91, 0xC3});  // a two-letter key
  auto ad = ResourceAdvertisement::unpack(map.bytes());
  ASSERT_TRUE(ad.has_value());
  EXPECT_EQ(ad->parts, 3u);
  EXPECT_FALSE(ad->request_id.has_value());
  EXPECT_EQ(ad->hashmap.size(), 8u);
}

TEST(ResourceAdvertisement, MalformedMapsAreRefused) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"empty input", {}});
  cases.push_back({"empty map", {0x80}});
  cases.push_back({"not a map", {0x92, 0x01, 0x02}});
  // The key itself is required, even though its value may be nil.
  cases.push_back({"missing q", MapBuilder{}.all_but('q').bytes()});
  cases.push_back({"missing m", MapBuilder{}.all_but('m').bytes()});
  // The fixed-size hashes are tried one byte short and one byte long, so neither padding nor
  // cutting is accepted.
  cases.push_back({"h of 31 bytes", MapBuilder{}.all_but('h').binary('h', 31).bytes()});
  cases.push_back({"h of 33 bytes", MapBuilder{}.all_but('h').binary('h', 33).bytes()});
  cases.push_back({"o of 16 bytes", MapBuilder{}.all_but('o').binary('o', 16).bytes()});
  cases.push_back({"r of 3 bytes", MapBuilder{}.all_but('r').binary('r', 3).bytes()});
  // 0xD0 marks a signed 8-bit integer; the value 3 would fit, but the signed form is refused.
  cases.push_back({"n signed", MapBuilder{}.all_but('n').raw({0xA1, 'n', 0xD0, 0x03}).bytes()});
  cases.push_back({"t a string", MapBuilder{}.all_but('t').raw({0xA1, 't', 0xA1, '1'}).bytes()});
  cases.push_back({"q a string", MapBuilder{}.all_but('q').raw({0xA1, 'q', 0xA1, 'x'}).bytes()});
  // The map is complete here, so only the unknown key's value can cause the refusal: the decoder
  // has to be able to step over it.
  cases.push_back({"unknown key holding ext", MapBuilder{}.all_but('\0').raw({0xA1, 'z', 0xD4, 1, 2}).bytes()});
  cases.push_back({"unknown key holding map16", MapBuilder{}.all_but('\0').raw({0xA1, 'z', 0xDE, 0, 0}).bytes()});
  cases.push_back({"integer key", MapBuilder{}.all_but('\0').raw({0x01, 0x02}).bytes()});
  {
    // m declaring more bytes than follow.
    Bytes truncated = MapBuilder{}.all_but('\0').bytes();
    truncated.resize(truncated.size() - 1);
    cases.push_back({"truncated", truncated});
  }
  {
    // Sixteen entries need map16, which the decoder does not take.
    MapBuilder map;
    map.all_but('\0');
    // Taken without its header, because the three-byte map16 header goes in front instead.
    Bytes body = map.body;
    for (int i = 0; i < 5; ++i) body.insert(body.end(), {0xA1, 'z', 0x00});
    Bytes map16 = {0xDE, 0x00, 16};
    map16.insert(map16.end(), body.begin(), body.end());
    cases.push_back({"map16", map16});
  }
  for (const auto& c : cases) EXPECT_FALSE(ResourceAdvertisement::unpack(c.bytes).has_value()) << c.name;
}

TEST(ResourceAdvertisement, FieldRules) {
  // n as uint64 keeps its low 32 bits; f keeps bits 0 to 5; a later key wins.
  MapBuilder one;
  one.all_but('n');
  // 5,000,000,000 - 4,294,967,296 = 705,032,704, the low 32 bits expected below.
  one.uint('n', 5'000'000'000ull);
  // A second f after the one all_but wrote; 0xFF cut to six bits sets all six flags.
  one.body.insert(one.body.end(), {0xA1, 'f', 0xCC, 0xFF});
  ++one.entries;
  auto ad = ResourceAdvertisement::unpack(one.bytes());
  ASSERT_TRUE(ad.has_value());
  EXPECT_EQ(ad->parts, 705'032'704u);
  EXPECT_EQ(ad->flags, (ResourceFlags{true, true, true, true, true, true}));

  MapBuilder twice;
  twice.all_but('\0');
  twice.uint('t', 77);
  // The later m replaces the earlier 8 bytes; it is not appended to them.
  twice.binary('m', 4, 0x01);
  auto last = ResourceAdvertisement::unpack(twice.bytes());
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->transfer_size, 77u);
  EXPECT_EQ(last->hashmap, Bytes(4, 0x01));
}

TEST(ResourceAdvertisement, HugeNumbersDecodeWithoutAllocating) {
  // The decoder copies only the bins it holds; the advertised sizes are the
  // receiver's to check.
  MapBuilder hostile;
  for (char k : std::string("tdn")) hostile.uint(k, k == 'n' ? 0xFFFFFFFFu : 0xFFFFFFFFFFFFFFFFull);
  hostile.uint('i', 1).uint('l', 1).uint('f', 1);
  hostile.binary('h', 32).binary('o', 32).binary('r', 4).binary('m', 4);
  hostile.raw({0xA1, 'q', 0xC0});
  auto ad = ResourceAdvertisement::unpack(hostile.bytes());
  ASSERT_TRUE(ad.has_value());
  EXPECT_EQ(ad->data_size, 0xFFFFFFFFFFFFFFFFull);
  // The size follows the bytes present, one map hash, not the 4,294,967,295 parts claimed.
  EXPECT_EQ(ad->hashmap.size(), 4u);
}

// A request is a flag byte, a 4-byte last map hash only when the flag is 0xFF, the 32-byte
// resource hash, then 4-byte map hashes. So 33 bytes is the least without the last hash and 37
// with it.
TEST(ResourceMessages, PartRequestLayouts) {
  ResourceHash hash;
  hash.fill(0x44);
  struct Case {
    std::size_t size;
    std::uint8_t flag;
    bool parses;
    std::size_t requested;
  };
  // At 34 bytes the single left-over byte is dropped. Flag 0x01 reads like 0x00, so 37 bytes hold
  // one map hash; with 0xFF, 45 bytes hold (45 - 37) / 4 = 2.
  for (const Case& c :
       {Case{32, 0x00, false, 0}, Case{33, 0x00, true, 0}, Case{34, 0x00, true, 0}, Case{37, 0x01, true, 1},
        Case{36, 0xFF, false, 0}, Case{37, 0xFF, true, 0}, Case{45, 0xFF, true, 2}, Case{0, 0x00, false, 0}}) {
    Bytes bytes(c.size, 0x55);
    if (!bytes.empty()) bytes[0] = c.flag;
    auto parsed = PartRequest::parse(bytes);
    EXPECT_EQ(parsed.has_value(), c.parses) << c.size << " " << int(c.flag);
    if (parsed) {
      EXPECT_EQ(parsed->requested.size(), c.requested) << c.size;
      EXPECT_EQ(parsed->last_map_hash.has_value(), c.flag == 0xFF);
    }
  }
  PartRequest request{MapHash{1, 2, 3, 4}, hash, {MapHash{5, 6, 7, 8}}};
  const Bytes packed = request.pack();
  ASSERT_EQ(packed.size(), 1u + 4 + 32 + 4);
  // Setting the last map hash is what makes pack write this flag.
  EXPECT_EQ(packed[0], 0xFF);
  auto back = PartRequest::parse(packed);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->last_map_hash, request.last_map_hash);
  EXPECT_EQ(back->resource_hash, hash);
  EXPECT_EQ(back->requested, request.requested);
}

TEST(ResourceMessages, HashmapUpdate) {
  ResourceHash hash;
  hash.fill(0x66);
  const Bytes hashes(8, 0x77);
  HashmapUpdate update{hash, 1, hashes};
  const Bytes packed = update.pack();
  // After the 32-byte resource hash comes a msgpack array of two: the segment number, then the
  // hashes as one bin.
  EXPECT_EQ(packed[32], 0x92);
  EXPECT_EQ(packed[33], 0x01);
  auto back = HashmapUpdate::parse(packed);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->segment, 1u);
  EXPECT_EQ(Bytes(back->hashes.begin(), back->hashes.end()), hashes);

  Bytes wrong_marker = packed;
  wrong_marker[32] = 0x93;
  Bytes signed_segment = packed;
  // 0xE1 is a negative msgpack integer, which cannot be a segment number.
  signed_segment[33] = 0xE1;
  Bytes short_bin = packed;
  // The bin still declares 8 bytes but only 7 follow.
  short_bin.pop_back();
  for (const Bytes& bad : {Bytes(32, 0x66), wrong_marker, signed_segment, short_bin})
    EXPECT_FALSE(HashmapUpdate::parse(bad).has_value());
}

TEST(ResourceMessages, ProofAndMapHash) {
  const Bytes plain = {1, 2, 3};
  ResourceHash hash;
  hash.fill(0x99);
  crypto::Sha256 state;
  state.update(plain);
  // The state has already taken in the plain bytes, so the proof only adds the resource hash to
  // it. The result is the resource hash followed by that digest, 32 bytes each.
  const auto proof = make_resource_proof(state, hash);
  Bytes joined = plain;
  joined.insert(joined.end(), hash.begin(), hash.end());
  const auto digest = crypto::sha256(joined);
  EXPECT_TRUE(std::equal(hash.begin(), hash.end(), proof.begin()));
  EXPECT_TRUE(std::equal(digest.begin(), digest.end(), proof.begin() + 32));

  const MapHash random = {9, 9, 9, 9};
  Bytes keyed = plain;
  keyed.insert(keyed.end(), random.begin(), random.end());
  const auto full = crypto::sha256(keyed);
  // A map hash is the first 4 bytes of the SHA-256 over the part followed by the random hash.
  EXPECT_EQ(map_hash(plain, random), (MapHash{full[0], full[1], full[2], full[3]}));
}

}  // namespace advertisement_test
}  // namespace telvane_core::resource
