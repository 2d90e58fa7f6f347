// What the resource layer holds for one link: at most one resource each way
// and an advertisement the node has neither accepted nor refused yet. The
// resources ride on the link (they encrypt and send through it) but are not
// part of its handshake state, so the node keeps one of these beside each
// link and drops it with the link.
//
// Owned by the node; not thread-safe (the node serialises every call).
// Pointers it hands out stay valid until the slot is set or cleared.
#pragma once

#include <optional>

#include "telvane_core/resource/advertisement.hpp"
#include "telvane_core/resource/incoming.hpp"
#include "telvane_core/resource/outgoing.hpp"

namespace telvane_core::resource {

class LinkResources {
 public:
  // Setting a resource drops the one before.
  IncomingResource* incoming() noexcept { return incoming_ ? &*incoming_ : nullptr; }
  const IncomingResource* incoming() const noexcept { return incoming_ ? &*incoming_ : nullptr; }
  void set_incoming(IncomingResource resource);
  void clear_incoming() noexcept;

  OutgoingResource* outgoing() noexcept { return outgoing_ ? &*outgoing_ : nullptr; }
  const OutgoingResource* outgoing() const noexcept { return outgoing_ ? &*outgoing_ : nullptr; }
  void set_outgoing(OutgoingResource resource);
  void clear_outgoing() noexcept;

  const std::optional<ResourceAdvertisement>& pending_advertisement() const noexcept { return pending_advertisement_; }
  void set_pending_advertisement(std::optional<ResourceAdvertisement> advertisement);

 private:
  std::optional<IncomingResource> incoming_;
  std::optional<OutgoingResource> outgoing_;
  std::optional<ResourceAdvertisement> pending_advertisement_;
};

}  // namespace telvane_core::resource
