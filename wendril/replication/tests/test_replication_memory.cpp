// What replication holds on the heap of what a peer sends, counted
// in-process: a peer's record is read (parsed into its kind and named)
// before anything is asked of the directory, so whatever its shape it must
// cost a bounded multiple of its bytes, and bytes past the bound a record
// may take must not be read at all, only scanned for the name they claim;
// and the records a peer delivered that were refused are remembered within
// the bound stated (bridge.hpp) however many it offers.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/encoding.hpp"
#include "common/json.hpp"
#include "crypto/sha.hpp"
#include "daskor/directory/revocation.hpp"
#include "heap_watch.hpp"
#include "wendril/replication/bridge.hpp"

namespace delivery_memory_test {

namespace rep = wendril::replication;
using rep::EnvelopeKind;

// A revocation whose envelope is `envelope`, as a peer delivers it.
std::string revocation_text(common::json::Value envelope) {
  daskor::directory::Revocation r;
  r.revocation_id = "5b6f8e52-3c1a-4d7e-8f90-000000000001";
  r.revoked_key_id = "carol";
  r.revoking_key_id = "alice";
  r.revoked_at = common::UtcTime::from_unix_seconds(1'700'000'300);
  r.effective_at = r.revoked_at;
  r.scrub_timestamp = r.revoked_at;
  r.scrub_key_id = "alice";
  r.scrub_signature_classical = std::string(88, 'A');
  r.original_content_hash = std::string(64, '0');
  r.daskor_row_hash = std::string(64, 'a');
  r.revocation_envelope = std::move(envelope);
  return common::json::to_text(daskor::directory::SignedRevocation{std::move(r)});
}

// The envelope shapes a peer may fill: `element(i)` repeated in an array,
// or as an object's members, until the record takes about `bytes`.
struct Shape {
  const char* name;
  std::function<common::json::Value(std::size_t bytes)> envelope;
};

common::json::Value array_of(std::size_t count, const std::function<common::json::Value(std::size_t)>& element) {
  common::json::Array items;
  items.reserve(count);
  for (std::size_t i = 0; i < count; ++i) items.push_back(element(i));
  return common::json::Value(std::move(items));
}

const std::vector<Shape>& shapes() {
  static const std::vector<Shape> all{
      {"a wide array of zeros", [](std::size_t bytes) { return array_of(bytes / 2, [](std::size_t) { return 0; }); }},
      {"a wide array of empty strings",
       [](std::size_t bytes) { return array_of(bytes / 3, [](std::size_t) { return std::string(); }); }},
      {"a wide array of empty arrays",
       [](std::size_t bytes) { return array_of(bytes / 3, [](std::size_t) { return common::json::Array{}; }); }},
      {"a wide array of empty objects",
       [](std::size_t bytes) { return array_of(bytes / 3, [](std::size_t) { return common::json::Object{}; }); }},
      {"many short members",
       [](std::size_t bytes) {
         std::vector<common::json::Member> members;
         for (std::size_t i = 0; members.size() * 10 < bytes; ++i)
           members.push_back({common::hex_encode(std::vector<std::uint8_t>{std::uint8_t(i >> 16), std::uint8_t(i >> 8),
                                                                            std::uint8_t(i)}),
                              common::json::Value(0)});
         return common::json::Value(common::json::Object::from_members(std::move(members)));
       }},
      {"one long string", [](std::size_t bytes) { return common::json::Value(std::string(bytes, 'x')); }},
  };
  return all;
}

// The record of `shape` taking at most `limit` bytes, as near it as the shape goes.
std::vector<std::uint8_t> record_of(const Shape& shape, std::size_t limit) {
  const std::size_t overhead = revocation_text(common::json::Value(0)).size();
  std::size_t room = limit - overhead;
  for (;;) {
    const std::string text = revocation_text(shape.envelope(room));
    if (text.size() <= limit) return {text.begin(), text.end()};
    room -= std::max<std::size_t>(1, (text.size() - limit) / 2 + 1);
  }
}

// At the bound and below it: the parser's room for an array's elements
// grows by doubling, so a record just past a step costs the most (an array
// of zeros, 60 bytes a byte: 40 for each value of two bytes, as much again
// for the room they were gathered in); these sizes are such steps.
TEST(DeliveredRecordMemory, ARecordWithinTheBoundIsReadWithinTheStatedMultipleWhateverItsShape) {
  for (const std::size_t size : {std::size_t{136'000}, std::size_t{271'000}, std::size_t{532'000},
                                 rep::kDeliveredRecordMaxBytes}) {
    for (const auto& shape : shapes()) {
      SCOPED_TRACE(testing::Message() << shape.name << ", " << size << " bytes");
      const auto bytes = record_of(shape, size);
      ASSERT_GT(bytes.size(), size - 64);
      std::optional<rep::Digest32> name;
      const std::size_t peak =
          heap_watch::peak_of([&] { name = rep::DirectoryBridge::envelope_hash(EnvelopeKind::revocation, bytes); });
      ASSERT_TRUE(name) << "read whole";
      const double per_byte = static_cast<double>(peak) / static_cast<double>(bytes.size());
      std::cout << shape.name << ", " << size << " bytes: " << per_byte << " bytes of heap a byte\n";
      EXPECT_LE(per_byte, static_cast<double>(rep::kReadBytesPerByte));
    }
  }
}

// Past the bound (4 MB here) a record is not read: it costs nothing but the
// scan for the name it claims, which builds nothing.
TEST(DeliveredRecordMemory, ARecordPastTheBoundIsNotReadWhateverItsSize) {
  for (const auto& shape : shapes()) {
    SCOPED_TRACE(shape.name);
    const auto bytes = record_of(shape, 4'000'000);
    ASSERT_GT(bytes.size(), 3'900'000u);
    std::optional<rep::Digest32> name, claimed;
    const std::size_t peak = heap_watch::peak_of([&] {
      name = rep::DirectoryBridge::envelope_hash(EnvelopeKind::revocation, bytes);
      claimed = rep::DirectoryBridge::claimed_name(EnvelopeKind::revocation, bytes);
    });
    EXPECT_FALSE(name);
    ASSERT_TRUE(claimed);
    EXPECT_EQ(common::hex_encode(*claimed), std::string(64, 'a'));
    EXPECT_LE(peak, 64u * 1024) << "read";
  }
}

// A peer offering 100,000 refused records, half refused for good and half
// waiting, each for keys of its own (so that the keys the memory keeps of
// its forgotten records overflow too): what remembering them holds stays
// within 64 bytes an entry of the memory, four filter generations and the
// two sets of keys, however many more it offers.
TEST(RefusedRecordsMemory, APeersRefusalsHoldNoMoreThanTheStatedBound) {
  rep::RefusedRecords refused(rep::RefusedRecords::Limits{});
  std::vector<rep::Digest32> names;
  for (std::uint32_t n = 0; n < 100'000; ++n) {
    const auto digest = crypto::sha256(std::to_string(n));
    rep::Digest32 name{};
    std::copy(digest.begin(), digest.end(), name.begin());
    names.push_back(name);
  }
  const std::vector<std::string> keys{"signer", "subject", "other"};
  constexpr std::size_t kKeyMark = 4 + 2 * sizeof(void*);  // a set's entry: the mark, its link and bucket
  const std::size_t bound = rep::kRefusedRecordsKeptPerPeer * 64 + 4 * (rep::kForgottenFilterBits / 8) +
                            (rep::kLearnedKeysKept + rep::kForgottenAwaitedKeysKept) * 2 * kKeyMark;
  std::vector<std::string> awaited(3);
  const std::size_t peak = heap_watch::peak_of([&] {
    for (std::uint32_t n = 0; n < names.size(); ++n) {
      const bool waits = n % 2 == 0;
      for (std::size_t k = 0; k < awaited.size(); ++k) awaited[k] = keys[k] + std::to_string(n);
      refused.note("p", EnvelopeKind::attestation, names[n],
                   waits ? rep::RefusalStanding::waiting : rep::RefusalStanding::for_good, awaited);
      if (n % 10 == 0) refused.key_learned("learned" + std::to_string(n));
    }
    for (const auto& name : names) (void)refused.passes_over("p", EnvelopeKind::attestation, name);
  });
  std::cout << "100,000 refusals of one peer: " << peak << " bytes held at the peak, "
            << static_cast<double>(peak) / rep::kRefusedRecordsKeptPerPeer << " an entry kept\n";
  EXPECT_EQ(refused.size("p"), rep::kRefusedRecordsKeptPerPeer);
  EXPECT_LE(peak, bound);
}

}  // namespace delivery_memory_test
