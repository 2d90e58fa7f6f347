/*
 * Finds the network interfaces that can take part in discovery and computes what discovery sends
 * and checks. Enumeration reads the system's address list and narrows it to one link-local IPv6
 * address per NIC. The group id and scope give the multicast address, and a hash of the group id
 * with an address text gives the token that a packet carries and a receiver recomputes. The
 * functions share no state; the filter for repeated frames keeps its own short list without a
 * lock, so it needs a single caller at a time.
 */
#include "telvane_std/interfaces/auto_interface.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <fmt/format.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <set>

#include "ascii_lower.hpp"
#include "common/log.hpp"
#include "crypto/sha.hpp"

namespace telvane_std::interfaces::auto_interface {

namespace {

constexpr std::string_view kLog = "telvane_std::interfaces::auto_interface::orchestrator";

std::string_view trim(std::string_view text) {
  const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// The names of a comma-separated list; empty names stay and match nothing.
std::vector<std::string> split_names(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    // Without a further comma the count is npos minus start, which substr cuts to the end of the
    // text. For "eth0, wlan0" the first pass takes characters 0 to 3 and sets start to 5; the
    // second takes " wlan0" and trims it.
    out.emplace_back(trim(std::string_view(text).substr(start, comma - start)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

bool listed(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::string printable_address(const InterfaceAddress& entry) {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(entry.is_v6 ? AF_INET6 : AF_INET, entry.address.data(), text, sizeof text);
  return text;
}

}  // namespace

tl::expected<std::vector<InterfaceAddress>, SocketError> list_interface_addresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return tl::unexpected(SocketError(socket_error::Io{"getifaddrs", std::strerror(errno)}));
  std::vector<InterfaceAddress> out;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_name == nullptr) continue;
    InterfaceAddress address;
    address.name = entry->ifa_name;
    if (entry->ifa_addr->sa_family == AF_INET6) {
      address.is_v6 = true;
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      std::memcpy(address.address.data(), &in6->sin6_addr, 16);
    } else if (entry->ifa_addr->sa_family == AF_INET) {
      const auto* in4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      std::memcpy(address.address.data(), &in4->sin_addr, 4);
    } else {
      continue;
    }
    out.push_back(std::move(address));
  }
  freeifaddrs(list);
  return out;
}

std::vector<AutoNic> choose_nics(const std::vector<InterfaceAddress>& addresses, const AutoInterfaceSettings& settings,
                                 const std::function<std::uint32_t(const std::string&)>& index_of) {
  std::optional<std::vector<std::string>> allowed;
  std::optional<std::vector<std::string>> ignored;
  if (settings.devices) allowed = split_names(*settings.devices);
  if (settings.ignored_devices) ignored = split_names(*settings.ignored_devices);
  VLOG_DEBUG(kLog, "AutoInterface: getifaddrs listed {} address entries", addresses.size());
  std::vector<AutoNic> out;
  std::set<std::string> seen;
  static constexpr Ipv6Bytes kLoopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  for (const auto& entry : addresses) {
    const bool loopback = entry.is_v6 ? entry.address == kLoopback6 : entry.address[0] == 127;
    VLOG_TRACE(kLog, "AutoInterface: evaluating iface '{}' addr={} loopback={}", entry.name, printable_address(entry),
               loopback);
    if (loopback) {
      VLOG_TRACE(kLog, "AutoInterface: '{}' skipped (loopback)", entry.name);
      continue;
    }
    // The test is fe80::/10, the top ten bits: a second byte of 0xBF gives 0x80 after the mask and
    // passes, 0xC0 stays 0xC0 and fails. An IPv4 entry never passes.
    const bool link_local = entry.is_v6 && entry.address[0] == 0xFE && (entry.address[1] & 0xC0) == 0x80;
    if (!link_local) {
      VLOG_TRACE(kLog, "AutoInterface: '{}' skipped (not link-local v6: {})", entry.name, printable_address(entry));
      continue;
    }
    const std::string_view name = entry.name;
    if (name.starts_with("docker") || name.starts_with("veth") || name.starts_with("br-")) {
      VLOG_TRACE(kLog, "AutoInterface: '{}' skipped (default-ignored prefix)", entry.name);
      continue;
    }
    if (allowed && !listed(*allowed, entry.name)) continue;
    if (ignored && listed(*ignored, entry.name)) continue;
    // The first link-local address of a NIC wins, and the name counts as seen even when the index
    // lookup below then fails.
    if (!seen.insert(entry.name).second) continue;
    // c_str() would end at an embedded zero and look up a different name, so such a name gets
    // index 0, the value if_nametoindex returns on failure.
    const std::uint32_t index = entry.name.find('\0') == std::string::npos ? index_of(entry.name) : 0;
    if (index == 0) {
      VLOG_WARN(kLog, "Could not get interface index for {}, skipping", entry.name);
      continue;
    }
    AutoNic nic;
    nic.name = entry.name;
    nic.address = entry.address;
    nic.index = index;
    out.push_back(std::move(nic));
  }
  return out;
}

std::vector<AutoNic> enumerate_interfaces(const AutoInterfaceSettings& settings) {
  auto addresses = list_interface_addresses();
  if (!addresses) {
    VLOG_WARN(kLog, "Failed to enumerate network interfaces: {}", addresses.error().message());
    // A failed listing looks to the caller like a host without usable NICs: start() gives up on
    // either.
    return {};
  }
  return choose_nics(*addresses, settings,
                     [](const std::string& name) { return static_cast<std::uint32_t>(if_nametoindex(name.c_str())); });
}

char discovery_scope_code(std::string_view scope) {
  const std::string lower = telvane_std::detail::ascii_lower(scope);
  if (lower == "link") return '2';
  if (lower == "admin") return '4';
  if (lower == "site") return '5';
  if (lower == "organisation") return '8';
  if (lower == "global") return 'e';
  return '2';
}

tl::expected<Ipv6Bytes, SocketError> derive_multicast_address(std::string_view group_id, std::string_view scope) {
  const auto h = crypto::sha256(group_id);
  std::string text = fmt::format("ff1{}:0", discovery_scope_code(scope));
  // Six groups from hash bytes 2 to 13 complete the eight: with link scope, ff12 and 0 come first,
  // and bytes 0xAB, 0x04 at 2 and 3 give the group ab04.
  for (std::size_t i = 1; i <= 6; ++i) text += fmt::format(":{:02x}", (h[2 * i] << 8) | h[2 * i + 1]);
  Ipv6Bytes out{};
  if (inet_pton(AF_INET6, text.c_str(), out.data()) != 1)
    return tl::unexpected(SocketError(socket_error::Io{"derive_multicast_address", "produced invalid IPv6: " + text}));
  return out;
}

std::string address_text(const Ipv6Bytes& address) {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, address.data(), text, sizeof text);
  return text;
}

// The two strings are hashed back to back, so both sides must write the address in the same
// textual form; the orchestrator uses address_text for sending and for checking.
Token discovery_token(std::string_view group_id, std::string_view text) {
  crypto::Sha256 hasher;
  hasher.update(group_id);
  hasher.update(text);
  return hasher.finish();
}

bool verify_discovery_token(std::span<const std::uint8_t> token, std::string_view group_id, std::string_view text) {
  if (token.size() != 32) return false;
  const Token expected = discovery_token(group_id, text);
  return std::equal(token.begin(), token.end(), expected.begin());
}

std::array<std::uint8_t, kDiscoveryPacketSize> discovery_packet(const Token& token, const InstanceId& instance,
                                                                std::uint16_t data_port) {
  std::array<std::uint8_t, kDiscoveryPacketSize> out{};
  std::copy(token.begin(), token.end(), out.begin());
  std::copy(instance.begin(), instance.end(), out.begin() + 32);
  // High byte first, after the token in bytes 0 to 31 and the instance id from 32: port 4660 is
  // 0x1234 and goes out as 0x12, 0x34.
  out[40] = static_cast<std::uint8_t>(data_port >> 8);
  out[41] = static_cast<std::uint8_t>(data_port & 0xFF);
  return out;
}

std::string peer_name(std::string_view nic, const Ipv6Bytes& address, std::uint16_t port, std::uint16_t own_port) {
  const std::string suffix =
      fmt::format("{:02x}{:02x}{:02x}{:02x}", address[12], address[13], address[14], address[15]);
  // An address ending in bytes 0, 1, 0, 2 on eth0 gives auto/eth0/00010002; the port is added only
  // when it differs from our own, say :5000, which keeps two peers on one address apart.
  if (port == own_port) return fmt::format("auto/{}/{}", nic, suffix);
  return fmt::format("auto/{}/{}:{}", nic, suffix, port);
}

bool RecentFrames::is_duplicate(std::span<const std::uint8_t> frame, Clock::time_point now) {
  const auto digest = crypto::sha256(frame);
  // A hit does not renew the entry's time, so a frame that keeps repeating passes again once the
  // window since its last acceptance is over. New entries go to the back, so the one dropped at
  // capacity is the oldest.
  for (const auto& entry : entries_)
    if (entry.digest == digest && now - entry.at < window_) return true;
  if (entries_.size() == kRecentFramesCapacity) entries_.erase(entries_.begin());
  entries_.push_back(Entry{now, digest});
  return false;
}

}  // namespace telvane_std::interfaces::auto_interface
