#include "dispatch_steps.hpp"

#include <fmt/format.h>

#include "common/display_text.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "wendril/runtime/reachability.hpp"

namespace wendril::runtime::dispatch {

DispatchOutcome refuse(const DispatchContext& context, const VerdictGuard& guard, const std::string& transport_id,
                       DispatchRefusal refusal) {
  guard.refused(refusal);
  report_refusal(context, transport_id, refusal);
  return DispatchOutcome{End::refused, std::move(refusal), false};
}

void report_refusal(const DispatchContext& context, std::string_view transport_id, const DispatchRefusal& refusal) {
  context.metrics.record_verify_failure(refusal.reason());
  common::log::record_in(kSpan, "verify_outcome", refusal.reason());
  if (refusal.for_now()) {
    // Expected under load: the sender is told, or learns from the missing
    // acknowledgement, and tries again.
    VLOG_WARN(kTarget,
              {{"event", "wendril.dispatch_inbound.deferred"},
               {"transport_id", transport_id},
               {"verify_error_class", refusal.reason()},
               {"error", refusal.message()}},
              "envelope deferred; its sender retries");
  } else {
    VLOG_ERROR(kTarget,
               {{"event", "wendril.dispatch_inbound.verify_rejected"},
                {"transport_id", transport_id},
                {"verify_error_class", refusal.reason()},
                {"error", refusal.message()}},
               "verify rejected");
  }
}

DispatchOutcome refuse_copy(const DispatchContext& context, const VerdictGuard& guard,
                            const std::string& transport_id) {
  guard.taken();
  return refuse(context, guard, transport_id, dispatch_refusal::Verify{model::verify_error::ReplayDetected{}});
}

std::optional<DispatchRefusal> refused_pair(const DispatchContext& context, ReplayWindow::Answer answer,
                                            const common::UtcTime& sent_at) {
  namespace dr = dispatch_refusal;
  switch (answer) {
    case ReplayWindow::Answer::fresh:
    case ReplayWindow::Answer::replay: return std::nullopt;
    case ReplayWindow::Answer::full: return dr::ReplayWindowFull{context.verifier.replay_entries()};
    case ReplayWindow::Answer::expired: break;
  }
  const common::UtcTime clock = context.verifier.window_clock().value_or(sent_at);
  return dr::SentAtOutOfWindow{sent_at.seconds - clock.seconds, context.verifier.max_skew_seconds()};
}

void count_replay(const DispatchContext& context) {
  context.metrics.record_verify_failure(model::verify_error::ReplayDetected::kind);
  common::log::record_in(kSpan, "verify_outcome", model::verify_error::ReplayDetected::kind);
}

bool body_names(const std::string& body, std::string_view member, std::string_view value) {
  auto loose = common::json::parse(body);
  if (!loose || !loose->is_object()) return false;
  const common::json::Value* named = loose->as_object().find(member);
  return named && named->is_string() && named->as_string() == value;
}

std::string transport_debug(std::string_view transport_id) {
  return fmt::format("TransportId({})", common::debug_quoted(transport_id));
}

std::string byte_list(std::span<const std::uint8_t> bytes) { return fmt::format("[{}]", fmt::join(bytes, ", ")); }

}  // namespace wendril::runtime::dispatch
