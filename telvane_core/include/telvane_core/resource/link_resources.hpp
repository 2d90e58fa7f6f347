// What the resource layer holds for one link: at most one resource each way,
// an advertisement the node has neither accepted nor refused yet, the
// advertisement of the next incoming resource that came while one still
// came in (one at most, the latest kept), the hashes
// of the last incoming resources it took in whole (at most
// kMaxTakenResources, the oldest forgotten first), and the
// outgoing resources released to the next transfer while their receiver may
// still be taking them in (at most kMaxReleasedResources, the oldest
// dropped first), served until their proof or until their receiver would
// have given them up. The
// resources ride on the link (they encrypt and send through it) but are not
// part of its handshake state, so the node keeps one of these beside each
// link and drops it with the link.
//
// Owned by the node; not thread-safe (the node serialises every call).
// Pointers it hands out stay valid until the slot is set or cleared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "telvane_core/resource/advertisement.hpp"
#include "telvane_core/resource/incoming.hpp"
#include "telvane_core/resource/outgoing.hpp"

namespace telvane_core::resource {

// Released outgoing resources a link keeps serving. A receiver takes one
// resource in at a time and starts no other meanwhile, so more than one is
// kept only when a receiver gave one up and took the next.
inline constexpr std::size_t kMaxReleasedResources = 4;

// How long after it came the advertisement of a next resource, kept while
// another still came in, may still be taken up when that one is taken in
// whole. A sender advertises again only after its advertisement's time-out
// (six round trips and a second) and gives the resource up only after
// several of them without a request, so a second after any copy of its
// advertisement it still waits for the request; later, it may have given
// the resource up, and a request then would start a transfer nobody serves.
inline constexpr std::uint64_t kNextAdvertisementKeptMs = 1000;

// Incoming resources a link remembers having taken in whole. A sender's
// packets may reach this side out of the order it made them in (an
// advertisement handed to its interface late, after the parts its own
// receive path sent on the request that advertisement's copy brought): such
// a late advertisement of a resource already taken in must not start it
// anew, as a transfer its sender no longer serves. It comes within a few
// transfers of the one it names; sixteen hashes (512 bytes a link) leave
// ample room.
inline constexpr std::size_t kMaxTakenResources = 16;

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

  // The released outgoing resource `hash`, if it is still kept.
  OutgoingResource* released(const ResourceHash& hash) noexcept;
  const std::deque<OutgoingResource>& released() const noexcept { return released_; }
  void keep_released(OutgoingResource resource);
  void drop_released(const ResourceHash& hash) noexcept;
  // Drops those whose receiver would have given them up by `now_ms`.
  void drop_released_given_up(std::uint64_t now_ms, std::uint64_t receiver_rtt_ms, std::uint64_t rtt_ms);
  // When the next of them is dropped so; none while none is kept.
  std::optional<std::uint64_t> released_deadline(std::uint64_t receiver_rtt_ms, std::uint64_t rtt_ms) const;

  const std::optional<ResourceAdvertisement>& pending_advertisement() const noexcept { return pending_advertisement_; }
  void set_pending_advertisement(std::optional<ResourceAdvertisement> advertisement);

  // The advertisement of another resource that came at `at_ms` while the
  // incoming resource `behind` still came in: its sender released `behind`
  // to it (its last parts, or their requests, lost on the way). Replaces one
  // kept before.
  void keep_next_advertisement(ResourceAdvertisement advertisement, const ResourceHash& behind, std::uint64_t at_ms);
  // As `behind` was taken in whole at `now_ms`: the advertisement kept
  // behind it, if it came within kNextAdvertisementKeptMs. Whatever was
  // kept is forgotten.
  std::optional<ResourceAdvertisement> take_next_advertisement(const ResourceHash& behind, std::uint64_t now_ms);

  // Whether the incoming resource `hash` was taken in whole on this link
  // lately (one of the last kMaxTakenResources noted).
  bool taken(const ResourceHash& hash) const noexcept;
  void note_taken(const ResourceHash& hash);

 private:
  std::optional<IncomingResource> incoming_;
  std::optional<OutgoingResource> outgoing_;
  std::optional<ResourceAdvertisement> pending_advertisement_;
  struct NextAdvertisement {
    ResourceAdvertisement advertisement;
    ResourceHash behind;
    std::uint64_t at_ms;
  };
  std::optional<NextAdvertisement> next_advertisement_;
  std::deque<OutgoingResource> released_;
  std::deque<ResourceHash> taken_;
};

}  // namespace telvane_core::resource
