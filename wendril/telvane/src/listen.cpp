// Listening: the announces, the node's events, announce rooting and the
// upkeep of links and finished transfers.
#include <algorithm>
#include <deque>
#include <set>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "common/overloaded.hpp"
#include "common/time.hpp"
#include "common/wakeup.hpp"
#include "state.hpp"
#include "telvane_core/destination/destination.hpp"
#include "telvane_std/interfaces/interface_handle.hpp"
#include "wendril/model/announce_attestation.hpp"
#include "wendril/model/envelope.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace wendril::telvane {

namespace te = model::transport_error;
namespace ev = telvane_core::node::event;
using namespace std::chrono_literals;
using runtime::EventSeverity;
using runtime::NetworkEvent;
using runtime::NetworkEventKind;

namespace {

constexpr auto kEventWait = 100ms;  // the loop looks at the clock and the stop signal this often

std::vector<std::uint8_t> bytes_of(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }

void publish_link(const TelvaneTransport::State& state, NetworkEventKind kind, EventSeverity severity,
                  std::string message, const LinkId& link, std::optional<std::string> peer = std::nullopt) {
  if (!state.network_events) return;
  NetworkEvent e;
  e.at = common::utc_now();
  e.kind = kind;
  e.severity = severity;
  e.message = std::move(message);
  e.transport_id = std::string(kTransportId);
  e.link_id = bytes_of(link.view());
  e.peer_key_id = std::move(peer);
  state.network_events->publish_link(std::move(e));
}

common::Task<void> announce(const TelvaneTransport::State& state, bool initial) {
  std::optional<telvane_core::Bytes> app_data;
  if (state.announce_app_data)
    app_data.emplace(state.announce_app_data->begin(), state.announce_app_data->end());
  else
    app_data.emplace();
  auto sent =
      co_await state.driver->announce_async(telvane_core::DestinationHash(state.destination_hash), std::move(app_data));
  if (sent) co_return;
  if (initial)
    VLOG_WARN(kLog, {{"error", sent.error().message()}}, "initial announce failed");
  else
    VLOG_WARN(kLog, {{"error", sent.error().message()}}, "periodic announce failed");
}

// A restarted side knows no peer until it hears the peer announce again.
// Over a connection that comes up, the peer's node announces at once; on a
// medium without connections (UDP, LoRa) nothing makes it, and its next
// periodic announce may be announce_interval away. The peers' identities
// heard before the restart are in the node's store, though: each one's
// transport destination is asked for its path, and its node answers with an
// announce that carries its attestation. Those the store saved last first
// (the latest runs'), at most kPeersAskedAtStart path requests, once per
// start.
constexpr std::size_t kPeersAskedAtStart = 16;

common::Task<void> ask_known_peers(const TelvaneTransport::State& state) {
  std::vector<std::pair<double, telvane_core::DestinationHash>> known;
  state.driver->with_node([&](telvane_std::node::FileNode& node) {
    for (const auto& [dest, record] : node.storage().persisted_known_destinations()) {
      if (dest.bytes == state.destination_hash) continue;
      auto identity = telvane_core::identity::Identity::from_public_key(record.public_key);
      if (identity && transport_destination_of(*identity) == dest) known.emplace_back(record.timestamp, dest);
    }
  });
  std::sort(known.begin(), known.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  if (known.size() > kPeersAskedAtStart) known.resize(kPeersAskedAtStart);
  for (const auto& entry : known) {
    const auto& dest = entry.second;
    auto sent = co_await state.driver->with_node_in_order_async(
        [&](telvane_std::node::FileNode& node) -> std::optional<telvane_core::node::NodeOutput> {
          return node.request_path(dest, telvane_core::at_ms(telvane_std::interfaces::mesh_clock_ms()));
        });
    if (!sent) {
      VLOG_WARN(kLog, {{"error", sent.error().message()}}, "path request for a known peer failed");
      co_return;
    }
  }
  if (!known.empty())
    VLOG_DEBUG(kLog, {{"peers", known.size()}}, "asked the peers known before this start for their paths");
}

// ---- announce rooting -------------------------------------------------------

// True when the chain's leaf key verifies the attestation; logs why not.
bool verify_announce_attestation(const model::AnnounceAttestation& att, const daskor::directory::ProvenanceChain& chain,
                                 const std::string& key_id) {
  if (chain.chain.empty()) {
    VLOG_WARN(kLog, {{"key_id", key_id}}, "announce rejected: rooted chain has no leaf");
    return false;
  }
  auto leaf = common::base64_decode(chain.chain.front().pubkey_ed25519_base64);
  if (!leaf || leaf->size() != 32) {
    VLOG_WARN(kLog, {{"key_id", key_id}},
              "announce rejected: directory-confirmed pubkey is not 32-byte base64");
    return false;
  }
  std::array<std::uint8_t, 32> key{};
  std::copy(leaf->begin(), leaf->end(), key.begin());
  if (auto ok = att.verify(key); !ok) {
    VLOG_WARN(kLog, {{"key_id", key_id}, {"error", ok.error().message()}},
              "announce rejected: attestation signature did not verify against the directory-confirmed federation "
              "key");
    return false;
  }
  return true;
}

// What the operator of the side that refused an announce of `key_id` does
// for it to root.
std::string remedy_for(const daskor::engine::RootingRejection& rejection) {
  using R = daskor::engine::RootingRejection;
  if (rejection.is<R::UnknownKeyId>())
    return "this directory holds no key record of it: store the peer's signed key record (put_public_key), then "
           "its next announce roots";
  if (rejection.is<R::PubkeyMismatch>())
    return "the key it announces is not the one this directory holds for its key id: if the peer made new keys "
           "under that id, put its new record in the row's place (put_public_key(..., replace=True))";
  if (const auto* end = rejection.get_if<R::NotRootedAtSteward>())
    return fmt::format(
        "its chain of registrations ends at {}, of identity_type {}, not at a steward: the peer's own key is "
        "registered as a steward (or its row is turned into one, docs/mesh.md), and this side puts that record in "
        "the row's place (put_public_key(..., replace=True))",
        end->key_id, end->identity_type);
  return "a registration on its chain does not check: store the peer's record as it signed it "
         "(put_public_key(..., replace=True))";
}

void note_refused_announce(TelvaneTransport::State& state, const std::string& key_id, std::string_view kind) {
  std::lock_guard lock(state.mutex);
  auto it = state.refused_announces.find(key_id);
  if (it != state.refused_announces.end())
    it->second = std::string(kind);
  else if (state.refused_announces.size() < kMaxRefusedAnnounceKeys)
    state.refused_announces.emplace(key_id, std::string(kind));
}

// Drops the binding of `key_id` when the announcing destination is the one
// rooted: its key no longer roots (revoked, expired, replaced).
void unroot_if_same(TelvaneTransport::State& state, const std::string& key_id, const Hash16& destination) {
  std::lock_guard lock(state.mutex);
  auto it = state.rooted.find(key_id);
  if (it == state.rooted.end() || it->second.destination_hash != destination) return;
  state.rooted.erase(it);
  state.rooted_used.erase(key_id);
  VLOG_WARN(kLog, {{"key_id", key_id}, {"dest", hex_lower(destination)}},
            "rooted peer dropped: its federation key no longer roots");
}

// The rooted peer to forget when the table is full: of those this side
// keeps no link to (none kept, none being opened, no send on one), the one
// rooted or sent to longest ago. Under the state's mutex.
std::optional<std::string> least_recently_used_idle_peer(const TelvaneTransport::State& state) {
  std::optional<std::string> oldest;
  SteadyTime oldest_use = SteadyTime::max();
  for (const auto& [key_id, peer] : state.rooted) {
    if (state.peer_links.contains(key_id)) continue;
    const auto used = state.rooted_used.find(key_id);
    const SteadyTime at = used == state.rooted_used.end() ? SteadyTime::min() : used->second;
    if (!oldest || at < oldest_use) {
      oldest = key_id;
      oldest_use = at;
    }
  }
  return oldest;
}

common::Task<void> root_announce(std::shared_ptr<TelvaneTransport::State> state, ev::AnnounceReceived event) {
  const auto& announce = event.announce;
  const Hash16 destination = announce.destination_hash.bytes;
  if (!state->rooting_directory) {
    VLOG_DEBUG(kLog, "announce dropped: no rooting directory configured");
    co_return;
  }
  const std::string_view app_text(reinterpret_cast<const char*>(announce.app_data.data()), announce.app_data.size());
  auto att = model::AnnounceAttestation::decode(app_text);
  if (!att) {
    VLOG_DEBUG(kLog, {{"error", att.error().message()}}, "announce dropped: app-data is not a valid attestation");
    if (state->network_events)
      state->network_events->publish_announce(NetworkEvent::announce_received(
          std::nullopt, bytes_of(destination), announce.app_data, EventSeverity::warning,
          fmt::format("announce dropped: app-data is not a valid attestation: {}", att.error().message())));
    co_return;
  }
  const std::string key_id = att->federation_key_id;

  // A denied identity is not heard, whatever it claims.
  auto identity = telvane_core::identity::Identity::from_public_key(announce.public_key);
  if (!identity) co_return;  // the node validated the announce; cannot happen
  const Hash16 identity_hash = identity->hash();
  {
    auto rule = co_await denying_rule(*state, identity_hash);
    if (!rule) {
      VLOG_WARN(kLog, {{"key_id", key_id}, {"error", rule.error().message()}},
                "announce rooting deferred: deny-list unavailable");
      co_return;
    }
    if (*rule) {
      record_hit_later(*state, identity_hash);
      VLOG_DEBUG(kLog, {{"key_id", key_id}, {"identity", hex_lower(identity_hash)}},
                 "announce dropped: announcing identity is blackholed");
      co_return;
    }
  }

  auto verdict = co_await state->rooting_directory->root_binding(key_id, att->federation_pubkey_ed25519_base64);
  if (!verdict) {
    const auto& rejection = verdict.error();
    if (rejection.reason() == "directory_error") {
      VLOG_WARN(kLog, {{"key_id", key_id}, {"kind", std::string(rejection.kind())}},
                "announce rooting deferred: directory error (retryable, peer not blacklisted)");
    } else {
      VLOG_WARN(kLog, {{"key_id", key_id}, {"kind", std::string(rejection.kind())}},
                "announce rejected: federation key did not root: {}", remedy_for(rejection));
      note_refused_announce(*state, key_id, rejection.kind());
      unroot_if_same(*state, key_id, destination);
    }
    co_return;
  }
  const auto& chain = *verdict;
  if (!verify_announce_attestation(*att, chain, key_id)) co_return;
  if (std::holds_alternative<verification::HybridPolicy::Strict>(state->hybrid_policy.value)) {
    for (const auto& row : chain.chain) {
      if (!row.pubkey_ml_dsa_65_base64 || !row.scrub_signature_pqc) {
        VLOG_WARN(kLog, {{"key_id", key_id}, {"policy", "Strict"}},
                  "announce rejected: rooted provenance chain is hybrid-pending under Strict policy");
        co_return;
      }
    }
  }
  auto transport_key = att->transport_identity_key();
  if (!transport_key) {
    VLOG_WARN(kLog, {{"key_id", key_id}, {"error", transport_key.error().message()}},
              "announce rejected: transport-identity pubkey malformed");
    co_return;
  }
  // The attestation must speak for the identity that signed this announce:
  // otherwise anyone could copy a genuine peer's attestation into an
  // announce of their own and be rooted as that peer.
  const auto& announced_ed25519 = identity->ed25519_public_key();
  if (!std::equal(transport_key->begin(), transport_key->end(), announced_ed25519.begin(), announced_ed25519.end())) {
    VLOG_WARN(kLog, {{"key_id", key_id}, {"dest", hex_lower(destination)}},
              "announce rejected: attestation names another transport identity than the announce's");
    co_return;
  }

  const std::uint64_t emitted = telvane_core::destination::emission_time(announce.random_hash);
  {
    std::lock_guard lock(state->mutex);
    auto it = state->rooted.find(key_id);
    if (it != state->rooted.end()) {
      const auto& held = it->second;
      const bool newer =
          emitted > held.emitted_at || (emitted == held.emitted_at && held.destination_hash != destination);
      if (!newer) {
        VLOG_TRACE(kLog, {{"key_id", key_id}, {"cached_emitted", held.emitted_at}, {"announce_emitted", emitted}},
                   "stale re-announce ignored (emitted no later)");
        co_return;
      }
      if (held.destination_hash == destination && held.epoch == att->epoch) {
        // The same binding announced again: keep it fresh, say nothing.
        it->second.emitted_at = emitted;
        it->second.provenance = chain;
        state->rooted_used[key_id] = std::chrono::steady_clock::now();
        co_return;
      }
    } else if (state->rooted.size() >= state->config.max_rooted_peers) {
      auto evicted = least_recently_used_idle_peer(*state);
      if (!evicted) {
        VLOG_WARN(kLog, {{"key_id", key_id}}, "announce not recorded: rooted-peer table full of peers in use");
        co_return;
      }
      VLOG_INFO(kLog, {{"key_id", *evicted}, {"for_key_id", key_id}},
                "rooted peer forgotten to make room: the least recently used without a link");
      state->rooted.erase(*evicted);
      state->rooted_used.erase(*evicted);
    }
    VLOG_INFO(kLog, {{"key_id", key_id}, {"dest", hex_lower(destination)}, {"epoch", att->epoch}},
              "peer ROOTED via authenticated cold-start path");
    if (state->network_events)
      state->network_events->publish_announce(NetworkEvent::announce_received(
          key_id, bytes_of(destination), announce.app_data, EventSeverity::info,
          fmt::format("peer rooted via authenticated cold-start path (epoch {})", att->epoch)));
    RootedPeer peer;
    peer.provenance = chain;
    peer.transport_identity_pubkey = *transport_key;
    peer.identity_hash = identity_hash;
    peer.destination_hash = destination;
    peer.epoch = att->epoch;
    peer.emitted_at = emitted;
    state->rooted[key_id] = std::move(peer);
    state->rooted_used[key_id] = std::chrono::steady_clock::now();
    state->refused_announces.erase(key_id);
  }
}

// Announces rooted at once, at most `bound`; one destination's announces one
// after the other, the newest waiting one replacing an older.
struct RootingPool {
  std::mutex mutex;
  std::map<telvane_core::DestinationHash, std::optional<ev::AnnounceReceived>> active;  // running -> next
  common::Wakeup slot_free;
};

common::Task<void> rooting_worker(std::shared_ptr<TelvaneTransport::State> state, std::shared_ptr<RootingPool> pool,
                                  ev::AnnounceReceived event) {
  const auto destination = event.announce.destination_hash;
  for (;;) {
    co_await root_announce(state, std::move(event));
    std::lock_guard lock(pool->mutex);
    auto& next = pool->active[destination];
    if (next) {
      event = std::move(*next);
      next.reset();
      continue;
    }
    pool->active.erase(destination);
    break;
  }
  pool->slot_free.wake();
}

common::Task<void> schedule_rooting(const std::shared_ptr<TelvaneTransport::State>& state,
                                    const std::shared_ptr<RootingPool>& pool, ev::AnnounceReceived event) {
  const auto destination = event.announce.destination_hash;
  for (;;) {
    bool start = false;
    {
      std::lock_guard lock(pool->mutex);
      if (auto it = pool->active.find(destination); it != pool->active.end()) {
        it->second = std::move(event);
        co_return;
      }
      if (pool->active.size() < state->config.rooting_concurrency) {
        pool->active.emplace(destination, std::nullopt);
        start = true;
      }
    }
    // Started outside the lock: the worker may run at once on this thread.
    if (start) {
      state->runtime->spawn(rooting_worker(state, pool, std::move(event)),
                            common::SpawnOptions{.name = "telvane announce rooting"});
      co_return;
    }
    co_await pool->slot_free.wait();
  }
}

// ---- the other events -------------------------------------------------------

common::Task<bool> identity_denied(const TelvaneTransport::State& state, const Hash16& identity_hash) {
  auto rule = co_await denying_rule(state, identity_hash);
  // A deny-list that cannot be read denies: better an envelope refused than
  // a denied peer heard.
  if (!rule) {
    VLOG_WARN(kLog, {{"error", rule.error().message()}}, "deny-list unavailable; inbound link treated as denied");
    co_return true;
  }
  if (!*rule) co_return false;
  record_hit_later(state, identity_hash);
  co_return true;
}

// ---- handing envelopes to the intake ---------------------------------------

// The envelopes the loop has received and the intake has not yet taken, in
// the order they came. One task hands them over one at a time, so that the
// loop never waits for the intake: a loop parked on a full intake answered
// no link request meanwhile, and the node's bounded event queue dropped
// events. Bounded by kMaxWaitingEnvelopes envelopes and kMaxWaitingBytes
// bytes (one envelope alone may pass the latter; the node's resource size
// bounds it). An envelope that finds the bounds reached is dropped and
// logged: the node has already proved the transfer to its sender, so the
// mesh carries no refusal, and a durable sender, whose acknowledgement never
// comes, sends the envelope again.
class Handover {
 public:
  static constexpr std::size_t kMaxWaitingEnvelopes = 64;
  static constexpr std::size_t kMaxWaitingBytes = 32 * 1024 * 1024;

  // False when the envelope was dropped.
  bool offer(runtime::InboundEnvelope envelope) {
    const std::size_t size = envelope.envelope_bytes.size();
    {
      std::lock_guard lock(mutex_);
      if (queue_.size() >= kMaxWaitingEnvelopes || (waiting_bytes_ > 0 && waiting_bytes_ + size > kMaxWaitingBytes))
        return false;
      waiting_bytes_ += size;
      queue_.push_back(std::move(envelope));
    }
    ready_.wake();
    return true;
  }
  // No more offers: the hand-over ends once what waits is handed over.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.wake();
  }
  static common::Task<void> run(std::shared_ptr<Handover> self, runtime::InboundSender inbound) {
    for (;;) {
      std::optional<runtime::InboundEnvelope> next;
      {
        std::lock_guard lock(self->mutex_);
        if (!self->queue_.empty()) {
          next.emplace(std::move(self->queue_.front()));
          self->queue_.pop_front();
        } else if (self->closed_) {
          co_return;
        }
      }
      if (!next) {
        co_await self->ready_.wait();
        continue;
      }
      const std::size_t size = next->envelope_bytes.size();
      const bool taken = co_await inbound.send(std::move(*next));
      {
        std::lock_guard lock(self->mutex_);
        self->waiting_bytes_ -= size;
      }
      if (!taken) VLOG_ERROR(kLog, {{"error", "inbound channel closed"}}, "inbound channel send failed");
    }
  }

 private:
  std::mutex mutex_;
  std::deque<runtime::InboundEnvelope> queue_;  // under mutex_, with the two below
  std::size_t waiting_bytes_ = 0;               // queued or being handed over
  bool closed_ = false;
  common::Wakeup ready_;  // the hand-over task's
};

template <class Map>
void cap_oldest(Map& map, std::size_t cap) {
  while (map.size() > cap) map.erase(map.begin());
}

// How this side heard a peer (peer_heard).
enum class HeardBy : std::uint8_t { announce, proved_link };

// The peer of `destination` was heard at `at`. Whatever proves it lives
// says it is reached again after a link to it closed: its announce, but as
// well a link to it whose end proved its identity, for a peer whose
// announces are lost on their way (one started again announces once as it
// starts and once on each new connection) may still take and answer texts.
// The calls waiting for its late answer are woken, to end a stated time
// after it (late_answer_given_up); the durable texts proved on a closed
// link to it wait for their acknowledgement as long as such a call would,
// then go again (tell_unanswered_due), and it is greeted for them (over a
// link, only as their wait begins).
void peer_heard(TelvaneTransport::State& s, const Hash16& destination, SteadyTime at, HeardBy by) {
  std::vector<LinkId> late_answers;  // the closed links of calls waiting for the peer's answer
  {
    std::lock_guard lock(s.mutex);
    if (by == HeardBy::announce) {
      ++s.announces_heard[destination];
      cap_oldest(s.announces_heard, kMaxAnnounceCounts);
    }
    auto& heard_at = s.peers_heard_at[destination];
    heard_at = std::max(heard_at, at);
    cap_oldest(s.peers_heard_at, kMaxAnnounceCounts);
    for (auto [it, end] = s.late_answer_waits.equal_range(destination); it != end; ++it)
      late_answers.push_back(it->second);
    // Links to a peer come up far more often than it announces (one after
    // each closed for its proofs being lost, say): greeted at each, the peer
    // would root an announce of ours as often; once, as the wait begins, is
    // enough.
    if (auto unanswered = s.unanswered.heard(destination, at, s.config.greeting_delay);
        unanswered && (by == HeardBy::announce || unanswered->begun))
      ask_greeting_locked(s, unanswered->wait.greeting);
  }
  for (const auto& link : late_answers) s.link_waiters.wake(link);
}

// ---- one handler per node event --------------------------------------------

common::Task<void> on_link_request(TelvaneTransport::State& s, const ev::LinkRequest& lr) {
  auto accepted = co_await s.driver->accept_link_async(lr.link_id);
  if (!accepted) {
    VLOG_WARN(kLog, {{"error", accepted.error().message()}}, "accept_link failed");
    co_return;
  }
  (void)s.driver->set_resource_strategy(lr.link_id, telvane_core::node::ResourceStrategy::AcceptAll);
}

common::Task<void> on_link_established(TelvaneTransport::State& s, const ev::LinkEstablished& le) {
  (void)s.driver->set_resource_strategy(le.link_id, telvane_core::node::ResourceStrategy::AcceptAll);
  // The peer of the destination this side opened the link to: its proof
  // was signed by that destination's identity, so that peer lives now.
  // Over a medium without connections (UDP) this may be all that tells of
  // a peer started again whose announces were lost: the path to it
  // outlives its restart, so this side asks for none (the answer would be
  // heard as an announce), and the peer opens no link of its own unless it
  // has something to send.
  std::optional<Hash16> proved_peer;
  if (le.is_initiator) {
    // Tell the peer who is sending, before any envelope goes on the link.
    std::optional<telvane_core::node::LinkError> refused;
    auto sent = co_await s.driver->with_node_in_order_async(
        [&](telvane_std::node::FileNode& node) -> std::optional<telvane_core::node::NodeOutput> {
          if (auto it = node.links().find(le.link_id); it != node.links().end())
            proved_peer = it->second.destination_hash().bytes;
          auto identified =
              node.identify(le.link_id, *s.identity, telvane_core::at_ms(telvane_std::interfaces::mesh_clock_ms()));
          if (!identified) {
            refused = identified.error();
            return std::nullopt;
          }
          return std::move(*identified);
        });
    if (refused) {
      VLOG_WARN(kLog, {{"link", le.link_id.hex()}, {"error", refused->message()}}, "link identify failed");
    } else if (!sent) {
      VLOG_WARN(kLog, {{"link", le.link_id.hex()}, {"error", sent.error().message()}}, "link identify failed");
    }
  }
  {
    std::lock_guard lock(s.mutex);
    s.established[le.link_id] = static_cast<std::uint64_t>(std::max<std::int64_t>(0, common::utc_now().unix_seconds()));
  }
  s.link_waiters.wake(le.link_id);
  if (proved_peer) peer_heard(s, *proved_peer, std::chrono::steady_clock::now(), HeardBy::proved_link);
  publish_link(s, NetworkEventKind::LinkEstablished, EventSeverity::info, "link established", le.link_id);
}

common::Task<void> on_link_stale(TelvaneTransport::State& s, const ev::LinkStale& st) {
  publish_link(s, NetworkEventKind::LinkDropped, EventSeverity::warning, "link became stale", st.link_id);
  co_return;
}

common::Task<void> on_link_identified(TelvaneTransport::State& s, const ev::LinkIdentified& li) {
  if (co_await identity_denied(s, li.identity_hash)) {
    VLOG_INFO(kLog, {{"link", li.link_id.hex()}, {"identity", hex_lower(li.identity_hash)}},
              "link from a blackholed identity closed");
    {
      std::lock_guard lock(s.mutex);
      s.refused_links.push_back(li.link_id);
      if (s.refused_links.size() > kMaxRefusedLinks) s.refused_links.pop_front();
    }
    (void)co_await close_link(s, li.link_id);
    co_return;
  }
  {
    std::lock_guard lock(s.mutex);
    s.link_identities[li.link_id] = li.identity_hash;
  }
  // It proved its identity on its own link: the peer of the destination
  // that identity announces lives now.
  peer_heard(s, destination_of_identity(li.identity_hash), std::chrono::steady_clock::now(), HeardBy::proved_link);
  publish_link(s, NetworkEventKind::LinkEstablished, EventSeverity::info, "link identified", li.link_id,
               hex_lower(li.identity_hash));
}

common::Task<void> on_link_closed(TelvaneTransport::State& s, const ev::LinkClosed& lc) {
  forget_link(s, lc.link_id);
  const auto reason = std::string(telvane_core::link::to_string(lc.reason));
  VLOG_DEBUG(kLog, {{"link", lc.link_id.hex()}, {"reason", reason}}, "link closed");
  publish_link(s, NetworkEventKind::LinkDropped,
               lc.reason == telvane_core::link::LinkCloseReason::Normal ? EventSeverity::info : EventSeverity::warning,
               fmt::format("link closed: {}", reason), lc.link_id);
  co_return;
}

common::Task<void> on_resource_completed(const std::shared_ptr<TelvaneTransport::State>& state,
                                         ev::ResourceCompleted& rc, Handover& inbound) {
  auto& s = *state;
  if (rc.is_sender) {
    {
      std::lock_guard lock(s.mutex);
      s.finished[rc.resource_hash] = FinishedTransfer{std::nullopt, std::chrono::steady_clock::now()};
      cap_oldest(s.finished, kMaxFinishedTransfers);
    }
    s.link_waiters.wake(rc.link_id);
    co_return;
  }
  if (rc.segment_index != 1 || rc.data.empty()) co_return;
  // Every link is accepted and every envelope on one goes to dispatch,
  // which verifies it: a link's identification, when its peer gave one,
  // says whom the link vouches for and whose deny-list rule applies, and
  // is never a condition (a peer need not identify, and the packet that
  // carries it may be lost).
  std::optional<Hash16> sender;            // the identity the link's peer proved, if it did
  std::optional<std::string> rooted_key;   // the federation key that identity is rooted to
  std::optional<Hash16> claimed_identity;  // unidentified: the rooted identity of the key the envelope claims
  const std::string_view bytes_text(reinterpret_cast<const char*>(rc.data.data()), rc.data.size());
  bool refused = false;  // its link proved a denied identity
  {
    std::lock_guard lock(s.mutex);
    refused = std::find(s.refused_links.begin(), s.refused_links.end(), rc.link_id) != s.refused_links.end();
    if (auto it = s.link_identities.find(rc.link_id); it != s.link_identities.end()) sender = it->second;
    bool ambiguous = false;  // two keys rooted to one identity vouch for neither
    if (sender)
      for (const auto& [key_id, peer] : s.rooted)
        if (peer.identity_hash == *sender) {
          ambiguous = ambiguous || rooted_key.has_value();
          rooted_key = key_id;
        }
    if (ambiguous) rooted_key.reset();
    if (!sender) {
      if (auto claimed = model::claimed_signing_key_id(bytes_text))
        if (auto it = s.rooted.find(*claimed); it != s.rooted.end()) claimed_identity = it->second.identity_hash;
    }
  }
  if (refused) {
    VLOG_INFO(kLog, {{"link", rc.link_id.hex()}}, "inbound envelope dropped: its link's peer is blackholed");
    co_return;
  }
  // A denied identity is not heard: over its own identified link, or
  // claiming its own key over a link that never said who it is (one that
  // claims another key fails its signature in dispatch).
  if (const auto denied_identity = sender ? sender : claimed_identity;
      denied_identity && co_await identity_denied(s, *denied_identity)) {
    VLOG_INFO(kLog, {{"link", rc.link_id.hex()}, {"identity", hex_lower(*denied_identity)}},
              "inbound envelope dropped: sender identity is blackholed");
    (void)co_await close_link(s, rc.link_id);
    co_return;
  }
  const std::size_t bytes = rc.data.size();
  VLOG_DEBUG(kLog, {{"link", rc.link_id.hex()}, {"bytes", bytes}, {"identified", sender.has_value()}},
             "inbound envelope resource completed");
  runtime::InboundEnvelope envelope{std::move(rc.data), std::string(kTransportId)};
  if (rooted_key)
    envelope.authenticated_peer =
        runtime::AuthenticatedPeer{std::move(*rooted_key), runtime::PeerAuthentication::rooted_link};
  envelope.answer_route = answer_route_over(state, rc.link_id, sender.has_value(), std::chrono::steady_clock::now());
  envelope.acknowledgement_unwanted = says_acknowledgement_unwanted(rc.metadata);
  if (!inbound.offer(std::move(envelope)))
    VLOG_WARN(kLog, {{"link", rc.link_id.hex()}, {"bytes", bytes}},
              "inbound envelope dropped: the envelopes waiting for inbound dispatch are at their bound");
}

common::Task<void> on_resource_failed(TelvaneTransport::State& s, const ev::ResourceFailed& rf) {
  if (!rf.is_sender) co_return;
  {
    std::lock_guard lock(s.mutex);
    s.finished[rf.resource_hash] =
        FinishedTransfer{rf.error.message(), std::chrono::steady_clock::now(), rf.parts_sent,
                         rf.error.is<telvane_core::resource::resource_error::LinkNotActive>(), rf.every_part_sent};
    cap_oldest(s.finished, kMaxFinishedTransfers);
  }
  s.link_waiters.wake(rf.link_id);
}

// Every part of an outgoing transfer went out, whose release at all_sent
// was asked for while parts were still to go (the node tells only then): a
// send whose text's answer tells its end gives the link to the send
// waiting for it now (transfer_on_link).
common::Task<void> on_resource_progress(TelvaneTransport::State& s, const ev::ResourceProgress& progress) {
  if (progress.is_sender && progress.progress >= 1.0f) s.link_waiters.wake(progress.link_id);
  co_return;
}

// The node's early queries of an outgoing transfer's proof went unanswered
// for their time-outs, and its receiver asked for no part since: the
// transfer gives way to the next one now (transfer_on_link).
common::Task<void> on_resource_asked_in_vain(TelvaneTransport::State& s, const ev::ResourceAskedInVain& vain) {
  {
    std::lock_guard lock(s.mutex);
    auto it = s.transfers_on_links.find(vain.link_id);
    if (it == s.transfers_on_links.end() || it->second.resource != vain.resource_hash) co_return;
    it->second.yields = true;
  }
  s.link_waiters.wake(vain.link_id);
}

// The node asked for an outgoing transfer's proof again. Once it asked as
// the proof's whole wait ran out (3 RTT and ten seconds after the last
// part, the early queries unanswered), and nothing answered what the
// transfer carried meanwhile (answer_heard ends its wait), the link's
// proofs are being lost: the send waiting on it (or the next one, queued
// behind this transfer) leaves the link for a new one rather than wait out
// the node's further queries. A slow receiver has that whole wait.
common::Task<void> on_resource_proof_queried(TelvaneTransport::State& s, const ev::ResourceProofQueried& pq) {
  if (pq.waits_passed == 0) {
    // Early. An answer's transfer gives way to the next one now: were its
    // receiver still taking it in, the copy of the text it answers gets the
    // answer again, and the answers behind it are not held back by proofs
    // being lost. A send's waits for the query's answer or time-out
    // (on_resource_asked_in_vain): nothing gets its text again.
    {
      std::lock_guard lock(s.mutex);
      auto it = s.transfers_on_links.find(pq.link_id);
      if (it == s.transfers_on_links.end() || it->second.resource != pq.resource_hash || it->second.sent) co_return;
      it->second.yields = true;
    }
    s.link_waiters.wake(pq.link_id);
    co_return;
  }
  {
    std::lock_guard lock(s.mutex);
    if (!s.established.contains(pq.link_id)) co_return;
    s.unproved_links.insert(pq.link_id);
    cap_oldest(s.unproved_links, kMaxFinishedTransfers);
  }
  s.link_waiters.wake(pq.link_id);
}

common::Task<void> on_response_received(TelvaneTransport::State& s, ev::ResponseReceived& rr) {
  {
    std::lock_guard lock(s.mutex);
    if (!s.awaited_requests.contains(rr.request_id)) co_return;  // its caller gave up
    s.request_responses[rr.request_id] = std::move(rr.response_data);
    cap_oldest(s.request_responses, kMaxRequestAnswers);
  }
  s.request_waiters.wake(rr.request_id);
}

common::Task<void> on_request_timed_out(TelvaneTransport::State& s, const ev::RequestTimedOut& rt) {
  {
    std::lock_guard lock(s.mutex);
    if (!s.awaited_requests.contains(rt.request_id)) co_return;
    s.timed_out_requests.insert(rt.request_id);
    cap_oldest(s.timed_out_requests, kMaxRequestAnswers);
  }
  s.request_waiters.wake(rt.request_id);
}

// A link's packets go by the interface it came up on: once that is gone
// (the peer's connection closed, the peer restarted), the link is dead, and
// a send kept on it would wait for a proof that cannot come. Their
// LinkClosed events take them out of the tables.
common::Task<void> on_interface_down(TelvaneTransport::State& s, const ev::InterfaceDown& down) {
  auto sent = co_await s.driver->with_node_in_order_async(
      [&](telvane_std::node::FileNode& node) -> std::optional<telvane_core::node::NodeOutput> {
        return node.close_links_on(down.interface_index,
                                   telvane_core::at_ms(telvane_std::interfaces::mesh_clock_ms()));
      });
  if (!sent)
    VLOG_WARN(kLog, {{"interface", down.interface_index}, {"error", sent.error().message()}},
              "links of an interface that went down not closed");
}

common::Task<void> on_unhandled(std::size_t index) {
  VLOG_TRACE(kLog, {{"event", index}}, "unhandled Telvane event");
  co_return;
}

common::Task<void> handle_event(std::shared_ptr<TelvaneTransport::State> state, telvane_core::node::NodeEvent event,
                                Handover& inbound) {
  auto& s = *state;
  const std::size_t index = event.index();
  co_await std::visit(
      common::Overloaded{
          [&](ev::LinkRequest& e) { return on_link_request(s, e); },
          [&](ev::LinkEstablished& e) { return on_link_established(s, e); },
          [&](ev::LinkStale& e) { return on_link_stale(s, e); },
          [&](ev::LinkIdentified& e) { return on_link_identified(s, e); },
          [&](ev::LinkClosed& e) { return on_link_closed(s, e); },
          [&](ev::ResourceCompleted& e) { return on_resource_completed(state, e, inbound); },
          [&](ev::ResourceFailed& e) { return on_resource_failed(s, e); },
          [&](ev::ResourceProofQueried& e) { return on_resource_proof_queried(s, e); },
          [&](ev::ResourceAskedInVain& e) { return on_resource_asked_in_vain(s, e); },
          [&](ev::ResourceProgress& e) { return on_resource_progress(s, e); },
          [&](ev::ResponseReceived& e) { return on_response_received(s, e); },
          [&](ev::RequestTimedOut& e) { return on_request_timed_out(s, e); },
          [&](ev::RequestReceived& e) { return answer_request(s, std::move(e)); },
          [&](ev::InterfaceDown& e) { return on_interface_down(s, e); },
          [&](auto&) { return on_unhandled(index); },
      },
      event);
}

// Closes the peers' links idle too long; forgets finished transfers nobody
// claimed, and links the node no longer holds (their closing event may have
// been dropped from a full event queue).
common::Task<void> upkeep(TelvaneTransport::State& s) {
  const auto now = std::chrono::steady_clock::now();
  std::set<LinkId> held;
  s.driver->with_node([&](telvane_std::node::FileNode& node) {
    for (const auto& entry : node.links()) held.insert(entry.first);
  });
  std::vector<LinkId> idle;
  std::vector<LinkId> gone;
  std::vector<std::string> unlinked;
  {
    std::lock_guard lock(s.mutex);
    std::erase_if(s.established, [&](const auto& entry) {
      if (held.contains(entry.first)) return false;
      gone.push_back(entry.first);
      return true;
    });
    std::erase_if(s.link_identities, [&](const auto& entry) { return !held.contains(entry.first); });
    std::erase_if(s.unproved_links, [&](const LinkId& link) { return !held.contains(link); });
    std::erase_if(s.peer_links, [&](const auto& entry) {
      const auto& link = entry.second;
      if (link.busy) return false;
      if (held.contains(link.link)) {
        if (now - link.last_used < s.config.link_idle_timeout) return false;
        idle.push_back(link.link);
      }  // else gone already: nothing to close
      unlinked.push_back(entry.first);
      return true;
    });
    std::erase_if(s.finished, [&](const auto& entry) { return now - entry.second.at >= s.config.completed_retention; });
  }
  for (const auto& link : gone) s.link_waiters.wake(link);
  for (const auto& key_id : unlinked) s.turn_waiters.wake_one(key_id);
  if (!gone.empty()) unanswered_links_closed(s, gone);
  for (const auto& link : idle) {
    VLOG_DEBUG(kLog, {{"link", link.hex()}}, "idle peer link closed");
    (void)co_await close_link(s, link);
  }
}

// Answers a destination heard for the first time with an announce of our
// own, so that a peer that just joined need not wait a whole announce
// interval to hear us: one that joined over a medium without connections,
// or through a relay, hears no announce the node makes on a connection
// coming up. At most one such announce per kGreetEvery,
// whatever a flood of new identities does; the set of destinations greeted
// is bounded and forgets the oldest. The announce waits the configured
// greeting_delay: the node's own re-announce may have gone out this very
// second, and a peer takes an announce of one destination only when its
// emission time (whole seconds) is later than the last one's.
class Greeter {
 public:
  static constexpr auto kGreetEvery = 2s;
  static constexpr std::size_t kRemembered = 4096;
  bool greet(const telvane_core::DestinationHash& dest, SteadyTime now) {
    if (greeted_.contains(dest)) return false;
    if (last_ && now - *last_ < kGreetEvery) return false;  // not remembered: a later announce may still greet
    last_ = now;
    greeted_.insert(dest);
    order_.push_back(dest);
    if (order_.size() > kRemembered) {
      greeted_.erase(order_.front());
      order_.pop_front();
    }
    return true;
  }

 private:
  std::set<telvane_core::DestinationHash> greeted_;
  std::deque<telvane_core::DestinationHash> order_;
  std::optional<SteadyTime> last_;
};

}  // namespace

common::Task<common::Result<void, TransportError>> TelvaneTransport::listen(runtime::InboundSender inbound,
                                                                            common::WatchReceiver shutdown) {
  auto state = state_;
  if (state->listen_taken.exchange(true)) co_return tl::unexpected(TransportError(te::Config{"listen called twice"}));
  auto events = state->events;
  const auto addr = state->config.listen_addr.to_string();
  const auto dest = hex_lower(state->destination_hash);
  VLOG_INFO(kLog, {{"addr", addr}, {"dest", dest}}, "Telvane transport listening");
  if (state->network_events)
    state->network_events->publish_interface(
        NetworkEvent::transport_state(NetworkEventKind::TransportUp, std::string(kTransportId),
                                      fmt::format("Telvane transport listening on {} (dest {})", addr, dest)));
  co_await announce(*state, true);
  co_await ask_known_peers(*state);
  auto next_announce = std::chrono::steady_clock::now() + state->config.announce_interval;
  const auto upkeep_every = state->config.upkeep_interval;
  auto next_upkeep = std::chrono::steady_clock::now() + upkeep_every;
  auto next_unanswered_check = std::chrono::steady_clock::now();
  auto pool = std::make_shared<RootingPool>();
  auto handover = std::make_shared<Handover>();
  {
    std::lock_guard lock(state->mutex);
    state->inbound = inbound;
  }
  // However the loop ends, the receiver is let go of (its last sender
  // ends its stream).
  struct ForgetInbound {
    TelvaneTransport::State& state;
    ~ForgetInbound() {
      std::lock_guard lock(state.mutex);
      state.inbound.reset();
    }
  } forget_inbound{*state};
  state->runtime->spawn(Handover::run(handover, std::move(inbound)),
                        common::SpawnOptions{.name = "telvane inbound hand-over", .at_shutdown = common::AtShutdown::cancel});
  // However the loop ends: the hand-over then ends once what waits is
  // handed over, and lets go of the sender.
  struct CloseHandover {
    std::shared_ptr<Handover> handover;
    ~CloseHandover() { handover->close(); }
  } close_handover{handover};
  // However the loop ends, nothing hears the node after it: what waits on
  // the node's events ends now rather than at its own bound.
  struct StopWaits {
    TelvaneTransport::State& state;
    ~StopWaits() { stop_waits(state); }
  } stop_waiting{*state};
  Greeter greeter;
  std::optional<SteadyTime> greet_at;

  bool stream_ended = false;
  while (!shutdown.has_changed() && !shutdown.closed()) {
    auto wait = [events] { return events->pop_for(kEventWait); };
    auto event = co_await state->event_lane->run(std::move(wait));
    if (event) {
      if (auto* announced = std::get_if<ev::AnnounceReceived>(&*event)) {
        const auto heard_at = std::chrono::steady_clock::now();
        peer_heard(*state, announced->announce.destination_hash.bytes, heard_at, HeardBy::announce);
        if (!greet_at && greeter.greet(announced->announce.destination_hash, heard_at))
          greet_at = heard_at + state->config.greeting_delay;
        co_await schedule_rooting(state, pool, std::move(*announced));
      } else {
        co_await handle_event(state, std::move(*event), *handover);
      }
    } else if (events->closed()) {
      stream_ended = true;
      break;
    }
    if (state->greeting_asked.exchange(false)) {
      std::lock_guard lock(state->mutex);
      if (state->greeting_asked_at && (!greet_at || *greet_at < *state->greeting_asked_at))
        greet_at = state->greeting_asked_at;
      state->greeting_asked_at.reset();
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_unanswered_check) {  // once a wait of the loop, not once an event
      tell_unanswered_due(*state, now);
      next_unanswered_check = now + kEventWait;
    }
    if (now >= next_announce || (greet_at && now >= *greet_at)) {
      co_await announce(*state, false);
      next_announce = now + state->config.announce_interval;
      greet_at.reset();
    }
    if (now >= next_upkeep) {
      co_await upkeep(*state);
      next_upkeep = now + upkeep_every;
    }
  }
  if (stream_ended) {
    VLOG_INFO(kLog, "Telvane event channel closed; listener exiting");
    if (state->network_events)
      state->network_events->publish_interface(NetworkEvent::transport_state(
          NetworkEventKind::TransportDown, std::string(kTransportId), "Telvane transport listen loop exited"));
  }
  co_return common::Result<void, TransportError>{};
}

}  // namespace wendril::telvane

VISTREL_FRAME_DELETE_WARNING_ON
