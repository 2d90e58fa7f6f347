// Two ends of one active link, handshaken in memory: what resource and channel
// tests (and the resource benchmark) run their transfers over.
#pragma once

#include <optional>
#include <utility>

#include "telvane_core/identity/identity.hpp"
#include "telvane_core/link/link.hpp"
#include "telvane_core/packet/packet.hpp"
#include "telvane_core/types.hpp"

namespace telvane_core::test_support {

// Owns both ends by value. Nothing here carries bytes between them, so the caller passes packets
// across itself.
struct ActiveLinkPair {
  link::Link initiator;
  link::Link responder;
};

// Nothing when a handshake step fails.
inline std::optional<ActiveLinkPair> make_active_link_pair(RandomSource& random, double rtt_s = 0.05) {
  // The steps must run in this order: request from the initiator, proof from the responder, then
  // the round-trip packet back. Each is unpacked from its wire bytes before the other end sees it.
  const auto destination_identity = identity::Identity::generate(random);
  const DestinationHash destination(destination_identity.hash());
  auto initiator = link::Link::new_outgoing(destination, random);
  const Bytes request = initiator.build_link_request_packet(std::nullopt, 0, std::nullopt);
  auto request_packet = packet::Packet::unpack(request);
  if (!request_packet) return std::nullopt;
  // The link id comes from the whole raw request, not just its payload.
  auto responder = link::Link::new_incoming(request_packet->as_bytes(), packet::link_id_from_request(request),
                                            destination, random, std::nullopt);
  if (!responder) return std::nullopt;
  auto signing_key = destination_identity.signing_key();
  if (!signing_key) return std::nullopt;
  responder->set_signing_key(*signing_key);
  auto proof = responder->build_proof_packet(destination_identity, link::LinkMode::Aes256Cbc, responder->mtu());
  // The initiator needs the destination's public key before it can check the signature in the
  // proof.
  if (!proof || !initiator.set_peer_signing_key(destination_identity.ed25519_public_key())) return std::nullopt;
  auto proof_packet = packet::Packet::unpack(*proof);
  if (!proof_packet || !initiator.validate_proof(proof_packet->as_bytes())) return std::nullopt;
  auto rtt = initiator.build_rtt_packet(random, rtt_s);
  if (!rtt) return std::nullopt;
  auto rtt_packet = packet::Packet::unpack(*rtt);
  if (!rtt_packet || !responder->handle_rtt_packet(rtt_packet->as_bytes())) return std::nullopt;
  // Only the responder receives the round-trip packet, so the initiator's value is set directly
  // from the same figure; the default 0.05 s is 50000 microseconds.
  initiator.set_rtt_us(link::rtt_us_from_seconds(rtt_s));
  return ActiveLinkPair{std::move(initiator), std::move(*responder)};
}

}  // namespace telvane_core::test_support
