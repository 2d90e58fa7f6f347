/*
 * Checks how organizations and organization memberships, plain and in their signed wrappers, are
 * read, written and hashed. Samples come in three matching shapes: an input object, its canonical
 * written text, and a list of elements for the array form. Each test feeds in variations and
 * expects either the canonical text or an exact error. The organization half also covers timestamp
 * spellings and pins one hash to a fixed value, so a change to the written form of a hashed member
 * would show up there.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daskor/groups/organization.hpp"
#include "record_test_support.hpp"

namespace groups_organization_test {

using daskor::groups::Organization;
using daskor::groups::OrgMembership;
using daskor::groups::SignedOrganization;
using daskor::groups::SignedOrgMembership;
using recordtest::append;
using recordtest::edit;

// The nine required members.
const std::string kOrg =
    R"({"attestation_id":"a1","org_id":"o1","name":"Acme","org_type":"partner","status":"active",)"
    R"("asserted_at":"2025-01-02T03:04:05Z","attesting_key_id":"k1","signed_envelope":{"b":1,"a":2.50},)"
    R"("ed25519_signature_base64":"c2ln"})";
// Stops after org_type so that a case can put parent_org_id and partner_id before status.
const std::string kOrgHead = R"({"attestation_id":"a1","org_id":"o1","name":"Acme","org_type":"partner",)";
// The envelope's keys are in sorted order here, whereas kOrg has b before a, and 2.50 keeps its
// final zero. The text ends in a comma so that more members can follow.
const std::string kOrgTail =
    R"("attesting_key_id":"k1","signed_envelope":{"a":2.50,"b":1},"ed25519_signature_base64":"c2ln",)";
// Built from the two strings above, so it must stay below them: strings at namespace scope in one
// file are set up from top to bottom. The sample has no row hash, and reading fills in empty text,
// which is written.
const std::string kOrgWritten =
    kOrgHead + R"("status":"active","asserted_at":"2025-01-02T03:04:05Z",)" + kOrgTail + R"("daskor_row_hash":""})";

// The twelve values up to ed25519_signature_base64, nulls for the optional ones.
const std::vector<std::string> kOrgElements = {R"("a1")", R"("o1")", R"("Acme")",           R"("partner")",
                                               "null",    "null",    R"("active")",         R"("2025-01-02T03:04:05Z")",
                                               "null",    R"("k1")", R"({"b":1,"a":2.50})", R"("c2ln")"};

// Missing and null are told apart member by member. The five optional members take null as absent,
// while an empty partner_id is a value and is written. daskor_row_hash may be missing but not
// null. signed_envelope must be present, though null is a legal value for it and is kept. In the
// full case the last character of kOrgTail is cut off because the text after it starts with its
// own comma. An unknown member is skipped even when it holds 1e400, a number beyond the range of a
// double.
TEST(OrganizationRead, ObjectForm) {
  // Times are written in UTC, so 04:04:05+01:00 comes out as 03:04:05Z, and a lower-case t or utc
  // is read as well. A fraction is padded when written, so .5 becomes .500. A date alone, a wrong
  // separator and an offset of 24 hours each have their own message. Giving valid_until twice is
  // an error even when the first is null.
  recordtest::check_cases<Organization>({
      {kOrg, "ok " + kOrgWritten},
      {edit(kOrg, {{"parent_org_id", "null"},
                   {"partner_id", "null"},
                   {"valid_until", "null"},
                   {"mldsa65_signature_base64", "null"},
                   {"withdrawn_at", "null"}}),
       "ok " + kOrgWritten},
      {edit(kOrg, {{"parent_org_id", R"("p0")"},
                   {"partner_id", R"("")"},
                   {"valid_until", R"("2026-01-01T00:00:00Z")"},
                   {"mldsa65_signature_base64", R"("cHE=")"},
                   {"withdrawn_at", R"("2025-02-01T00:00:00.000000001Z")"},
                   {"daskor_row_hash", R"("rh")"}}),
       "ok " + kOrgHead +
           R"("parent_org_id":"p0","partner_id":"","status":"active",)"
           R"("asserted_at":"2025-01-02T03:04:05Z","valid_until":"2026-01-01T00:00:00Z",)" +
           kOrgTail.substr(0, kOrgTail.size() - 1) +
           R"(,"mldsa65_signature_base64":"cHE=","withdrawn_at":"2025-02-01T00:00:00.000000001Z",)"
           R"("daskor_row_hash":"rh"})"},
      {edit(kOrg, {{"daskor_row_hash", "null"}}), "invalid type: null, expected a string"},
      {edit(kOrg, {{"signed_envelope", "null"}}),
       "ok " + kOrgHead +
           R"("status":"active","asserted_at":"2025-01-02T03:04:05Z",)"
           R"("attesting_key_id":"k1","signed_envelope":null,"ed25519_signature_base64":"c2ln",)"
           R"("daskor_row_hash":""})"},
      {edit(kOrg, {{"signed_envelope", std::nullopt}}), "missing field `signed_envelope`"},
      {edit(kOrg, {{"attesting_key_id", std::nullopt}}), "missing field `attesting_key_id`"},
      {edit(kOrg, {{"ed25519_signature_base64", std::nullopt}}), "missing field `ed25519_signature_base64`"},
      {edit(kOrg, {{"name", std::nullopt}, {"status", std::nullopt}}), "missing field `name`"},
      {append(kOrg, R"("status":"x")"), "duplicate field `status`", true},
      {append(edit(kOrg, {{"valid_until", "null"}}), R"("valid_until":"2026-01-01T00:00:00Z")"),
       "duplicate field `valid_until`", true},
      {edit(kOrg, {{"notes", R"({"deep":[{"x":null}],"n":1e400})"}}), "ok " + kOrgWritten},
      {edit(kOrg, {{"org_id", std::nullopt}, {"Org_id", R"("o1")"}}), "missing field `org_id`"},
      {edit(kOrg, {{"asserted_at", R"("2025-01-02T04:04:05+01:00")"}}), "ok " + kOrgWritten},
      {edit(kOrg, {{"asserted_at", R"("2025-01-02t03:04:05utc")"}}), "ok " + kOrgWritten},
      {edit(kOrg, {{"asserted_at", R"("2025-01-02T03:04:05.5Z")"}}),
       "ok " + kOrgHead + R"("status":"active","asserted_at":"2025-01-02T03:04:05.500Z",)" + kOrgTail +
           R"("daskor_row_hash":""})"},
      {edit(kOrg, {{"asserted_at", "5"}}),
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
      {edit(kOrg, {{"asserted_at", R"("2025-01-02")"}}), "premature end of input"},
      {edit(kOrg, {{"asserted_at", R"("2025-01-02X03:04:05Z")"}}), "input contains invalid characters"},
      {edit(kOrg, {{"valid_until", R"("2025-01-02T03:04:05+24:00")"}}), "input is out of range"},
      {edit(kOrg, {{"name", "5"}}), "invalid type: integer `5`, expected a string"},
      {"true", "invalid type: boolean `true`, expected struct Organization"},
  });
}

// Positions 4 and 5 (parent_org_id, partner_id) are optional, so four or five elements fail at 6,
// status. Position 8, valid_until, is optional too, so eight elements fail at 9. Twelve are enough
// because the last three members may be left off.
TEST(OrganizationRead, ArrayForm) {
  // Short arrays fail at the first required field they lack.
  recordtest::check_array_prefixes<Organization>(kOrgElements, {0, 1, 2, 3, 6, 6, 6, 7, 9, 9, 10, 11, -1},
                                                 "struct Organization with 15 elements", kOrgWritten);
  std::vector<std::string> full = kOrgElements;
  // Fills positions 12 to 14: the second signature, withdrawn_at and the row hash.
  full.insert(full.end(), {"null", "null", R"("rh")"});
  // The written text ends in two quotes and a brace; cutting those 3 characters makes room for
  // "rh" and a new brace. With 14 elements the row hash is missing and is read as empty.
  recordtest::check_cases<Organization>({
      {recordtest::array_of(full, 15), "ok " + kOrgWritten.substr(0, kOrgWritten.size() - 3) + R"("rh"})"},
      {recordtest::array_of(full, 14), "ok " + kOrgWritten},
  });
  // The sixteenth element, one more than the record has fields.
  full.push_back("null");
  recordtest::check_too_long<Organization>(recordtest::array_of(full, 16));
}

TEST(SignedOrganizationRead, Forms) {
  const std::string wrapped = R"(ok {"organization":)" + kOrgWritten + "}";
  const std::string as_array = recordtest::array_of(kOrgElements, 12);
  // Wrapper and record choose object or array form separately. The two empty arrays fail at
  // different levels: an outer [] lacks the organization and expects 1 element, while an inner []
  // is an empty Organization and expects 15.
  recordtest::check_cases<SignedOrganization>({
      {R"({"organization":)" + kOrg + "}", wrapped},
      {R"({"organization":)" + as_array + R"(,"kind":"x"})", wrapped},
      {"[" + as_array + "]", wrapped},
      {"{}", "missing field `organization`"},
      {"[]", "invalid length 0, expected struct SignedOrganization with 1 element"},
      {R"({"organization":null})", "invalid type: null, expected struct Organization"},
      {R"({"organization":)" + kOrg + R"(,"organization":)" + kOrg + "}", "duplicate field `organization`", true},
      {R"({"organization":[]})", "invalid length 0, expected struct Organization with 15 elements"},
  });
  // A wrapper holds exactly one record, so a second organization in the array is refused.
  recordtest::check_too_long<SignedOrganization>("[" + kOrg + "," + kOrg + "]");
}

TEST(OrganizationWrite, ListsValueFormAndRowHash) {
  EXPECT_EQ(common::json::to_text(std::vector<Organization>{}), "[]");
  // One entry is an object and the other an array; both must come out as the same object text.
  EXPECT_EQ(recordtest::read_list<Organization>("[" + kOrg + "," + recordtest::array_of(kOrgElements, 12) + "]"),
            "ok [" + kOrgWritten + "," + kOrgWritten + "]");

  auto org = common::json::from_text<Organization>(kOrg);
  ASSERT_TRUE(org.has_value());
  // Compares the value form with the parsed canonical text, so both ways of writing must agree on
  // members and values.
  EXPECT_EQ(common::json::to_value(*org), *common::json::parse(kOrgWritten));
  EXPECT_EQ(common::json::to_text(SignedOrganization{*org}), R"({"organization":)" + kOrgWritten + "}");

  // SHA-256 of the sorted, row-hash-free form; the envelope's number keeps its text.
  const std::string expected = "0b7649ca0b99c263f3fc54191099296d732e9ba2f55e96be210fcfe57c5faae5";
  EXPECT_EQ(daskor::groups::row_hash_organization(*org), expected);
  // Whatever a sender puts in this member has no influence on the computed hash.
  org->daskor_row_hash = "anything a sender put here";
  EXPECT_EQ(daskor::groups::row_hash_organization(*org), expected);
  // An optional member that was absent now has a value, so it enters the hashed text and the
  // result must change.
  org->partner_id = "p";
  EXPECT_NE(daskor::groups::row_hash_organization(*org), expected);

  // Covers text that needs escaping, a non-ASCII letter and a time with microseconds and a +00:00
  // offset.
  recordtest::check_round_trip<Organization>(
      edit(kOrg, {{"partner_id", R"("p \"1\" é")"}, {"withdrawn_at", R"("2025-01-02T03:04:05.000001+00:00")"}}));
}

// ---------------------------------------------------------------------------

const std::string kOrgMember =
    R"({"attestation_id":"m1","user_id":"u1","org_id":"o1","role":"org_admin","status":"active",)"
    R"("asserted_at":"2025-01-02T03:04:05Z","attesting_key_id":"k1","signed_envelope":{"role":"org_admin"},)"
    R"("ed25519_signature_base64":"c2ln"})";
// The input sample with an empty row hash added at the end. Cases cut this text at a member name
// with find, so the member order matters.
const std::string kMemberWritten =
    R"({"attestation_id":"m1","user_id":"u1","org_id":"o1","role":"org_admin","status":"active",)"
    R"("asserted_at":"2025-01-02T03:04:05Z","attesting_key_id":"k1","signed_envelope":{"role":"org_admin"},)"
    R"("ed25519_signature_base64":"c2ln","daskor_row_hash":""})";
// The ten values up to the signature, with null at position 6 for valid_until. The three members
// after them may be left off.
const std::vector<std::string> kMemberElements = {R"("m1")",        R"("u1")",     R"("o1")",
                                                  R"("org_admin")", R"("active")", R"("2025-01-02T03:04:05Z")",
                                                  "null",           R"("k1")",     R"({"role":"org_admin"})",
                                                  R"("c2ln")"};

TEST(OrgMembershipRead, ObjectForm) {
  // role is free text, so "owner" is kept. In the valid_until case, 23:59:59.123456 at -05:00 on
  // 30 June is 04:59:59.123456 UTC on 1 July, and the member appears just before attesting_key_id.
  // The expected text is made by cutting kMemberWritten at that name and putting the new member in
  // between. As with organizations, a null row hash is refused and a missing one becomes empty.
  recordtest::check_cases<OrgMembership>({
      {kOrgMember, "ok " + kMemberWritten},
      {edit(kOrgMember, {{"withdrawn_at", "null"}, {"valid_until", "null"}}), "ok " + kMemberWritten},
      {edit(kOrgMember, {{"daskor_row_hash", "null"}}), "invalid type: null, expected a string"},
      {edit(kOrgMember, {{"role", R"("owner")"}}),
       std::string("ok ") + R"({"attestation_id":"m1","user_id":"u1","org_id":"o1","role":"owner",)" +
           kMemberWritten.substr(kMemberWritten.find(R"("status")"))},
      {edit(kOrgMember, {{"valid_until", R"("2025-06-30T23:59:59.123456-05:00")"}}),
       "ok " + kMemberWritten.substr(0, kMemberWritten.find(R"("attesting_key_id")")) +
           R"("valid_until":"2025-07-01T04:59:59.123456Z",)" +
           kMemberWritten.substr(kMemberWritten.find(R"("attesting_key_id")"))},
      {append(kOrgMember, R"("user_id":"u2")"), "duplicate field `user_id`", true},
      {append(kOrgMember, R"("org_id":"o2")"), "duplicate field `org_id`", true},
      {edit(kOrgMember, {{"display_name", R"(["x",{"y":[]}])"}}), "ok " + kMemberWritten},
      {edit(kOrgMember, {{"attesting_key_id", std::nullopt}}), "missing field `attesting_key_id`"},
      {edit(kOrgMember, {{"signed_envelope", std::nullopt}}), "missing field `signed_envelope`"},
      {"\"m1\"", "invalid type: string \"m1\", expected struct OrgMembership"},
  });
}

TEST(OrgMembershipRead, ArrayForm) {
  // Six elements fail at position 7, attesting_key_id, because position 6, valid_until, is
  // optional. The other positions up to 9 are required, and ten elements are enough.
  recordtest::check_array_prefixes<OrgMembership>(kMemberElements, {0, 1, 2, 3, 4, 5, 7, 7, 8, 9, -1},
                                                  "struct OrgMembership with 13 elements", kMemberWritten);
  std::vector<std::string> full = kMemberElements;
  // The first three values fill positions 10 to 12 and complete the record's 13 fields, so the 1
  // is the fourteenth element and is refused.
  full.insert(full.end(), {"null", "null", R"("")", "1"});
  recordtest::check_too_long<OrgMembership>(recordtest::array_of(full, 14));
}

TEST(SignedOrgMembershipRead, Forms) {
  const std::string wrapped = R"(ok {"org_membership":)" + kMemberWritten + "}";
  // In the last case a signed organization is given where a membership is expected. Its key is
  // merely unknown here and is skipped, so the error names the missing org_membership.
  recordtest::check_cases<SignedOrgMembership>({
      {R"({"org_membership":)" + kOrgMember + R"(,"extra":{"a":1}})", wrapped},
      {"[" + recordtest::array_of(kMemberElements, 10) + "]", wrapped},
      {"{}", "missing field `org_membership`"},
      {"[]", "invalid length 0, expected struct SignedOrgMembership with 1 element"},
      {R"({"organization":)" + kOrg + "}", "missing field `org_membership`"},
  });
}

TEST(OrgMembershipWrite, ListsAndRowHash) {
  EXPECT_EQ(common::json::to_text(std::vector<OrgMembership>{}), "[]");
  EXPECT_EQ(recordtest::read_list<OrgMembership>("[" + kOrgMember + "," + kOrgMember + "]"),
            "ok [" + kMemberWritten + "," + kMemberWritten + "]");
  auto m = common::json::from_text<OrgMembership>(kOrgMember);
  ASSERT_TRUE(m.has_value());
  // Taken while the row hash is still empty, to compare with the result after that member is set.
  const std::string before = daskor::groups::row_hash_org_membership(*m);
  // 64 characters is the length of a SHA-256 digest in hex.
  EXPECT_EQ(before.size(), 64u);
  m->daskor_row_hash = "x";
  EXPECT_EQ(daskor::groups::row_hash_org_membership(*m), before);
  recordtest::check_round_trip<SignedOrgMembership>(R"({"org_membership":)" + kOrgMember + "}");
}

}  // namespace groups_organization_test
