/*
 * Turns the text arguments of peer, trust and goal calls into typed values, and writes the
 * resulting rows back as JSON. The read functions return an ArgumentResult, whose error can say in
 * words what was wrong with the argument. Most JSON goes through decoded or decoded_record, which
 * differ in whether the error names the parameter or the record; filters then pass through
 * resolved, which turns the wire form into the filter used for reading. Nothing is kept between
 * calls.
 */
#include "daskor/engine/peer_arguments.hpp"

#include <utility>

#include <fmt/format.h>

#include "common/display_text.hpp"
#include "common/record.hpp"

namespace daskor::engine {

// For the argument policy_json this reads "policy_json decode: " followed by the parser's own
// text.
std::string PeerArgumentErrorCases::Undecodable::message() const {
  return fmt::format("{} decode: {}", argument, error.to_string());
}

// The four names are written out by hand, so they must be kept in step with the names
// enum_from_name accepts for TrustClass. The caller's text is quoted so that its bounds stay
// visible in the message.
std::string PeerArgumentErrorCases::UnknownTrustClass::message() const {
  return fmt::format("trust_wire must be one of 'untrusted' | 'trusted' | 'restricted' | 'blocked' (got {})",
                     common::debug_quoted(wire));
}

// The filter's own words, with no prefix added.
std::string PeerArgumentErrorCases::FilterRefused::message() const { return detail; }

std::string PeerArgumentErrorCases::GoalIdInvalid::message() const {
  return fmt::format("goal_id is not a valid UUID: {}", detail);
}

// The prefix is whatever the caller gave read_instant, so "since" would yield "since: " and then
// the parser's reason.
std::string PeerArgumentErrorCases::InstantInvalid::message() const {
  return fmt::format("{}: {}", prefix, error.message());
}

// Hands over to the message of the case held, so a new case needs a message function of its own.
std::string PeerArgumentError::message() const { return common::case_message(*this); }

namespace {

// An argument named by its parameter ("policy_json").
template <class T>
ArgumentResult<T> decoded(std::string_view json, std::string_view argument) {
  // The argument name arrives as a view and is copied into the error, which may outlive it.
  auto value = common::json::from_text<T>(json);
  if (!value) return common::make_unexpected(PeerArgumentError::Undecodable{std::string(argument), value.error()});
  // The move is written out because what is returned is the value inside the result, not the local
  // itself; without it the value would be copied.
  return std::move(*value);
}

// An argument named by its record ("TrustGrant").
template <class T>
ArgumentResult<T> decoded_record(std::string_view json, std::string_view record,
                                 const common::json::ParseOptions& options = {}) {
  auto value = common::json::from_text<T>(json, options);
  if (!value) return common::make_unexpected(JsonArgumentRefused::of(record, value.error()));
  return std::move(*value);
}

// A wire form resolved into its filter; the filter's refusal as it says it.
template <class Filter, class Wire>
ArgumentResult<Filter> resolved(ArgumentResult<Wire> wire) {
  // Takes the parse result itself, so that the calls can be nested: a parse error passes through
  // unchanged, and to_filter runs just on a wire form that was read.
  if (!wire) return common::make_unexpected(std::move(wire).error());
  auto filter = wire->to_filter();
  if (!filter) return common::make_unexpected(PeerArgumentError::FilterRefused{filter.error().message()});
  return std::move(*filter);
}

}  // namespace

ArgumentResult<directory::AddPeerRecordPayload> read_add_peer_payload(std::string_view json) {
  return decoded<directory::AddPeerRecordPayload>(json, "add_peer_record_json");
}

// The text must be JSON, so a string needs its quotes. Null gives an empty optional, which is
// distinct from the empty string "".
ArgumentResult<std::optional<std::string>> read_text_or_null(std::string_view json, std::string_view argument) {
  return decoded<std::optional<std::string>>(json, argument);
}

// Accepts JSON of whatever shape, since it is parsed to a plain Value with no record to match. It
// builds the same Undecodable error as decoded does, so the wording agrees.
ArgumentResult<common::json::Value> read_policy(std::string_view json) {
  auto value = common::json::parse(json);
  if (!value) return common::make_unexpected(PeerArgumentError::Undecodable{"policy_json", value.error()});
  return std::move(*value);
}

ArgumentResult<directory::TrustClass> read_trust_class(std::string_view wire) {
  auto trust = common::json::enum_from_name<directory::TrustClass>(wire);
  if (!trust) return common::make_unexpected(PeerArgumentError::UnknownTrustClass{std::string(wire)});
  return *trust;
}

ArgumentResult<directory::TrustGrant> read_trust_grant(std::string_view json) {
  // Which of two values given for one member counts would be the reader's
  // guess, so a repeated member is refused.
  return decoded_record<directory::TrustGrant>(json, "TrustGrant", common::json::kSignedDocument);
}

// Can fail in two ways: the text does not parse as the wire form, or it parses and to_filter turns
// it down. The errors differ accordingly.
ArgumentResult<read::TrustFilter> read_trust_filter(std::string_view json) {
  return resolved<read::TrustFilter>(decoded_record<read::TrustFilterWire>(json, "TrustFilter"));
}

ArgumentResult<groups::Goal> read_goal(std::string_view json) { return decoded_record<groups::Goal>(json, "Goal"); }

ArgumentResult<read::GoalsFilter> read_goals_filter(std::string_view json) {
  return resolved<read::GoalsFilter>(decoded_record<read::GoalsFilterWire>(json, "GoalsFilter"));
}

ArgumentResult<common::Uuid> read_goal_id(std::string_view text) {
  auto id = common::parse_uuid(text);
  if (!id) return common::make_unexpected(PeerArgumentError::GoalIdInvalid{id.error().message()});
  return *id;
}

// The prefix is for the error text alone and plays no part in the parsing.
ArgumentResult<common::UtcTime> read_instant(std::string_view text, std::string_view prefix) {
  auto parsed = common::parse_rfc3339_utc(text);
  if (!parsed) return common::make_unexpected(PeerArgumentError::InstantInvalid{std::string(prefix), parsed.error()});
  return *parsed;
}

// These return plain strings, so a caller has no error to check.
std::string to_json(const directory::PeerMetadataRow& row) { return common::json::to_text(row); }
std::string to_json(const directory::TrustRow& row) { return common::json::to_text(row); }
std::string to_json(const groups::Goal& goal) { return common::json::to_text(goal); }
std::string to_json(const std::vector<directory::TrustRow>& rows) { return common::json::to_text(rows); }
std::string to_json(const std::vector<groups::Goal>& goals) { return common::json::to_text(goals); }
std::string to_json(const std::vector<directory::BlackholeRecord>& rules) { return common::json::to_text(rules); }

}  // namespace daskor::engine
