/*
 * Builds timestamped event records and fans them out to subscribers through one channel per
 * category. The static makers fill the fields that fit their kind and leave the others at their
 * defaults. A bus comes from create, which bounds the capacity before the constructor gives every
 * channel that size. The publish_ wrappers fix the category; publish then sends the event to that
 * channel and to the one for all, so a subscriber picks one category or the whole flow.
 */
#include "wendril/runtime/events.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace wendril::runtime {

std::string_view kind_name(NetworkEventKind kind) noexcept {
  // Indexed by the enum's value, so the order must follow the enumerators: value 3 reads PathLost.
  // The lookup has no bounds check, so a new kind needs its name here and a larger array size.
  static constexpr std::array<std::string_view, 14> names{
      "AnnounceReceived", "AnnounceSent",     "PathDiscovered",      "PathLost",   "LinkEstablished",
      "LinkDropped",      "TransportUp",      "TransportDown",       "KeyRotated", "SignatureFailure",
      "PolicyBlock",      "ResourcePressure", "TrustShortCircuited", "Lagged"};
  return names[static_cast<std::size_t>(kind)];
}

std::string_view severity_name(EventSeverity severity) noexcept {
  // No default label, so a compiler can warn when a severity is added; a value outside the three
  // ends up as info.
  switch (severity) {
    case EventSeverity::info: return "info";
    case EventSeverity::warning: return "warning";
    case EventSeverity::error: return "error";
  }
  return "info";
}

NetworkEvent NetworkEvent::announce_received(std::optional<std::string> peer_key_id,
                                             std::vector<std::uint8_t> identity_hash,
                                             std::vector<std::uint8_t> app_data, EventSeverity severity,
                                             std::string message) {
  NetworkEvent e;
  e.at = common::utc_now();
  e.kind = NetworkEventKind::AnnounceReceived;
  e.severity = severity;
  e.message = std::move(message);
  e.peer_key_id = std::move(peer_key_id);
  e.transport_id = "telvane";
  e.identity_hash = std::move(identity_hash);
  e.app_data = std::move(app_data);
  return e;
}

// Severity is info for a transport going down too; the kind tells the two apart.
NetworkEvent NetworkEvent::transport_state(NetworkEventKind kind, std::string transport_id, std::string message) {
  NetworkEvent e;
  e.at = common::utc_now();
  e.kind = kind;
  e.severity = EventSeverity::info;
  e.message = std::move(message);
  e.transport_id = std::move(transport_id);
  return e;
}

NetworkEvent NetworkEvent::resource_pressure(std::string resource_kind, std::string unit, EventSeverity severity,
                                             double measurement, std::string message) {
  NetworkEvent e;
  e.at = common::utc_now();
  e.kind = NetworkEventKind::ResourcePressure;
  e.severity = severity;
  e.message = std::move(message);
  e.resource_kind = std::move(resource_kind);
  e.measurement = measurement;
  e.unit = std::move(unit);
  return e;
}

NetworkEvent NetworkEvent::trust_short_circuited(std::string peer_key_id, double score, double threshold) {
  NetworkEvent e;
  e.at = common::utc_now();
  e.kind = NetworkEventKind::TrustShortCircuited;
  e.severity = EventSeverity::warning;
  // fmt's "{}" writes a double in its shortest form that reads back the same
  // ("1", "0.25").
  e.message = fmt::format("trust short-circuit: sender scored {} below threshold {}", score, threshold);
  e.peer_key_id = std::move(peer_key_id);
  e.resource_kind = "trust_short_circuit";
  // The score travels as a number here, while the threshold is found only in the message text.
  e.measurement = score;
  e.unit = "ratio";
  return e;
}

common::Result<std::shared_ptr<EventBus>, model::WendrilError> EventBus::create(std::uint64_t capacity) {
  using Refused = tl::unexpected<model::WendrilError>;
  if (capacity == 0) return Refused(model::wendril_error::Config{"event_channel_capacity must be at least 1"});
  // Beyond 2^16 events a channel would only hold memory no subscriber reads.
  constexpr std::uint64_t kMostEvents = std::uint64_t{1} << 16;
  // 65536 itself passes and 65537 is refused, so the cast below cannot narrow, even where size_t
  // has 32 bits.
  if (capacity > kMostEvents)
    return Refused(
        model::wendril_error::Config{fmt::format("event_channel_capacity {} exceeds {}", capacity, kMostEvents)});
  return std::shared_ptr<EventBus>(new EventBus(static_cast<std::size_t>(capacity)));
}

EventBus::EventBus(std::size_t capacity) {
  for (auto& channel : channels_) channel = Channel::create(capacity);
}

EventBus::~EventBus() {
  for (auto& channel : channels_) channel->close();
}

void EventBus::publish(EventCategory category, NetworkEvent event) {
  // This send must leave the event whole, since the next one moves it; swapped, the second channel
  // would get a moved-from event. No lock spans both sends, so events published by two threads at
  // once may arrive in a different order on each channel.
  channels_[static_cast<std::size_t>(category)]->send(event);
  channels_[static_cast<std::size_t>(EventCategory::all)]->send(std::move(event));
}

void EventBus::publish_announce(NetworkEvent event) { publish(EventCategory::announces, std::move(event)); }
void EventBus::publish_link(NetworkEvent event) { publish(EventCategory::links, std::move(event)); }
void EventBus::publish_interface(NetworkEvent event) { publish(EventCategory::interfaces, std::move(event)); }
void EventBus::publish_path(NetworkEvent event) { publish(EventCategory::paths, std::move(event)); }
void EventBus::publish_resource(NetworkEvent event) { publish(EventCategory::resources, std::move(event)); }

EventBus::Receiver EventBus::subscribe(EventCategory category) {
  return channels_[static_cast<std::size_t>(category)]->subscribe();
}

// Channel 0 can answer for the rest, as the constructor gave them all one capacity.
std::size_t EventBus::capacity() const { return channels_[0]->capacity(); }

}  // namespace wendril::runtime
