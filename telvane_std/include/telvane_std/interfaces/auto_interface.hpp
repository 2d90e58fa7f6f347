#pragma once
// AutoInterface: mesh nodes on the same network segments find each other
// without configured addresses. The orchestrator picks the host's network
// interfaces (NICs) that carry an IPv6 link-local address, joins on each a
// multicast group derived from a group name, announces itself there, and
// registers every peer it hears as an interface of its own with the driver
// (over the driver's new-connection queue). Packets then travel as unicast
// UDP datagrams between link-local addresses, one packet per datagram.
//
// The orchestrator is one task that owns its tables (peers, echo state,
// recent frames); each peer adds a small send task. The pieces below are the
// orchestrator's steps, open for tests. Logs go to target
// "telvane_std::interfaces::auto_interface::orchestrator".
//
// Bounds: the peer table holds at most kMaxPeers peers (a stranger cannot
// grow it further); each peer's channels hold kPeerChannelCapacity packets.
//
// Thread-safety: the free functions are pure or read the host's state and
// may be called from any thread; a RecentFrames belongs to one task. The
// orchestrator's tables are its own and touched only on its strand.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "common/runtime.hpp"
#include "telvane_std/interfaces/interface_handle.hpp"
#include "telvane_std/interfaces/socket_error.hpp"

namespace telvane_std::interfaces::auto_interface {

inline constexpr std::uint32_t kAutoHwMtu = 1196;
inline constexpr std::size_t kPeerChannelCapacity = 64;
inline constexpr std::size_t kMaxPeers = 128;
inline constexpr std::size_t kDiscoveryPacketSize = 42;
inline constexpr std::size_t kRecentFramesCapacity = 48;

struct AutoInterfaceSettings {
  std::string group_id = "telvane";
  std::string discovery_scope = "link";
  std::optional<std::string> devices;          // comma-separated names; absent: any
  std::optional<std::string> ignored_devices;  // comma-separated names
  std::uint16_t discovery_port = 29716;        // the unicast discovery port is one above
  std::uint16_t data_port = 42671;
  bool multicast_loopback = false;
  // The orchestrator's pace; tests shorten it.
  std::chrono::milliseconds announce_interval{1600};
  std::chrono::milliseconds peer_job_interval{4000};
  std::chrono::milliseconds peer_timeout{22000};
  std::chrono::milliseconds reverse_peering_interval{5200};
  std::chrono::milliseconds echo_timeout{6500};
};

using Ipv6Bytes = std::array<std::uint8_t, 16>;
using Token = std::array<std::uint8_t, 32>;
using InstanceId = std::array<std::uint8_t, 8>;

// One address entry of the host's interface list.
struct InterfaceAddress {
  std::string name;
  bool is_v6 = false;
  std::array<std::uint8_t, 16> address{};  // an IPv4 address in the first 4 bytes
};

// One chosen NIC: its name, link-local address and interface index.
struct AutoNic {
  std::string name;
  Ipv6Bytes address{};
  std::uint32_t index = 0;
};

// The host's address list in the system's order, or the system's error.
tl::expected<std::vector<InterfaceAddress>, SocketError> list_interface_addresses();
// The NICs discovery may use: per name the first link-local IPv6 address,
// leaving out loopback, names beginning with "docker", "veth" or "br-"
// (whatever `devices` says), names not in `devices` when given, names in
// `ignored_devices`, and names without an index (`index_of` answers 0).
std::vector<AutoNic> choose_nics(const std::vector<InterfaceAddress>& addresses, const AutoInterfaceSettings& settings,
                                 const std::function<std::uint32_t(const std::string&)>& index_of);
// choose_nics over the host's list; empty when it cannot be read.
std::vector<AutoNic> enumerate_interfaces(const AutoInterfaceSettings& settings);

// The multicast scope digit of a scope text, without regard to case:
// link 2, admin 4, site 5, organisation 8, global e; any other text 2.
char discovery_scope_code(std::string_view scope);
// "ff1{scope}:0:" and six groups of the group name's SHA-256 (bytes 2 to 13).
tl::expected<Ipv6Bytes, SocketError> derive_multicast_address(std::string_view group_id, std::string_view scope);
// RFC 5952 text, without zone.
std::string address_text(const Ipv6Bytes& address);
// SHA-256 over the group name followed by the address text.
Token discovery_token(std::string_view group_id, std::string_view address_text);
bool verify_discovery_token(std::span<const std::uint8_t> token, std::string_view group_id,
                            std::string_view address_text);

// A discovery datagram: 32 bytes of token, then optionally the sender's
// instance id (8 bytes) and data port (2 bytes, big-endian).
std::array<std::uint8_t, kDiscoveryPacketSize> discovery_packet(const Token& token, const InstanceId& instance,
                                                                std::uint16_t data_port);

// "auto/{nic}/{last four address bytes in hex}", with ":{port}" when the
// peer's data port differs from our own.
std::string peer_name(std::string_view nic, const Ipv6Bytes& address, std::uint16_t port, std::uint16_t own_port);

// The digests of recent data datagrams: one arriving again less than the
// window after the first (over any NIC) is a duplicate. Holds at most 48.
class RecentFrames {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RecentFrames(std::chrono::milliseconds window = std::chrono::milliseconds(750)) : window_(window) {}
  // True for a duplicate; otherwise records the frame.
  bool is_duplicate(std::span<const std::uint8_t> frame, Clock::time_point now);
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    Clock::time_point at;
    std::array<std::uint8_t, 32> digest;
  };
  std::chrono::milliseconds window_;
  std::vector<Entry> entries_;  // oldest first
};

// What the driver keeps of a running orchestrator: the current number of
// peers (its latest value; thread-safe).
using PeerCount = std::shared_ptr<std::atomic<std::uint64_t>>;

// Starts the orchestrator on `runtime`. It ends when `new_connections` is
// closed, or at once when no NIC can be used; a group address that cannot be
// derived is logged as an error.
PeerCount spawn_orchestrator(common::Runtime& runtime, std::shared_ptr<std::atomic<std::uint64_t>> next_id,
                             std::shared_ptr<HandleQueue> new_connections, AutoInterfaceSettings settings);

}  // namespace telvane_std::interfaces::auto_interface
