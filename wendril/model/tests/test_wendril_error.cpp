// The display texts of the transport's errors.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>

#include "wendril/model/wendril_error.hpp"

namespace wendril_error_test {

using namespace wendril::model;
namespace cs = daskor::trace::cohort_scope;

// An error and its whole display text. Each case's inner kind, such as wendril_error::Verify,
// converts to WendrilError when the pair is built.
struct TextCase {
  WendrilError error;
  std::string text;
};
// Names a failing case by its expected text in GoogleTest's output.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.text; }

class WendrilErrorText : public ::testing::TestWithParam<TextCase> {};

// The text is compared whole, so a stray prefix or suffix fails too, and the fmt formatter has to
// give the same text as message().
TEST_P(WendrilErrorText, DisplaysItsTemplateAndNothingMore) {
  EXPECT_EQ(GetParam().error.message(), GetParam().text);
  EXPECT_EQ(fmt::format("{}", GetParam().error), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WendrilErrorText,
    ::testing::Values(
        TextCase{wendril_error::Verify{verify_error::Misrouted{}},
                 "verify error: misrouted: destination_key_id mismatch"},
        TextCase{wendril_error::Verify{verify_error::ContentIntegrity{"aa", "bb"}},
                 "verify error: content integrity check failed: claimed_sha256=aa but sha256(bytes)=bb"},
        TextCase{wendril_error::Transport{transport_error::Timeout{std::chrono::seconds(30)}},
                 "transport error: transport timeout after 30s"},
        TextCase{wendril_error::Transport{
                     transport_error::Timeout{std::chrono::seconds(30), transport_error::Timeout::Sent::nothing}},
                 "transport error: transport timeout after 30s: nothing was sent"},
        TextCase{wendril_error::Transport{
                     transport_error::Timeout{std::chrono::seconds(30), transport_error::Timeout::Sent::unanswered}},
                 "transport error: transport timeout after 30s: it was sent and no answer came: it may or may not "
                 "have arrived"},
        TextCase{wendril_error::Transport{transport_error::BodyTooLarge{9000000, 8388608}},
                 "transport error: envelope too large: 9000000 bytes > 8388608"},
        TextCase{wendril_error::Transport{transport_error::PeerBlackholed{{1, 2, 255}, "spam \"x\"", std::nullopt}},
                 R"(transport error: peer blackholed: identity_hash=[1, 2, 255] reason=Some("spam \"x\"") until=None)"},
        TextCase{wendril_error::DestinationUnreachable{"peer-9"}, "destination unreachable: peer-9"},
        TextCase{wendril_error::Storage{"pool: closed"}, "daskor error: pool: closed"},
        TextCase{wendril_error::Config{"directory not set"}, "config error: directory not set"},
        TextCase{wendril_error::Handler{handler_error::SchemaInvalid{"body parse: x"}},
                 "handler error: schema invalid: body parse: x"},
        TextCase{wendril_error::NoHandler{MessageType::DSARRequest},
                 "no handler registered for message type: DSARRequest"},
        TextCase{wendril_error::DeliveryClassMismatch{MessageType::InlineText, "ephemeral", "durable"},
                 "delivery class mismatch: InlineText declared ephemeral but called as durable"},
        TextCase{wendril_error::NoStewards{FederationPriority::accord_carrier},
                 "no stewards registered for FederationPriority::AccordCarrier (federation_keys directory has zero "
                 "identity_type=\"steward\" rows)"},
        TextCase{wendril_error::FanOutRefusal{cs::SelfOnly{}},
                 "cohort_scope SelfOnly refused on federation-class fan-out (locality variants MUST NOT cross "
                 "federation hops)"},
        TextCase{wendril_error::BroadcastRefusal{cs::Cohort{"c-1"}},
                 "cohort_scope Cohort { cohort_id: \"c-1\" } refused on mandatory broadcast (locality variants MUST "
                 "NOT broadcast federation-wide)"},
        TextCase{wendril_error::RecipientRefusal{cs::Family{}, "peer-7"},
                 "cohort_scope Family refused: recipient peer-7 is not authorized for this scope"},
        TextCase{wendril_error::SenderViolation{cs::Public{}, std::nullopt, "peer-3"},
                 "cohort_scope violation: sender peer-3 claimed Public but directory records None"},
        TextCase{wendril_error::SenderViolation{cs::Public{}, cs::Family{}, "peer-3"},
                 "cohort_scope violation: sender peer-3 claimed Public but directory records Some(Family)"},
        TextCase{wendril_error::TrustShortCircuit{"peer-1", 0.25, 0.5},
                 "trust short-circuit: sender peer-1 scored 0.25 below threshold 0.5"},
        TextCase{wendril_error::TrustShortCircuit{"peer-1", 1.0, 0.1},
                 "trust short-circuit: sender peer-1 scored 1 below threshold 0.1"}));

// Numbers count from zero in the order the kinds first appear in the cases above: verify 0,
// transport 1, destination unreachable 2, storage 3, config 4, and so on to the trust
// short-circuit at 13. A kind inserted before the last one shifts those after it and fails here; a
// new kind belongs at the end.
TEST(WendrilError, CaseNumbersFollowTheFixedOrder) {
  EXPECT_EQ(WendrilError(wendril_error::Verify{verify_error::ReplayDetected{}}).kind(), WendrilErrorCode::verify);
  EXPECT_EQ(static_cast<int>(WendrilError(wendril_error::Config{"x"}).kind()), 4);
  EXPECT_EQ(static_cast<int>(WendrilError(wendril_error::TrustShortCircuit{"p", 0, 0}).kind()), 13);
}

// reason() is a fixed label without the error's values, fit for grouping, while message() carries
// them: BodyTooLarge{10, 5} gives "body_too_large" from one and "body too large: 10 > 5" from the
// other.
TEST(VerifyError, KindsAreTheReasonLabels) {
  EXPECT_EQ(VerifyError(verify_error::BodyTooLarge{10, 5}).reason(), "body_too_large");
  EXPECT_EQ(VerifyError(verify_error::BodyTooLarge{10, 5}).message(), "body too large: 10 > 5");
  EXPECT_EQ(VerifyError(verify_error::PqcPendingStrictReject{}).message(), "hybrid-pending under strict policy");
  EXPECT_EQ(VerifyError(verify_error::UnknownKey{"k"}).message(), "unknown signing key: k");
  // Transport errors offer their label through error_class(), the counterpart of reason() above.
  EXPECT_EQ(TransportError(transport_error::Io{"eof"}).error_class(), "io");
  // Fractions of a second are kept: 1500 ms shows as 1.5s, not cut to 1s, while the whole 30
  // seconds of the cases above show no decimals.
  EXPECT_EQ(TransportError(transport_error::Timeout{std::chrono::milliseconds(1500)}).message(),
            "transport timeout after 1.5s");
}

}  // namespace wendril_error_test
