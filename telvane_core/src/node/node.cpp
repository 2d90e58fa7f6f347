// The node's packet entry, transport events, interfaces, destinations and
// announces.

#include "telvane_core/node/node.hpp"

#include <algorithm>

#include "common/encoding.hpp"
#include "common/log.hpp"

namespace telvane_core::node {

Node::Node(NodeConfig config, identity::Identity transport_identity, std::unique_ptr<storage::Storage> storage,
           std::unique_ptr<RandomSource> random, std::unique_ptr<WallClock> wall_clock)
    : config_(config),
      wall_clock_(std::move(wall_clock)),
      transport_(config.transport, std::move(transport_identity), std::move(storage), *wall_clock_),
      random_(random ? std::move(random) : std::make_unique<OsRandomSource>()) {}

void Node::process_frame(InterfaceId iface, ByteView raw, std::uint64_t now) {
  if (auto handled = transport_.process_incoming(iface, raw, now); !handled) {
    VLOG_TRACE(detail::kNodeLog, "Failed to process incoming packet on {}: {}", label(iface),
               handled.error().message());
  }
}

NodeOutput Node::handle_packet(InterfaceId iface, ByteView raw, MonotonicInstant at) {
  const std::uint64_t now = to_ms(at);
  process_frame(iface, raw, now);
  return collect_output(now);
}

NodeOutput Node::handle_packets(std::span<const ReceivedFrame> frames, MonotonicInstant at) {
  const std::uint64_t now = to_ms(at);
  // Each frame's events are handled before the next frame, and what is to
  // be persisted keeps the order separate calls would give it; only the
  // collecting, and the deadline, which walks every timed table, wait for
  // the last.
  std::vector<storage::PersistItem> persist;
  for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
    process_frame(frames[i].iface, frames[i].raw, now);
    handle_transport_events(now);
    for (auto& item : transport_.take_persist()) persist.push_back(std::move(item));
    for (auto& item : persist_) persist.push_back(std::move(item));
    persist_.clear();
  }
  if (!frames.empty()) process_frame(frames.back().iface, frames.back().raw, now);
  NodeOutput output = collect_output(now);
  if (!persist.empty()) {
    for (auto& item : output.persist) persist.push_back(std::move(item));
    output.persist = std::move(persist);
  }
  return output;
}

NodeOutput Node::process_transport_events(MonotonicInstant now) { return collect_output(to_ms(now)); }

void Node::handle_transport_events(std::uint64_t now) {
  std::vector<transport::TransportEvent> batch = transport_.take_events();
  for (auto& queued : batch) handle_transport_event(queued, now);
}

NodeOutput Node::collect_output(std::uint64_t now) {
  handle_transport_events(now);
  NodeOutput output;
  output.actions = transport_.take_actions();
  output.events = std::move(events_);
  events_.clear();
  output.persist = transport_.take_persist();
  for (auto& item : persist_) output.persist.push_back(std::move(item));
  persist_.clear();
  if (const auto next = next_deadline_ms(now)) output.next_deadline = at_ms(*next);
  return output;
}

void Node::handle_transport_event(transport::TransportEvent& queued, std::uint64_t now) {
  namespace te = transport::event;
  if (auto* announce = std::get_if<te::AnnounceReceived>(&queued)) {
    if (auto known = identity::Identity::from_public_key(announce->announce.public_key)) {
      storage().remember_destination(announce->announce.destination_hash, *known);
    }
    events_.emplace_back(event::AnnounceReceived{std::move(announce->announce), announce->interface_index});
  } else if (auto* received = std::get_if<te::PacketReceived>(&queued)) {
    deliver_packet(*received, now);
  } else if (auto* found = std::get_if<te::PathFound>(&queued)) {
    resend_link_requests_to(found->destination_hash, now);
    events_.emplace_back(event::PathFound{found->destination_hash, found->hops, found->interface_index});
  } else if (auto* lost = std::get_if<te::PathLost>(&queued)) {
    events_.emplace_back(event::PathLost{lost->destination_hash});
  } else if (auto* path_request = std::get_if<te::PathRequestReceived>(&queued)) {
    fresh_path_response(path_request->destination_hash);
  } else if (auto* down = std::get_if<te::InterfaceDown>(&queued)) {
    events_.emplace_back(event::InterfaceDown{down->interface_index});
  } else if (auto* requested = std::get_if<te::ProofRequested>(&queued)) {
    auto dest = destinations_.find(requested->destination_hash);
    if (dest == destinations_.end() || dest->second.proof_strategy == destination::PROVE_NONE) return;
    if (dest->second.proof_strategy == destination::PROVE_APP) {
      events_.emplace_back(event::PacketProofRequested{requested->packet_hash, requested->destination_hash});
      return;
    }
    if (!dest->second.identity()) return;
    if (auto proved = transport_.generate_proof(requested->packet_hash, requested->destination_hash,
                                                *dest->second.identity(), requested->interface_index);
        !proved) {
      VLOG_WARN(detail::kNodeLog, "failed to send auto-proof for PROVE_ALL: {}", proved.error().message());
    }
  } else if (auto* proof = std::get_if<te::ProofReceived>(&queued)) {
    handle_proof_received(*proof);
  } else if (auto* timeout = std::get_if<te::ReceiptTimeout>(&queued)) {
    events_.emplace_back(event::DeliveryFailed{timeout->packet_hash, DeliveryError::Timeout});
  }
}

void Node::handle_proof_received(const transport::event::ProofReceived& proof) {
  // The proof must be signed by the destination the receipt's packet went
  // to: a local one, or one whose announce this node heard.
  const identity::Identity* signer = nullptr;
  if (auto local = destinations_.find(proof.destination_hash);
      local != destinations_.end() && local->second.identity()) {
    signer = &*local->second.identity();
  } else {
    signer = storage().known_destination(proof.destination_hash);
  }
  if (signer == nullptr || !signer->validate_proof(proof.proof, proof.full_packet_hash)) {
    events_.emplace_back(event::DeliveryFailed{proof.packet_hash, DeliveryError::LinkFailed});
    return;
  }
  if (const transport::PacketReceipt* receipt = storage().get_receipt(proof.packet_hash)) {
    transport::PacketReceipt concluded = *receipt;
    concluded.concluded = true;
    storage().insert_receipt(proof.packet_hash, concluded);
  }
  events_.emplace_back(event::PacketDeliveryConfirmed{proof.packet_hash});
}

void Node::deliver_packet(transport::event::PacketReceived& received, std::uint64_t now) {
  packet::Packet& packet = received.packet;
  const DestinationHash dest = received.destination_hash;
  VLOG_DEBUG(detail::kNodeLog, "node: PacketReceived dest=<{}> type={} ctx={} iface={}", dest,
             packet::to_string(packet.packet_type), packet::to_string(packet.context), received.interface_index);
  const bool to_link_manager = packet.packet_type == packet::PacketType::LinkRequest ||
                               packet.packet_type == packet::PacketType::Proof ||
                               (packet.packet_type == packet::PacketType::Data && links_.contains(LinkId(dest.bytes)));
  if (to_link_manager) {
    auto raw = packet.pack();
    if (!raw) {
      VLOG_WARN(detail::kLinkLog, {{"e", raw.error().message()}}, "repack_packet failed — dropping packet");
      return;
    }
    if (received.packet_hash) {
      const Hash32 repacked = packet::Packet::hash(*raw);
      if (repacked != *received.packet_hash) {
        VLOG_WARN(detail::kNodeLog,
                  {{"original", common::hex_encode(*received.packet_hash)},
                   {"repacked", common::hex_encode(repacked)},
                   {"ptype", packet::to_string(packet.packet_type)},
                   {"ctx", packet::to_string(packet.context)}},
                  "REPACK HASH MISMATCH — proof chain will fail");
      }
    }
    handle_link_packet(packet, *raw, now, received.interface_index);
    return;
  }
  auto registered = destinations_.find(dest);
  if (registered == destinations_.end()) {
    VLOG_TRACE(detail::kNodeLog, {{"dest", dest}}, "Dropped packet, no destination registered");
    return;
  }
  Bytes data;
  if (registered->second.type() == packet::DestinationType::Single) {
    auto plaintext = registered->second.decrypt(packet.as_bytes());
    if (!plaintext) {
      VLOG_TRACE(detail::kNodeLog, {{"dest", dest}}, "Dropped packet, decryption failed");
      return;
    }
    data = std::move(*plaintext);
  } else {
    data.assign(packet.as_bytes().begin(), packet.as_bytes().end());
  }
  events_.emplace_back(event::PacketReceived{dest, std::move(data), received.interface_index});
}

common::Result<Bytes, destination::AnnounceError> Node::fresh_announce(destination::Destination& dest,
                                                                       std::optional<ByteView> app_data) {
  if (!app_data && !dest.announce_app_data.empty()) app_data = ByteView(dest.announce_app_data);
  auto announce = dest.announce(app_data, *random_, wall_clock_->now_ms());
  if (!announce) return common::make_unexpected(announce.error());
  auto packed = announce->pack();
  if (!packed || packed->size() > packet::MTU) {
    return common::make_unexpected(destination::AnnounceError(destination::announce_error::PacketTooLarge{}));
  }
  return std::move(*packed);
}

void Node::fresh_path_response(const DestinationHash& dest) {
  if (auto registered = destinations_.find(dest); registered != destinations_.end()) {
    // A new random hash and emission time, so that the response is not
    // taken for a replay of the cached announce; the destination's
    // application data, so that it tells the requester what its announces do.
    auto fresh = fresh_announce(registered->second, std::nullopt);
    if (!fresh && !fresh.error().is<destination::announce_error::PacketTooLarge>()) {
      VLOG_WARN(detail::kNodeLog, "Failed to generate fresh path response for <{}>: {}", dest, fresh.error().message());
    }
    if (fresh) {
      storage().cache_announce(dest, *fresh);
      if (storage().update_announce_entry(dest, [&](transport::AnnounceEntry& entry) {
            entry.raw = std::move(*fresh);
            entry.hops = 0;
          })) {
        VLOG_DEBUG(detail::kNodeLog, "Fresh path response generated for <{}>", dest);
      }
    }
  }
  events_.emplace_back(event::PathRequestReceived{dest});
}

// ---- Interfaces ---------------------------------------------------------------------------

void Node::set_interface_name(InterfaceId iface, std::string name) {
  transport_.set_interface_name(iface, std::move(name));
}

void Node::set_interface_hw_mtu(InterfaceId iface, std::uint32_t mtu) { transport_.set_interface_hw_mtu(iface, mtu); }

NodeOutput Node::handle_interface_down(InterfaceId iface, MonotonicInstant at) {
  const std::uint64_t now = to_ms(at);
  // Labelled before the transport forgets the interface's name.
  const std::string name = label(iface);
  const std::vector<DestinationHash> removed = transport_.forget_interface(iface);
  VLOG_DEBUG(detail::kNodeLog, "Interface {} went down, removed {} paths", name, removed.size());
  for (const DestinationHash& dest : removed) events_.emplace_back(event::PathLost{dest});
  events_.emplace_back(event::InterfaceDown{iface});
  NodeOutput output;
  output.events = std::move(events_);
  events_.clear();
  if (const auto next = next_deadline_ms(now)) output.next_deadline = at_ms(*next);
  return output;
}

NodeOutput Node::reannounce_on_interface(MonotonicInstant at) {
  const std::uint64_t now = to_ms(at);
  std::vector<DestinationHash> announced;
  for (auto& [hash, dest] : destinations_) {
    if (!transport_.is_local_destination(hash)) continue;
    announced.push_back(hash);
    auto fresh = fresh_announce(dest, std::nullopt);
    if (!fresh && !fresh.error().is<destination::announce_error::PacketTooLarge>()) {
      VLOG_WARN(detail::kNodeLog, "Failed to re-announce <{}> on new interface: {}", hash, fresh.error().message());
    }
    if (fresh) {
      storage().cache_announce(hash, *fresh);
      transport_.broadcast(*fresh);
    }
  }
  for (const DestinationHash& client : storage().local_client_destinations()) {
    if (std::find(announced.begin(), announced.end(), client) != announced.end()) continue;
    const std::vector<std::uint8_t>* cached = storage().get_cached_announce(client);
    if (cached == nullptr || cached->empty()) continue;
    VLOG_DEBUG(detail::kNodeLog, "Re-announcing cached local-client dest <{}> on interface recovery", client);
    const Bytes copy = *cached;
    transport_.broadcast(copy);
  }
  return collect_output(now);
}

NodeOutput Node::request_path(const DestinationHash& dest, MonotonicInstant at) {
  const std::uint64_t now = to_ms(at);
  Hash16 tag{};
  random_->fill(tag);
  if (auto requested = transport_.build_path_request(dest, std::nullopt, tag, now); !requested) {
    VLOG_DEBUG(detail::kNodeLog, "Failed to build path request for <{}>: {}", dest, requested.error().message());
  }
  return collect_output(now);
}

// ---- Destinations and announces ---------------------------------------------------------------

void Node::register_destination(destination::Destination destination) {
  const DestinationHash hash = destination.hash();
  if (destination.direction() == destination::Direction::In) transport_.add_local_destination(hash);
  auto [slot, inserted] = destinations_.insert_or_assign(hash, std::move(destination));
  (void)inserted;
  destination::Destination& registered = slot->second;
  if (!registered.ratchets_enabled()) return;
  const auto keys = storage().get_ratchet_keys(hash);
  if (!keys) return;
  if (auto loaded = registered.load_ratchets(*keys); !loaded) {
    VLOG_WARN(detail::kNodeLog, "Failed to load persisted ratchet keys for <{}>: {}", hash, loaded.error().message());
  }
  registered.set_last_ratchet_rotation_ms(0);
}

void Node::add_management_destination(const DestinationHash& dest, MonotonicInstant at,
                                      std::chrono::milliseconds first_delay) {
  management_destinations_.push_back(dest);
  next_management_announce_ms_ = to_ms(at + first_delay);
}

common::Result<void, destination::AnnounceError> Node::announce_destination(const DestinationHash& hash,
                                                                            std::optional<ByteView> app_data) {
  destination::Destination& dest = destinations_.at(hash);
  auto packed = fresh_announce(dest, app_data);
  if (!packed) return common::make_unexpected(packed.error());
  if (app_data) dest.announce_app_data.assign(app_data->begin(), app_data->end());
  std::optional<identity::X25519Key> ratchet;
  if (dest.ratchets_enabled() && !dest.ratchets().empty()) ratchet = dest.ratchets().front().public_key;
  storage().cache_announce(hash, *packed);
  transport_.broadcast(*packed);
  if (ratchet) {
    const std::uint64_t received = wall_clock_->now_ms();
    storage().remember_ratchet(hash, *ratchet, received);
    persist_.emplace_back(storage::persist::ReceivedRatchet{hash, *ratchet, received});
  }
  if (dest.ratchets_changed()) {
    if (auto keys = dest.serialize_ratchets()) {
      storage().store_ratchet_keys(hash, *keys);
      persist_.emplace_back(storage::persist::RatchetKeys{hash, std::move(*keys)});
    }
    dest.clear_ratchets_changed();
  }
  return {};
}

common::Result<NodeOutput, destination::AnnounceError> Node::announce(const DestinationHash& dest,
                                                                      std::optional<ByteView> app_data,
                                                                      MonotonicInstant at) {
  const std::uint64_t now = to_ms(at);
  if (!destinations_.contains(dest)) {
    return common::make_unexpected(destination::AnnounceError(destination::announce_error::DestinationNotFound{}));
  }
  if (auto announced = announce_destination(dest, app_data); !announced) {
    return common::make_unexpected(announced.error());
  }
  return collect_output(now);
}

}  // namespace telvane_core::node
