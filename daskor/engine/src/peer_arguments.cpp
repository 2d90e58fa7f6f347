#include "daskor/engine/peer_arguments.hpp"

#include <utility>

#include <fmt/format.h>

#include "common/display_text.hpp"
#include "common/record.hpp"

namespace daskor::engine {

namespace {

template <class T>
ArgumentResult<T> decoded(std::string_view json, std::string_view prefix,
                          const common::json::ParseOptions& options = {}) {
  auto value = common::json::from_text<T>(json, options);
  if (!value) return common::make_unexpected(fmt::format("{}: {}", prefix, value.error().to_string()));
  return std::move(*value);
}

}  // namespace

ArgumentResult<directory::AddPeerRecordPayload> read_add_peer_payload(std::string_view json) {
  return decoded<directory::AddPeerRecordPayload>(json, "add_peer_record_json decode");
}

ArgumentResult<std::optional<std::string>> read_text_or_null(std::string_view json, std::string_view argument) {
  return decoded<std::optional<std::string>>(json, fmt::format("{} decode", argument));
}

ArgumentResult<common::json::Value> read_policy(std::string_view json) {
  auto value = common::json::parse(json);
  if (!value) return common::make_unexpected(fmt::format("policy_json decode: {}", value.error().to_string()));
  return std::move(*value);
}

ArgumentResult<directory::TrustClass> read_trust_class(std::string_view wire) {
  auto trust = common::json::enum_from_name<directory::TrustClass>(wire);
  if (!trust)
    return common::make_unexpected(
        fmt::format("trust_wire must be one of 'untrusted' | 'trusted' | 'restricted' | 'blocked' (got {})",
                    common::debug_quoted(wire)));
  return *trust;
}

ArgumentResult<directory::TrustGrant> read_trust_grant(std::string_view json) {
  // Which of two values given for one member counts would be the reader's
  // guess, so a repeated member is refused.
  return decoded<directory::TrustGrant>(json, "TrustGrant JSON decode", common::json::kSignedDocument);
}

ArgumentResult<read::TrustFilter> read_trust_filter(std::string_view json) {
  auto wire = decoded<read::TrustFilterWire>(json, "TrustFilter JSON decode");
  if (!wire) return common::make_unexpected(std::move(wire).error());
  return wire->to_filter();
}

ArgumentResult<groups::Goal> read_goal(std::string_view json) {
  return decoded<groups::Goal>(json, "Goal JSON decode");
}

ArgumentResult<read::GoalsFilter> read_goals_filter(std::string_view json) {
  auto wire = decoded<read::GoalsFilterWire>(json, "GoalsFilter JSON decode");
  if (!wire) return common::make_unexpected(std::move(wire).error());
  return wire->to_filter();
}

ArgumentResult<common::Uuid> read_goal_id(std::string_view text) {
  auto id = common::parse_uuid(text);
  if (!id) return common::make_unexpected(fmt::format("goal_id is not a valid UUID: {}", id.error()));
  return *id;
}

ArgumentResult<common::UtcTime> read_instant(std::string_view text, std::string_view prefix) {
  auto parsed = common::parse_rfc3339_utc(text);
  if (!parsed) return common::make_unexpected(fmt::format("{}: {}", prefix, parsed.error().message()));
  return *parsed;
}

std::string to_json(const directory::PeerMetadataRow& row) { return common::json::to_text(row); }
std::string to_json(const directory::TrustRow& row) { return common::json::to_text(row); }
std::string to_json(const groups::Goal& goal) { return common::json::to_text(goal); }
std::string to_json(const std::vector<directory::TrustRow>& rows) { return common::json::to_text(rows); }
std::string to_json(const std::vector<groups::Goal>& goals) { return common::json::to_text(goals); }
std::string to_json(const std::vector<directory::BlackholeRecord>& rules) { return common::json::to_text(rules); }

}  // namespace daskor::engine
