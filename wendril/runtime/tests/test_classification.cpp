// The classification of an envelope's bytes, judged without any runtime,
// engine or transport: a verifier over keys held in memory, and one bare
// io_context that runs the judgement to its end.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "classification_fixture.hpp"

namespace {

using namespace classification_test;
using wendril::model::MessageType;
using wendril::runtime::SignerAnswer;

class Classify : public ::testing::Test {
 protected:
  Classify()
      : a_(*wendril::model::KeyPairSigner::from_seeds("node-a", seed(3), std::span<const std::uint8_t>(pq_seed_))),
        stranger_(*wendril::model::KeyPairSigner::from_seeds("stranger", seed(50), std::nullopt)),
        keys_(std::make_shared<KnownKeys>(*a_)),
        verifier_(keys_, verification::HybridPolicy::strict(), "node-b", 65536, 300, 16) {}

  std::string signed_by(const wendril::model::EnvelopeSigner& signer, const std::string& body,
                        const common::UtcTime& sent_at, MessageType type = MessageType::InlineText,
                        const std::string& destination = "node-b") {
    auto e = wendril::model::build_envelope_at(type, signer.key_id(), destination, common::json::Value(nullptr),
                                               std::nullopt, sent_at, *wendril::model::random_uuid_v4_bytes());
    e.body = body;
    EXPECT_TRUE(wendril::model::sign_envelope(signer, e));
    return wendril::model::write_envelope(e);
  }

  const std::vector<std::uint8_t> pq_seed_ = seed(103);
  std::shared_ptr<const wendril::model::KeyPairSigner> a_;
  std::shared_ptr<const wendril::model::KeyPairSigner> stranger_;
  std::shared_ptr<KnownKeys> keys_;
  InboundVerifier verifier_;
  // No clock is read: every instant is this one, or one moved from it.
  const common::UtcTime t0_ = common::UtcTime::from_unix_seconds(1'800'000'000);
};

// Each refusal, in the order the steps run, with how far the judgement got:
// the directory is asked only once the cheaper steps passed, and the age is
// judged against the arrival time given, whatever the clock says.
TEST_F(Classify, EachStepRefusesWhatItJudgesAndNoLaterStepRuns) {
  const std::string text = R"({"text":"hi"})";
  std::string forged = signed_by(*a_, text, t0_);
  forged.replace(forged.find("\"hi\""), 4, "\"ho\"");
  struct Case {
    std::string name;
    std::string bytes;
    common::UtcTime arrival;
    std::string reason;
    bool read;  // the envelope was read
    SignerAnswer signer;
  };
  const std::vector<Case> cases = {
      {"too large", std::string(65537, ' '), t0_, "body_too_large", false, SignerAnswer::not_asked},
      {"not an envelope", "{}", t0_, "schema_invalid", false, SignerAnswer::not_asked},
      {"for another node", signed_by(*a_, text, t0_, MessageType::InlineText, "node-c"), t0_, "misrouted", true,
       SignerAnswer::not_asked},
      {"sent too long before its arrival", signed_by(*a_, text, t0_), *t0_.plus(std::chrono::seconds(301)),
       "sent_at_out_of_window", true, SignerAnswer::not_asked},
      {"sent too long after its arrival", signed_by(*a_, text, *t0_.plus(std::chrono::seconds(301))), t0_,
       "sent_at_out_of_window", true, SignerAnswer::not_asked},
      {"a signer the directory does not hold", signed_by(*stranger_, text, t0_), t0_, "unknown_key", true,
       SignerAnswer::refused},
      {"a body its signature is not over", forged, t0_, "signature_mismatch", true, SignerAnswer::keys},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    keys_->lookups = 0;
    const Classification out = judged(c.bytes, c.arrival, verifier_);
    ASSERT_TRUE(out.refusal);
    EXPECT_EQ(out.refusal->reason(), c.reason);
    EXPECT_FALSE(out.verified);
    EXPECT_FALSE(out.copy);
    EXPECT_EQ(out.envelope.has_value(), c.read);
    EXPECT_EQ(out.signer, c.signer);
    EXPECT_EQ(keys_->lookups, c.signer == SignerAnswer::not_asked ? 0 : 1);
  }
  EXPECT_EQ(verifier_.replay_entries(), 0u);
}

// An envelope that passes: what the later steps need, and nothing changed
// (its pair is not remembered, so judging it again finds it new).
TEST_F(Classify, AnEnvelopeThatPassesCarriesWhatTheLaterStepsNeed) {
  const std::string bytes = signed_by(*a_, R"({"text":"hi"})", t0_);
  const auto arrival = *t0_.plus(std::chrono::seconds(300));  // the skew's end still passes
  for (int twice = 0; twice < 2; ++twice) {
    const Classification out = judged(bytes, arrival, verifier_);
    ASSERT_FALSE(out.refusal) << out.refusal->message();
    ASSERT_TRUE(out.verified);
    EXPECT_EQ(out.verified->name(), "hybrid_verified");
    EXPECT_EQ(out.signer, SignerAnswer::keys);
    EXPECT_FALSE(out.seen_before);
    ASSERT_TRUE(out.envelope);
    EXPECT_EQ(out.body_hash, wendril::model::body_sha256(*out.envelope));
    ASSERT_TRUE(out.durable) << "a text that answers nothing";
    EXPECT_EQ(out.durable->text, "hi");
    EXPECT_TRUE(out.durable->by_nonce);
    EXPECT_EQ(out.durable->key.second,
              "nonce:" + common::hex_encode(std::span<const std::uint8_t>(out.envelope->nonce)));
    EXPECT_EQ(out.durable->resendable_until, verifier_.passes_until(t0_));
  }
  EXPECT_EQ(verifier_.replay_entries(), 0u);
}

// A copy of an envelope whose pair was remembered goes no further than the
// window, with the verdict its first got, whatever that was (the copy is
// answered with it); a durable text's copy goes on to its ledger; one whose
// envelope was acknowledged goes on to be answered again.
TEST_F(Classify, ACopyStopsAtTheWindowWithItsFirstsVerdictUnlessSomethingStillAnswersIt) {
  using wendril::runtime::PairVerdict;
  const PairVerdict refused = PairVerdict::refused(*wendril::runtime::refusal_row("accord_refused"));
  struct Case {
    std::string name;
    std::string body;
    MessageType type;
    std::optional<PairVerdict> verdict;  // none: the first still being judged
    bool stopped;
  };
  const std::vector<Case> cases = {
      {"a copy of a fetch taken", R"({"sha256":[]})", MessageType::ContentFetch, PairVerdict::taken(), true},
      {"a copy of a fetch refused", R"({"sha256":[]})", MessageType::ContentFetch, refused, true},
      {"a copy of a fetch still judged", R"({"sha256":[]})", MessageType::ContentFetch, std::nullopt, true},
      {"a copy of an acknowledged fetch", R"({"sha256":[]})", MessageType::ContentFetch,
       PairVerdict::acknowledged(), false},
      {"a copy of a text", R"({"text":"again"})", MessageType::InlineText, PairVerdict::taken(), false},
      {"a copy of a text refused", R"({"text":"again"})", MessageType::InlineText, refused, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = signed_by(*a_, c.body, t0_, c.type);
    const auto first = judged(bytes, t0_, verifier_);
    ASSERT_FALSE(first.refusal);
    ASSERT_EQ(verifier_.record("node-a", first.envelope->nonce, t0_, t0_),
              wendril::runtime::ReplayWindow::Answer::fresh);
    if (c.verdict) verifier_.judge("node-a", first.envelope->nonce, *c.verdict);
    keys_->lookups = 0;
    const auto copy = judged(bytes, t0_, verifier_);
    EXPECT_EQ(copy.seen_before, c.verdict.value_or(PairVerdict::judging()));
    EXPECT_EQ(copy.copy, c.stopped);
    EXPECT_EQ(copy.refusal.has_value(), c.stopped);
    if (c.stopped) {
      EXPECT_EQ(copy.refusal->reason(), "replay_detected");
    }
    EXPECT_EQ(keys_->lookups, c.stopped ? 0 : 1);
  }
}

}  // namespace
