/*
 * Tests counting distinct valid member signatures against a threshold, first over plain bytes and
 * then over the canonical JSON of a partner record, where only founders count. Signer index i ties
 * together a member's id, its public keys and the signatures made for it, so a case goes wrong
 * only where it is edited to. Further groups cover the sort rule for set-like arrays, the object
 * and array forms of the JSON records, and the order in which ballots merge.
 */
#include <gtest/gtest.h>

#include "hybrid_test_keys.hpp"
#include "verification/jcs.hpp"
#include "verification/threshold.hpp"

namespace threshold_test {

using namespace verification;
using verification::testing::bytes_of;
using verification::testing::TestSigner;
namespace json = common::json;

constexpr std::string_view kMessage = "steward-signed bytes";

class ThresholdTest : public ::testing::Test {
 protected:
  // The same index gives the same key pair to member, classical and hybrid, which is why
  // signatures made for index i match the roster entry of index i.
  static const TestSigner& s(int i) { return verification::testing::signer(static_cast<std::uint8_t>(40 + i)); }

  // Without with_pq the member has no ML-DSA-65 key, which changes how a hybrid signature from
  // that member is treated.
  static ThresholdMember member(int i, bool with_pq, std::optional<MemberRole> role = MemberRole::founder) {
    ThresholdMember m{fmt::format("s{}", i), s(i).ed_pub_b64(), std::nullopt, role};
    if (with_pq) m.mldsa65_public_key_base64 = s(i).pq_pub_b64();
    return m;
  }
  // Passing another message gives a genuine signature by the right key that still fails against
  // kMessage.
  static ThresholdSignature classical(int i, std::string_view message = kMessage) {
    return {fmt::format("s{}", i), s(i).ed_sign_b64(bytes_of(message)), std::nullopt};
  }
  static ThresholdSignature hybrid(int i, std::string_view message = kMessage) {
    return {fmt::format("s{}", i), s(i).ed_sign_b64(bytes_of(message)), s(i).pq_sign_b64(bytes_of(message))};
  }
};

// Turns a count or an error into one string so that a table can hold both kinds of outcome.
std::string describe(const tl::expected<std::uint64_t, ThresholdError>& r) {
  return r ? fmt::format("count {}", *r) : r.error().message();
}

TEST_F(ThresholdTest, QuorumCount) {
  // Both rosters share ids and Ed25519 keys and differ only in the post-quantum key, so differing
  // results come from that key alone.
  const std::vector<ThresholdMember> classical_members{member(0, false), member(1, false), member(2, false)};
  const std::vector<ThresholdMember> pq_members{member(0, true), member(1, true), member(2, true)};

  ThresholdSignature bad_base64 = classical(1);
  bad_base64.ed25519_signature_base64.pop_back();  // padding no longer canonical
  // The signature itself is valid for signer 0; only the id matches no roster entry. Such an entry
  // is skipped and does not fail the whole call.
  ThresholdSignature unknown = classical(0);
  unknown.member_id = "nobody";
  ThresholdSignature unbound = classical(0);
  unbound.mldsa65_signature_base64 = s(0).pq_sign_unbound_b64(bytes_of(kMessage));
  // Made with signer 1's own key over other bytes, so the id and key are right and only the
  // message is wrong.
  ThresholdSignature forged = classical(1, "other bytes");
  forged.member_id = "s1";

  struct Case {
    std::string name;
    std::vector<ThresholdMember> members;
    std::vector<ThresholdSignature> signatures;
    std::uint64_t threshold;
    std::string expected;
  };
  // A threshold of 0 needs its own refusal: with no members, 0 does not exceed the set size and
  // would otherwise be met by nothing. Three signatures by one member count as 1, but a failed
  // attempt does not use the member up, so a later valid one still counts. A member with a
  // post-quantum key may sign classically only. The reverse is refused: a post-quantum half from a
  // member without such a key voids the entry, with no fallback to its classical half.
  const std::vector<Case> cases = {
      {"zero threshold", classical_members, {classical(0)}, 0, "threshold of 0 is never accepted"},
      {"zero threshold, no members", {}, {}, 0, "threshold of 0 is never accepted"},
      {"threshold above members",
       {member(0, false), member(1, false)},
       {classical(0)},
       3,
       "threshold 3 exceeds the trusted-member-set size 2"},
      {"same member three times",
       classical_members,
       {classical(0), classical(0), classical(0)},
       2,
       "insufficient distinct valid signatures: 1 < threshold 2"},
      {"invalid then valid by one member", classical_members, {forged, classical(1)}, 1, "count 1"},
      {"unknown signer and bad base64 skipped", classical_members, {unknown, bad_base64, classical(2)}, 1, "count 1"},
      {"M distinct valid signatures meet M",
       classical_members,
       {classical(0), classical(1), classical(2)},
       3,
       "count 3"},
      {"no early stop: count beyond threshold",
       classical_members,
       {classical(0), classical(1), classical(2)},
       1,
       "count 3"},
      {"post-quantum member, classical-only signature", pq_members, {classical(0)}, 1, "count 1"},
      {"post-quantum member, hybrid signature", pq_members, {hybrid(0), hybrid(1)}, 2, "count 2"},
      {"post-quantum half from member without key",
       classical_members,
       {hybrid(0)},
       1,
       "insufficient distinct valid signatures: 0 < threshold 1"},
      {"unbound post-quantum half",
       pq_members,
       {unbound},
       1,
       "insufficient distinct valid signatures: 0 < threshold 1"},
      {"first member with the id is the one tried",
       {member(1, false), {"s1", s(0).ed_pub_b64()}},
       {classical(0)},
       1,
       "insufficient distinct valid signatures: 0 < threshold 1"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(describe(verify_threshold_signatures(bytes_of(kMessage), c.members, c.signatures, c.threshold)),
              c.expected)
        << c.name;
}

TEST_F(ThresholdTest, PartnerRecordQuorumCountsFoundersOverJcsBytes) {
  // Written so that the canonical form differs from the text: JCS sorts the names and writes 1.0
  // as 1, giving {"capabilities_granted":["a","b"],"partner_id":"p","revision":1}.
  auto envelope = json::parse(R"({"partner_id":"p","capabilities_granted":["a","b"],"revision":1.0})");
  ASSERT_TRUE(envelope);
  const std::string canonical = *canonicalize_jcs(*envelope);
  // One founder, one plain member and one entry without a role; the last two are left out, so the
  // trusted set has size 1.
  const std::vector<ThresholdMember> roster{member(0, true), member(1, false, MemberRole::member),
                                            member(2, false, std::nullopt)};

  auto ok = verify_partner_record_quorum(*envelope, roster, std::vector{hybrid(0, canonical)}, 1);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, 1u);

  // Non-founders are not in the trusted set, whatever they sign.
  auto not_met =
      verify_partner_record_quorum(*envelope, roster, std::vector{hybrid(0, canonical), classical(1, canonical)}, 2);
  // The size check uses the filtered set, not the three roster entries, so a threshold of 2 is
  // refused as unreachable.
  ASSERT_FALSE(not_met);
  EXPECT_EQ(not_met.error().message(),
            "Integrity check error: partner_record steward quorum not met: threshold 2 exceeds the "
            "trusted-member-set size 1");

  // A signature over the text as received, not its canonical bytes, does not count.
  auto raw = verify_partner_record_quorum(*envelope, roster,
                                          std::vector{classical(0, R"({"partner_id":"p","revision":1.0})")}, 1);
  // A signature that does not match raises no error of its own; it shows up only as a count of 0
  // against the threshold of 1.
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().message(),
            "Integrity check error: partner_record steward quorum not met: insufficient distinct valid "
            "signatures: 0 < threshold 1");

  // Without any founder the trusted set is empty, and the quorum fails instead of being met by an
  // ordinary member's signature.
  const std::vector<ThresholdMember> members_only{member(0, false, MemberRole::member)};
  auto empty_set = verify_partner_record_quorum(*envelope, members_only, std::vector{classical(0, canonical)}, 1);
  ASSERT_FALSE(empty_set);
  EXPECT_EQ(empty_set.error().message(),
            "Integrity check error: partner_record steward quorum not met: threshold 1 exceeds the "
            "trusted-member-set size 0");

  // 1e400 is beyond the largest double, about 1.8e308, so it has no JCS form. With no signatures
  // given, a completed count would report 0 < threshold 1; the message seen instead shows that
  // canonicalization runs first.
  auto bad_number = json::parse(R"({"x":1e400})");
  auto not_canonical = verify_partner_record_quorum(*bad_number, roster, {}, 1);
  ASSERT_FALSE(not_canonical);
  EXPECT_EQ(not_canonical.error().message(), "Integrity check error: JCS canonicalization failed: invalid float value");
}

TEST(SetSemanticsTest, SortedStringArraysOnly) {
  // The text names the offending key, and the check fails because signers who order the same set
  // differently would sign different bytes.
  const std::string unsorted_granted =
      "Integrity check error: set-semantics array `capabilities_granted` is not lexicographically sorted "
      "(\u00a70.9.2.1 rule 1) \u2014 multi-signer JCS bytes would diverge";
  // Order is by bytes, so "B" comes before "a", and "ab" must not precede its own prefix "a".
  // Equal neighbours are allowed. The check looks only at listed keys of the top-level object and
  // passes over anything that is not an array of strings: one number among the strings exempts the
  // whole array, and nested objects are not searched.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"capabilities_granted":["a","b","b"]})", "ok"},
      {R"({"capabilities_granted":["b","a"]})", unsorted_granted},
      {R"({"capabilities_granted":["B","a"]})", "ok"},
      {R"({"capabilities_granted":["b",1,"a"]})", "ok"},
      {R"({"capabilities_granted":"b,a"})", "ok"},
      {R"({"other":["b","a"]})", "ok"},
      {R"(["b","a"])", "ok"},
      {R"({"nested":{"capabilities_granted":["b","a"]}})", "ok"},
      {R"({"capabilities_granted":["ab","a"]})", unsorted_granted},
      {"{\"capabilities_granted\":[\"\u00e9\",\"z\"]}", unsorted_granted},  // 0xC3 sorts after 'z'
      // The first failing key in the given order is named.
      {R"({"geographic_restrictions":["z","a"],"capabilities_denied":["y","x"]})",
       "Integrity check error: set-semantics array `capabilities_denied` is not lexicographically sorted "
       "(\u00a70.9.2.1 rule 1) \u2014 multi-signer JCS bytes would diverge"},
  };
  for (const auto& [text, expected] : cases) {
    auto value = json::parse(text);
    ASSERT_TRUE(value) << text;
    auto r = check_set_semantics(*value, kPartnerRecordSetKeys);
    EXPECT_EQ(r ? std::string("ok") : r.error().message(), expected) << text;
  }
}

TEST(ThresholdRecordsTest, ReadAndWrite) {
  auto sig = json::from_text<ThresholdSignature>(R"({"member_id":"s1","ed25519_signature_base64":"e1"})");
  ASSERT_TRUE(sig);
  EXPECT_FALSE(sig->mldsa65_signature_base64);
  // An absent post-quantum half is left out on writing and not written as null, while the reader
  // takes both absence and null as the same value.
  EXPECT_EQ(json::to_text(*sig), R"({"member_id":"s1","ed25519_signature_base64":"e1"})");
  EXPECT_EQ(json::from_text<ThresholdSignature>(
                R"({"member_id":"s1","ed25519_signature_base64":"e1","mldsa65_signature_base64":null})"),
            sig);
  // In the array form the trailing optional value may be dropped, so two of the three elements are
  // enough.
  EXPECT_EQ(json::from_text<ThresholdSignature>(R"(["s1","e1"])"), sig);
  EXPECT_EQ(json::to_text(ThresholdSignature{"s1", "e1", "p1"}),
            R"({"member_id":"s1","ed25519_signature_base64":"e1","mldsa65_signature_base64":"p1"})");
  // Reading from a parsed value reports the length 4, while reading the same array from text
  // reports trailing characters, as the table further down expects.
  auto long_value = json::from_value<ThresholdSignature>(*json::parse(R"(["s1","e1","p1","x"])"));
  ASSERT_FALSE(long_value);
  EXPECT_EQ(long_value.error().message(), "invalid length 4, expected fewer elements in array");
  auto not_a_list = json::from_text<std::vector<ThresholdSignature>>(R"({"member_id":"s1"})");
  ASSERT_FALSE(not_a_list);
  EXPECT_TRUE(not_a_list.error().message().starts_with("invalid type: map, expected a sequence"))
      << not_a_list.error().to_string();
  auto list = json::from_value<std::vector<ThresholdSignature>>(*json::parse("[]"));
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());

  // The unknown member "x" is ignored, and both optional members stay empty instead of taking a
  // default such as founder.
  auto member = json::from_text<ThresholdMember>(R"({"member_id":"m","ed25519_public_key_base64":"k","x":1})");
  ASSERT_TRUE(member);
  EXPECT_FALSE(member->mldsa65_public_key_base64);
  EXPECT_FALSE(member->role);
  // Positions are fixed in the array form, so a member without a post-quantum key needs an
  // explicit null before its role.
  EXPECT_EQ(json::from_text<ThresholdMember>(R"(["m","k",null,"founder"])")->role, MemberRole::founder);
  EXPECT_EQ(json::from_text<ThresholdMember>(R"(["m","k","pq","member"])")->role, MemberRole::member);

  struct Bad {
    std::string text;
    std::string message;
  };
  // The first array lacks the required second value, yet the message speaks of 3 elements because
  // it counts the optional one too. A repeated name is an error; the later value does not win.
  for (const auto& c : std::vector<Bad>{
           {R"(["s1"])", "invalid length 1, expected struct ThresholdSignature with 3 elements"},
           {R"(["s1","e1","p1","x"])", "trailing characters"},
           {R"({"member_id":"s1","member_id":"s2","ed25519_signature_base64":"e"})", "duplicate field `member_id`"},
           {R"({"ed25519_signature_base64":"e"})", "missing field `member_id`"},
       }) {
    auto r = json::from_text<ThresholdSignature>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().message().starts_with(c.message)) << r.error().to_string();
  }
  // Roles are a closed set: an unknown one fails the whole record and is not read as having no
  // role.
  auto owner = json::from_text<ThresholdMember>(R"({"member_id":"m","ed25519_public_key_base64":"k","role":"owner"})");
  ASSERT_FALSE(owner);
  EXPECT_EQ(owner.error().message(), "unknown variant `owner`, expected `founder` or `member`");
  auto short_member = json::from_text<ThresholdMember>(R"(["m"])");
  ASSERT_FALSE(short_member);
  EXPECT_EQ(short_member.error().message(), "invalid length 1, expected struct ThresholdMember with 4 elements");
}

TEST(WireBallotTest, ReadingAndMergeOrder) {
  auto ballot = [](std::string_view text) { return json::from_text<WireBallot>(text); };
  // A weight of zero is accepted; the lower bound is checked by the -1 case below.
  EXPECT_TRUE(ballot(R"({"quorum_weight":0,"signed_timestamp":"2025-01-01T00:00:00Z","canonical_bytes_hash":"ab"})"));
  // The weight has to fit 8 bits, so 256 and -1 both fail, and the hash is required even in the
  // array form.
  for (std::string_view bad :
       {R"([256,"2025-01-01T00:00:00Z","ab"])", R"([-1,"2025-01-01T00:00:00Z","ab"])", R"([1,"2025-01-01T00:00:00Z"])"})
    EXPECT_FALSE(ballot(bad)) << bad;
  EXPECT_EQ(ballot(R"([1,"2025-01-01T00:00:00Z"])").error().message(),
            "invalid length 2, expected struct WireBallot with 3 elements");

  // Dereferences without a check, so only well-formed ballots may be passed in.
  auto b = [&](std::string_view text) { return *ballot(text); };
  const WireBallot ab = b(R"([2,"2025-01-01T00:00:00Z","ab"])");
  struct Case {
    WireBallot a, b;
    int expected;
  };
  // A result of -1 puts the first ballot ahead. With equal weight and time the hash decides
  // bytewise, so "ab" precedes both "abc" and "b". In the fifth case the hash "zz" would lose to
  // "aa", yet that ballot wins, so the hash is only a tie-breaker. In the last case one nanosecond
  // is enough to put the later ballot behind.
  for (const auto& c : std::vector<Case>{
           {ab, b(R"([2,"2025-01-01T00:00:00Z","abc"])"), -1},
           {ab, b(R"([2,"2025-01-01T00:00:00Z","b"])"), -1},
           {b(R"([2,"2025-01-01T00:00:00Z","b"])"), ab, 1},
           {ab, ab, 0},
           {b(R"([2,"2025-01-01T00:00:00Z","zz"])"), b(R"([1,"2025-06-01T00:00:00Z","aa"])"), -1},
           {b(R"([2,"2025-01-01T00:00:00Z","zz"])"), b(R"([2,"2025-01-01T00:00:00.000000001Z","zz"])"), 1},
       })
    EXPECT_EQ(compare_ballots_for_merge(c.a, c.b), c.expected);
}

}  // namespace threshold_test
