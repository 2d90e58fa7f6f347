// Sending one envelope: find the rooted peer, refuse a denied identity, take
// the turn on the peer's link (opening it when there is none), advertise the
// envelope as one resource and wait for the peer's proof, or its answer.
#include <fmt/format.h>

#include "common/sleep.hpp"
#include "common/time.hpp"
#include "state.hpp"
#include "telvane_std/interfaces/interface_handle.hpp"
#include "verification/hybrid_verify.hpp"
#include "wendril/model/envelope.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace wendril::telvane {

namespace te = model::transport_error;
using namespace std::chrono_literals;

namespace {

// A link carrying an earlier transfer is woken when the node reports that
// transfer's end; should that report be lost (a full event queue drops
// events), the send still tries again this often.
constexpr auto kInProgressRetry = 250ms;

using TurnPlace = runtime::KeyedWaiters<std::string>::Place;
using LinkPlace = runtime::KeyedWaiters<LinkId>::Place;

struct Target {
  Hash16 destination{};
  std::array<std::uint8_t, 32> ed25519{};
  Hash16 identity_hash{};
};

common::Result<Target, TransportError> resolve(TelvaneTransport::State& state, const std::string& key_id) {
  {
    std::lock_guard lock(state.mutex);
    if (auto it = state.rooted.find(key_id); it != state.rooted.end()) {
      state.rooted_used[key_id] = std::chrono::steady_clock::now();
      return Target{it->second.destination_hash, it->second.transport_identity_pubkey, it->second.identity_hash};
    }
  }
  auto unreachable = [&] {
    std::optional<std::string> refused;
    {
      std::lock_guard lock(state.mutex);
      if (auto it = state.refused_announces.find(key_id); it != state.refused_announces.end()) refused = it->second;
    }
    if (refused)
      return TransportError(te::Unreachable{fmt::format(
          "no Telvane destination known for destination_key_id={} (not directory-resolvable; its announces came and "
          "were refused: {}, as the WARN \"announce rejected\" of this side says)",
          key_id, *refused)});
    return TransportError(te::Unreachable{fmt::format(
        "no Telvane destination known for destination_key_id={} (not directory-resolvable and no announce received)",
        key_id)});
  };
  if (!state.directory_resolver) return tl::unexpected(unreachable());
  auto key = state.directory_resolver(key_id);
  if (!key) return tl::unexpected(unreachable());
  auto identity = telvane_core::identity::Identity::from_public_key(*key);
  if (!identity || !telvane_core::identity::is_valid_ed25519_public_key(std::span(*key).subspan(32)))
    return tl::unexpected(unreachable());
  Target t;
  t.destination = transport_destination_of(*identity).bytes;
  std::copy(key->begin() + 32, key->end(), t.ed25519.begin());
  t.identity_hash = identity->hash();
  return t;
}

// This send's turn on the peer's link; giving it back (also when the send is
// cancelled) marks the link used now.
class Turn {
 public:
  Turn(std::shared_ptr<TelvaneTransport::State> state, std::string key_id, LinkId link)
      : state_(std::move(state)), key_id_(std::move(key_id)), link_(link) {}
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  ~Turn() {
    {
      std::lock_guard lock(state_->mutex);
      auto it = state_->peer_links.find(key_id_);
      if (it == state_->peer_links.end() || it->second.link != link_) return;
      it->second.busy = false;
      it->second.last_used = std::chrono::steady_clock::now();
    }
    state_->turn_waiters.wake_one(key_id_);
    state_->link_waiters.wake(link_);  // a teardown waits for the link to fall idle
  }
  const LinkId& link() const { return link_; }
  // The link stops being this peer's (it timed out or closed).
  void forget() {
    {
      std::lock_guard lock(state_->mutex);
      auto it = state_->peer_links.find(key_id_);
      if (it == state_->peer_links.end() || it->second.link != link_) return;
      state_->peer_links.erase(it);
    }
    state_->turn_waiters.wake_one(key_id_);
  }

 private:
  std::shared_ptr<TelvaneTransport::State> state_;
  std::string key_id_;
  LinkId link_;
};

// A send the transport's stop ended: no answer to it can be heard any more,
// and its text says whether any of it left.
TransportError stopped_error(runtime::SendProgress& progress) {
  progress.failed();
  return TransportError(
      te::Io{fmt::format("{}: {}", kStoppedText, progress.nothing_sent() ? te::kNothingSent : te::kSentUnanswered),
             true});
}

// Whether any part of the outgoing transfer `resource` on `link` left, as
// the node (running or not) holds it; none when it holds no such transfer.
std::optional<bool> parts_sent_of(TelvaneTransport::State& state, const LinkId& link, const ResourceHash& resource) {
  std::optional<bool> sent;
  state.driver->with_node([&](telvane_std::node::FileNode& node) {
    const auto* resources = node.link_resources(link);
    const auto* outgoing = resources == nullptr ? nullptr : resources->outgoing();
    if (outgoing != nullptr && outgoing->resource_hash() == resource) sent = outgoing->sent_parts() > 0;
  });
  return sent;
}

// What a time-out of a send says of what left, by its progress.
te::Timeout::Sent sent_by(const runtime::SendProgress& progress) {
  return progress.nothing_sent() ? te::Timeout::Sent::nothing : te::Timeout::Sent::unanswered;
}

// A time-out of the send begun at `began`: it names the time that passed
// since then, to a tenth of a second (a bound ran out after what came
// before it: a kept link found dead, a transfer whose proof did not come),
// and what left.
std::chrono::milliseconds tenths_since(SteadyTime began) {
  const auto passed = std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  return std::chrono::milliseconds((passed.count() + 50) / 100 * 100);
}

TransportError timed_out_since(SteadyTime began, const runtime::SendProgress& progress) {
  return TransportError(
      te::Timeout{std::chrono::duration_cast<std::chrono::nanoseconds>(tenths_since(began)), sent_by(progress)});
}

// A send whose link closed under it (its peer gone, or the connection it
// ran on) before `what`: the text names the time that passed since the
// call began, as a time-out does, and what left.
TransportError link_closed_since(SteadyTime began, std::string_view what, const runtime::SendProgress& progress) {
  const auto passed = verification::HybridDuration::from_millis(static_cast<std::uint64_t>(tenths_since(began).count()));
  return TransportError(te::Io{fmt::format("link closed before {}, after {}: {}", what,
                                           verification::duration_text(passed),
                                           progress.nothing_sent() ? te::kNothingSent : te::kSentUnanswered)});
}

// A text whose link closed under it after some of it left: a peer that
// lives (only the connection went) answers it over a new link once it
// reaches this side again; a peer gone (killed, started again without it)
// never does. The late answer ends the call meanwhile (its caller's wait
// cancels this one); past that time none is waited for (SendProgress::
// failed), and the call ends saying the text may or may not have arrived.
// The wait ends the link time-out after the close, or, once the peer's
// `destination` is heard again after the close (its announce, or a link to
// it that proved its identity: State::peers_heard_at), the greeting delay
// and kLateAnswerAfterGreeting after that, whichever comes first: a peer
// heard again is reached again, and it is greeted for the call (so its
// pending request goes again should the announce made on the reconnection
// have been lost). True when the transport stopped first.
common::Task<bool> late_answer_given_up(TelvaneTransport::State& state, const LinkId& link,
                                        const Hash16& destination, LinkPlace& place) {
  auto closed_at = std::chrono::steady_clock::now();
  std::multimap<Hash16, LinkId>::iterator waiting;
  {
    std::lock_guard lock(state.mutex);
    if (auto it = state.links_closed_at.find(link); it != state.links_closed_at.end()) closed_at = it->second;
    waiting = state.late_answer_waits.emplace(destination, link);
  }
  struct Unlist {
    TelvaneTransport::State& state;
    std::multimap<Hash16, LinkId>::iterator waiting;
    ~Unlist() {
      std::lock_guard lock(state.mutex);
      state.late_answer_waits.erase(waiting);
    }
  } unlist{state, waiting};
  const auto at_the_latest = closed_at + state.config.link_timeout;
  bool greeting_asked = false;
  for (;;) {
    if (state.stopped.load()) co_return true;
    auto until = at_the_latest;
    {
      std::lock_guard lock(state.mutex);
      if (auto it = state.peers_heard_at.find(destination); it != state.peers_heard_at.end()) {
        if (auto heard_again = heard_again_wait(it->second, closed_at, state.config.greeting_delay)) {
          until = std::min(until, heard_again->until);
          if (!greeting_asked) {
            greeting_asked = true;
            ask_greeting_locked(state, heard_again->greeting);
          }
        }
      }
    }
    if (std::chrono::steady_clock::now() >= until) co_return false;
    (void)co_await wait_for_change(place, until);
  }
}

// How the watch of a sent text's link ended (watch_link).
enum class Watched : std::uint8_t { link_gone, stopped, deadline };

// Waits, without the peer's turn, until the link a text went on closes,
// the transport stops, or `deadline`: its caller waits on the text's
// answer, which ends this wait by cancelling it; a link gone first can
// carry no answer any more.
common::Task<Watched> watch_link(TelvaneTransport::State& state, const LinkId& link, LinkPlace& place,
                                 SteadyTime deadline) {
  for (;;) {
    if (state.stopped.load()) co_return Watched::stopped;
    {
      std::lock_guard lock(state.mutex);
      if (!state.established.contains(link)) co_return Watched::link_gone;
    }
    if (!co_await wait_for_change(place, deadline) && std::chrono::steady_clock::now() >= deadline)
      co_return Watched::deadline;
  }
}

}  // namespace

bool says_acknowledgement_unwanted(const std::optional<std::vector<std::uint8_t>>& metadata) {
  return metadata && std::string_view(reinterpret_cast<const char*>(metadata->data()), metadata->size()) ==
                         kAcknowledgementUnwanted;
}

namespace {

// A transfer in transfers_on_links for as long as it is on its link.
class OnLink {
 public:
  OnLink(TelvaneTransport::State& state, const LinkId& link, TransferOnLink transfer) : state_(state), link_(link) {
    hash_ = transfer.resource;
    std::lock_guard lock(state_.mutex);
    state_.transfers_on_links.insert_or_assign(link_, std::move(transfer));
  }
  OnLink(const OnLink&) = delete;
  OnLink& operator=(const OnLink&) = delete;
  ~OnLink() {
    std::lock_guard lock(state_.mutex);
    if (auto it = state_.transfers_on_links.find(link_);
        it != state_.transfers_on_links.end() && it->second.resource == hash_)
      state_.transfers_on_links.erase(it);
  }

 private:
  TelvaneTransport::State& state_;
  LinkId link_;
  ResourceHash hash_{};
};

// Whose envelope of which body `bytes` are, for a send's transfer; none
// for bytes that do not read as an envelope.
std::optional<SentTransfer> sent_transfer_of(const std::string& peer_key_id, const std::vector<std::uint8_t>& bytes) {
  auto envelope = model::read_envelope(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!envelope) return std::nullopt;
  SentTransfer sent;
  sent.peer_key_id = peer_key_id;
  const auto body = model::body_sha256(*envelope);
  std::copy(body.begin(), body.end(), sent.body_sha256.begin());
  return sent;
}

using Release = telvane_core::node::Node::Release;

// The transfer on `link` that yields it (TransferOnLink::yields), released
// for the transfer that waits; false when none yields, or when its
// receiver asked for a part since its proof was asked for (it is told
// again once the proof was asked for in vain anew). An answer's transfer,
// and a send's whose text's answer tells its end (SentTransfer::
// answer_waited), yields as soon as every part went out: the node still
// serves it and takes its proof, and the transfers behind it do not wait
// for that proof, which the peer's own losses may keep from coming.
common::Task<bool> release_yielding(TelvaneTransport::State& state, const LinkId& link,
                                    std::optional<ResourceHash> only = std::nullopt) {
  std::optional<ResourceHash> yielding;
  Release why = Release::asked_in_vain;
  std::optional<std::string> sent_to;  // a send's, not an answer's
  {
    std::lock_guard lock(state.mutex);
    if (auto it = state.transfers_on_links.find(link);
        it != state.transfers_on_links.end() &&
        (it->second.yields || !it->second.sent || it->second.sent->answer_waited) &&
        (!only || it->second.resource == *only)) {
      yielding = it->second.resource;
      if (it->second.sent) sent_to = it->second.sent->peer_key_id;
      if (!it->second.yields)
        why = Release::all_sent;
      else if (!it->second.sent)
        why = Release::asked_early;
    }
  }
  if (!yielding) co_return false;
  if (co_await release_transfer(state, link, *yielding, why)) {
    if (sent_to && why == Release::all_sent)
      VLOG_DEBUG(kLog, {{"link", link.hex()}, {"peer_key_id", *sent_to}},
                 "a send's transfer gave its link to the next send: every part went out, still served");
    co_return true;
  }
  if (why == Release::all_sent) co_return false;  // parts still to go
  std::lock_guard lock(state.mutex);
  if (auto it = state.transfers_on_links.find(link);
      it != state.transfers_on_links.end() && it->second.resource == *yielding)
    it->second.yields = false;
  co_return false;
}

}  // namespace

common::Task<LetGo> let_go_in_node(TelvaneTransport::State& state, const LinkId& link, const ResourceHash& resource,
                                    Release why) {
  // The release's cancel goes to the loop under the node lock: it reaches
  // the peer before the link's next advertisement, which a receiver's
  // cancel (that names no transfer of its own) would otherwise drop.
  LetGo let;
  auto sent = co_await state.driver->with_node_in_order_async(
      [&](telvane_std::node::FileNode& node) -> std::optional<telvane_core::node::NodeOutput> {
        const auto* resources = node.link_resources(link);
        const auto* outgoing = resources == nullptr ? nullptr : resources->outgoing();
        const bool parts_sent = outgoing != nullptr && outgoing->resource_hash() == resource && outgoing->sent_parts() > 0;
        auto output = node.release_outgoing_resource(
            link, resource, telvane_core::at_ms(telvane_std::interfaces::mesh_clock_ms()), why);
        if (!output) return std::nullopt;  // its proof came first, it ended, or its receiver still asks for parts
        let = LetGo{true, parts_sent};
        return std::move(*output);
      });
  if (!sent) VLOG_DEBUG(kLog, {{"link", link.hex()}, {"error", sent.error().message()}}, "transfer's release not sent");
  co_return let;
}

common::Task<bool> release_transfer(TelvaneTransport::State& state, const LinkId& link, const ResourceHash& resource,
                                    Release why) {
  const LetGo let = co_await let_go_in_node(state, link, resource, why);
  if (!let.released) co_return false;
  {
    std::lock_guard lock(state.mutex);
    FinishedTransfer ended{std::nullopt, std::chrono::steady_clock::now()};
    ended.answered = why == Release::answered;
    state.finished[resource] = std::move(ended);
    while (state.finished.size() > kMaxFinishedTransfers) state.finished.erase(state.finished.begin());
  }
  state.link_waiters.wake(link);
  co_return true;
}

common::Task<TransferEnd> transfer_on_link(TelvaneTransport::State& state, const LinkId& link,
                                           std::vector<std::uint8_t> bytes, SteadyTime deadline,
                                           std::optional<std::vector<std::uint8_t>> metadata,
                                           std::optional<SentTransfer> sent, runtime::SendProgress* progress) {
  LinkPlace place(state.link_waiters, link);
  // A link carries one outgoing resource at a time: the last one may still
  // be ending inside the node when its completion was reported.
  ResourceHash hash{};
  // In the tables before the advertisement goes: the peer's answer may come
  // back before this task runs again.
  std::optional<OnLink> on_link;
  auto keep = [&](const ResourceHash& advertised) { on_link.emplace(state, link, TransferOnLink{advertised, sent}); };
  for (;;) {
    if (state.stopped.load()) co_return TransferEnd{TransferEnd::Kind::stopped, {}};
    if (progress) progress->hand_over();
    auto advertised = co_await state.driver->advertise_resource_async(link, bytes, metadata, keep);
    if (advertised) {
      hash = *advertised;
      break;
    }
    if (progress) progress->none_left();
    const auto* resource = advertised.error().get_if<telvane_std::error::Resource>();
    const bool in_progress =
        resource != nullptr && resource->error.is<telvane_core::resource::resource_error::TransferInProgress>();
    if (!in_progress) co_return TransferEnd{TransferEnd::Kind::not_advertised, advertised.error().message()};
    {
      // The transfer ahead of this one waits for a proof that is being lost.
      std::lock_guard lock(state.mutex);
      if (state.unproved_links.contains(link)) co_return TransferEnd{TransferEnd::Kind::behind_unproved, {}};
    }
    if (co_await release_yielding(state, link)) continue;
    if (std::chrono::steady_clock::now() >= deadline)
      co_return TransferEnd{TransferEnd::Kind::busy_past_deadline, advertised.error().message()};
    (void)co_await wait_for_change(place, std::min(deadline, std::chrono::steady_clock::now() + kInProgressRetry));
  }
  bool let_go = false;  // at the deadline
  for (;;) {
    if (state.stopped.load()) {
      // Its end can no longer be heard: what left of it, the node still says.
      if (const auto parts_sent = parts_sent_of(state, link, hash); parts_sent && progress) {
        if (*parts_sent)
          progress->some_left();
        else
          progress->none_left();
      }
      co_return TransferEnd{TransferEnd::Kind::stopped, {}};
    }
    bool yields = false;
    {
      std::lock_guard lock(state.mutex);
      if (auto it = state.finished.find(hash); it != state.finished.end()) {
        auto failure = std::move(it->second.failure);
        const bool parts_sent = it->second.parts_sent;
        const bool link_closed = it->second.link_closed;
        const bool answered = it->second.answered;
        const bool every_part_sent = it->second.every_part_sent;
        state.finished.erase(it);
        if (progress) {
          if (!failure || parts_sent)
            progress->some_left();
          else
            progress->none_left();
        }
        if (failure && link_closed) co_return TransferEnd{TransferEnd::Kind::link_gone, {}, false, every_part_sent};
        if (failure) co_return TransferEnd{TransferEnd::Kind::failed, std::move(*failure)};
        co_return TransferEnd{TransferEnd::Kind::proved, {}, answered};
      }
      if (!state.established.contains(link)) co_return TransferEnd{TransferEnd::Kind::link_gone, {}};
      if (state.unproved_links.contains(link)) {
        if (progress) progress->some_left();  // every part went out
        co_return TransferEnd{TransferEnd::Kind::unproved, {}};
      }
      if (auto it = state.transfers_on_links.find(link); it != state.transfers_on_links.end())
        yields = it->second.yields;
    }
    // A send waiting for this peer's turn (which this send holds) is given
    // the link, as one waiting for the link itself would take it.
    if ((yields || (sent && sent->answer_waited)) && sent && state.turn_waiters.held(sent->peer_key_id) &&
        co_await release_yielding(state, link, hash))
      continue;
    if (!co_await wait_for_change(place, deadline) && std::chrono::steady_clock::now() >= deadline) {
      // The transfer's time ran out: the node lets it go and tells the peer
      // to drop what it holds of it, so that nothing of it leaves once this
      // transfer is reported, and whether any part left is known. One that
      // ended meanwhile is reported as it ended (looked at once more).
      if (!let_go) {
        let_go = true;
        const LetGo let = co_await let_go_in_node(state, link, hash, Release::timed_out);
        if (!let.released) continue;
        if (progress) {
          if (let.parts_sent)
            progress->some_left();
          else
            progress->none_left();
        }
      }
      co_return TransferEnd{TransferEnd::Kind::timed_out, {}};
    }
  }
}

namespace {

class LinkAnswerRoute final : public runtime::AnswerRoute,
                              public std::enable_shared_from_this<LinkAnswerRoute> {
 public:
  LinkAnswerRoute(std::weak_ptr<TelvaneTransport::State> state, LinkId link, bool identified, SteadyTime proved_at)
      : state_(std::move(state)), link_(link), identified_(identified), proved_at_(proved_at) {}

  // A sender of the mesh protocol looks for its acknowledgement only once
  // it saw its proof (it polls for it) and its queue row waits for one: an
  // acknowledgement that came at once may have come too soon for it. Over a
  // link that never said who opened it (this system's sender always does),
  // one proved back before kAcknowledgementAgainAfter passed since the text
  // was proved goes once more then, in an envelope of its own (its replay
  // window would refuse the same bytes unread); a sender that settled its
  // row by the first finds nothing left to settle.
  common::Task<std::optional<runtime::SendResult>> acknowledge_back(std::vector<std::uint8_t> envelope_bytes,
                                                                    runtime::AnswerAgain again) override {
    std::optional<std::vector<std::uint8_t>> first;
    if (!identified_ && again) first = envelope_bytes;
    auto sent = co_await send_back(std::move(envelope_bytes));
    const auto again_at = proved_at_ + kAcknowledgementAgainAfter;
    if (first && sent && *sent && std::chrono::steady_clock::now() < again_at)
      if (auto state = state_.lock())
        state->runtime->spawn(send_again(shared_from_this(), std::move(again), std::move(*first), again_at),
                              common::SpawnOptions{.name = "telvane acknowledgement again",
                                                   .at_shutdown = common::AtShutdown::cancel});
    co_return sent;
  }

  common::Task<std::optional<runtime::SendResult>> send_back(std::vector<std::uint8_t> envelope_bytes) override {
    auto state = state_.lock();
    if (!state) co_return std::nullopt;
    {
      std::lock_guard lock(state->mutex);
      if (!state->established.contains(link_)) co_return std::nullopt;
    }
    if (envelope_bytes.size() > kMaxEnvelopeBytes)
      co_return runtime::SendResult(
          tl::unexpected(TransportError(te::BodyTooLarge{envelope_bytes.size(), kMaxEnvelopeBytes})));
    const auto deadline = std::chrono::steady_clock::now() + state->config.resource_timeout;
    runtime::SendProgress progress;
    progress.hold();
    const TransferEnd end = co_await transfer_on_link(*state, link_, std::move(envelope_bytes), deadline, std::nullopt,
                                                      std::nullopt, &progress);
    switch (end.kind) {
      case TransferEnd::Kind::proved: co_return runtime::SendResult(runtime::SendAccepted{});
      case TransferEnd::Kind::not_advertised:  // the link went between the look and the advertisement
      case TransferEnd::Kind::link_gone: co_return std::nullopt;
      // No other way goes either: said here, with what left this way.
      case TransferEnd::Kind::stopped: co_return runtime::SendResult(tl::unexpected(stopped_error(progress)));
      case TransferEnd::Kind::unproved:
        // The answer most likely arrived; whether it did, the link cannot
        // tell: closed, so that dispatch sends the answer again the other way.
      case TransferEnd::Kind::behind_unproved:  // it did not go: the other way
        co_await close_unproved_link(*state, link_);
        co_return std::nullopt;
      case TransferEnd::Kind::failed:
        co_return runtime::SendResult(
            tl::unexpected(TransportError(te::Io{fmt::format("resource failed: {}", end.text)})));
      case TransferEnd::Kind::busy_past_deadline:
        co_return runtime::SendResult(
            tl::unexpected(TransportError(te::Io{fmt::format("telvane send_resource: {}", end.text)})));
      case TransferEnd::Kind::timed_out: break;
    }
    co_return runtime::SendResult(tl::unexpected(TransportError(
        te::Timeout{std::chrono::duration_cast<std::chrono::nanoseconds>(state->config.resource_timeout)})));
  }

 private:
  static common::Task<void> send_again(std::shared_ptr<LinkAnswerRoute> self, runtime::AnswerAgain again,
                                       std::vector<std::uint8_t> first, SteadyTime at) {
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(at - std::chrono::steady_clock::now());
    if (wait.count() > 0) co_await common::sleep_for(wait);
    auto bytes = again(first);
    if (!bytes) co_return;
    auto sent = co_await self->send_back(std::move(*bytes));
    VLOG_DEBUG(kLog, {{"link", self->link_.hex()}, {"sent", sent && *sent}},
               "acknowledgement sent again over a link that never identified");
  }

  std::weak_ptr<TelvaneTransport::State> state_;
  LinkId link_;
  bool identified_ = false;
  SteadyTime proved_at_;
};

}  // namespace

std::shared_ptr<runtime::AnswerRoute> answer_route_over(const std::shared_ptr<TelvaneTransport::State>& state,
                                                        const LinkId& link, bool identified, SteadyTime proved_at) {
  return std::make_shared<LinkAnswerRoute>(state, link, identified, proved_at);
}

common::Task<void> TelvaneTransport::answer_heard(std::string peer_key_id, std::array<std::uint8_t, 32> body_sha256) {
  auto state = state_;
  std::vector<std::pair<LinkId, ResourceHash>> answered;
  {
    std::lock_guard lock(state->mutex);
    state->unanswered.forget(TextOfPeer{peer_key_id, body_sha256});
    for (const auto& [link, transfer] : state->transfers_on_links)
      if (transfer.sent && transfer.sent->peer_key_id == peer_key_id && transfer.sent->body_sha256 == body_sha256 &&
          !state->finished.contains(transfer.resource))
        answered.emplace_back(link, transfer.resource);
  }
  for (const auto& [link, resource] : answered)
    if (co_await release_transfer(*state, link, resource, Release::answered))
      VLOG_DEBUG(kLog, {{"link", link.hex()}, {"peer_key_id", peer_key_id}},
                 "transfer ended by its peer's answer, its proof not come");
}

common::Task<runtime::SendResult> TelvaneTransport::send(std::string destination_key_id,
                                                         std::vector<std::uint8_t> envelope_bytes) {
  return send_resource(std::move(destination_key_id), std::move(envelope_bytes), std::nullopt, nullptr);
}

common::Task<runtime::SendResult> TelvaneTransport::send_unacknowledged(std::string destination_key_id,
                                                                        std::vector<std::uint8_t> envelope_bytes,
                                                                        runtime::SendProgress* progress) {
  return send_resource(std::move(destination_key_id), std::move(envelope_bytes),
                       std::vector<std::uint8_t>(kAcknowledgementUnwanted.begin(), kAcknowledgementUnwanted.end()),
                       progress);
}

common::Task<runtime::SendResult> TelvaneTransport::send_resource(std::string destination_key_id,
                                                                  std::vector<std::uint8_t> envelope_bytes,
                                                                  std::optional<std::vector<std::uint8_t>> metadata,
                                                                  runtime::SendProgress* given) {
  auto state = state_;
  const SteadyTime began = std::chrono::steady_clock::now();
  // Whether any of the envelope left: a time-out before any did says that
  // nothing was sent.
  runtime::SendProgress own;
  runtime::SendProgress& progress = given ? *given : own;
  progress.hold();
  if (envelope_bytes.size() > kMaxEnvelopeBytes)
    co_return tl::unexpected(TransportError(te::BodyTooLarge{envelope_bytes.size(), kMaxEnvelopeBytes}));
  if (state->stopped.load()) co_return tl::unexpected(stopped_error(progress));
  auto target = resolve(*state, destination_key_id);
  if (!target) co_return tl::unexpected(std::move(target.error()));

  {
    auto rule = co_await denying_rule(*state, target->identity_hash);
    if (!rule)
      co_return tl::unexpected(
          TransportError(te::Io{fmt::format("blackhole_list (check): {}", rule.error().message())}));
    if (*rule) {
      record_hit_later(*state, target->identity_hash);
      te::PeerBlackholed refused;
      refused.identity_hash = std::move((*rule)->identity_hash);
      refused.reason = std::move((*rule)->reason);
      if ((*rule)->until) refused.until = rfc3339(*(*rule)->until);
      co_return tl::unexpected(TransportError(std::move(refused)));
    }
  }

  // A kept link may have died since its last use; a send that meets that
  // tries once more on a new link (a copy the peer did receive is refused
  // there as a replay). A link whose proofs are being lost is closed, and
  // the envelope goes once more on a new one (the peer answers a copy of
  // what it had as it answered the first). One that never went, queued
  // behind a transfer whose proof is being lost, goes on a new link as well
  // without spending that retry, until the bound of a turn's wait.
  bool unproved_before = false;
  // A text whose answer its caller waits for (send_unacknowledged) gives
  // the peer's turn up once its transfer is proved or released with every
  // part out, and watches its link until the answer ends the call.
  const bool answer_waited = says_acknowledgement_unwanted(metadata);
  std::optional<SentTransfer> sent_transfer = sent_transfer_of(destination_key_id, envelope_bytes);
  if (sent_transfer) sent_transfer->answer_waited = answer_waited;
  // A durable text's answer is waited for by its queue row once its
  // transfer is proved, or went out whole and lost its link before its
  // proof, and this attempt of it is the one that counts now:
  // the link an earlier one went on no longer does.
  std::optional<TextOfPeer> unanswered;
  if (sent_transfer && !answer_waited) {
    unanswered.emplace(sent_transfer->peer_key_id, sent_transfer->body_sha256);
    forget_unanswered(*state, *unanswered);
  }
  const auto behind_deadline =
      std::chrono::steady_clock::now() + state->config.link_timeout + state->config.resource_timeout;
  for (int attempt = 0;; ++attempt) {
    // Take the turn on the peer's link, or open one. The entry goes in before
    // the node is asked, so concurrent sends to a new peer wait for one link
    // rather than each opening their own.
    const auto turn_deadline =
        std::chrono::steady_clock::now() + state->config.link_timeout + state->config.resource_timeout;
    std::optional<Turn> turn;
    bool reused = false;
    std::optional<TurnPlace> turn_place;  // taken once the turn is seen busy
    for (;;) {
      if (state->stopped.load()) co_return tl::unexpected(stopped_error(progress));
      bool open_new = false;
      std::optional<LinkId> stale;
      {
        std::lock_guard lock(state->mutex);
        auto it = state->peer_links.find(destination_key_id);
        if (it != state->peer_links.end() && !it->second.opening && it->second.destination != target->destination) {
          // The peer was rooted again under another destination.
          if (!it->second.busy) stale = it->second.link;
          state->peer_links.erase(it);
          it = state->peer_links.end();
        }
        if (it == state->peer_links.end()) {
          PeerLink entry;
          entry.destination = target->destination;
          entry.opening = true;
          entry.busy = true;
          entry.last_used = std::chrono::steady_clock::now();
          state->peer_links.emplace(destination_key_id, entry);
          open_new = true;
        } else if (!it->second.busy) {
          it->second.busy = true;
          turn.emplace(state, destination_key_id, it->second.link);
          reused = true;
        }
      }
      if (stale) (void)co_await close_link(*state, *stale);
      if (turn) break;
      if (open_new) {
        std::vector<std::uint8_t> ed25519(target->ed25519.begin(), target->ed25519.end());
        auto link = co_await state->driver->connect_async(telvane_core::DestinationHash(target->destination),
                                                          std::move(ed25519));
        std::lock_guard lock(state->mutex);
        auto it = state->peer_links.find(destination_key_id);
        const bool ours = it != state->peer_links.end() && it->second.opening;
        if (!link) {
          if (ours) {
            state->peer_links.erase(it);
            state->turn_waiters.wake_one(destination_key_id);
          }
          co_return tl::unexpected(TransportError(te::Io{fmt::format("telvane connect: {}", link.error().message())}));
        }
        if (ours) {
          it->second.link = *link;
          it->second.opening = false;
        }
        turn.emplace(state, destination_key_id, *link);
        break;
      }
      if (!turn_place) {
        // Looked at once more with the place held, so a turn given back
        // after the look above is not missed. The send that holds the turn
        // is told someone waits: one whose transfer gives way does so now.
        turn_place.emplace(state->turn_waiters, destination_key_id);
        std::optional<LinkId> holding;
        {
          std::lock_guard lock(state->mutex);
          if (auto it = state->peer_links.find(destination_key_id);
              it != state->peer_links.end() && !it->second.opening)
            holding = it->second.link;
        }
        if (holding) state->link_waiters.wake(*holding);
        continue;
      }
      if (!co_await wait_for_change(*turn_place, turn_deadline) && std::chrono::steady_clock::now() >= turn_deadline)
        co_return tl::unexpected(timed_out_since(began, progress));
    }
    turn_place.reset();
    const LinkId link = turn->link();
    LinkPlace link_place(state->link_waiters, link);

    // Wait until the node reports the link up (and this side identified).
    const auto link_deadline = std::chrono::steady_clock::now() + state->config.link_timeout;
    for (;;) {
      {
        std::lock_guard lock(state->mutex);
        if (state->established.contains(link)) break;
      }
      if (state->stopped.load()) {
        turn->forget();
        co_return tl::unexpected(stopped_error(progress));
      }
      if (!co_await wait_for_change(link_place, link_deadline) && std::chrono::steady_clock::now() >= link_deadline) {
        turn->forget();
        (void)co_await close_link(*state, link);
        // The peer is out of reach (gone, or every way to it silent): an
        // answer to what an earlier attempt carried would need a link as
        // well, so none is waited for, as none is for a peer gone away.
        progress.failed();
        co_return tl::unexpected(timed_out_since(began, progress));
      }
    }
    (void)state->driver->set_resource_strategy(link, telvane_core::node::ResourceStrategy::AcceptAll);

    const auto resource_deadline = std::chrono::steady_clock::now() + state->config.resource_timeout;
    const TransferEnd end =
        co_await transfer_on_link(*state, link, envelope_bytes, resource_deadline, metadata, sent_transfer, &progress);
    const bool once_more = reused && attempt == 0;  // a kept link that died under us: once more on a new one
    switch (end.kind) {
      case TransferEnd::Kind::proved: {
        if (!answer_waited) {
          if (unanswered && !end.answered) keep_unanswered(*state, *unanswered, link, target->destination);
          co_return runtime::SendAccepted{};
        }
        // Proved, or given to the next send with every part out: the next
        // send takes the peer's turn, and this one hears of its link.
        turn.reset();
        switch (co_await watch_link(*state, link, link_place, resource_deadline)) {
          case Watched::deadline: co_return runtime::SendAccepted{};  // the caller's own bound decides
          case Watched::stopped: co_return tl::unexpected(stopped_error(progress));
          case Watched::link_gone: break;
        }
        if (co_await late_answer_given_up(*state, link, target->destination, link_place))
          co_return tl::unexpected(stopped_error(progress));
        progress.failed();
        co_return tl::unexpected(link_closed_since(began, "the text's answer came", progress));
      }
      case TransferEnd::Kind::failed:
        if (once_more) {  // the peer no longer holds the link (it started again, say): a new one
          turn->forget();
          (void)co_await close_link(*state, link);
          continue;
        }
        // Its peer holds none of it whole, and answers nothing: the call
        // ends now, saying whether anything of the text (on any attempt)
        // left.
        progress.failed();
        co_return tl::unexpected(TransportError(te::Io{fmt::format(
            "resource failed: {}: {}", end.text, progress.nothing_sent() ? te::kNothingSent : te::kSentUnanswered)}));
      case TransferEnd::Kind::not_advertised:
        if (once_more) {  // the kept link is gone: open a new one
          turn->forget();
          continue;
        }
        [[fallthrough]];
      case TransferEnd::Kind::busy_past_deadline:
        co_return tl::unexpected(TransportError(te::Io{fmt::format("telvane send_resource: {}", end.text)}));
      case TransferEnd::Kind::link_gone:
        turn->forget();
        // Once more on a new link; an ephemeral text only when none of it
        // left (a peer started again since would hand it on anew, where a
        // durable one's copy is known there by its message id).
        if (once_more && (!answer_waited || progress.nothing_sent())) continue;
        if (progress.nothing_sent())
          co_return tl::unexpected(
              TransportError(te::Io{fmt::format("link closed before the transfer finished: {}", te::kNothingSent)}));
        if (unanswered && end.every_part_sent) {
          // Its peer may hold it whole and be handling it, its proof lost
          // with the link: it is handed over as one proved whose link then
          // closed, and its row awaits the acknowledgement the peer sends
          // over a link of its own. Sent again at once, signed afresh, it
          // would be handed on twice by a peer whose replay window is its
          // only guard.
          keep_unanswered(*state, *unanswered, link, target->destination);
          co_return runtime::SendAccepted{.refusal = std::nullopt, .proof_lost_with_link = true};
        }
        if (answer_waited) {
          turn.reset();
          if (co_await late_answer_given_up(*state, link, target->destination, link_place))
            co_return tl::unexpected(stopped_error(progress));
          progress.failed();
        }
        co_return tl::unexpected(link_closed_since(began, "the transfer finished", progress));
      case TransferEnd::Kind::unproved:
        turn->forget();
        co_await close_unproved_link(*state, link);
        if (!unproved_before) {
          unproved_before = true;
          continue;
        }
        co_return tl::unexpected(TransportError(te::Io{"the peer's proof of the transfer did not come, twice"}));
      case TransferEnd::Kind::behind_unproved:
        turn->forget();
        co_await close_unproved_link(*state, link);
        if (std::chrono::steady_clock::now() < behind_deadline) continue;
        co_return tl::unexpected(timed_out_since(began, progress));
      case TransferEnd::Kind::stopped: co_return tl::unexpected(stopped_error(progress));
      case TransferEnd::Kind::timed_out: co_return tl::unexpected(timed_out_since(began, progress));
    }
  }
}

}  // namespace wendril::telvane

VISTREL_FRAME_DELETE_WARNING_ON
