// Resources end to end over an active link pair with a fake clock: several
// windows and hashmap segments, compression on and off, metadata, lost parts
// and requests recovered by time-outs, corrupted parts, proofs and
// advertisements refused, and the receiver's size bounds.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "resource/bzip2_codec.hpp"
#include "resource_endpoints.hpp"

namespace telvane_core::resource {
namespace resource_transfer_test {

using test_support::Fate;
using test_support::ResourceEndpoints;
using test_support::TransferOptions;

using test_support::seeded_bytes;

// Every 4096-byte run shifts the sentence by 0, 1 or 2, so the text compresses well without being
// one plain repeat. Byte 4096 takes character 4096 % 45 = 1 of the line, 'h', and adds 1, giving
// 'i'.
Bytes text_bytes(std::size_t n) {
  const std::string line = "the quick brown fox jumps over the lazy dog; ";
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(line[i % line.size()] + (i / 4096) % 3);
  return out;
}

// An empty part_fate or request_fate means no interference. The checks at the end of the loop test
// the two functions for emptiness to decide whether time-outs are expected, so a case that loses
// nothing must leave both empty.
struct TransferCase {
  const char* name;
  Bytes data;
  std::optional<Bytes> metadata;
  bool compress;
  std::function<Fate(std::size_t, int)> part_fate;
  std::function<Fate(int)> request_fate;
};

// One loop runs each case on fresh endpoints and derives the expected counters from the case
// itself: its data size, its compress flag, its fate functions and its name. A new case has to fit
// those derivations.
TEST(ResourceTransfer, DeliversAcrossWindowsAndSegments) {
  const Bytes random_data = seeded_bytes(120'000, 1);  // ~260 parts: three hashmap updates
  const Bytes text = text_bytes(300'000);
  std::vector<TransferCase> cases;
  cases.push_back({"random, uncompressed", random_data, std::nullopt, false, {}, {}});
  cases.push_back({"random, compression tried and not kept", random_data, std::nullopt, true, {}, {}});
  cases.push_back({"text, compressed", text, std::nullopt, true, {}, {}});
  cases.push_back({"text with metadata", text, Bytes{'m', 'e', 't', 'a'}, false, {}, {}});
  cases.push_back({"compressed with metadata", text, Bytes(70'000, 'q'), true, {}, {}});
  cases.push_back({"empty data, metadata only", Bytes{}, Bytes{1, 2, 3}, false, {}, {}});
  // Part 2, 7, 12 and so on is dropped when n is 1, its first sending, and passes from the second
  // on.
  cases.push_back({"every fifth part lost once",
                   random_data,
                   std::nullopt,
                   false,
                   [](std::size_t part, int n) { return part % 5 == 2 && n == 1 ? Fate::Drop : Fate::Deliver; },
                   {}});
  // Parts 0, 11, 22 and so on get through only on the third sending, while requests numbered 2, 6,
  // 10 and so on vanish too, so recovery has to work while its own requests are being lost.
  cases.push_back({"parts lost twice and requests lost", random_data, Bytes{7}, false,
                   [](std::size_t part, int n) { return part % 11 == 0 && n <= 2 ? Fate::Drop : Fate::Deliver; },
                   [](int request) { return request % 4 == 2 ? Fate::Drop : Fate::Deliver; }});
  cases.push_back({"corrupted parts are ignored and fetched again",
                   random_data,
                   std::nullopt,
                   false,
                   [](std::size_t part, int n) { return part % 9 == 4 && n == 1 ? Fate::Corrupt : Fate::Deliver; },
                   {}});
  for (const auto& c : cases) {
    ResourceEndpoints endpoints;
    TransferOptions options;
    // The option is a view into the case's own bytes, so the case must outlive the transfer call.
    if (c.metadata) options.metadata = ByteView(*c.metadata);
    options.compress = c.compress;
    options.part_fate = c.part_fate;
    options.request_fate = c.request_fate;
    const auto result = endpoints.transfer(c.data, options);
    // The dereference in the message is evaluated only when the assertion fails, which is when the
    // optional holds an error.
    ASSERT_FALSE(result.receiver_error.has_value()) << c.name << ": " << *result.receiver_error;
    ASSERT_TRUE(result.received.has_value()) << c.name;
    EXPECT_EQ(result.received->data, c.data) << c.name;
    EXPECT_EQ(result.received->metadata, c.metadata) << c.name;
    EXPECT_EQ(result.sender_status, ResourceStatus::Complete) << c.name;
    EXPECT_EQ(result.receiver_status, ResourceStatus::Complete) << c.name;
    EXPECT_FALSE(result.proof_error.has_value()) << c.name;
    // Size stands in for identity here: only the random data is 120,000 bytes long, against
    // 300,000 for the text and 0 for the metadata-only case.
    if (c.data.size() == random_data.size()) {
      EXPECT_GE(result.hashmap_updates, 3u) << c.name;
    }
    // Asking for compression does not guarantee it. The random bytes must be sent plain because
    // packing gains nothing, and both text cases must really go out compressed.
    if (c.compress) {
      EXPECT_EQ(result.compressed, c.data.size() == text.size()) << c.name;
    }
    // A lost or corrupted packet can only be recovered through a time-out, so at least one must
    // have fired. Without interference none may, or the fake clock ran past a deadline for no
    // reason.
    if (c.part_fate || c.request_fate) {
      EXPECT_GT(result.receiver_timeouts, 0u) << c.name;
    } else {
      EXPECT_EQ(result.receiver_timeouts, 0u) << c.name;
    }
    // The match is on the start of the case name, so renaming that case changes which check it
    // gets. The cases that drop parts are held to neither bound.
    if (std::string(c.name).starts_with("corrupted")) {
      EXPECT_GT(result.ignored_parts, 0u);
    } else if (!c.part_fate) {
      EXPECT_EQ(result.ignored_parts, 0u) << c.name;
    }
  }
}

// Here the exact packet count is checked: one part sent twice would raise it above the computed
// number.
TEST(ResourceTransfer, WithoutLossEveryPartGoesOnce) {
  ResourceEndpoints endpoints;
  const Bytes data = seeded_bytes(50'000, 2);
  const auto result = endpoints.transfer(data);
  ASSERT_TRUE(result.received.has_value());
  // The 4-byte prefix and padding to 16, IV and tag, in parts of 464.
  const std::uint64_t token = 16 + (data.size() + 4) / 16 * 16 + 16 + 32;
  // For 50,000 bytes the token is 16 + 50,000 + 16 + 32 = 50,064 bytes. Adding 463 before dividing
  // rounds up, giving 108 parts, the last one only partly filled.
  EXPECT_EQ(result.part_packets, (token + 463) / 464);
  EXPECT_EQ(result.sender_timeouts, 0u);
}

TEST(ResourceTransfer, ACorruptedProofIsRefused) {
  ResourceEndpoints endpoints;
  TransferOptions options;
  // One flipped bit is enough. The length stays the same, so the refusal comes from the proof's
  // content.
  options.tamper_proof = [](Bytes& proof) { proof[40] ^= 0x80; };
  const auto result = endpoints.transfer(seeded_bytes(3000, 3), options);
  ASSERT_TRUE(result.received.has_value());  // the receiver got its data
  ASSERT_TRUE(result.proof_error.has_value());
  EXPECT_EQ(result.proof_error->kind(), ResourceErrorKind::InvalidProof);
  // The sender keeps asking for the proof, never takes the wrong one, and
  // fails after its retries.
  EXPECT_EQ(result.sender_status, ResourceStatus::Failed);
  EXPECT_EQ(result.sender_timeouts, 16u);
}

TEST(ResourceTransfer, DataThatMissesTheResourceHashIsCorrupt) {
  // The sender's parts, under an advertisement whose resource hash does not
  // cover them: they decrypt, but assembly refuses the data.
  ResourceEndpoints endpoints;
  // This test drives the outgoing and incoming resource by hand instead of calling transfer, so
  // that it can swap the advertisement between them.
  auto out = OutgoingResource::create(seeded_bytes(5000, 4), std::nullopt, std::nullopt, endpoints.sender(), false,
                                      endpoints.random(), 0);
  ASSERT_TRUE(out.has_value());
  auto ad = ResourceAdvertisement::unpack(out->advertisement());
  ASSERT_TRUE(ad.has_value());
  // Only the unpacked copy changes. The parts and the sender's own advertisement stay intact,
  // which lets the second half of the test use them again.
  ad->resource_hash[0] ^= 1;
  auto start = IncomingResource::create(*ad, 431, 464, 0);
  ASSERT_TRUE(start.has_value());
  auto& in = start->resource;
  // The parts are handed over directly, with no requests in between. 5000 bytes make a 5056-byte
  // token, hence 11 parts, and the last one moves the status to Assembling.
  for (std::size_t k = 0; k < out->part_count(); ++k) in.receive_part(out->part(k), 10);
  ASSERT_EQ(in.status(), ResourceStatus::Assembling);
  auto assembled = in.assemble(endpoints.receiver());
  ASSERT_FALSE(assembled.has_value());
  EXPECT_EQ(assembled.error().kind(), ResourceErrorKind::HashMismatch);
  EXPECT_EQ(in.status(), ResourceStatus::Corrupt);
  // A corrupt resource must not yield a proof, since that would tell the sender the data had
  // arrived.
  EXPECT_EQ(in.build_proof().error().kind(), ResourceErrorKind::InvalidRequest);

  // The same parts under the true advertisement, but decrypted with another
  // link's key: the token's tag refuses them.
  ResourceEndpoints other(99);
  auto true_start = IncomingResource::create(*ResourceAdvertisement::unpack(out->advertisement()), 431, 464, 0);
  ASSERT_TRUE(true_start.has_value());
  for (std::size_t k = 0; k < out->part_count(); ++k) true_start->resource.receive_part(out->part(k), 10);
  auto wrong_key = true_start->resource.assemble(other.receiver());
  ASSERT_FALSE(wrong_key.has_value());
  EXPECT_EQ(wrong_key.error().kind(), ResourceErrorKind::CryptoError);
  // A failed decryption does not use up the parts: the same resource still assembles once the
  // right key is given. That differs from the hash mismatch above, which ends in Corrupt.
  EXPECT_TRUE(true_start->resource.assemble(endpoints.receiver()).has_value());
}

TEST(ResourceTransfer, SizeLimitsOfTheReceiver) {
  const Bytes data = seeded_bytes(20'000, 5);
  {
    ResourceEndpoints endpoints;
    TransferOptions options;
    // The limit is half of the honestly advertised 20,000 bytes, so nothing needs decompressing to
    // see that the resource is too large.
    options.size_limit = 10'000;
    const auto result = endpoints.transfer(data, options);
    ASSERT_TRUE(result.receiver_error.has_value());
    EXPECT_EQ(result.receiver_error->kind(), ResourceErrorKind::TooLarge);
    EXPECT_EQ(*result.receiver_error, resource_error::TooLarge{});
    EXPECT_EQ(fmt::format("{}", *result.receiver_error), "resource exceeds size limit");
  }
  {
    // A compressed resource whose sender understates the plain size: it
    // passes the advertisement checks and expands past the limit while
    // decompressing, which stops there.
    ResourceEndpoints endpoints;
    TransferOptions options;
    options.compress = true;
    options.size_limit = 100'000;
    // The claimed 1000 bytes lie under the limit of 100,000, while the real content is 2,000,000
    // zeros. The limit therefore has to hold against the actual output and not only the advertised
    // size.
    options.tamper_advertisement = [](ResourceAdvertisement& ad) { ad.data_size = 1000; };
    const auto result = endpoints.transfer(Bytes(2'000'000, 0), options);
    ASSERT_TRUE(result.receiver_error.has_value());
    EXPECT_EQ(result.receiver_error->kind(), ResourceErrorKind::TooLarge);
    EXPECT_FALSE(result.received.has_value());
  }
}

// Checks the metadata bound from both sides: 16,777,216 bytes are refused when the resource is
// created, and exactly kMaxMetadataSize bytes are still accepted.
TEST(ResourceTransfer, MetadataOfTwoToThe24BytesIsRefused) {
  ResourceEndpoints endpoints;
  const Bytes metadata(std::size_t{1} << 24, 0);
  auto out = OutgoingResource::create(Bytes{1}, ByteView(metadata), std::nullopt, endpoints.sender(), false,
                                      endpoints.random(), 0);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind(), ResourceErrorKind::TooLarge);
  const Bytes largest(kMaxMetadataSize, 0);
  EXPECT_TRUE(OutgoingResource::create(Bytes{1}, ByteView(largest), std::nullopt, endpoints.sender(), false,
                                       endpoints.random(), 0)
                  .has_value());
}

TEST(Bzip2Codec, DecompressionStopsAtTheBound) {
  const Bytes zeros(4'000'000, 0);
  const auto packed = bzip2_codec::compress(zeros);
  ASSERT_TRUE(packed.has_value());
  ASSERT_LT(packed->size(), 1000u);  // a small stream that expands 4000-fold
  const auto bounded = bzip2_codec::decompress(*packed, 1'000'000);
  EXPECT_EQ(bounded.status, bzip2_codec::DecompressStatus::TooLarge);
  // Capacity, not just size, must be zero: a refused stream may not leave its partly filled buffer
  // allocated.
  EXPECT_EQ(bounded.output.capacity(), 0u);
  // The bound is inclusive, so output of exactly that many bytes is Ok.
  const auto exact = bzip2_codec::decompress(*packed, zeros.size());
  EXPECT_EQ(exact.status, bzip2_codec::DecompressStatus::Ok);
  EXPECT_EQ(exact.output, zeros);
  // Cutting the tail removes the end of the stream and its checksum. Whatever was unpacked before
  // the cut must not be reported as a complete result.
  Bytes truncated(packed->begin(), packed->end() - 10);
  EXPECT_EQ(bzip2_codec::decompress(truncated, zeros.size()).status, bzip2_codec::DecompressStatus::Failed);
  // The first four bytes form a valid bzip2 header, so the failure has to come from the block data
  // after it.
  Bytes garbage = {'B', 'Z', 'h', '9', 1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(bzip2_codec::decompress(garbage, zeros.size()).status, bzip2_codec::DecompressStatus::Failed);
}

}  // namespace resource_transfer_test
}  // namespace telvane_core::resource
