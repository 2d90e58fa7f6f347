#pragma once
// The Wendril object's bus of network events: transports, inbound dispatch
// and the send paths publish what they observe, hosts subscribe to one
// category or to all of them. Six bounded broadcast channels (announces,
// links, interfaces, paths, resources, and `all`, the union): publishing
// never blocks and keeps nothing for absent subscribers; a subscriber that
// falls more than the capacity behind loses the oldest events and is told
// how many (common/broadcast.hpp).
//
//   auto bus = EventBus::create(1024);            // Result: capacity 0 is refused
//   auto rx = (*bus)->subscribe(EventCategory::all);
//   (*bus)->publish_resource(NetworkEvent::resource_pressure("durable_queue_depth", "count",
//                                                            EventSeverity::info, 1.0, "..."));
//
// Ownership: shared by the Wendril object and every publisher; when the bus
// goes, subscribers see the end of their stream. Thread-safety: all members
// from any thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/broadcast.hpp"
#include "common/export.hpp"
#include "common/result.hpp"
#include "common/time.hpp"
#include "wendril/model/wendril_error.hpp"

namespace wendril::runtime {

enum class NetworkEventKind : std::uint8_t {
  AnnounceReceived,
  AnnounceSent,
  PathDiscovered,
  PathLost,
  LinkEstablished,
  LinkDropped,
  TransportUp,
  TransportDown,
  KeyRotated,
  SignatureFailure,
  PolicyBlock,
  ResourcePressure,
  TrustShortCircuited,
  Lagged,
};
// The kind's name ("AnnounceReceived").
VISTREL_EXPORT std::string_view kind_name(NetworkEventKind kind) noexcept;

enum class EventSeverity : std::uint8_t { info, warning, error };
// "info", "warning", "error".
VISTREL_EXPORT std::string_view severity_name(EventSeverity severity) noexcept;

enum class EventCategory : std::uint8_t { announces, links, interfaces, paths, resources, all };

// One record for every kind; fields a kind does not use stay empty.
struct NetworkEvent {
  common::UtcTime at;
  NetworkEventKind kind = NetworkEventKind::ResourcePressure;
  EventSeverity severity = EventSeverity::info;
  std::string message;
  std::optional<std::string> peer_key_id;
  std::optional<std::string> transport_id;
  std::optional<std::string> aspect;
  std::optional<std::vector<std::uint8_t>> identity_hash;
  std::optional<std::vector<std::uint8_t>> app_data;
  std::optional<double> rssi_dbm;
  std::optional<double> snr_db;
  std::optional<std::vector<std::uint8_t>> link_id;
  std::optional<std::vector<std::uint8_t>> destination_hash;
  std::optional<std::uint32_t> hops;
  std::optional<std::string> resource_kind;
  std::optional<double> measurement;
  std::optional<std::string> unit;
  std::optional<std::uint64_t> lagged_count;

  // Each sets `at` to now and leaves the fields it does not name empty.
  static NetworkEvent announce_received(std::optional<std::string> peer_key_id, std::vector<std::uint8_t> identity_hash,
                                        std::vector<std::uint8_t> app_data, EventSeverity severity,
                                        std::string message);
  static NetworkEvent transport_state(NetworkEventKind kind, std::string transport_id, std::string message);
  static NetworkEvent resource_pressure(std::string resource_kind, std::string unit, EventSeverity severity,
                                        double measurement, std::string message);
  // "trust short-circuit: sender scored {} below threshold {}".
  static NetworkEvent trust_short_circuited(std::string peer_key_id, double score, double threshold);
};

class EventBus {
 public:
  using Channel = common::Broadcast<NetworkEvent>;
  using Receiver = Channel::Receiver;

  // Six channels of `capacity` (rounded up to a power of two); 0 is refused
  // with config "event_channel_capacity must be at least 1", more than 2^16
  // with config "event_channel_capacity {} exceeds 65536".
  static common::Result<std::shared_ptr<EventBus>, model::WendrilError> create(std::uint64_t capacity);
  ~EventBus();
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  void publish_announce(NetworkEvent event);
  void publish_link(NetworkEvent event);
  void publish_interface(NetworkEvent event);
  void publish_path(NetworkEvent event);
  void publish_resource(NetworkEvent event);
  // Sees only what is published after this call.
  Receiver subscribe(EventCategory category);
  std::size_t capacity() const;

 private:
  explicit EventBus(std::size_t capacity);
  void publish(EventCategory category, NetworkEvent event);
  std::shared_ptr<Channel> channels_[6];
};

}  // namespace wendril::runtime
