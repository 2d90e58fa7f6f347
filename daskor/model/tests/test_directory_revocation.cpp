#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daskor/directory/revocation.hpp"
#include "record_test_support.hpp"

namespace directory_revocation_test {

using daskor::directory::Revocation;
using daskor::directory::SignedRevocation;
using recordtest::append;
using recordtest::edit;

// The eleven required members.
const std::string kMinimal =
    R"({"daskor_row_hash":"rh","effective_at":"2024-03-02T00:00:00Z","original_content_hash":"h",)"
    R"("revocation_envelope":{"why":"lost"},"revocation_id":"r1","revoked_at":"2024-03-01T10:00:00Z",)"
    R"("revoked_key_id":"kb","revoking_key_id":"ka","scrub_key_id":"ka","scrub_signature_classical":"sig",)"
    R"("scrub_timestamp":"2024-03-01T10:00:00Z"})";

const std::string kHead = R"({"revocation_id":"r1","revoked_key_id":"kb","revoking_key_id":"ka",)";
const std::string kTimes = R"("revoked_at":"2024-03-01T10:00:00Z","effective_at":"2024-03-02T00:00:00Z",)";
const std::string kScrub = R"("original_content_hash":"h","scrub_signature_classical":"sig","scrub_key_id":"ka",)"
                           R"("scrub_timestamp":"2024-03-01T10:00:00Z",)";
const std::string kMinimalWritten =
    kHead + kTimes + R"("revocation_envelope":{"why":"lost"},)" + kScrub + R"("daskor_row_hash":"rh"})";

// kMinimalWritten with `region` (a member text) before daskor_row_hash.
std::string written_with_region(std::string_view region) {
  return kHead + kTimes + R"("revocation_envelope":{"why":"lost"},)" + kScrub + std::string(region) +
         R"(,"daskor_row_hash":"rh"})";
}

const std::string kArray15 =
    R"(["r1","kb","ka",null,"2024-03-01T10:00:00Z","2024-03-02T00:00:00Z",{"why":"lost"},"h","sig",null,)"
    R"("ka","2024-03-01T10:00:00Z",null,"us","rh"])";

TEST(RevocationRead, ObjectForm) {
  recordtest::check_cases<Revocation>({
      {kMinimal, "ok " + kMinimalWritten},
      {edit(kMinimal, {{"observed_region", R"("us")"}}), "ok " + kMinimalWritten},
      {edit(kMinimal, {{"observed_region", R"("eu")"}}), "ok " + written_with_region(R"("observed_region":"eu")")},
      {edit(kMinimal, {{"observed_region", R"("US")"}}), "ok " + written_with_region(R"("observed_region":"US")")},
      {edit(kMinimal, {{"observed_region", R"("")"}}), "ok " + written_with_region(R"("observed_region":"")")},
      {edit(kMinimal, {{"observed_region", "null"}}), "invalid type: null, expected a string"},
      {edit(kMinimal, {{"reason", "null"}, {"scrub_signature_pqc", "null"}, {"pqc_completed_at", "null"}}),
       "ok " + kMinimalWritten},
      {edit(kMinimal, {{"reason", R"("")"}}), "ok " + kHead + R"("reason":"",)" + kTimes +
                                                  R"("revocation_envelope":{"why":"lost"},)" + kScrub +
                                                  R"("daskor_row_hash":"rh"})"},
      {edit(kMinimal, {{"scrub_signature_pqc", R"("pqc")"}, {"pqc_completed_at", R"("2024-03-01T10:00:05Z")"}}),
       "ok " + kHead + kTimes +
           R"("revocation_envelope":{"why":"lost"},"original_content_hash":"h","scrub_signature_classical":"sig",)"
           R"("scrub_signature_pqc":"pqc","scrub_key_id":"ka","scrub_timestamp":"2024-03-01T10:00:00Z",)"
           R"("pqc_completed_at":"2024-03-01T10:00:05Z","daskor_row_hash":"rh"})"},
      {edit(kMinimal, {{"revocation_envelope", "null"}}),
       "ok " + kHead + kTimes + R"("revocation_envelope":null,)" + kScrub + R"("daskor_row_hash":"rh"})"},
      {edit(kMinimal, {{"revocation_envelope", std::nullopt}}), "missing field `revocation_envelope`"},
      {edit(kMinimal, {{"revocation_id", std::nullopt}, {"revoked_at", std::nullopt}}),
       "missing field `revocation_id`"},
      {edit(kMinimal, {{"daskor_row_hash", std::nullopt}}), "missing field `daskor_row_hash`"},
      {append(kMinimal, R"("reason":null,"reason":"x")"), "duplicate field `reason`", true},
      {edit(kMinimal, {{"note", R"({"a":[1,2]})"}}), "ok " + kMinimalWritten},
      {edit(kMinimal, {{"revoked_at", R"("2024-03-01T12:00:00+02:00")"}}), "ok " + kMinimalWritten},
      {edit(kMinimal, {{"revoked_at", "0"}}),
       "invalid type: integer `0`, expected an RFC 3339 formatted date and time string"},
      {edit(kMinimal, {{"effective_at", "null"}}),
       "invalid type: null, expected an RFC 3339 formatted date and time string"},
      {edit(kMinimal, {{"revoking_key_id", "null"}}), "invalid type: null, expected a string"},
      {"[]", "invalid length 0, expected struct Revocation with 15 elements"},
      {"1.5", "invalid type: floating point `1.5`, expected struct Revocation"},
  });
}

TEST(RevocationRead, ArrayForm) {
  const std::string array14 = kArray15.substr(0, kArray15.rfind(',')) + "]";
  const std::string array13 = array14.substr(0, array14.rfind(',')) + "]";
  recordtest::check_cases<Revocation>({
      {kArray15, "ok " + kMinimalWritten},
      {array14, "invalid length 14, expected struct Revocation with 15 elements"},
      {array13, "invalid length 14, expected struct Revocation with 15 elements"},
      {R"(["r1","kb","ka"])", "invalid length 4, expected struct Revocation with 15 elements"},
      {R"(["r1","kb","ka",null])", "invalid length 4, expected struct Revocation with 15 elements"},
      {R"(["r1"])", "invalid length 1, expected struct Revocation with 15 elements"},
  });
}

TEST(RevocationWrite, RowValueListsAndRoundTrip) {
  auto r = common::json::from_text<Revocation>(kMinimal);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->observed_region, "us");
  EXPECT_EQ(r->to_row_value(), *common::json::parse(kMinimalWritten));
  EXPECT_EQ(r->to_row_value().find("observed_region"), nullptr);
  Revocation eu = *r;
  eu.observed_region = "eu";
  ASSERT_NE(eu.to_row_value().find("observed_region"), nullptr);
  EXPECT_EQ(eu.to_row_value().find("observed_region")->as_string(), "eu");

  EXPECT_EQ(common::json::to_text(std::vector<Revocation>{}), "[]");
  EXPECT_EQ(recordtest::read_list<Revocation>("[" + kMinimal + "," + kArray15 + "]"),
            "ok [" + kMinimalWritten + "," + kMinimalWritten + "]");
  recordtest::check_round_trip<Revocation>(
      edit(kMinimal, {{"observed_region", R"("apac")"},
                      {"reason", R"("key \"lost\"\n")"},
                      {"pqc_completed_at", R"("2024-03-01T10:00:00.000000500Z")"}}));
  recordtest::check_round_trip<SignedRevocation>(R"({"revocation":)" + kMinimal + "}");
}

TEST(SignedRevocationRead, Forms) {
  recordtest::check_cases<SignedRevocation>({
      {R"({"revocation":)" + kMinimal + R"(,"signature":"x"})", R"(ok {"revocation":)" + kMinimalWritten + "}"},
      {"[" + kMinimal + "]", R"(ok {"revocation":)" + kMinimalWritten + "}"},
      {"[" + kArray15 + "]", R"(ok {"revocation":)" + kMinimalWritten + "}"},
      {"{}", "missing field `revocation`"},
      {"[]", "invalid length 0, expected struct SignedRevocation with 1 element"},
      {R"({"revocation":null})", "invalid type: null, expected struct Revocation"},
      {R"({"revocation":)" + kMinimal + R"(,"revocation":)" + kMinimal + "}", "duplicate field `revocation`", true},
      {R"("r1")", "invalid type: string \"r1\", expected struct SignedRevocation"},
  });
}

}  // namespace directory_revocation_test
