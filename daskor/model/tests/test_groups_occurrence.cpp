/*
 * Checks the JSON forms and row hashes of identity occurrences and of three kinds of revocation.
 * The occurrence tests work from a minimal and a full sample text. The revocations differ only in
 * their record, member and wrapper names, so a table of names feeds one template that runs the
 * same cases on each pair of record and signed wrapper. Expected texts and error messages are
 * built from that table, which means a row must be paired with the types it names.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daskor/groups/identity_occurrence.hpp"
#include "daskor/groups/membership_revocation.hpp"
#include "record_test_support.hpp"

namespace groups_occurrence_test {

using namespace daskor::directory;
using namespace daskor::groups;
using recordtest::append;
using recordtest::edit;

// Holds just the required members. It is also the expected output, because absent optional members
// are not written.
const std::string kOccurrence = R"({"identity_key_id":"id1","occurrence_key_id":"oc1","device_class":"phone",)"
                                R"("asserted_at":"2025-01-02T03:04:05Z","daskor_row_hash":""})";
// All eight members in written order. The valid_until here is what 2025-01-01T01:00:00+01:00
// becomes in UTC, which one of the cases below uses as input.
const std::string kFullWritten =
    R"({"identity_key_id":"id1","occurrence_key_id":"oc1","device_class":"phone","hardware_attestation":"aHc=",)"
    R"("asserted_at":"2025-01-02T03:04:05Z","valid_until":"2025-01-01T00:00:00Z",)"
    R"("encryption_pubkeys":{"x25519_base64":"eA==","ml_kem_768_base64":"bQ=="},"daskor_row_hash":"rh"})";

TEST(IdentityOccurrenceRead, ObjectForm) {
  // encryption_pubkeys may be an object in any member order or a two-element array, and both keys
  // are needed. device_class is free text, so "PHONE" is kept as given. The optional members take
  // null as absent, but daskor_row_hash must be a string. A repeated valid_until is an error even
  // though its first value is null.
  recordtest::check_cases<IdentityOccurrence>({
      {kOccurrence, "ok " + kOccurrence},
      {edit(kOccurrence, {{"hardware_attestation", "null"}, {"valid_until", "null"}, {"encryption_pubkeys", "null"}}),
       "ok " + kOccurrence},
      // valid_until before asserted_at: the record compares no times.
      {edit(kOccurrence, {{"hardware_attestation", R"("aHc=")"},
                          {"valid_until", R"("2025-01-01T01:00:00+01:00")"},
                          {"encryption_pubkeys", R"({"ml_kem_768_base64":"bQ==","x25519_base64":"eA==","n":1})"},
                          {"daskor_row_hash", R"("rh")"}}),
       "ok " + kFullWritten},
      {edit(kOccurrence, {{"encryption_pubkeys", R"(["eA==","bQ=="])"},
                          {"hardware_attestation", R"("aHc=")"},
                          {"valid_until", R"("2025-01-01T00:00:00Z")"},
                          {"daskor_row_hash", R"("rh")"}}),
       "ok " + kFullWritten},
      {edit(kOccurrence, {{"encryption_pubkeys", R"({"x25519_base64":"eA=="})"}}), "missing field `ml_kem_768_base64`"},
      {edit(kOccurrence, {{"encryption_pubkeys", R"(["eA=="])"}}),
       "invalid length 1, expected struct EncryptionPubkeys with 2 elements"},
      {edit(kOccurrence, {{"daskor_row_hash", std::nullopt}}), "missing field `daskor_row_hash`"},
      {edit(kOccurrence, {{"daskor_row_hash", "null"}}), "invalid type: null, expected a string"},
      {edit(kOccurrence, {{"identity_key_id", std::nullopt}, {"asserted_at", std::nullopt}}),
       "missing field `identity_key_id`"},
      {edit(kOccurrence, {{"device_class", std::nullopt}}), "missing field `device_class`"},
      {edit(kOccurrence, {{"device_class", R"("PHONE")"}}),
       std::string("ok ") + R"({"identity_key_id":"id1","occurrence_key_id":"oc1","device_class":"PHONE",)"
                            R"("asserted_at":"2025-01-02T03:04:05Z","daskor_row_hash":""})"},
      {append(kOccurrence, R"("valid_until":null,"valid_until":"2025-01-01T00:00:00Z")"),
       "duplicate field `valid_until`", true},
      {edit(kOccurrence, {{"extra", R"({"nested":{"deeper":[1,2,3]}})"}}), "ok " + kOccurrence},
      {edit(kOccurrence, {{"hardware_attestation", "[1,2]"}}), "invalid type: sequence, expected a string"},
      {"null", "invalid type: null, expected struct IdentityOccurrence"},
  });
}

TEST(IdentityOccurrenceRead, ArrayForm) {
  // With five elements given, positions 5 and 6 (valid_until and encryption_pubkeys) are optional
  // as well, so five, six and seven elements all fail at position 7, the row hash.
  const std::vector<std::string> elements = {R"("id1")", R"("oc1")", R"("phone")", "null", R"("2025-01-02T03:04:05Z")",
                                             "null",     "null",     R"("")"};
  // Element 4 is optional: three elements fail at position 4, not 3.
  recordtest::check_array_prefixes<IdentityOccurrence>(elements, {0, 1, 2, 4, 4, 7, 7, 7, -1},
                                                       "struct IdentityOccurrence with 8 elements", kOccurrence);
  // Eight valid elements followed by a ninth, which must be refused and not ignored as an unknown
  // object member would be.
  recordtest::check_too_long<IdentityOccurrence>(R"(["id1","oc1","phone",null,"2025-01-02T03:04:05Z",null,null,"",1])");
}

TEST(IdentityOccurrenceWrite, SignedFormRowValueListsAndHash) {
  // The wrapper has a single required member and takes object or array form. Unknown members
  // beside it are dropped.
  recordtest::check_cases<SignedIdentityOccurrence>({
      {R"({"identity_occurrence":)" + kOccurrence + R"(,"x":[]})", R"(ok {"identity_occurrence":)" + kOccurrence + "}"},
      {"[" + kOccurrence + "]", R"(ok {"identity_occurrence":)" + kOccurrence + "}"},
      {"{}", "missing field `identity_occurrence`"},
      {"[]", "invalid length 0, expected struct SignedIdentityOccurrence with 1 element"},
      {R"({"identity_occurrence":)" + kOccurrence + R"(,"identity_occurrence":)" + kOccurrence + "}",
       "duplicate field `identity_occurrence`", true},
  });

  auto full = common::json::from_text<IdentityOccurrence>(kFullWritten);
  ASSERT_TRUE(full.has_value());
  std::string out = "[";
  // This form of to_row_value appends to the string it is given: it neither clears it nor adds
  // separators. The opening bracket and the comma come from the caller, and the closing bracket is
  // left off here.
  full->to_row_value(out);
  out += ',';
  full->to_row_value(out);
  EXPECT_EQ(out, "[" + kFullWritten + "," + kFullWritten);
  EXPECT_EQ(common::json::to_text(std::vector<IdentityOccurrence>{}), "[]");
  // A list may mix minimal and full records; each is written with just the optional members it
  // has.
  EXPECT_EQ(recordtest::read_list<IdentityOccurrence>("[" + kOccurrence + "," + kFullWritten + "]"),
            "ok [" + kOccurrence + "," + kFullWritten + "]");

  const std::string hash = row_hash_identity_occurrence(*full);
  IdentityOccurrence other_hash = *full;
  // Replaces "rh" with empty text. The hash must stay the same because the record's own row hash
  // is not part of what is hashed.
  other_hash.daskor_row_hash = "";
  EXPECT_EQ(row_hash_identity_occurrence(other_hash), hash);
  // Dropping an optional member does change the hash, so the equality above is not due to a hash
  // that ignores everything.
  other_hash.encryption_pubkeys.reset();
  EXPECT_NE(row_hash_identity_occurrence(other_hash), hash);
  recordtest::check_round_trip<IdentityOccurrence>(kFullWritten);
}

// ---------------------------------------------------------------------------
// The three revocations share one shape; each case runs for all three.

struct RevocationNames {
  // Type name as it appears in error messages; the wrapper's name is this with "Signed" in front.
  std::string record;
  std::string subject;
  std::string removed;
  // Member holding the time of issue: revoked_at for occurrences, removed_at for the two
  // memberships.
  std::string issued;
  std::string wrapper_key;
};

// The tests below pick rows by index, so a new row belongs at the end unless those indexes are
// changed too.
const std::vector<RevocationNames> kRevocationNames = {
    {"IdentityOccurrenceRevocation", "identity_key_id", "occurrence_key_id", "revoked_at",
     "identity_occurrence_revocation"},
    {"FamilyMembershipRevocation", "family_key_id", "removed_identity_key_id", "removed_at",
     "family_membership_revocation"},
    {"CommunityMembershipRevocation", "community_key_id", "removed_identity_key_id", "removed_at",
     "community_membership_revocation"},
};

// middle is pasted between effective_at and the row hash and must end with a comma. effective_at
// is a day before the issue time, which reading accepts.
std::string revocation(const RevocationNames& n, std::string_view middle = "", std::string_view row_hash = "rh") {
  return "{\"" + n.subject + R"(":"s1",")" + n.removed + R"(":"r1",")" + n.issued +
         R"(":"2025-01-02T03:04:05Z","effective_at":"2025-01-01T00:00:00Z",)" + std::string(middle) +
         R"("daskor_row_hash":")" + std::string(row_hash) + "\"}";
}

// R is the plain record and S its signed wrapper, and n must be the row that names both. With the
// wrong row, member names and messages would not match.
template <class R, class S>
void check_revocation(const RevocationNames& n) {
  // All three kinds run the same lines, so a failure needs the record name to show which one it
  // belongs to.
  SCOPED_TRACE(n.record);
  const std::string minimal = revocation(n);
  const std::string expect_length = "struct " + n.record + " with 7 elements";
  // witness_set has a default rather than being nullable: missing and [] are both left out of the
  // output, but null is refused, while reason does take null as absent. Hence an array of three
  // elements fails at position 3, effective_at, and one of four skips reason and witness_set and
  // fails at 6, the row hash. In the year 2999 case, 20 is the length of the replaced time, and
  // the search finds effective_at because the issue time is a day later.
  recordtest::check_cases<R>({
      {minimal, "ok " + minimal},
      {edit(minimal, {{"reason", "null"}, {"witness_set", "[]"}}), "ok " + minimal},
      {edit(minimal, {{"witness_set", R"(["w1"])"}}), "ok " + revocation(n, R"("witness_set":["w1"],)")},
      {edit(minimal, {{"witness_set", R"(["w1","w2"])"}, {"reason", R"("lost")"}}),
       "ok " + revocation(n, R"("reason":"lost","witness_set":["w1","w2"],)")},
      {edit(minimal, {{"witness_set", "null"}}), "invalid type: null, expected a sequence"},
      {edit(minimal, {{"witness_set", R"("w1")"}}), "invalid type: string \"w1\", expected a sequence"},
      {edit(minimal, {{"witness_set", R"(["w1",2])"}}), "invalid type: integer `2`, expected a string"},
      {edit(minimal, {{n.issued, std::nullopt}}), "missing field `" + n.issued + "`"},
      {edit(minimal, {{"daskor_row_hash", std::nullopt}}), "missing field `daskor_row_hash`"},
      {edit(minimal, {{"effective_at", std::nullopt}, {n.subject, std::nullopt}}), "missing field `" + n.subject + "`"},
      {edit(minimal, {{"effective_at", R"("2999-12-31T23:59:59.999999999Z")"}}),
       "ok " + revocation(n).replace(revocation(n).find("2025-01-01T00:00:00Z"), 20, "2999-12-31T23:59:59.999999999Z")},
      {append(minimal, R"("reason":"a","reason":"b")"), "duplicate field `reason`", true},
      {recordtest::array_of({R"("s1")", R"("r1")", R"("2025-01-02T03:04:05Z")", R"("2025-01-01T00:00:00Z")"}, 3),
       "invalid length 3, expected " + expect_length},
      {recordtest::array_of({R"("s1")", R"("r1")", R"("2025-01-02T03:04:05Z")", R"("2025-01-01T00:00:00Z")"}, 4),
       "invalid length 6, expected " + expect_length},
      {R"(["s1","r1","2025-01-02T03:04:05Z","2025-01-01T00:00:00Z",null,[],"rh"])", "ok " + minimal},
  });
  recordtest::check_too_long<R>(R"(["s1","r1","2025-01-02T03:04:05Z","2025-01-01T00:00:00Z",null,[],"rh",0])");

  const std::string wrapped = "{\"" + n.wrapper_key + "\":" + minimal + "}";
  // The key with an s added counts as an unknown member, so the error is about the missing right
  // one.
  recordtest::check_cases<S>({
      {wrapped, "ok " + wrapped},
      {"[" + minimal + "]", "ok " + wrapped},
      {"{\"" + n.wrapper_key + "s\":" + minimal + "}", "missing field `" + n.wrapper_key + "`"},
      {"[]", "invalid length 0, expected struct Signed" + n.record + " with 1 element"},
  });

  auto r = common::json::from_text<R>(minimal);
  ASSERT_TRUE(r.has_value());
  // A missing witness_set is read as an empty list, so code using the record has no unset state to
  // handle.
  EXPECT_TRUE(r->witness_set.empty());
  recordtest::check_round_trip<S>(wrapped);
}

TEST(MembershipRevocation, AllThreeKinds) {
  // Each pair of types must go with the row that holds its names: 0 for occurrence, 1 for family,
  // 2 for community.
  check_revocation<IdentityOccurrenceRevocation, SignedIdentityOccurrenceRevocation>(kRevocationNames[0]);
  check_revocation<FamilyMembershipRevocation, SignedFamilyMembershipRevocation>(kRevocationNames[1]);
  check_revocation<CommunityMembershipRevocation, SignedCommunityMembershipRevocation>(kRevocationNames[2]);
}

TEST(MembershipRevocation, RowHashesIgnoreTheGivenHash) {
  auto a = common::json::from_text<FamilyMembershipRevocation>(revocation(kRevocationNames[1]));
  ASSERT_TRUE(a.has_value());
  FamilyMembershipRevocation b = *a;
  // The copy differs in daskor_row_hash alone, so equal hashes show that this member is left out.
  b.daskor_row_hash = "other";
  EXPECT_EQ(row_hash_family_membership_revocation(*a), row_hash_family_membership_revocation(b));
  // A witness does count: going from an empty list to one entry must change the hash.
  b.witness_set = {"w"};
  EXPECT_NE(row_hash_family_membership_revocation(*a), row_hash_family_membership_revocation(b));

  auto c = common::json::from_text<CommunityMembershipRevocation>(revocation(kRevocationNames[2]));
  auto i = common::json::from_text<IdentityOccurrenceRevocation>(revocation(kRevocationNames[0]));
  // Both records hold the same values, s1 and r1 with the same times, so just the member names can
  // set their hashes apart. Both reads have to succeed before either is dereferenced.
  ASSERT_TRUE(c && i);
  // Different member names, different hashes.
  EXPECT_NE(row_hash_community_membership_revocation(*c), row_hash_identity_occurrence_revocation(*i));
}

}  // namespace groups_occurrence_test
