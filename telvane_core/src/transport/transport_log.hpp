// What the transport's source files share: their log targets and the hex
// forms their records use. Private to telvane_core/src/transport.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/encoding.hpp"
#include "telvane_core/transport/tables.hpp"

namespace telvane_core::transport {

inline constexpr std::string_view kTransportLogTarget = "telvane_core::transport";
inline constexpr std::string_view kAnnounceTraceLogTarget = "telvane_core::transport::announce_trace";

namespace detail {
inline std::string hex16(const Hash16& bytes) { return common::hex_encode(bytes); }
inline std::string optional_hex(const std::optional<TransportId>& id) {
  return id ? "Some(" + id->hex() + ")" : std::string("None");
}
}  // namespace detail

}  // namespace telvane_core::transport
