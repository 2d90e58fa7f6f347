#include "wendril/runtime/dispatch_outcome.hpp"

#include <fmt/format.h>

#include <array>

namespace wendril::runtime {

std::string dispatch_refusal::Verify::message() const { return error.message(); }
std::string dispatch_refusal::SentAtOutOfWindow::message() const {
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

}  // namespace

std::optional<RefusalStanding> refusal_standing(std::string_view reason) {
  for (const auto& [name, standing] : kStandings)
    if (name == reason) return standing;
  return std::nullopt;
}

bool DispatchRefusal::for_now() const noexcept {
  const auto standing = refusal_standing(reason());
  return standing && standing->for_now;
}

}  // namespace wendril::runtime
