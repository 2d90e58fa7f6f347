#include "telvane_core/resource/link_resources.hpp"

#include <utility>

namespace telvane_core::resource {

void LinkResources::set_incoming(IncomingResource resource) { incoming_.emplace(std::move(resource)); }

void LinkResources::clear_incoming() noexcept { incoming_.reset(); }

void LinkResources::set_outgoing(OutgoingResource resource) { outgoing_.emplace(std::move(resource)); }

void LinkResources::clear_outgoing() noexcept { outgoing_.reset(); }

void LinkResources::set_pending_advertisement(std::optional<ResourceAdvertisement> advertisement) {
  pending_advertisement_ = std::move(advertisement);
}

}  // namespace telvane_core::resource
