// The transport: the inbound filter, link requests, proofs and data packets
// with their relaying, sends and what the driver tells it about interfaces.

#include "telvane_core/transport/transport.hpp"

#include <algorithm>
#include <limits>
#include <span>

#include "common/log.hpp"
#include "telvane_core/saturating.hpp"
#include "transport/transport_log.hpp"

namespace telvane_core::transport {

// The transport id is taken from the member identity_, since the parameter has been moved from by
// then; identity_ must therefore stay declared before transport_id_. The wall clock is kept as a
// pointer and has to outlive this object.
Transport::Transport(TransportConfig config, identity::Identity identity, std::unique_ptr<storage::Storage> storage,
                     const WallClock& wall_clock)
    : config_(config),
      identity_(std::move(identity)),
      transport_id_(identity_.hash()),
      storage_(std::move(storage)),
      wall_clock_(&wall_clock),
      path_request_destination_(path_request_destination_hash()),
      tunnel_synthesize_destination_(tunnel_synthesize_destination_hash()) {}

// ---- Inbound filter -----------------------------------------------------------

RoutingResult Transport::process_incoming(InterfaceId iface, ByteView raw_in, std::uint64_t now) {
  // Each received frame passes the same stages in order: access code, unpacking, hop count,
  // addressing rules, duplicate check, then the handler for its type. The counter comes first, so
  // it includes frames that are refused further down.
  ++counters_.packets_received;
  ByteView raw = raw_in;
  std::optional<Bytes> stripped;
  // An interface with a check accepts just the frames that verify, and the rest of the function
  // works on the stripped bytes. An interface without one refuses frames whose top bit in the
  // first byte marks them as tagged.
  if (auto ifac = interface_ifac_.find(iface); ifac != interface_ifac_.end() && ifac->second) {
    stripped = ifac->second->verify(raw);
    if (!stripped) {
      VLOG_TRACE(kTransportLogTarget, "Dropping packet: IFAC verification failed on iface {}", label(iface));
      drop();
      return {};
    }
    // raw now views the bytes owned by stripped, which is declared at function scope so that they
    // live until the handler returns.
    raw = *stripped;
  } else if (!raw.empty() && (raw[0] & 0x80) != 0) {
    VLOG_TRACE(kTransportLogTarget, "Dropping IFAC-tagged packet on non-IFAC iface {}", label(iface));
    drop();
    return {};
  }

  auto unpacked = packet::Packet::unpack(raw);
  // A frame that does not unpack, an empty one included, is returned to the caller as an error and
  // is not counted as a drop.
  if (!unpacked) return common::make_unexpected(RoutingError(routing_error::Packet{unpacked.error()}));
  packet::Packet packet = std::move(*unpacked);

  // The hop just travelled is added on arrival, so a frame sent with 0 hops counts as 1 from here
  // on. For a local client the step is taken back, 0 to 1 to 0, which makes programs behind this
  // node look as near as the node itself. The hop comparisons in the handlers rely on this
  // adjusted value.
  packet.hops = saturating::add(packet.hops, std::uint8_t{1});
  const bool from_local_client = is_local_client(iface);
  if (from_local_client) packet.hops = static_cast<std::uint8_t>(packet.hops - 1);
  const DestinationHash dest = packet.destination_hash;

  VLOG_TRACE(kTransportLogTarget, "incoming packet ptype={} dest=<{}> iface={} hops={}",
             packet::to_string(packet.packet_type), dest, label(iface), packet.hops);
  VLOG_DEBUG(kTransportLogTarget,
             {{"event", "PKT_RX"},
              {"iface", label(iface)},
              {"type", packet::to_string(packet.packet_type)},
              {"dst", dest},
              {"hops", packet.hops},
              {"len", raw.size()}},
             "");

  // A packet that names another transport node as its relay is not ours to carry, even though we
  // hear it. Announces are exempt and go on whatever id they bear.
  if (packet.transport_id && packet.packet_type != packet::PacketType::Announce &&
      *packet.transport_id != transport_id_) {
    VLOG_TRACE(kTransportLogTarget, "Dropped packet for <{}> on {}, transport ID mismatch", dest, label(iface));
    drop();
    return {};
  }

  if (packet.destination_type == packet::DestinationType::Group ||
      packet.destination_type == packet::DestinationType::Plain) {
    if (packet.packet_type == packet::PacketType::Announce) {
      VLOG_TRACE(kTransportLogTarget, "Dropped invalid PLAIN/GROUP announce for <{}> on {}", dest, label(iface));
      drop();
      return {};
    }
    // These types may travel one hop at most. From a network interface a wire count of 0 becomes 1
    // and passes, while a wire count of 1 becomes 2 and is dropped.
    if (packet.hops > 1) {
      VLOG_TRACE(kTransportLogTarget, "Dropped PLAIN/GROUP packet for <{}> on {}, hops={}, not direct", dest,
                 label(iface), packet.hops);
      drop();
      return {};
    }
  }

  // Hashed from the bytes without the access code, so the same packet heard on a coded and on an
  // uncoded interface gives one hash.
  const Hash32 full_hash = packet::Packet::hash(raw);
  const bool is_lrproof = packet.context == packet::PacketContext::Lrproof;
  const bool has_link_entry = storage_->get_link_entry(LinkId(dest.bytes)) != nullptr;

  const bool single_announce =
      packet.packet_type == packet::PacketType::Announce && packet.destination_type == packet::DestinationType::Single;
  const bool client_link = from_local_client && has_link_entry;
  const bool client_link_request = from_local_client && packet.packet_type == packet::PacketType::LinkRequest;
  bool link_request_for_here = false;
  if (packet.packet_type == packet::PacketType::LinkRequest) {
    // A path of 0 hops is treated like a local destination here, and again when link requests and
    // data packets are considered for forwarding.
    const PathEntry* path = storage_->get_path(dest);
    link_request_for_here = local_destinations_.contains(dest) || (path != nullptr && path->hops == 0);
  }
  // These packets may legitimately show up again, so they pass even when their hash is known.
  // Skipping the check does not by itself skip the recording further down: a repeated announce is
  // let through and its hash is still stored.
  bool skip_duplicate_check = single_announce || client_link || client_link_request || link_request_for_here;
  if (is_lrproof) {
    skip_duplicate_check = skip_duplicate_check || local_destinations_.contains(dest);
  } else {
    // Every keepalive of a link is the same frame, so its repeats are not
    // replays; refusing them would let idle links go stale.
    skip_duplicate_check = skip_duplicate_check || packet.context == packet::PacketContext::CacheRequest ||
                           packet.context == packet::PacketContext::Keepalive;
  }
  if (!skip_duplicate_check && storage_->has_packet_hash(full_hash)) {
    if (is_lrproof) {
      VLOG_DEBUG(kTransportLogTarget, "Dropped duplicate LRPROOF for <{}> on {}", dest, label(iface));
    } else {
      VLOG_TRACE(kTransportLogTarget, "Dropped duplicate packet for <{}> on {}", dest, label(iface));
    }
    drop();
    return {};
  }

  // Packets addressed to a link in the table, and link proofs, are not recorded yet. Their handler
  // may refuse a copy that arrived on the wrong side or with the wrong hop count, and an early
  // record would make the proper copy look like a duplicate. The handlers add the hash themselves
  // where it is wanted.
  if (!has_link_entry && !(packet.packet_type == packet::PacketType::Proof && is_lrproof)) {
    storage_->add_packet_hash(full_hash);
  }

  switch (packet.packet_type) {
    case packet::PacketType::Data: return handle_data_packet(std::move(packet), iface, full_hash, now);
    case packet::PacketType::Announce: return handle_announce(std::move(packet), iface, raw, now);
    case packet::PacketType::LinkRequest:
      return handle_link_request(std::move(packet), iface, raw, detail::truncate(full_hash), now);
    case packet::PacketType::Proof: return handle_proof(std::move(packet), iface, full_hash, now);
  }
  return {};
}

// ---- Link requests and the hop limit -------------------------------------------

RoutingResult Transport::handle_link_request(packet::Packet packet, InterfaceId iface, ByteView raw,
                                             const Hash16& truncated_hash, std::uint64_t now) {
  // A request for a destination of this node becomes an event for the driver. Otherwise it is
  // relayed along the known path, leaving a link entry that steers later proofs and data of the
  // link in both directions, and a reverse entry for a proof of the request itself.
  const DestinationHash dest = packet.destination_hash;
  const bool local = local_destinations_.contains(dest);
  VLOG_TRACE(kTransportLogTarget, "handling link request dest=<{}> iface={} local={}", dest, label(iface), local);
  if (local) {
    VLOG_DEBUG(kTransportLogTarget, "Link request for <{}> received on {}, delivering to local destination", dest,
               label(iface));
    // The arguments are built left to right inside the braces, and the hash comes from raw, not
    // from the packet, so moving the packet first does no harm to it.
    events_.emplace_back(event::PacketReceived{std::move(packet), dest, iface, packet::Packet::hash(raw)});
    return {};
  }

  const PathEntry* path = storage_->get_path(dest);
  // Without transport enabled, requests are still relayed for local clients, whether they send the
  // request or sit behind a path of 0 hops. Other requests are ignored without counting a drop.
  const bool may_forward = is_local_client(iface) || config_.enable_transport || (path != nullptr && path->hops == 0);
  if (!may_forward) return {};
  if (path == nullptr) {
    VLOG_DEBUG(kTransportLogTarget, "Link request for <{}> on {}, no path known, dropping", dest, label(iface));
    drop();
    return {};
  }

  // The path's values are copied out now because refresh_path below replaces the stored entry that
  // path points to.
  const InterfaceId next_iface = path->interface_index;
  const std::uint8_t remaining = path->hops;
  // A next relay is named when at least one more node lies between us and the destination. With 1
  // hop remaining the destination is reached directly and no relay is addressed.
  const std::optional<TransportId> next_hop = remaining >= 2 ? path->next_hop : std::nullopt;
  // Taken from the bytes as received, before the MTU or the relay address is rewritten below.
  const LinkId link_id = packet::link_id_from_request(raw);

  // Bytes 32 to 63 of the cached announce's payload are kept as the key with which handle_proof
  // checks the link proof. A payload under 64 bytes cannot supply them, and the entry then carries
  // no key.
  std::optional<std::array<std::uint8_t, 32>> peer_key;
  if (const Bytes* cached = storage_->get_cached_announce(dest)) {
    if (auto announce = packet::Packet::unpack(*cached); announce && announce->as_bytes().size() >= 64) {
      std::array<std::uint8_t, 32> key{};
      std::copy_n(announce->as_bytes().begin() + 32, 32, key.begin());
      peer_key = key;
    }
  }

  LinkEntry link;
  link.destination_hash = dest;
  link.timestamp_ms = now;
  link.next_hop_interface = next_iface;
  link.received_interface = iface;
  // Allows 6 seconds per hop over the whole route plus 12 seconds. With 2 hops remaining and 1
  // taken, that is 6000 * 3 + 12000 = 30000 ms after now. The hop counts are widened first, so
  // their sum cannot wrap at 255.
  link.proof_timeout_ms =
      saturating::add(now, std::uint64_t{6000} * (std::uint64_t{remaining} + std::uint64_t{packet.hops}) + 12000);
  link.remaining_hops = remaining;
  link.taken_hops = packet.hops;
  link.peer_signing_key = peer_key;
  // Until a proof passes through and sets this flag, handle_data_packet does not relay data over
  // the entry.
  link.validated = false;
  storage_->insert_link_entry(link_id, std::move(link));
  // Keyed by the truncated packet hash, which is also the address generate_proof puts on a proof,
  // so the proof can find its way back to iface.
  storage_->insert_reverse_entry(truncated_hash, ReverseEntry{now, iface, next_iface});
  refresh_path(dest, now);

  ByteView payload = packet.as_bytes();
  // The MTU is looked at just for payloads of exactly 67 bytes, and when the next interface has a
  // known limit. Other requests go on with their payload unchanged.
  if (payload.size() == 67 && !interface_hw_mtus_.empty()) {
    auto next_mtu = interface_hw_mtus_.find(next_iface);
    if (next_mtu != interface_hw_mtus_.end()) {
      const std::uint32_t signalled = detail::signalled_mtu(payload);
      auto prev_it = interface_hw_mtus_.find(iface);
      // An unknown limit on the receiving side becomes the largest 32-bit value, so it never wins
      // the minimum. A signalled 1500 with no previous limit and a next limit of 500 is lowered to
      // 500; a signalled 400 is left alone, as the value is never raised.
      const std::uint32_t prev = prev_it == interface_hw_mtus_.end() ? 4294967295u : prev_it->second;
      const std::uint32_t clamped = std::min({signalled, prev, next_mtu->second});
      if (clamped < signalled) {
        packet.data = packet::PacketData::heap(detail::clamp_link_request_mtu(payload, clamped));
        VLOG_DEBUG(kTransportLogTarget,
                   "Clamped link request MTU from {} to {} (prev-hop HW_MTU={}, next-hop HW_MTU={})", signalled,
                   clamped, prev, next_mtu->second);
      }
    }
  }

  detail::address_via(packet, next_hop);
  VLOG_DEBUG(kTransportLogTarget, "Forwarding link request for <{}> from {} to {}, {} hops remaining", dest,
             label(iface), label(next_iface), remaining);
  return enforce_hop_limit(next_iface, iface, packet);
}

RoutingResult Transport::enforce_hop_limit(InterfaceId outbound, InterfaceId received, const packet::Packet& packet) {
  // The limit is inclusive: with max_hops at 8, a packet with 8 hops goes out and one with 9 is
  // dropped. This is the last gate for relays by way of the link, path and reverse tables.
  if (packet.hops > config_.max_hops) {
    VLOG_DEBUG(kTransportLogTarget, "Dropped packet on {}, max hops exceeded (hops={}, max={})", label(outbound),
               packet.hops, config_.max_hops);
    drop();
    return {};
  }
  // Sending a packet back where it came from would only repeat it to those who just heard it. This
  // is not counted as a drop or as a forward.
  if (outbound == received) {
    VLOG_TRACE(kTransportLogTarget, "Suppressed same-interface relay on {}", label(outbound));
    return {};
  }
  ++counters_.packets_forwarded;
  return send_packet_on_interface(outbound, packet);
}

// ---- Proofs ---------------------------------------------------------------------

RoutingResult Transport::handle_proof(packet::Packet packet, InterfaceId iface, const Hash32& packet_hash,
                                      std::uint64_t now) {
  // A proof is offered to its possible takers in a fixed order: receipts for packets sent from
  // here, local destinations, the link table, the reverse table, and last the driver if it is
  // addressed to a link. The first one to accept it ends the search.
  const DestinationHash dest = packet.destination_hash;
  const ByteView payload = packet.as_bytes();
  const std::size_t length = payload.size();
  const bool is_lrproof = packet.context == packet::PacketContext::Lrproof;
  VLOG_TRACE(kTransportLogTarget, "handling proof dest=<{}> iface={} proof_len={}", dest, label(iface), length);
  if (is_lrproof) {
    VLOG_DEBUG(kTransportLogTarget, "LRPROOF arrived dest=<{}> iface={} hops={} proof_len={}", dest, label(iface),
               packet.hops, length);
  }

  // The length tells the two formats apart. A 96-byte proof starts with the hash of the packet it
  // proves, whose first 16 bytes are the receipt's key. A 64-byte proof carries no hash, so the
  // proof's destination is the key. If no receipt matches, the proof carries on to the steps
  // below.
  if (length == 96) {
    Hash16 key{};
    std::copy_n(payload.begin(), 16, key.begin());
    if (const PacketReceipt* receipt = storage_->get_receipt(key)) {
      VLOG_TRACE(kTransportLogTarget, {{"dest", dest}}, "Proof matched local receipt (explicit format)");
      events_.emplace_back(event::ProofReceived{Bytes(payload.begin(), payload.end()), key, receipt->destination_hash,
                                                receipt->packet_hash});
      return {};
    }
  } else if (length == 64) {
    if (const PacketReceipt* receipt = storage_->get_receipt(dest.bytes)) {
      VLOG_TRACE(kTransportLogTarget, {{"dest", dest}}, "Proof matched local receipt (implicit format)");
      // The stored hash is put in front, 32 + 64 = 96 bytes, so whoever handles the event sees one
      // layout for both formats.
      Bytes proof(receipt->packet_hash.begin(), receipt->packet_hash.end());
      proof.insert(proof.end(), payload.begin(), payload.end());
      events_.emplace_back(
          event::ProofReceived{std::move(proof), dest.bytes, receipt->destination_hash, receipt->packet_hash});
      return {};
    }
  }

  if (local_destinations_.contains(dest)) {
    VLOG_DEBUG(kTransportLogTarget, "Proof for <{}> delivered to local destination on {}", dest, label(iface));
    // process_incoming leaves link proofs unrecorded, so the hash is added here once the proof has
    // reached its destination.
    storage_->add_packet_hash(packet_hash);
    events_.emplace_back(event::PacketReceived{std::move(packet), dest, iface, std::nullopt});
    return {};
  }

  const LinkId link_id(dest.bytes);
  const bool from_local = is_local_client(iface);
  const LinkEntry* link = storage_->get_link_entry(link_id);
  // Lets the link's own traffic through for local clients at either end, even when this node does
  // not relay for others.
  const bool for_local =
      link != nullptr && (is_local_client(link->received_interface) || is_local_client(link->next_hop_interface));

  // The first two branches merely log. The proof then still gets its chance with the reverse table
  // below, which is where proofs of ordinary data packets are expected.
  if (!(for_local || config_.enable_transport || from_local)) {
    if (is_lrproof) {
      VLOG_DEBUG(kTransportLogTarget, "LRPROOF for <{}> on {}: transport={} from_local={} for_local={}", dest,
                 label(iface), config_.enable_transport, from_local, for_local);
    }
  } else if (link == nullptr) {
    if (is_lrproof) {
      VLOG_DEBUG(kTransportLogTarget, "LRPROOF for <{}> on {}: no link_table entry found", dest, label(iface));
    }
  } else {
    if (is_lrproof) {
      VLOG_DEBUG(kTransportLogTarget,
                 "LRPROOF link_table hit dest=<{}> iface={} hops={} entry(next_hop={} remaining={} recv={} hops={})",
                 dest, label(iface), packet.hops, label(link->next_hop_interface), link->remaining_hops,
                 label(link->received_interface), link->taken_hops);
    }
    // link_hop decides from the arrival interface and hop count which side of the link the proof
    // came from and where it goes next. The outbound interface is used just for the Relay result;
    // each other result ends here without touching the entry.
    const detail::LinkHop hop = detail::link_hop(*link, iface, packet.hops);
    const InterfaceId target = hop.outbound;
    switch (hop.check) {
      case detail::LinkHopCheck::Relay: break;
      case detail::LinkHopCheck::RemainingHopsMismatch:
        VLOG_DEBUG(kTransportLogTarget,
                   {{"dest", dest}, {"packet_hops", packet.hops}, {"remaining_hops", link->remaining_hops}},
                   "Dropped LRPROOF, hop count mismatch (remaining_hops)");
        drop();
        return {};
      case detail::LinkHopCheck::TakenHopsMismatch:
        VLOG_DEBUG(kTransportLogTarget,
                   {{"dest", dest}, {"packet_hops", packet.hops}, {"entry_hops", link->taken_hops}},
                   "Dropped LRPROOF, hop count mismatch (taken hops)");
        drop();
        return {};
      case detail::LinkHopCheck::UnknownSide:
        VLOG_DEBUG(kTransportLogTarget, "Dropped proof for <{}> on {}, unknown link direction (next_hop={}, recv={})",
                   dest, label(iface), label(link->next_hop_interface), label(link->received_interface));
        return {};
    }

    if (is_lrproof) {
      // Sizes other than 96 and 99 are refused before the payload is handed to the signature
      // check.
      if (length != 96 && length != 99) {
        VLOG_WARN(kTransportLogTarget, {{"dest", dest}, {"len", length}}, "Dropped LRPROOF, malformed proof size");
        drop();
        return {};
      }
      // The key was stored by handle_link_request. The result has three states: empty means the
      // key itself is unusable, false means the signature does not match, and true lets the proof
      // go on.
      if (link->peer_signing_key) {
        const std::optional<bool> verified = detail::verify_link_proof(link_id, payload, *link->peer_signing_key);
        if (!verified) {
          VLOG_WARN(kTransportLogTarget, {{"dest", dest}}, "Dropped LRPROOF, malformed Ed25519 key");
          drop();
          return {};
        }
        if (!*verified) {
          VLOG_WARN(kTransportLogTarget, {{"dest", dest}}, "Dropped LRPROOF, signature verification failed");
          drop();
          return {};
        }
      } else {
        VLOG_WARN(kTransportLogTarget, {{"link_id", dest}},
                  "forwarding LRPROOF without signature validation — announce not cached for link");
      }
    }
    // A proof passing through is traffic of the link as much as its data.
    storage_->update_link_entry(link_id, [now](LinkEntry& entry) {
      // Opens the link for data in handle_data_packet. It is set after the checks above, so a
      // proof they refuse leaves the entry as it was.
      entry.validated = true;
      entry.timestamp_ms = now;
    });
    // A relayed link proof stays unrecorded, so another copy of it is not refused as a duplicate
    // in process_incoming.
    if (!is_lrproof) storage_->add_packet_hash(packet_hash);
    VLOG_DEBUG(kTransportLogTarget, "Proof for <{}> forwarding via link table to {}", dest, label(target));
    return enforce_hop_limit(target, iface, packet);
  }

  const ReverseEntry* reverse = storage_->get_reverse_entry(dest.bytes);
  // Worked out before the removal below, because that takes away the entry reverse points to.
  const bool reverse_local = reverse != nullptr && is_local_client(reverse->received_interface);
  if (config_.enable_transport || from_local || reverse_local) {
    // Looking up the entry also consumes it, so one relayed packet brings back at most one proof.
    // The proof has to arrive on the interface the packet left by, and it returns to the one the
    // packet came from.
    if (auto removed = storage_->remove_reverse_entry(dest.bytes); removed && removed->outbound_interface == iface) {
      VLOG_TRACE(kTransportLogTarget, "Proof for <{}> forwarding via reverse table to {}", dest,
                 label(removed->received_interface));
      return enforce_hop_limit(removed->received_interface, iface, packet);
    }
  }

  // No table claimed the proof, but it belongs to a link, which may end at this node. The driver
  // gets it as an event; other proofs end here silently.
  if (packet.destination_type == packet::DestinationType::Link) {
    storage_->add_packet_hash(packet_hash);
    events_.emplace_back(event::PacketReceived{std::move(packet), dest, iface, std::nullopt});
  }
  return {};
}

// Signs the packet hash and addresses the proof to that hash's truncated form, the key under which
// relays keep their reverse entry and the sender its receipt. With an interface given, the proof
// goes out there; without one, the path to dest selects it. NoPath is returned for a failed
// signature as well as for a missing path.
RoutingResult Transport::generate_proof(const Hash32& packet_hash, const DestinationHash& dest,
                                        const identity::Identity& identity, std::optional<InterfaceId> iface) {
  auto proof = identity.prove(packet_hash);
  if (!proof) return common::make_unexpected(RoutingError(routing_error::NoPath{}));
  const Hash16 truncated = detail::truncate(packet_hash);
  packet::Packet packet = packet::Packet::new_proof(DestinationHash(truncated), *proof);
  VLOG_DEBUG(kTransportLogTarget, {{"event", "PROOF_GEN"}, {"for_pkt", detail::hex16(truncated)}, {"to_dst", dest}},
             "");
  if (!iface) {
    const PathEntry* path = storage_->get_path(dest);
    if (path == nullptr) return common::make_unexpected(RoutingError(routing_error::NoPath{}));
    iface = path->interface_index;
  }
  VLOG_DEBUG(kTransportLogTarget,
             {{"event", "PROOF_SEND"}, {"pkt", detail::hex16(truncated)}, {"iface", label(*iface)}}, "");
  return send_packet_on_interface(*iface, packet);
}

// ---- Data packets ----------------------------------------------------------------

void Transport::deliver_locally(packet::Packet packet, InterfaceId iface, const Hash32& packet_hash,
                                bool request_proof) {
  // Copied first, since the packet is moved into the event. The PacketReceived event is queued
  // ahead of the ProofRequested one, so a driver working in order sees the packet before it is
  // asked to prove it.
  const DestinationHash dest = packet.destination_hash;
  events_.emplace_back(event::PacketReceived{std::move(packet), dest, iface, packet_hash});
  if (request_proof) events_.emplace_back(event::ProofRequested{packet_hash, dest, iface});
}

// Decides among the path request handler, the plain broadcast rules, local delivery, the link
// table and the path table, in that order. What remains are link packets with no validated entry
// to relay them, and these go to the driver.
RoutingResult Transport::handle_data_packet(packet::Packet packet, InterfaceId iface, const Hash32& packet_hash,
                                            std::uint64_t now) {
  const DestinationHash dest = packet.destination_hash;
  VLOG_TRACE(kTransportLogTarget, "handling data packet dest=<{}> iface={} hops={} data_len={}", dest, label(iface),
             packet.hops, packet.as_bytes().size());
  if (dest == path_request_destination_) {
    VLOG_TRACE(kTransportLogTarget, "Intercepted path request on {}", label(iface));
    return handle_path_request(std::move(packet), iface, now);
  }

  const bool from_local = is_local_client(iface);
  // Plain broadcasts have no path to follow, so they are spread by origin: from a local client to
  // the other interfaces, from the network to local clients alone, which keeps them from being
  // flooded onwards. The tunnel destination is kept out and takes the ordinary route below.
  if (packet.destination_type == packet::DestinationType::Plain &&
      packet.transport_type == packet::TransportType::Broadcast && dest != tunnel_synthesize_destination_) {
    if (from_local) {
      VLOG_DEBUG(kTransportLogTarget, "Plain broadcast from local client on {}, forwarding to all interfaces",
                 label(iface));
      if (packet.hops <= config_.max_hops) {
        if (auto bytes = packet.pack()) {
          broadcast_except(iface, *bytes);
          ++counters_.packets_forwarded;
        }
      } else {
        VLOG_DEBUG(kTransportLogTarget, {{"hops", packet.hops}, {"max_hops", config_.max_hops}},
                   "Dropped broadcast packet, max hops exceeded");
        drop();
      }
    } else if (!local_client_interfaces_.empty()) {
      VLOG_DEBUG(kTransportLogTarget, "Plain broadcast from {} for <{}>, forwarding to local clients", label(iface),
                 dest);
      if (auto bytes = packet.pack()) {
        for (InterfaceId client : local_client_interfaces_) {
          if (client != iface) actions_.emplace_back(action::SendOnInterface{client, *bytes});
        }
        // Counts the packet once, however many clients it was queued for.
        ++counters_.packets_forwarded;
      }
    }
    // Relaying and local delivery do not exclude each other here. Delivery comes second because it
    // moves the packet that had to be packed above.
    if (local_destinations_.contains(dest)) {
      VLOG_DEBUG(kTransportLogTarget,
                 {{"event", "PKT_LOCAL"}, {"dst", dest}, {"iface", label(iface)}, {"matched", true}}, "");
      storage_->add_packet_hash(packet_hash);
      deliver_locally(std::move(packet), iface, packet_hash, true);
    }
    return {};
  }

  if (local_destinations_.contains(dest)) {
    VLOG_DEBUG(kTransportLogTarget, "Data packet for <{}> delivered to local destination on {}", dest, label(iface));
    deliver_locally(std::move(packet), iface, packet_hash, true);
    return {};
  }

  const LinkId link_id(dest.bytes);
  const LinkEntry* link = storage_->get_link_entry(link_id);
  const PathEntry* path = storage_->get_path(dest);
  // Relaying is considered if a local client is involved, as sender, as either side of the link or
  // behind a path of 0 hops, or if transport is enabled for everyone.
  const bool consider =
      (link != nullptr && (is_local_client(link->received_interface) || is_local_client(link->next_hop_interface))) ||
      (path != nullptr && path->hops == 0) || from_local || config_.enable_transport;
  const bool is_link_packet = packet.destination_type == packet::DestinationType::Link;
  if (consider) {
    // An entry still waiting for its proof does not relay. A link packet then falls through to the
    // driver, while any other packet is tried against the path table.
    if (link != nullptr && link->validated) return relay_via_link_table(packet, iface, *link, packet_hash, now);
    if (!is_link_packet) return relay_via_path_table(packet, iface, packet_hash, now);
  } else if (!is_link_packet) {
    return {};
  }
  // process_incoming held this hash back if a link entry exists, so it is recorded at delivery. No
  // proof is requested along with the packet, unlike for local destinations.
  storage_->add_packet_hash(packet_hash);
  deliver_locally(std::move(packet), iface, packet_hash, false);
  return {};
}

RoutingResult Transport::relay_via_link_table(packet::Packet& packet, InterfaceId iface, const LinkEntry& link,
                                              const Hash32& packet_hash, std::uint64_t now) {
  const DestinationHash dest = packet.destination_hash;
  const detail::LinkHop hop = detail::link_hop(link, iface, packet.hops);
  const InterfaceId outbound = hop.outbound;
  // A refused packet returns before its hash is recorded and before the entry's age is renewed, so
  // a copy arriving from the proper side can still be relayed. These refusals are not counted as
  // drops.
  switch (hop.check) {
    case detail::LinkHopCheck::Relay: break;
    case detail::LinkHopCheck::RemainingHopsMismatch:
      VLOG_TRACE(kTransportLogTarget, {{"dest", dest}}, "Dropped data packet, hop count mismatch (remaining_hops)");
      return {};
    case detail::LinkHopCheck::TakenHopsMismatch:
      VLOG_TRACE(kTransportLogTarget, {{"dest", dest}}, "Dropped data packet, hop count mismatch (taken hops)");
      return {};
    case detail::LinkHopCheck::UnknownSide:
      VLOG_TRACE(kTransportLogTarget, "Dropped data packet for <{}> on {}, unknown link direction", dest, label(iface));
      return {};
  }
  // The entry's age counts from the link's last traffic through here, not
  // from its set-up, so that a link in use outlives the table's age limit.
  storage_->update_link_entry(LinkId(dest.bytes), [now](LinkEntry& entry) { entry.timestamp_ms = now; });
  // Remembers where the packet came from, so that handle_proof can send its proof back the same
  // way.
  storage_->insert_reverse_entry(detail::truncate(packet_hash), ReverseEntry{now, iface, outbound});
  const bool still_link = packet.destination_type == packet::DestinationType::Link &&
                          storage_->get_link_entry(LinkId(dest.bytes)) != nullptr;
  // Recorded just for packets from the network that are not link packets with a live entry. Local
  // clients' packets on a known link bypass the duplicate check anyway.
  if (!is_local_client(iface) && !still_link) storage_->add_packet_hash(packet_hash);
  VLOG_TRACE(kTransportLogTarget, "Data packet for <{}> forwarding via link table to {}", dest, label(outbound));
  return enforce_hop_limit(outbound, iface, packet);
}

RoutingResult Transport::relay_via_path_table(packet::Packet& packet, InterfaceId iface, const Hash32& packet_hash,
                                              std::uint64_t now) {
  const DestinationHash dest = packet.destination_hash;
  VLOG_TRACE(kTransportLogTarget, "Data packet for <{}> forwarding via path table", dest);
  const PathEntry* path = storage_->get_path(dest);
  if (path == nullptr) {
    VLOG_DEBUG(kTransportLogTarget, "Cannot forward packet for <{}>, no path known, dropping", dest);
    VLOG_DEBUG(kTransportLogTarget, {{"event", "PATH_LOOKUP"}, {"dst", dest}, {"found", false}}, "");
    VLOG_DEBUG(kTransportLogTarget,
               {{"event", "PKT_DROP"},
                {"dst", dest},
                {"type", packet::to_string(packet.packet_type)},
                {"hops", packet.hops},
                {"iface_in", label(iface)},
                {"reason", "no_path"}},
               "");
    drop();
    return {};
  }
  // Copied before refresh_path, which replaces the stored entry and may leave path pointing at
  // nothing valid.
  const InterfaceId outbound = path->interface_index;
  const std::optional<TransportId> next_hop = path->next_hop;
  const std::uint8_t path_hops = path->hops;
  VLOG_DEBUG(
      kTransportLogTarget,
      {{"event", "PATH_LOOKUP"}, {"dst", dest}, {"found", true}, {"hops", path_hops}, {"iface", label(outbound)}}, "");
  VLOG_DEBUG(kTransportLogTarget, "Forwarding packet for <{}> from {} to {}, {} hops", dest, label(iface),
             label(outbound), packet.hops);
  VLOG_DEBUG(kTransportLogTarget,
             {{"event", "PKT_FORWARD"},
              {"dst", dest},
              {"type", packet::to_string(packet.packet_type)},
              {"hops", packet.hops},
              {"iface_in", label(iface)},
              {"iface_out", label(outbound)},
              {"next_hop", next_hop ? next_hop->hex() : std::string("None")}},
             "");
  // Use keeps a path alive: each packet sent along it restarts its lifetime from now.
  refresh_path(dest, now);
  const Hash16 truncated = detail::truncate(packet_hash);
  storage_->insert_reverse_entry(truncated, ReverseEntry{now, iface, outbound});
  VLOG_DEBUG(kTransportLogTarget,
             {{"event", "REVERSE_ADD"},
              {"pkt_hash", detail::hex16(truncated)},
              {"in_iface", label(iface)},
              {"out_iface", label(outbound)}},
             "");
  // With 3 hops to go the next relay is named in the packet; with 1 or 0 there is none left to
  // name, and the destination is addressed directly.
  detail::address_via(packet, path_hops > 1 ? next_hop : std::nullopt);
  return enforce_hop_limit(outbound, iface, packet);
}

std::uint64_t Transport::path_lifetime_ms() const {
  // Compared by division before multiplying, so the conversion cannot wrap. 3600 seconds give
  // 3600000 ms, and a setting too large for that gives the maximum, which the saturating add in
  // refresh_path turns into an expiry that lies as far off as possible.
  return config_.path_expiry_secs > std::numeric_limits<std::uint64_t>::max() / 1000
             ? std::numeric_limits<std::uint64_t>::max()
             : config_.path_expiry_secs * 1000;
}

void Transport::refresh_path(const DestinationHash& dest, std::uint64_t now) {
  // Works on a copy and stores it again, changing nothing but the expiry. An unknown destination
  // is left unknown.
  if (const PathEntry* path = storage_->get_path(dest)) {
    PathEntry refreshed = *path;
    refreshed.expires_ms = saturating::add(now, path_lifetime_ms());
    storage_->insert_path(dest, std::move(refreshed));
  }
}

// ---- Sends and announce rate control ----------------------------------------------

RoutingResult Transport::send_on_interface(InterfaceId iface, ByteView bytes) {
  // The bytes are copied because the action waits in the queue, possibly longer than the caller's
  // buffer exists.
  actions_.emplace_back(action::SendOnInterface{iface, Bytes(bytes.begin(), bytes.end())});
  ++counters_.packets_sent;
  return {};
}

RoutingResult Transport::send_packet_on_interface(InterfaceId iface, const packet::Packet& packet) {
  auto bytes = packet.pack();
  // On a packing error nothing is queued or counted as sent, and the caller receives the reason.
  if (!bytes) return common::make_unexpected(RoutingError(routing_error::Packet{bytes.error()}));
  actions_.emplace_back(action::SendOnInterface{iface, std::move(*bytes)});
  ++counters_.packets_sent;
  return {};
}

// Sends bytes that are already packed along the known path. It can refuse for lack of a path or
// because the interface is still pacing; in both cases nothing has been queued or recorded, so the
// caller may try again with the same bytes.
RoutingResult Transport::send_to_destination(const DestinationHash& dest, ByteView bytes, std::uint64_t now) {
  const PathEntry* path = storage_->get_path(dest);
  if (path == nullptr) return common::make_unexpected(RoutingError(routing_error::NoPath{}));
  const InterfaceId iface = path->interface_index;
  const bool needs_transport_header = path->hops >= 2 && path->next_hop.has_value();
  // The error carries the time at which the interface is ready, not a remaining wait. At exactly
  // that time the send goes through.
  if (auto ready = interface_ready_at_.find(iface); ready != interface_ready_at_.end() && ready->second > now) {
    return common::make_unexpected(RoutingError(routing_error::PacingDelay{ready->second}));
  }
  // Recorded so that our own packet, heard again from a neighbour, is recognised as a duplicate.
  // The hash is taken before any transport header is inserted.
  storage_->add_packet_hash(packet::Packet::hash(bytes));
  // A header is inserted when the path has at least 2 hops and a known next relay, and the 0x40
  // bit shows that the packet does not carry one yet. Checking that bit keeps a second header from
  // being added.
  if (bytes.size() > 1 && needs_transport_header && (bytes[0] & 0x40) == 0) {
    return send_on_interface(iface, detail::insert_transport_header(bytes, *path->next_hop));
  }
  return send_on_interface(iface, bytes);
}

void Transport::broadcast(ByteView bytes) {
  // Recording the hash keeps an echo of our own broadcast from being taken for a new packet.
  storage_->add_packet_hash(packet::Packet::hash(bytes));
  ++counters_.packets_sent;
  actions_.emplace_back(action::Broadcast{Bytes(bytes.begin(), bytes.end()), std::nullopt});
}

void Transport::broadcast_except(InterfaceId iface, ByteView bytes) {
  storage_->add_packet_hash(packet::Packet::hash(bytes));
  // Unlike broadcast, this leaves packets_sent alone; handle_data_packet counts such a packet as
  // forwarded instead.
  actions_.emplace_back(action::Broadcast{Bytes(bytes.begin(), bytes.end()), iface});
}

// Returns true when the announce comes too fast and should be held back. With a target of 1000 ms,
// a grace of 1 and a penalty of 5000 ms, announces at 10000 and 10100 pass, the second with one
// violation. One at 10200 makes it two, which exceeds the grace, and blocks the destination until
// 10100 + 1000 + 5000 = 16100.
bool Transport::check_announce_rate(const DestinationHash& dest, std::uint64_t now) {
  if (!config_.announce_rate_target_ms) return false;
  const std::uint64_t target = *config_.announce_rate_target_ms;
  const AnnounceRateEntry* found = storage_->get_announce_rate(dest);
  if (found == nullptr) {
    storage_->set_announce_rate(dest, AnnounceRateEntry{now, 0, 0});
    return false;
  }
  AnnounceRateEntry entry = *found;
  // Announces during a block change nothing, so they do not prolong it. The final millisecond
  // still counts as blocked.
  if (now <= entry.blocked_until_ms) return true;
  if (saturating::elapsed(now, entry.last_ms) < target) {
    entry.violations = saturating::add(entry.violations, std::uint8_t{1});
  } else if (entry.violations > 0) {
    // Good spacing works off one violation at a time, so an earlier burst is forgotten gradually
    // rather than at once.
    --entry.violations;
  }
  if (entry.violations > config_.announce_rate_grace) {
    entry.blocked_until_ms = saturating::add(saturating::add(entry.last_ms, target), config_.announce_rate_penalty_ms);
    storage_->set_announce_rate(dest, entry);
    return true;
  }
  // Moved forward for accepted announces only; a blocked one leaves the time of the last accepted
  // announce as the base for the next interval.
  entry.last_ms = now;
  storage_->set_announce_rate(dest, entry);
  return false;
}

std::uint64_t Transport::rebroadcast_window() const {
  // The window is three times the slowest interface's airtime, with a floor of 500 ms. An airtime
  // of 400 gives 1200, while 100 would give 300 and is raised to 500, as is the case of no known
  // airtime. The division guards the multiplication against overflow.
  std::uint64_t largest = 0;
  for (const auto& [iface, airtime] : interface_airtime_ms_) largest = std::max(largest, airtime);
  const std::uint64_t window =
      largest > std::numeric_limits<std::uint64_t>::max() / 3 ? std::numeric_limits<std::uint64_t>::max() : largest * 3;
  return std::max<std::uint64_t>(window, 500);
}

std::uint64_t Transport::rebroadcast_delay(const DestinationHash& dest, std::uint64_t window) const {
  // Assembles the number byte by byte, so the result does not depend on the host's byte order.
  auto little_endian = [](std::span<const std::uint8_t> bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 8; ++i) value |= std::uint64_t{bytes[i]} << (8 * i);
    return value;
  };
  // Guards the modulo below against division by zero.
  if (window == 0) return 0;
  // The delay is fixed by the two ids, not random: the same node, destination and window give the
  // same value, from 0 to window - 1. Nodes with different ids tend to land on different delays,
  // which spreads their rebroadcasts.
  return (little_endian(transport_id_.bytes) ^ little_endian(dest.bytes)) % window;
}

void Transport::mark_path_unknown(const DestinationHash& dest) {
  // The state is set for known paths alone, so no state is stored for a destination without a
  // path.
  if (storage_->get_path(dest) != nullptr) storage_->set_path_state(dest, PathState::Unknown);
}

void Transport::push_announce_time(std::map<InterfaceId, std::deque<std::uint64_t>>& times, InterfaceId iface,
                                   std::uint64_t now) {
  std::deque<std::uint64_t>& list = times[iface];
  // Keeps the latest six times, oldest at the front; a seventh pushes out the first.
  if (list.size() >= 6) list.pop_front();
  list.push_back(now);
}

void Transport::note_interface_announce(InterfaceId iface, std::uint64_t now) {
  push_announce_time(incoming_announce_times_, iface, now);
}

void Transport::set_announce_cap(InterfaceId iface, std::uint32_t bitrate_bps, std::uint32_t cap_percent) {
  // Creates the queue if the interface has none yet. On an existing queue just the two limits
  // change, and announces already waiting stay in it.
  AnnounceQueue& queue = interface_announce_queues_[iface];
  queue.bitrate_bps = bitrate_bps;
  queue.announce_cap_percent = cap_percent;
}

void Transport::set_interface_name(InterfaceId iface, std::string name) {
  interface_names_.insert_or_assign(iface, std::move(name));
}

void Transport::set_interface_hw_mtu(InterfaceId iface, std::uint32_t mtu) {
  interface_hw_mtus_.insert_or_assign(iface, mtu);
}

void Transport::set_interface_ifac(InterfaceId iface, std::shared_ptr<const IfacCheck> check) {
  // A null check removes the entry, after which process_incoming takes the interface as uncoded
  // and refuses tagged frames on it.
  if (check) {
    interface_ifac_.insert_or_assign(iface, std::move(check));
  } else {
    interface_ifac_.erase(iface);
  }
}

// Clears what storage and the maps here hold about an interface, and returns the destinations that
// lost their path so the caller can react. A new per-interface map needs its erase here too, or
// its data would outlive the interface. Actions and events already queued are not touched.
std::vector<DestinationHash> Transport::forget_interface(InterfaceId iface) {
  std::vector<DestinationHash> removed = storage_->remove_paths_via_interface(iface);
  (void)storage_->remove_link_entries_via_interface(iface);
  storage_->remove_reverse_entries_via_interface(iface);
  interface_announce_queues_.erase(iface);
  incoming_announce_times_.erase(iface);
  outgoing_announce_times_.erase(iface);
  interface_ifac_.erase(iface);
  local_client_interfaces_.erase(iface);
  storage_->remove_interface_announce_queue(iface);
  interface_names_.erase(iface);
  interface_hw_mtus_.erase(iface);
  interface_ready_at_.erase(iface);
  interface_airtime_ms_.erase(iface);
  return removed;
}

std::optional<std::uint32_t> Transport::interface_hw_mtu(InterfaceId iface) const {
  auto found = interface_hw_mtus_.find(iface);
  if (found == interface_hw_mtus_.end()) return std::nullopt;
  return found->second;
}

const AnnounceQueue* Transport::announce_queue(InterfaceId iface) const {
  auto found = interface_announce_queues_.find(iface);
  // Points into the map itself, so the pointer must not be used after forget_interface has erased
  // this interface. The announce time getters below return copies instead, empty for an unknown
  // interface.
  return found == interface_announce_queues_.end() ? nullptr : &found->second;
}

std::deque<std::uint64_t> Transport::incoming_announce_times(InterfaceId iface) const {
  auto found = incoming_announce_times_.find(iface);
  return found == incoming_announce_times_.end() ? std::deque<std::uint64_t>{} : found->second;
}

std::deque<std::uint64_t> Transport::outgoing_announce_times(InterfaceId iface) const {
  auto found = outgoing_announce_times_.find(iface);
  return found == outgoing_announce_times_.end() ? std::deque<std::uint64_t>{} : found->second;
}

std::size_t Transport::drop_announce_queues() {
  std::size_t dropped = 0;
  // Empties the queues but keeps them in the map, so the limits from set_announce_cap remain in
  // force. The result is the number of announces discarded over all interfaces.
  for (auto& [iface, queue] : interface_announce_queues_) {
    dropped += queue.queued.size();
    queue.queued.clear();
  }
  return dropped;
}

}  // namespace telvane_core::transport
