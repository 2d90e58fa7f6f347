// The link's channel, apart from the handshake and traffic code.
#include "telvane_core/link/link.hpp"

namespace telvane_core::link {

Channel& Link::ensure_channel(std::uint64_t rtt_ms) {
  if (!channel_) channel_ = std::make_unique<Channel>(rtt_ms, link_mdu(mtu_));
  return *channel_;
}

}  // namespace telvane_core::link
