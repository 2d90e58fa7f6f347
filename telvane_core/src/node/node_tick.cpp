// The node's timer and its next deadline, which mirror each other step by
// step.

#include "telvane_core/node/node.hpp"

#include <limits>

#include "common/log.hpp"
#include "telvane_core/saturating.hpp"

namespace telvane_core::node {

namespace detail {
inline constexpr std::uint8_t kRttSends = 6;
inline constexpr std::uint64_t kManagementAnnounceIntervalMs = 7'200'000;
inline constexpr std::uint64_t kChannelPollMs = 1000;
}  // namespace detail

template <class Condition>
std::vector<LinkId> Node::links_where(Condition condition) {
  std::vector<LinkId> ids;
  for (auto& [id, link] : links_) {
    if (condition(link)) ids.push_back(id);
  }
  return ids;
}

NodeOutput Node::tick(MonotonicInstant at) {
  const std::uint64_t now = to_ms(at);
  transport_.tick(now);
  transport_.retry_discovery_path_requests(*random_, now);
  tick_establishment(now);
  channel_receipts_.expire(now);
  tick_rtt(now);
  tick_keepalive_and_stale(now);
  tick_channels(now);
  tick_resources(now);
  tick_requests(now);
  tick_management_announce(now);
  return collect_output(now);
}

namespace detail {
// The longest round trip the receiver of the link's outgoing resource runs
// its time-outs on: as the responder, what this side told it (at least
// kLeastRttToldMs); as the initiator, its own, about the time its first
// request took to follow the advertisement (within what it told this side).
inline std::uint64_t receiver_rtt_ms(const link::Link& link, const resource::OutgoingResource& outgoing) {
  if (link.is_initiator()) return std::max(link.rtt_ms(), link::kLeastRttToldMs);
  return resource::OutgoingResource::rtt_or_twice_seen_ms(link.rtt_ms(), outgoing.first_request_after_ms());
}

// The round trip this side runs the time-outs of the link's incoming
// resource on (the wait for the parts it asked for): the link's. A
// responder is told at least kLeastRttToldMs by an initiator of this node,
// whatever the real one: it runs them on twice the round trip it saw itself
// as the link was set up when that is less, as an initiator runs its own on
// the one it measured, so that a lost part costs a text a fraction of a
// second on a fast link rather than the seconds the floor gives.
inline std::uint64_t incoming_rtt_ms(const link::Link& link) {
  if (link.is_initiator()) return link.rtt_ms();
  return resource::OutgoingResource::rtt_or_twice_seen_ms(link.rtt_ms(), link.handshake_rtt_seen_ms());
}

// The same for a resource released to the next transfer, taken at its
// longest (the receiver's own round trip, not the one its requests showed):
// it is served for as long as its receiver may still ask for it.
inline std::uint64_t released_receiver_rtt_ms(const link::Link& link) {
  return link.is_initiator() ? std::max(link.rtt_ms(), link::kLeastRttToldMs) : link.rtt_ms();
}

// When a pending link's establishment started, or nothing once established.
inline std::optional<std::uint64_t> establishment_started(const link::LinkPhase& phase) {
  if (const auto* out = std::get_if<link::PendingOutgoing>(&phase)) return out->created_at_ms;
  if (const auto* in = std::get_if<link::PendingIncoming>(&phase)) return in->proof_sent_at_ms;
  return std::nullopt;
}

inline bool awaits_rtt_confirmation(const link::Link& link) {
  return link.is_initiator() && link.state() == link::LinkState::Active && !link.rtt_confirmed() &&
         link.rtt_sent_at_ms().has_value();
}

// Whole seconds after which a stale link is closed: the stale time, four
// round trips and five seconds.
inline std::uint64_t stale_close_after_s(const link::Link& link) {
  const std::uint64_t grace = link.rtt_us() ? 4 * *link.rtt_us() / 1'000'000 : 0;
  return saturating::add(saturating::add(link.stale_s(), grace), 5);
}

// The keepalive base of an active initiator link, or nothing.
inline std::optional<std::uint64_t> keepalive_base_s(const link::Link& link) {
  if (link.last_keepalive_s() != 0) return link.last_keepalive_s();
  return link.established_at_s();
}
}  // namespace detail

// An initiator's link request, or the proof that answers it, lost on a fast
// link would cost the whole establishment time-out (twelve seconds for one
// hop) before the request went again. So the request also goes once more a
// little after it was sent (request_resend_ms: two seconds for one hop): a
// lost request reaches the peer then, and a peer that had it answers the
// copy with its proof again. The time-out, its count of re-sends and so the
// time a link is given up after are unchanged; each time-out's re-send is
// followed by one early copy again.
bool Node::due_for_early_resend(const LinkId& id, const link::Link& link, std::uint64_t now) const {
  if (!link.is_initiator() || link_requests_resent_early_.contains(id)) return false;
  const auto* pending = std::get_if<link::PendingOutgoing>(&link.phase());
  if (pending == nullptr || link.request_resend_ms() >= link.establishment_timeout_ms()) return false;
  const std::uint64_t elapsed = saturating::elapsed(now, pending->created_at_ms);
  return elapsed > link.request_resend_ms() && elapsed <= link.establishment_timeout_ms();
}

void Node::tick_establishment(std::uint64_t now) {
  for (const LinkId& id :
       links_where([&](const link::Link& link) { return due_for_early_resend(link.link_id(), link, now); })) {
    link::Link* link = link_of(id);
    if (link == nullptr) continue;
    VLOG_DEBUG(detail::kLinkLog, "Link <{}> not yet established, request sent once more", id);
    send_link_request(*link, now, false);
    link_requests_resent_early_.insert_or_assign(id, now);
  }
  const auto due = links_where([&](const link::Link& link) {
    const auto started = detail::establishment_started(link.phase());
    return started && saturating::elapsed(now, *started) > link.establishment_timeout_ms();
  });
  for (const LinkId& id : due) {
    link::Link* link = link_of(id);
    if (link == nullptr) continue;
    auto retries = link_request_retries_.find(id);
    if (link->is_initiator() && retries != link_request_retries_.end() && retries->second > 0) {
      --retries->second;
      VLOG_DEBUG(detail::kLinkLog, "Link <{}> establishment timed out, resending request ({} retries left)", id,
                 retries->second);
      send_link_request(*link, now);
      link_requests_resent_early_.erase(id);
      continue;
    }
    VLOG_DEBUG(detail::kLinkLog, "Link <{}> establishment timed out (no retries left)", id);
    end_link(id, LinkCloseReason::Timeout, now);
  }
}

void Node::send_link_request(link::Link& link, std::uint64_t now, bool restart_timeout) {
  const RequestRoute route = request_route(link.destination_hash());
  // Built from the link's own keys, so the id stays the same.
  const Bytes request = link.build_link_request_packet(route.transport_id, route.hops, route.mtu);
  if (restart_timeout) link.note_request_sent(now);
  if (!transport_.send_to_destination(link.destination_hash(), request, now)) transport_.broadcast(request);
}

// A request sent while the destination had no path went out on the
// interfaces there were, and one sent along a path that has since changed
// went the old way: when the peer restarted, say, the request went before
// its new connection came up, and would wait out the establishment time
// (twelve seconds for one hop) before going again. Its new path, heard from
// the announce its node makes on the new connection, takes the request at
// once. A copy that reaches a peer holding the first is a duplicate there.
void Node::resend_link_requests_to(const DestinationHash& dest, std::uint64_t now) {
  for (const LinkId& id : links_where([&](const link::Link& link) {
         return link.is_initiator() && link.destination_hash() == dest &&
                std::holds_alternative<link::PendingOutgoing>(link.phase());
       })) {
    link::Link* link = link_of(id);
    if (link == nullptr) continue;
    VLOG_DEBUG(detail::kLinkLog, "Link <{}> request sent again along the destination's new path", id);
    send_link_request(*link, now);
  }
}

void Node::tick_rtt(std::uint64_t now) {
  auto silent = [&](const link::Link& link) {
    return detail::awaits_rtt_confirmation(link) &&
           saturating::elapsed(now, *link.rtt_sent_at_ms()) >= link.timeout_ms();
  };
  for (const LinkId& id : links_where([&](const link::Link& link) {
         return silent(link) && link.rtt_attempts() >= 1 && link.rtt_attempts() < detail::kRttSends;
       })) {
    link::Link* link = link_of(id);
    if (link == nullptr) continue;
    resend_rtt(*link, now);
  }
  for (const LinkId& id :
       links_where([&](const link::Link& link) { return silent(link) && link.rtt_attempts() >= detail::kRttSends; })) {
    VLOG_WARN(detail::kLinkLog, "RTT delivery failed after {} attempts on link <{}>", detail::kRttSends, id);
    end_link(id, LinkCloseReason::Timeout, now);
  }
}

void Node::resend_rtt(link::Link& link, std::uint64_t now) {
  const double rtt_s = link.rtt_us() ? static_cast<double>(*link.rtt_us()) / 1'000'000.0 : 0.5;
  auto packet = link.build_rtt_packet(*random_, rtt_s);
  if (!packet) {
    VLOG_WARN(detail::kLinkLog, "RTT retry build failed: {}", packet.error().message());
    return;
  }
  link.note_rtt_sent(now);
  VLOG_DEBUG(detail::kLinkLog, "Resending RTT on link <{}> (attempt {}/{})", link.link_id(), link.rtt_attempts(),
             detail::kRttSends);
  send_outbound(link.link_id(), *packet, now);
}

void Node::tick_keepalive_and_stale(std::uint64_t now) {
  const std::uint64_t now_s = now / 1000;
  for (const LinkId& id : links_where([&](const link::Link& link) {
         const auto base = detail::keepalive_base_s(link);
         return link.is_initiator() && link.state() == link::LinkState::Active && base &&
                saturating::elapsed(now_s, *base) >= link.keepalive_s();
       })) {
    link::Link* link = link_of(id);
    if (link == nullptr) continue;
    auto keepalive = link->build_keepalive_packet();
    if (!keepalive) continue;
    VLOG_TRACE(detail::kLinkLog, "Sent keepalive on link <{}>", id);
    link->note_keepalive_sent(now);
    send_outbound(id, *keepalive, now);
  }
  for (const LinkId& id : links_where([&](const link::Link& link) {
         return link.state() == link::LinkState::Active && link.last_inbound_s() != 0 &&
                saturating::elapsed(now_s, link.last_inbound_s()) > link.stale_s();
       })) {
    VLOG_DEBUG(detail::kLinkLog, "Link <{}> marked stale, no activity", id);
    links_.at(id).mark_stale();
    events_.emplace_back(event::LinkStale{id});
  }
  for (const LinkId& id : links_where([&](const link::Link& link) {
         return link.state() == link::LinkState::Stale && link.last_inbound_s() != 0 &&
                saturating::elapsed(now_s, link.last_inbound_s()) > detail::stale_close_after_s(link);
       })) {
    VLOG_DEBUG(detail::kLinkLog, "Closing stale link <{}>", id);
    close_and_remove(id, LinkCloseReason::Stale, now);
  }
}

void Node::tick_channels(std::uint64_t now) {
  for (const LinkId& id : links_where([](link::Link& link) { return link.channel() != nullptr; })) {
    link::Link* link = link_of(id);
    if (link == nullptr) continue;
    const std::uint64_t rtt = link->rtt_ms();
    for (auto& action : link->channel()->poll_retransmits(now, rtt)) {
      if (auto* resend = std::get_if<link::Resend>(&action)) {
        VLOG_DEBUG(detail::kLinkLog, {{"seq", resend->seq}}, "link_mgr: queuing channel retransmit");
        auto packet = link->build_packet(resend->envelope, packet::PacketContext::Channel, *random_);
        if (!packet) continue;
        channel_receipts_.register_packet(*packet, id, resend->seq, now);
        events_.emplace_back(event::ChannelRetransmit{id, resend->seq, resend->tries});
        send_outbound(id, *packet, now);
      } else {
        VLOG_DEBUG(detail::kLinkLog, "link_mgr: channel teardown — closing link");
        close_and_remove(id, LinkCloseReason::ChannelExhausted, now);
        break;
      }
    }
  }
}

void Node::tick_resources(std::uint64_t now) {
  for (const LinkId& id : links_where([this](const link::Link& link) {
         const resource::LinkResources* slots = link_resources(link.link_id());
         return slots != nullptr &&
                (slots->outgoing() != nullptr || slots->incoming() != nullptr || !slots->released().empty());
       })) {
    link::Link* link = link_of(id);
    if (link == nullptr) continue;
    resource::LinkResources& slots = resources_of(id);
    const std::uint64_t rtt = link->rtt_ms();
    slots.drop_released_given_up(now, detail::released_receiver_rtt_ms(*link), rtt);
    if (resource::OutgoingResource* outgoing = slots.outgoing()) {
      auto poll = outgoing->poll_timeout(now, rtt, !slots.released().empty());
      if (std::holds_alternative<resource::outgoing_poll::Nothing>(poll)) {
        if (auto early = outgoing->poll_early_query(now, rtt, detail::receiver_rtt_ms(*link, *outgoing))) poll = *early;
      }
      if (auto* resend = std::get_if<resource::outgoing_poll::ResendAdvertisement>(&poll)) {
        // An initiator's round-trip packet that has not been confirmed may
        // have been lost, and with it the peer's last step of the link: a
        // peer still waiting for it ignores the advertisement. It goes
        // again first.
        if (link->is_initiator() && !link->rtt_confirmed()) resend_rtt(*link, now);
        send_encrypted(*link, resend->advertisement, packet::PacketContext::ResourceAdv, now);
      } else if (auto* query = std::get_if<resource::outgoing_poll::QueryProof>(&poll)) {
        // The peer keeps its proof packets by their hash: ask for that one.
        auto proof = link->build_plain_proof_packet(query->query, packet::PacketContext::ResourcePrf);
        if (proof) {
          const Hash32 proof_hash = packet::Packet::hash(*proof);
          if (auto request = link->build_plain_packet(proof_hash, packet::PacketContext::CacheRequest)) {
            link->note_outbound(now);
            send_outbound(id, *request, now);
            events_.emplace_back(event::ResourceProofQueried{id, outgoing->resource_hash(), outgoing->retries()});
          }
        }
      } else if (std::holds_alternative<resource::outgoing_poll::Failed>(poll)) {
        const ResourceHash hash = outgoing->resource_hash();
        const bool parts_sent = outgoing->sent_parts() > 0;
        slots.clear_outgoing();
        events_.emplace_back(event::ResourceFailed{id, hash, resource::resource_error::Timeout{}, true, parts_sent});
      }
      // (Unless the resource failed above.)
      if (resource::OutgoingResource* waiting = slots.outgoing();
          waiting != nullptr && waiting->poll_query_unanswered(now, rtt))
        events_.emplace_back(event::ResourceAskedInVain{id, waiting->resource_hash()});
    }
    if (resource::IncomingResource* incoming = slots.incoming()) {
      auto timeout = incoming->check_timeout(now, detail::incoming_rtt_ms(*link));
      if (auto* request = std::get_if<resource::timeout_outcome::Request>(&timeout)) {
        send_encrypted(*link, request->request, packet::PacketContext::ResourceReq, now);
      } else if (std::holds_alternative<resource::timeout_outcome::Failed>(timeout)) {
        const ResourceHash hash = incoming->resource_hash();
        slots.clear_incoming();
        events_.emplace_back(event::ResourceFailed{id, hash, resource::resource_error::Timeout{}, false});
      }
    }
  }
}

void Node::tick_requests(std::uint64_t now) {
  std::vector<Hash16> expired;
  for (const auto& [id, request] : pending_requests_) {
    if (saturating::add(request.sent_at_ms, request.timeout_ms) < now) expired.push_back(id);
  }
  for (const Hash16& id : expired) {
    auto found = pending_requests_.find(id);
    events_.emplace_back(event::RequestTimedOut{found->second.link_id, id});
    pending_requests_.erase(found);
  }
}

void Node::tick_management_announce(std::uint64_t now) {
  if (!next_management_announce_ms_ || now < *next_management_announce_ms_) return;
  const std::vector<DestinationHash> due = management_destinations_;
  for (const DestinationHash& dest : due) {
    if (!destinations_.contains(dest)) continue;
    auto announced = announce_destination(dest, std::nullopt);
    if (announced) {
      VLOG_DEBUG(detail::kNodeLog, "Management announce sent for <{}>", dest);
    } else if (announced.error().is<destination::announce_error::PacketTooLarge>()) {
      VLOG_WARN(detail::kNodeLog, "Management announce pack failed for <{}>", dest);
    } else {
      VLOG_WARN(detail::kNodeLog, "Management announce failed for <{}>: {}", dest, announced.error().message());
    }
  }
  next_management_announce_ms_ = saturating::add(now, detail::kManagementAnnounceIntervalMs);
}

std::optional<MonotonicInstant> Node::next_deadline(MonotonicInstant now) const {
  const std::optional<std::uint64_t> next = next_deadline_ms(to_ms(now));
  return next ? std::optional(at_ms(*next)) : std::nullopt;
}

std::optional<std::uint64_t> Node::next_deadline_ms(std::uint64_t now) const {
  std::optional<std::uint64_t> next = transport_.next_deadline(now);
  auto consider = [&](std::optional<std::uint64_t> candidate) {
    if (candidate && (!next || *candidate < *next)) next = candidate;
  };
  const std::uint64_t now_s = now / 1000;
  auto seconds_to_ms = [](std::uint64_t s) {
    return s > std::numeric_limits<std::uint64_t>::max() / 1000 ? std::numeric_limits<std::uint64_t>::max() : s * 1000;
  };
  bool any_channel = false;
  for (const auto& [id, link] : links_) {
    if (const auto started = detail::establishment_started(link.phase())) {
      consider(saturating::add(*started, link.establishment_timeout_ms()));
      if (link.is_initiator() && !link_requests_resent_early_.contains(id) &&
          link.request_resend_ms() < link.establishment_timeout_ms())
        consider(saturating::add(saturating::add(*started, link.request_resend_ms()), 1));
    }
    if (detail::awaits_rtt_confirmation(link) && link.rtt_attempts() >= 1 && link.rtt_attempts() < detail::kRttSends) {
      consider(saturating::add(*link.rtt_sent_at_ms(), link.timeout_ms()));
    }
    if (link.state() == link::LinkState::Active && link.is_initiator()) {
      const std::uint64_t base = detail::keepalive_base_s(link).value_or(now_s);
      consider(seconds_to_ms(saturating::add(base, link.keepalive_s())));
    }
    if (link.state() == link::LinkState::Active && link.last_inbound_s() != 0) {
      consider(seconds_to_ms(saturating::add(link.last_inbound_s(), link.stale_s())));
    }
    if (link.state() == link::LinkState::Stale) consider(saturating::add(now, detail::kChannelPollMs));
    if (link.channel() != nullptr) any_channel = true;
    if (const resource::LinkResources* slots = link_resources(id)) {
      if (const auto* outgoing = slots->outgoing()) {
        consider(outgoing->next_deadline(link.rtt_ms()));
        consider(outgoing->early_query_deadline(link.rtt_ms(), detail::receiver_rtt_ms(link, *outgoing)));
        consider(outgoing->query_unanswered_deadline(link.rtt_ms()));
      }
      if (const auto* incoming = slots->incoming()) consider(incoming->next_deadline(detail::incoming_rtt_ms(link)));
      consider(slots->released_deadline(detail::released_receiver_rtt_ms(link), link.rtt_ms()));
    }
  }
  consider(channel_receipts_.next_deadline());
  if (any_channel) consider(saturating::add(now, detail::kChannelPollMs));
  for (const auto& [id, request] : pending_requests_) {
    consider(saturating::add(request.sent_at_ms, request.timeout_ms));
  }
  consider(next_management_announce_ms_);
  return next;
}

}  // namespace telvane_core::node
