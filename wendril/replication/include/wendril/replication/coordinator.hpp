#pragma once
// The coordinator session of one (peer, kind) pair: what to answer to each
// replication message, and when a round this side began is over.
//
//   CoordinatorSession session(EnvelopeKind::key, bridge);
//   auto step = co_await session.begin_round();          // send: one summary
//   step = co_await session.handle(reply, "peer-key");   // send: a diff, ...
//   if (auto* done = std::get_if<Completed>(&*step)) ... done->outcome ...
//
// The exchange: the side that begins sends its `summary`; the other answers
// with its own `summary` and a `diff` of the hashes it lacks; the first
// answers that summary with its `diff`; each answers a `diff` (or `fetch`)
// with one `deliver` of the records asked for, from the bridge's cache; a
// `deliver` is admitted record by record through the bridge, and ends the
// round of the side that began it once that side has sent its own `diff`.
// Messages carry no round id: a `summary` that arrives while this side
// waits for the peer's first summary is that reply; any other summary opens
// an exchange the peer began, answered with a fresh listing. So that two
// sides whose rounds crossed cannot bounce summaries at each other, such
// answering summaries go out at most once per `answer_interval`; inside it
// a summary is answered with the diff alone.
//
// A delivered record counts only when its bytes hash to a name this side
// asked for in its latest diff (the names are forgotten as they arrive);
// anything else is rejected. The peer's summary is read up to
// `max_summary_refs` entries; the rest are left for a later round.
//
// Not thread-safe: one task drives a session (the pair's task).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "common/error_cases.hpp"
#include "common/result.hpp"
#include "common/task.hpp"
#include "wendril/model/replication.hpp"
#include "wendril/replication/bridge.hpp"

namespace wendril::replication {

using model::ReplicationMessage;

namespace protocol_error {
struct Transport {
  static constexpr std::string_view kind = "transport";
  std::string detail;
  std::string message() const;  // "transport: {}"
};
struct Decode {
  static constexpr std::string_view kind = "decode";
  std::string detail;
  std::string message() const;  // "replication protocol decode: {}"
};
struct UnexpectedMessage {
  static constexpr std::string_view kind = "unexpected_message";
  std::string message() const;  // "unexpected message in current session state"
};
struct NoRoundInProgress {
  static constexpr std::string_view kind = "no_round_in_progress";
  std::string message() const;  // "no round in progress — late or mis-routed inbound message"
};
}  // namespace protocol_error

class ReplicationProtocolError
    : public common::ErrorCases<protocol_error::Transport, protocol_error::Decode, protocol_error::UnexpectedMessage,
                                protocol_error::NoRoundInProgress> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

// How a round ended by its deliveries.
struct RoundOutcome {
  enum class Variant : std::uint8_t {
    complete,     // every record asked for was accepted
    short_,       // fewer than asked for; see `shortfall`
    unrequested,  // a delivery came without a diff of this round's
  };
  Variant variant = Variant::unrequested;
  std::size_t shortfall = 0;
  std::size_t applied = 0;   // stored now or already held
  std::size_t rejected = 0;  // refused by the checks or the directory
  EnvelopeKind kind = EnvelopeKind::key;
  friend bool operator==(const RoundOutcome&, const RoundOutcome&) = default;
};

struct Send {
  std::vector<ReplicationMessage> messages;  // possibly none: wait for the next reply
};
struct Completed {
  RoundOutcome outcome;
};
struct Refused {};

using Step = std::variant<Send, Completed, Refused>;

struct SessionLimits {
  std::size_t max_summary_refs = 200'000;
  std::chrono::milliseconds answer_interval{250};  // well under the least cadence (1 s)
};

class CoordinatorSession {
 public:
  CoordinatorSession(EnvelopeKind kind, std::shared_ptr<DirectoryBridge> bridge, SessionLimits limits = {});

  // Lists the local records and sends their summary.
  common::Task<Step> begin_round();
  // One message of the peer; `sender` is its authenticated key id.
  common::Task<common::Result<Step, ReplicationProtocolError>> handle(ReplicationMessage message,
                                                                      std::string sender);
  // Forgets the round (after it ended, however it ended).
  void end_round();

  bool in_round() const { return in_round_; }
  EnvelopeKind kind() const { return kind_; }

 private:
  common::Task<std::set<Digest32>> list_local(std::vector<EnvelopeRef>& refs);

  EnvelopeKind kind_;
  std::shared_ptr<DirectoryBridge> bridge_;
  SessionLimits limits_;
  bool in_round_ = false;
  bool awaiting_summary_ = false;  // this side's round still waits for the peer's summary
  bool diff_sent_ = false;         // this side's round has told the peer what it lacks
  std::set<Digest32> local_;       // what the latest listing held
  std::set<Digest32> wanted_;      // names asked for and not yet delivered
  std::optional<std::size_t> pending_;
  std::optional<std::chrono::steady_clock::time_point> last_answer_;
};

}  // namespace wendril::replication
