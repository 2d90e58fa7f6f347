#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daskor/groups/partner_record.hpp"
#include "record_test_support.hpp"

namespace groups_partner_record_test {

using daskor::groups::PartnerRecord;
using daskor::groups::SignedPartnerRecord;
using daskor::groups::ThresholdSignature;
using recordtest::append;
using recordtest::edit;

// The fifteen required members, in declaration order.
const std::vector<std::string> kElements = {R"("pa1")",
                                            R"("L1")",
                                            R"("P1")",
                                            R"("o1")",
                                            R"("standard")",
                                            R"("A2")",
                                            "true",
                                            "10",
                                            "72",
                                            R"("active")",
                                            "3",
                                            R"("2025-01-01T00:00:00Z")",
                                            R"("2026-01-01T00:00:00Z")",
                                            R"("2025-01-02T03:04:05Z")",
                                            R"({"license_id":"L1","capabilities_granted":["a","b"]})"};
const std::vector<std::string> kKeys = {
    "attestation_id",      "license_id",       "partner_id",          "org_id", "license_type", "max_autonomy_tier",
    "requires_supervisor", "deployment_limit", "offline_grace_hours", "status", "revision",     "issued_at",
    "expires_at",          "asserted_at",      "signed_envelope"};

std::string object_of(const std::vector<std::string>& values) {
  std::string out = "{";
  for (std::size_t i = 0; i < kKeys.size(); ++i) out += (i ? ",\"" : "\"") + kKeys[i] + "\":" + values[i];
  return out + "}";
}

const std::string kRecord = object_of(kElements);
// Written form of a record with these member values (the envelope's members sorted).
std::string written_of(std::vector<std::string> values, std::string_view withdrawn_member = "",
                       std::string_view row_hash = "") {
  std::string out = object_of(values);
  out.pop_back();
  if (!withdrawn_member.empty()) out += "," + std::string(withdrawn_member);
  return out + R"(,"daskor_row_hash":")" + std::string(row_hash) + "\"}";
}

std::string partner_written(std::string_view withdrawn_member = "", std::string_view row_hash = "") {
  std::vector<std::string> values = kElements;
  values[14] = R"({"capabilities_granted":["a","b"],"license_id":"L1"})";
  return written_of(values, withdrawn_member, row_hash);
}

TEST(PartnerRecordRead, ObjectForm) {
  const std::string w = partner_written();
  recordtest::check_cases<PartnerRecord>({
      {kRecord, "ok " + w},
      {edit(kRecord, {{"withdrawn_at", "null"}}), "ok " + w},
      {edit(kRecord, {{"withdrawn_at", R"("2025-01-02T03:04:05.500+00:00")"}}),
       "ok " + partner_written(R"("withdrawn_at":"2025-01-02T03:04:05.500Z")")},
      {edit(kRecord, {{"daskor_row_hash", R"("rh")"}}), "ok " + partner_written("", "rh")},
      {edit(kRecord, {{"daskor_row_hash", "null"}}), "invalid type: null, expected a string"},
      {edit(kRecord, {{"signed_envelope", "null"}}), "ok " +
                                                         [] {
                                                           std::vector<std::string> values = kElements;
                                                           values[14] = "null";
                                                           return written_of(values);
                                                         }()},
      {edit(kRecord, {{"signed_envelope", std::nullopt}}), "missing field `signed_envelope`"},
      {edit(kRecord, {{"revision", std::nullopt}}), "missing field `revision`"},
      {edit(kRecord, {{"license_id", std::nullopt}, {"revision", std::nullopt}}), "missing field `license_id`"},
      {edit(kRecord, {{"attestation_id", std::nullopt}, {"license_id", std::nullopt}}),
       "missing field `attestation_id`"},
      {append(kRecord, R"("status":"revoked")"), "duplicate field `status`", true},
      {edit(kRecord, {{"note", R"({"a":[1,{"b":null}]})"}}), "ok " + w},
      {edit(kRecord, {{"deployment_limit", "4294967295"}}), "ok " + w.substr(0, w.find(R"("deployment_limit")")) +
                                                                R"("deployment_limit":4294967295,)" +
                                                                w.substr(w.find(R"("offline_grace_hours")"))},
      {edit(kRecord, {{"deployment_limit", "4294967296"}}), "invalid value: integer `4294967296`, expected u32"},
      {edit(kRecord, {{"offline_grace_hours", "-1"}}), "invalid value: integer `-1`, expected u32"},
      {edit(kRecord, {{"deployment_limit", "1.5"}}), "invalid type: floating point `1.5`, expected u32"},
      {edit(kRecord, {{"revision", "18446744073709551615"}}), "ok " + w.substr(0, w.find(R"("revision")")) +
                                                                  R"("revision":18446744073709551615,)" +
                                                                  w.substr(w.find(R"("issued_at")"))},
      {edit(kRecord, {{"revision", "-1"}}), "invalid value: integer `-1`, expected u64"},
      {edit(kRecord, {{"requires_supervisor", "1"}}), "invalid type: integer `1`, expected a boolean"},
      {edit(kRecord, {{"requires_supervisor", "false"}}),
       "ok " + w.substr(0, w.find("true")) + "false" + w.substr(w.find("true") + 4)},
      {edit(kRecord, {{"asserted_at", R"("2025-01-02T05:04:05+02:00")"}}), "ok " + w},
      {edit(kRecord, {{"issued_at", R"("not a time")"}}), "input contains invalid characters"},
  });
}

TEST(PartnerRecordRead, ArrayForm) {
  std::vector<int> failing(16);
  for (int i = 0; i < 15; ++i) failing[i] = i;
  failing[15] = -1;
  recordtest::check_array_prefixes<PartnerRecord>(kElements, failing, "struct PartnerRecord with 17 elements",
                                                  partner_written());
  std::vector<std::string> full = kElements;
  full.insert(full.end(), {R"("2025-03-01T00:00:00Z")", R"("rh")"});
  recordtest::check_cases<PartnerRecord>({
      {recordtest::array_of(full, 17), "ok " + partner_written(R"("withdrawn_at":"2025-03-01T00:00:00Z")", "rh")},
      {recordtest::array_of(full, 16), "ok " + partner_written(R"("withdrawn_at":"2025-03-01T00:00:00Z")")},
  });
  full.push_back("0");
  recordtest::check_too_long<PartnerRecord>(recordtest::array_of(full, 18));
}

TEST(SignedPartnerRecordRead, Forms) {
  const std::string sig = R"({"member_id":"s1","ed25519_signature_base64":"e1","mldsa65_signature_base64":null})";
  const std::string sig_pq = R"(["s2","e2","p2"])";
  const std::string sigs_written =
      R"([{"member_id":"s1","ed25519_signature_base64":"e1"},)"
      R"({"member_id":"s2","ed25519_signature_base64":"e2","mldsa65_signature_base64":"p2"}])";
  const std::string ok = R"(ok {"partner_record":)" + partner_written() + R"(,"steward_signatures":)" + sigs_written +
                         R"(,"threshold":2})";
  const std::string signed_object =
      R"({"partner_record":)" + kRecord + R"(,"steward_signatures":[)" + sig + "," + sig_pq + R"(],"threshold":2})";
  recordtest::check_cases<SignedPartnerRecord>({
      {signed_object, ok},
      {"[" + recordtest::array_of(kElements, 15) + ",[" + sig + "," + sig_pq + "],2]", ok},
      {R"({"partner_record":)" + kRecord + R"(,"steward_signatures":[],"threshold":0})",
       R"(ok {"partner_record":)" + partner_written() + R"(,"steward_signatures":[],"threshold":0})"},
      {R"({"partner_record":)" + kRecord + R"(,"steward_signatures":[]})", "missing field `threshold`"},
      {R"({"partner_record":)" + kRecord + R"(,"threshold":1})", "missing field `steward_signatures`"},
      {R"({"partner_record":)" + kRecord + R"(,"steward_signatures":[],"threshold":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"partner_record":)" + kRecord + R"(,"steward_signatures":null,"threshold":1})",
       "invalid type: null, expected a sequence"},
      {R"({"partner_record":)" + kRecord + R"(,"steward_signatures":[{"member_id":"s1"}],"threshold":1})",
       "missing field `ed25519_signature_base64`"},
      {R"({"partner_record":)" + kRecord + R"(,"steward_signatures":[["s1"]],"threshold":1})",
       "invalid length 1, expected struct ThresholdSignature with 3 elements"},
      {R"({"partner_record":)" + edit(kRecord, {{"revision", R"("3")"}}) + R"(,"steward_signatures":[],"threshold":1})",
       "invalid type: string \"3\", expected u64"},
      {"[" + kRecord + ",[]]", "invalid length 2, expected struct SignedPartnerRecord with 3 elements"},
      {"{}", "missing field `partner_record`"},
  });
  recordtest::check_too_long<SignedPartnerRecord>("[" + kRecord + ",[],1,1]");
}

TEST(PartnerRecordWrite, RowValueListsAndRowHash) {
  auto record = common::json::from_text<PartnerRecord>(kRecord);
  ASSERT_TRUE(record.has_value());
  std::string row = "prefix:";
  record->to_row_value(row);
  EXPECT_EQ(row, "prefix:" + partner_written());
  EXPECT_EQ(common::json::to_text(std::vector<PartnerRecord>{}), "[]");
  EXPECT_EQ(common::json::to_text(std::vector<SignedPartnerRecord>{}), "[]");
  EXPECT_EQ(recordtest::read_list<PartnerRecord>("[" + kRecord + "," + recordtest::array_of(kElements, 15) + "]"),
            "ok [" + partner_written() + "," + partner_written() + "]");

  const std::string expected = "1cf8ce52b4e15f03ba1b78216e454ae11489a7fad601b0ed642df2367868e7f5";
  EXPECT_EQ(daskor::groups::row_hash_partner_record(*record), expected);
  record->daskor_row_hash = "rh";
  EXPECT_EQ(daskor::groups::row_hash_partner_record(*record), expected);
  record->withdrawn_at = common::UtcTime::from_unix_seconds(1);
  EXPECT_NE(daskor::groups::row_hash_partner_record(*record), expected);

  recordtest::check_round_trip<SignedPartnerRecord>(
      R"({"partner_record":)" + kRecord +
      R"(,"steward_signatures":[["s","e",null],["t","f","g"]],"threshold":18446744073709551615})");
}

}  // namespace groups_partner_record_test
