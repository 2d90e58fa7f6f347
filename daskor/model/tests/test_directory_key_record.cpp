#include <string>

#include <gtest/gtest.h>

#include "daskor/directory/key_record.hpp"
#include "record_test_support.hpp"

namespace directory_key_record_test {

using daskor::directory::KeyRecord;
using daskor::directory::SignedKeyRecord;
using recordtest::append;
using recordtest::Case;
using recordtest::edit;

// The twelve required members, in name order.
const std::string kMinimal =
    R"({"algorithm":"hybrid","daskor_row_hash":"rh","identity_ref":"a1","identity_type":"agent",)"
    R"("key_id":"k1","original_content_hash":"h","pubkey_ed25519_base64":"PK",)"
    R"("registration_envelope":{"b":1,"a":[2.50]},"scrub_key_id":"k1","scrub_signature_classical":"sig",)"
    R"("scrub_timestamp":"2025-03-01T10:00:00Z","valid_from":"2025-03-01T10:00:00Z"})";

// Its written form: declaration order, `roles` always.
const std::string kMinimalWritten =
    R"({"key_id":"k1","pubkey_ed25519_base64":"PK","algorithm":"hybrid","identity_type":"agent",)"
    R"("identity_ref":"a1","valid_from":"2025-03-01T10:00:00Z","registration_envelope":{"a":[2.50],"b":1},)"
    R"("original_content_hash":"h","scrub_signature_classical":"sig","scrub_key_id":"k1",)"
    R"("scrub_timestamp":"2025-03-01T10:00:00Z","daskor_row_hash":"rh","roles":[]})";

// kMinimalWritten with `tail` in place of its closing `"roles":[]}`.
std::string written_with(std::string_view tail) {
  return kMinimalWritten.substr(0, kMinimalWritten.size() - std::string_view(R"("roles":[]})").size()) +
         std::string(tail);
}

// The first 16 elements of the array form (the optionals as null).
const std::string kArray16 = R"(["k1","PK",null,"hybrid","agent","a1","2025-03-01T10:00:00Z",null,{"b":1,"a":[2.50]},)"
                             R"("h","sig",null,"k1","2025-03-01T10:00:00Z",null,"rh"])";

TEST(KeyRecordRead, ObjectForm) {
  recordtest::check_cases<KeyRecord>({
      {kMinimal, "ok " + kMinimalWritten},
      // Optionals given as null read like absent ones and are not written.
      {edit(kMinimal, {{"pubkey_ml_dsa_65_base64", "null"},
                       {"valid_until", "null"},
                       {"scrub_signature_pqc", "null"},
                       {"pqc_completed_at", "null"},
                       {"attestation_evidence", "null"}}),
       "ok " + kMinimalWritten},
      // Every member present: declaration order on writing.
      {edit(kMinimal, {{"pubkey_ml_dsa_65_base64", R"("MLDSA")"},
                       {"valid_until", R"("2026-01-01T00:00:00Z")"},
                       {"scrub_signature_pqc", R"("pqc")"},
                       {"pqc_completed_at", R"("2025-03-01T10:00:01Z")"},
                       {"roles", R"(["steward","ops"])"},
                       {"attestation_evidence", R"({"nonce_captured_at":"x"})"}}),
       R"(ok {"key_id":"k1","pubkey_ed25519_base64":"PK","pubkey_ml_dsa_65_base64":"MLDSA",)"
       R"("algorithm":"hybrid","identity_type":"agent","identity_ref":"a1",)"
       R"("valid_from":"2025-03-01T10:00:00Z","valid_until":"2026-01-01T00:00:00Z",)"
       R"("registration_envelope":{"a":[2.50],"b":1},"original_content_hash":"h",)"
       R"("scrub_signature_classical":"sig","scrub_signature_pqc":"pqc","scrub_key_id":"k1",)"
       R"("scrub_timestamp":"2025-03-01T10:00:00Z","pqc_completed_at":"2025-03-01T10:00:01Z",)"
       R"("daskor_row_hash":"rh","roles":["steward","ops"],"attestation_evidence":{"nonce_captured_at":"x"}})"},
      {edit(kMinimal, {{"attestation_evidence", "{}"}}),
       "ok " + written_with(R"("roles":[],"attestation_evidence":{}})")},
      // A null envelope is a value; a missing one is refused.
      {edit(kMinimal, {{"registration_envelope", "null"}}),
       R"(ok {"key_id":"k1","pubkey_ed25519_base64":"PK","algorithm":"hybrid","identity_type":"agent",)"
       R"("identity_ref":"a1","valid_from":"2025-03-01T10:00:00Z","registration_envelope":null,)"
       R"("original_content_hash":"h","scrub_signature_classical":"sig","scrub_key_id":"k1",)"
       R"("scrub_timestamp":"2025-03-01T10:00:00Z","daskor_row_hash":"rh","roles":[]})"},
      {edit(kMinimal, {{"registration_envelope", std::nullopt}}), "missing field `registration_envelope`"},
      // The first missing required member in declaration order is named.
      {edit(kMinimal, {{"algorithm", std::nullopt}, {"daskor_row_hash", std::nullopt}}), "missing field `algorithm`"},
      {edit(kMinimal, {{"key_id", std::nullopt}, {"Key_id", R"("k1")"}}), "missing field `key_id`"},
      {edit(kMinimal, {{"roles", "null"}}), "invalid type: null, expected a sequence"},
      {edit(kMinimal, {{"roles", R"(["a",1])"}}), "invalid type: integer `1`, expected a string"},
      {edit(kMinimal, {{"key_id", "null"}}), "invalid type: null, expected a string"},
      {edit(kMinimal, {{"identity_ref", "7"}}), "invalid type: integer `7`, expected a string"},
      {edit(kMinimal, {{"scrub_timestamp", "null"}}),
       "invalid type: null, expected an RFC 3339 formatted date and time string"},
      {edit(kMinimal, {{"valid_from", "0"}}),
       "invalid type: integer `0`, expected an RFC 3339 formatted date and time string"},
      // Unknown members are skipped whatever they hold; the directory, not
      // the record, refuses other algorithms and evidence-less accord keys.
      {edit(kMinimal, {{"trust_type", R"({"x":[1,{"y":null}]})"},
                       {"algorithm", R"("ed25519")"},
                       {"identity_type", R"("accord_holder")"}}),
       R"(ok {"key_id":"k1","pubkey_ed25519_base64":"PK","algorithm":"ed25519","identity_type":"accord_holder",)"
       R"("identity_ref":"a1","valid_from":"2025-03-01T10:00:00Z","registration_envelope":{"a":[2.50],"b":1},)"
       R"("original_content_hash":"h","scrub_signature_classical":"sig","scrub_key_id":"k1",)"
       R"("scrub_timestamp":"2025-03-01T10:00:00Z","daskor_row_hash":"rh","roles":[]})"},
      {append(kMinimal, R"("valid_until":null,"valid_until":"2026-01-01T00:00:00Z")"), "duplicate field `valid_until`",
       true},
      {append(kMinimal, R"("key_id":"k2")"), "duplicate field `key_id`", true},
      {"null", "invalid type: null, expected struct KeyRecord"},
      {"5", "invalid type: integer `5`, expected struct KeyRecord"},
      {R"("k1")", "invalid type: string \"k1\", expected struct KeyRecord"},
  });
}

TEST(KeyRecordRead, TimestampsAreReadWithAnyOffsetAndWrittenInUtc) {
  struct TimeCase {
    std::string given;
    std::string expect;  // the written text, or the parser's message
  };
  const TimeCase cases[] = {
      {"2025-03-01T12:00:00+02:00", "2025-03-01T10:00:00Z"},
      {"2025-03-01T12:00:00.5Z", "2025-03-01T12:00:00.500Z"},
      {"2025-03-01t12:00:00.000001z", "2025-03-01T12:00:00.000001Z"},
      {"2025-03-01 12:00:00.123456789UTC", "2025-03-01T12:00:00.123456789Z"},
      {"2025-03-01T12:00:00-0130", "2025-03-01T13:30:00Z"},
      {"2025-03-01T12:00:00", "premature end of input"},
      {"2025-03-01T12:00:00+24:00", "input is out of range"},
      {"2025-02-30T00:00:00Z", "input is out of range"},
      {"March 1st", "input contains invalid characters"},
  };
  for (const TimeCase& c : cases) {
    const std::string text = edit(kMinimal, {{"valid_from", "\"" + c.given + "\""}});
    auto r = common::json::from_text<KeyRecord>(text);
    auto v = common::json::from_value<KeyRecord>(*common::json::parse(text));
    if (r) {
      EXPECT_EQ(common::format_rfc3339(r->valid_from), c.expect) << c.given;
      ASSERT_TRUE(v.has_value());
      EXPECT_EQ(v->valid_from, r->valid_from);
    } else {
      EXPECT_EQ(r.error().message(), c.expect) << c.given;
      ASSERT_FALSE(v.has_value());
      EXPECT_EQ(v.error().message(), c.expect);
    }
  }
}

TEST(KeyRecordRead, ArrayForm) {
  const std::string array15 = kArray16.substr(0, kArray16.rfind(',')) + "]";
  recordtest::check_cases<KeyRecord>({
      {kArray16, "ok " + kMinimalWritten},
      {kArray16.substr(0, kArray16.size() - 1) + R"(,["r"],{"e":1}])",
       "ok " + written_with(R"("roles":["r"],"attestation_evidence":{"e":1}})")},
      {array15, "invalid length 15, expected struct KeyRecord with 18 elements"},
      // Position 2 may be left off, position 3 may not.
      {R"(["k1","PK"])", "invalid length 3, expected struct KeyRecord with 18 elements"},
      {"[]", "invalid length 0, expected struct KeyRecord with 18 elements"},
      {R"(["k1","PK",null,7])", "invalid type: integer `7`, expected a string"},
  });
}

TEST(KeyRecordWrite, ListsAndRowValue) {
  auto record = common::json::from_text<KeyRecord>(kMinimal);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(common::json::to_text(std::vector<KeyRecord>{}), "[]");
  EXPECT_EQ(common::json::to_text(std::vector<KeyRecord>{*record, *record}),
            "[" + kMinimalWritten + "," + kMinimalWritten + "]");
  EXPECT_EQ(recordtest::read_list<KeyRecord>("[" + kMinimal + "," + kArray16 + "]"),
            "ok [" + kMinimalWritten + "," + kMinimalWritten + "]");
  EXPECT_EQ(recordtest::read_list<KeyRecord>("[" + kMinimal + ",{}]"), "missing field `key_id`");

  // The row value holds exactly the written members; absent ones are not null.
  const common::json::Value row = record->to_row_value();
  EXPECT_EQ(row, *common::json::parse(kMinimalWritten));
  EXPECT_EQ(row.find("pubkey_ml_dsa_65_base64"), nullptr);
  EXPECT_EQ(row.find("attestation_evidence"), nullptr);
  ASSERT_NE(row.find("roles"), nullptr);
  EXPECT_TRUE(row.find("roles")->as_array().empty());

  KeyRecord complete = *record;
  complete.pubkey_ml_dsa_65_base64 = "MLDSA";
  complete.pqc_completed_at = common::UtcTime{1'740'823'200, 250'000'000};
  const common::json::Value completed_row = complete.to_row_value();
  ASSERT_NE(completed_row.find("pqc_completed_at"), nullptr);
  EXPECT_EQ(completed_row.find("pqc_completed_at")->as_string(), "2025-03-01T10:00:00.250Z");
  EXPECT_EQ(completed_row.find("pubkey_ml_dsa_65_base64")->as_string(), "MLDSA");
}

TEST(KeyRecordWrite, RoundTrips) {
  recordtest::check_round_trip<KeyRecord>(kMinimal);
  recordtest::check_round_trip<KeyRecord>(edit(kMinimal, {{"valid_until", R"("2026-01-01T00:00:00.000000001+05:30")"},
                                                          {"roles", R"(["é","\u0001"])"},
                                                          {"attestation_evidence", R"({"z":1e400,"a":-0})"}}));
  recordtest::check_round_trip<SignedKeyRecord>(R"({"record":)" + kMinimal + "}");
}

TEST(SignedKeyRecordRead, Forms) {
  recordtest::check_cases<SignedKeyRecord>({
      {R"({"record":)" + kMinimal + R"(,"signature":"ignored"})", R"(ok {"record":)" + kMinimalWritten + "}"},
      {"[" + kArray16 + "]", R"(ok {"record":)" + kMinimalWritten + "}"},
      {"{}", "missing field `record`"},
      {"[]", "invalid length 0, expected struct SignedKeyRecord with 1 element"},
      {R"({"record":null})", "invalid type: null, expected struct KeyRecord"},
      {R"({"record":{}})", "missing field `key_id`"},
      {R"({"record":)" + kMinimal + R"(,"record":null})", "duplicate field `record`", true},
      {"null", "invalid type: null, expected struct SignedKeyRecord"},
  });
}

}  // namespace directory_key_record_test
