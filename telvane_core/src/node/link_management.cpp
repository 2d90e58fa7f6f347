// The node's link manager: link bookkeeping, establishment, proofs, link data
// with its control contexts, requests, resources and channel messages, and
// the application's operations on links.

#include "telvane_core/node/node.hpp"

#include <algorithm>
#include <limits>

#include "common/encoding.hpp"
#include "common/log.hpp"
#include "telvane_core/saturating.hpp"

namespace telvane_core::node {

// ---- Bookkeeping ------------------------------------------------------------------

link::Link* Node::link_of(const LinkId& link_id) {
  // The pointer leads into the entry held by links_, so it is dead once remove_link erases that
  // id. Methods that may end a link copy the id, role and destination out first and do not touch
  // the pointer afterwards.
  auto found = links_.find(link_id);
  return found == links_.end() ? nullptr : &found->second;
}

const link::Link* Node::find_link(const LinkId& link_id) const {
  auto found = links_.find(link_id);
  return found == links_.end() ? nullptr : &found->second;
}

const resource::LinkResources* Node::link_resources(const LinkId& link_id) const {
  auto found = link_resources_.find(link_id);
  return found == link_resources_.end() ? nullptr : &found->second;
}

// Returns nothing for an unknown link, a link not yet attached to an interface, an interface
// without an announce queue, and a queue whose bit rate is 0. A value that does come back is
// therefore above zero, and a caller may divide by it.
std::optional<std::uint32_t> Node::link_bitrate_bps(const LinkId& link_id) const {
  const link::Link* link = find_link(link_id);
  if (link == nullptr || !link->attached_interface()) return std::nullopt;
  const transport::AnnounceQueue* queue = transport_.announce_queue(*link->attached_interface());
  if (queue == nullptr || queue->bitrate_bps == 0) return std::nullopt;
  return queue->bitrate_bps;
}

// Counts links in state Active alone. Pending, handshaking and stale links are left out, so the
// result can be well below links_.size(), which is what the max_links check in
// take_up_link_request goes by.
std::size_t Node::active_link_count() const {
  return static_cast<std::size_t>(std::count_if(
      links_.begin(), links_.end(), [](const auto& entry) { return entry.second.state() == link::LinkState::Active; }));
}

// The link must still be in links_ when this runs, because the way out is read from its entry: an
// unknown id sends nothing and logs nothing. An attached link sends straight on its interface,
// while one without an interface goes by the path to its destination. Failures end here in the
// log, so a caller cannot tell a lost packet from a sent one.
void Node::send_outbound(const LinkId& link_id, ByteView bytes, std::uint64_t now) {
  const link::Link* link = link_of(link_id);
  if (link == nullptr) return;
  if (link->attached_interface()) {
    if (auto sent = transport_.send_on_interface(*link->attached_interface(), bytes); !sent) {
      VLOG_DEBUG(detail::kLinkLog, {{"e", sent.error().message()}}, "send_on_interface failed");
    }
    return;
  }
  if (auto sent = transport_.send_to_destination(link->destination_hash(), bytes, now); !sent) {
    VLOG_WARN(detail::kLinkLog, {{"e", sent.error().message()}}, "send_to_destination failed — packet lost");
  }
}

// The initiator is the side that sends the round-trip packet, so the responder has nothing to
// confirm and returns at once. After the first confirmation the call does nothing, which lets the
// packet handlers call it for each packet they get.
void Node::confirm_rtt_by_traffic(const LinkId& link_id) {
  link::Link* link = link_of(link_id);
  if (link == nullptr || !link->is_initiator() || link->rtt_confirmed()) return;
  link->confirm_rtt();
  VLOG_DEBUG(detail::kLinkLog, "Link <{}> RTT confirmed by inbound traffic", link_id);
}

// Clears the tables that hold per-link state under the link's id, and undoes the local destination
// that open_link or take_up_link_request registered for it. A new table keyed by link id has to be
// erased here too, or its entries outlive the link. Channel receipts and pending requests are
// cleared by finish_link_close instead.
void Node::remove_link(const LinkId& link_id) {
  links_.erase(link_id);
  link_resources_.erase(link_id);
  link_request_retries_.erase(link_id);
  link_requests_resent_early_.erase(link_id);
  resource_strategies_.erase(link_id);
  transport_.remove_local_destination(DestinationHash(link_id.bytes));
}

// Second half of ending a link. It takes role and destination as values because the link's entry
// is already gone by now. Requests still waiting for a response are dropped without an event of
// their own, so LinkClosed is the application's sign that their answers will not come.
void Node::finish_link_close(const LinkId& link_id, LinkCloseReason reason, bool is_initiator,
                             const DestinationHash& dest, std::uint64_t now) {
  channel_receipts_.remove_link(link_id);
  std::erase_if(pending_requests_, [&](const auto& entry) { return entry.second.link_id == link_id; });
  if (reason == LinkCloseReason::Timeout && is_initiator && !transport_.config().enable_transport) {
    // A link that could not be set up suggests the path broke.
    transport_.remove_path(dest);
    // The tag is the time in its first eight bytes, highest byte first, then the first eight bytes
    // of the destination hash. With now = 0x0102, bytes 0 to 5 are zero, byte 6 is 0x01 and byte 7
    // is 0x02. Requests made in different milliseconds thus carry different tags even for the same
    // destination.
    Hash16 tag{};
    for (std::size_t i = 0; i < 8; ++i) tag[i] = static_cast<std::uint8_t>(now >> (8 * (7 - i)));
    std::copy_n(dest.bytes.begin(), 8, tag.begin() + 8);
    if (auto requested = transport_.build_path_request(dest, std::nullopt, tag, now); !requested) {
      VLOG_DEBUG(detail::kLinkLog, {{"e", requested.error().message()}}, "path request failed (best-effort)");
    }
  }
  events_.emplace_back(event::LinkClosed{link_id, reason, is_initiator, dest});
}

// Ends the link on this side without sending the peer anything, which suits a close the peer asked
// for or a proof that did not hold; close_and_remove is the variant that tells the peer first. The
// events come in a fixed order: ResourceFailed for an outgoing resource, if there is one, then
// LinkClosed.
void Node::end_link(const LinkId& link_id, LinkCloseReason reason, std::uint64_t now) {
  const link::Link* link = link_of(link_id);
  if (link == nullptr) return;
  // Role and destination are copied now, since remove_link below destroys the link and
  // finish_link_close still needs both.
  const bool initiator = link->is_initiator();
  const DestinationHash dest = link->destination_hash();
  // An outgoing resource ends with its link, and says how much of it went
  // out: one whose receiver never asked for a part carried nothing, one
  // each of whose parts went out may be whole at its receiver.
  if (const resource::LinkResources* slots = link_resources(link_id); slots != nullptr && slots->outgoing()) {
    const resource::OutgoingResource& outgoing = *slots->outgoing();
    // The last three flags read: outgoing, something was sent, everything was sent. A resource
    // with 4 of its 10 parts out gives true, true, false; one whose receiver never asked gives
    // true, false, false.
    events_.emplace_back(event::ResourceFailed{link_id, outgoing.resource_hash(),
                                               resource::resource_error::LinkNotActive{}, true,
                                               outgoing.sent_parts() > 0, outgoing.every_part_sent()});
  }
  remove_link(link_id);
  finish_link_close(link_id, reason, initiator, dest, now);
}

void Node::close_and_remove(const LinkId& link_id, LinkCloseReason reason, std::uint64_t now) {
  link::Link* link = link_of(link_id);
  if (link == nullptr) return;
  // The close packet is built before the link is marked closed, and sent before end_link, because
  // send_outbound finds its way out through the entry in links_ that end_link erases. If the
  // packet cannot be built, the link is still ended here and the peer simply hears nothing.
  auto close = link->build_close_packet(*random_);
  link->close();
  if (close) send_outbound(link_id, *close, now);
  end_link(link_id, reason, now);
}

// Restarts the wait of the requests pending on this link, so a request is not given up while
// resource traffic still arrives. A request sent at 1,000 ms with a timeout of 12,000 would run
// out at 13,000; a part that arrives at 9,000 moves that to 21,000. Resource packets do not say
// which request they belong to, so all requests of the link are moved together.
void Node::touch_pending_requests(const LinkId& link_id, std::uint64_t now) {
  for (auto& [id, request] : pending_requests_) {
    if (request.link_id == link_id) request.sent_at_ms = now;
  }
}

// A strategy set for the link wins; otherwise the configured default is read at the time of the
// call, not fixed when the link was made.
ResourceStrategy Node::resource_strategy(const LinkId& link_id) const {
  auto found = resource_strategies_.find(link_id);
  return found == resource_strategies_.end() ? config_.default_resource_strategy : found->second;
}

void Node::set_resource_strategy(const LinkId& link_id, ResourceStrategy strategy) {
  // Unknown ids are ignored in silence. An entry stored for one would stay in the table, since it
  // is the end of a link that erases it.
  if (links_.contains(link_id)) resource_strategies_[link_id] = strategy;
}

// The common way to send a control packet on a link. False means that the packet could not be
// built, and then neither the outbound time nor anything else has changed. True does not mean that
// it left: a failed send is logged by send_outbound and not reported back.
bool Node::send_encrypted(link::Link& link, ByteView plaintext, packet::PacketContext context, std::uint64_t now) {
  auto built = link.build_packet(plaintext, context, *random_);
  if (!built) return false;
  link.note_outbound(now);
  send_outbound(link.link_id(), *built, now);
  return true;
}

Node::RequestRoute Node::request_route(const DestinationHash& dest) const {
  RequestRoute route;
  const transport::PathEntry* path = transport_.storage().get_path(dest);
  // No path is not an error: the defaults of RequestRoute go back with has_path unset, and
  // open_link then falls back to a broadcast.
  if (path == nullptr) return route;
  route.has_path = true;
  route.hops = path->hops;
  route.interface = path->interface_index;
  // The next hop is named when there is a node in between. A path of 1 hop leaves transport_id
  // empty although the entry may hold a next hop; a path of 3 hops with a next hop fills it.
  if (path->hops >= 2 && path->next_hop) route.transport_id = path->next_hop;
  route.mtu = transport_.interface_hw_mtu(path->interface_index);
  return route;
}

// ---- Establishment ------------------------------------------------------------------

OpenedLink Node::open_link(const DestinationHash& dest, ByteView ed25519_public_key, MonotonicInstant at) {
  // Starts a link as its initiator. The link is stored and its id made a local destination before
  // the request goes out, so that an answer finds both in place. What follows is up to the peer:
  // its proof arrives in validate_link_proof, which makes the link active.
  const std::uint64_t now = to_ms(at);
  const RequestRoute route = request_route(dest);
  link::Link link = link::Link::new_outgoing(dest, *random_);
  const Bytes request = link.build_link_request_packet(route.transport_id, route.hops, route.mtu);
  link.set_hops(route.hops);
  if (route.interface) {
    // 500 bytes are 4,000 bits, hence 4,000,000 divided by bits per second gives milliseconds:
    // 1,200 bit/s adds 3,333 ms, and 10 Mbit/s adds 0 by integer division. A bit rate of 0 is
    // skipped, as it would divide by zero, and leaves the link's allowance as it was.
    if (const transport::AnnounceQueue* queue = transport_.announce_queue(*route.interface)) {
      // The time 500 bytes take on a slow first hop.
      if (queue->bitrate_bps != 0) link.set_first_hop_extra_ms(4'000'000 / queue->bitrate_bps);
    } else if (route.hops >= 2) {
      // Without an announce queue there is no bit rate to work from, so a path of two or more hops
      // gets a fixed allowance and a shorter one gets none.
      link.set_first_hop_extra_ms(13'333);
    }
  }
  if (auto keyed = link.set_peer_signing_key(ed25519_public_key); !keyed) {
    VLOG_DEBUG(detail::kLinkLog, {{"e", keyed.error().message()}}, "set_destination_keys failed");
  }
  link.note_request_sent(now);
  // Read after the request packet has been built. The receiving side derives the id from the raw
  // request (link_id_from_request), so the id kept here has to be the one that belongs to the
  // packet as sent.
  const LinkId link_id = link.link_id();
  links_.insert_or_assign(link_id, std::move(link));
  link_resources_.erase(link_id);
  // At least 2, or the hop count if that is larger: no path or 1 hop gives 2, and 5 hops give 5.
  // The entry is erased when a valid proof arrives or when the link ends.
  link_request_retries_[link_id] = std::max<std::uint8_t>(route.hops, 2);
  // Packets of a link are addressed to its id in place of a destination hash, and the handlers
  // below read the id back from that field. Registering it as a local destination makes this node
  // take them in.
  transport_.add_local_destination(DestinationHash(link_id.bytes));
  bool via_path = true;
  // With no usable path the request goes out on a broadcast, which can still reach a destination
  // close by. The caller learns of it through the first member of the result, which is then false.
  if (!transport_.send_to_destination(dest, request, now)) {
    via_path = false;
    transport_.broadcast(request);
  }
  return OpenedLink{via_path, link_id, collect_output(now)};
}

void Node::take_up_link_request(const packet::Packet& packet, ByteView raw, std::uint64_t now, InterfaceId iface) {
  // Handles a request from a peer. The checks run from cheap to costly, and nothing is stored
  // until the request has been parsed. A stored link has not been answered yet: the application
  // gets a LinkRequest event, and the proof goes out when it calls accept_link.
  const DestinationHash dest = packet.destination_hash;
  auto destination = destinations_.find(dest);
  if (destination == destinations_.end() || !destination->second.accepts_links) {
    VLOG_TRACE(detail::kLinkLog, {{"dest", dest}}, "Link request ignored, destination does not accept links");
    return;
  }
  const LinkId link_id = packet::link_id_from_request(raw);
  if (link::Link* existing = link_of(link_id)) {
    // The same request again suggests that the peer has not received the proof. The retained
    // packet is sent once more as it stands, without building a new one, and no second event is
    // raised. If none is retained yet there is nothing to repeat, and the duplicate is dropped.
    if (std::holds_alternative<link::PendingIncoming>(existing->phase())) {
      if (!existing->retained_packet()) return;
      if (existing->attached_interface()) {
        VLOG_DEBUG(detail::kLinkLog, {{"link", link_id}}, "Re-sending proof for duplicate link request");
        if (auto sent = transport_.send_on_interface(*existing->attached_interface(), *existing->retained_packet());
            !sent) {
          VLOG_DEBUG(detail::kLinkLog, {{"e", sent.error().message()}}, "proof re-send failed");
        }
      } else {
        VLOG_WARN(detail::kLinkLog, {{"link", link_id}}, "Cannot re-send proof: no attached interface");
      }
      return;
    }
    VLOG_TRACE(detail::kLinkLog, {{"link", link_id}}, "Link request ignored, link already exists");
    return;
  }
  // Comes after the duplicate check, so a full table still answers repeats for links it already
  // holds. Links opened from this side count towards the limit as well: with max_links at 100 and
  // 100 entries of either kind, a new request is dropped. open_link itself does not test the
  // limit.
  if (links_.size() >= config_.max_links) {
    VLOG_WARN(detail::kLinkLog, {{"link", link_id}, {"max_links", config_.max_links}},
              "Link request dropped, link table full");
    return;
  }
  const std::optional<std::uint32_t> hw_mtu = transport_.interface_hw_mtu(iface);
  const ByteView data = packet.as_bytes();
  auto created = link::Link::new_incoming(data, link_id, dest, *random_, hw_mtu);
  if (!created) {
    VLOG_WARN(detail::kLinkLog, {{"link", link_id}}, "Dropped malformed link request, failed to parse");
    return;
  }
  // Replies on this link leave by the interface its request came in on, without a path lookup;
  // accept_link and the duplicate handling above both depend on this.
  created->attach_interface(iface);
  created->set_hops(packet.hops);
  // A request never accepted expires like an unanswered proof, so peers
  // cannot fill the table with links that stay forever.
  created->note_request_received(now);
  links_.insert_or_assign(link_id, std::move(*created));
  link_resources_.erase(link_id);
  transport_.add_local_destination(DestinationHash(link_id.bytes));
  VLOG_DEBUG(detail::kLinkLog, "Incoming link request <{}> for <{}> accepted on {}", link_id, dest, label(iface));
  event::LinkRequest request{link_id, dest, {}};
  // The two copies read 64 bytes and check no length themselves. They belong after new_incoming
  // has accepted the same data, and must not be moved above that test.
  std::copy_n(data.begin(), 32, request.peer_keys.x25519_public.begin());
  std::copy_n(data.begin() + 32, 32, request.peer_keys.ed25519_verifying.begin());
  events_.emplace_back(std::move(request));
}

// The application's answer to a LinkRequest event. The destination is looked up again, because it
// may have been removed since the request arrived, and its identity is needed to sign the proof.
common::Result<NodeOutput, LinkError> Node::accept_link(const LinkId& link_id, MonotonicInstant at) {
  const std::uint64_t now = to_ms(at);
  link::Link* link = link_of(link_id);
  if (link == nullptr) return common::make_unexpected(LinkError(link::link_error::NotFound{}));
  auto destination = destinations_.find(link->destination_hash());
  if (destination == destinations_.end() || !destination->second.identity()) {
    return common::make_unexpected(LinkError(link::link_error::DestinationNotRegistered{}));
  }
  // Proving is the responder's step on a link still pending. A link opened from this side waits
  // for a proof instead of giving one, so it is refused here.
  if (link->state() != link::LinkState::Pending || link->is_initiator()) {
    return common::make_unexpected(LinkError(link::link_error::InvalidState{}));
  }
  const identity::Identity& owner = *destination->second.identity();
  auto proof = link->build_proof_packet(owner, link::LinkMode::Aes256Cbc, link->mtu());
  if (!proof) return common::make_unexpected(proof.error());
  // The link takes over the destination's proof strategy and, if there is one, its signing key.
  // Later data packets are then proved from the link alone, without looking the destination up
  // again (see handle_plain_link_data and prove_channel_packet).
  link->set_proof_strategy(destination->second.proof_strategy);
  if (auto key = owner.signing_key()) link->set_signing_key(*key);
  link->note_proof_sent(*proof, now);
  if (link->attached_interface()) {
    if (auto sent = transport_.send_on_interface(*link->attached_interface(), *proof); !sent) {
      VLOG_DEBUG(detail::kLinkLog, {{"e", sent.error().message()}}, "send_on_interface failed");
    }
  } else {
    transport_.broadcast(*proof);
  }
  return collect_output(now);
}

// The initiator's half of establishment: checks the peer's proof, measures the round trip and
// tells the peer the result. A proof for an unknown link, or for one no longer waiting, is logged
// and ignored, so a repeated proof cannot disturb an active link.
void Node::validate_link_proof(const packet::Packet& packet, std::uint64_t now, InterfaceId iface) {
  const LinkId link_id(packet.destination_hash.bytes);
  link::Link* link = link_of(link_id);
  if (link == nullptr) {
    VLOG_DEBUG(detail::kLinkLog, "handle_link_proof: link <{}> not found in self.links ({} links tracked)", link_id,
               links_.size());
    return;
  }
  const auto* pending = std::get_if<link::PendingOutgoing>(&link->phase());
  if (pending == nullptr) {
    VLOG_DEBUG(detail::kLinkLog, "handle_link_proof: link <{}> phase={}, expected PendingOutgoing", link_id,
               detail::phase_debug(link->phase()));
    return;
  }
  if (link->state() != link::LinkState::Pending || !link->is_initiator()) {
    VLOG_DEBUG(detail::kLinkLog, "handle_link_proof: link <{}> state={} initiator={}, expected Pending+initiator",
               link_id, link::to_string(link->state()), link->is_initiator());
    return;
  }
  // Copied out before validate_proof, which may move the link to its next phase. `pending` points
  // into the phase held by the link and must not be read after that.
  const std::uint64_t created_at = pending->created_at_ms;
  link->attach_interface(iface);
  if (auto valid = link->validate_proof(packet.as_bytes()); !valid) {
    VLOG_DEBUG(detail::kLinkLog, "handle_link_proof: link <{}> proof verification failed, closing", link_id);
    // A proof that fails ends the link at once, with no close packet to the peer. The link is
    // erased by this call, so `link` may not be used again before the return.
    end_link(link_id, LinkCloseReason::InvalidProof, now);
    return;
  }
  // Timed from the request's latest copy: a proof that came after an early
  // copy answers that one (or its first went astray on the way).
  const auto copy = link_requests_resent_early_.find(link_id);
  // Example: request created at 1,000 ms, early copy sent at 4,000, proof received at 4,300. The
  // round trip is 300 ms; counted from the first request it would be 3,300, and the waits based on
  // it would be far too long. The later of the two times is taken, so an old copy time cannot
  // stretch the result.
  const std::uint64_t rtt_ms = saturating::elapsed(
      now, copy != link_requests_resent_early_.end() ? std::max(copy->second, created_at) : created_at);
  // A proof within the clock's millisecond (loopback) measured a round trip
  // of under one: kept as one, not left unknown, which every wait of the
  // link would take for half a second (a lost advertisement's copy 4 s on).
  link->set_rtt_us(saturating::mul(std::max<std::uint64_t>(rtt_ms, 1), 1000));
  // Both request records are finished with once the proof holds. `copy` points into the second
  // table, so it must not be used past the erase below.
  link_request_retries_.erase(link_id);
  link_requests_resent_early_.erase(link_id);
  link->note_established(now, static_cast<double>(rtt_ms) / 1000.0);
  VLOG_DEBUG(detail::kLinkLog, "Link <{}> established with RTT {}ms", link_id, rtt_ms);
  // Three round-trip values are in play. For a measured 0 ms the link stores 1 ms as its RTT,
  // note_established gets the 0 as measured, and the peer is told kLeastRttToldMs, the lower bound
  // for what goes into this packet.
  auto rtt_packet =
      link->build_rtt_packet(*random_, static_cast<double>(std::max(rtt_ms, link::kLeastRttToldMs)) / 1000.0);
  if (!rtt_packet) {
    VLOG_WARN(detail::kLinkLog, "handle_link_proof: link <{}> established but build_rtt_packet failed: {}", link_id,
              rtt_packet.error().message());
    // The link is up on this side even without the packet. The responder can still come up through
    // the first encrypted packet it receives, as establish_without_rtt shows.
    events_.emplace_back(event::LinkEstablished{link_id, true});
    return;
  }
  link->note_rtt_sent(now);
  events_.emplace_back(event::LinkEstablished{link_id, true});
  send_outbound(link_id, *rtt_packet, now);
}

// ---- The link manager's entry and proofs ---------------------------------------------

void Node::handle_link_packet(const packet::Packet& packet, ByteView raw, std::uint64_t now, InterfaceId iface) {
  // Sorts packets by type. The raw bytes go along where an id or a hash is computed over the
  // packet as received, which the parsed payload alone could not give. Announces do not concern
  // links and are dropped.
  switch (packet.packet_type) {
    case packet::PacketType::Data: handle_link_data(packet, raw, now); return;
    case packet::PacketType::Announce: return;
    case packet::PacketType::LinkRequest: take_up_link_request(packet, raw, now, iface); return;
    case packet::PacketType::Proof: handle_link_proof(packet, now, iface); return;
  }
}

void Node::handle_link_proof(const packet::Packet& packet, std::uint64_t now, InterfaceId iface) {
  VLOG_DEBUG(detail::kLinkLog, "handle_link_proof: link=<{}> context={} proof_len={} iface={}", packet.destination_hash,
             packet::to_string(packet.context), packet.as_bytes().size(), iface);
  // Context and size together tell the three kinds of proof apart. No context and exactly
  // kProofSize bytes is a proof of a data packet, ResourcePrf is a proof of a resource, and
  // whatever remains is taken as the proof that establishes a link. A link proof must therefore
  // never take the shape of the first kind.
  if (packet.context == packet::PacketContext::None && packet.as_bytes().size() == identity::kProofSize) {
    handle_data_proof(packet, now);
  } else if (packet.context == packet::PacketContext::ResourcePrf) {
    handle_resource_proof(packet, now);
  } else {
    validate_link_proof(packet, now, iface);
  }
}

void Node::handle_data_proof(const packet::Packet& packet, std::uint64_t now) {
  // Relies on handle_link_proof having matched the payload to kProofSize: the reads of its first
  // 32 bytes below check no length themselves.
  const LinkId link_id(packet.destination_hash.bytes);
  const ByteView data = packet.as_bytes();
  // Receipts are looked up by the first bytes of the packet hash that leads the proof. The full
  // hash stored in the receipt is what the signature is then checked against.
  Hash16 truncated{};
  std::copy_n(data.begin(), truncated.size(), truncated.begin());
  VLOG_DEBUG(detail::kLinkLog,
             {{"proof_hash", common::hex_encode(data.first(32))},
              {"truncated", common::hex_encode(truncated)},
              {"link", link_id},
              {"receipts", channel_receipts_.size()}},
             "link_mgr: data proof received");
  const auto receipt = channel_receipts_.find(truncated);
  if (!receipt) {
    VLOG_DEBUG(detail::kLinkLog, {{"receipts", channel_receipts_.size()}},
               "link_mgr: data proof — no matching receipt");
    return;
  }
  // A receipt counts only for the link its packet was sent on, so a proof that arrives on another
  // link confirms nothing and leaves the receipt in place.
  if (receipt->first != link_id) {
    VLOG_DEBUG(detail::kLinkLog, "link_mgr: data proof — link_id mismatch");
    return;
  }
  link::Link* link = link_of(link_id);
  if (link == nullptr || !link->validate_data_proof(data, receipt->second)) {
    VLOG_DEBUG(detail::kLinkLog, "link_mgr: data proof — signature validation failed");
    return;
  }
  confirm_rtt_by_traffic(link_id);
  // Taken only after the signature has held, so a bad proof does not use up the receipt that the
  // right one will need. Once taken, a second copy of the proof finds no receipt, and the delivery
  // is reported once.
  const auto sequence = channel_receipts_.take(truncated);
  if (!sequence) return;
  VLOG_DEBUG(detail::kLinkLog, {{"receipts", channel_receipts_.size()}}, "link_mgr: data proof validated — delivered");
  if (link::Channel* channel = link->channel()) channel->handle_delivery(*sequence, now, link->rtt_ms());
  events_.emplace_back(event::LinkDeliveryConfirmed{link_id, receipt->second});
}

void Node::handle_resource_proof(const packet::Packet& packet, std::uint64_t now) {
  const LinkId link_id(packet.destination_hash.bytes);
  link::Link* link = link_of(link_id);
  if (link == nullptr) return;
  const ByteView proof = packet.as_bytes();
  resource::LinkResources& slots = resources_of(link->link_id());
  // A resource proof starts with the hash of the resource it is for. Released resources are tried
  // first, by that hash, since they are kept beside the current outgoing one. If the named
  // resource is a released one the method ends here either way, and a proof that does not hold
  // leaves it served as before.
  if (proof.size() >= std::tuple_size_v<ResourceHash>) {
    ResourceHash named{};
    std::copy_n(proof.begin(), named.size(), named.begin());
    if (resource::OutgoingResource* released = slots.released(named)) {
      // A resource released to the next transfer, its receiver having taken
      // it in after all: nothing more of it to serve. The application knows.
      if (released->handle_proof(proof)) {
        VLOG_DEBUG(detail::kLinkLog, {{"link", link_id}, {"hash", common::hex_encode(named)}},
                   "Resource proof of a released resource: no longer served");
        // Has to come before the released().empty() test below: with the resource still listed,
        // that test would fail for the last one and the waiting advertisement would not be
        // repeated.
        slots.drop_released(named);
        // Its receiver is done with it, and takes the next resource now:
        // one it ignored meanwhile is advertised again at once rather than
        // at its advertisement's time-out.
        if (resource::OutgoingResource* next = slots.outgoing(); next != nullptr && slots.released().empty())
          if (auto again = next->advertise_again(now))
            send_encrypted(*link, *again, packet::PacketContext::ResourceAdv, now);
      }
      return;
    }
  }
  if (slots.outgoing() == nullptr) {
    VLOG_DEBUG(detail::kLinkLog, "Resource proof but no outgoing resource");
    return;
  }
  resource::OutgoingResource& outgoing = *slots.outgoing();
  // A copy, because clear_outgoing ends the resource that `outgoing` refers to while the hash is
  // still wanted for the events.
  const ResourceHash hash = outgoing.resource_hash();
  // A proof that names another resource is a late one of a resource the
  // link carried before (released once its peer answered what it carried,
  // its proof sent again on a query): it says nothing of this one.
  if (proof.size() >= hash.size() && !std::equal(hash.begin(), hash.end(), proof.begin())) {
    VLOG_DEBUG(detail::kLinkLog, "Resource proof for another resource than the link's, ignored");
    return;
  }
  if (auto proved = outgoing.handle_proof(proof); !proved) {
    VLOG_DEBUG(detail::kLinkLog, "Resource proof validation failed: {}", proved.error().message());
    // A proof that names this resource but does not hold ends the transfer as failed, it is not
    // waited out. The event is put together before the slot is cleared, since it reads from the
    // resource. A proof too short to name a resource also reaches this check.
    events_.emplace_back(event::ResourceFailed{link_id, hash, proved.error(), true, outgoing.sent_parts() > 0});
    resources_of(link->link_id()).clear_outgoing();
    return;
  }
  if (outgoing.status() == resource::ResourceStatus::Complete) {
    // The sending side already owns the data, so its event carries an empty body and no metadata.
    // Clearing the slot afterwards is what lets advertise_resource accept the next resource on
    // this link.
    events_.emplace_back(event::ResourceCompleted{link_id, hash, {}, std::nullopt, true, 1, 1});
    resources_of(link->link_id()).clear_outgoing();
  }
}

std::optional<Bytes> Node::prove_channel_packet(const link::Link& link, const Hash32& packet_hash) {
  // Signs with the owner's key if the link holds one and with the link's own key if not. The peer
  // verifies against one of these two, so the choice must stay in step with what
  // validate_data_proof expects at the other end. When no proof can be built the caller gets
  // nothing and sends none.
  const identity::SigningKey& key = link.owner_signing_key() ? *link.owner_signing_key() : link.own_signing_key();
  auto proof = link.prove_packet(packet_hash, key);
  if (!proof) {
    VLOG_WARN(detail::kLinkLog,
              {{"hash", common::hex_encode(packet_hash)}, {"link", link.link_id()}, {"error", proof.error().message()}},
              "link_mgr: channel proof build failed");
    return std::nullopt;
  }
  VLOG_DEBUG(detail::kLinkLog,
             {{"hash", common::hex_encode(packet_hash)}, {"link", link.link_id()}, {"proof_len", proof->size()}},
             "link_mgr: channel proof generated");
  return std::move(*proof);
}

// Runs when the peer calls a transfer off. The flag names the direction as seen from here:
// ResourceIcl, sent by the side that offers, ends our incoming resource, and ResourceRcl, sent by
// the side that receives, ends our outgoing one. With no such resource nothing happens, and no
// event is raised.
void Node::cancel_link_resource(const LinkId& link_id, bool incoming) {
  link::Link* link = link_of(link_id);
  if (link == nullptr) return;
  if (incoming) {
    if (resources_of(link->link_id()).incoming() == nullptr) return;
    const ResourceHash hash = resources_of(link->link_id()).incoming()->resource_hash();
    resources_of(link->link_id()).clear_incoming();
    events_.emplace_back(event::ResourceFailed{link_id, hash, resource::resource_error::Cancelled{}, false});
  } else {
    const resource::OutgoingResource* outgoing = resources_of(link->link_id()).outgoing();
    if (outgoing == nullptr) return;
    const ResourceHash hash = outgoing->resource_hash();
    // Read before the slot is cleared. It tells the application whether the peer got at least one
    // part or turned the resource down before asking for any.
    const bool parts_sent = outgoing->sent_parts() > 0;
    resources_of(link->link_id()).clear_outgoing();
    events_.emplace_back(event::ResourceFailed{link_id, hash, resource::resource_error::Cancelled{}, true, parts_sent});
  }
}

// ---- Link data and control contexts ------------------------------------------------------

void Node::handle_link_data(const packet::Packet& packet, ByteView raw, std::uint64_t now) {
  const LinkId link_id(packet.destination_hash.bytes);
  link::Link* link = link_of(link_id);
  if (link == nullptr) {
    VLOG_TRACE(detail::kLinkLog, {{"link", link_id}}, "Link data packet for unknown link, ignoring");
    return;
  }
  // Must come before the switch. Most handlers drop what arrives on a link that is not Active, so
  // without this step the packet that shows a stale link to be alive would itself be lost.
  if (link->recover(now)) {
    events_.emplace_back(event::LinkRecovered{link_id});
    VLOG_DEBUG(detail::kLinkLog, {{"link", link_id}}, "link_mgr: recovered from stale");
  }
  confirm_rtt_by_traffic(link_id);
  const ByteView payload = packet.as_bytes();
  // Runs ahead of the handlers for the same reason: if the packet proves the handshake complete,
  // the link is Active by the time its handler looks at the state, and the packet is handled
  // normally.
  if (!link->is_initiator() && link->state() == link::LinkState::Handshake)
    establish_without_rtt(*link, packet.context, payload, now);
  using packet::PacketContext;
  // Each case returns straight away. handle_link_close may erase the link, so nothing added after
  // this switch may use `link`. Contexts without a case of their own, None among them, are treated
  // as plain application data.
  switch (packet.context) {
    case PacketContext::Keepalive: handle_keepalive(*link, payload, now); return;
    case PacketContext::LinkIdentify: handle_link_identify(*link, payload, now); return;
    case PacketContext::LinkClose: handle_link_close(*link, payload, now); return;
    case PacketContext::Lrrtt: handle_rtt(*link, payload, now); return;
    case PacketContext::Resource: handle_resource_part(*link, payload, now); return;
    case PacketContext::ResourceAdv: handle_resource_advertisement(*link, payload, now); return;
    case PacketContext::ResourceReq: handle_resource_request(*link, payload, now); return;
    case PacketContext::ResourceHmu: handle_hashmap_update(*link, payload, now); return;
    case PacketContext::ResourceIcl: cancel_link_resource(link_id, true); return;
    case PacketContext::ResourceRcl: cancel_link_resource(link_id, false); return;
    case PacketContext::CacheRequest: handle_cache_request(*link, payload, now); return;
    case PacketContext::Request: handle_request(*link, payload, raw, now); return;
    case PacketContext::Response: handle_response(*link, payload, now); return;
    case PacketContext::Channel: handle_channel_packet(*link, payload, raw, now); return;
    default: handle_plain_link_data(*link, payload, raw, now); return;
  }
}

void Node::handle_keepalive(link::Link& link, ByteView payload, std::uint64_t now) {
  link.note_inbound(now);
  const bool live = link.state() == link::LinkState::Active || link.state() == link::LinkState::Stale;
  // Just the responder answers, and only to the single byte an initiator sends. An initiator that
  // gets the answer stays silent, so the two sides do not echo keep-alives back and forth.
  if (!live || link.is_initiator() || payload.size() != 1 || payload[0] != link::kKeepaliveFromInitiator) return;
  if (auto answer = link.build_keepalive_packet()) send_outbound(link.link_id(), *answer, now);
}

void Node::handle_link_identify(link::Link& link, ByteView payload, std::uint64_t now) {
  const LinkId link_id = link.link_id();
  // The initiator names itself to the responder and not the other way round; identify() enforces
  // the same rule on the sending side.
  if (link.is_initiator()) {
    VLOG_DEBUG(detail::kLinkLog, {{"link", link_id}}, "LinkIdentify rejected: we are initiator");
    return;
  }
  if (link.state() != link::LinkState::Active) return;
  link.note_inbound(now);
  auto plaintext = link.decrypt(payload);
  if (!plaintext) {
    VLOG_DEBUG(detail::kLinkLog, {{"link", link_id}}, "LinkIdentify decryption failed");
    return;
  }
  // The plaintext is the public key followed by the signature with nothing in between, as
  // identify() writes it. An exact length lets both be cut out by offset below.
  if (plaintext->size() != identity::kPublicKeySize + identity::kSignatureSize) {
    VLOG_DEBUG(detail::kLinkLog, {{"link", link_id}, {"len", plaintext->size()}},
               "LinkIdentify rejected: wrong plaintext length");
    return;
  }
  const ByteView public_key = ByteView(*plaintext).first(identity::kPublicKeySize);
  auto peer = identity::Identity::from_public_key(public_key);
  if (!peer) {
    VLOG_DEBUG(detail::kLinkLog, {{"link", link_id}, {"e", peer.error().message()}},
               "LinkIdentify rejected: invalid public key");
    return;
  }
  // Rebuilds what the sender signed, link id first and then the public key. Since the id is part
  // of it, an identification recorded on one link does not verify on another. The order has to
  // match identify().
  Bytes signed_data(link_id.bytes.begin(), link_id.bytes.end());
  signed_data.insert(signed_data.end(), public_key.begin(), public_key.end());
  if (!peer->verify(signed_data, ByteView(*plaintext).subspan(identity::kPublicKeySize))) {
    VLOG_DEBUG(detail::kLinkLog, {{"link", link_id}}, "LinkIdentify rejected: invalid signature");
    return;
  }
  // Taken before the identity is moved into the link, as the event below still needs the hash.
  // AllowList policies in handle_request later compare against this remote identity.
  const Hash16 identity_hash = peer->hash();
  VLOG_DEBUG(detail::kLinkLog, {{"link", link_id}, {"identity", common::hex_encode(identity_hash)}},
             "Link peer identified");
  link.set_remote_identity(std::move(*peer));
  events_.emplace_back(event::LinkIdentified{link_id, identity_hash});
}

void Node::handle_link_close(link::Link& link, ByteView payload, std::uint64_t now) {
  if (!link.handle_close_packet(payload)) return;
  // The id is copied because end_link erases the link and goes on using the id for the remaining
  // tables and the LinkClosed event.
  const LinkId link_id = link.link_id();
  VLOG_DEBUG(detail::kLinkLog, "Link <{}> closed by peer", link_id);
  end_link(link_id, LinkCloseReason::PeerClosed, now);
}

void Node::handle_rtt(link::Link& link, ByteView payload, std::uint64_t now) {
  // The packet counts once, on the responder, during the handshake. If the link was already
  // brought up by other traffic, a round-trip packet that comes late is dropped here, and the RTT
  // it carried is not taken over.
  if (link.state() != link::LinkState::Handshake || link.is_initiator()) return;
  auto rtt_s = link.handle_rtt_packet(payload);
  if (!rtt_s) return;
  link.note_established(now, *rtt_s);
  VLOG_DEBUG(detail::kLinkLog, "Link <{}> established (responder), RTT {:.3f}s", link.link_id(), *rtt_s);
  events_.emplace_back(event::LinkEstablished{link.link_id(), false});
}

// The initiator's round-trip packet is the responder's last step of the
// link, and nothing sends it again for ten seconds: lost, the link's first
// transfer would be ignored here, and would fail. A packet the initiator
// encrypted with the link key shows what the round-trip packet would have
// shown, that the initiator checked the proof and holds the key: the link
// is established by it, its RTT unknown, and the packet handled as on any
// active link. (Resource parts, cache requests and keep-alives are not
// encrypted with the link key.)
void Node::establish_without_rtt(link::Link& link, packet::PacketContext context, ByteView payload,
                                 std::uint64_t now) {
  using packet::PacketContext;
  // Lrrtt is left out for a different reason than the others: handle_rtt takes it next and needs
  // the link still in Handshake, because it also reads the RTT value from it.
  switch (context) {
    case PacketContext::Lrrtt:
    case PacketContext::Keepalive:
    case PacketContext::Resource:
    case PacketContext::CacheRequest: return;
    default: break;
  }
  // If the payload does not pass, the link stays in Handshake, and the packet's own handler then
  // drops it for not being on an active link.
  if (!link.activate_on_traffic(payload)) return;
  link.note_established(now);
  VLOG_DEBUG(detail::kLinkLog, "Link <{}> established (responder) by the initiator's traffic: its RTT packet did not come",
             link.link_id());
  events_.emplace_back(event::LinkEstablished{link.link_id(), false});
}

void Node::handle_plain_link_data(link::Link& link, ByteView payload, ByteView raw, std::uint64_t now) {
  const LinkId link_id = link.link_id();
  if (link.state() != link::LinkState::Active) {
    VLOG_TRACE(detail::kLinkLog, {{"link", link_id}}, "Data packet for non-active link, ignoring");
    return;
  }
  link.note_inbound(now);
  auto plaintext = link.decrypt(payload);
  if (!plaintext) {
    VLOG_DEBUG(detail::kLinkLog, {{"link", link_id}}, "Plain data packet decryption failed");
    return;
  }
  // Computed over the raw packet, not the plaintext, because the sender files its receipt under
  // the hash of the packet it sent.
  const Hash32 packet_hash = packet::Packet::hash(raw);
  // With PROVE_APP the decision is left to the application, which gets LinkProofRequested just
  // before the data itself. Strategies other than PROVE_NONE send the proof at once. Either way
  // the packet has been decrypted first, so one that cannot be read is not confirmed.
  if (link.proof_strategy() == destination::PROVE_APP) {
    events_.emplace_back(event::LinkProofRequested{link_id, packet_hash});
  } else if (link.proof_strategy() != destination::PROVE_NONE) {
    if (auto proof = prove_channel_packet(link, packet_hash)) send_outbound(link_id, *proof, now);
  }
  events_.emplace_back(event::LinkDataReceived{link_id, std::move(*plaintext)});
}

// ---- Requests and responses ------------------------------------------------------------------

void Node::handle_request(link::Link& link, ByteView payload, ByteView raw, std::uint64_t now) {
  // Checks come in a fixed order: active link, decryption, parsing, handler, destination, policy.
  // A request that fails at any of them is dropped without a reply, so its sender learns of it
  // through its own timeout.
  if (link.state() != link::LinkState::Active) return;
  const LinkId link_id = link.link_id();
  link.note_inbound(now);
  auto plaintext = link.decrypt(payload);
  if (!plaintext) {
    VLOG_DEBUG(detail::kLinkLog, {{"link", link_id}}, "Request packet decryption failed");
    return;
  }
  // The id is not sent inside the request. Both ends take the truncated hash of the same packet
  // bytes, here and in send_request, and so arrive at the same value for the response to name.
  const Hash16 request_id = packet::Packet::truncated_hash(raw);
  auto parsed = detail::parse_request(*plaintext);
  if (!parsed) {
    detail::log_parse_failure(link_id, parsed.error());
    return;
  }
  auto handler = request_handlers_.find(parsed->path_hash);
  if (handler == request_handlers_.end()) {
    VLOG_TRACE(detail::kLinkLog, {{"link", link_id}, {"path_hash", common::hex_encode(parsed->path_hash)}},
               "Request: no handler for path_hash, dropping");
    return;
  }
  // Handlers are found by path hash across the whole node, but each belongs to one destination. A
  // link to another destination of this node must not reach it, even with the right path.
  if (handler->second.destination_hash != link.destination_hash()) {
    VLOG_DEBUG(detail::kLinkLog, {{"link", link_id}}, "Request: destination mismatch, dropping");
    return;
  }
  const RequestPolicy& policy = handler->second.policy;
  switch (policy.kind) {
    case RequestPolicy::Kind::AllowNone:
      VLOG_TRACE(detail::kLinkLog, {{"link", link_id}}, "Request: AllowNone policy, dropping");
      return;
    case RequestPolicy::Kind::AllowAll: break;
    case RequestPolicy::Kind::AllowList: {
      const auto& remote = link.remote_identity();
      // A peer that has not identified itself on the link has no remote identity and is refused
      // just like one missing from the list. It has to send LinkIdentify before its request.
      if (!remote || std::find(policy.allowed.begin(), policy.allowed.end(), remote->hash()) == policy.allowed.end()) {
        VLOG_DEBUG(detail::kLinkLog, {{"link", link_id}}, "Request: identity not in allow list, dropping");
        return;
      }
      break;
    }
  }
  events_.emplace_back(event::RequestReceived{link_id, request_id, handler->second.path, parsed->path_hash,
                                              std::move(parsed->data), parsed->requested_at});
}

void Node::handle_response(link::Link& link, ByteView payload, std::uint64_t now) {
  if (link.state() != link::LinkState::Active) return;
  const LinkId link_id = link.link_id();
  link.note_inbound(now);
  auto plaintext = link.decrypt(payload);
  if (!plaintext) {
    VLOG_DEBUG(detail::kLinkLog, {{"link", link_id}}, "Response packet decryption failed");
    return;
  }
  auto parsed = detail::parse_response(*plaintext);
  if (!parsed) {
    detail::log_parse_failure(link_id, parsed.error());
    return;
  }
  // Knowing the request id is not enough: the response must arrive on the link the request went
  // out on. A response that comes after the timeout, or a second one, finds no entry and is
  // ignored.
  auto pending = pending_requests_.find(parsed->request_id);
  if (pending == pending_requests_.end() || pending->second.link_id != link_id) {
    VLOG_TRACE(detail::kLinkLog, {{"link", link_id}, {"request_id", common::hex_encode(parsed->request_id)}},
               "Response: no pending request found, ignoring");
    return;
  }
  pending_requests_.erase(pending);
  events_.emplace_back(event::ResponseReceived{link_id, parsed->request_id, std::move(parsed->data)});
}

// ---- Resources ---------------------------------------------------------------------------------

void Node::handle_resource_part(link::Link& link, ByteView payload, std::uint64_t now) {
  if (link.state() != link::LinkState::Active) return;
  const LinkId link_id = link.link_id();
  link.note_inbound(now);
  resource::IncomingResource* incoming = resources_of(link.link_id()).incoming();
  if (incoming == nullptr) {
    VLOG_DEBUG(detail::kLinkLog, "Resource data but no incoming resource");
    return;
  }
  // The outcome decides the next step. Request means that this part completed what was asked for
  // and more is needed, ReadyToAssemble that nothing is missing, Ignored that the part matched
  // nothing. Other outcomes just fall through to the end.
  auto outcome = incoming->receive_part(payload, now);
  if (auto* request = std::get_if<resource::part_outcome::Request>(&outcome)) {
    const auto [parts, progress] = incoming->progress();
    (void)parts;
    // Progress is reported along with a new request, not for each part received, which keeps the
    // number of events down to the number of requests.
    events_.emplace_back(event::ResourceProgress{link_id, incoming->resource_hash(), progress,
                                                 incoming->transfer_size(), incoming->data_size(), false});
    auto built = link.build_packet(request->request, packet::PacketContext::ResourceReq, *random_);
    if (built) {
      link.note_outbound(now);
      send_outbound(link_id, *built, now);
    } else {
      VLOG_DEBUG(detail::kLinkLog, "Resource REQ packet build failed on link {}: {}", link_id, built.error().message());
    }
  } else if (std::holds_alternative<resource::part_outcome::ReadyToAssemble>(outcome)) {
    // Moved out first: completing drops the link's slot.
    resource::IncomingResource done = std::move(*incoming);
    resources_of(link.link_id()).clear_incoming();
    // Needed after `done` has been moved away: the kept advertisement was filed under the hash of
    // the resource it was waiting for, and is found again by it.
    const ResourceHash done_hash = done.resource_hash();
    complete_incoming_resource(link, std::move(done), now);
    // The next resource, advertised while this one still came in, is asked
    // for now, right after this one's proof.
    if (auto next = resources_of(link_id).take_next_advertisement(done_hash, now)) {
      VLOG_DEBUG(detail::kLinkLog, {{"link", link_id}, {"hash", common::hex_encode(next->resource_hash)}},
                 "Resource ADV kept while another came in, taken up");
      take_advertisement(link, std::move(*next), now);
    }
  } else if (std::holds_alternative<resource::part_outcome::Ignored>(outcome)) {
    VLOG_TRACE(detail::kLinkLog, "Received resource part with no matching hash");
  }
  touch_pending_requests(link_id, now);
}

void Node::complete_incoming_resource(link::Link& link, resource::IncomingResource incoming, std::uint64_t now) {
  const LinkId link_id = link.link_id();
  const ResourceHash hash = incoming.resource_hash();
  // If assembly fails the application is told, but no proof goes out, so the sender does not take
  // the resource for delivered. The caller has already cleared the incoming slot by then.
  auto assembled = incoming.assemble(link);
  if (!assembled) {
    VLOG_DEBUG(detail::kLinkLog, "Resource assembly failed: {}", assembled.error().message());
    events_.emplace_back(event::ResourceFailed{link_id, hash, assembled.error(), false});
    return;
  }
  // Recorded before the proof leaves, so that a late copy of the advertisement is recognised in
  // take_advertisement and does not start the transfer over.
  resources_of(link_id).note_taken(hash);
  if (auto proof = incoming.build_proof(); !proof) {
    VLOG_DEBUG(detail::kLinkLog, "Failed to build resource proof: {}", proof.error().message());
  } else if (auto packet = link.build_plain_proof_packet(*proof, packet::PacketContext::ResourcePrf)) {
    // Kept under the hash of the proof packet, before it is sent. If it gets lost, the sender can
    // ask for it by that hash and handle_cache_request sends the same bytes again.
    link.cache_proof(packet::Packet::hash(*packet), *packet);
    link.note_outbound(now);
    send_outbound(link_id, *packet, now);
  }
  events_.emplace_back(event::ResourceCompleted{link_id, hash, std::move(assembled->data),
                                                std::move(assembled->metadata), false, incoming.segment_index(),
                                                incoming.total_segments()});
}

void Node::handle_resource_advertisement(link::Link& link, ByteView payload, std::uint64_t now) {
  if (link.state() != link::LinkState::Active) return;
  const LinkId link_id = link.link_id();
  link.note_inbound(now);
  // One advertisement at a time waits for the application. Until accept_resource or
  // refuse_resource clears it, further ones are ignored, copies of the same one included, so the
  // application is not asked twice.
  if (resources_of(link.link_id()).pending_advertisement()) {
    VLOG_DEBUG(detail::kLinkLog, "Resource ADV on link with active resource, ignoring");
    return;
  }
  if (resource::IncomingResource* incoming = resources_of(link.link_id()).incoming()) {
    // The sender advertises again only while no request of ours has reached
    // it: send the last one again, or it gives up long before our own
    // time-out asks (that time-out runs on an RTT the responder never sees
    // below half a second).
    auto plaintext = link.decrypt(payload);
    auto advertisement = plaintext ? resource::ResourceAdvertisement::unpack(*plaintext)
                                   : std::optional<resource::ResourceAdvertisement>{};
    // Stays empty when there is nothing worth sending: the payload could not be read, or the
    // incoming resource has no request to repeat. The packet is then merely logged as ignored.
    std::optional<Bytes> request;
    const bool repeated = advertisement && advertisement->resource_hash == incoming->resource_hash();
    if (repeated) {
      request = incoming->repeat_request(now);
    } else if (advertisement) {
      // Another resource while this one still comes in: its sender released
      // this one to the next transfer, its parts or requests lost, and still
      // serves it. The last request goes again (its own time-outs run on),
      // so that this one ends, and the next is kept to be taken up as it
      // does: its sender would otherwise advertise it again only after its
      // advertisement's time-out, seconds on a link it answers.
      if (incoming->status() == resource::ResourceStatus::Transferring) request = incoming->last_request();
      // Filed together with the hash of the resource still coming in, under which
      // handle_resource_part looks for it on completion. It is kept even if that resource is past
      // Transferring and no request goes out.
      resources_of(link_id).keep_next_advertisement(*advertisement, incoming->resource_hash(), now);
    }
    if (request) {
      if (repeated)
        VLOG_DEBUG(detail::kLinkLog, {{"link", link_id}, {"hash", common::hex_encode(incoming->resource_hash())}},
                   "Resource ADV repeated, sending the last request again");
      else
        VLOG_DEBUG(detail::kLinkLog,
                   {{"link", link_id},
                    {"hash", common::hex_encode(advertisement->resource_hash)},
                    {"incoming", common::hex_encode(incoming->resource_hash())}},
                   "Resource ADV of another resource while one still comes in, sending its last request again");
      send_encrypted(link, *request, packet::PacketContext::ResourceReq, now);
    } else {
      VLOG_DEBUG(detail::kLinkLog, "Resource ADV on link with active resource, ignoring");
    }
    return;
  }
  auto plaintext = link.decrypt(payload);
  if (!plaintext) {
    VLOG_DEBUG(detail::kLinkLog, "Resource ADV decryption failed");
    return;
  }
  auto advertisement = resource::ResourceAdvertisement::unpack(*plaintext);
  if (!advertisement) {
    VLOG_DEBUG(detail::kLinkLog, "Resource ADV parse failed");
    return;
  }
  take_advertisement(link, std::move(*advertisement), now);
  touch_pending_requests(link_id, now);
}

void Node::take_advertisement(link::Link& link, resource::ResourceAdvertisement advertisement, std::uint64_t now) {
  const LinkId link_id = link.link_id();
  // A late copy of the advertisement of a resource this side took in whole
  // already (its sender's packets reordered before they reached the link):
  // started anew, it would be a transfer its sender no longer serves,
  // holding the link, every next advertisement ignored, until this side gave
  // it up. Nothing goes back: its proof went as it was taken in, and a
  // sender still waiting for that proof asks for it again.
  if (resources_of(link_id).taken(advertisement.resource_hash)) {
    VLOG_DEBUG(detail::kLinkLog, {{"link", link_id}, {"hash", common::hex_encode(advertisement.resource_hash)}},
               "Resource ADV of a resource already taken in, ignoring");
    return;
  }
  switch (resource_strategy(link_id)) {
    // The sender is not told; for it the advertisement simply goes unanswered. refuse_resource, by
    // contrast, sends an explicit refusal.
    case ResourceStrategy::AcceptNone:
      VLOG_TRACE(detail::kLinkLog, "Resource ADV rejected (strategy=AcceptNone)");
      break;
    case ResourceStrategy::AcceptApp:
      // The event reads the hash and sizes before the advertisement is moved into the slot on the
      // next statement; the two must not change places.
      events_.emplace_back(event::ResourceAdvertised{link_id, advertisement.resource_hash, advertisement.transfer_size,
                                                     advertisement.data_size});
      resources_of(link_id).set_pending_advertisement(std::move(advertisement));
      break;
    // The result can be dropped: a failure has been logged inside, and there is no application
    // call here to hand it to.
    case ResourceStrategy::AcceptAll: (void)start_incoming_resource(link, advertisement, now); break;
  }
}

common::Result<void, ResourceError> Node::start_incoming_resource(link::Link& link,
                                                                  const resource::ResourceAdvertisement& advertisement,
                                                                  std::uint64_t now) {
  const std::uint32_t mtu = link.mtu();
  // The subtraction is guarded because mtu is unsigned: 500 gives 464, while 30 gives 0 instead of
  // wrapping round to a value above four billion. max_resource_size is passed in so that creation
  // can hold the advertised size against it.
  auto started = resource::IncomingResource::create(advertisement, link::link_mdu(mtu), mtu < 36 ? 0 : mtu - 36, now,
                                                    config_.max_resource_size);
  if (!started) {
    VLOG_DEBUG(detail::kLinkLog, "Failed to create IncomingResource: {}", started.error().message());
    return common::make_unexpected(started.error());
  }
  // The first request is built before the resource is put in its slot. If that fails, the slot is
  // untouched and the link stays free for another advertisement.
  auto request = link.build_packet(started->request, packet::PacketContext::ResourceReq, *random_);
  if (!request) {
    VLOG_DEBUG(detail::kLinkLog, "Failed to build REQ packet: {}", request.error().message());
    return common::make_unexpected(ResourceError(resource::resource_error::LinkNotActive{}));
  }
  const ResourceHash hash = started->resource.resource_hash();
  resources_of(link.link_id()).set_incoming(std::move(started->resource));
  link.note_outbound(now);
  send_outbound(link.link_id(), *request, now);
  events_.emplace_back(event::ResourceTransferStarted{link.link_id(), hash, false});
  return {};
}

common::Result<NodeOutput, ResourceError> Node::accept_resource(const LinkId& link_id, MonotonicInstant at) {
  const std::uint64_t now = to_ms(at);
  link::Link* link = link_of(link_id);
  if (link == nullptr || !resources_of(link->link_id()).pending_advertisement()) {
    return common::make_unexpected(ResourceError(resource::resource_error::NoPendingResource{}));
  }
  // Copied, not referred to, because the next statement empties the slot it comes from. Emptying
  // it first also means that an advertisement whose start fails is used up and cannot be accepted
  // a second time.
  const resource::ResourceAdvertisement advertisement = *resources_of(link->link_id()).pending_advertisement();
  resources_of(link->link_id()).set_pending_advertisement(std::nullopt);
  if (auto started = start_incoming_resource(*link, advertisement, now); !started) {
    return common::make_unexpected(started.error());
  }
  return collect_output(now);
}

common::Result<NodeOutput, ResourceError> Node::refuse_resource(const LinkId& link_id, MonotonicInstant at) {
  const std::uint64_t now = to_ms(at);
  link::Link* link = link_of(link_id);
  if (link == nullptr || !resources_of(link->link_id()).pending_advertisement()) {
    return common::make_unexpected(ResourceError(resource::resource_error::NoPendingResource{}));
  }
  // The hash is saved before the slot is emptied, since the refusal has to name the resource. At
  // the peer the packet arrives as ResourceRcl and ends its outgoing resource through
  // cancel_link_resource.
  const ResourceHash hash = resources_of(link->link_id()).pending_advertisement()->resource_hash;
  resources_of(link->link_id()).set_pending_advertisement(std::nullopt);
  // The sender stops waiting for requests that will not come.
  send_encrypted(*link, hash, packet::PacketContext::ResourceRcl, now);
  return collect_output(now);
}

void Node::handle_resource_request(link::Link& link, ByteView payload, std::uint64_t now) {
  if (link.state() != link::LinkState::Active) return;
  const LinkId link_id = link.link_id();
  link.note_inbound(now);
  auto plaintext = link.decrypt(payload);
  if (!plaintext) {
    VLOG_DEBUG(detail::kLinkLog, "Resource REQ decryption failed");
    return;
  }
  resource::LinkResources& slots = resources_of(link.link_id());
  resource::OutgoingResource* outgoing = slots.outgoing();
  // A request for a resource released to the next transfer: its receiver is
  // still taking it in after all, and gets its parts.
  const auto request = resource::PartRequest::parse(*plaintext);
  // (Written out only when the record is.)
  const auto requested = [&request] { return request ? common::hex_encode(request->resource_hash) : std::string(); };
  // Released resources are searched when the request names something other than the current one. A
  // request that cannot be parsed, or that names neither, goes on to the current outgoing
  // resource, whose handle_request has the final say.
  if (request && (outgoing == nullptr || outgoing->resource_hash() != request->resource_hash)) {
    if (resource::OutgoingResource* released = slots.released(request->resource_hash)) {
      auto packets = released->handle_request(*plaintext, link, *random_, now);
      if (!packets) {
        VLOG_DEBUG(detail::kLinkLog, {{"hash", requested()}}, "Resource handle_request failed: {}",
                   packets.error().message());
        return;
      }
      VLOG_DEBUG(detail::kLinkLog, {{"link", link_id}, {"hash", requested()}, {"parts", packets->size()}},
                 "Resource REQ for a released resource: its receiver still takes it in, served");
      for (const Bytes& part : *packets) send_outbound(link_id, part, now);
      link.note_outbound(now);
      return;
    }
  }
  if (outgoing == nullptr) {
    VLOG_DEBUG(detail::kLinkLog, {{"hash", requested()}}, "Resource REQ but no outgoing resource");
    return;
  }
  // Read before handle_request, which may send the last parts and so change the status. Comparing
  // before and after is how the one-time report below is recognised.
  const bool all_sent_before = outgoing->status() == resource::ResourceStatus::AwaitingProof;
  auto packets = outgoing->handle_request(*plaintext, link, *random_, now);
  if (!packets) {
    VLOG_DEBUG(detail::kLinkLog, {{"hash", requested()}}, "Resource handle_request failed: {}",
               packets.error().message());
    return;
  }
  // A resource without parts counts as complete, which also avoids dividing by zero. Otherwise 3
  // of 4 parts sent gives 0.75 and a progress event. At 1.0 an event follows only for the request
  // that finished the sending, and a later request for lost parts reports nothing.
  const float progress = outgoing->part_count() == 0
                             ? 1.0f
                             : static_cast<float>(outgoing->sent_parts()) / static_cast<float>(outgoing->part_count());
  const auto status = outgoing->status();
  // Told while parts are still to go, and once when this request's parts
  // were the last, to an application that waits for that (a release at
  // all_sent asked for too early): every part has then gone out.
  if ((status == resource::ResourceStatus::Transferring || status == resource::ResourceStatus::AwaitingProof) &&
      (progress < 1.0f ||
       (!all_sent_before && status == resource::ResourceStatus::AwaitingProof && outgoing->all_sent_awaited()))) {
    events_.emplace_back(event::ResourceProgress{link_id, outgoing->resource_hash(), progress,
                                                 outgoing->transfer_size(), outgoing->data_size(), true});
  }
  for (const Bytes& part : *packets) send_outbound(link_id, part, now);
  link.note_outbound(now);
}

void Node::handle_hashmap_update(link::Link& link, ByteView payload, std::uint64_t now) {
  if (link.state() != link::LinkState::Active) return;
  link.note_inbound(now);
  auto plaintext = link.decrypt(payload);
  if (!plaintext) {
    VLOG_DEBUG(detail::kLinkLog, "Resource HMU decryption failed");
    return;
  }
  resource::IncomingResource* incoming = resources_of(link.link_id()).incoming();
  if (incoming == nullptr) {
    VLOG_DEBUG(detail::kLinkLog, "Resource HMU but no incoming resource");
    return;
  }
  // The update lets the resource name parts it could not ask for before, so the result is the next
  // request.
  auto request = incoming->handle_hashmap_update(*plaintext);
  if (!request) {
    VLOG_DEBUG(detail::kLinkLog, "Resource HMU processing failed: {}", request.error().message());
    return;
  }
  // An empty request is not a failure: there is nothing to ask for at this point, and so nothing
  // is sent.
  if (!request->empty()) send_encrypted(link, *request, packet::PacketContext::ResourceReq, now);
}

void Node::handle_cache_request(link::Link& link, ByteView payload, std::uint64_t now) {
  const LinkId link_id = link.link_id();
  link.note_inbound(now);
  // The payload is the bare 32-byte hash of the wanted proof packet, not encrypted, so its length
  // is all there is to check before the lookup.
  if (payload.size() != 32) {
    VLOG_DEBUG(detail::kLinkLog, {{"link", link_id}, {"len", payload.size()}}, "CacheRequest with invalid length");
    return;
  }
  const Bytes* cached = link.cached_proof(payload);
  if (cached == nullptr) {
    // The sender asks for a proof this side has not made: a resource still
    // coming in lacks parts whose requests were lost (the sender sent every
    // part it was asked for). Its last request goes again, so that the
    // sender serves it rather than take the resource for one this side no
    // longer takes in.
    resource::IncomingResource* incoming = resources_of(link_id).incoming();
    std::optional<Bytes> request;
    if (incoming != nullptr && link.state() == link::LinkState::Active) request = incoming->repeat_request(now);
    if (request) {
      VLOG_DEBUG(detail::kLinkLog, {{"link", link_id}},
                 "CacheRequest for a proof not made yet: its resource still coming in, the last request sent again");
      send_encrypted(link, *request, packet::PacketContext::ResourceReq, now);
      return;
    }
    VLOG_DEBUG(detail::kLinkLog, {{"link", link_id}, {"hash", common::hex_encode(payload)}},
               "CacheRequest for unknown hash");
    return;
  }
  link.note_outbound(now);
  VLOG_DEBUG(detail::kLinkLog, {{"link", link_id}}, "Re-sending cached resource proof");
  // The bytes are copied out of the link's cache, so that what is being sent does not depend on
  // the cache entry while the send runs.
  const Bytes copy = *cached;
  send_outbound(link_id, copy, now);
}

// ---- Channels ------------------------------------------------------------------------------------

void Node::handle_channel_packet(link::Link& link, ByteView payload, ByteView raw, std::uint64_t now) {
  const LinkId link_id = link.link_id();
  if (link.state() != link::LinkState::Active) {
    VLOG_TRACE(detail::kLinkLog, {{"link", link_id}}, "Channel packet for non-active link, ignoring");
    return;
  }
  link.note_inbound(now);
  auto plaintext = link.decrypt(payload);
  if (!plaintext) {
    VLOG_DEBUG(detail::kLinkLog, {{"link", link_id}}, "Channel packet decryption failed");
    return;
  }
  // The channel is made by the first message that needs it, here or in send_message, and the
  // link's current RTT is handed over for it.
  link::Channel& channel = link.ensure_channel(link.rtt_ms());
  const Hash32 packet_hash = packet::Packet::hash(raw);
  // Proofs are collected and sent at the end, after the channel has been drained. Sending thus
  // never happens in the middle of going through the channel's messages.
  std::vector<Bytes> proofs;
  auto prove = [&](const Hash32& hash) {
    if (auto proof = prove_channel_packet(link, hash)) proofs.push_back(std::move(*proof));
  };
  bool ring_full = false;
  // A proof tells the sender to stop repeating, so it goes out only for messages that were
  // delivered. Say 5 is expected and 6 arrives: 6 is buffered and not proved. When 5 comes it is
  // delivered and proved, and the drain below then delivers 6 and proves it with the hash saved at
  // its arrival. A message refused for a full ring stays unproved, so the sender offers it again.
  auto received = channel.receive(*plaintext, packet_hash);
  if (!received) {
    if (received.error().is<link::channel_error::RxRingFull>()) {
      ring_full = true;
    } else {
      VLOG_DEBUG(detail::kLinkLog, {{"e", received.error().message()}}, "link_mgr: channel receive failed");
    }
  } else if (auto* in_order = std::get_if<link::receive_result::InOrder>(&*received)) {
    VLOG_DEBUG(detail::kLinkLog,
               {{"seq", in_order->message.seq},
                {"msgtype", in_order->message.msgtype},
                {"len", in_order->message.payload.size()}},
               "link_mgr: channel message received (in-order)");
    events_.emplace_back(event::MessageReceived{link_id, in_order->message.msgtype, in_order->message.seq,
                                                std::move(in_order->message.payload)});
    prove(packet_hash);
  } else if (std::holds_alternative<link::receive_result::Buffered>(*received)) {
    VLOG_DEBUG(detail::kLinkLog, "link_mgr: channel message buffered (out-of-order)");
  } else if (std::holds_alternative<link::receive_result::Duplicate>(*received)) {
    // A duplicate means that the sender has not seen the earlier proof. It is proved again but not
    // handed to the application a second time.
    prove(packet_hash);
  }
  for (auto& [message, hash] : channel.drain_in_order()) {
    events_.emplace_back(event::MessageReceived{link_id, message.msgtype, message.seq, std::move(message.payload)});
    prove(hash);
  }
  if (ring_full) {
    ++rx_ring_drops_;
    const std::uint64_t elapsed = saturating::elapsed(now, rx_ring_warned_at_ms_);
    // Warns at the first drop, then at most once in five seconds, with the drops counted in
    // between. Drops at 10,000, 11,000, 12,000 and 15,500 ms give a warning at 10,000 for one
    // message and one at 15,500 for three. Counter and time belong to the node, so drops on
    // different links are added together.
    if (rx_ring_warned_at_ms_ == 0 || elapsed >= 5000) {
      VLOG_WARN(detail::kLinkLog, "link_mgr: channel rx_ring full — {} messages dropped in last {}s (cap={})",
                rx_ring_drops_, elapsed / 1000, link::kChannelRxSlots);
      rx_ring_drops_ = 0;
      rx_ring_warned_at_ms_ = now;
    }
  }
  for (const Bytes& proof : proofs) send_outbound(link_id, proof, now);
}

// ---- The application's operations on links -----------------------------------------------------

common::Result<NodeOutput, LinkError> Node::close_link(const LinkId& link_id, MonotonicInstant at) {
  const std::uint64_t now = to_ms(at);
  // Checked here because close_and_remove passes over an unknown link in silence, and the
  // application should get an error for it.
  if (link_of(link_id) == nullptr) return common::make_unexpected(LinkError(link::link_error::NotFound{}));
  close_and_remove(link_id, LinkCloseReason::Normal, now);
  return collect_output(now);
}

NodeOutput Node::close_links_on(InterfaceId iface, MonotonicInstant at) {
  const std::uint64_t now = to_ms(at);
  std::vector<LinkId> stranded;
  // The ids are gathered first, because close_and_remove erases from links_ and would break a loop
  // still running over it. A link without an attached interface matches no interface and is left
  // alone.
  for (const auto& [id, link] : links_)
    if (link.attached_interface() == iface) stranded.push_back(id);
  for (const LinkId& id : stranded) close_and_remove(id, LinkCloseReason::Normal, now);
  return collect_output(now);
}

common::Result<NodeOutput, LinkError> Node::identify(const LinkId& link_id, const identity::Identity& identity,
                                                     MonotonicInstant at) {
  const std::uint64_t now = to_ms(at);
  link::Link* link = link_of(link_id);
  if (link == nullptr) return common::make_unexpected(LinkError(link::link_error::NotFound{}));
  // The counterpart of handle_link_identify: the responder accepts this packet just from the
  // initiator and on an active link, so anything else is refused here with an error instead of
  // being dropped unseen at the peer.
  if (!link->is_initiator() || link->state() != link::LinkState::Active) {
    return common::make_unexpected(LinkError(link::link_error::InvalidState{}));
  }
  const auto public_key = identity.public_key_bytes();
  // What is signed is the link id followed by the public key; what is sent is the public key
  // followed by the signature. The id need not be sent, as the peer knows which link the packet
  // came on.
  Bytes signed_data(link_id.bytes.begin(), link_id.bytes.end());
  signed_data.insert(signed_data.end(), public_key.begin(), public_key.end());
  auto signature = identity.sign(signed_data);
  if (!signature) return common::make_unexpected(LinkError(link::link_error::NoIdentity{}));
  Bytes plaintext(public_key.begin(), public_key.end());
  plaintext.insert(plaintext.end(), signature->begin(), signature->end());
  if (!send_encrypted(*link, plaintext, packet::PacketContext::LinkIdentify, now)) {
    return common::make_unexpected(LinkError(link::link_error::InvalidState{}));
  }
  return collect_output(now);
}

common::Result<NodeOutput, LinkError> Node::send_link_data(const LinkId& link_id, ByteView data, MonotonicInstant at) {
  const std::uint64_t now = to_ms(at);
  link::Link* link = link_of(link_id);
  if (link == nullptr) return common::make_unexpected(LinkError(link::link_error::NotFound{}));
  // Whether the link can carry data is left to build_packet, whose error goes back unchanged. No
  // receipt is registered for plain data here, so this call leads to no LinkDeliveryConfirmed;
  // send_message is the call for that.
  auto built = link->build_packet(data, packet::PacketContext::None, *random_);
  if (!built) return common::make_unexpected(built.error());
  link->note_outbound(now);
  send_outbound(link_id, *built, now);
  return collect_output(now);
}

common::Result<SentMessage, MessageError> Node::send_message(const LinkId& link_id, std::uint16_t msgtype,
                                                             ByteView data, MonotonicInstant at) {
  const std::uint64_t now = to_ms(at);
  link::Link* link = link_of(link_id);
  if (link == nullptr) return common::make_unexpected(MessageError(message_error::Link{link::link_error::NotFound{}}));
  if (link->state() != link::LinkState::Active) {
    return common::make_unexpected(MessageError(message_error::Link{link::link_error::InvalidState{}}));
  }
  link::Channel& channel = link->ensure_channel(link->rtt_ms());
  // The channel assigns the sequence number and wraps the data in its envelope. If it refuses,
  // nothing has been sent, and the error comes back as a Channel error, which tells it apart from
  // trouble with the link itself.
  auto queued = channel.send(msgtype, data, now);
  if (!queued) return common::make_unexpected(MessageError(message_error::Channel{queued.error()}));
  auto built = link->build_packet(queued->envelope, packet::PacketContext::Channel, *random_);
  if (!built) return common::make_unexpected(MessageError(message_error::Link{built.error()}));
  // The first transmission gets its receipt too: without it the peer's proof
  // would match nothing and the message would be sent again needlessly.
  channel_receipts_.register_packet(*built, link_id, queued->seq, now);
  link->note_outbound(now);
  send_outbound(link_id, *built, now);
  return SentMessage{queued->seq, collect_output(now)};
}

common::Result<link::Link*, RequestError> Node::active_link_for_request(const LinkId& link_id) {
  link::Link* link = link_of(link_id);
  if (link == nullptr) return common::make_unexpected(RequestError(link::request_error::LinkNotFound{}));
  if (link->state() != link::LinkState::Active) {
    return common::make_unexpected(RequestError(link::request_error::LinkNotActive{}));
  }
  return link;
}

void Node::register_request_handler(RequestHandler handler) {
  // Hashed before the handler is moved into the table, because the path is part of the handler.
  // Registering the same path again replaces the earlier handler, whatever destination that one
  // belonged to.
  const Hash16 path_hash = request_path_hash(handler.path);
  request_handlers_.insert_or_assign(path_hash, std::move(handler));
}

common::Result<SentRequest, RequestError> Node::send_request(const LinkId& link_id, std::string_view path,
                                                             std::optional<ByteView> data,
                                                             std::optional<std::chrono::milliseconds> timeout_ms,
                                                             MonotonicInstant at) {
  const std::uint64_t now = to_ms(at);
  auto found = active_link_for_request(link_id);
  if (!found) return common::make_unexpected(found.error());
  link::Link* link = *found;
  // The time inside the request is wall-clock time in seconds, for the peer to read. The timeout
  // below runs on the monotonic `now`, which a change of the system clock does not shift.
  const Bytes payload =
      detail::encode_request(static_cast<double>(wall_clock_->now_ms()) / 1000.0, request_path_hash(path), data);
  // A request has to fit a single packet of this link; it is refused, not split.
  if (payload.size() > link::link_mdu(link->mtu())) {
    return common::make_unexpected(RequestError(link::request_error::PayloadTooLarge{}));
  }
  auto built = link->build_packet(payload, packet::PacketContext::Request, *random_);
  if (!built) return common::make_unexpected(RequestError(link::request_error::EncryptionFailed{}));
  const Hash16 request_id = packet::Packet::truncated_hash(*built);
  // A timeout from the caller is used as given, with negative values raised to 0. Otherwise it is
  // six round trips plus 11,250 ms: an RTT of 200 ms gives 12,450. An RTT so large that six times
  // it would overflow is replaced by the largest value, and the saturating addition keeps it
  // there.
  const std::uint64_t timeout = timeout_ms
                                    ? static_cast<std::uint64_t>(std::max<std::int64_t>(timeout_ms->count(), 0))
                                    : (saturating::add(link->rtt_ms() > std::numeric_limits<std::uint64_t>::max() / 6
                                                           ? std::numeric_limits<std::uint64_t>::max()
                                                           : 6 * link->rtt_ms(),
                                                       11'250));
  // Recorded before the packet is sent, since handle_response accepts an answer only if it finds
  // this entry.
  pending_requests_.insert_or_assign(request_id, PendingRequest{link_id, request_id, now, timeout});
  send_outbound(link_id, *built, now);
  return SentRequest{request_id, collect_output(now)};
}

common::Result<NodeOutput, RequestError> Node::send_response(const LinkId& link_id, const Hash16& request_id,
                                                             std::optional<ByteView> data, MonotonicInstant at) {
  const std::uint64_t now = to_ms(at);
  auto found = active_link_for_request(link_id);
  if (!found) return common::make_unexpected(found.error());
  link::Link* link = *found;
  // The request id is the one from the RequestReceived event. It is not checked against the
  // requests received here; a wrong one is ignored by the peer, which finds no pending request for
  // it.
  const Bytes payload = detail::encode_response(request_id, data);
  if (payload.size() > link::link_mdu(link->mtu())) {
    return common::make_unexpected(RequestError(link::request_error::PayloadTooLarge{}));
  }
  if (!send_encrypted(*link, payload, packet::PacketContext::Response, now)) {
    return common::make_unexpected(RequestError(link::request_error::EncryptionFailed{}));
  }
  return collect_output(now);
}

common::Result<AdvertisedResource, ResourceError> Node::advertise_resource(const LinkId& link_id, ByteView data,
                                                                           std::optional<ByteView> metadata,
                                                                           bool auto_compress, MonotonicInstant at) {
  const std::uint64_t now = to_ms(at);
  link::Link* link = link_of(link_id);
  if (link == nullptr) return common::make_unexpected(ResourceError(resource::resource_error::InvalidRequest{}));
  // A link carries one outgoing resource at a time. The slot becomes free when the resource is
  // proved, fails or is cancelled, or when release_outgoing_resource gives it up.
  if (resources_of(link->link_id()).outgoing() != nullptr) {
    return common::make_unexpected(ResourceError(resource::resource_error::TransferInProgress{}));
  }
  auto created = resource::OutgoingResource::create(data, metadata, std::nullopt, *link, auto_compress, *random_, now);
  if (!created) return common::make_unexpected(created.error());
  // Built before the resource takes the slot, so a failure leaves the link ready for another
  // attempt. After that nothing is sent until the peer asks for parts, which
  // handle_resource_request answers.
  auto advertisement = link->build_packet(created->advertisement(), packet::PacketContext::ResourceAdv, *random_);
  if (!advertisement) {
    VLOG_DEBUG(detail::kNodeLog, "Failed to build resource ADV packet: {}", advertisement.error().message());
    return common::make_unexpected(ResourceError(resource::resource_error::InvalidRequest{}));
  }
  const ResourceHash hash = created->resource_hash();
  resources_of(link->link_id()).set_outgoing(std::move(*created));
  link->note_outbound(now);
  send_outbound(link_id, *advertisement, now);
  return AdvertisedResource{hash, collect_output(now)};
}

common::Result<NodeOutput, ResourceError> Node::release_outgoing_resource(const LinkId& link_id,
                                                                        const ResourceHash& resource_hash,
                                                                        MonotonicInstant at, Release why) {
  const std::uint64_t now = to_ms(at);
  link::Link* link = link_of(link_id);
  // The given hash must be that of the current resource, so a call that comes late cannot release
  // its successor. asked_in_vain and asked_early are granted only if the resource itself confirms
  // that state.
  resource::OutgoingResource* outgoing = link == nullptr ? nullptr : resources_of(link_id).outgoing();
  if (outgoing == nullptr || outgoing->resource_hash() != resource_hash ||
      (why == Release::asked_in_vain && !outgoing->asked_in_vain()) ||
      (why == Release::asked_early && !outgoing->asked_early()))
    return common::make_unexpected(ResourceError(resource::resource_error::InvalidRequest{}));
  // The call reports an error here yet has an effect: the resource remembers that the application
  // is waiting. Once the last part has gone out, handle_resource_request raises a progress event
  // of 1.0, and the same call can then succeed.
  if (why == Release::all_sent && outgoing->status() != resource::ResourceStatus::AwaitingProof) {
    outgoing->await_all_sent();  // parts still to go: told when the last one leaves
    return common::make_unexpected(ResourceError(resource::resource_error::InvalidRequest{}));
  }
  // Released while its receiver may still be taking it in (its requests and
  // answers lost): it is still served, not cancelled at the peer, and the
  // next advertisement waits there until it is done.
  const bool still_served = why == Release::asked_in_vain || why == Release::asked_early || why == Release::all_sent;
  // Moved to the released ones before the slot is cleared, which would otherwise end the resource.
  // From there it still answers part requests and takes its late proof, while the empty slot can
  // carry the next resource.
  if (still_served) resources_of(link_id).keep_released(std::move(*outgoing));
  resources_of(link_id).clear_outgoing();
  switch (why) {
    case Release::answered:
      VLOG_DEBUG(detail::kLinkLog, "Outgoing resource on link <{}> released: its peer answered what it carried",
                 link_id);
      break;
    case Release::asked_in_vain:
      VLOG_DEBUG(detail::kLinkLog,
                 "Outgoing resource on link <{}> released: its proof asked for in vain, its peer asking for no part",
                 link_id);
      break;
    case Release::asked_early:
      VLOG_DEBUG(detail::kLinkLog,
                 "Outgoing resource on link <{}> released: its proof asked for, its peer asking for no part since",
                 link_id);
      break;
    case Release::all_sent:
      VLOG_DEBUG(detail::kLinkLog, {{"hash", common::hex_encode(resource_hash)}},
                 "Outgoing resource on link <{}> released: every part went out, still served", link_id);
      break;
    case Release::timed_out:
      VLOG_DEBUG(detail::kLinkLog, "Outgoing resource on link <{}> released: its sender's time for it ran out",
                 link_id);
      break;
  }
  // The peer may still be taking a copy in: it stops, and its slot is free
  // for the next advertisement.
  if (!still_served) send_encrypted(*link, resource_hash, packet::PacketContext::ResourceIcl, now);
  // For answered and timed_out the peer has been told to stop through ResourceIcl. The other
  // reasons send it nothing, and the resource goes on being served until its proof arrives or the
  // link ends.
  return collect_output(now);
}

}  // namespace telvane_core::node
