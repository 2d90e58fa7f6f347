#include "daskor/groups/family.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "daskor/directory/row_hash.hpp"

namespace daskor::groups {
namespace {

// An unsigned 32-bit decimal: one optional "+", then one or more digits.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

bool is_quorum_shape(std::string_view m_of_n) {
  const auto slash = m_of_n.find('/');
  if (slash == std::string_view::npos) return false;
  const auto m = parse_u32(m_of_n.substr(0, slash));
  const auto n = parse_u32(m_of_n.substr(slash + 1));
  return m && n && *n >= 1 && *m <= *n;
}

}  // namespace

bool check_consensus_protocol_form(std::string_view protocol) noexcept {
  if (protocol == "founder_only" || protocol == "unanimous" || protocol == "majority") return true;
  if (protocol.starts_with("quorum:")) return is_quorum_shape(protocol.substr(7));
  for (std::string_view prefix : {std::string_view("weighted:"), std::string_view("custom:")})
    if (protocol.starts_with(prefix)) return protocol.size() > prefix.size();
  return false;
}

std::string consensus_protocol_refusal(std::string_view protocol) {
  return fmt::format(
      "consensus_protocol {} does not parse into a canonical shape (founder_only / unanimous / majority / "
      "quorum:m/n / weighted:rubric / custom:id)",
      protocol);
}

std::string row_hash_family(const Family& family) { return directory::row_hash_of_value(common::json::to_value(family)); }

std::string row_hash_community(const Community& community) {
  return directory::row_hash_of_value(common::json::to_value(community));
}

}  // namespace daskor::groups
