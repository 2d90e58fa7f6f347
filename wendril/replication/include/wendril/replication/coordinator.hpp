#pragma once
// The coordinator session of one (peer, kind) pair: what to answer to each
// replication message, and when a round this side began is over.
//
//   CoordinatorSession session(EnvelopeKind::key, bridge);
//   auto step = co_await session.begin_round();          // send: one summary
//   step = co_await session.handle(reply, "peer-key");   // send: a diff, ...
//   if (auto* done = std::get_if<Completed>(&*step)) ... done->outcome ...
//
// The exchange, in pages so that no frame carries a whole table: the side
// that begins sends a `summary` of page digests alone (its records split
// into 2^bits pages by the leading bits of their hashes, bits chosen so a
// page holds about `page_refs` refs). The other side compares them with its
// own pages at the same bits and answers with its own digests and its refs
// of the pages that differ, at most `page_refs` per frame; the first side
// then sends its refs of those pages likewise. Each side answers a page of
// refs with a `diff` of the hashes it lacks there, and each `diff` (or
// `fetch`) with one `deliver` of the records asked for, from the bridge
// (its cache, or else the directory): every one that fits in
// `max_deliver_bytes`, in the order asked, a record that does not fit passed
// over (the rest is asked for again in a later round), and a record larger
// than that alone when nothing else fits. A round in step therefore costs the two digest summaries.
// The side that began ends its round once every page the peer announced
// has come and every diff it sent has been delivered.
// Messages carry no round id: a digest summary that arrives while this side
// waits for the peer's digests is that reply; any other opens an exchange
// the peer began, answered with a fresh listing. So that two sides whose
// rounds crossed cannot bounce digests at each other, such answering
// digests go out at most once per `answer_interval`; inside it a digest
// summary is answered with the differing pages alone.
//
// A delivered record counts only when its bytes hash to a name this side
// asked for (the names are forgotten as they arrive); anything else is
// rejected. Every record of a deliver is applied on its own: one refused
// holds back none after it. A refusal is counted (the round's `rejected`,
// the bridge's refused records) and logged WARN "delivered record refused"
// (target "wendril::replication::coordinator", fields kind, peer, record,
// reason) the first time the bridge meets that record from that peer,
// DEBUG after; a record refused for good (bridge.hpp) is not asked of that
// peer again. A page of refs is
// read up to `max_summary_refs` entries, and at most that many names stay
// wanted at once.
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
  std::vector<ReplicationMessage> messages;  // still to send: the round waits for no answer to them
};
struct Refused {};

using Step = std::variant<Send, Completed, Refused>;

struct SessionLimits {
  std::size_t page_refs = 1024;                 // refs per summary frame, wants per diff
  std::size_t max_deliver_bytes = 4u << 20;     // encoded envelopes per deliver frame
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
  // Lists the local records afresh.
  common::Task<void> list_local();
  // Our digests at `bits`, with the refs of the pages whose digest differs
  // from `theirs` (all pages when `theirs` is null), in frames.
  model::SummaryMessage digest_summary(std::uint8_t bits) const;
  std::vector<ReplicationMessage> differing_pages(const model::SummaryPages& theirs) const;
  // The diff answering one page of `peer`'s refs; none when nothing is
  // lacking (a record the peer delivered and it was refused for good is not).
  std::optional<model::DiffMessage> diff_of(const std::vector<EnvelopeRef>& refs, const std::string& peer);
  std::optional<Step> maybe_completed();
  // Notes a refusal of a record `sender` delivered, remembered by its
  // outcome's name, whose judgment began at `judged_since`, and tells it.
  void note_refusal(const std::string& sender, const ApplyOutcome& applied,
                    std::chrono::steady_clock::time_point judged_since);

  EnvelopeKind kind_;
  std::shared_ptr<DirectoryBridge> bridge_;
  SessionLimits limits_;
  bool in_round_ = false;
  bool awaiting_summary_ = false;  // this side's round still waits for the peer's digests
  std::vector<EnvelopeRef> listing_;  // the latest listing, by hash
  std::set<Digest32> local_;          // its names
  bool listed_ = false;
  std::set<Digest32> wanted_;         // names asked for and not yet delivered
  // This side's round: pages of refs still to come, diffs not yet delivered.
  std::size_t pages_due_ = 0;
  std::size_t diffs_due_ = 0;
  std::size_t asked_ = 0;
  RoundOutcome outcome_;
  std::optional<std::chrono::steady_clock::time_point> last_answer_;
};

}  // namespace wendril::replication
