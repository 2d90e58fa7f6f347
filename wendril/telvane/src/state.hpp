#pragma once
// What one mesh transport shares between its send calls, its listen loop,
// its rooting tasks and its queries. One mutex guards every table; it is held
// for one lookup or change, never across a wait or a node call. A call that
// waits for a table entry to change waits on that entry's key in one of the
// waiter tables, and whatever changes the entry wakes that key.
#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "common/runtime.hpp"
#include "common/wakeup.hpp"
#include "daskor/engine/transport_services.hpp"
#include "telvane_core/identity/identity.hpp"
#include "telvane_core/node/node.hpp"
#include "telvane_std/driver/driver.hpp"
#include "wendril/runtime/events.hpp"
#include "wendril/runtime/keyed_waiters.hpp"
#include "wendril/runtime/reachability.hpp"
#include "wendril/runtime/rooting_directory.hpp"
#include "wendril/telvane/telvane_transport.hpp"
#include "unanswered.hpp"

namespace wendril::telvane {

inline constexpr std::string_view kLog = "wendril::transport::telvane";

// Caps on what peers can make these tables hold (the rooted peers' is the
// configuration's max_rooted_peers).
inline constexpr std::size_t kMaxFinishedTransfers = 4096;
inline constexpr std::size_t kMaxRequestAnswers = 1024;
inline constexpr std::size_t kMaxRefusedLinks = 256;
// Key ids whose announces were refused, told to a send that finds no
// destination for them; past the cap, further key ids go untold.
inline constexpr std::size_t kMaxRefusedAnnounceKeys = 1024;
// How long after it proved a text an unidentified link's acknowledgement
// goes again (LinkAnswerRoute): a sender of the mesh protocol polls for its
// proof (every 100 ms) and its queue takes an acknowledgement only for a row
// its transport reported handed over, so one that came at once, before
// that, was missed.
inline constexpr std::chrono::milliseconds kAcknowledgementAgainAfter{1000};

using SteadyTime = std::chrono::steady_clock::time_point;
using telvane_core::LinkId;
using telvane_core::resource::ResourceHash;

// The link this side keeps to one peer, and whose turn it is on it.
struct PeerLink {
  LinkId link;  // unset while `opening`
  Hash16 destination{};
  bool opening = false;  // a send is asking the node for the link
  bool busy = false;     // a send is using it (or opening it)
  SteadyTime last_used;
};

// A transfer the node reported finished, until its send claims it.
struct FinishedTransfer {
  std::optional<std::string> failure;  // none: the peer proved it whole, or answered what it carried
  SteadyTime at;
  bool parts_sent = true;        // a failed one's: whether any of its parts went out
  bool link_closed = false;      // a failed one's: its link closed under it
  bool every_part_sent = false;  // one whose link closed: every part had gone out (it may be whole at the peer)
  bool answered = false;         // ended by its peer's answer to what it carried (answer_heard)
};

// Whose envelope of which body a send's transfer carries: the peer's answer
// to it (answer_heard) ends its wait for the proof.
struct SentTransfer {
  std::string peer_key_id;
  std::array<std::uint8_t, 32> body_sha256{};
  // Its caller waits on the text's answer alone (send_unacknowledged): the
  // transfer gives the link to the next send once every part went out,
  // still served and its proof still taken, as an answer's does, and its
  // send then watches the link until that answer comes or the link goes.
  bool answer_waited = false;
};

// The outgoing transfer on a link, from its advertisement to its end.
struct TransferOnLink {
  ResourceHash resource{};
  std::optional<SentTransfer> sent;  // a send's; none: an answer's
  // Its proof was asked for early in vain (a send's), or asked for early at
  // all (an answer's, which the peer's copy of its text gets again): the
  // next transfer on the link may take its place (release_yielding).
  bool yields = false;
};

struct TelvaneTransport::State {
  TelvaneTransportConfig config;
  std::optional<std::string> announce_app_data;
  SteadyTime started_at;
  verification::HybridPolicy hybrid_policy = verification::HybridPolicy::strict();
  DirectoryResolver directory_resolver;
  std::shared_ptr<runtime::RootingDirectory> rooting_directory;
  std::shared_ptr<const daskor::engine::DenyListService> blackhole_rules;
  std::shared_ptr<runtime::EventBus> network_events;
  std::shared_ptr<common::Runtime> runtime;
  std::shared_ptr<common::BlockingLane> event_lane;  // waits for the node's next event
  std::shared_ptr<telvane_std::driver::Driver> driver;
  std::optional<telvane_core::identity::Identity> identity;  // set by create()
  Hash16 destination_hash{};
  std::array<std::uint8_t, 64> public_key{};
  std::vector<InterfaceSpec> interface_specs;  // fixed after construction

  std::atomic<bool> listen_taken{false};
  // The listen loop ended (the Wendril object stopped, or the node's events
  // did): nothing hears the node any more, so no wait of a send or request
  // can be answered. Set once, by stop_waits.
  std::atomic<bool> stopped{false};
  std::shared_ptr<telvane_std::driver::EventQueue> events;

  mutable std::mutex mutex;  // guards the tables below
  std::map<std::string, RootedPeer> rooted;
  std::map<std::string, SteadyTime> rooted_used;  // key id -> when last rooted, announced again or sent to
  // Key id -> why its latest refused announce did not root (a rejection's
  // kind), until one roots; at most kMaxRefusedAnnounceKeys.
  std::map<std::string, std::string> refused_announces;
  std::map<LinkId, std::uint64_t> established;    // link -> Unix seconds it was established
  std::map<LinkId, Hash16> link_identities;       // link -> the identity its peer proved
  // Links closed because their peer proved a denied identity, the latest
  // kMaxRefusedLinks: the node may have finished transfers on one before
  // the loop saw the proof, and nothing of those is heard.
  std::deque<LinkId> refused_links;
  std::map<std::string, PeerLink> peer_links;  // federation key id -> link
  std::map<ResourceHash, FinishedTransfer> finished;
  // The outgoing transfers on links now (one per link), by link.
  std::map<LinkId, TransferOnLink> transfers_on_links;
  // Links whose outgoing transfer's proof did not come within its whole wait
  // (the node's early queries and its query when the wait ran out went
  // unanswered) while nothing answered what it carried: their proofs are
  // being lost, and the next transfer goes on a new link. At most
  // kMaxFinishedTransfers; a link leaves when it closes.
  std::set<LinkId> unproved_links;
  std::optional<SteadyTime> unproved_warned_at;  // the last WARN about one, at most one a second
  // When each link that closed lately left the tables (forget_link), at
  // most kMaxFinishedTransfers: the time a late answer's wait counts from.
  std::map<LinkId, SteadyTime> links_closed_at;
  // Calls waiting for a late answer over a new link after the link their
  // text went on closed: the peer's destination -> that link, whose waiters
  // the peer heard again wakes (peers_heard_at).
  std::multimap<Hash16, LinkId> late_answer_waits;
  // The greeting such a call asks for once its peer is heard again (an
  // announce of our own, whatever greeted the peer before: a request of the
  // peer's for a link then goes again), at the latest time asked; taken by
  // the listen loop, which `greeting_asked` tells.
  std::optional<SteadyTime> greeting_asked_at;
  std::atomic<bool> greeting_asked{false};
  // The durable texts proved and not answered yet (UnansweredTexts: at
  // most 4,096, the longest proved forgotten first; its row then waits for
  // its acknowledgement's time-out). A text whose link closed falls due
  // once its peer, heard again, sent no acknowledgement within the late
  // answer's wait; the listen loop tells the run's receiver then.
  UnansweredTexts unanswered;
  // The run's receiver while listen() runs: told of the unanswered texts
  // given up on.
  std::optional<runtime::InboundSender> inbound;
  // Per destination, at most kMaxAnnounceCounts: how many announces were
  // heard.
  std::map<Hash16, std::uint64_t> announces_heard;
  // Per destination, at most kMaxAnnounceCounts: when its peer was last
  // heard (peer_heard): its announce (a peer's node announces as it starts
  // and on each new connection), or a link to it whose end proved the
  // peer's identity (this side's link to its destination, or its own link
  // identified). Heard after a link to it closed, it is reached again
  // (late_answer_given_up, UnansweredTexts::heard), whether or not its
  // announces reach this side.
  std::map<Hash16, SteadyTime> peers_heard_at;
  // Answers and time-outs are kept only for the requests a call waits for.
  std::set<Hash16> awaited_requests;
  std::map<Hash16, std::vector<std::uint8_t>> request_responses;
  std::set<Hash16> timed_out_requests;
  std::map<Hash16, TelvaneTransport::RequestHandler> request_handlers;  // path hash -> handler

  // Each has a lock of its own, taken after `mutex` where both are held.
  runtime::KeyedWaiters<std::string> turn_waiters;  // key id: its peer link's turn came free, or the link went
  runtime::KeyedWaiters<LinkId> link_waiters;       // the link came up or went, or its outgoing transfer ended
  runtime::KeyedWaiters<Hash16> request_waiters;    // the request's answer or time-out came

  ~State();
};

// Waits on `place` until its key is woken or `deadline` passes (true when
// woken), as every waiting send and request does. Each wait ended counts in
// "wendril_telvane_wait_wakeups_total": a wait costs one wake-up per change
// of what it waits for, none per tick of a clock.
template <class Place>
common::Task<bool> wait_for_change(Place& place, SteadyTime deadline) {
  static auto& wakeups = common::metrics::counter("wendril_telvane_wait_wakeups_total");
  const bool woken = co_await place.wait_until(deadline);
  wakeups.increment();
  co_return woken;
}

// What a send or request ended by the transport's stop says (before what
// left of it).
inline constexpr std::string_view kStoppedText = "the mesh node was shut down (its Wendril object was closed)";

// Marks the transport stopped and wakes every send and request waiting on
// it, each then ending at once (kStoppedText). Called when the listen loop
// ends, however it ends.
void stop_waits(TelvaneTransport::State& state);

// How one transfer on a link ended (transfer_on_link).
struct TransferEnd {
  enum class Kind : std::uint8_t {
    proved,              // the peer proved the whole resource
    failed,              // the node reported the transfer failed: `text`
    not_advertised,      // the node refused the resource: `text`
    busy_past_deadline,  // an earlier transfer still held the link at the deadline: `text`
    link_gone,           // the link closed before the transfer finished
    unproved,            // this transfer went out and its proof is being lost
    behind_unproved,     // never sent: the transfer ahead of it on the link waits for a proof being lost
    timed_out,           // no end by the deadline
    stopped,             // the transport stopped first (State::stopped)
  };
  Kind kind = Kind::proved;
  std::string text;
  bool answered = false;  // proved: ended by the peer's answer to what it carried
  bool every_part_sent = false;  // link_gone: every part had gone out (the peer may hold it whole)
};

// Sends `bytes` as one resource on an established link (with `metadata`
// in front when given), waiting its turn behind the link's outgoing
// transfer, and waits until the node reports the transfer's end, or
// `deadline`. The caller keeps `state` alive.
// `sent`, for a send's transfer (not an answer's), says whose envelope of
// which body it carries: the peer's answer to it ends the wait as its
// proof would (answer_heard). A transfer whose proof the node asked for
// early, in vain since the receiver's last request for parts (not before
// a receiver that lacked one would have asked for it again, twice: the
// node's early query waits for that), gives the link up to the next
// transfer that wants it, and ends as proved: its receiver takes nothing
// of it in any more, and what became of an envelope its answer tells (a
// text whose answer does not come is sent again, or reported as may or may
// not have arrived), not the proof, which is being lost while others wait.
// A receiver still asking for parts keeps its transfer. `progress`, when
// given, is marked as the transfer begins and ends. At `deadline` the node
// lets the transfer go (nothing more of it leaves) and it ends timed_out,
// unless it ended just then.
common::Task<TransferEnd> transfer_on_link(TelvaneTransport::State& state, const LinkId& link,
                                           std::vector<std::uint8_t> bytes, SteadyTime deadline,
                                           std::optional<std::vector<std::uint8_t>> metadata = std::nullopt,
                                           std::optional<SentTransfer> sent = std::nullopt,
                                           runtime::SendProgress* progress = nullptr);

// The way back over the link an envelope came on, for the answers dispatch
// gives to it; closed once that link is. Holds the transport only weakly.
// `identified`: the link's peer said who it is (this system's sender does;
// a sender of the mesh protocol alone never does); `proved_at`: when the
// node proved the envelope to it. Over a link that never identified, an
// acknowledgement that came back proved within kAcknowledgementAgainAfter of
// that goes once more then, for a sender that looks for it late.
std::shared_ptr<runtime::AnswerRoute> answer_route_over(const std::shared_ptr<TelvaneTransport::State>& state,
                                                        const LinkId& link, bool identified, SteadyTime proved_at);

// The local destination's aspects: the one aspect kAspect.
std::span<const std::string> local_aspects();
// The destination a mesh transport of `identity` announces and is reached at.
telvane_core::DestinationHash transport_destination_of(const telvane_core::identity::Identity& identity);
// The same, from the identity's hash alone (a link's peer proves its
// identity by that hash).
Hash16 destination_of_identity(const Hash16& identity_hash);

// A node call under the node lock with the driver's clock, then its output
// to the loop (awaited: the transport's tasks run on the node's runtime).
// Errors carry the node's text. The caller keeps `state` alive.
common::Task<common::Result<void, std::string>> close_link(TelvaneTransport::State& state, LinkId link);

// Closes a link whose proofs are being lost (kind unproved), logging it at
// WARN at most once a second, and takes it out of the tables.
common::Task<void> close_unproved_link(TelvaneTransport::State& state, LinkId link);

// Takes a link that closed out of the tables (established, its peer's
// identity, the peer link that used it) and wakes whoever waits on it; the
// texts proved on it and still unanswered begin to wait for their peer to
// be heard again (UnansweredTexts::closed).
void forget_link(TelvaneTransport::State& state, const LinkId& link);

// Keeps `text`, a durable text's transfer proved on `link` to the peer of
// `destination` (or every part of which went out on it before it closed),
// until its answer comes (answer_heard), its next attempt begins
// (forget_unanswered) or it is given up on (tell_unanswered_due). A link
// closed already counts as closed when it closed, and the peer's hearing
// since then as heard.
void keep_unanswered(TelvaneTransport::State& state, const TextOfPeer& text, const LinkId& link,
                     const Hash16& destination);
void forget_unanswered(TelvaneTransport::State& state, const TextOfPeer& text);
// The unanswered texts proved on `links`, which closed now, wait for their
// peer to be heard again.
void unanswered_links_closed(TelvaneTransport::State& state, const std::vector<LinkId>& links);
// Takes the unanswered texts given up on by `now` out of the table, and
// tells the run's receiver that each one's way closed before its answer
// came (InboundSender::closed_before_answer): its row goes again. The
// listen loop calls it on each turn (at least every 100 ms).
void tell_unanswered_due(TelvaneTransport::State& state, SteadyTime now);
// Under State::mutex: asks the listen loop to greet the peers (an announce
// of our own, whatever greeted them before) at `greeting` or later, so that
// a pending request of a peer's for a link goes again.
void ask_greeting_locked(TelvaneTransport::State& state, SteadyTime greeting);

// What the node did when asked to let an outgoing transfer go.
struct LetGo {
  bool released = false;    // it held the transfer, and dropped it (telling the peer)
  bool parts_sent = false;  // some part of it had left
};
// Lets the outgoing transfer `resource` on `link` go in the node alone, for
// the reason `why`; not released when the node holds no such transfer (its
// proof came, or it ended) or the reason no longer holds.
common::Task<LetGo> let_go_in_node(TelvaneTransport::State& state, const LinkId& link, const ResourceHash& resource,
                                   telvane_core::node::Node::Release why);
// Ends the outgoing transfer `resource` on `link` as proved, in the node
// (which drops it and tells the peer) and in the tables, for the reason
// `why` (telvane_core::node::Node::Release); false when the node holds no
// such transfer (its proof came, or it ended) or the reason no longer holds.
common::Task<bool> release_transfer(TelvaneTransport::State& state, const LinkId& link, const ResourceHash& resource,
                                    telvane_core::node::Node::Release why);

// Answers a request a peer sent with the handler served for its path; one
// whose handler is gone goes unanswered (the peer's request times out).
common::Task<void> answer_request(TelvaneTransport::State& state, telvane_core::node::event::RequestReceived request);

// The deny-list's rule in force for `identity_hash` now, if any (none
// without a deny-list); the caller counts its refusal (record_hit_later).
common::Task<common::Result<std::optional<daskor::directory::BlackholeRecord>, daskor::FederationError>> denying_rule(
    const TelvaneTransport::State& state, const Hash16& identity_hash);
// Counts a hit for the rule, in the background; a failure only logs.
void record_hit_later(const TelvaneTransport::State& state, const Hash16& identity_hash);

std::string rfc3339(const common::UtcTime& t);

}  // namespace wendril::telvane
