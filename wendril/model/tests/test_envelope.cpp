// The envelope's wire form: the strict reader's every refusal, the writer, the
// JSON value and the canonical bytes both signatures cover.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "common/encoding.hpp"
#include "crypto/sha.hpp"
#include "envelope_fixture.hpp"
#include "verification/python_canonical.hpp"
#include "wendril/model/envelope.hpp"

namespace envelope_test {

using namespace wendril::model;
using namespace envelope_fixture;
namespace json = common::json;

// The canonical bytes and hashes below were computed outside this code, by a
// one-off Python 3 script: the envelope as a dict, serialised like
// json.dumps(v, sort_keys=True, separators=(",", ":"), ensure_ascii=True) but
// with every number written as its source text (json.loads with parse_float
// and parse_int keeping the text), hashed with hashlib.sha256.
constexpr const char* kCanonical =
    R"({"body":{"n":[1.50,-0,1e3],"text":"caf\u00e9 \ud83d\ude00"},"destination_key_id":"node-\u00e9",)"
    R"("message_type":"InlineText","nonce":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15],)"
    R"("sent_at":"2026-01-02T03:04:05.500Z","signing_key_id":"node-a","wendril_schema_version":"v1_0_0"})";
constexpr const char* kCanonicalSha256 = "57122f6a521df6ecb75544f4664baded6b0cf89d3bc66f21a2a3b0aa316d3c41";
// hashlib.sha256 of kBody's UTF-8 bytes.
constexpr const char* kBodySha256 = "788ef46c19920f0c314443e910883f3215c52a2c8373024f123a0339da01bea7";
// The same envelope with in_reply_to = [255, 254, ..., 224], cohort scope
// {"kind":"cohort","cohort_id":"c-1"}, key-boundary scope
// {"kind":"tenant","tenant_id":"t-1"} and the witness of kWitness.
constexpr const char* kCanonicalWithOptionalsSha256 =
    "53f8e7aea6dbc7493077fc2bfa7b89c622dd3180aef48c8d56b4700dcd121b3d";
// The 32 values run down from 255, so they are distinct and the first and last elements (255 and
// 224) show whether the reader kept their order. 255 is also the largest value an element may
// hold.
constexpr const char* kInReplyTo =
    "[255,254,253,252,251,250,249,248,247,246,245,244,243,242,241,240,239,238,237,236,235,234,233,232,231,230,229,"
    "228,227,226,225,224]";
// The text differs from its written form in two ways: the payload names stand out of order (`b`
// before `a`) and the time has an offset. Writing it gives `{"a":2.0,"b":1}` and
// `2026-01-01T00:00:00Z`, while the digits of `2.0` stay as they are.
constexpr const char* kWitness =
    R"({"kind":"w","payload":{"b":1,"a":2.0},"issuer_key_id":"iss","issued_at":"2026-01-01T02:00:00+02:00"})";

std::string hex(const Digest32& d) { return common::hex_encode(d); }
std::string sha256_hex(const std::string& text) { return hex(crypto::sha256(std::string_view(text))); }

// A failed read is recorded with the text and the error, and a default envelope is returned so
// that the caller can go on. EXPECT is used because gtest's fatal ASSERT macros need a function
// that returns void. Later failures in the same test may therefore only follow from the first.
WendrilEnvelope read_ok(const std::string& text) {
  auto e = read_envelope(text);
  EXPECT_TRUE(e) << text << "\n" << (e ? "" : e.error().to_string());
  return e ? *e : WendrilEnvelope{};
}

TEST(Envelope, ReadsEveryMemberAndWritesTheSameBytes) {
  const std::string text = object_of(required_members());
  WendrilEnvelope e = read_ok(text);
  EXPECT_EQ(e.wendril_schema_version, SchemaVersion::v1_0_0);
  EXPECT_EQ(e.signing_key_id, "node-a");
  EXPECT_EQ(e.destination_key_id, "node-é");
  EXPECT_EQ(e.message_type, MessageType::InlineText);
  // 2026-01-01T00:00:00Z is 1767225600. One day (86400) and 03:04:05 (11045 seconds) more give
  // 1767323045, and the `.500` of the text is 500'000'000 nanoseconds.
  EXPECT_EQ(e.sent_at, (common::UtcTime{1767323045, 500'000'000}));
  for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(e.nonce[i], i);
  EXPECT_EQ(e.body, kBody);
  EXPECT_EQ(e.signature, "");
  EXPECT_FALSE(e.signature_pqc || e.in_reply_to || e.testimonial_witness || e.key_boundary_scope || e.cohort_scope);
  // The body is copied verbatim, blanks and member order included.
  EXPECT_EQ(write_envelope(e), text);
  // Equal bytes alone would not show that the fields survive, so the written text is read again
  // and compared as a value too.
  EXPECT_EQ(read_ok(write_envelope(e)), e);
  EXPECT_EQ(hex(body_sha256(e)), kBodySha256);
}

TEST(Envelope, OptionalMembersReadWriteAndRoundTrip) {
  // `signature` is replaced because it is a required member and already stands in the base list.
  // The five optional ones are appended.
  Members m = required_members();
  m = replaced(m, "signature", R"("c2ln")");
  m = plus(m, "signature_pqc", R"("cHFj")");
  m = plus(m, "in_reply_to", kInReplyTo);
  m = plus(m, "testimonial_witness", kWitness);
  // `tenant_id` comes before `kind` here, so the reader must cope with a tag that arrives after
  // the member it governs. The writer puts `kind` first, as the expected text below shows.
  m = plus(m, "key_boundary_scope", R"({"tenant_id":"t-1","kind":"tenant"})");
  m = plus(m, "cohort_scope", R"({"kind":"cohort","cohort_id":"c-1"})");
  WendrilEnvelope e = read_ok(object_of(m));
  ASSERT_TRUE(e.signature_pqc && e.in_reply_to && e.testimonial_witness && e.key_boundary_scope && e.cohort_scope);
  EXPECT_EQ(*e.signature_pqc, "cHFj");
  EXPECT_EQ((*e.in_reply_to)[0], 255);
  EXPECT_EQ((*e.in_reply_to)[31], 224);
  // 02:00 at +02:00 is midnight UTC, hence the round 1767225600.
  EXPECT_EQ(e.testimonial_witness->issued_at, common::UtcTime::from_unix_seconds(1767225600));
  EXPECT_EQ(*e.cohort_scope, daskor::trace::CohortScope(daskor::trace::cohort_scope::Cohort{"c-1"}));
  const std::string written = write_envelope(e);
  // Optional members are written in a fixed order after `signature`, whatever their order in the
  // input. The two searches together pin that order, from `signature` to the closing brace after
  // `cohort_scope`.
  EXPECT_NE(written.find(R"("signature":"c2ln","signature_pqc":"cHFj","in_reply_to":[255,)"), std::string::npos);
  // Witness members in declaration order, payload objects sorted, time in UTC.
  EXPECT_NE(written.find(R"("testimonial_witness":{"kind":"w","payload":{"a":2.0,"b":1},"issuer_key_id":"iss",)"
                         R"("issued_at":"2026-01-01T00:00:00Z"},"key_boundary_scope":{"kind":"tenant",)"
                         R"("tenant_id":"t-1"},"cohort_scope":{"kind":"cohort","cohort_id":"c-1"}})"),
            std::string::npos)
      << written;
  // The written text is not the input text: the payload was sorted, the scope's members moved and
  // the time turned to UTC. So the value is compared first, and then the writer's own output must
  // come back unchanged when it is read and written once more.
  EXPECT_EQ(read_ok(written), e);
  EXPECT_EQ(write_envelope(read_ok(written)), written);

  auto bytes = canonical_bytes(e);
  ASSERT_TRUE(bytes);
  // The expected hash comes from an envelope described without signatures, while `e` holds `c2ln`
  // and `cHFj`. A match therefore also shows that neither signature reaches the canonical bytes.
  EXPECT_EQ(sha256_hex(*bytes), kCanonicalWithOptionalsSha256);
}

TEST(Envelope, CanonicalBytesMatchTheIndependentComputation) {
  WendrilEnvelope e = read_ok(object_of(required_members()));
  auto bytes = canonical_bytes(e);
  ASSERT_TRUE(bytes) << bytes.error();
  // The bytes are compared before their hash, since a differing hash says nothing about where the
  // difference lies.
  EXPECT_EQ(*bytes, kCanonical);
  EXPECT_EQ(sha256_hex(*bytes), kCanonicalSha256);
  // The signatures are not covered: setting them changes nothing.
  e.signature = "x";
  e.signature_pqc = "y";
  EXPECT_EQ(*canonical_bytes(e), kCanonical);
}

TEST(Envelope, BodyMemberOrderAndBlanksDoNotChangeTheCanonicalBytesButDigitsDo) {
  // The inner check that `e.body` equals the input shows that the reader did not tidy the body.
  // Whatever makes two results equal must then happen in `canonical_bytes`.
  auto canonical_with_body = [](const std::string& body) {
    WendrilEnvelope e = read_ok(object_of(replaced(required_members(), "body", body)));
    EXPECT_EQ(e.body, body);
    return *canonical_bytes(e);
  };
  const std::string a = canonical_with_body(R"({ "b" : 1, "a" : [ 1.50 ] })");
  EXPECT_NE(a.find(R"("body":{"a":[1.50],"b":1})"), std::string::npos) << a;
  EXPECT_EQ(canonical_with_body(R"({"a":[1.50],"b":1})"), a);
  // `1.50` and `1.5` are the same number but different texts, and the canonical form keeps the
  // text. Passing numbers through a double would make the two bodies equal here, and would change
  // what a signature covers.
  EXPECT_NE(canonical_with_body(R"({"a":[1.5],"b":1})"), a);
}

// The canonical bytes made from the texts are those made through the whole
// envelope's value, whichever member holds names out of order, escapes or
// characters that need a \u escape.
TEST(Envelope, CanonicalBytesFromTheTextsAreTheValuesBytes) {
  const std::string bodies[] = {
      R"({"b":"\u00e9","a":"plain","\u0000":0,"a\"":1,"a\\":2,"a\u0001":3,"\ud83d\ude00":4,"\uffff":5})",
      R"(["plain",{"z":{"y":"é","x":"😀"},"a":[{"\n":1,"\t":2}]}])",
      R"("plain")",
      "{\"\x7f\":\"\x7f\",\"~\":1}",
  };
  // An empty payload stands for an envelope without a witness. The others put an accent, plain
  // ASCII and an emoji into the witness, so that bodies with and without escapes meet payloads
  // with and without them.
  const std::string payloads[] = {"", R"({"b":1,"a":"é"})", R"({"a":"plain"})", R"(["😀",{"d":0,"c":"\u00e9"}])"};
  for (const std::string& body : bodies) {
    for (const std::string& payload : payloads) {
      SCOPED_TRACE(body + " with " + (payload.empty() ? "no witness" : payload));
      Members m = replaced(required_members(), "body", body);
      if (!payload.empty())
        m = plus(
            m, "testimonial_witness",
            R"({"kind":"w","payload":)" + payload + R"(,"issuer_key_id":"iss","issued_at":"2026-01-01T00:00:00Z"})");
      const WendrilEnvelope e = read_ok(object_of(m));
      auto value = envelope_to_value(e);
      ASSERT_TRUE(value) << value.error();
      auto bytes = canonical_bytes(e);
      ASSERT_TRUE(bytes) << bytes.error();
      // This is the slower route to the same bytes: the whole envelope becomes a JSON value, which
      // the canonicaliser then sorts and escapes. A change to how `canonical_bytes` works on the
      // texts has to keep the two results identical.
      EXPECT_EQ(*bytes, verification::canonicalize_envelope_for_signing(*value));
    }
  }
  // The members outside the body, made from their compact text: each
  // holding characters that need an escape, a payload with blanks and names
  // out of order.
  const std::string texts = "\"\x7f\\u0001\xc3\xa9\xf0\x9f\x98\x80\\\"\\\\/\"";
  // Midnight at +02:00 is 22:00 UTC on 2025-12-31, so turning this time to UTC changes the day and
  // the year as well as the hour.
  const std::string witness_rest = R"("issued_at":"2026-01-01T00:00:00+02:00")";
  // The long cases differ in how much they grow. The 3000 letters keep their length, while 700
  // bytes of 0x7f become 700 escapes of six characters, 4200 in all, so room reckoned from the
  // input's length is not enough for them.
  const Members cases[] = {
      replaced(required_members(), "signing_key_id", texts),
      replaced(required_members(), "destination_key_id", texts),
      plus(required_members(), "cohort_scope", R"({"cohort_id":)" + texts + R"(,"kind":"cohort"})"),
      plus(required_members(), "key_boundary_scope", R"({"kind":"channel","channel_id":)" + texts + "}"),
      plus(required_members(), "key_boundary_scope", R"({"kind":"data_class","class":)" + texts + "}"),
      plus(required_members(), "testimonial_witness",
           R"({"kind":)" + texts + R"(,"payload":null,"issuer_key_id":)" + texts + "," + witness_rest + "}"),
      plus(required_members(), "testimonial_witness",
           R"({"kind":"w","payload": { "z" : [ 1.50 , "\u00e9" ] , "a" : { } } ,"issuer_key_id":"i",)" +
               witness_rest + "}"),
      plus(plus(required_members(), "in_reply_to", kInReplyTo), "signature_pqc", texts),
      // Members longer than most envelopes' rest, written again into a
      // buffer of their own room: plain, and with escapes that outgrow it.
      replaced(required_members(), "signing_key_id", "\"" + std::string(3000, 'k') + "\""),
      replaced(required_members(), "destination_key_id", "\"" + std::string(700, '\x7f') + "\""),
      plus(required_members(), "testimonial_witness",
           R"({"kind":"w","payload":[")" + std::string(2000, 'p') + R"(",{"b":1,"a":"é"}],"issuer_key_id":"i",)" +
               witness_rest + "}"),
  };
  for (const Members& m : cases) {
    const std::string text = object_of(m);
    SCOPED_TRACE(text);
    auto e = read_envelope(text);
    ASSERT_TRUE(e) << e.error().to_string();
    auto value = envelope_to_value(*e);
    ASSERT_TRUE(value) << value.error();
    auto bytes = canonical_bytes(*e);
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(*bytes, verification::canonicalize_envelope_for_signing(*value));
  }
}

TEST(Envelope, UnknownMembersAreDroppedAndCoverNothing) {
  const WendrilEnvelope plain = read_ok(object_of(required_members()));
  Members m = required_members();
  // The unknown member goes in front, so the reader has to skip a nested value and still find the
  // required members behind it.
  m.insert(m.begin(), {"zz_extra", R"({"a":[1,{"b":null}]})"});
  const WendrilEnvelope extra = read_ok(object_of(m));
  EXPECT_EQ(extra, plain);
  // A member the reader does not know is lost when the envelope is written again, and no signature
  // covers it. Something that must be signed therefore needs a place in the envelope type or in
  // the body.
  EXPECT_EQ(write_envelope(extra), write_envelope(plain));
  EXPECT_EQ(*canonical_bytes(extra), *canonical_bytes(plain));
}

TEST(Envelope, NullOptionalMembersReadAsAbsentAndAreNotWritten) {
  Members m = required_members();
  for (const char* name : {"signature_pqc", "in_reply_to", "testimonial_witness", "key_boundary_scope", "cohort_scope"})
    m = plus(m, name, "null");
  const WendrilEnvelope e = read_ok(object_of(m));
  EXPECT_EQ(e, read_ok(object_of(required_members())));
  // The writer leaves an absent member out and does not write `null`, so this output is shorter
  // than the input and equals the text that never named the five members.
  EXPECT_EQ(write_envelope(e), object_of(required_members()));
}

TEST(Envelope, TaggedFormsOfTheEnumerationsRead) {
  // An enumeration may also come as an object with the variant's name as its one member and `null`
  // as the value. The writer uses the plain string, so this form does not survive a round trip.
  Members m = replaced(required_members(), "wendril_schema_version", R"({"v1_0_0":null})");
  m = replaced(m, "message_type", R"({"Withdraws":null})");
  const WendrilEnvelope e = read_ok(object_of(m));
  EXPECT_EQ(e.message_type, MessageType::Withdraws);
  EXPECT_NE(write_envelope(e).find(R"("wendril_schema_version":"v1_0_0",)"), std::string::npos);
  EXPECT_NE(write_envelope(e).find(R"("message_type":"Withdraws",)"), std::string::npos);
}

// One row of the refusal table. `name` is what gtest prints for the case, so it should tell the
// rows apart; the five rows made in the loop over required members share `missing` and are told
// apart by their error text.
struct ReadCase {
  const char* name;
  std::string input;
  std::string error;  // the message without its position; empty: it reads
};
// gtest finds this overload by argument-dependent lookup and uses it to show the parameter.
// Without it the output would be a dump of the struct's bytes.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class EnvelopeReadTable : public ::testing::TestWithParam<ReadCase> {};

// An empty `error` means that the input must read, and the test ends there. Otherwise `message()`
// must match in full, so a change of wording in the reader shows up here.
TEST_P(EnvelopeReadTable, ReadsOrRefusesWithItsText) {
  const ReadCase& c = GetParam();
  auto e = read_envelope(c.input);
  if (c.error.empty()) {
    EXPECT_TRUE(e) << e.error().to_string();
    return;
  }
  ASSERT_FALSE(e) << c.input;
  EXPECT_EQ(e.error().message(), c.error);
  // Every refusal of text says where.
  EXPECT_TRUE(e.error().has_position()) << e.error().to_string();
}

// The refusal lists the variants in this order and the whole text is compared. Adding, renaming or
// moving a message type in the reader means changing this string too.
const std::string kAllMessageTypes =
    "one of `AccordEventsBatch`, `BuildManifestPublication`, `DSARRequest`, `DSARResponse`, `AttestationGossip`, "
    "`PublicKeyRegistration`, `FederationKeyDirectoryQuery`, `ContributionSubmit`, `VoteCast`, "
    "`ExpertiseAttestationPublish`, `ModerationEventPublish`, `SlashingAttestationPublish`, "
    "`ReconsiderationRequest`, `DeferralRequest`, `DeferralResponse`, `FederationAnnouncement`, "
    "`DeliveryAttestation`, `DeliveryRefusalAttestation`, `ContentFetch`, `ContentBody`, `ContentMiss`, "
    "`StewardDirective`, `InlineText`, `GoalDeclaration`, `GoalRetirement`, `Withdraws`";

std::vector<ReadCase> read_cases() {
  const Members base = required_members();
  std::vector<ReadCase> cases;
  // Taking the required members away one at a time shows that none has a default. That includes
  // `signature`, which may be empty but not absent.
  for (const auto& [name, value] : base)
    cases.push_back({"missing", object_of(without(base, name)), "missing field `" + name + "`"});
  // A second signature does not stand in for the first one.
  cases.push_back({"missing signature with pqc present",
                   object_of(plus(without(base, "signature"), "signature_pqc", R"("x")")),
                   "missing field `signature`"});
  cases.push_back({"duplicate body", object_of(plus(base, "body", "{}")), "duplicate field `body`"});
  // Both occurrences are `null`, so the field is still unset when the second arrives. The reader
  // has to remember that it has seen the name; testing whether the optional holds a value would
  // miss this repeat.
  cases.push_back({"duplicate optional", object_of(plus(plus(base, "cohort_scope", "null"), "cohort_scope", "null")),
                   "duplicate field `cohort_scope`"});
  cases.push_back({"schema 1.0.0", object_of(replaced(base, "wendril_schema_version", R"("1.0.0")")),
                   "unknown variant `1.0.0`, expected `v1_0_0`"});
  // Variant names match exactly. This row and the next three vary the case, a trailing blank, an
  // underscore and the capitals of `DSARRequest`, and the refusal quotes the name as it was sent.
  cases.push_back({"message type lower case", object_of(replaced(base, "message_type", R"("inlinetext")")),
                   "unknown variant `inlinetext`, expected " + kAllMessageTypes});
  cases.push_back({"message type trailing blank", object_of(replaced(base, "message_type", R"("InlineText ")")),
                   "unknown variant `InlineText `, expected " + kAllMessageTypes});
  cases.push_back({"message type Inline_Text", object_of(replaced(base, "message_type", R"("Inline_Text")")),
                   "unknown variant `Inline_Text`, expected " + kAllMessageTypes});
  cases.push_back({"DsarRequest", object_of(replaced(base, "message_type", R"("DsarRequest")")),
                   "unknown variant `DsarRequest`, expected " + kAllMessageTypes});
  cases.push_back({"message type a number", object_of(replaced(base, "message_type", "7")), "expected value"});
  // The object form takes exactly one member, so the second one is refused even though the first
  // names a valid variant.
  cases.push_back({"message type object of two",
                   object_of(replaced(base, "message_type", R"({"InlineText":null,"x":1})")), "expected value"});
  // A short array is noticed at its closing bracket, when the count is known, so the error gives
  // the length.
  cases.push_back({"nonce of 15", object_of(replaced(base, "nonce", "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14]")),
                   "invalid length 15, expected an array of length 16"});
  // A long array is refused on meeting something after the sixteenth element, before its length is
  // known. That is why the message differs from the one for 15.
  cases.push_back({"nonce of 17", object_of(replaced(base, "nonce", "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]")),
                   "trailing characters"});
  cases.push_back({"nonce element 256", object_of(replaced(base, "nonce", "[256,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]")),
                   "invalid value: integer `256`, expected u8"});
  cases.push_back({"nonce as base64", object_of(replaced(base, "nonce", R"("AAECAwQFBgcICQoLDA0ODw==")")),
                   R"(invalid type: string "AAECAwQFBgcICQoLDA0ODw==", expected an array of length 16)"});
  cases.push_back({"signature a number", object_of(replaced(base, "signature", "5")),
                   "invalid type: integer `5`, expected a string"});
  // `null` would read as absent here, but a value of another type is an error and is not quietly
  // dropped.
  cases.push_back({"signature_pqc a number", object_of(plus(base, "signature_pqc", "5")),
                   "invalid type: integer `5`, expected a string"});
  cases.push_back({"sent_at not a time", object_of(replaced(base, "sent_at", R"("yesterday")")),
                   "input contains invalid characters"});
  cases.push_back({"sent_at a number", object_of(replaced(base, "sent_at", "0")),
                   "invalid type: integer `0`, expected an RFC 3339 formatted date and time string"});
  cases.push_back({"cohort scope unknown kind", object_of(plus(base, "cohort_scope", R"({"kind":"everyone"})")),
                   "unknown variant `everyone`, expected one of `public`, `self`, `family`, `cohort`"});
  // Which id a scope needs depends on its `kind`: `tenant` asks for `tenant_id`.
  cases.push_back({"key boundary scope without its id",
                   object_of(plus(base, "key_boundary_scope", R"({"kind":"tenant"})")), "missing field `tenant_id`"});
  cases.push_back({"witness without issued_at",
                   object_of(plus(base, "testimonial_witness", R"({"kind":"w","payload":1,"issuer_key_id":"i"})")),
                   "missing field `issued_at`"});
  // A witness may also be an array of its four members in declaration order. Unlike the envelope's
  // array it has no optional tail, so three elements are refused.
  cases.push_back({"witness array of three", object_of(plus(base, "testimonial_witness", R"(["w",1,"i"])")),
                   "invalid length 3, expected struct TestimonialWitness with 4 elements"});
  // The body is kept as text, yet it is still checked while the envelope is read, so a malformed
  // body fails here and not later when it is signed.
  cases.push_back({"body not JSON", object_of(replaced(base, "body", "{nope}")), "key must be a string"});
  cases.push_back(
      {"body repeats a name", object_of(replaced(base, "body", R"({"a":1,"a":2})")), "duplicate field `a`"});
  cases.push_back({"a number", "5", "invalid type: integer `5`, expected struct WendrilEnvelope"});
  cases.push_back({"a string", R"("x")", R"(invalid type: string "x", expected struct WendrilEnvelope)"});
  // One text holds one envelope: a second value after it is refused, while the next two rows show
  // that blanks around it are accepted.
  cases.push_back({"trailing value", object_of(base) + " {}", "trailing characters"});
  cases.push_back({"trailing newline", object_of(base) + "\n", ""});
  cases.push_back({"surrounding blanks", " \t\r\n" + object_of(base) + " \n", ""});
  // In the array form the members go by position: the eight required ones, then the five optional
  // ones. Leaving out the tail is allowed, but seven elements lack `signature`. The refusal names
  // 13, the full count, and not the least number that would do.
  Members eight(base.begin(), base.end());
  cases.push_back({"array of the eight required", array_of(eight), ""});
  cases.push_back({"array of seven", array_of(without(base, "signature")),
                   "invalid length 7, expected struct WendrilEnvelope with 13 elements"});
  Members thirteen = base;
  for (const char* name : {"signature_pqc", "in_reply_to", "testimonial_witness", "key_boundary_scope", "cohort_scope"})
    thirteen = plus(thirteen, name, "null");
  cases.push_back({"array of thirteen", array_of(thirteen), ""});
  cases.push_back({"array of fourteen", array_of(plus(thirteen, "x", "null")), "trailing characters"});
  // The envelope object is level 1: an unknown member may nest to level 127.
  cases.push_back({"127 levels", object_of(plus(base, "deep", nested_arrays(126))), ""});
  // The envelope's own level and 127 arrays make 128, one more than the limit allows.
  cases.push_back({"128 levels", object_of(plus(base, "deep", nested_arrays(127))), "recursion limit exceeded"});
  // The limit stops at the body, whose text is only checked for well-formedness.
  cases.push_back({"body of 100 levels", object_of(replaced(base, "body", nested_arrays(100))), ""});
  cases.push_back({"body of 127 levels", object_of(replaced(base, "body", nested_arrays(127))), ""});
  cases.push_back({"body of 200 levels", object_of(replaced(base, "body", nested_arrays(200))), ""});
  // The object that repeats `a` sits inside 150 arrays, at level 151 of the body. The check for
  // repeated names therefore has to work at depths where the ordinary limit would already have
  // stopped the reader.
  cases.push_back(
      {"body of 200 levels repeating a name deep inside",
       object_of(replaced(base, "body", std::string(150, '[') + R"({"a":1,"a":2})" + std::string(150, ']'))),
       "duplicate field `a`"});
  // With 200 brackets opened and 199 closed, the outermost array is still open when the body
  // should end. It takes in the envelope's following text until something cannot continue an
  // array, which gives this message.
  cases.push_back({"body of 200 levels unclosed",
                   object_of(replaced(base, "body", std::string(200, '[') + "0" + std::string(199, ']'))),
                   "expected `,` or `]`"});
  cases.push_back({"empty signature", object_of(base), ""});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Members, EnvelopeReadTable, ::testing::ValuesIn(read_cases()));

TEST(Envelope, InReplyToMustHoldThirtyTwoBytes) {
  // Builds an array of `n` elements: `n - 1` sevens and then `last`. With 32 and `256` the length
  // is right and the one bad value comes at the very end, so the range check must reach the last
  // element.
  auto bytes = [](std::size_t n, const char* last) {
    std::string out = "[";
    for (std::size_t i = 0; i + 1 < n; ++i) out += "7,";
    return out + last + "]";
  };
  const Members base = required_members();
  EXPECT_TRUE(read_envelope(object_of(plus(base, "in_reply_to", bytes(32, "255")))));
  auto short_one = read_envelope(object_of(plus(base, "in_reply_to", bytes(31, "7"))));
  ASSERT_FALSE(short_one);
  EXPECT_EQ(short_one.error().message(), "invalid length 31, expected an array of length 32");
  auto big = read_envelope(object_of(plus(base, "in_reply_to", bytes(32, "256"))));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "invalid value: integer `256`, expected u8");
}

TEST(Envelope, SentAtReadsAnyOffsetAndWritesUtcWithTheShortestExactFraction) {
  struct Case {
    const char* read;
    const char* written;
  };
  // The fraction is written with 3, 6 or 9 digits, the fewest that lose nothing: `.5` becomes
  // `.500`, `.120000` becomes `.120`, and `.000001` keeps its six. In the first case 05:04:05.5 at
  // +02:00 is 03:04:05.500 UTC. The reader also takes a blank in place of `T`, lower-case `t` and
  // `z`, a blank before the offset, and `UTC`.
  for (const Case& c :
       {Case{"2026-01-02 05:04:05.5 +02:00", "2026-01-02T03:04:05.500Z"},
        Case{"2026-01-02t03:04:05z", "2026-01-02T03:04:05Z"}, Case{"2026-01-02T03:04:05 UTC", "2026-01-02T03:04:05Z"},
        Case{"2026-01-02T03:04:05.000001Z", "2026-01-02T03:04:05.000001Z"},
        Case{"2026-01-02T03:04:05.000000001Z", "2026-01-02T03:04:05.000000001Z"},
        Case{"2026-01-02T03:04:05.120000Z", "2026-01-02T03:04:05.120Z"}}) {
    const WendrilEnvelope e =
        read_ok(object_of(replaced(required_members(), "sent_at", std::string("\"") + c.read + "\"")));
    EXPECT_NE(write_envelope(e).find(std::string("\"sent_at\":\"") + c.written + "\""), std::string::npos) << c.read;
  }
}

// The claim is read no further than to it: what follows, even a body that
// would be refused, does not matter; what comes before must be well formed.
TEST(Envelope, TheClaimedSignerIsReadUpToItself) {
  // 300 levels are far past the limit for ordinary members, but as a body placed before the
  // signer's name they must not keep it from being found.
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  // The first text breaks off inside the body after the name and still gives the claim; the fourth
  // has its error (`[1,,`) before the name and gives none. The rest cover a name that is not a
  // string, a missing one, an array too short to hold it, a bare string and an empty text. The
  // answer is `nullopt` in those cases, with no reason given.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {R"({"wendril_schema_version":"v1_0_0","signing_key_id":"node-a","body":[1,)", "node-a"},
      {R"({"body":)" + deep + R"(,"signing_key_id":"node-\u00e9"})", "node-\xC3\xA9"},
      {R"(["v1_0_0","node-a"])", "node-a"},
      {R"({"body":[1,,"signing_key_id":"node-a"})", std::nullopt},
      {R"({"signing_key_id":7})", std::nullopt},
      {R"({"body":{}})", std::nullopt},
      {R"(["v1_0_0"])", std::nullopt},
      {R"("node-a")", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, claimed] : cases) {
    SCOPED_TRACE(text.substr(0, 60));
    EXPECT_EQ(claimed_signing_key_id(text), claimed);
  }
}

TEST(Envelope, ErrorsCarryTheirPosition) {
  auto e = read_envelope("{\n  \"wendril_schema_version\": \"1.0.0\"\n}");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().to_string(), "unknown variant `1.0.0`, expected `v1_0_0` at line 2 column 35");
}

TEST(Envelope, ToValueRefusesABodyTooDeepToSign) {
  WendrilEnvelope e = read_ok(object_of(required_members()));
  e.body = nested_arrays(127);  // counted from the body: level 128 of the envelope's value
  // The body is set directly here, but the reader also accepts bodies this deep and deeper. An
  // envelope that has been read may therefore have no value and no canonical bytes, and callers
  // must check both results.
  EXPECT_TRUE(envelope_to_value(e));
  EXPECT_TRUE(canonical_bytes(e));
  e.body = nested_arrays(128);
  EXPECT_FALSE(envelope_to_value(e));
  e.body = nested_arrays(200);
  auto v = envelope_to_value(e);
  ASSERT_FALSE(v);
  ASSERT_TRUE(v.error().is<json::json_error::SyntaxError>()) << v.error();
  // The refusal must be the depth limit's own syntax error, so that a caller can tell it from a
  // malformed body without comparing texts.
  EXPECT_EQ(v.error().as<json::json_error::SyntaxError>().code, json::Syntax::recursion_limit_exceeded);
  EXPECT_NE(v.error().to_string().find("recursion limit exceeded"), std::string::npos) << v.error();
  auto bytes = canonical_bytes(e);
  ASSERT_FALSE(bytes);
  EXPECT_TRUE(bytes.error().is<json::json_error::SyntaxError>()) << bytes.error();
}

TEST(Envelope, BuiltEnvelopesWriteTheirBodyInNameOrderWithAFreshV4Nonce) {
  // Names are out of order at both levels, so the expected body shows that sorting reaches the
  // inner object too.
  const json::Value body = json::Object{{"text", "hi"}, {"a", json::Object{{"z", 1}, {"b", 2}}}};
  auto a = build_envelope(MessageType::InlineText, "me", "you", body, std::nullopt);
  auto b = build_envelope(MessageType::InlineText, "me", "you", body, std::nullopt);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->body, R"({"a":{"b":2,"z":1},"text":"hi"})");
  EXPECT_EQ(a->signature, "");
  EXPECT_FALSE(a->signature_pqc || a->in_reply_to || a->cohort_scope);
  EXPECT_NE(a->nonce, b->nonce);
  for (const WendrilEnvelope* e : {&*a, &*b}) {
    // A version 4 UUID has 4 in the high half of byte 6 and the bits 10 at the top of byte 8. A
    // byte 8 of 0x9c, for example, gives 0x9c >> 6 = 2.
    EXPECT_EQ(e->nonce[6] >> 4, 4);
    EXPECT_EQ(e->nonce[8] >> 6, 2);
  }
  // The clock is read after both builds, so `sent_at` cannot lie ahead of it unless the clock is
  // set back in between. The minute leaves room for a slow machine.
  const auto now = common::utc_now();
  EXPECT_LE(a->sent_at, now);
  EXPECT_LE(now - a->sent_at, std::chrono::minutes(1));
  // Equality includes `sent_at` and the nonce, so the written time must carry the clock's full
  // fraction.
  EXPECT_EQ(read_ok(write_envelope(*a)), *a);
}

}  // namespace envelope_test

namespace witness_test {

using namespace wendril::model;

TEST(TestimonialWitness, KeepsNumberDigitsSortsPayloadObjectsAndWritesUtc) {
  struct Case {
    const char* input;
    const char* written;  // nullptr: refused
  };
  // Read by itself, a witness keeps the last of two equal payload names: `{"a":1,"a":2}` becomes
  // `{"a":2}`. The three refused rows have an element too few, a `kind` that is a number and a
  // time that does not parse.
  for (const Case& c : {
           Case{R"({"kind":"k","payload":1.50,"issuer_key_id":"i","issued_at":"2026-01-01T02:00:00+02:00"})",
                R"({"kind":"k","payload":1.50,"issuer_key_id":"i","issued_at":"2026-01-01T00:00:00Z"})"},
           Case{R"({"issued_at":"2026-01-01T00:00:00.5Z","issuer_key_id":"i","payload":{"b":1,"a":2},"kind":"k"})",
                R"({"kind":"k","payload":{"a":2,"b":1},"issuer_key_id":"i","issued_at":"2026-01-01T00:00:00.500Z"})"},
           Case{R"(["k",null,"i","2026-01-01t00:00:00.000000001z"])",
                R"({"kind":"k","payload":null,"issuer_key_id":"i","issued_at":"2026-01-01T00:00:00.000000001Z"})"},
           Case{R"({"kind":"k","payload":{"a":1,"a":2},"issuer_key_id":"i","issued_at":"2026-01-01T00:00:00Z"})",
                R"({"kind":"k","payload":{"a":2},"issuer_key_id":"i","issued_at":"2026-01-01T00:00:00Z"})"},
           Case{R"(["k",1,"i"])", nullptr},
           Case{R"({"kind":1,"payload":1,"issuer_key_id":"i","issued_at":"2026-01-01T00:00:00Z"})", nullptr},
           Case{R"({"kind":"k","payload":1,"issuer_key_id":"i","issued_at":"tomorrow"})", nullptr},
       }) {
    auto w = read_testimonial_witness(c.input);
    if (c.written == nullptr) {
      EXPECT_FALSE(w) << c.input;
      continue;
    }
    ASSERT_TRUE(w) << c.input << ": " << w.error().to_string();
    EXPECT_EQ(write_testimonial_witness(*w), c.written);
    // The expected text is parsed and both values are printed by the same function, so this
    // compares the values themselves and does not depend on the member order of the witness
    // writer.
    EXPECT_EQ(common::json::to_string(testimonial_witness_to_value(*w)),
              common::json::to_string(*common::json::parse(c.written)));
  }
}

TEST(TestimonialWitness, InsideAnEnvelopeARepeatedPayloadNameIsRefused) {
  using namespace envelope_fixture;
  // The same repeated name passes in `read_testimonial_witness`, which keeps the last value.
  // Inside an envelope it must be refused, since two readers could otherwise take different values
  // from one signed text.
  auto e = read_envelope(object_of(
      plus(required_members(), "testimonial_witness",
           R"({"kind":"k","payload":{"a":1,"a":2},"issuer_key_id":"i","issued_at":"2026-01-01T00:00:00Z"})")));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "duplicate field `a`");
}

}  // namespace witness_test
