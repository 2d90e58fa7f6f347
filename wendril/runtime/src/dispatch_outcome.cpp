/*
 * Gives each dispatch refusal its text and its standing, meaning whether the refusal holds only
 * for now. One fixed table ties a refusal's reason to its standing. A row's position doubles as a
 * compact code: VerdictGuard::refused stores it through refusal_row, and refuse_copy later turns
 * it back into the reason with refusal_reason_at. The lookups by reason all go through
 * refusal_row, so they agree on what counts as a known reason.
 */
#include "wendril/runtime/dispatch_outcome.hpp"

#include <fmt/format.h>

#include <array>

namespace wendril::runtime {

std::string dispatch_refusal::Verify::message() const { return error.message(); }
std::string dispatch_refusal::SentAtOutOfWindow::message() const {
  // The skew keeps its sign: refused_pair passes sent_at minus the window's clock, so an envelope
  // sent at 1000 against a clock of 1400 reads as -400s.
  return fmt::format("sent_at {}s from the receiver's clock, beyond {}s", skew_seconds, limit_seconds);
}
std::string dispatch_refusal::ReplayWindowFull::message() const {
  return fmt::format("replay window full: {} live entries; retry later", capacity);
}
std::string dispatch_refusal::NoConsumer::message() const {
  return "no handler or subscriber takes InlineText yet; retry later";
}
std::string dispatch_refusal::ConsumerFull::message() const { return "an inline-text subscriber is full; retry later"; }
std::string dispatch_refusal::DeliveryBusy::message() const { return fmt::format("{}; retry later", detail); }
std::string dispatch_refusal::CohortScopeViolation::message() const {
  return fmt::format("claimed cohort scope {} is not the one recorded for this sender", claimed);
}
std::string dispatch_refusal::TrustShortCircuit::message() const { return "sender trust below this node's threshold"; }
std::string dispatch_refusal::AccordRefused::message() const {
  return fmt::format("accord carrier refused at the multi-signature gate: {}", reason);
}
std::string dispatch_refusal::BeingJudged::message() const {
  return "a copy of an envelope still being judged; retry later";
}
std::string dispatch_refusal::RefusedBefore::message() const {
  return "a copy of an envelope refused before for this reason";
}
std::string DispatchRefusal::message() const { return common::case_message(*this); }

namespace {

struct Standing {
  std::string_view reason;
  RefusalStanding standing;
};

constexpr RefusalStanding kForNow{true, false};
constexpr RefusalStanding kFinal{false, true};
constexpr RefusalStanding kMendable{false, false};

namespace dr = dispatch_refusal;
namespace ve = model::verify_error;

// Reasons must be unique, since the lookup stops at the first match. The size is written out: a
// row too many does not compile, while a size raised without a row leaves an entry with an empty
// reason.
constexpr std::array<Standing, 20> kStandings = {{
    {ve::BodyTooLarge::kind, kFinal},
    {ve::SchemaInvalid::kind, kFinal},
    {ve::UnsupportedSchemaVersion::kind, kFinal},
    {ve::CanonicalizationFailed::kind, kFinal},
    {ve::ContentIntegrity::kind, kFinal},
    {ve::Misrouted::kind, kMendable},
    {ve::ReplayDetected::kind, kMendable},
    {ve::UnknownKey::kind, kMendable},
    {ve::SignatureMismatch::kind, kMendable},
    {ve::PqcPendingStrictReject::kind, kMendable},
    {dr::SentAtOutOfWindow::kind, kMendable},
    {dr::CohortScopeViolation::kind, kMendable},
    {dr::TrustShortCircuit::kind, kMendable},
    {dr::AccordRefused::kind, kMendable},
    {ve::VerifyUnavailable::kind, kForNow},
    {dr::ReplayWindowFull::kind, kForNow},
    {dr::NoConsumer::kind, kForNow},
    {dr::ConsumerFull::kind, kForNow},
    {dr::DeliveryBusy::kind, kForNow},
    {kNotJudgedReason, kForNow},
}};
// The replay window keeps a refused envelope's row in a byte, beside the
// few codes of its own (inbound_verifier.hpp).
static_assert(kStandings.size() <= 250);

}  // namespace

// A reason outside the table gives none, which differs from kMendable, a known reason with both
// flags false.
std::optional<RefusalStanding> refusal_standing(std::string_view reason) {
  const auto row = refusal_row(reason);
  if (!row) return std::nullopt;
  return kStandings[*row].standing;
}

std::optional<std::uint8_t> refusal_row(std::string_view reason) {
  // The position found is the stored code, so Misrouted gives 5. The cast loses nothing while the
  // table stays within the bound asserted above.
  for (std::size_t row = 0; row < kStandings.size(); ++row)
    if (kStandings[row].reason == reason) return static_cast<std::uint8_t>(row);
  return std::nullopt;
}

std::string_view refusal_reason_at(std::uint8_t row) {
  // A code past the end, such as 20, yields an empty reason instead of reading outside the table.
  return row < kStandings.size() ? kStandings[row].reason : std::string_view();
}

// A reason without a row counts as not for now. VerdictGuard::refused then tells the transport it
// is refused, but finds no row to keep and so forgets the pair.
bool DispatchRefusal::for_now() const noexcept {
  const auto standing = refusal_standing(reason());
  return standing && standing->for_now;
}

}  // namespace wendril::runtime
