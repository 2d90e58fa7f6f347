#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daskor/groups/family.hpp"
#include "record_test_support.hpp"

namespace groups_family_test {

using namespace daskor::groups;
using recordtest::append;
using recordtest::edit;

const std::string kFamily =
    R"({"family_key_id":"f1","family_name":"Home","members":[],"founded_at":"2025-01-01T00:00:00Z",)"
    R"("consensus_protocol":"majority","daskor_row_hash":""})";
// Written, with the roster `members` (its JSON text) and the flag.
std::string family_written(std::string_view members = "[]", std::string_view entrenched = "false") {
  return R"({"family_key_id":"f1","family_name":"Home","members":)" + std::string(members) +
         R"(,"founded_at":"2025-01-01T00:00:00Z","consensus_protocol":"majority","consensus_protocol_entrenched":)" +
         std::string(entrenched) + R"(,"daskor_row_hash":""})";
}
const std::string kMember = R"({"key_id":"k1","joined_at":"2025-01-01T00:00:00Z"})";

TEST(FamilyRead, ObjectForm) {
  recordtest::check_cases<Family>({
      {kFamily, "ok " + family_written()},
      {edit(kFamily, {{"consensus_protocol_entrenched", "true"}}), "ok " + family_written("[]", "true")},
      {edit(kFamily, {{"daskor_row_hash", std::nullopt}}), "missing field `daskor_row_hash`"},
      {edit(kFamily, {{"consensus_protocol_entrenched", "null"}}), "invalid type: null, expected a boolean"},
      {edit(kFamily, {{"members", "null"}}), "invalid type: null, expected a sequence"},
      {edit(kFamily, {{"members", "{}"}}), "invalid type: map, expected a sequence"},
      {edit(kFamily, {{"members", R"([{"key_id":"k1","joined_at":"2025-01-01T02:00:00+02:00","role":null,"nick":"x"},)"
                                  R"(["k2","2025-01-02T00:00:00Z","anything at all"]])"}}),
       "ok " + family_written("[" + kMember +
                              R"(,{"key_id":"k2","joined_at":"2025-01-02T00:00:00Z","role":"anything at all"}])")},
      {edit(kFamily, {{"members", R"([)" + kMember + R"(,["k2"]])"}}),
       "invalid length 1, expected struct FamilyMember with 3 elements"},
      {edit(kFamily, {{"members", R"([{"key_id":"k1"}])"}}), "missing field `joined_at`"},
      {edit(kFamily, {{"founded_at", R"("2025-01-01T02:00:00+02:00")"}}), "ok " + family_written()},
      {edit(kFamily, {{"family_name", std::nullopt}, {"founded_at", std::nullopt}}), "missing field `family_name`"},
      {append(kFamily, R"("family_key_id":"f2")"), "duplicate field `family_key_id`", true},
      {append(kFamily, R"("members":[])"), "duplicate field `members`", true},
      {edit(kFamily, {{"note", R"([1,{"a":2}])"}}), "ok " + family_written()},
      {edit(kFamily, {{"consensus_protocol", R"("quorum:3/2")"}}),
       "ok " + family_written().replace(family_written().find("majority"), 8, "quorum:3/2")},
      {R"("f1")", "invalid type: string \"f1\", expected struct Family"},
  });
}

TEST(FamilyRead, ArrayForm) {
  const std::vector<std::string> elements = {R"("f1")",       R"("Home")", "[]",   R"("2025-01-01T00:00:00Z")",
                                             R"("majority")", "false",     R"("")"};
  // The flag may be left off only by ending the array, and the hash after it is required.
  recordtest::check_array_prefixes<Family>(elements, {0, 1, 2, 3, 4, 6, 6, -1}, "struct Family with 7 elements",
                                           family_written());
  recordtest::check_cases<Family>({
      {R"(["f1","Home",[],"2025-01-01T00:00:00Z","majority",""])", "invalid type: string \"\", expected a boolean"},
  });
  recordtest::check_too_long<Family>(R"(["f1","Home",[],"2025-01-01T00:00:00Z","majority",false,"",0])");
}

TEST(MemberRead, FromTextAndParsedValue) {
  recordtest::check_cases<FamilyMember>({
      {R"(["k1","2025-01-01T00:00:00Z"])", "ok " + kMember},
      {R"(["k1","2025-01-01T00:00:00Z",null])", "ok " + kMember},
      {R"({"key_id":"k1","joined_at":"2025-01-01T00:00:00Z","role":null})", "ok " + kMember},
      {R"(["k1"])", "invalid length 1, expected struct FamilyMember with 3 elements"},
      {"[]", "invalid length 0, expected struct FamilyMember with 3 elements"},
      {R"({"joined_at":"2025-01-01T00:00:00Z"})", "missing field `key_id`"},
      {R"({"key_id":"k1","joined_at":5})",
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
  });
  recordtest::check_cases<CommunityMember>({
      {R"(["k1"])", "invalid length 1, expected struct CommunityMember with 3 elements"},
      {R"(["k1","2025-01-01T00:00:00Z","founder"])",
       R"(ok {"key_id":"k1","joined_at":"2025-01-01T00:00:00Z","role":"founder"})"},
  });
  recordtest::check_too_long<FamilyMember>(R"(["k1","2025-01-01T00:00:00Z","r",1])");
  // A roster column: the list read whole, the first bad member failing it.
  recordtest::check_cases<std::vector<CommunityMember>>({
      {"[]", "ok []"},
      {"[" + kMember + R"(,["k2","2025-01-02T00:00:00Z"]])",
       "ok [" + kMember + R"(,{"key_id":"k2","joined_at":"2025-01-02T00:00:00Z"}])"},
      {"[" + kMember + R"(,["k2"]])", "invalid length 1, expected struct CommunityMember with 3 elements"},
      {"{}", "invalid type: map, expected a sequence"},
  });
}

const std::string kCommunity =
    R"({"community_key_id":"c1","community_name":"Valley","members":[["k1","2025-01-01T00:00:00Z"]],)"
    R"("founded_at":"2025-01-01T00:00:00Z","consensus_protocol":"unanimous","daskor_row_hash":"rh"})";
std::string community_written(std::string_view policy_member = "") {
  return R"({"community_key_id":"c1","community_name":"Valley","members":[)" + kMember +
         R"(],"founded_at":"2025-01-01T00:00:00Z","consensus_protocol":"unanimous",)" + std::string(policy_member) +
         R"("daskor_row_hash":"rh"})";
}

TEST(CommunityRead, PolicyAndForms) {
  recordtest::check_cases<Community>({
      {kCommunity, "ok " + community_written()},
      {edit(kCommunity, {{"policy_blob", "null"}}), "ok " + community_written()},
      {edit(kCommunity, {{"policy_blob", "{}"}}), "ok " + community_written(R"("policy_blob":{},)")},
      {edit(kCommunity, {{"policy_blob", "false"}}), "ok " + community_written(R"("policy_blob":false,)")},
      {edit(kCommunity, {{"policy_blob", "0"}}), "ok " + community_written(R"("policy_blob":0,)")},
      {edit(kCommunity, {{"policy_blob", R"({"z":1,"cohort_subkind":"geographic","w":1.50})"}}),
       "ok " + community_written(R"("policy_blob":{"cohort_subkind":"geographic","w":1.50,"z":1},)")},
      {edit(kCommunity, {{"members", R"([["k1"]])"}}),
       "invalid length 1, expected struct CommunityMember with 3 elements"},
      {edit(kCommunity, {{"daskor_row_hash", std::nullopt}}), "missing field `daskor_row_hash`"},
      {R"(["c1","Valley",[],"2025-01-01T00:00:00Z","unanimous",null])",
       "invalid length 6, expected struct Community with 7 elements"},
      {R"(["c1","Valley",[],"2025-01-01T00:00:00Z","unanimous"])",
       "invalid length 6, expected struct Community with 7 elements"},
      {R"(["c1","Valley",[["k1","2025-01-01T00:00:00Z"]],"2025-01-01T00:00:00Z","unanimous",null,"rh"])",
       "ok " + community_written()},
  });
}

TEST(GroupWrappers, Forms) {
  recordtest::check_cases<SignedFamily>({
      {R"({"family":)" + kFamily + "}", R"(ok {"family":)" + family_written() + "}"},
      {"{}", "missing field `family`"},
      {"[]", "invalid length 0, expected struct SignedFamily with 1 element"},
      {R"({"family":null})", "invalid type: null, expected struct Family"},
  });
  recordtest::check_cases<SignedCommunity>({
      {R"({"extra":[1],"community":)" + kCommunity + "}", R"(ok {"community":)" + community_written() + "}"},
      {"[" + kCommunity + "]", R"(ok {"community":)" + community_written() + "}"},
      {"[]", "invalid length 0, expected struct SignedCommunity with 1 element"},
      {R"({"community":)" + kCommunity + R"(,"community":)" + kCommunity + "}", "duplicate field `community`", true},
  });
  recordtest::check_round_trip<SignedCommunity>(R"({"community":)" + kCommunity + "}");
  recordtest::check_round_trip<SignedFamily>(R"({"family":)" + kFamily + "}");
}

TEST(GroupWrite, ListsAndRowHashes) {
  EXPECT_EQ(common::json::to_text(std::vector<Family>{}), "[]");
  EXPECT_EQ(recordtest::read_list<Family>("[" + kFamily + "," + kFamily + "]"),
            "ok [" + family_written() + "," + family_written() + "]");

  auto family = common::json::from_text<Family>(kFamily);
  auto community = common::json::from_text<Community>(kCommunity);
  ASSERT_TRUE(family && community);
  const std::string family_hash = row_hash_family(*family);
  family->daskor_row_hash = "replaced";
  EXPECT_EQ(row_hash_family(*family), family_hash);
  family->consensus_protocol_entrenched = true;
  EXPECT_NE(row_hash_family(*family), family_hash);

  const std::string community_hash = row_hash_community(*community);
  community->policy_blob = common::json::Value(false);  // any value but null is a policy
  EXPECT_NE(row_hash_community(*community), community_hash);
}

TEST(MemberRoleRead, NamesOnly) {
  using common::json::from_text;
  EXPECT_EQ(from_text<MemberRole>(R"("founder")"), MemberRole::founder);
  EXPECT_EQ(from_text<MemberRole>(R"({"member": null})"), MemberRole::member);
  auto none = from_text<std::optional<MemberRole>>("null");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  auto unknown = from_text<MemberRole>(R"("Founder")");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "unknown variant `Founder`, expected `founder` or `member`");
  auto owner = from_text<MemberRole>(R"({"owner":null})");
  ASSERT_FALSE(owner.has_value());
  EXPECT_EQ(owner.error().message(), "unknown variant `owner`, expected `founder` or `member`");
  for (std::string_view refused :
       {R"({"member": 1})", "0", "null", "true", R"(["member"])", R"({"member":null,"founder":null})"})
    EXPECT_FALSE(from_text<MemberRole>(refused).has_value()) << refused;
}

}  // namespace groups_family_test
