#pragma once
// The operations a host's binding offers on a running Wendril object, in
// C++ form: each takes plain values, runs on the engine's runtime and
// answers a value or a common::OperationError whose text is what the host
// shows (the operation's name, a colon and the failure): InvalidInput for a
// refused argument, Failed for a step that failed on usable input. Which
// exception class each becomes is the binding's choice. The Python module is their
// first user; a binding for another language calls the same functions.
//
//   auto digest = co_await send_inline_text(w, "peer", "hello");        // 64 hex chars
//   auto queued = co_await send_durable_inline_text(w, "peer", "hi");   // queue id + digest
//   auto ok = co_await is_acknowledged(w->queue(), queued->queue_id);
//   auto soon = co_await await_acknowledged(w->queue(), queued->queue_id, 50ms);
//
// Stateless free functions; thread-safe as the Wendril object is.
#include <array>
#include <chrono>
#include <optional>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/export.hpp"
#include "common/operation_error.hpp"
#include "common/result.hpp"
#include "common/task.hpp"
#include "common/time.hpp"

namespace daskor::engine {
class OutboundService;
}
namespace wendril::runtime {
class Wendril;
struct FetchedContent;
struct WendrilMetricsSnapshot;
}  // namespace wendril::runtime

namespace wendril::host {

// Sent through the first transport; the digest once the peer took it (over
// the mesh once it attested the text, Wendril::send_envelope). Failures:
// "speak_pipeline: {}", "build_envelope: {}", "send_inline_text: {}" (over
// the mesh also for a text that may have arrived but was never attested).
VISTREL_EXPORT common::Task<common::Result<std::string, common::OperationError>> send_inline_text(
    std::shared_ptr<const runtime::Wendril> wendril, std::string recipient_key_id, std::string text);

struct DurableSend {
  std::string queue_id;
  std::string body_sha256;  // hex: of the body sent, message id included (what the acknowledgement names)
};
// Queued for the dispatcher (acknowledged, retried). Failures as above with
// "send_durable_inline_text: {}".
VISTREL_EXPORT common::Task<common::Result<DurableSend, common::OperationError>> send_durable_inline_text(
    std::shared_ptr<const runtime::Wendril> wendril, std::string recipient_key_id, std::string text);

// Whether the row has been acknowledged (delivered); false for any other
// state and for a row the queue does not hold. Failures: "outbound_status:
// {}", and for a row its receiver refused for good (failed) "refused for
// good by the receiver: {reason}: {detail}".
VISTREL_EXPORT common::Task<common::Result<bool, common::OperationError>> is_acknowledged(
    std::shared_ptr<const daskor::engine::OutboundService> queue, std::string queue_id);
// As is_acknowledged, answered as soon as the row is acknowledged or has
// failed, or once `within` has passed: an acknowledgement (or refusal) this
// process records ends the wait at once, one recorded elsewhere is seen by
// the look at its end. Failures as is_acknowledged's. `whole_wait`, given
// to the last step of a longer wait (this `within` its end), names that
// wait: then a row waiting for its next attempt after its receiver refused
// the last one (a refusal an operator can mend, which the row retries)
// fails "not acknowledged within {whole_wait} ms: the receiver refused the
// last attempt: {reason}: {detail}" instead of answering false.
VISTREL_EXPORT common::Task<common::Result<bool, common::OperationError>> await_acknowledged(
    std::shared_ptr<const daskor::engine::OutboundService> queue, std::string queue_id,
    std::chrono::milliseconds within, std::optional<std::chrono::milliseconds> whole_wait = std::nullopt);
// A caller's whole wait for a row's acknowledgement, at most `limit`, as
// one task: await_acknowledged in steps of at most kAcknowledgementLookEvery,
// so that an acknowledgement another process recorded is seen within a step
// (one this process records ends the wait at once), the last step naming
// the whole wait. The first look always runs, also with a `limit` of 0.
inline constexpr std::chrono::milliseconds kAcknowledgementLookEvery{50};
VISTREL_EXPORT common::Task<common::Result<bool, common::OperationError>> await_acknowledged_for(
    std::shared_ptr<const daskor::engine::OutboundService> queue, std::string queue_id,
    std::chrono::milliseconds limit);

// The transport's counters as Wendril::metrics_snapshot reads them (the
// queue's real depth included). Failure: "metrics_snapshot: {}".
VISTREL_EXPORT common::Task<common::Result<runtime::WendrilMetricsSnapshot, common::OperationError>>
metrics_snapshot(std::shared_ptr<const runtime::Wendril> wendril);

// The local and the peer's Ed25519 keys for a short authentication string.
// Failures: InvalidInput "peer not found: {}", Failed "directory lookup: {}".
struct SasKeys {
  std::array<std::uint8_t, 32> local{};
  std::array<std::uint8_t, 32> peer{};
};
VISTREL_EXPORT common::Task<common::Result<SasKeys, common::OperationError>> peer_sas_keys(
    std::shared_ptr<const runtime::Wendril> wendril, std::string peer_key_id);
// InvalidInput "peer_sas words must be in 1..=23, got {}" and
// "peer_sas_digits digits must be in 1..=19, got {}".
VISTREL_EXPORT common::Result<std::vector<std::string>, common::OperationError> sas_words(const SasKeys& keys, std::uint64_t words);
VISTREL_EXPORT common::Result<std::string, common::OperationError> sas_digits(const SasKeys& keys, std::uint64_t digits);

// A fetch's hash text checked: InvalidInput "sha256 must be a 64-char hex string,
// got {} chars" or "sha256 hex parse: {}".
VISTREL_EXPORT common::Result<std::array<std::uint8_t, 32>, common::OperationError> parse_content_hash(const std::string& hex);
// The peer's answer; failure "fetch_content: {}" (a time-out, a send failure).
VISTREL_EXPORT common::Task<common::Result<runtime::FetchedContent, common::OperationError>> fetch_content(
    std::shared_ptr<const runtime::Wendril> wendril, std::string peer_key_id, std::array<std::uint8_t, 32> sha256,
    std::chrono::milliseconds timeout);

// One medium's reachability of a peer: ratio (successes / attempts, at most
// 1.0, 0.0 without attempts) and the last success in Unix milliseconds (0: none).
struct MediumReachability {
  double ratio = 0.0;
  std::int64_t last_ok_ts = 0;
};
VISTREL_EXPORT std::map<std::string, MediumReachability> peer_reachability(const runtime::Wendril& wendril,
                                                                           const std::string& key_id);

// RFC 3339 in UTC with "+00:00" and the shortest exact fraction.
VISTREL_EXPORT std::string event_time_text(const common::UtcTime& at);
// The stall-warning period of a binding's waits, read from
// WENDRIL_RUN_ASYNC_STALL_WARN_MS at every call: milliseconds as decimal
// digits with an optional leading "+"; 0 turns the warning off; unset or
// anything else gives 5000.
std::uint64_t stall_threshold_ms();

// A warning (target wendril::ffi::python) every threshold that a binding's
// wait goes on, with the time waited so far. It starts no task, timer or
// thread: the waiting thread looks at it between the steps of its wait, once
// `due()` has come (the watch of pyffi::wait_on), so a wait that ends first
// costs it a clock read and a look-up of the setting.
class VISTREL_EXPORT StallWarning {
 public:
  using Clock = std::chrono::steady_clock;
  // Reads the threshold (stall_threshold_ms); the wait starts at `start`.
  // A call that bounds its own wait (send_inline_text's wait for the mesh's
  // attestation) gives that bound as `expected`: its first warning comes a
  // threshold after it, so that an ordinary wait never warns.
  explicit StallWarning(Clock::time_point start = Clock::now(),
                        std::chrono::milliseconds expected = std::chrono::milliseconds(0));
  // When the next warning is due; Clock::time_point::max() when none is
  // (the warning is off).
  Clock::time_point due() const { return due_; }
  // Warns when the next warning is due by `now`, and makes the one after it
  // due a threshold later (a threshold after `now` for a look that came late,
  // so that a late look does not bring a burst of warnings).
  void look(Clock::time_point now);

 private:
  Clock::time_point start_;
  Clock::time_point due_;
  std::chrono::milliseconds threshold_{0};
};

// A text in double quotes with quotes, backslashes and line breaks escaped,
// as settings and peers are named in refusals; a text over
// common::kEchoLimit bytes is cut there, its whole length given after it.
VISTREL_EXPORT std::string quoted_text(std::string_view text);
VISTREL_EXPORT std::int64_t unix_millis(const common::UtcTime& at);
VISTREL_EXPORT std::string hex_text(const std::uint8_t* bytes, std::size_t size);

}  // namespace wendril::host
