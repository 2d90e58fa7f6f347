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
// than that alone when nothing else fits; one whose frame alone would pass
// kMaxDeliverFrameBytes is never sent: this side stops offering it and
// tells its operator once. A round in step therefore costs the two digest summaries.
// The side that began ends its round once every page the peer announced
// has come and every diff it sent has been delivered.
// Messages carry no round id: a digest summary that arrives while this side
// waits for the peer's digests is that reply (whether the peer sent it as
// its answer or opened a round of its own that crossed ours); any other
// that opens an exchange the peer began is answered from a fresh listing
// with this side's digests, marked as the answer (SummaryPages::answer),
// and its differing pages: every round the peer begins gets its reply,
// however soon after the last it comes. An answer that arrives when no
// round of this side's waits for it (the round ended first) gets the
// differing pages alone, never digests, so two sides never answer each
// other's digests for ever.
//
// Settled pages: a page of the peer's whose every record this side holds (its
// listing offers it, or a round brought it: HeldRecords) or passes over
// (refused for good, or waiting: bridge.hpp), and which holds
// every record of this side's on it, leaves nothing to exchange until one of
// the two changes or a record passed over may be asked for again. Once an
// exchange has shown a page so (all its refs seen, in order, their digest
// the peer's), this side's later digests give that page the peer's digest
// from that exchange for as long as its own digest of the page is what it
// was then, the peer's memory of refusals has not changed by a key learned
// or has one still to look at (RefusedRecords::changes), and none of the
// page's records passed over
// reaches the end of its standing by time (passed_over_until): the peer,
// finding them equal, sends no refs of it. So a peer offering 70,000
// records this side refuses or holds back costs each round its two digest
// summaries, not their 70,000 refs. What is kept: a digest pair and a time a
// settled page (4,096 pages at most), and for the exchange under way a
// running hash a page.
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
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "common/error_cases.hpp"
#include "common/result.hpp"
#include "common/task.hpp"
#include "crypto/sha.hpp"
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
  std::size_t asked = 0;     // records this round asked the peer for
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

// The most bytes a frame may take on either transport (an envelope's bound
// over HTTPS and Telvane): a record whose deliver frame alone would pass it
// can never be sent, and is not offered again (DirectoryBridge::not_sendable).
inline constexpr std::size_t kMaxDeliverFrameBytes = 8'388'608;

struct SessionLimits {
  std::size_t page_refs = 1024;                 // refs per summary frame, wants per diff
  std::size_t max_deliver_bytes = 4u << 20;     // encoded envelopes per deliver frame
  std::size_t max_summary_refs = 200'000;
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
  // Whether the latest listing offers `hash` (by binary search).
  bool lists(const Digest32& hash) const;
  // Our digests at `bits` (settled pages given the peer's), with the refs of
  // the pages whose digest differs from `theirs`, in frames.
  model::SummaryMessage digest_summary(std::uint8_t bits);
  std::vector<ReplicationMessage> differing_pages(const model::SummaryPages& theirs);
  // Our page digests at `bits`, a settled page's the peer's.
  std::vector<std::uint64_t> our_digests(std::uint8_t bits);
  // An exchange of the peer's digests `theirs` begins: what the one before
  // showed settles its pages first.
  void begin_exchange(const model::SummaryPages& theirs);
  // Settles the pages the exchange under way showed to be so, and ends it.
  void settle_exchange();
  // Notes one of the peer's refs in the exchange under way: whether it is
  // held, or passed over and till when (none: neither).
  void note_seen(const Digest32& hash, bool held, std::optional<std::chrono::steady_clock::time_point> passed_over);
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
  std::vector<EnvelopeRef> listed_as_given_;  // the same, in the bridge's order: unchanged, it needs no sort
  bool listed_ = false;
  std::set<Digest32> wanted_;         // names asked for and not yet delivered
  // This side's round: pages of refs still to come, diffs not yet delivered.
  std::size_t pages_due_ = 0;
  std::size_t diffs_due_ = 0;
  std::size_t asked_ = 0;
  RoundOutcome outcome_;

  // Settled pages (above), at `settled_bits_`, as of the peer's memory of
  // refusals at `settled_changes_`.
  struct SettledPage {
    std::uint64_t theirs = 0;
    std::uint64_t ours = 0;
    std::chrono::steady_clock::time_point until;
  };
  std::string peer_;  // the pair's peer, once it has spoken
  std::uint8_t settled_bits_ = 0;
  std::uint64_t settled_changes_ = 0;
  std::map<std::size_t, SettledPage> settled_;
  // The exchange under way: the peer's digests, its memory's changes when
  // it began, and what each page's refs showed so far.
  struct PageSeen {
    crypto::Sha256 hash;
    std::optional<Digest32> last;  // its refs come in order
    std::size_t ours_next = 0, ours_end = 0;  // our refs of the page not met yet, in listing_
    bool settles = true;
    std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max();
  };
  std::optional<model::SummaryPages> exchange_;
  std::optional<std::uint64_t> exchange_changes_;
  std::map<std::size_t, PageSeen> seen_;
};

}  // namespace wendril::replication
