/*
 * Checks how an imported skill manifest is read, validated and verified against a steward's
 * Ed25519 and ML-DSA-65 keys. The fixture builds a manifest, signs its canonical bytes and sends
 * the JSON text through verify_manifest, so most cases exercise parsing, field checks and
 * signature checks in one pass. Failures are compared by message, which also fixes which check
 * speaks first when several could fail. A last group tests the source prefixes on their own.
 */
#include <gtest/gtest.h>

#include "hybrid_test_keys.hpp"
#include "verification/skill_import.hpp"

namespace skill_import_test {

using namespace verification;
using namespace verification::skill_import;
using verification::testing::bytes_of;
using verification::testing::TestSigner;
namespace json = common::json;

// 64 lower-case hex characters, the one form the hash check accepts; the failing cases below are
// edits of it.
const std::string kHash(64, 'a');

class SkillImportTest : public ::testing::Test {
 protected:
  // Manifests are verified against this signer's keys; the other signer exists to produce
  // well-formed signatures that must not match them.
  static const TestSigner& steward() { return verification::testing::signer(70); }
  static const TestSigner& other() { return verification::testing::signer(71); }
  static StewardKeys keys() { return {steward().ed_pub(), steward().pq_pub()}; }

  // Both signature halves are empty here, so a manifest from this function has to pass through
  // signed_manifest before it can verify.
  static SkillImportManifest unsigned_manifest() {
    SkillImportManifest m;
    m.source = "registry:hub/skill";
    m.skill_manifest_sha256 = kHash;
    m.signer_identity = "steward@example";
    m.import_timestamp = "2024-01-01T00:00:00.000Z";
    // Unsorted and with a repeat, so tests can tell the sorted list in the signed bytes from the
    // order kept in the record.
    m.capability_declaration = {"b", "a", "b"};
    m.signature = {"", "Ed25519", "", "ML-DSA-65", "key-1"};
    return m;
  }
  // Signed over its own signed bytes by `signer`.
  static SkillImportManifest signed_manifest(SkillImportManifest m, const TestSigner& signer) {
    // The bytes are computed once, before either half is filled in. That works because the
    // signature members are not part of the canonical bytes, so setting them afterwards leaves the
    // signed content unchanged.
    const std::string bytes = canonical_bytes(m);
    m.signature.classical = signer.ed_sign_b64(bytes_of(bytes));
    m.signature.pqc = signer.pq_sign_b64(bytes_of(bytes));
    return m;
  }
  // Reduces the result to one string, "ok" or the error text, so that tables can compare success
  // and failure in the same way.
  static std::string verify_text(const std::string& text) {
    auto r = verify_manifest(text, keys());
    return r ? "ok" : r.error().message();
  }
  static std::string verify(const SkillImportManifest& m) { return verify_text(json::to_text(m)); }
};

TEST_F(SkillImportTest, SignedBytesAndRoundTrip) {
  SkillImportManifest m = unsigned_manifest();
  m.capability_declaration = {"b", "a", "b", "tab\there", "quote\"", "caf\u00e9/\x01"};
  // The list is sorted but repeats are kept, so b, a, b gives a, b, b. An absent valid_until still
  // yields its line with nothing after the equals sign, and the text ends there without a newline.
  // Any change to this layout would invalidate existing signatures.
  EXPECT_EQ(canonical_bytes(m),
            "quelm.skill_import.v1\nsource=registry:hub/skill\nskill_manifest_sha256=" + kHash +
                "\nsigner_identity=steward@example\nimport_timestamp=2024-01-01T00:00:00.000Z\n"
                "capability_declaration=[\"a\",\"b\",\"b\",\"caf\u00e9/\\u0001\",\"quote\\\"\",\"tab\\there\"]\n"
                "valid_until=");
  m.capability_declaration.clear();
  m.valid_until = "2025-01-01T00:00:00.000Z";
  EXPECT_TRUE(canonical_bytes(m).ends_with("capability_declaration=[]\nvalid_until=2025-01-01T00:00:00.000Z"));

  const SkillImportManifest good = signed_manifest(unsigned_manifest(), steward());
  auto verified = verify_manifest(json::to_text(good), keys());
  ASSERT_TRUE(verified) << verified.error().message();
  // Sorting applies to the signed bytes alone; the verified record returns the capabilities in the
  // order received.
  EXPECT_EQ(verified->capability_declaration, (std::vector<std::string>{"b", "a", "b"}));
  EXPECT_EQ(*verified, good);
}

TEST_F(SkillImportTest, AbsentAndNullValidUntilVerifyAlike) {
  const SkillImportManifest good = signed_manifest(unsigned_manifest(), steward());
  std::string text = json::to_text(good);
  EXPECT_EQ(verify_text(text), "ok");
  // Inserts just before the closing brace. This relies on the writer leaving out an absent
  // valid_until, since a second one would be refused as a duplicate field. The unknown member
  // "extra" is ignored.
  text.insert(text.size() - 1, R"(,"valid_until":null,"extra":{"x":[1]})");
  EXPECT_EQ(verify_text(text), "ok");
  // The array form, all seven values.
  const std::string array =
      fmt::format(R"(["{}","{}","{}","{}",["b","a","b"],null,{}])", good.source, good.skill_manifest_sha256,
                  good.signer_identity, good.import_timestamp, json::to_text(good.signature));
  EXPECT_EQ(verify_text(array), "ok");
  // Carried, unsigned members may change.
  SkillImportManifest renamed = good;
  renamed.signature.key_id = "other";
  renamed.signature.pqc_algorithm = "x";
  renamed.signature.classical_algorithm = "y";
  EXPECT_EQ(verify(renamed), "ok");
}

TEST_F(SkillImportTest, FailuresInCheckOrder) {
  const std::string parse = "Integrity check error: SkillImportManifest parse failed: ";
  struct Case {
    std::string name;
    std::string text;
    std::string message;
  };
  // The edit happens before signing, so the signature is right for the edited manifest. A failure
  // reported for such a case therefore comes from a field check and not from a signature mismatch.
  auto with = [&](auto edit) {
    SkillImportManifest m = unsigned_manifest();
    edit(m);
    return json::to_text(signed_manifest(m, steward()));
  };
  const SkillImportManifest good = signed_manifest(unsigned_manifest(), steward());
  std::string no_source = json::to_text(good);
  // 30 is the length of the removed text including its comma: 8 for the quoted name, 1 for the
  // colon, 20 for the quoted value and 1 for the comma.
  no_source.replace(no_source.find(R"("source":"registry:hub/skill",)"), 30, "");
  std::string twice = json::to_text(good);
  // Placed right after the opening brace, so the manifest's own signer_identity becomes the second
  // occurrence and is the one reported.
  twice.insert(1, R"("signer_identity":"x",)");

  // Columns count from 1. A missing member is noticed at the closing brace, so its column is the
  // text length; the search for the repeated name starts at 2 to skip the inserted one at offset
  // 1, and 17 is the quoted name's length. For the hash, length is checked before the 0x prefix,
  // and the prefix before single characters. For timestamps the order is length, separators, then
  // digits, so "x024-...z" reports the z at 23 and not the x at 0.
  const std::vector<Case> cases = {
      {"missing member", no_source,
       parse + "missing field `source` at line 1 column " + std::to_string(no_source.size())},
      // Placed at the end of the repeated name.
      {"member twice", twice,
       parse + "duplicate field `signer_identity` at line 1 column " +
           std::to_string(twice.find("\"signer_identity\"", 2) + 17)},
      {"not a record", "5",
       parse + "invalid type: integer `5`, expected struct SkillImportManifest at line 1 column 1"},
      {"short array", R"(["local:x"])",
       parse + "invalid length 1, expected struct SkillImportManifest with 7 elements at line 1 column 11"},
      {"array of six", R"(["local:x","h","s","t",[],null])",
       parse + "invalid length 6, expected struct SkillImportManifest with 7 elements at line 1 column 31"},
      {"source without colon", with([](auto& m) { m.source = "registry"; }),
       "Integrity check error: SkillImportManifest source prefix not in {registry:,direct:,local:}: \"registry\""},
      {"source excerpt of 32 bytes", with([](auto& m) { m.source = std::string(40, 'x'); }),
       "Integrity check error: SkillImportManifest source prefix not in {registry:,direct:,local:}: \"" +
           std::string(32, 'x') + "\""},
      {"upper-case hash", with([](auto& m) { m.skill_manifest_sha256 = std::string(64, 'A'); }),
       "Integrity check error: skill_manifest_sha256: \u00a70.6 violation \u2014 non-lowercase-hex char in \"" +
           std::string(16, 'A') + "\""},
      {"0x and 66 characters", with([](auto& m) { m.skill_manifest_sha256 = "0x" + kHash; }),
       "Integrity check error: skill_manifest_sha256: \u00a70.6 violation \u2014 expected 64 hex chars, got 66 "
       "(\"0xaaaaaaaaaaaaaa\")"},
      {"0x within 64", with([](auto& m) { m.skill_manifest_sha256 = "0x" + kHash.substr(2); }),
       "Integrity check error: skill_manifest_sha256: \u00a70.6 violation \u2014 `0x` prefix not allowed in "
       "canonical hex"},
      {"short timestamp", with([](auto& m) { m.import_timestamp = "2024-01-01T00:00:00Z"; }),
       "Integrity check error: import_timestamp: \u00a70.5 violation \u2014 expected 24-char canonical form, got "
       "20 (\"2024-01-01T00:00:00Z\")"},
      {"blank for T", with([](auto& m) { m.import_timestamp = "2024-01-01 00:00:00.000Z"; }),
       "Integrity check error: import_timestamp: \u00a70.5 violation \u2014 expected `T` at position 10, got ' '"},
      {"comma for dot", with([](auto& m) { m.import_timestamp = "2024-01-01T00:00:00,000Z"; }),
       "Integrity check error: import_timestamp: \u00a70.5 violation \u2014 expected `.` (millisecond separator) "
       "at position 19, got ','"},
      {"offset for Z", with([](auto& m) { m.import_timestamp = "2024-01-01T00:00:00.000+"; }),
       "Integrity check error: import_timestamp: \u00a70.5 violation \u2014 expected `Z` (UTC suffix) at position "
       "23, got '+'"},
      {"separators before digits", with([](auto& m) { m.import_timestamp = "x024-01-01T00:00:00.000z"; }),
       "Integrity check error: import_timestamp: \u00a70.5 violation \u2014 expected `Z` (UTC suffix) at position "
       "23, got 'z'"},
      {"non-digit", with([](auto& m) { m.import_timestamp = "2024-01-0xT00:00:00.000Z"; }),
       "Integrity check error: import_timestamp: \u00a70.5 violation \u2014 non-digit at position 9 ('x')"},
      {"bad valid_until", with([](auto& m) { m.valid_until = "2024-01-01T00:00:00.00Z"; }),
       "Integrity check error: valid_until: \u00a70.5 violation \u2014 expected 24-char canonical form, got 23 "
       "(\"2024-01-01T00:00:00.00Z\")"},
      {"signed by another steward", json::to_text(signed_manifest(unsigned_manifest(), other())),
       "Integrity check error: SkillImportManifest hybrid signature verification failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(verify_text(c.text), c.message) << c.name;
  // Form only: month 13 and hour 99 pass.
  EXPECT_TRUE(check_timestamp("2024-13-01T99:00:00.000Z", "t"));
}

TEST_F(SkillImportTest, SignatureFailures) {
  const SkillImportManifest good = signed_manifest(unsigned_manifest(), steward());
  // The edited signatures below do not alter these bytes, so they serve all cases of this test.
  const std::string bytes = canonical_bytes(good);
  struct Case {
    std::string name;
    ManifestSignature signature;
    std::string message;
  };
  ManifestSignature unbound = good.signature;
  // The classical half stays valid, so the expected failure has to come from the post-quantum
  // half.
  unbound.pqc = steward().pq_sign_unbound_b64(bytes_of(bytes));
  ManifestSignature bad_classical_bad_pqc = good.signature;
  // Decodable and of the right length but made with another key. The generic verification message,
  // not a base64 one, shows that the classical half is judged before the post-quantum half is
  // decoded.
  bad_classical_bad_pqc.classical = other().ed_sign_b64(bytes_of(bytes));
  bad_classical_bad_pqc.pqc = "not base64!";
  ManifestSignature bad_pqc_base64 = good.signature;
  // Three characters without the padding sign, so decoding itself fails.
  bad_pqc_base64.pqc = "AAA";
  ManifestSignature short_classical = good.signature;
  // Four characters decode cleanly to three bytes, which gets past the base64 step and fails as a
  // signature of the wrong length.
  short_classical.classical = "AAAA";
  ManifestSignature short_pqc = good.signature;
  short_pqc.pqc = "AAAA";
  ManifestSignature classical_with_blank = good.signature;
  // The blank is character 32 and sits at offset 4, the two numbers that the expected message
  // quotes.
  classical_with_blank.classical.insert(4, " ");

  const std::vector<Case> cases = {
      {"unbound post-quantum half", unbound,
       "Integrity check error: SkillImportManifest hybrid signature verification failed"},
      {"failed classical hides undecodable pqc", bad_classical_bad_pqc,
       "Integrity check error: SkillImportManifest hybrid signature verification failed"},
      {"pqc base64", bad_pqc_base64, "Integrity check error: Invalid PQC signature base64: Invalid padding"},
      {"classical base64", classical_with_blank,
       "Integrity check error: Invalid classical signature base64: Invalid symbol 32, offset 4."},
      {"classical length", short_classical, "Integrity check error: Ed25519 verification error: Invalid signature: "},
      {"pqc length", short_pqc, "Integrity check error: ML-DSA-65 verification error: "},
  };
  for (const auto& c : cases) {
    SkillImportManifest m = good;
    m.signature = c.signature;
    const std::string got = verify(m);
    // Compares the beginning only, because the two length cases end in detail text that is not
    // fixed here.
    EXPECT_TRUE(got.starts_with(c.message)) << c.name << ": " << got;
  }
  // The call returns an expected bool, so success of the call and the verdict inside it are two
  // separate checks.
  auto direct = verify_hybrid_signature(bytes_of(bytes), good.signature, keys());
  ASSERT_TRUE(direct);
  EXPECT_TRUE(*direct);
}

TEST(SkillImportSourceTest, Prefixes) {
  // The prefix must match exactly, colon and letter case included: "Local:x" and "registry" are
  // refused. Nothing needs to follow the colon, so "direct:" is accepted.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"registry:x", "Registry"}, {"direct:", "Direct"}, {"local:", "Local"},
      {"Local:x", "error"},       {"registry", "error"}, {"", "error"},
  };
  for (const auto& [source, expected] : cases) {
    auto r = parse_source(source);
    EXPECT_EQ(r ? std::string(source_name(*r)) : "error", expected) << source;
  }
  // The excerpt keeps a UTF-8 character whole: the whole text when byte 32 falls inside one.
  const std::string split = std::string(31, 'x') + "\u00e9y";
  // The 31 letters fill bytes 0 to 30 and the accented letter takes bytes 31 and 32, so a cut
  // after 32 bytes would leave half a character. The message then quotes all 34 bytes instead.
  EXPECT_EQ(
      parse_source(split).error().message(),
      "Integrity check error: SkillImportManifest source prefix not in {registry:,direct:,local:}: \"" + split + "\"");
}

}  // namespace skill_import_test
