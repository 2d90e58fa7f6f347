#pragma once
// ReplicationRuntime: keeps this directory in step with its peers' by
// anti-entropy rounds, one (peer, kind) pair at a time, over the Wendril
// object's transports.
//
//   ReplicationSettings s;
//   s.pairs = {{"peer-key", EnvelopeKind::attestation}};
//   auto rt = ReplicationRuntime::start(runtime, directory, {transport}, s);   // or an error text
//   rt->receive_frame({bytes, "http", "peer-key"});   // what a transport received from an authenticated peer
//   co_await rt->stop();                               // every pair's task has ended
//
// Each pair has one task. An initiator pair (given at start) runs a round
// at once and then once per `cadence` tick (ticks missed during a long round
// are dropped, one overdue tick runs at once; a round never begins within
// half a second of the pair's last, as a peer of an earlier release answers
// digests at most once every 250 ms); between rounds, and for the
// pairs added later with register_peer (responders), it answers the
// exchanges the peer begins. A round sends its `summary` and steps the pair's
// coordinator session (coordinator.hpp) with each reply, waiting at most
// `round_timeout` for each; how it ended is logged (target
// "wendril::replication::scheduler", inside span-like fields peer and kind)
// and handed to `on_report` when one is set. Rounds of different pairs run
// in parallel; nothing a pair waits for holds up another.
//
// Frames travel straight through a transport, outside signed envelopes, so
// receive_frame accepts a frame only when the transport authenticated its
// sender (mutual TLS on a directory key, a bearer token, a link whose peer
// identity is rooted) and a pair of that peer and the frame's kind is
// registered; everything else is refused and counted (stats()). Each pair
// queues at most `max_queued_frames` messages; more are dropped and counted,
// and a round of the pair's under way ends at once as failed ("the peer's
// replies came faster than they were handled: past the {} frames a pair
// queues, one was dropped, so the round ends without it", logged at WARN
// with the round's other failures), its queued replies forgotten: the reply
// it waits for may be the one dropped.
//
// Refusals: every record a peer delivers that the directory refuses is
// counted (stats()) and in that peer's summary, which one task of the
// runtime logs every `refusal_summary_interval` for each peer that had any,
// and once more at stop: "delivered records refused since the last
// summary" (target "wendril::replication::coordinator", fields peer,
// refused, for_good, waiting, for_now, kinds, reasons; WARN when any was
// refused for good, INFO otherwise), so that a refusal the per-record log
// tells only at DEBUG is still told.
//
// What wakes each wait of a pair's task (none waits without one):
//   - a round waiting for the peer's next reply: receive_frame queuing a
//     frame of the pair (the reply) or dropping one (the queue full), stop(),
//     or `round_timeout` passing; a reply the peer sent ends the wait,
//     queued or dropped, and the peer always sends one to the digests a
//     round opens with (coordinator.hpp);
//   - an idle pair between rounds: a frame of the pair, stop(), or the
//     pair's next tick (an initiator; a responder has no work but frames);
//   - a send: its transport, which ends every send as it states;
//   - a session's directory work: the lane job it runs, as the engine's
//     runtime resumes it (common/blocking_lane.hpp).
// The refusal summaries' task waits for its interval or stop(); stop() for
// the tasks' ends, each of which tells it.
//
// Ownership: start() returns a shared handle; the pairs' tasks share the
// runtime's state until stop() ends them (dropping every handle without
// stop() leaves them running until the common::Runtime shuts down).
// Thread-safety: every member may be called from any thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/export.hpp"
#include "common/result.hpp"
#include "common/task.hpp"
#include "wendril/replication/bridge.hpp"
#include "wendril/replication/coordinator.hpp"
#include "wendril/runtime/transport.hpp"

namespace common {
class Runtime;
}

namespace wendril::runtime {
class Wendril;
}

namespace wendril::replication {

inline constexpr std::string_view kSchedulerLogTarget = "wendril::replication::scheduler";
// Where refused records are told, each and in their peers' summaries.
inline constexpr std::string_view kRefusalLogTarget = "wendril::replication::coordinator";

struct PairSpec {
  std::string peer_key_id;
  EnvelopeKind kind = EnvelopeKind::key;
  // The transport the pair's frames go out on (an index into the runtime's
  // transports); the first when none is given.
  std::size_t transport = 0;
};

// One finished round of an initiator pair.
struct RoundTimedOut {};
struct RoundFailed {
  std::string error;  // "inbound channel closed", "transport: ...", ...
};
using RoundResult = std::variant<RoundOutcome, Refused, RoundTimedOut, RoundFailed>;
struct RoundReport {
  std::string peer_key_id;
  EnvelopeKind kind = EnvelopeKind::key;
  RoundResult result;
  std::chrono::steady_clock::duration elapsed{};  // from the summary's listing to the ending
};

struct ReplicationSettings {
  std::vector<PairSpec> pairs;  // the initiator pairs
  std::chrono::milliseconds cadence{30'000};
  std::chrono::milliseconds round_timeout{10'000};
  // The key ids whose trust-kind records are offered; none: the peers of
  // `pairs`, in order.
  KeyIdSource key_ids;
  std::size_t cache_capacity = 4096;
  std::uint32_t page_limit = 1024;
  // How long a listing is answered again while this runtime stored nothing
  // of its kind and the directory's stamp of the replicated rows stayed as
  // it was, a record it listed and at most (bridge.hpp): writes the stamp
  // does not see (another engine's on PostgreSQL) are offered within it.
  std::chrono::milliseconds listing_max_age{60'000};
  std::chrono::microseconds listing_reuse_per_record = kListingReusePerRecord;
  std::optional<OrgAdmissionProviders> org_admission;
  // What the bridge remembers of the records each peer delivered that it
  // refused (bridge.hpp); the defaults are what docs/features.md states.
  RefusedRecords::Limits refused_records;
  // How often each peer's refusals since its last summary are logged
  // (below): within a minute of the refusal by default.
  std::chrono::milliseconds refusal_summary_interval{30'000};
  SessionLimits session;
  std::size_t max_queued_frames = 64;
  std::function<void(const RoundReport&)> on_report;  // called on the pair's task; must not block
};

// A frame as a transport received it.
struct InboundFrame {
  std::vector<std::uint8_t> bytes;
  std::string transport_id;
  std::optional<std::string> authenticated_peer;  // none: the transport vouches for nobody
};

enum class FrameVerdict : std::uint8_t {
  queued,
  unauthenticated,  // no authenticated sender
  unknown_pair,     // no pair of that peer and kind
  undecodable,
  queue_full,
  stopped,
};

struct ReplicationStats {
  std::uint64_t frames_queued = 0;
  std::uint64_t refused_unauthenticated = 0;
  std::uint64_t refused_unknown_pair = 0;
  std::uint64_t refused_undecodable = 0;
  std::uint64_t dropped_queue_full = 0;
  std::uint64_t rounds_completed = 0;
  std::uint64_t rounds_timed_out = 0;
  std::uint64_t rounds_failed = 0;
  std::uint64_t rounds_refused = 0;
  // Delivered records this runtime's directory refused, each time; of
  // those, the refusals for good and those that left the record waiting for
  // a key (bridge.hpp), as the peers' summaries count them.
  std::uint64_t records_refused = 0;
  std::uint64_t records_refused_for_good = 0;
  std::uint64_t records_waiting = 0;
};

namespace start_error {
// "wendril has no federation_directory wired", "wendril has no transport wired".
struct NotWired {
  static constexpr std::string_view kind = "not_wired";
  std::string_view part;
  std::string message() const;
};
// "cadence must be at least 1 second", "round timeout must be positive",
// "refusal summary interval must be positive", "pair {} names transport {}
// of {}".
struct InvalidSettings {
  static constexpr std::string_view kind = "invalid_settings";
  std::string detail;
  std::string message() const { return detail; }
};
struct ShutDown {
  static constexpr std::string_view kind = "shut_down";
  std::string message() const;  // "runtime shut down"
};
// A replication started on the Wendril object before runs still: a second
// would leave its pairs' frames to whichever took the object's intake last.
// "replication already runs on this Wendril object: ..."
struct AlreadyRunning {
  static constexpr std::string_view kind = "already_running";
  std::string message() const;
};
}  // namespace start_error

// Why replication did not start; nothing runs then.
class VISTREL_EXPORT StartError
    : public common::ErrorCases<start_error::NotWired, start_error::InvalidSettings, start_error::ShutDown,
                                start_error::AlreadyRunning> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

class ReplicationRuntime {
 public:
  struct State;

  // Refused (nothing started) with a StartError.
  static common::Result<std::shared_ptr<ReplicationRuntime>, StartError> start(
      std::shared_ptr<common::Runtime> runtime, std::optional<DirectoryBridge::Directory> directory,
      std::vector<std::shared_ptr<runtime::Transport>> transports, ReplicationSettings settings);

  FrameVerdict receive_frame(InboundFrame frame);
  // Adds a responder pair; a registered pair stays as it is. Nothing after stop.
  VISTREL_EXPORT void register_peer(std::string peer_key_id, EnvelopeKind kind, std::size_t transport = 0);
  // Registered pairs; 0 once stopped.
  VISTREL_EXPORT std::size_t registered_count() const;
  // Whether stop() was called (or the start gave up).
  bool stopped() const;
  // Ends every pair's task (a round in progress first ends as it would) and
  // waits for them; later calls return at once.
  VISTREL_EXPORT common::Task<void> stop();
  ReplicationStats stats() const;
  const std::shared_ptr<DirectoryBridge>& bridge() const;

  explicit ReplicationRuntime(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~ReplicationRuntime();

 private:
  std::shared_ptr<State> state_;
};

// A frame as the transport handed it, its authenticated peer kept.
InboundFrame frame_of(runtime::InboundEnvelope envelope);

// start() over the Wendril object's runtime, federation directory and
// transports (in their order), installing the runtime as the object's frame
// intake: the frames its run loop receives come to receive_frame with the
// sender their transport authenticated. One replication runs on a Wendril
// object at a time: while one started before runs (its handles held, stop()
// not called), another is refused with AlreadyRunning.
VISTREL_EXPORT common::Result<std::shared_ptr<ReplicationRuntime>, StartError> start_replication(
    const runtime::Wendril& wendril, ReplicationSettings settings);

// Listens on a point-to-point transport whose far end is known to be
// `linked_peer` (a link to a rooted identity, the in-memory pair of tests),
// handing each received frame to `replication` as from that peer, until
// `shutdown` changes or the transport stops.
common::Task<common::Result<void, runtime::TransportError>> serve_linked_frames(
    std::shared_ptr<common::Runtime> runtime, std::shared_ptr<runtime::Transport> transport, std::string linked_peer,
    std::shared_ptr<ReplicationRuntime> replication, common::WatchReceiver shutdown);

}  // namespace wendril::replication
