/*
 * Checks how trust grants and peer records are read from JSON, validated and written back. Reading
 * settles shape: types, variants, missing and repeated members. validate then applies the content
 * rules to a record that has been read, so empty strings pass the first stage and fail the second.
 * The expected messages are compared exactly, which fixes both their wording and which of several
 * problems is reported first. kGrant and kPeer are valid texts from which cases are derived by
 * editing a member or two.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "daskor/directory/peer.hpp"
#include "daskor/directory/trust.hpp"
#include "record_test_support.hpp"

namespace directory_trust_peer_test {

using namespace daskor::directory;
using recordtest::append;
using recordtest::edit;

// The message of an invalid-argument refusal ("" when it is another error).
std::string invalid_argument_message(const daskor::FederationError& e) {
  // EXPECT rather than ASSERT, since the function returns a string; a wrong kind is reported and
  // the lookup goes on. The detail comes without the "invalid argument: " prefix that message()
  // adds.
  EXPECT_EQ(e.kind(), "federation_invalid_argument");
  const auto* invalid = e.get_if<daskor::FederationError::InvalidArgument>();
  return invalid ? invalid->detail : "";
}

// The members stand in the order in which a TrustGrant is written, and expires_at is absent, so
// reading and writing this text gives it back unchanged.
const std::string kGrant =
    R"({"key":"k2","trust_type":"partnered","trust_relationship":"registry","trust_domains":["medical"],)"
    R"("trusted_by":"k1"})";

// Reading normalises equal forms: 01:00 at offset +01:00 becomes 00:00Z, and {"temporary":null}
// becomes the plain string. A null trust_domains is dropped but an empty list is kept, a
// difference validate depends on. With trusted_by and trust_type both missing, the one declared
// earlier is reported.
TEST(TrustGrantRead, Forms) {
  // An array gives the members by position. Five elements suffice because expires_at may be left
  // off. With three, the absent trust_domains is tolerated and the failure comes at trusted_by,
  // which is why the message says length 4. The last flag marks cases whose outcome holds for the
  // text form; a null trust_type, for one, gets another message from a parsed value.
  recordtest::check_cases<TrustGrant>({
      {kGrant, "ok " + kGrant},
      {edit(kGrant, {{"expires_at", R"("2026-01-01T01:00:00+01:00")"}}),
       "ok " + kGrant.substr(0, kGrant.size() - 1) + R"(,"expires_at":"2026-01-01T00:00:00Z"})"},
      {edit(kGrant, {{"trust_type", R"({"temporary":null})"}}),
       R"(ok {"key":"k2","trust_type":"temporary","trust_relationship":"registry","trust_domains":["medical"],)"
       R"("trusted_by":"k1"})"},
      {edit(kGrant, {{"trust_domains", "null"}}),
       R"(ok {"key":"k2","trust_type":"partnered","trust_relationship":"registry","trusted_by":"k1"})"},
      {edit(kGrant, {{"trust_domains", "[]"}}),
       R"(ok {"key":"k2","trust_type":"partnered","trust_relationship":"registry","trust_domains":[],)"
       R"("trusted_by":"k1"})"},
      {edit(kGrant, {{"trust_type", R"("Temporary")"}}),
       "unknown variant `Temporary`, expected one of `temporary`, `partnered`, `anonymous`"},
      {edit(kGrant, {{"trust_relationship", R"("peer")"}}), "unknown variant `peer`, expected `direct` or `registry`"},
      {edit(kGrant, {{"trust_relationship", R"({"peer":null})"}}),
       "unknown variant `peer`, expected `direct` or `registry`"},
      // A kind is a string or a one-member object; null is neither.
      {edit(kGrant, {{"trust_type", "null"}}), "expected value", true},
      {edit(kGrant, {{"key", std::nullopt}}), "missing field `key`"},
      {edit(kGrant, {{"trusted_by", std::nullopt}, {"trust_type", std::nullopt}}), "missing field `trust_type`"},
      {edit(kGrant, {{"trusted_by", std::nullopt}}), "missing field `trusted_by`"},
      {edit(kGrant, {{"trust_domains", R"(["a",2])"}}), "invalid type: integer `2`, expected a string"},
      {edit(kGrant, {{"expires_at", R"("tomorrow")"}}), "input contains invalid characters"},
      {append(kGrant, R"("key":"k3")"), "duplicate field `key`", true},
      {edit(kGrant, {{"note", "[1,{}]"}}), "ok " + kGrant},
      {R"(["k2", "temporary", "direct", null, "k1"])",
       R"(ok {"key":"k2","trust_type":"temporary","trust_relationship":"direct","trusted_by":"k1"})"},
      {R"(["k2", "temporary", "direct"])", "invalid length 4, expected struct TrustGrant with 6 elements"},
      {R"(["k2"])", "invalid length 1, expected struct TrustGrant with 6 elements"},
      {"[]", "invalid length 0, expected struct TrustGrant with 6 elements"},
  });
}

TEST(TrustGrantRead, RoundTrips) {
  recordtest::check_round_trip<TrustGrant>(kGrant);
  // Starts from the array form, with a one-member object for the kind and an offset time: half a
  // second past midnight at -01:00 is 01:00:00.5 in UTC.
  recordtest::check_round_trip<TrustGrant>(
      R"(["k2",{"anonymous":null},"direct",null,"k1","2026-01-01T00:00:00.5-01:00"])");
  recordtest::check_round_trip<AddPeerRecordPayload>(R"(["k9","PK","agent","mesh:abc"])");
  recordtest::check_round_trip<EncryptionPubkeys>(R"({"ml_kem_768_base64":"M","x25519_base64":"X"})");
}

// A null kind has a message of its own when it comes from a parsed value; the text reader answers
// "expected value" for the same input.
TEST(TrustGrantRead, NullKindFromValue) {
  EXPECT_EQ(recordtest::read_value<TrustGrant>(edit(kGrant, {{"trust_type", "null"}})),
            "invalid type: null, expected string or map");
}

// The order matters where a grant breaks two rules: with key and trusted_by both empty they are
// also equal, yet the answer names the empty key. The domain rules tie the list to the
// relationship: registry needs a non-empty list, and direct refuses a list even when it is empty.
TEST(TrustGrantValidate, RulesInOrder) {
  struct RuleCase {
    std::string grant;
    std::string error;  // empty: passes
  };
  const std::vector<RuleCase> cases = {
      {kGrant, ""},
      {edit(kGrant, {{"trust_relationship", R"("direct")"}, {"trust_domains", std::nullopt}}), ""},
      {edit(kGrant, {{"key", R"("")"}, {"trusted_by", R"("")"}}), "grant.key must be non-empty"},
      {edit(kGrant, {{"trusted_by", R"("")"}}), "grant.trusted_by must be non-empty"},
      {edit(kGrant, {{"trusted_by", R"("k2")"}}),
       "grant.trusted_by must differ from grant.key (no self-trust); got k2"},
      // Byte-for-byte comparison: letter case makes another key.
      {edit(kGrant, {{"trusted_by", R"("K2")"}}), ""},
      {edit(kGrant, {{"trust_domains", "null"}}),
       "Registry-relationship grants require a non-empty trust_domains list"},
      {edit(kGrant, {{"trust_domains", std::nullopt}}),
       "Registry-relationship grants require a non-empty trust_domains list"},
      {edit(kGrant, {{"trust_domains", "[]"}}), "Registry-relationship grants require a non-empty trust_domains list"},
      {edit(kGrant, {{"trust_relationship", R"("direct")"}, {"trust_domains", "[]"}}),
       "Direct-relationship grants must have trust_domains=None"},
      {edit(kGrant, {{"trust_relationship", R"("direct")"}}),
       "Direct-relationship grants must have trust_domains=None"},
  };
  for (const RuleCase& c : cases) {
    auto grant = common::json::from_text<TrustGrant>(c.grant);
    ASSERT_TRUE(grant.has_value()) << c.grant;
    auto checked = grant->validate();
    if (c.error.empty()) {
      // GoogleTest evaluates the streamed part on failure alone, so error() is not called on a
      // result that holds a value.
      EXPECT_TRUE(checked.has_value()) << c.grant << ": " << checked.error().message();
    } else {
      // Has to stop the test, since the next line takes the error out of a result that must not
      // hold a value.
      ASSERT_FALSE(checked.has_value()) << c.grant;
      EXPECT_EQ(invalid_argument_message(checked.error()), c.error);
    }
  }
}

// Unset trust_domains and expires_at leave no member behind. Once set, trust_domains appears
// between trust_relationship and trusted_by, its declared place, rather than at the end.
TEST(TrustRowWrite, SparseMembersAndLists) {
  TrustRow row;
  row.key = "k2";
  row.trust_type = TrustType::anonymous;
  row.trust_relationship = TrustRelationship::direct;
  row.trusted_by = "k1";
  // Half a second is written as .500, whereas the whole second used for expires_at below gets no
  // fraction.
  row.trusted_at = common::UtcTime{1'740'823'200, 500'000'000};
  EXPECT_EQ(common::json::to_text(row),
            R"({"key":"k2","trust_type":"anonymous","trust_relationship":"direct","trusted_by":"k1",)"
            R"("trusted_at":"2025-03-01T10:00:00.500Z"})");
  TrustRow full = row;
  full.trust_relationship = TrustRelationship::registry;
  full.trust_domains = std::vector<std::string>{"medical", "legal"};
  full.expires_at = common::UtcTime{1'767'225'600, 0};
  EXPECT_EQ(
      common::json::to_text(full),
      R"({"key":"k2","trust_type":"anonymous","trust_relationship":"registry","trust_domains":["medical","legal"],)"
      R"("trusted_by":"k1","trusted_at":"2025-03-01T10:00:00.500Z","expires_at":"2026-01-01T00:00:00Z"})");
  EXPECT_EQ(common::json::to_text(std::vector<TrustRow>{}), "[]");
  EXPECT_EQ(common::json::to_text(std::vector<TrustRow>{row, full}),
            "[" + common::json::to_text(row) + "," + common::json::to_text(full) + "]");
  recordtest::check_round_trip<TrustRow>(common::json::to_text(full));
}

const std::string kPeer = R"({"key_id":"k9","pubkey_ed25519_base64":"PK","identity_type":"agent"})";

// An empty key_id reads without complaint, since emptiness is for validate to judge. A null
// transport_identity counts as absent, while a null key_id is a type error. In the array form
// three elements are enough, because the fourth is the optional one; two stop at identity_type
// with length 2.
TEST(AddPeerRecordPayloadRead, Forms) {
  recordtest::check_cases<AddPeerRecordPayload>({
      {kPeer, "ok " + kPeer},
      {edit(kPeer, {{"transport_identity", "null"}}), "ok " + kPeer},
      {edit(kPeer, {{"transport_identity", R"("host:4242")"}, {"extra", "{}"}}),
       R"(ok {"key_id":"k9","pubkey_ed25519_base64":"PK","identity_type":"agent","transport_identity":"host:4242"})"},
      {edit(kPeer, {{"key_id", R"("")"}}), R"(ok {"key_id":"","pubkey_ed25519_base64":"PK","identity_type":"agent"})"},
      {edit(kPeer, {{"identity_type", std::nullopt}}), "missing field `identity_type`"},
      {edit(kPeer, {{"key_id", "null"}}), "invalid type: null, expected a string"},
      {append(kPeer, R"("key_id":"k8")"), "duplicate field `key_id`", true},
      {R"(["k9","PK","agent"])", "ok " + kPeer},
      {R"(["k9","PK","agent","h"])",
       R"(ok {"key_id":"k9","pubkey_ed25519_base64":"PK","identity_type":"agent","transport_identity":"h"})"},
      {R"(["k9","PK"])", "invalid length 2, expected struct AddPeerRecordPayload with 4 elements"},
      {"[]", "invalid length 0, expected struct AddPeerRecordPayload with 4 elements"},
  });
}

TEST(AddPeerRecordPayloadValidate, RulesInOrder) {
  // Going down the failing rows, one more field is filled in, so each message shows the next rule
  // to be reached.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {kPeer, ""},
      {R"(["","",""])", "key_id must be non-empty"},
      {R"(["k9","",""])", "pubkey_ed25519_base64 must be non-empty"},
      {R"(["k9","PK",""])", "identity_type must be non-empty"},
  };
  for (const auto& [text, error] : cases) {
    auto payload = common::json::from_text<AddPeerRecordPayload>(text);
    ASSERT_TRUE(payload.has_value()) << text;
    auto checked = payload->validate();
    if (error.empty()) {
      EXPECT_TRUE(checked.has_value()) << text;
    } else {
      ASSERT_FALSE(checked.has_value()) << text;
      EXPECT_EQ(invalid_argument_message(checked.error()), error);
    }
  }
}

// Both members are required, so a null inside is refused, and so is null in place of the whole
// record. Wrapped in optional, that same null reads as no value.
TEST(EncryptionPubkeysRead, Forms) {
  const std::string keys = R"({"x25519_base64":"X","ml_kem_768_base64":"M"})";
  recordtest::check_cases<EncryptionPubkeys>({
      {keys, "ok " + keys},
      {R"({"ml_kem_768_base64":"M","note":1,"x25519_base64":"X"})", "ok " + keys},
      {R"({"x25519_base64":"X"})", "missing field `ml_kem_768_base64`"},
      {R"({"x25519_base64":"X","ml_kem_768_base64":null})", "invalid type: null, expected a string"},
      {R"({"x25519_base64":"X","x25519_base64":"Y","ml_kem_768_base64":"M"})", "duplicate field `x25519_base64`", true},
      {R"(["X","M"])", "ok " + keys},
      {R"(["X"])", "invalid length 1, expected struct EncryptionPubkeys with 2 elements"},
      {"[]", "invalid length 0, expected struct EncryptionPubkeys with 2 elements"},
      {"null", "invalid type: null, expected struct EncryptionPubkeys"},
  });
  // As an optional field value, null is no keys.
  EXPECT_EQ(common::json::from_text<std::optional<EncryptionPubkeys>>("null").value(), std::nullopt);
  EXPECT_EQ(common::json::from_text<std::optional<EncryptionPubkeys>>(keys).value(), (EncryptionPubkeys{"X", "M"}));
}

// trust is not assigned at first and comes out as untrusted, the default. Unset optional members
// leave no trace in the text.
TEST(PeerMetadataRowWrite, RowValue) {
  PeerMetadataRow row;
  row.key_id = "k9";
  row.transport_identity = "host:4242";
  row.inserted_at = common::UtcTime{1'740'823'200, 0};
  row.updated_at = row.inserted_at;
  row.daskor_row_hash = "rh";
  EXPECT_EQ(common::json::to_text(row),
            R"({"key_id":"k9","trust":"untrusted","transport_identity":"host:4242",)"
            R"("inserted_at":"2025-03-01T10:00:00Z","updated_at":"2025-03-01T10:00:00Z","daskor_row_hash":"rh"})");
  EXPECT_EQ(row.to_row_value(), *common::json::parse(common::json::to_text(row)));

  PeerMetadataRow full = row;
  full.alias = "lab";
  full.trust = TrustClass::restricted;
  full.notes = "n";
  // Leaving it unset would drop the member; a set null is written as "policy_blob":null.
  full.policy_blob = common::json::Value(nullptr);  // a null policy is a value
  full.removed_at = common::UtcTime{1'740'823'201, 0};
  EXPECT_EQ(common::json::to_text(full),
            R"({"key_id":"k9","alias":"lab","trust":"restricted","notes":"n","policy_blob":null,)"
            R"("transport_identity":"host:4242","removed_at":"2025-03-01T10:00:01Z",)"
            R"("inserted_at":"2025-03-01T10:00:00Z","updated_at":"2025-03-01T10:00:00Z","daskor_row_hash":"rh"})");
  // Policy numbers keep their text.
  full.policy_blob = *common::json::parse(R"({"max":1.50,"tags":["a"]})");
  const common::json::Value v = full.to_row_value();
  ASSERT_NE(v.find("policy_blob"), nullptr);
  EXPECT_EQ(common::json::to_string(*v.find("policy_blob")), R"({"max":1.50,"tags":["a"]})");
  EXPECT_EQ(v.find("trust")->as_string(), "restricted");
  for (TrustClass t : {TrustClass::untrusted, TrustClass::trusted, TrustClass::restricted, TrustClass::blocked})
    EXPECT_EQ(common::json::to_text(t), "\"" + std::string(as_wire_str(t)) + "\"");
  // The loop shows just that two spellings agree; this line pins one of them to a literal.
  EXPECT_EQ(as_wire_str(TrustClass::blocked), "blocked");
}

}  // namespace directory_trust_peer_test
