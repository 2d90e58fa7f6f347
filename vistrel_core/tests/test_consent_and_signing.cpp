// The consent decision over attestations, and detection-event signing.

#include <gtest/gtest.h>

#include <initializer_list>

#include "common/json.hpp"
#include "crypto/hybrid_signature.hpp"
#include "crypto/primitives.hpp"
#include "vistrel_core/capture/consent.hpp"
#include "vistrel_core/signing/event.hpp"

namespace vistrel_core {
namespace consent_and_signing_test {

namespace json = common::json;
using daskor::directory::Attestation;

// Checks two separate things: how a list of attestations comes down to one consent decision, and
// how a scored detection becomes a signed event. Attestations built here are about consent unless
// another dimension is given, and their time must be valid RFC 3339 text. Signing has a fixed
// order: prepare settles the id, the time and the canonical bytes, Ed25519 signs those bytes,
// ML-DSA-65 signs a message bound to that first signature, and assemble checks both lengths and
// joins the parts. The signing tests share the detection that scored() builds, so their expected
// texts rest on its values.
Attestation attestation(std::string id, std::string type, std::string asserted_at,
                        std::string dimension = std::string(capture::kConsentDimension)) {
  Attestation a;
  a.attestation_id = std::move(id);
  a.attestation_type = std::move(type);
  a.asserted_at = *common::parse_rfc3339_utc(asserted_at);
  a.attestation_envelope = json::Value(json::Object{{"dimension", json::Value(dimension)}});
  return a;
}

enum class Expect { Granted, Withdrawn, NoDecision };

TEST(ConsentFromAttestations, NewestConsentAttestationDecides) {
  struct Case {
    const char* name;
    std::vector<Attestation> attestations;
    Expect expected;
    // Set on each Granted row, where the decision's time is compared with it; it stays null on the
    // others.
    const char* granted_at = nullptr;
  };
  // Time decides and list order does not: the "recants" row lists its newest attestation first. A
  // newest attestation of an unknown type gives no decision, with no fall back to the older
  // withdrawal. On equal times "b" beats "a", although "b" comes first in the list. The dimension
  // is compared with its case, so "Consent:community_trust:v1" counts as another one.
  const std::vector<Case> cases = {
      {"none", {}, Expect::NoDecision},
      {"other dimension only",
       {attestation("a", "scores", "2025-01-01T00:00:00Z", "trust:v1"),
        attestation("b", "withdraws", "2025-01-02T00:00:00Z", "Consent:community_trust:v1")},
       Expect::NoDecision},
      {"scores", {attestation("a", "scores", "2025-01-01T00:00:00Z")}, Expect::Granted, "2025-01-01T00:00:00Z"},
      {"supersedes", {attestation("a", "supersedes", "2025-01-01T00:00:00Z")}, Expect::Granted, "2025-01-01T00:00:00Z"},
      {"newest withdraws",
       {attestation("a", "scores", "2025-01-01T00:00:00Z"), attestation("b", "withdraws", "2025-01-02T00:00:00Z")},
       Expect::Withdrawn},
      {"newest recants",
       {attestation("b", "recants", "2025-01-02T00:00:00Z"), attestation("a", "scores", "2025-01-01T00:00:00Z")},
       Expect::Withdrawn},
      {"newest scores after a withdrawal",
       {attestation("a", "withdraws", "2025-01-01T00:00:00Z"), attestation("b", "scores", "2025-01-03T00:00:00Z")},
       Expect::Granted,
       "2025-01-03T00:00:00Z"},
      {"newest of an unknown type decides nothing",
       {attestation("a", "withdraws", "2025-01-01T00:00:00Z"), attestation("b", "endorses", "2025-01-03T00:00:00Z")},
       Expect::NoDecision},
      {"same instant: larger id decides",
       {attestation("b", "withdraws", "2025-01-01T00:00:00Z"), attestation("a", "scores", "2025-01-01T00:00:00Z")},
       Expect::Withdrawn},
  };
  for (const auto& c : cases) {
    const auto decision = capture::consent_from_attestations(c.attestations);
    switch (c.expected) {
      case Expect::Granted: {
        const auto* granted = std::get_if<capture::ConsentDecision::Granted>(&decision.value);
        ASSERT_NE(granted, nullptr) << c.name;
        // The grant carries the time of the attestation that decided: after the withdrawal of
        // January 1 it is January 3.
        EXPECT_EQ(granted->asserted_at, *common::parse_rfc3339_utc(c.granted_at)) << c.name;
        break;
      }
      case Expect::Withdrawn:
        EXPECT_TRUE(std::holds_alternative<capture::ConsentDecision::Withdrawn>(decision.value)) << c.name;
        break;
      case Expect::NoDecision:
        EXPECT_TRUE(std::holds_alternative<capture::ConsentDecision::NoDecision>(decision.value)) << c.name;
        break;
    }
  }
}

TEST(ConfiguredConsent, EmptyTextIsNoConsent) {
  EXPECT_EQ(capture::configured_consent(std::nullopt), std::nullopt);
  EXPECT_EQ(capture::configured_consent(std::string()), std::nullopt);
  // Any other text passes through as it is; it is not checked for being a time.
  EXPECT_EQ(capture::configured_consent(std::string("whenever")), "whenever");
}

signing::ScoredDetection scored() {
  signing::ScoredDetection s;
  s.trace_id = "trace-1";
  // 32 bytes of 0xab, which hex_ab() spells out as 64 hex digits.
  s.body_sha256.fill(0xab);
  // Only agent_role is usable text here. The type is a number and the other four members are
  // missing, so all five become null in the cell.
  s.cohort_cell =
      signing::cohort_cell(*json::parse(R"({"deployment_profile":{"agent_role":"r","deployment_type":7}})"));
  s.detector = "manifold_conformity";
  s.conformity = signing::ManifoldConformity{signing::ManifoldConformity::CohortColdStart{}};
  s.vistrel_core_version = "1.4.2";
  return s;
}

std::string hex_ab() {
  std::string hex;
  for (int i = 0; i < 32; ++i) hex += "ab";
  return hex;
}

TEST(DetectionSigning, EnvelopeHasItsThirteenMembersInCanonicalForm) {
  // Fixed id and time make the canonical bytes repeatable, so they can be compared in full.
  const auto id = *common::parse_uuid("123e4567-e89b-42d3-a456-426614174000");
  const auto ts = *common::parse_rfc3339_utc("2025-03-01T12:00:00.5Z");
  const auto prepared = signing::prepare_at(scored(), "key-1", id, ts);
  ASSERT_TRUE(prepared);
  // Members stand in name order, and nothing is pruned: null cell members and the empty evidence
  // list are written out. The half second given as ".5Z" comes out as ".500+00:00".
  EXPECT_EQ(prepared->canonical_bytes,
            R"({"body_sha256_hex":")" + hex_ab() +
                R"(","cohort_cell":{"agent_role":"r","agent_template":null,"deployment_domain":null,)"
                R"("deployment_region":null,"deployment_trust_mode":null,"deployment_type":null},)"
                R"("conformity_payload":{"reason":"cohort_cold_start"},"conformity_variant":"indeterminate",)"
                R"("detection_id":"123e4567-e89b-42d3-a456-426614174000","detector":"manifold_conformity",)"
                R"("evidence_refs":[],"orvel_calibration_version":0,"severity":"info","signing_key_id":"key-1",)"
                R"("trace_id":"trace-1","ts":"2025-03-01T12:00:00.500+00:00","vistrel_core_version":"1.4.2"})");
  // Without a given id, prepare draws a random version 4 one. Two calls on the same detection
  // therefore differ, and signatures belong to the one prepared value they were made from.
  const auto again = signing::prepare(scored(), "key-1");
  const auto third = signing::prepare(scored(), "key-1");
  EXPECT_NE(again->detection_id, third->detection_id);
  EXPECT_EQ(again->detection_id.version(), 4u);
}

TEST(DetectionSigning, PayloadsOfTheVerdicts) {
  using M = signing::ManifoldConformity;
  struct Case {
    M conformity;
    const char* payload;
    const char* variant;
  };
  // JSON has no NaN, so such a score is written as null while the variant stays numeric. The
  // observed 2,000,400,000 nanoseconds are 2000.4 milliseconds and are written as 2000.
  const std::vector<Case> cases = {
      {M{M::Numeric{0.25}}, R"({"score":0.25})", "numeric"},
      {M{M::Numeric{std::nan("")}}, R"({"score":null})", "numeric"},
      {M{M::SampleSizeBelowGate{3, 500}}, R"({"current":3,"gate":500,"reason":"sample_size_below_gate"})",
       "indeterminate"},
      {M{M::AxisAwaitingCalibration{"distributive_access"}},
       R"({"family":"distributive_access","reason":"axis_awaiting_calibration"})", "indeterminate"},
      {M{M::DetectorPanic{"d"}}, R"({"detector":"d","reason":"detector_panic"})", "unavailable"},
      {M{M::SloBreach{std::chrono::milliseconds(1500), std::chrono::nanoseconds(2'000'400'000)}},
       R"({"budget_ms":1500,"observed_ms":2000,"reason":"slo_breach"})", "unavailable"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::to_string(signing::conformity_payload(c.conformity)), c.payload);
    EXPECT_EQ(daskor::derived::as_str(signing::conformity_variant(c.conformity)), c.variant);
  }
}

TEST(DetectionSigning, AssembledEventCarriesAVerifiableHybridSignature) {
  // The seed is fixed and serves both key types, so the keys are the same on each run.
  const std::array<std::uint8_t, 32> seed{1};
  auto ed = crypto::Ed25519SigningKey::from_seed(seed);
  auto pq = crypto::mldsa65_signing_key_from_seed(seed);
  ASSERT_TRUE(ed && pq);
  const auto s = scored();
  const auto prepared = signing::prepare(s, "key-1");
  // A view into the prepared bytes, so the prepared value has to outlive it.
  const std::span canonical(reinterpret_cast<const std::uint8_t*>(prepared->canonical_bytes.data()),
                            prepared->canonical_bytes.size());
  const auto ed_sig = ed->sign(canonical);
  // The bound message takes in the Ed25519 signature, so that signature must exist first; swapping
  // the two steps is not possible.
  const auto pq_sig = crypto::mldsa65_sign(*pq, signing::bound_message(*prepared, ed_sig));
  auto event = signing::assemble(s, *prepared, ed_sig, pq_sig, "key-1");
  ASSERT_TRUE(event);
  const auto pq_public = crypto::mldsa65_public_key(*pq);
  // Verifies what the event carries, not the local variables, so a mix-up inside assemble would
  // show.
  EXPECT_TRUE(crypto::verify_ed25519_mldsa65_pair(event->canonical_bytes, event->ed25519_sig, ed->public_key(),
                                                  event->ml_dsa_65_sig, pq_public));
  // The event's JSON is not its signed form: it opens with detection_id instead of following name
  // order, ends with a time in "Z" form and leaves out the empty evidence list.
  const std::string text = signing::event_json_text(*event);
  EXPECT_TRUE(text.starts_with(R"({"detection_id":")"));
  EXPECT_TRUE(text.ends_with(R"(Z"})"));
  EXPECT_EQ(text.find("evidence_refs"), std::string::npos);
  auto read = daskor::derived::DetectionEvent::from_json_text(text);
  ASSERT_TRUE(read);
  // Reading the text back must give an equal event, so the left-out list has to come back as
  // empty.
  EXPECT_EQ(*read, *event);
}

TEST(DetectionSigning, WrongSignatureLengthsAreRefused) {
  const auto s = scored();
  const auto prepared = signing::prepare(s, "key-1");
  // The contents are all zero bytes, since only the lengths matter here. Each call below has one
  // wrong length, one byte short, so the message must name the right signature.
  const std::vector<std::uint8_t> short_ed(63), ed(64), pq(3309), short_pq(3308);
  EXPECT_EQ(signing::assemble(s, *prepared, short_ed, pq, "k").error().message(),
            "signature shape: ed25519_sig length is 63, expected 64");
  EXPECT_EQ(signing::assemble(s, *prepared, ed, short_pq, "k").error().message(),
            "signature shape: ml_dsa_65_sig length is 3308, expected 3309");
}

}  // namespace consent_and_signing_test
}  // namespace vistrel_core
