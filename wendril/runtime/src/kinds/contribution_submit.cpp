// A ContributionSubmit: before its handler sees it, dispatch's hooks of
// takedowns, key grants and the CDN edge log what the contribution is and
// publish a takedown on the fast path; they change nothing of its delivery.
#include <algorithm>
#include <array>

#include "common/log.hpp"
#include "daskor/content/contribution_probe.hpp"
#include "message_kinds.hpp"
#include "wendril/runtime/config.hpp"
#include "wendril/runtime/events.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace wendril::runtime::dispatch {

namespace {

// Takedowns, key grants and the CDN-edge hook only log and publish.
void contribution_hooks(const DispatchContext& context, const model::WendrilEnvelope& env) {
  const daskor::content::ContributionDispatchProbe v = daskor::content::read_contribution_probe(env.body);
  // The two subject kinds exclude each other, and any other kind falls through both; the CDN-edge
  // check further down runs whatever was matched here.
  if (v.subject_kind == "key_grant") {
    VLOG_INFO(kTarget,
              {{"event", "wendril.dispatch.key_grant"},
               {"sender_key_id", env.signing_key_id},
               {"recipient_key_id", v.recipient_key_id.value_or("")},
               {"destination_key_id", env.destination_key_id}},
              "key_grant addressed-delivery (point-to-point; not gossiped)");
    common::log::record_in(kSpan, "multimedia_dispatch", "key_grant");
  } else if (v.subject_kind == "takedown_notice") {
    // Matched exactly and by case: "ncmec" takes the fast path, while "NCMEC" gets only the DEBUG
    // line of the standard branch.
    static constexpr std::array<std::string_view, 3> kFastPath = {"tvec", "gifct_cip", "ncmec"};
    const auto basis = std::find(kFastPath.begin(), kFastPath.end(), v.legal_basis.value_or(""));
    if (basis == kFastPath.end()) {
      VLOG_DEBUG(kTarget,
                 {{"event", "wendril.dispatch.takedown_standard"},
                  {"sender_key_id", env.signing_key_id},
                  {"legal_basis", v.legal_basis.value_or("")}},
                 "takedown_notice standard-dispatch (non-fast-path legal_basis)");
    } else {
      VLOG_INFO(kTarget,
                {{"event", "wendril.dispatch.takedown_fast_path"},
                 {"sender_key_id", env.signing_key_id},
                 {"legal_basis", *basis},
                 {"content_sha256_hex", v.content_sha256_hex.value_or("")}},
                "takedown_notice fast-path triggered");
      // Shares its span field with the key_grant branch; a standard takedown leaves that field
      // unwritten and publishes no event.
      common::log::record_in(kSpan, "multimedia_dispatch", "takedown_fast_path");
      // Each fast-path notice publishes a count of 1.0, not a running total, so a subscriber that
      // wants a sum must add them up.
      context.events.publish_resource(NetworkEvent::resource_pressure(
          "takedown_fast_path", "count", EventSeverity::warning, 1.0, std::string(*basis)));
    }
  }
  const WendrilConfig& c = context.config;
  // Tests the blob and not the subject, so a takedown_notice with an external blob gets here too,
  // after its own branch has run.
  if (c.agent_mode == AgentMode::server && c.l1_cdn_edge_enabled && v.blob_body_kind == "external") {
    // All three optionals are dereferenced in the log line below, so each must be present; with
    // one missing, only the DEBUG line is written. Neither branch fetches anything.
    if (v.external_uri && v.content_sha256_hex && c.l1_cdn_edge_external_uri_base)
      VLOG_INFO(kTarget,
                {{"event", "wendril.l1_cdn_edge.prefetch_hook_fired"},
                 {"external_uri", *v.external_uri},
                 {"external_sha256_hex", *v.content_sha256_hex},
                 {"operator_base", *c.l1_cdn_edge_external_uri_base}},
                "L1-as-CDN-edge prefetch hook fired (stub at v0.20.1)");
    else
      VLOG_DEBUG(kTarget, {{"event", "wendril.l1_cdn_edge.prefetch_skipped_missing_fields"}},
                 "L1-CDN-edge enabled but external_uri/sha/base missing on this Contribution");
  }
}

// The hooks are not given the turn, so they run without waiting for it; it goes on unchanged to
// deliver_to_handler, whose result is returned as it is.
common::Task<Delivered> contribution_delivered(const DispatchContext& context, Arrival& arrival, ArrivalTurn* turn) {
  contribution_hooks(context, arrival.envelope);
  co_return co_await deliver_to_handler(context, arrival, turn);
}

}  // namespace

// With no arrival step in the middle slot, the hooks run as part of delivery. They return nothing,
// so unlike an arrival step they cannot end the dispatch with an outcome of their own.
const KindEntry kContributionSubmitKind{accept_once, nullptr, contribution_delivered};

}  // namespace wendril::runtime::dispatch

VISTREL_FRAME_DELETE_WARNING_ON
