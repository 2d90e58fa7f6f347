// The link's resource and channel slots, apart from the handshake and
// traffic code.
#include "telvane_core/link/link.hpp"
#include "telvane_core/resource/incoming.hpp"
#include "telvane_core/resource/outgoing.hpp"

namespace telvane_core::link {

Channel& Link::ensure_channel(std::uint64_t rtt_ms) {
  if (!channel_) channel_ = std::make_unique<Channel>(rtt_ms, link_mdu(mtu_));
  return *channel_;
}

void Link::set_incoming_resource(resource::IncomingResource resource) {
  incoming_resource_ = std::make_unique<resource::IncomingResource>(std::move(resource));
}

void Link::clear_incoming_resource() noexcept { incoming_resource_.reset(); }

void Link::set_outgoing_resource(resource::OutgoingResource resource) {
  outgoing_resource_ = std::make_unique<resource::OutgoingResource>(std::move(resource));
}

void Link::clear_outgoing_resource() noexcept { outgoing_resource_.reset(); }

}  // namespace telvane_core::link
