/*
 * Checks the signature of a single trace and the canonical byte forms it is computed over, without
 * a pipeline or a backend. A trace is built from a TraceSpec, signed, changed if the test needs
 * it, and passed to verify_text, which turns the verdict into a string. Other tests look at the
 * canonical values themselves, at the digests made for diagnosis and at the parsing of stored
 * public keys. The version of a trace selects the form that is signed, so changing it after
 * signing also changes the bytes that are checked.
 */
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "common/log.hpp"
#include "crypto/sha.hpp"
#include "daskor/ingest/trace_signature.hpp"
#include "ingest_test_support.hpp"
#include "verification/python_canonical.hpp"

namespace ingest_trace_signature_test {

using daskor::VerifyError;
using daskor::ingest::canonical_trace_bytes;
using daskor::ingest::decode_signature_b64;
using daskor::ingest::schema_major_above_2;
using daskor::ingest::signed_trace_bytes;
using daskor::ingest::trace_canonicalizer;
using daskor::ingest::verify_trace_signature;
using ingesttest::agent_key;
using ingesttest::component;
using ingesttest::signed_trace;
using ingesttest::TraceSpec;

// Starts with a comma because it is placed behind other members of the trace. It has no
// deployment_region, which the shape test relies on to see a null written.
const std::string kProfile =
    R"(,"deployment_profile":{"agent_role":"planner","agent_template":"scout","deployment_domain":"health",)"
    R"("deployment_type":"pilot","deployment_trust_mode":"open"})";

// Gives "ok" or the error text, so a table can compare both outcomes as strings. The canonicalizer
// is picked from the trace as it stands now, after a test's changes, and the check uses the public
// key of agent_key whoever signed.
std::string verify_text(const daskor::trace::CompleteTrace& t) {
  auto r = verify_trace_signature(t, trace_canonicalizer(t), agent_key().public_key());
  return r ? "ok" : r.error().message();
}

TEST(SchemaMajorAbove2, Table) {
  // The major is the number before the first dot, and the dot is required, so "3" is false. A
  // leading plus and leading zeros are allowed; a minus or a space is not. The number must fit 32
  // bits: 4294967295 counts as above 2, while 4294967296 overflows and gives false.
  const std::vector<std::pair<std::string_view, bool>> cases = {
      {"3.0.0", true}, {"2.7.9", false}, {"10.1", true},        {"+3.0", true},         {"03.1", true},
      {"-3.0", false}, {"3", false},     {"", false},           {"4294967295.0", true}, {"4294967296.0", false},
      {"+.1", false},  {" 3.0", false},  {"2.7.legacy", false},
  };
  for (const auto& [version, expected] : cases) EXPECT_EQ(schema_major_above_2(version), expected) << version;
}

TEST(DecodeSignature, UrlSafeWithoutPaddingDecodesLikeStandard) {
  // These bytes make the two alphabets differ: they encode as "+/+/AQI=" in standard base64 and as
  // "-_-_AQI" in the URL-safe form without padding.
  const std::vector<std::uint8_t> bytes = {0xfb, 0xff, 0xbf, 0x01, 0x02};
  const std::string standard = common::base64_encode(bytes);
  const std::string url = common::base64url_encode_nopad(bytes);
  ASSERT_NE(standard, url);
  EXPECT_EQ(decode_signature_b64(standard).value(), bytes);
  EXPECT_EQ(decode_signature_b64(url).value(), bytes);
  // The character @ is in neither alphabet, so both readings fail.
  auto refused = decode_signature_b64("@@@@");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is<VerifyError::InvalidSignature>()) << refused.error().message();
}

TEST(TraceSignature, EveryVersionVerifiesOverItsOwnShape) {
  for (const std::string version : {"2.7.0", "2.7.9", "3.0.0", "2.7.legacy"}) {
    TraceSpec spec;
    spec.version = version;
    // The profile is given for each version because "2.7.9" requires one; the versions that do not
    // need it must verify with it present as well.
    spec.extra = kProfile;
    EXPECT_EQ(verify_text(signed_trace(spec)), "ok") << version;
  }
}

TEST(TraceSignature, RefusalsInOrderWithTheirTexts) {
  // Each case needs its own signed trace because `change` alters it in place.
  auto base = [] {
    TraceSpec spec;
    return signed_trace(spec);
  };
  struct Case {
    const char* name;
    std::function<void(daskor::trace::CompleteTrace&)> change;
    std::string text;
  };
  // The table also pins the order of the checks: a 65-byte signature on an unsupported version is
  // refused for its length, so length comes before version. For "a+b/c" the message names symbol
  // 43, the plus sign, which standard base64 accepts; the reported error is therefore that of the
  // URL-safe reading.
  const std::vector<Case> cases = {
      {"data_changed", [](auto& t) { t.components[0].data.insert_or_assign("note", "other"); }, "signature mismatch"},
      {"trace_id_changed", [](auto& t) { t.trace_id = "trace-2"; }, "signature mismatch"},
      {"signature_63_bytes", [](auto& t) { t.signature = common::base64_encode(std::vector<std::uint8_t>(63, 1)); },
       "invalid signature encoding: expected 64-byte signature, got 63"},
      {"signature_65_bytes_before_version",
       [](auto& t) {
         t.signature = common::base64_encode(std::vector<std::uint8_t>(65, 1));
         t.trace_schema_version = daskor::trace::intern_trace_schema_version("2.7.1");
       },
       "invalid signature encoding: expected 64-byte signature, got 65"},
      {"signature_not_base64", [](auto& t) { t.signature = "a+b/c"; },
       "invalid signature encoding: Invalid symbol 43, offset 1."},
      {"version_2_7_1", [](auto& t) { t.trace_schema_version = daskor::trace::intern_trace_schema_version("2.7.1"); },
       "unsupported schema version for verify dispatch: 2.7.1"},
      {"version_empty", [](auto& t) { t.trace_schema_version = daskor::trace::intern_trace_schema_version(""); },
       "unsupported schema version for verify dispatch: "},
      {"other_key_signed", [](auto& t) { ingesttest::sign_trace(t, ingesttest::key_from_byte(9)); },
       "signature mismatch"},
  };
  for (const auto& c : cases) {
    auto t = base();
    c.change(t);
    EXPECT_EQ(verify_text(t), c.text) << c.name;
  }
}

TEST(TraceSignature, UrlSafeSignatureVerifiesLikeStandard) {
  auto t = signed_trace(TraceSpec{});
  auto bytes = common::base64_decode(t.signature).value();
  // The same 64 bytes in the other alphabet. The standard form of 64 bytes ends in two padding
  // signs, which are gone here too.
  t.signature = common::base64url_encode_nopad(bytes);
  EXPECT_EQ(verify_text(t), "ok");
}

// The event marks that the signature check was reached, not that it succeeded: the tampered trace
// logs one although it ends in a mismatch. The unsupported version is refused earlier and adds
// none, so the count stays at 1.
TEST(TraceSignature, MatchEventOnlyForTracesThatReachTheCheck) {
  common::log::ScopedCapture capture("info");
  auto t = signed_trace(TraceSpec{});
  t.components[0].data.insert_or_assign("note", "tampered");
  EXPECT_EQ(verify_text(t), "signature mismatch");
  t.trace_schema_version = daskor::trace::intern_trace_schema_version("2.7.1");
  EXPECT_EQ(verify_text(t), "unsupported schema version for verify dispatch: 2.7.1");
  const auto events = capture.events();
  ASSERT_EQ(capture.count(common::log::Level::Info, "federation_canonical_match"), 1u);
  for (const auto& e : events) {
    if (e.target != "federation_canonical_match") continue;
    EXPECT_EQ(e.message, "federation_canonical_match_total");
    EXPECT_EQ(*e.field("wire"), "2.7.0");
    EXPECT_EQ(*e.field("trace_id"), "trace-1");
  }
}

TEST(TraceSignature, SmallOrderKeyAndRVerifyNothing) {
  // A = the neutral point, R = the neutral point, S = 0 satisfies the
  // equation for every message; only the strict form refuses it.
  std::array<std::uint8_t, 32> neutral{};
  // The neutral point has x = 0 and y = 1, and a point is encoded as y in little-endian order, so
  // the first byte is 1 and the rest are 0. The first half of the signature holds R in the same
  // form, the second half holds S.
  neutral[0] = 1;
  std::vector<std::uint8_t> signature(64, 0);
  signature[0] = 1;
  const std::string message = "anything";
  const std::span<const std::uint8_t> m(reinterpret_cast<const std::uint8_t*>(message.data()), message.size());
  EXPECT_TRUE(crypto::ed25519_verify(neutral, m, signature).value());
  EXPECT_FALSE(crypto::ed25519_verify_strict(neutral, m, signature));
}

TEST(TraceSignature, NonAsciiVersion3SignsRfc8785Bytes) {
  TraceSpec spec;
  spec.version = "3.0.0";
  // The escapes are resolved when the JSON is read, so the trace holds é and one character beyond
  // the 16-bit range, written here as a surrogate pair. RFC 8785 writes both as plain UTF-8.
  spec.components = {component("THOUGHT_START", R"({"attempt_index":0,"note":"caf\u00e9 \ud83d\ude00"})")};
  auto t = signed_trace(spec);
  EXPECT_EQ(verify_text(t), "ok");
  // The same shape written by the Python-compatible writer differs (escaped),
  // so a signature over those bytes fails under "3.0.0".
  const auto value = daskor::ingest::signed_trace_value(t).value();
  const std::string python = verification::to_canonical_bytes(value);
  EXPECT_NE(python, signed_trace_bytes(t).value());
  // Compares raw bytes, so this source must stay saved as UTF-8 for the literal to match.
  EXPECT_NE(signed_trace_bytes(t).value().find("café"), std::string::npos);
  const auto sig = agent_key().sign(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(python.data()), python.size()));
  // A genuine signature by the right key over the other form, so the mismatch is due to the bytes
  // alone.
  t.signature = common::base64_encode(sig);
  EXPECT_EQ(verify_text(t), "signature mismatch");
}

TEST(TraceSignature, Rfc8785FailureIsACanonicalizationError) {
  TraceSpec spec;
  spec.version = "3.0.0";
  // RFC 8785 writes numbers as doubles, whose range ends near 1.8e308, so it has no output for
  // 1e400.
  spec.components = {component("THOUGHT_START", R"({"attempt_index":0,"x":1e400})")};
  auto t = ingesttest::unsigned_trace(spec);
  // The trace has no bytes to sign, so a dummy stands in. Its correct length lets the check go on
  // to the canonical form, where the error under test arises.
  t.signature = common::base64_encode(std::vector<std::uint8_t>(64, 1));
  const std::string text = verify_text(t);
  EXPECT_EQ(text.rfind("canonicalization byte-equivalence violated: jcs (rfc 8785): ", 0), 0u) << text;
  // The same trace as "2.7.9" is written by the Python-compatible writer, which keeps the digits.
  t.trace_schema_version = daskor::trace::intern_trace_schema_version("2.7.9");
  // A mismatch here means that canonical bytes were produced and compared, so the number no longer
  // stops the check.
  EXPECT_EQ(verify_text(t), "signature mismatch");
}

TEST(CanonicalShapes, NineFieldAndProfileMembers) {
  TraceSpec spec;
  spec.components = {
      component("THOUGHT_START", R"({"attempt_index":0,"x":1.0})"),
      R"({"component_type":"action","event_type":"ACTION_RESULT","timestamp":"2025-03-01T12:00:01Z","data":{},"agent_id_hash":"own"})"};
  auto t = ingesttest::unsigned_trace(spec);
  // The signed form keeps this member when the value is absent and writes it as null.
  t.task_id.reset();
  const std::string nine = verification::to_canonical_bytes(daskor::ingest::canonical_9field_value(t));
  EXPECT_NE(nine.find(R"("task_id":null)"), std::string::npos);
  EXPECT_NE(nine.find(R"("x":1.0)"), std::string::npos);
  EXPECT_EQ(nine.find(R"("agent_id_hash":"own")"), std::string::npos);  // components never carry it here
  EXPECT_EQ(nine.find("deployment_profile"), std::string::npos);

  const std::string profile = verification::to_canonical_bytes(daskor::ingest::canonical_9field_value_with_profile(t));
  // In this shape a component carries an agent_id_hash: the trace's value when it brings none, its
  // own when it does.
  EXPECT_NE(profile.find(R"({"agent_id_hash":"agent-hash","component_type":"rationale")"), std::string::npos);
  EXPECT_NE(profile.find(R"({"agent_id_hash":"own","component_type":"action")"), std::string::npos);
  // The trace has no profile, so the member is left out and not written as null.
  EXPECT_EQ(profile.find("deployment_profile"), std::string::npos);

  spec.extra = kProfile;
  auto with_profile = ingesttest::unsigned_trace(spec);
  const std::string p2 =
      verification::to_canonical_bytes(daskor::ingest::canonical_9field_value_with_profile(with_profile));
  // Once a profile is present its members come out sorted, and the absent deployment_region is
  // written as null.
  EXPECT_NE(p2.find(R"("deployment_profile":{"agent_role":"planner","agent_template":"scout",)"
                    R"("deployment_domain":"health","deployment_region":null,"deployment_trust_mode":"open",)"
                    R"("deployment_type":"pilot"})"),
            std::string::npos)
      << p2;
}

TEST(CanonicalShapes, TwoFieldPruning) {
  TraceSpec spec;
  spec.components = {
      component("THOUGHT_START", R"({"a":null,"b":"","c":[],"d":{},"e":{"f":{"g":null}},"keep0":0,"keepf":false})"),
      component("DMA_RESULTS", R"({"only":[null,"",{}]})"),
  };
  auto t = ingesttest::unsigned_trace(spec);
  const std::string two = verification::to_canonical_bytes(daskor::ingest::canonical_2field_value(t));
  // Null, empty strings, empty arrays and empty objects are removed from the inside outwards. "e"
  // shrinks from {"f":{"g":null}} to {"f":{}} to {} and then goes, while 0 and false stay because
  // they are values. In the second component the array empties, then the data does, so that
  // component has no data member at all.
  EXPECT_EQ(
      two,
      R"({"components":[{"component_type":"rationale","data":{"keep0":0,"keepf":false},"event_type":"THOUGHT_START",)"
      R"("timestamp":"2025-03-01T12:00:00.100Z"},{"component_type":"rationale","event_type":"DMA_RESULTS",)"
      R"("timestamp":"2025-03-01T12:00:00.100Z"}],"trace_level":"generic"})");
}

TEST(CanonicalShapes, DiagnosticDigests) {
  TraceSpec spec;
  spec.extra = kProfile;
  auto t = signed_trace(spec);
  const auto a = canonical_trace_bytes(t);
  const auto b = canonical_trace_bytes(t);
  EXPECT_EQ(a.canonical_9field_sha256, b.canonical_9field_sha256);
  EXPECT_EQ(a.canonical_2field_sha256, b.canonical_2field_sha256);
  // SHA-256 gives 32 bytes, which are 64 hex digits.
  EXPECT_EQ(a.canonical_9field_sha256.size(), 64u);
  // The nine-field digest is that of the bytes a "2.7.0" trace signs.
  EXPECT_EQ(a.canonical_9field_bytes, signed_trace_bytes(t).value());
  EXPECT_EQ(a.canonical_9field_sha256, common::hex_encode(crypto::sha256(a.canonical_9field_bytes)));
}

TEST(SignerKeyText, RefusalsAsStoreErrors) {
  const std::string good = ingesttest::public_key_b64(agent_key());
  EXPECT_TRUE(daskor::ingest::parse_ed25519_public_key(good).has_value());
  // The key text is decoded, then measured, then turned into a curve point, and each message names
  // the step that failed. In "not base64!" the first symbol outside the alphabet is the space,
  // code 32, at offset 3.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {common::base64_encode(std::vector<std::uint8_t>(33, 1)),
       "backend: public_key_base64 wrong length: got 33, expected 32"},
      {"not base64!", "backend: public_key_base64 decode: Invalid symbol 32, offset 3."},
      // y = p (not below the field prime) decodes to no point.
      {common::base64_encode(
           common::hex_decode("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f").value()),
       "backend: public_key parse: Invalid public key: signature error: Cannot decompress Edwards point"},
  };
  for (const auto& [text, expected] : cases) {
    auto r = daskor::ingest::parse_ed25519_public_key(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().message(), expected);
  }
}

}  // namespace ingest_trace_signature_test
