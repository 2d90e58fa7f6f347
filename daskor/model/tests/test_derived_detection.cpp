// Detection events of the science layer and of the transport library.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daskor/derived/detection.hpp"
#include "record_test_support.hpp"

namespace derived_detection_test {

using daskor::derived::ConformityVariant;
using daskor::derived::DetectionEvent;
using daskor::derived::DetectionSeverity;
using daskor::derived::WendrilDetectionEvent;
using recordtest::array_of;
using Case = recordtest::NamedCase;
using recordtest::object_of;
using recordtest::with;
namespace json = common::json;

// ---------------------------------------------------------------------------
// WendrilDetectionEvent

const std::vector<std::pair<std::string, std::string>> kWendril = {
    {"detection_id", R"("5f0c6c1e-8a4b-4d6e-9c1a-2b3c4d5e6f70")"},
    {"tenant_id", R"("tenant-a")"},
    {"detector_kind", R"("probe_pattern")"},
    {"subject_key_id", R"("peer-key")"},
    {"observed_at", R"("2024-05-01T12:00:00.5+02:00")"},
    {"evidence", R"({"z":1.50,"a":[1e2,null]})"},
    {"severity", R"("high")"},
    {"signature", R"("c2ln")"},
    {"signing_key_id", R"("wendril-key")"},
    {"signature_verified", "true"},
    {"daskor_row_hash", R"("00ff")"},
};

// The sample after reading and writing. 12:00:00.5 at +02:00 becomes 10:00:00.500Z, with the
// fraction filled up to three digits. The keys inside evidence are sorted, so a comes before z,
// while the numbers 1.50 and 1e2 keep their spelling.
const std::string kWendrilWritten =
    R"(ok {"detection_id":"5f0c6c1e-8a4b-4d6e-9c1a-2b3c4d5e6f70","tenant_id":"tenant-a","detector_kind":"probe_pattern",)"
    R"("subject_key_id":"peer-key","observed_at":"2024-05-01T10:00:00.500Z","evidence":{"a":[1e2,null],"z":1.50},)"
    R"("severity":"high","signature":"c2ln","signing_key_id":"wendril-key","signature_verified":true,"daskor_row_hash":"00ff"})";

TEST(WendrilDetectionEvent, ReadsAndRefuses) {
  // Object members are matched by name, so the reversed list must give the same record; the array
  // form depends on position instead.
  std::vector<std::pair<std::string, std::string>> reversed(kWendril.rbegin(), kWendril.rend());
  // A null evidence is a value and is written back as null, but leaving the member out is refused.
  // When two members are missing, the one that comes first in the record is named: tenant_id
  // before severity. The repeated detection_id is refused in text at column 34, the closing quote
  // of the second name, as the first member and its comma end at column 20 and the name takes 14
  // more. Reading from a parsed value keeps the later id, hence the normal result in the last
  // column.
  recordtest::check_named_cases<WendrilDetectionEvent>({
      {"object", object_of(kWendril), kWendrilWritten, ""},
      {"any order", object_of(reversed), kWendrilWritten, ""},
      {"array", array_of(kWendril), kWendrilWritten, ""},
      {"version marker skipped", object_of(with(kWendril, "version", R"({"v":[1]})")), kWendrilWritten, ""},
      {"null evidence", object_of(with(kWendril, "evidence", "null")),
       R"(ok {"detection_id":"5f0c6c1e-8a4b-4d6e-9c1a-2b3c4d5e6f70","tenant_id":"tenant-a","detector_kind":"probe_pattern",)"
       R"("subject_key_id":"peer-key","observed_at":"2024-05-01T10:00:00.500Z","evidence":null,)"
       R"("severity":"high","signature":"c2ln","signing_key_id":"wendril-key","signature_verified":true,"daskor_row_hash":"00ff"})",
       ""},
      {"no evidence", object_of(with(kWendril, "evidence", "")), "missing field `evidence`", ""},
      {"no signature_verified", object_of(with(kWendril, "signature_verified", "")),
       "missing field `signature_verified`", ""},
      {"no tenant_id nor severity", object_of(with(with(kWendril, "severity", ""), "tenant_id", "")),
       "missing field `tenant_id`", ""},
      {"verified as text", object_of(with(kWendril, "signature_verified", R"("true")")),
       R"(invalid type: string "true", expected a boolean)", ""},
      {"verified as number", object_of(with(kWendril, "signature_verified", "1")),
       "invalid type: integer `1`, expected a boolean", ""},
      {"repeated detection_id", R"({"detection_id":"a",)" + object_of(kWendril).substr(1),
       "duplicate field `detection_id` at line 1 column 34", kWendrilWritten},
      {"severity null", object_of(with(kWendril, "severity", "null")), "invalid type: null, expected a string", ""},
      {"observed_at number", object_of(with(kWendril, "observed_at", "0")),
       "invalid type: integer `0`, expected an RFC 3339 formatted date and time string", ""},
      {"observed_at bad", object_of(with(kWendril, "observed_at", R"("yesterday")")),
       "input contains invalid characters", ""},
      {"ten elements", array_of(with(kWendril, "daskor_row_hash", "")),
       "invalid length 10, expected struct WendrilDetectionEvent with 11 elements", ""},
      {"twelve elements", array_of(with(kWendril, "extra", "1")), "trailing characters",
       "invalid length 12, expected fewer elements in array"},
      {"string", R"("e")", R"(invalid type: string "e", expected struct WendrilDetectionEvent at line 1 column 3)", ""},
  });
}

TEST(WendrilDetectionEvent, WholeTextAndNesting) {
  // The sample is 338 characters long, so after one space the second object starts at column 340.
  // Any change to the length of kWendril's values moves this number.
  EXPECT_EQ(WendrilDetectionEvent::from_json_text(object_of(kWendril) + " {}").error().to_string(),
            "trailing characters at line 1 column 340");
  // White space around the record is accepted; other text after it is not.
  EXPECT_TRUE(WendrilDetectionEvent::from_json_text(" \n" + object_of(kWendril) + "\t ").has_value());
  // The record's own object is the first level: evidence may nest to the 127th.
  const auto nested = [](int levels) {
    return object_of(with(kWendril, "evidence", std::string(levels, '[') + std::string(levels, ']')));
  };
  EXPECT_TRUE(WendrilDetectionEvent::from_json_text(nested(126)).has_value());
  // The position is removed before comparing, since it depends on the length of the members ahead
  // of evidence.
  EXPECT_EQ(recordtest::without_position(WendrilDetectionEvent::from_json_text(nested(127)).error().to_string()),
            "recursion limit exceeded");
}

TEST(WendrilDetectionEvent, WritesListsAndRoundTrips) {
  auto e = WendrilDetectionEvent::from_json_text(object_of(kWendril));
  ASSERT_TRUE(e.has_value()) << e.error().to_string();
  // Compares the reread record with the first one, so a field that the writer dropped or altered
  // would show up here.
  EXPECT_EQ(WendrilDetectionEvent::from_json_text(e->to_json_text()), *e);
  // A copy, so that *e keeps its half second and its true flag and the list below holds two
  // different records.
  WendrilDetectionEvent whole_second = *e;
  whole_second.observed_at = common::UtcTime{1714557600, 0};
  whole_second.signature_verified = false;
  // A time with no fraction is written without one, and not as .000Z.
  EXPECT_NE(whole_second.to_json_text().find(R"("observed_at":"2024-05-01T10:00:00Z")"), std::string::npos);
  EXPECT_EQ(WendrilDetectionEvent::list_to_json_text({}), "[]");
  const std::vector<WendrilDetectionEvent> two = {*e, whole_second};
  // A list is the records' own texts joined by bare commas, so the writer for one record and the
  // writer for lists must not drift apart.
  EXPECT_EQ(WendrilDetectionEvent::list_to_json_text(two),
            "[" + e->to_json_text() + "," + whole_second.to_json_text() + "]");
  // There is no list reader on the record itself in use here; the generic vector reader must
  // accept what the list writer produced.
  EXPECT_EQ(json::from_text<std::vector<WendrilDetectionEvent>>(WendrilDetectionEvent::list_to_json_text(two)), two);
}

// ---------------------------------------------------------------------------
// DetectionEvent

const std::vector<std::pair<std::string, std::string>> kDetection = {
    {"detection_id", R"("{0E6F5A4B-3C2D-4E1F-8A9B-0C1D2E3F4A5B}")"},
    {"trace_id", R"("trace-1")"},
    {"body_sha256", "[0,1,255]"},
    {"detector", R"("manifold")"},
    {"severity", R"("warning")"},
    {"cohort_cell", R"({"role":"planner","n":3})"},
    {"conformity_variant", R"("numeric")"},
    {"conformity_payload", R"({"z":0.91,"score":1.50})"},
    {"vistrel_core_version", R"("0.9.1")"},
    {"orvel_calibration_version", "7"},
    {"canonical_bytes", "[123,125]"},
    {"ed25519_sig", "[1,2,3]"},
    {"ml_dsa_65_sig", "[]"},
    {"signing_key_id", R"("local-key")"},
    {"ts", R"("2024-05-01T12:00:00+02:00")"},
};

// The sample after reading and writing. The id was given in braces and capitals and comes out in
// lower case with hyphens alone. The time moves from 12:00 at +02:00 to 10:00Z, and the keys of
// cohort_cell and conformity_payload are sorted. Byte members stay arrays of numbers.
const std::string kDetectionWritten =
    R"(ok {"detection_id":"0e6f5a4b-3c2d-4e1f-8a9b-0c1d2e3f4a5b","trace_id":"trace-1","body_sha256":[0,1,255],)"
    R"("detector":"manifold","severity":"warning","cohort_cell":{"n":3,"role":"planner"},"conformity_variant":"numeric",)"
    R"("conformity_payload":{"score":1.50,"z":0.91},"vistrel_core_version":"0.9.1","orvel_calibration_version":7,)"
    R"("canonical_bytes":[123,125],"ed25519_sig":[1,2,3],"ml_dsa_65_sig":[],"signing_key_id":"local-key",)"
    R"("ts":"2024-05-01T10:00:00Z"})";

// kDetectionWritten with one written member's text replaced.
std::string detection_written_with(const std::string& from, const std::string& to) {
  std::string out = kDetectionWritten;
  // from has to be spelled as in the written text, not as in kDetection: the cohort cell, for
  // instance, must be given with n before role.
  const std::size_t at = out.find(from);
  // The fallback phrase equals no possible result, so a pattern that does not occur makes its row
  // fail.
  return at == std::string::npos ? "member not found" : out.replace(at, from.size(), to);
}

TEST(DetectionEvent, ReadsAndRefuses) {
  // Braced, urn and plain 32-digit ids all give the same record. Byte arrays are not checked for
  // length on reading: a signature of one byte is accepted, while a value of 256 is refused as it
  // does not fit a u8. A severity may also be an object with its name and null, and is then
  // written as plain text. Names are case-sensitive, so Info is unknown. For a number or null as
  // severity, the text reader and the value reader word their refusals differently, which is why
  // those rows fill both result columns.
  recordtest::check_named_cases<DetectionEvent>({
      {"object", object_of(kDetection), kDetectionWritten, ""},
      {"array", array_of(kDetection), kDetectionWritten, ""},
      {"urn id", object_of(with(kDetection, "detection_id", R"("urn:uuid:0E6F5A4B-3C2D-4E1F-8A9B-0C1D2E3F4A5B")")),
       kDetectionWritten, ""},
      {"simple id", object_of(with(kDetection, "detection_id", R"("0e6f5a4b3c2d4e1f8a9b0c1d2e3f4a5b")")),
       kDetectionWritten, ""},
      {"extra member", object_of(with(kDetection, "zzz", "[1,{}]")), kDetectionWritten, ""},
      {"null cohort cell", object_of(with(kDetection, "cohort_cell", "null")),
       detection_written_with(R"("cohort_cell":{"n":3,"role":"planner"})", R"("cohort_cell":null)"), ""},
      {"negative calibration version", object_of(with(kDetection, "orvel_calibration_version", "-1")),
       detection_written_with(R"("orvel_calibration_version":7)", R"("orvel_calibration_version":-1)"), ""},
      {"short signature reads", object_of(with(kDetection, "ed25519_sig", "[9]")),
       detection_written_with(R"("ed25519_sig":[1,2,3])", R"("ed25519_sig":[9])"), ""},
      {"severity unit object", object_of(with(kDetection, "severity", R"({"critical":null})")),
       detection_written_with(R"("severity":"warning")", R"("severity":"critical")"), ""},
      {"sub-second ts", object_of(with(kDetection, "ts", R"("2024-05-01T10:00:00.000001Z")")),
       detection_written_with(R"("ts":"2024-05-01T10:00:00Z")", R"("ts":"2024-05-01T10:00:00.000001Z")"), ""},
      // Refusals.
      {"id as number", object_of(with(kDetection, "detection_id", "5")),
       "invalid type: integer `5`, expected a formatted UUID string at line 1 column 17", ""},
      {"id with g", object_of(with(kDetection, "detection_id", R"("0e6f5a4b-3c2d-4e1f-8a9b-0c1d2e3f4a5g")")),
       "UUID parsing failed: invalid character: expected a hexadecimal digit or `-`, found 'g' at 36", ""},
      {"signature as base64", object_of(with(kDetection, "ed25519_sig", R"("AQID")")),
       R"(invalid type: string "AQID", expected a sequence)", ""},
      {"byte 256", object_of(with(kDetection, "ed25519_sig", "[1,256]")), "invalid value: integer `256`, expected u8",
       ""},
      {"calibration too large", object_of(with(kDetection, "orvel_calibration_version", "2147483648")),
       "invalid value: integer `2147483648`, expected i32", ""},
      {"calibration with fraction", object_of(with(kDetection, "orvel_calibration_version", "3.0")),
       "invalid type: floating point `3.0`, expected i32", ""},
      {"no ts", object_of(with(kDetection, "ts", "")), "missing field `ts`", ""},
      {"no trace_id nor ts", object_of(with(with(kDetection, "ts", ""), "trace_id", "")), "missing field `trace_id`",
       ""},
      {"no cohort cell", object_of(with(kDetection, "cohort_cell", "")), "missing field `cohort_cell`", ""},
      {"detector twice", R"({"detector":"x",)" + object_of(kDetection).substr(1), "duplicate field `detector`",
       kDetectionWritten},
      {"severity capitalised", object_of(with(kDetection, "severity", R"("Info")")),
       "unknown variant `Info`, expected one of `info`, `warning`, `critical`", ""},
      {"severity number", object_of(with(kDetection, "severity", "2")), "expected value",
       "invalid type: integer `2`, expected string or map"},
      {"severity object with 1", object_of(with(kDetection, "severity", R"({"critical":1})")),
       "invalid type: integer `1`, expected unit", "invalid type: integer `1`, expected unit"},
      {"severity null", object_of(with(kDetection, "severity", "null")), "expected value",
       "invalid type: null, expected string or map"},
      {"variant unknown", object_of(with(kDetection, "conformity_variant", R"("partial")")),
       "unknown variant `partial`, expected one of `numeric`, `indeterminate`, `unavailable`", ""},
      {"trace_id null", object_of(with(kDetection, "trace_id", "null")), "invalid type: null, expected a string", ""},
      {"fourteen elements", array_of(with(kDetection, "ts", "")),
       "invalid length 14, expected struct DetectionEvent with 15 elements", ""},
      {"sixteen elements", array_of(with(kDetection, "extra", "0")), "trailing characters",
       "invalid length 16, expected fewer elements in array"},
      {"number", "1", "invalid type: integer `1`, expected struct DetectionEvent at line 1 column 1", ""},
  });
}

TEST(DetectionEvent, WritesAndRoundTrips) {
  // The enum members are text in JSON, so the two checks that follow make sure that each name maps
  // to the right constant and not merely that it is echoed.
  auto e = DetectionEvent::from_json_text(object_of(kDetection));
  ASSERT_TRUE(e.has_value()) << e.error().to_string();
  EXPECT_EQ(e->severity, DetectionSeverity::warning);
  EXPECT_EQ(e->conformity_variant, ConformityVariant::numeric);
  EXPECT_EQ(DetectionEvent::from_json_text(e->to_json_text()), *e);
  // The second number counts nanoseconds: 500,000,000 is half a second and is written as .500,
  // with three digits instead of nine.
  e->ts = common::UtcTime{1714557600, 500'000'000};
  EXPECT_NE(e->to_json_text().find(R"("ts":"2024-05-01T10:00:00.500Z")"), std::string::npos);
  // Repeated after the change of ts, so that a time with a fraction is also read back to an equal
  // record.
  EXPECT_EQ(DetectionEvent::from_json_text(e->to_json_text()), *e);
  EXPECT_EQ(DetectionEvent::list_to_json_text({}), "[]");
  const std::vector<DetectionEvent> one = {*e};
  // A single record gets brackets but no comma, and the empty list above gives bare brackets.
  EXPECT_EQ(DetectionEvent::list_to_json_text(one), "[" + e->to_json_text() + "]");
}

TEST(DetectionEnums, NamesAndTextForms) {
  // Hides the Case alias of the surrounding namespace within this test, as these rows need no
  // label and no second result.
  struct Case {
    std::string text;
    std::string result;
  };
  // The object form takes exactly one name with null. In the row with two names the reader has
  // passed the first null, which ends at column 12, and refuses because no closing brace follows.
  // With false the refusal is about the value, whose last character is at column 13. For INFO the
  // column is 6, the end of the quoted text. An array or a bare null is refused at its first
  // character.
  const std::vector<Case> severity = {
      {R"("info")", "ok \"info\""},
      {R"( {"critical" : null} )", "ok \"critical\""},
      {R"("INFO")", "unknown variant `INFO`, expected one of `info`, `warning`, `critical` at line 1 column 6"},
      {R"({"info":null,"warning":null})", "expected value at line 1 column 12"},
      {R"({"info":false})", "invalid type: boolean `false`, expected unit at line 1 column 13"},
      {"[]", "expected value at line 1 column 1"},
      {"null", "expected value at line 1 column 1"},
  };
  // The accepted rows show the value written back after ok, so the object form with spaces must
  // come out as the plain quoted name.
  for (const Case& c : severity) EXPECT_EQ(recordtest::read_text<DetectionSeverity>(c.text), c.result) << c.text;
  EXPECT_EQ(recordtest::read_text<ConformityVariant>(R"("unavailable")"), "ok \"unavailable\"");
  // as_str gives the bare name without quotes, in the same lower-case spelling that the JSON form
  // uses.
  EXPECT_EQ(daskor::derived::as_str(ConformityVariant::indeterminate), "indeterminate");
  EXPECT_EQ(daskor::derived::as_str(DetectionSeverity::critical), "critical");
}

}  // namespace derived_detection_test
