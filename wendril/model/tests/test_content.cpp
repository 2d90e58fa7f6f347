// Content answers, misses, probes, inline text, withdrawals and fetches, and
// the content gate of a received ContentBody.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "common/encoding.hpp"
#include "crypto/sha.hpp"
#include "wendril/model/content.hpp"
#include "wendril/model/field_ops.hpp"

namespace content_test {

using namespace wendril::model;
namespace json = common::json;

// "[b,b,...]" of n copies.
std::string byte_array(std::size_t n, int b) {
  std::string out = "[";
  // The comma goes in front of every element but the first, so n of zero gives "[]" and no comma
  // trails.
  for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + std::to_string(b);
  return out + "]";
}

std::string array_of(const Digest32& d) {
  std::string out = "[";
  // Digest bytes are promoted to int by to_string, so they come out as decimal numbers, the form
  // in which the readers take sha256.
  for (std::size_t i = 0; i < d.size(); ++i) out += (i ? "," : "") + std::to_string(d[i]);
  return out + "]";
}

// "hello" and its SHA-256.
const std::string kBytes = "[104,101,108,108,111]";
// The view covers the five letters without the terminating zero. It has to stay in step with
// kBytes, since the gate cases hash those numbers and compare the result with this digest.
const Digest32 kHello = crypto::sha256(std::string_view("hello"));

struct ReadCase {
  const char* name;
  // The reader is held as a function from text to text, so one table can serve records of five
  // different types.
  std::function<std::string(std::string_view)> read;  // "ok" or the error message
  std::string input;
  std::string expected;
};
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

// The value that was read is dropped and just success or the message is kept. An "ok" case thus
// shows that a text is accepted, not what it was read as; the tests further down look at values.
template <class R>
std::string outcome(const json::Result<R>& r) {
  return r ? "ok" : r.error().message();
}
// These five give the readers one common signature, which is what the table's function member
// needs.
std::string body(std::string_view t) { return outcome(read_content_body(t)); }
std::string miss(std::string_view t) { return outcome(read_content_miss(t)); }
std::string probe(std::string_view t) { return outcome(read_external_probe(t)); }
std::string inline_text(std::string_view t) { return outcome(read_inline_text(t)); }
std::string fetch(std::string_view t) { return outcome(read_content_fetch(t)); }

class ContentReadTable : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ContentReadTable, ReadsOrRefuses) { EXPECT_EQ(GetParam().read(GetParam().input), GetParam().expected); }

std::vector<ReadCase> read_cases() {
  // The digest is spelled as an array of exactly 32 numbers. With 31 the reader reports the
  // length, but with 33 it has already taken its 32 and finds one more where the array should
  // close, so the message is about trailing characters.
  const std::string sha = array_of(kHello);
  // Each record also reads as an array by position, and trailing optional members may be missing:
  // a body of two elements is enough, one is not. Inline text comes first in its array and the
  // message id second, so ["a"] is a text. An explicit null counts as no attestation_ref, while a
  // reference that is given must be whole.
  return {
      {"body", body, R"({"sha256":)" + sha + R"(,"bytes":)" + kBytes + "}", "ok"},
      {"body with null ref", body, R"({"sha256":)" + sha + R"(,"bytes":[],"attestation_ref":null})", "ok"},
      {"body with a ref", body,
       R"({"sha256":)" + sha + R"(,"bytes":[],"attestation_ref":{"attestation_id":"a","signing_key_id":"k"}})", "ok"},
      {"body ref without its key", body,
       R"({"sha256":)" + sha + R"(,"bytes":[],"attestation_ref":{"attestation_id":"a"}})",
       "missing field `signing_key_id`"},
      {"body sha of 31", body, R"({"sha256":)" + byte_array(31, 1) + R"(,"bytes":[]})",
       "invalid length 31, expected an array of length 32"},
      {"body sha of 33", body, R"({"sha256":)" + byte_array(33, 1) + R"(,"bytes":[]})", "trailing characters"},
      {"body byte 256", body, R"({"sha256":)" + sha + R"(,"bytes":[256]})",
       "invalid value: integer `256`, expected u8"},
      {"body without bytes", body, R"({"sha256":)" + sha + "}", "missing field `bytes`"},
      {"body array form", body, "[" + sha + ",[]]", "ok"},
      {"body array of one", body, "[" + sha + "]", "invalid length 1, expected struct ContentBody with 3 elements"},
      {"body not an object", body, "7", "invalid type: integer `7`, expected struct ContentBody"},
      {"miss", miss, R"({"sha256":)" + sha + R"(,"reason":"not_held"})", "ok"},
      {"miss tagged", miss, R"({"sha256":)" + sha + R"(,"reason":{"policy_denied":null}})", "ok"},
      {"miss gone", miss, R"({"sha256":)" + sha + R"(,"reason":"gone"})",
       "unknown variant `gone`, expected one of `not_held`, `withdrawn`, `revoked`, `policy_denied`"},
      {"miss array of one", miss, "[" + sha + "]", "invalid length 1, expected struct ContentMiss with 2 elements"},
      {"probe drops kind", probe, R"({"kind":"external","external_uri":"https://x","external_sha256_hex":"ab"})", "ok"},
      {"probe without hex", probe, R"({"external_uri":"u"})", "missing field `external_sha256_hex`"},
      {"inline empty", inline_text, R"({"text":""})", "ok"},
      {"inline {}", inline_text, "{}", "missing field `text`"},
      {"inline array of none", inline_text, "[]", "invalid length 0, expected struct InlineText with 2 elements"},
      {"inline array of one", inline_text, R"(["a"])", "ok"},
      {"inline with its message id", inline_text, R"({"message_id":"0f8fad5b-d9cb-469f-a165-70867728950e","text":"a"})",
       "ok"},
      {"inline message id no UUID", inline_text, R"({"message_id":"7","text":"a"})",
       "UUID parsing failed: invalid length: expected 32, 36, 38 or 45 characters, found 1"},
      {"inline unknown member", inline_text, R"({"text":"a","lang":"en"})", "ok"},
      {"inline trailing", inline_text, R"({"text":"a"} x)", "trailing characters"},
      {"fetch", fetch, R"({"sha256":)" + sha + R"(,"response_hint":{"prefer_chunked":true}})", "ok"},
  };
}

INSTANTIATE_TEST_SUITE_P(Records, ContentReadTable, ::testing::ValuesIn(read_cases()));

TEST(ContentMiss, TellsTheWaiterTheReasonsDebugName) {
  auto m = read_content_miss(R"({"sha256":)" + array_of(kHello) + R"(,"reason":"not_held"})");
  // The lines below dereference the result, so a refused text has to stop the test here.
  ASSERT_TRUE(m);
  EXPECT_EQ(m->reason, MissReason::NotHeld);
  // The reason has two spellings: not_held in the JSON, and the enumerator's own name, NotHeld,
  // for the waiter.
  EXPECT_EQ(debug_name(m->reason), "NotHeld");
  EXPECT_EQ(debug_name(MissReason::PolicyDenied), "PolicyDenied");
}

TEST(Bodies, AreWrittenWithTheirMembersInNameOrder) {
  // The seconds are midnight UTC on 1 January 2026, and the half second is written with three
  // digits, as .500.
  const Withdraws w{"holder", kHello, WithdrawalReason::content_miss, common::UtcTime{1767225600, 500'000'000}};
  EXPECT_EQ(json::to_string(to_value(w)), R"({"holder_key_id":"holder","observed_at":"2026-01-01T00:00:00.500Z",)"
                                          R"("sha256":)" +
                                              array_of(kHello) + R"(,"withdrawal_reason":"content_miss"})");
  // A message id that is not set is left out of the object and not written as null.
  EXPECT_EQ(json::to_string(to_value(InlineText{"hi", std::nullopt})), R"({"text":"hi"})");
  // The id is parsed from capitals but written in lower case, so its original spelling is not
  // kept.
  const auto id = common::parse_uuid("0F8FAD5B-D9CB-469F-A165-70867728950E");
  EXPECT_EQ(json::to_string(to_value(InlineText{"hi", *id})),
            R"({"message_id":"0f8fad5b-d9cb-469f-a165-70867728950e","text":"hi"})");
  EXPECT_EQ(json::to_string(to_value(ContentFetch{kHello, std::nullopt})), R"({"sha256":)" + array_of(kHello) + "}");
  // The hint's first member is unset and disappears from the nested object, just as an unset hint
  // disappears from the fetch above.
  EXPECT_EQ(json::to_string(to_value(ContentFetch{kHello, ResponseHint{std::nullopt, true}})),
            R"({"response_hint":{"prefer_chunked":true},"sha256":)" + array_of(kHello) + "}");
  const ContentBody b{kHello, {104, 101, 108, 108, 111}, std::nullopt};
  // Writing and reading again must give an equal body, with the absent reference still absent.
  auto back = read_content_body(json::to_string(to_value(b)));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, b);
}

// ---- the content gate -----------------------------------------------------

WendrilEnvelope with_body(std::string body) {
  // The envelope's other members keep their defaults, so the cases differ in nothing but the body
  // and the limit.
  WendrilEnvelope e;
  e.message_type = MessageType::ContentBody;
  e.body = std::move(body);
  return e;
}

struct GateCase {
  const char* name;
  std::string body;
  // The limit counts the content's decoded bytes and not the JSON text around them: "hello" passes
  // at 5 although its body text is far longer, and is refused at 4.
  std::uint64_t limit;
  std::string error;  // empty: accepted
};
void PrintTo(const GateCase& c, std::ostream* os) { *os << c.name; }

class ContentGate : public ::testing::TestWithParam<GateCase> {};

TEST_P(ContentGate, AcceptsOrRefusesWithItsReason) {
  auto r = parse_content_body(with_body(GetParam().body), GetParam().limit);
  if (GetParam().error.empty()) {
    EXPECT_TRUE(r) << r.error().message();
    return;
  }
  // The message can be read just from a failed result, so an accepted body must end the test here.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), GetParam().error);
}

std::vector<GateCase> gate_cases() {
  const std::string sha = array_of(kHello);
  Digest32 flipped = kHello;
  // A single bit in the last byte is changed, so a comparison that stopped short of the full
  // digest would let this case through.
  flipped[31] ^= 1;
  const std::string good = R"({"sha256":)" + sha + R"(,"bytes":)" + kBytes + "}";
  const std::string hex = common::hex_encode(kHello);
  // An external probe is accepted at limit 0, as it carries no bytes to measure or hash. Any other
  // kind is read as an ordinary body, so "External" fails for want of sha256, at column 65, the
  // closing brace. Empty content also passes at limit 0, because 0 is not over 0, but its digest
  // must still be that of empty input.
  return {
      {"matching bytes", good, 1024, ""},
      {"exactly the limit", good, 5, ""},
      {"one byte over", good, 4, "body too large: 5 > 4"},
      {"one bit off", R"({"sha256":)" + array_of(flipped) + R"(,"bytes":)" + kBytes + "}", 1024,
       "content integrity check failed: claimed_sha256=" + common::hex_encode(flipped) + " but sha256(bytes)=" + hex},
      {"empty bytes", R"({"sha256":)" + array_of(crypto::sha256(std::string_view())) + R"(,"bytes":[]})", 0, ""},
      {"external probe skips the checks",
       R"({"kind":"external","external_uri":"https://cdn/x","external_sha256_hex":")" + hex + R"("})", 0, ""},
      {"External is not external", R"({"kind":"External","external_uri":"u","external_sha256_hex":"ab"})", 1024,
       "schema invalid: ContentBody body parse: missing field `sha256` at line 1 column 65"},
      {"kind a number", R"({"kind":1})", 1024,
       "schema invalid: ContentBody body parse: missing field `sha256` at line 1 column 10"},
      {"not JSON", "{", 1024, "schema invalid: ContentBody body parse: EOF while parsing an object at line 1 column 1"},
  };
}

INSTANTIATE_TEST_SUITE_P(Bodies, ContentGate, ::testing::ValuesIn(gate_cases()));

TEST(ContentGate, ReasonsAreTheDispatchLabels) {
  const std::string sha = array_of(kHello);
  // The reason is a short fixed label, while the message carries the details. An empty array is
  // valid JSON but lacks the required digest, so it counts as a schema failure.
  EXPECT_EQ(parse_content_body(with_body("[]"), 10).error().reason(), "schema_invalid");
  // The digest matches and the limit is 1, so the five bytes are refused for their size alone.
  EXPECT_EQ(parse_content_body(with_body(R"({"sha256":)" + sha + R"(,"bytes":)" + kBytes + "}"), 1).error().reason(),
            "body_too_large");
}

TEST(ExternalContent, OnlyTheExactKindCounts) {
  EXPECT_TRUE(is_external_content(R"({"kind":"external"})"));
  // Leading space, other members and their order make no difference.
  EXPECT_TRUE(is_external_content(R"( {"x":[1],"kind":"external"} )"));
  EXPECT_FALSE(is_external_content(R"({"kind":"External"})"));
  EXPECT_FALSE(is_external_content(R"({"kind":1})"));
  // The member is right but text follows the object, so the answer is false. The whole text must
  // parse, and text that does not is answered with false and not with an error.
  EXPECT_FALSE(is_external_content(R"({"kind":"external"} x)"));
  EXPECT_FALSE(is_external_content("not json"));
}

}  // namespace content_test
