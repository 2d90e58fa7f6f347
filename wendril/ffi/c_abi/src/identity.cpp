// Identity, metrics and the outbound queue as the installed object sees them.
#include <limits>
#include <map>
#include <string>

#include "common/log.hpp"
#include "crypto/sha.hpp"
#include "daskor/engine/ops/outbound.hpp"
#include "frame.hpp"
#include "records.hpp"
#include "wendril/runtime/identity.hpp"

namespace wendril::ffi::c_abi {
namespace {

using Keys = std::pair<std::vector<std::uint8_t>, std::optional<std::vector<std::uint8_t>>>;

// The envelope signer's public keys; `what` names the failure's log event.
CallResult<Keys> identity_keys(const runtime::Wendril& w, const char* what) {
  auto keys = w.signer()->identity_public_keys();
  if (!keys) {
    VLOG_WARN(kLogTarget, {{"error", keys.error().message()}}, "{}", what);
    return refused(ErrorKind::Internal);
  }
  return std::move(*keys);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The most rows one state is counted up to; the queue reads rows to count them.
constexpr std::int64_t kQueueDepthCountLimit = 100000;

common::Task<CallResult<std::uint64_t>> count_waiting_rows(std::shared_ptr<daskor::engine::EngineCell> cell) {
  auto n = co_await daskor::engine::ops::count_undelivered_outbound(std::move(cell), kQueueDepthCountLimit);
  if (!n) {
    VLOG_WARN(kLogTarget, {{"error", n.error().message()}}, "list_outbound for queue_depth");
    co_return refused(ErrorKind::Daskor);
  }
  co_return *n;
}

ByteBuffer no_recent_records(CallStatus* status) {
  return guarded<ByteBuffer>(status, [&]() -> CallResult<ByteBuffer> {
    C_ABI_CHECK(reach());
    return empty_sequence();
  });
}

}  // namespace
}  // namespace wendril::ffi::c_abi

using namespace wendril::ffi::c_abi;

extern "C" {

ByteBuffer wendril_fn_func_crate_version(CallStatus* status) {
  return guarded<ByteBuffer>(status, [&] { return make_buffer(wendril_version()); });
}

ByteBuffer wendril_fn_func_identity_hash(CallStatus* status) {
  return guarded<ByteBuffer>(status, [&]() -> CallResult<ByteBuffer> {
    C_ABI_TRY(w, reach());
    C_ABI_TRY(keys, identity_keys(*w, "identity_hash"));
    crypto::Sha256 hasher;
    hasher.update(keys.first);
    if (keys.second) hasher.update(*keys.second);
    const auto digest = hasher.finish();
    Writer out;
    out.bytes(std::span<const std::uint8_t>(digest.data(), 16));
    return out.finish();
  });
}

ByteBuffer wendril_fn_func_identity_pubkeys(CallStatus* status) {
  return guarded<ByteBuffer>(status, [&]() -> CallResult<ByteBuffer> {
    C_ABI_TRY(w, reach());
    C_ABI_TRY(keys, identity_keys(*w, "federation_pubkeys"));
    Writer out;
    out.length(keys.second ? 2 : 1);
    out.string("ed25519");
    out.bytes(keys.first);
    if (keys.second) {
      out.string("ml_dsa_65");
      out.bytes(*keys.second);
    }
    return out.finish();
  });
}

ByteBuffer wendril_fn_func_current_ratchet_id(CallStatus* status) {
  return guarded<ByteBuffer>(status, [&]() -> CallResult<ByteBuffer> {
    C_ABI_TRY(w, reach());
    return make_buffer(w->signer()->ratchet_id());
  });
}

ByteBuffer wendril_fn_func_last_rotation_at(CallStatus* status) {
  return guarded<ByteBuffer>(status, [&]() -> CallResult<ByteBuffer> {
    C_ABI_TRY(w, reach());
    return make_buffer(time_text(w->signer()->last_rotation_at()));
  });
}

ByteBuffer wendril_fn_func_metrics_snapshot(CallStatus* status) {
  return guarded<ByteBuffer>(status, [&]() -> CallResult<ByteBuffer> {
    C_ABI_TRY(w, reach());
    const auto& tracker = *w->reachability();
    const auto records = tracker.snapshot();
    std::uint64_t attempts = 0, successes = 0;
    for (const auto& s : records) {
      attempts = saturating_add(attempts, s.attempts);
      successes = saturating_add(successes, s.successes);
    }
    const std::uint64_t dropped = w->metrics().snapshot().dropped_low_trust_total;
    Writer out;
    out.length(3);
    out.string("inbound.dropped_low_trust_total");
    out.u64(dropped);
    out.string("reachability.attempts_total");
    out.u64(attempts);
    out.string("reachability.successes_total");
    out.u64(successes);
    out.length(2);
    out.string("reachability.peer_medium_count");
    out.f64(static_cast<double>(records.size()));
    out.string("reachability.window_seconds");
    out.f64(static_cast<double>(tracker.window_seconds()));
    out.string(time_text(common::utc_now()));
    out.u64(tracker.window_seconds());
    return out.finish();
  });
}

// Every row of the outbound queue is a durable send, so "durable" (and all
// classes together) count the rows still to be delivered; the other classes
// never wait in the queue.
ByteBuffer wendril_fn_func_queue_depth(ByteBuffer class_arg, CallStatus* status) {
  return guarded<ByteBuffer>(status, [&]() -> CallResult<ByteBuffer> {
    OwnedArg a_class(class_arg);
    C_ABI_TRY(delivery_class, lift("delivery_class", a_class, [](Reader& r) { return r.optional_string(); }));
    C_ABI_TRY(w, reach());
    std::uint64_t depth = 0;
    if (!delivery_class || *delivery_class == "durable") {
      C_ABI_TRY(cell, reach_engine());
      C_ABI_TRY(waiting, block(*w, count_waiting_rows(std::move(cell))));
      depth = waiting;
    }
    Writer out;
    out.length(1);
    out.string(delivery_class.value_or("all"));
    out.u64(depth);
    return out.finish();
  });
}

// The library keeps no store of recent events or errors: an installed
// object answers an empty sequence whatever the limit.
ByteBuffer wendril_fn_func_recent_errors(std::uint32_t, CallStatus* status) { return no_recent_records(status); }

ByteBuffer wendril_fn_func_recent_events(std::uint32_t, CallStatus* status) { return no_recent_records(status); }

}  // extern "C"
