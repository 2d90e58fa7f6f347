#pragma once
// Every setting of the Wendril object, with its default (WendrilConfig{} is
// the default configuration). Copied whole into the object at build.
// A plain value; safe to copy and share once built.
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>

#include "common/export.hpp"
#include "daskor/engine/cohort_admission.hpp"
#include "verification/hybrid_verify.hpp"

namespace wendril::runtime {

enum class AgentMode : std::uint8_t { client = 0, proxy = 1, server = 2 };
// What a sender's or recipient's cohort scope the directory does not record
// leads to: the engine's rule of it (daskor/engine/cohort_admission.hpp).
using CohortEnforcement = daskor::engine::CohortEnforcement;
std::string_view agent_mode_name(AgentMode mode) noexcept;               // "client", ...
std::string_view cohort_enforcement_name(CohortEnforcement e) noexcept;  // "strict", ...
// As logs show them: "Client", "Proxy", "Server"; "Strict", "WarnOnly", "Off".
std::string_view agent_mode_log_name(AgentMode mode) noexcept;
std::string_view cohort_enforcement_log_name(CohortEnforcement e) noexcept;

// The probe-pattern observer's parameters.
struct ProbePatternConfig {
  std::map<std::string, std::string> extra;  // carried, read by nothing yet
  std::uint64_t window_secs = 60;
  double entropy_floor = 0.3;
  double zscore_ceiling = 3.0;
  double ks_alpha = 0.01;
  std::uint32_t min_messages = 10;
  bool active = false;  // set in the observer's copy
};

// "wendril-" and a fresh random version-4 UUID.
std::string fresh_dispatcher_name();

struct WendrilConfig {
  std::string dispatcher_claimed_by = fresh_dispatcher_name();
  std::chrono::milliseconds dispatcher_poll_interval{500};
  std::chrono::milliseconds dispatcher_backoff_base{1000};
  std::chrono::milliseconds dispatcher_backoff_max{3600 * 1000};
  // Rows per claim, 1 to kMaxBatchSize: a claim of no rows would never send
  // a queued envelope, and the claim takes its row count as a signed 64-bit
  // number. A claim holds the rows it takes (their envelopes included) until
  // they are sent.
  std::uint64_t dispatcher_batch_size = 32;
  static constexpr std::uint64_t kMaxBatchSize = std::numeric_limits<std::int64_t>::max();
  // The lease of a claim, 1 to kMaxClaimLeaseSeconds: a lease that has run
  // out at once lets a second worker take a row being sent, and the
  // dispatcher counts a lease on the monotonic clock in nanoseconds, which
  // holds about 292 years (200 leave the clock's own reading room). A send
  // that outlasts a third of it renews it as long as it runs: no attempt is
  // bounded by the lease, or by any limit of the dispatcher's (its transport
  // bounds it), and a row whose holder stopped renewing goes back to pending
  // once the lease ran out (the expired-claim sweep).
  std::uint64_t dispatcher_claim_duration_seconds = 30;
  static constexpr std::uint64_t kMaxClaimLeaseSeconds = 200ULL * 365 * 86400;
  // The outbound sweeper's periods. A row whose acknowledgement did not
  // come waits its back-off (dispatcher_backoff_*) before its next attempt.
  std::chrono::milliseconds sweep_ack_timeouts_interval{30000};
  std::chrono::milliseconds sweep_ttl_expired_interval{60000};
  std::chrono::milliseconds sweep_expired_claims_interval{30000};
  // How long a durable send waits for the receiver's acknowledgement after
  // the transport delivered it, before the row is sent again; and how long
  // an ephemeral text over a transport that proves only arrival (the mesh)
  // waits for the receiver's attestation (send_envelope). 60 s leaves room
  // for an attestation over a slow radio link.
  std::int64_t durable_ack_timeout_seconds = 60;
  // How long run() waits for its tasks after the stop signal before it
  // returns without them (a transport whose listen does not end).
  std::chrono::milliseconds shutdown_grace{5000};

  std::optional<std::string> startup_note_path;
  std::optional<std::string> l1_cdn_edge_external_uri_base;
  verification::HybridPolicy hybrid_policy = verification::HybridPolicy::strict();
  ProbePatternConfig probe_pattern;
  // Inbound: an envelope whose sent_at is further than this from the clock
  // (either way) is refused, and an accepted (key, nonce) pair is kept until
  // its sent_at plus this much (for an envelope sent now, this long).
  std::uint64_t replay_window_seconds = 300;
  // The most pairs kept; when all are live, new envelopes are refused
  // (retryably) rather than any pair forgotten. At most 40 bytes each (15.4
  // MB when full at the default): 300 s of envelopes at 1,333 a second.
  std::uint64_t replay_cache_capacity = 400000;
  // How many handled durable messages the receiver's ledger keeps at least:
  // those sent last (those sent first go first). Rows go a batch at a time,
  // a thirty-second of this (rounded up), so the table holds at most this
  // plus that batch less one rows; each row goes anyway once its sender can
  // no longer retry it (the durable time-to-live plus replay_window_seconds).
  std::uint64_t handled_ledger_capacity = 1000000;
  // Whether a text whose body names no message id is recorded in that
  // ledger (by its nonce) and acknowledged once its consumers have it, as a
  // sender that waits for an acknowledgement needs (one written from the
  // envelope's description alone sends every text so). False hands such
  // texts to their consumers and no further: for a deployment all of whose
  // peers send them without waiting, and the benchmarks' floor.
  bool acknowledge_texts_without_message_id = true;
  std::uint64_t max_body_bytes = 8388608;
  // The bytes of the received envelopes that inbound dispatch holds at once
  // (queued on its lanes or being dispatched), above 0: once they reach it,
  // run() takes no more from the transports until some are done, so dispatch
  // holds at most this plus one envelope. A transport that cannot hand an
  // envelope over waits: the HTTPS endpoint's request waits (its body within
  // the server's body budget, ServerLimits::body_budget, beyond which new
  // bodies get 503), the mesh reads no further.
  std::uint64_t inbound_budget_bytes = 64 * 1024 * 1024;
  std::uint64_t max_content_body_bytes = 16777216;
  std::uint64_t event_channel_capacity = 1024;
  std::uint64_t reachability_window_seconds = 300;
  std::uint64_t reachability_max_keys = 10000;
  // Carried for the agent-mode tiers; read by nothing in the runtime yet.
  std::uint64_t tier_retention_seconds = 86400;
  std::uint64_t tier_refresh_seconds = 3600;
  std::uint64_t blackhole_prune_interval_seconds = 3600;
  double trust_threshold = 0.0;
  std::uint64_t disk_budget_bytes = 274877906944ULL;
  std::uint32_t tier_fanout = 3;
  std::uint32_t tier_capacity = 4096;
  bool probe_pattern_observer_enabled = false;
  bool tier_relays = true;
  bool trust_short_circuit_enabled = true;
  bool l1_cdn_edge_enabled = false;
  AgentMode agent_mode = AgentMode::proxy;
  CohortEnforcement cohort_enforcement = CohortEnforcement::strict;
  std::uint8_t trust_recursion_depth = 0;

  // Applies the tier defaults of `mode` (disk budget, capacity, relays,
  // trust depth) and sets agent_mode.
  void apply_agent_mode(AgentMode mode);
};

}  // namespace wendril::runtime
