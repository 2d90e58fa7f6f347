#include "wendril/runtime/dispatch_outcome.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "wendril/runtime/transport.hpp"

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
std::string DispatchRefusal::message() const { return common::case_message(*this); }

std::optional<bool> refused_for_good(std::string_view reason) {
  namespace dr = dispatch_refusal;
  namespace ve = model::verify_error;
  static constexpr std::array<std::string_view, 11> kForGood = {
      ve::BodyTooLarge::kind,           ve::SchemaInvalid::kind,      ve::UnsupportedSchemaVersion::kind,
      ve::Misrouted::kind,              ve::ReplayDetected::kind,     ve::UnknownKey::kind,
      ve::SignatureMismatch::kind,      ve::PqcPendingStrictReject::kind, ve::CanonicalizationFailed::kind,
      ve::ContentIntegrity::kind,       dr::SentAtOutOfWindow::kind};
  static constexpr std::array<std::string_view, 6> kForNow = {
      ve::VerifyUnavailable::kind, dr::ReplayWindowFull::kind, dr::NoConsumer::kind, dr::ConsumerFull::kind,
      dr::DeliveryBusy::kind,      DispatchVerdict::kNotJudged};
  if (std::find(kForGood.begin(), kForGood.end(), reason) != kForGood.end()) return true;
  if (std::find(kForNow.begin(), kForNow.end(), reason) != kForNow.end()) return false;
  return std::nullopt;
}

}  // namespace wendril::runtime
