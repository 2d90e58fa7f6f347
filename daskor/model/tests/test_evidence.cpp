#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "common/json.hpp"
#include "daskor/evidence/attestation_evidence.hpp"

namespace daskor::evidence {
namespace evidence_test {

using common::json::parse;
using common::json::Value;
using ::testing::HasSubstr;
using ::testing::StartsWith;

Value json(std::string_view text) {
  auto v = parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : Value();
}

common::json::Result<AttestationEvidence> read(std::string_view text) { return read_attestation_evidence(json(text)); }

constexpr std::string_view kAt = R"("2025-01-01T00:00:00Z")";
const common::UtcTime kCaptured{1735689600, 0};

std::string evidence(std::string_view platform, std::string_view at = kAt) {
  return fmt::format(R"({{"platform_attestation":{},"nonce_captured_at":{}}})", platform, at);
}

const char* kFullTpm = R"({"Tpm":{"tpm_version":"2.0","manufacturer":"IFX","discrete":true,)"
                       R"("quote":{"quoted":[1],"signature":[2],"pcr_selection":[3],"qualifying_data":[4],)"
                       R"("pcr_values":[{"index":7,"digest":[0,255]}],"timestamp":18446744073709551615},)"
                       R"("ek_cert":[9],"ak_public_key":[8]}})";

// ---------------------------------------------------------------------------

TEST(AttestationEvidenceTest, ReadsEveryPlatform) {
  auto tpm = read(evidence(kFullTpm));
  ASSERT_TRUE(tpm) << tpm.error().to_string();
  const auto& t = std::get<TpmAttestation>(tpm->platform_attestation);
  EXPECT_EQ(t.quote->pcr_values->at(0).digest, (Bytes{0, 255}));
  EXPECT_EQ(t.quote->timestamp, 18446744073709551615ull);
  EXPECT_EQ(tpm->nonce_captured_at, kCaptured);

  auto android = read(evidence(R"({"Android":{"key_attestation_chain":[[1,2],[]],"strongbox_backed":true}})"));
  ASSERT_TRUE(android) << android.error().to_string();
  EXPECT_EQ(std::get<AndroidAttestation>(android->platform_attestation).key_attestation_chain.size(), 2u);
  EXPECT_EQ(hardware_type_name(android->platform_attestation), "AndroidStrongbox");

  auto software = read(evidence(R"({"Software":{"key_derivation":"seed","storage":"file","security_warning":"w"}})"));
  ASSERT_TRUE(software) << software.error().to_string();
  EXPECT_EQ(missing_evidence_items(software->platform_attestation),
            std::vector<std::string>{"software_only_not_accepted"});
}

TEST(AttestationEvidenceTest, RecordsRoundTripThroughTheirJson) {
  for (const std::string& text :
       {evidence(kFullTpm), evidence(R"({"Ios":{"secure_enclave":true,"device_check_token":[1]}})"),
        evidence(R"({"Android":{"key_attestation_chain":[[3]],"play_integrity_token":"t","strongbox_backed":false}})"),
        evidence(R"({"Software":["a","b","c"]})")}) {
    SCOPED_TRACE(text);
    auto first = read(text);
    ASSERT_TRUE(first) << first.error().to_string();
    auto again = common::json::from_text<AttestationEvidence>(common::json::to_text(*first));
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(*again, *first);
  }
}

TEST(AttestationEvidenceTest, ArrayFormWithOffsetTime) {
  auto ios = read(R"([{"Ios":[true,null,null]},"2025-01-01 00:00:00+02:00"])");
  ASSERT_TRUE(ios) << ios.error().to_string();
  const auto& i = std::get<IosAttestation>(ios->platform_attestation);
  EXPECT_TRUE(i.secure_enclave);
  EXPECT_FALSE(i.app_attest);
  EXPECT_EQ(ios->nonce_captured_at, (common::UtcTime{1735682400, 0}));  // 2024-12-31 22:00 UTC
  EXPECT_EQ(missing_evidence_items(ios->platform_attestation),
            (std::vector<std::string>{"app_attest", "device_check_token"}));
}

TEST(AttestationEvidenceTest, Refusals) {
  struct Row {
    std::string text;
    const char* error;
  };
  const Row rows[] = {
      {evidence(R"({"Android":{"key_attestation_chain":[],"strongbox_backed":true},"Tpm":{}})"),
       "invalid value: map, expected map with a single key"},
      {evidence(R"("Tpm")"), "invalid type: unit variant, expected newtype variant"},
      {evidence(R"({"TPM":{}})"), "unknown variant `TPM`, expected one of `Android`, `Ios`, `Tpm`, `Software`"},
      {evidence(R"({"Tpm":{"tpm_version":"2","manufacturer":"m","discrete":true,"note":1,)"
                R"("quote":[[1],[2],[3],[4],null]}})"),
       "invalid length 5, expected struct TpmQuoteData with 6 elements"},
      {evidence(R"({"Ios":[true,null]})"), "invalid length 2, expected struct IosAttestation with 3 elements"},
      {evidence(R"({"Ios":[true,null,null,null]})"), "invalid length 4, expected fewer elements in array"},
      {evidence(R"({"Ios":{"secure_enclave":true,"app_attest":[256]}})"), "invalid value: integer `256`, expected u8"},
      {evidence(R"({"Ios":{"secure_enclave":true,"app_attest":[-1]}})"), "invalid value: integer `-1`, expected u8"},
      {evidence(R"({"Ios":{"secure_enclave":true,"app_attest":"AAE="}})"),
       "invalid type: string \"AAE=\", expected a sequence"},
      {evidence(R"({"Ios":{"secure_enclave":null}})"), "invalid type: null, expected a boolean"},
      {R"({"platform_attestation":{"Ios":[true,null,null]}})", "missing field `nonce_captured_at`"},
      {evidence(R"({"Ios":[true,null,null]})", R"("yesterday")"), "input contains invalid characters"},
      {R"([{"Ios":[true,null,null]}])", "invalid length 1, expected struct AttestationEvidence with 2 elements"},
      {R"("evidence")", "invalid type: string \"evidence\", expected struct AttestationEvidence"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto r = read(row.text);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), StartsWith(row.error));
  }
}

// ---------------------------------------------------------------------------

struct Check {
  const char* label;
  std::string evidence;  // empty: none at all
  std::string outcome;   // empty: accepted
  std::string kind;
};

TEST(ValidateAttestationEvidenceTest, FirstFailureDecides) {
  const auto policy = EvidencePolicy::default_policy();
  const common::UtcTime now{kCaptured.seconds + 3600, 0};
  const std::string accepted =
      R"(["AndroidKeystore", "AndroidStrongbox", "AwsCloudHsm", "AzureHsm", "GcpCloudHsm", )"
      R"("IntelSgx", "IosSecureEnclave", "MacOsSecureEnclave", "TpmDiscrete", "TpmFirmware", "YubiHsm"])";
  const Check checks[] = {
      {"full tpm", evidence(kFullTpm), "", ""},
      {"missing", "", "accord_holder row requires non-null attestation_evidence (key_id=\"k\"): missing",
       "federation_accord_holder_requires_attestation_evidence"},
      {"null", "null", "accord_holder row requires non-null attestation_evidence (key_id=\"k\"): null",
       "federation_accord_holder_requires_attestation_evidence"},
      {"malformed", "{}",
       "accord_holder row requires non-null attestation_evidence (key_id=\"k\"): malformed: missing field "
       "`platform_attestation`",
       "federation_accord_holder_requires_attestation_evidence"},
      {"software", evidence(R"({"Software":["a","b","c"]})"),
       "accord_holder hardware_type \"SoftwareOnly\" not accepted by policy (accepted=" + accepted + ")",
       "federation_hardware_type_not_accepted"},
      {"bare tpm", evidence(R"({"Tpm":{"tpm_version":"2","manufacturer":"m","discrete":false}})"),
       "accord_holder attestation_evidence incomplete (hardware_type=\"TpmFirmware\", missing=[\"quote\", "
       "\"ek_cert\", \"ak_public_key\"])",
       "federation_attestation_evidence_incomplete"},
      {"empty pcr list",
       evidence(
           R"({"Tpm":{"tpm_version":"2","manufacturer":"","discrete":true,"ek_cert":[],"ak_public_key":[],)"
           R"("quote":{"quoted":[],"signature":[],"pcr_selection":[],"qualifying_data":[],"pcr_values":[],"timestamp":0}}})"),
       "accord_holder attestation_evidence incomplete (hardware_type=\"TpmDiscrete\", missing=[\"manufacturer\", "
       "\"pcr_values\"])",
       "federation_attestation_evidence_incomplete"},
      {"android", evidence(R"({"Android":{"key_attestation_chain":[],"strongbox_backed":false}})"),
       "accord_holder attestation_evidence incomplete (hardware_type=\"AndroidKeystore\", "
       "missing=[\"key_attestation_chain\", \"play_integrity_token\"])",
       "federation_attestation_evidence_incomplete"},
      {"stale", evidence(kFullTpm, R"("2024-12-30T23:59:59.5Z")"),
       "accord_holder attestation_evidence stale (captured_at=2024-12-30 23:59:59.500 UTC, max_age=86400s)",
       "federation_attestation_evidence_stale"},
      {"exactly max age", evidence(kFullTpm, R"("2024-12-31T01:00:00Z")"), "", ""},
      {"one nanosecond past max age", evidence(kFullTpm, R"("2024-12-31T00:59:59.999999999Z")"),
       "accord_holder attestation_evidence stale (captured_at=2024-12-31 00:59:59.999999999 UTC, max_age=86400s)",
       "federation_attestation_evidence_stale"},
      {"future capture", evidence(kFullTpm, R"("2030-01-01T00:00:00Z")"), "", ""},
  };
  for (const auto& c : checks) {
    SCOPED_TRACE(c.label);
    std::optional<Value> value;
    if (!c.evidence.empty()) value = json(c.evidence);
    auto r = validate_attestation_evidence(policy, "k", value ? &*value : nullptr, now);
    if (c.outcome.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.outcome);
      EXPECT_EQ(r.error().kind(), c.kind);
    }
  }
}

TEST(ValidateAttestationEvidenceTest, SoftwareAcceptedByPolicyIsStillIncomplete) {
  auto policy = EvidencePolicy::default_policy();
  policy.accepted_hardware_types.insert("SoftwareOnly");
  const Value value = json(evidence(R"({"Software":["a","b","c"]})"));
  auto r = validate_attestation_evidence(policy, "k", &value, kCaptured);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("missing=[\"software_only_not_accepted\"]"));
}

}  // namespace evidence_test
}  // namespace daskor::evidence
