#include "telvane_core/resource/link_resources.hpp"

#include <algorithm>
#include <utility>

namespace telvane_core::resource {

void LinkResources::set_incoming(IncomingResource resource) { incoming_.emplace(std::move(resource)); }

void LinkResources::clear_incoming() noexcept { incoming_.reset(); }

void LinkResources::set_outgoing(OutgoingResource resource) { outgoing_.emplace(std::move(resource)); }

void LinkResources::clear_outgoing() noexcept { outgoing_.reset(); }

OutgoingResource* LinkResources::released(const ResourceHash& hash) noexcept {
  auto it = std::find_if(released_.begin(), released_.end(),
                         [&](const OutgoingResource& r) { return r.resource_hash() == hash; });
  return it == released_.end() ? nullptr : &*it;
}

void LinkResources::keep_released(OutgoingResource resource) {
  if (released_.size() >= kMaxReleasedResources) released_.pop_front();
  released_.push_back(std::move(resource));
}

void LinkResources::drop_released(const ResourceHash& hash) noexcept {
  std::erase_if(released_, [&](const OutgoingResource& r) { return r.resource_hash() == hash; });
}

void LinkResources::drop_released_given_up(std::uint64_t now_ms, std::uint64_t receiver_rtt_ms, std::uint64_t rtt_ms) {
  std::erase_if(released_,
                [&](const OutgoingResource& r) { return now_ms >= r.receiver_gives_up_by(receiver_rtt_ms, rtt_ms); });
}

std::optional<std::uint64_t> LinkResources::released_deadline(std::uint64_t receiver_rtt_ms,
                                                              std::uint64_t rtt_ms) const {
  std::optional<std::uint64_t> next;
  for (const OutgoingResource& r : released_) {
    const std::uint64_t at = r.receiver_gives_up_by(receiver_rtt_ms, rtt_ms);
    if (!next || at < *next) next = at;
  }
  return next;
}

void LinkResources::set_pending_advertisement(std::optional<ResourceAdvertisement> advertisement) {
  pending_advertisement_ = std::move(advertisement);
}

void LinkResources::keep_next_advertisement(ResourceAdvertisement advertisement, const ResourceHash& behind,
                                            std::uint64_t at_ms) {
  next_advertisement_.emplace(NextAdvertisement{std::move(advertisement), behind, at_ms});
}

std::optional<ResourceAdvertisement> LinkResources::take_next_advertisement(const ResourceHash& behind,
                                                                            std::uint64_t now_ms) {
  std::optional<NextAdvertisement> kept = std::exchange(next_advertisement_, std::nullopt);
  if (!kept || kept->behind != behind || now_ms < kept->at_ms || now_ms - kept->at_ms > kNextAdvertisementKeptMs)
    return std::nullopt;
  return std::move(kept->advertisement);
}

bool LinkResources::taken(const ResourceHash& hash) const noexcept {
  return std::find(taken_.begin(), taken_.end(), hash) != taken_.end();
}

void LinkResources::note_taken(const ResourceHash& hash) {
  if (taken(hash)) return;
  if (taken_.size() >= kMaxTakenResources) taken_.pop_front();
  taken_.push_back(hash);
}

}  // namespace telvane_core::resource
