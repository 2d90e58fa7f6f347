/*
 * Drives MemoryStorage with small numbered keys and made-up times. The caller passes the current
 * time in, so the tests can stand exactly on a boundary without waiting. Small limits make the
 * tables evict after a few inserts. The deadline tests apply the same steps to the link and
 * announce tables and compare the time the storage keeps with one found by scanning the entries
 * through its getters.
 */
#include <cstdint>
#include <limits>
#include <set>
#include <span>

#include <gtest/gtest.h>

#include "telvane_std/storage/memory_storage.hpp"

namespace test_memory_storage {

using namespace telvane_std::storage;

// Puts n into the last four bytes with the high byte first, so hashes sort bytewise in the order
// of their numbers; the test that expects the smallest hash to go relies on this. For example, 258
// gives byte 14 = 1 and byte 15 = 2.
DestinationHash hash_of(std::uint32_t n) {
  DestinationHash h;
  h.bytes[12] = static_cast<std::uint8_t>(n >> 24);
  h.bytes[13] = static_cast<std::uint8_t>(n >> 16);
  h.bytes[14] = static_cast<std::uint8_t>(n >> 8);
  h.bytes[15] = static_cast<std::uint8_t>(n);
  return h;
}
// Keys of the tables indexed by truncated packet hashes, and link ids.
Hash16 key_of(std::uint32_t n) { return hash_of(n).bytes; }
LinkId link_of(std::uint32_t n) { return LinkId(hash_of(n).bytes); }

// Identities are whole key pairs; the storage only keeps and drops them.
class CountingRandom final : public telvane_core::RandomSource {
 public:
  // The counter runs on between calls, so a second fill continues the sequence and does not repeat
  // the first. It starts 131, 6, 137, as 262 and 393 are cut to one byte.
  void fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = static_cast<std::uint8_t>(++state_ * 131u);
  }

 private:
  std::uint32_t state_ = 0;
};

KnownIdentity identity_for_test(CountingRandom& random) { return telvane_core::identity::Identity::generate(random); }

PathEntry path(std::uint64_t expires, InterfaceId iface = 1) {
  PathEntry p;
  p.expires_ms = expires;
  p.interface_index = iface;
  return p;
}

TEST(MemoryStorage, KnownDestinationsDropTheSmallestHashWhenFull) {
  MemoryStorage::Limits limits;
  limits.known_destinations = 3;
  MemoryStorage s(limits);
  CountingRandom random;
  for (std::uint32_t n : {5u, 2u, 9u}) s.remember_destination(hash_of(n), identity_for_test(random));
  KnownIdentity other = identity_for_test(random);
  const Hash16 other_hash = other.hash();
  // Replacing an existing key removes nothing.
  s.remember_destination(hash_of(9), other);
  EXPECT_EQ(s.known_destination_count(), 3u);
  ASSERT_NE(s.known_destination(hash_of(9)), nullptr);
  EXPECT_EQ(s.known_destination(hash_of(9))->hash(), other_hash);
  // A new one pushes out hash 2, the smallest, though it is not the oldest.
  s.remember_destination(hash_of(1), identity_for_test(random));
  EXPECT_EQ(s.known_destination_count(), 3u);
  EXPECT_EQ(s.known_destination(hash_of(2)), nullptr);
  EXPECT_NE(s.known_destination(hash_of(1)), nullptr);
  // Hash 5 was remembered first, so its survival rules out eviction by age.
  EXPECT_NE(s.known_destination(hash_of(5)), nullptr);
}

TEST(MemoryStorage, PathRequestTagsForgetTheOldestBeyondTheLimit) {
  MemoryStorage s;
  auto tag = [](std::uint32_t n) {
    PathRequestTag t{};
    t[28] = static_cast<std::uint8_t>(n >> 24);
    t[29] = static_cast<std::uint8_t>(n >> 16);
    t[30] = static_cast<std::uint8_t>(n >> 8);
    t[31] = static_cast<std::uint8_t>(n);
    return t;
  };
  // Fills the default limit exactly. False means the tag was new, and the check has then recorded
  // it.
  for (std::uint32_t n = 0; n < 32000; ++n) ASSERT_FALSE(s.check_path_request_tag(tag(n)));
  EXPECT_TRUE(s.check_path_request_tag(tag(0)));
  // A repeat does not move to the back: the 32,001st distinct tag still
  // pushes out tag 0.
  EXPECT_FALSE(s.check_path_request_tag(tag(32000)));
  // The check records as well as asks: tag 0 had been forgotten, so this answers false and stores
  // it again, and the same question on the next line answers true.
  EXPECT_FALSE(s.check_path_request_tag(tag(0)));
  EXPECT_TRUE(s.check_path_request_tag(tag(0)));
  EXPECT_TRUE(s.check_path_request_tag(tag(2)));
  // Recording tag 0 again pushed out tag 1.
  EXPECT_FALSE(s.check_path_request_tag(tag(1)));
}

// The tables do not share one boundary rule, so each is tried with entries one millisecond apart.
// Reverse entries go only when their age exceeds the maximum: 500 stays and 501 goes.
TEST(MemoryStorage, AgeRulesAtTheBoundary) {
  MemoryStorage s;
  const std::uint64_t now = 10'000;
  s.insert_reverse_entry(key_of(1), ReverseEntry{now - 500, 1, 2});
  s.insert_reverse_entry(key_of(2), ReverseEntry{now - 501, 1, 2});
  EXPECT_EQ(s.expire_reverse_entries(now, 500), 1u);
  EXPECT_NE(s.get_reverse_entry(key_of(1)), nullptr);
  EXPECT_EQ(s.get_reverse_entry(key_of(2)), nullptr);

  // For local clients and ratchets reaching the maximum is enough: age 500 goes and 499 stays.
  s.touch_local_client_destination(hash_of(1), now - 500);
  s.touch_local_client_destination(hash_of(2), now - 499);
  s.remember_ratchet(hash_of(1), {}, now - 500);
  s.remember_ratchet(hash_of(2), {}, now - 499);
  EXPECT_EQ(s.expire_local_client_destinations(now, 500), 1u);
  EXPECT_EQ(s.expire_ratchets(now, 500), std::vector<DestinationHash>{hash_of(1)});
  EXPECT_EQ(s.local_client_destinations(), std::vector<DestinationHash>{hash_of(2)});
  EXPECT_EQ(s.received_ratchet(hash_of(1)), nullptr);

  // A time later than now has age 0: removed only by an equality rule with
  // maximum age 0.
  s.touch_local_client_destination(hash_of(3), now + 100);
  s.insert_reverse_entry(key_of(3), ReverseEntry{now + 100, 1, 2});
  EXPECT_EQ(s.expire_reverse_entries(now, 0), 1u);  // hash 1, age 500
  EXPECT_NE(s.get_reverse_entry(key_of(3)), nullptr);
  // Removes hash 2, of age 499, and hash 3, whose later time counts as age 0 and so equals the
  // maximum. Subtracting without that clamp would wrap to a huge age, and the reverse entry of key
  // 3 above would have gone too.
  EXPECT_EQ(s.expire_local_client_destinations(now, 0), 2u);

  // A path that expires exactly now is still kept; one due a millisecond earlier goes.
  s.insert_path(hash_of(1), path(now));
  s.insert_path(hash_of(2), path(now - 1));
  EXPECT_EQ(s.expire_paths(now), std::vector<DestinationHash>{hash_of(2)});
  // Discovery requests take the other side of the boundary: one whose time equals now is already
  // removed.
  s.insert_discovery_request(hash_of(1), now, 4);
  s.insert_discovery_request(hash_of(2), now + 1, 4);
  EXPECT_EQ(s.expire_discovery_requests(now), 1u);
  EXPECT_EQ(s.discovery_requests(), std::vector<DestinationHash>{hash_of(2)});
}

// Which field decides depends on the state. A validated link is judged by the age of its traffic,
// a pending one by proof_timeout_ms, which is already a point in time. Both survive at the exact
// boundary and go one millisecond past it.
TEST(MemoryStorage, LinkEntriesExpireByValidationState) {
  MemoryStorage s;
  const std::uint64_t now = 1'000'000;
  LinkEntry validated;
  validated.validated = true;
  validated.timestamp_ms = now - 900'000;
  LinkEntry stale = validated;
  stale.timestamp_ms = now - 900'001;
  LinkEntry pending;
  pending.proof_timeout_ms = now;
  LinkEntry late = pending;
  late.proof_timeout_ms = now - 1;
  s.insert_link_entry(link_of(1), validated);
  s.insert_link_entry(link_of(2), stale);
  s.insert_link_entry(link_of(3), pending);
  s.insert_link_entry(link_of(4), late);
  // The validated and pending links are due at now, the stale and late ones at now - 1, so the
  // earliest of the four is now - 1.
  EXPECT_EQ(s.next_link_timeout(900'000), now - 1);
  auto removed = s.expire_link_entries(now, 900'000);
  ASSERT_EQ(removed.size(), 2u);
  EXPECT_EQ(removed[0].link_id, link_of(2));
  // The returned record keeps the validated state, so a caller can tell a link that went quiet
  // from one that was never proved.
  EXPECT_TRUE(removed[0].validated);
  EXPECT_EQ(removed[1].link_id, link_of(4));
  EXPECT_FALSE(removed[1].validated);
  EXPECT_EQ(s.link_count(), 2u);

  LinkEntry far;
  far.validated = true;
  // Adding 900,000 to this time would wrap round to 899,994 and look long overdue; the sum has to
  // stop at the largest value instead.
  far.timestamp_ms = std::numeric_limits<std::uint64_t>::max() - 5;
  MemoryStorage t;
  t.insert_link_entry(link_of(1), far);
  EXPECT_EQ(t.next_link_timeout(900'000), std::numeric_limits<std::uint64_t>::max());
}

TEST(MemoryStorage, ReceiptsAndDeadlines) {
  MemoryStorage s;
  // With nothing stored there is no deadline at all, which differs from a deadline of 0.
  EXPECT_FALSE(s.next_receipt_timeout());
  EXPECT_FALSE(s.next_path_expiry());
  EXPECT_FALSE(s.next_link_timeout(900'000));
  PacketReceipt done;
  done.sent_at_ms = 0;
  done.timeout_ms = 10;
  done.concluded = true;
  PacketReceipt open = done;
  open.concluded = false;
  open.sent_at_ms = 100;
  s.insert_receipt(key_of(1), done);
  s.insert_receipt(key_of(2), open);
  // 100 + 10 from the open receipt. The concluded one would give 10 but does not count.
  EXPECT_EQ(s.next_receipt_timeout(), 110u);
  // A receipt is still in time at its deadline and expires one millisecond after it.
  EXPECT_TRUE(s.expire_receipts(110).empty());
  auto expired = s.expire_receipts(111);
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0].first, key_of(2));
  // The pass leaves concluded receipts in the table, however old they are.
  EXPECT_NE(s.get_receipt(key_of(1)), nullptr);

  // Only open receipts set the next timeout; one concluded later may leave
  // it early until the next pass, which finds none left.
  EXPECT_FALSE(s.next_receipt_timeout());
  PacketReceipt later = open;
  later.sent_at_ms = 500;
  s.insert_receipt(key_of(3), later);
  s.insert_receipt(key_of(4), done);
  EXPECT_EQ(s.next_receipt_timeout(), 510u);
  later.concluded = true;
  s.insert_receipt(key_of(3), later);
  // An empty optional compares less than any number, so this accepts both a kept time of 510 and
  // none.
  EXPECT_LE(s.next_receipt_timeout(), 510u);
  EXPECT_TRUE(s.expire_receipts(200).empty());
  EXPECT_FALSE(s.next_receipt_timeout());
}

// The next path expiry is answered without a pass over the table: it may
// be early after a removal or a refresh, never late, and every pass over
// the table makes it exact again.
TEST(MemoryStorage, NextPathExpiryIsNeverLateAndExactAfterEachPass) {
  MemoryStorage s;
  s.insert_path(hash_of(1), path(300, 1));
  s.insert_path(hash_of(2), path(100, 2));
  s.insert_path(hash_of(3), path(200, 1));
  EXPECT_EQ(s.next_path_expiry(), 100u);
  s.insert_path(hash_of(2), path(900, 2));  // refreshed: the earliest is now 200
  EXPECT_LE(s.next_path_expiry(), 200u);
  // Nothing is due at 150, yet the pass still looks at the whole table, and this is what corrects
  // the kept time from 100 to 200.
  EXPECT_TRUE(s.expire_paths(150).empty());
  EXPECT_EQ(s.next_path_expiry(), 200u);
  s.insert_path(hash_of(4), path(50, 1));  // a shorter one lowers it at once
  EXPECT_EQ(s.next_path_expiry(), 50u);
  ASSERT_TRUE(s.remove_path(hash_of(4)));
  EXPECT_LE(s.next_path_expiry(), 200u);
  // Removal by interface also walks the table, so hash 2 at 900 is known exactly afterwards
  // without an expiry pass.
  EXPECT_EQ(s.remove_paths_via_interface(1).size(), 2u);
  EXPECT_EQ(s.next_path_expiry(), 900u);
  ASSERT_TRUE(s.remove_path(hash_of(2)));
  // Early answers are allowed only while entries remain: once the last path is removed there must
  // be no time left.
  EXPECT_FALSE(s.next_path_expiry());
}

// The link table's and the announce table's next deadlines are kept, not
// found by a pass per packet. Whatever changes the tables (inserts that
// replace or evict, changes in place, removals, the expiry pass), the kept
// time is never after the earliest deadline the tables really hold: a late
// one would let a link time out or an announce wait unnoticed. A link's may
// be early until the next pass; the announce's is exact.
namespace deadlines {

constexpr std::uint64_t kLinkTimeout = 1000;
constexpr std::uint32_t kKeys = 6;  // more than the tables hold: inserts evict

// The reference answer, found by reading every entry through the getter. It sees only keys below
// kKeys, so steps must not use higher ones. The sum is not clamped, which is fine for the small
// times used here.
std::optional<std::uint64_t> earliest_link_timeout(const MemoryStorage& s) {
  std::optional<std::uint64_t> next;
  for (std::uint32_t k = 0; k < kKeys; ++k) {
    const LinkEntry* e = s.get_link_entry(link_of(k));
    if (e == nullptr) continue;
    const std::uint64_t at = e->validated ? e->timestamp_ms + kLinkTimeout : e->proof_timeout_ms;
    if (!next || at < *next) next = at;
  }
  return next;
}

// Entries without a retransmission time hold no deadline and are passed over, so a filled table
// can still give no answer.
std::optional<std::uint64_t> earliest_retransmit(const MemoryStorage& s) {
  std::optional<std::uint64_t> next;
  for (std::uint32_t k = 0; k < kKeys; ++k) {
    const AnnounceEntry* e = s.get_announce_entry(hash_of(k));
    if (e != nullptr && e->retransmit_at_ms && (!next || *e->retransmit_at_ms < *next)) next = e->retransmit_at_ms;
  }
  return next;
}

enum class Op { insert, update, remove, pass };
// One step is applied to both tables, and its fields are read differently by each. For a link
// removal key only picks the interface, key % 2; for a pass on the links time is the current time.
struct Step {
  const char* what;
  Op op;
  std::uint32_t key = 0;
  std::uint64_t time = 0;  // traffic or proof time-out / retransmission time; 0: none
  bool validated = false;
};

// Only the field that counts for the given state is set. Both interfaces are the same, so a
// removal through iface matches the link whichever side is compared.
LinkEntry link(std::uint64_t time, bool validated, InterfaceId iface) {
  LinkEntry e;
  e.validated = validated;
  (validated ? e.timestamp_ms : e.proof_timeout_ms) = time;
  e.next_hop_interface = iface;
  e.received_interface = iface;
  return e;
}

void apply_to_links(MemoryStorage& s, const Step& step) {
  switch (step.op) {
    case Op::insert:
      s.insert_link_entry(link_of(step.key), link(step.time, step.validated, step.key % 2));
      break;
    case Op::update:
      // The change may switch the link from one deadline field to the other, so the storage has to
      // work out the new deadline after the callback has run. For a key it does not hold, nothing
      // may change.
      s.update_link_entry(link_of(step.key), [&](LinkEntry& e) {
        e.validated = step.validated;
        (step.validated ? e.timestamp_ms : e.proof_timeout_ms) = step.time;
      });
      break;
    case Op::remove:
      s.remove_link_entries_via_interface(step.key % 2);
      break;
    case Op::pass:
      s.expire_link_entries(step.time, kLinkTimeout);
      break;
  }
}

void apply_to_announces(MemoryStorage& s, const Step& step) {
  auto at = [&] { return step.time == 0 ? std::nullopt : std::optional<std::uint64_t>(step.time); };
  switch (step.op) {
    case Op::insert: {
      AnnounceEntry e;
      e.retransmit_at_ms = at();
      s.insert_announce_entry(hash_of(step.key), e);
      break;
    }
    case Op::update:
      s.update_announce_entry(hash_of(step.key), [&](AnnounceEntry& e) { e.retransmit_at_ms = at(); });
      break;
    // Announces have no expiry pass here, so a pass step removes the entry of its key instead. In
    // kSteps that is key 0, which is never inserted.
    case Op::remove:
    case Op::pass:
      s.remove_announce_entry(hash_of(step.key));
      break;
  }
}

// Order matters, as each step works on what the earlier ones left. For the links, the third step
// makes key 1 due at 100 + 1000 = 1100 and the fifth makes key 2 due at 50. The replacing insert
// moves key 2 to 5000, so a kept time of 50 would be early but allowed, until the pass at 10 must
// find 1100. An empty label continues the step above it.
const Step kSteps[] = {
    {"a proof due at 500", Op::insert, 1, 500},
    {"a proved link, traffic at 200 (due 1200)", Op::insert, 2, 200, true},
    {"the first link proved by a change, traffic at 100", Op::update, 1, 100, true},
    {"a change to a key not held", Op::update, 5, 10, true},
    {"a proof due earlier, by a change", Op::update, 2, 50},
    {"a replacing insert, later", Op::insert, 2, 5000},
    {"a pass before anything is due", Op::pass, 0, 10},
    {"inserts until the table evicts", Op::insert, 3, 700, true},
    {"", Op::insert, 4, 40},
    {"", Op::insert, 5, 30, true},
    {"removals through an interface", Op::remove, 1},
    {"a pass after some are due", Op::pass, 0, 1100},
    {"the earliest changed to later", Op::update, 4, 9000},
    {"a pass", Op::pass, 0, 1100},
    {"the retransmission cleared", Op::update, 4, 0},
    {"removals of what remains", Op::remove, 0},
    {"", Op::remove, 4},
    {"", Op::remove, 5},
};

TEST(MemoryStorage, KeptLinkAndAnnounceDeadlinesAreNeverLate) {
  MemoryStorage::Limits limits;
  limits.link_entries = 3;
  limits.announce_entries = 3;
  MemoryStorage s(limits);
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.what);
    apply_to_links(s, step);
    apply_to_announces(s, step);
    const auto link_due = earliest_link_timeout(s);
    const auto kept = s.next_link_timeout(kLinkTimeout);
    // Early is allowed, but whether a deadline exists at all must be right after every step, even
    // before a pass.
    EXPECT_EQ(kept.has_value(), link_due.has_value());
    if (kept && link_due) {
      EXPECT_LE(*kept, *link_due);
    }
    // Both operations visit the whole link table, so here the kept time has to be exact.
    if (step.op == Op::pass || step.op == Op::remove) {
      EXPECT_EQ(kept, link_due);
    }
    EXPECT_EQ(s.next_announce_retransmit(), earliest_retransmit(s));
  }
  // Shows that the steps really reach eviction; with a larger limit the checks above could pass
  // without trying it.
  EXPECT_GT(s.link_evictions(), 0u);
  EXPECT_EQ(s.link_count(), 0u);
  EXPECT_FALSE(s.next_link_timeout(kLinkTimeout));
}

// The same over a long run of changes drawn at random (fixed seed), where
// the order of inserts, evictions and passes is not one a person chose.
TEST(MemoryStorage, KeptDeadlinesStayNeverLateOverRandomChanges) {
  MemoryStorage::Limits limits;
  limits.link_entries = 4;
  limits.announce_entries = 4;
  MemoryStorage s(limits);
  // The seed must not be zero: the shifts and XORs below would then give zero for ever. A fixed
  // seed repeats the same run, so the step number in a failure message is enough to find it again.
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&](std::uint64_t bound) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state % bound;
  };
  std::uint64_t now = 0;
  for (int i = 0; i < 4000; ++i) {
    // Time moves on by 0 to 19 per step, so over 4000 steps it runs far past kLinkTimeout and
    // passes meet links that are due.
    now += next(20);
    // Relies on Op having four enumerators numbered from 0; a new one needs a larger bound to be
    // drawn.
    const auto op = static_cast<Op>(next(4));
    // Braces evaluate their items from left to right, so the draws come in one fixed order. A pass
    // uses the current time, the other operations a time up to 2999 later.
    const Step step{"", op, static_cast<std::uint32_t>(next(kKeys)), op == Op::pass ? now : now + next(3000),
                    next(2) == 0};
    apply_to_links(s, step);
    apply_to_announces(s, step);
    const auto link_due = earliest_link_timeout(s);
    const auto kept = s.next_link_timeout(kLinkTimeout);
    ASSERT_EQ(kept.has_value(), link_due.has_value()) << "step " << i;
    if (kept) {
      ASSERT_LE(*kept, *link_due) << "step " << i;
    }
    if (op == Op::pass) {
      ASSERT_EQ(kept, link_due) << "step " << i;
    }
    ASSERT_EQ(s.next_announce_retransmit(), earliest_retransmit(s)) << "step " << i;
  }
}

}  // namespace deadlines

TEST(MemoryStorage, CullsFollowThePathTable) {
  MemoryStorage s;
  s.insert_path(hash_of(1), path(100));
  s.set_path_state(hash_of(1), PathState::Unresponsive);
  // Hash 2 gets a state and an announce rate but no path, so the cull must drop both, while those
  // of hash 1 stay.
  s.set_path_state(hash_of(2), PathState::Unresponsive);
  s.set_announce_rate(hash_of(1), AnnounceRateEntry{});
  s.set_announce_rate(hash_of(2), AnnounceRateEntry{});
  s.cull_path_states();
  EXPECT_EQ(s.path_state(hash_of(1)), PathState::Unresponsive);
  EXPECT_FALSE(s.path_state(hash_of(2)));
  EXPECT_EQ(s.get_announce_rate(hash_of(2)), nullptr);
  EXPECT_NE(s.get_announce_rate(hash_of(1)), nullptr);

  const std::vector<std::uint8_t> raw{1, 2, 3};
  for (std::uint32_t n : {1u, 2u, 3u}) s.cache_announce(hash_of(n), raw);
  // A cached announce stays if its destination has a path, as hash 1 does, or is in the given set,
  // as hash 3 is. Hash 2 has neither.
  s.cull_announce_cache(std::set<DestinationHash>{hash_of(3)});
  EXPECT_NE(s.get_cached_announce(hash_of(1)), nullptr);
  EXPECT_EQ(s.get_cached_announce(hash_of(2)), nullptr);
  EXPECT_NE(s.get_cached_announce(hash_of(3)), nullptr);
}

TEST(MemoryStorage, RemovalsByInterface) {
  MemoryStorage s;
  s.insert_path(hash_of(1), path(100, 1));
  s.insert_path(hash_of(2), path(100, 2));
  EXPECT_EQ(s.remove_paths_via_interface(2), std::vector<DestinationHash>{hash_of(2)});
  s.insert_reverse_entry(key_of(1), ReverseEntry{0, 1, 2});
  // Holds interface 1 in the other position from the first entry. A match on either side is
  // enough, so both go and only key 3 stays.
  s.insert_reverse_entry(key_of(2), ReverseEntry{0, 3, 1});
  s.insert_reverse_entry(key_of(3), ReverseEntry{0, 3, 4});
  s.remove_reverse_entries_via_interface(1);
  EXPECT_EQ(s.reverse_count(), 1u);
  LinkEntry a;
  a.next_hop_interface = 5;
  a.received_interface = 6;
  s.insert_link_entry(link_of(1), a);
  // Interface 6 is only the receiving side of this link, which is enough to remove it.
  EXPECT_EQ(s.remove_link_entries_via_interface(6).size(), 1u);
  // The result tells whether the pair of interface and hash is new: a repeat on 7 is not, the same
  // hash on 8 is. Dropping the queue of 7 forgets its pairs, so the last insert counts as new
  // again.
  EXPECT_TRUE(s.add_interface_announce(7, hash_of(1)));
  EXPECT_FALSE(s.add_interface_announce(7, hash_of(1)));
  EXPECT_TRUE(s.add_interface_announce(8, hash_of(1)));
  s.remove_interface_announce_queue(7);
  EXPECT_TRUE(s.add_interface_announce(7, hash_of(1)));
}

// A flood of invented keys cannot grow a table past its limit; it pushes out
// the entries written longest ago, and an entry refreshed since survives.
TEST(MemoryStorage, PeerFilledTablesStayWithinTheirLimits) {
  MemoryStorage::Limits limits;
  limits.paths = 4;
  limits.reverse_entries = 4;
  limits.link_entries = 4;
  limits.announce_entries = 4;
  limits.cached_announces = 4;
  limits.discovery_requests = 4;
  limits.interface_announces = 4;
  limits.announce_interfaces = 2;
  MemoryStorage s(limits);
  s.insert_path(hash_of(0), path(1));
  for (std::uint32_t n = 1; n < 100; ++n) {
    if (n == 97) s.insert_path(hash_of(0), path(2));  // refreshed late: kept
    s.insert_path(hash_of(n), path(1));
    s.insert_reverse_entry(key_of(n), ReverseEntry{});
    s.insert_link_entry(link_of(n), LinkEntry{});
    s.insert_announce_entry(hash_of(n), AnnounceEntry{});
    s.cache_announce(hash_of(n), std::vector<std::uint8_t>(10));
    s.insert_discovery_request(hash_of(n), 5, 1);
    s.add_interface_announce(n % 5, hash_of(n));
  }
  // The four paths written last remain: 0, 97, 98 and 99.
  EXPECT_EQ(s.path_count(), 4u);
  EXPECT_NE(s.get_path(hash_of(0)), nullptr);
  EXPECT_NE(s.get_path(hash_of(99)), nullptr);
  EXPECT_EQ(s.get_path(hash_of(95)), nullptr);
  EXPECT_EQ(s.reverse_count(), 4u);
  EXPECT_EQ(s.link_count(), 4u);
  EXPECT_GT(s.link_evictions(), 0u);
  EXPECT_EQ(s.announce_entry_count(), 4u);
  EXPECT_EQ(s.cached_announce_count(), 4u);
  EXPECT_EQ(s.discovery_count(), 4u);
  // Announces were spread over five interfaces by n % 5, but announce_interfaces allows two, so
  // three of them must report a count of zero.
  std::size_t recorded = 0;
  for (InterfaceId i = 0; i < 5; ++i) {
    EXPECT_LE(s.interface_announce_count(i), 4u);
    recorded += s.interface_announce_count(i) > 0 ? 1 : 0;
  }
  EXPECT_EQ(recorded, 2u);
}

TEST(MemoryStorage, AFloodOfLinkRequestsDoesNotPushOutEstablishedLinks) {
  MemoryStorage::Limits limits;
  limits.link_entries = 3;
  MemoryStorage s(limits);
  LinkEntry established;
  established.validated = true;
  s.insert_link_entry(link_of(1000), established);
  // The established link is the oldest entry, yet the pending ones are evicted before it. The
  // newest request is still accepted, leaving 1000, 48 and 49.
  for (std::uint32_t n = 0; n < 50; ++n) s.insert_link_entry(link_of(n), LinkEntry{});
  EXPECT_EQ(s.link_count(), 3u);
  EXPECT_NE(s.get_link_entry(link_of(1000)), nullptr);
  EXPECT_NE(s.get_link_entry(link_of(49)), nullptr);
  // Only established links left: the oldest of them goes.
  MemoryStorage full(limits);
  for (std::uint32_t n = 0; n < 4; ++n) full.insert_link_entry(link_of(n), established);
  EXPECT_EQ(full.get_link_entry(link_of(0)), nullptr);
  EXPECT_NE(full.get_link_entry(link_of(3)), nullptr);
}

TEST(MemoryStorage, PacketHashesRotateInTwoGenerations) {
  MemoryStorage::Limits limits;
  limits.packet_hashes = 8;
  MemoryStorage s(limits);
  auto packet = [](std::uint8_t n) {
    Hash32 h{};
    h[0] = n;
    h[31] = n;
    return h;
  };
  for (std::uint8_t n = 0; n < 5; ++n) s.add_packet_hash(packet(n));
  // The fifth insert passed half the capacity: all five moved to the older
  // generation and are still known.
  for (std::uint8_t n = 0; n < 5; ++n) EXPECT_TRUE(s.has_packet_hash(packet(n)));
  // Hashes 5 to 8 fill the newer generation up to half of 8. Hash 9 passes it, so 5 to 9 become
  // the older generation and 0 to 4 are dropped together.
  for (std::uint8_t n = 5; n < 10; ++n) s.add_packet_hash(packet(n));
  EXPECT_FALSE(s.has_packet_hash(packet(0)));
  EXPECT_TRUE(s.has_packet_hash(packet(9)));
  EXPECT_FALSE(s.has_packet_hash(packet(200)));
}

}  // namespace test_memory_storage
