// The text arguments and JSON results of the Engine's peer, deny-list,
// trust-grant and goal methods, read and written in the engine library so
// that the binding needs none of the record codecs themselves.
//
//   auto grant = read_trust_grant(text);                    // TrustGrant, or why not
//   if (!grant) raise ValueError(grant.error().message());  // "TrustGrant JSON decode: missing field `key` ..."
//   std::string json = to_json(row);              // compact, members in declaration order
//
// Every reader refuses with a PeerArgumentError whose message is the full
// text the host sees (its prefix and the reader's or parser's description);
// nothing here touches storage. Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error_cases.hpp"
#include "common/export.hpp"
#include "common/json_error.hpp"
#include "common/result.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "daskor/directory/key_graph.hpp"
#include "daskor/directory/peer.hpp"
#include "daskor/directory/trust.hpp"
#include "daskor/engine/json_argument.hpp"
#include "daskor/groups/goal.hpp"
#include "daskor/read/directory_filters.hpp"

namespace daskor::engine {

struct PeerArgumentErrorCases {
  // A JSON argument that is not the value it names: "{argument} decode: {}".
  struct Undecodable {
    static constexpr std::string_view kind = "peer_argument_undecodable";
    std::string argument;  // "policy_json", "add_peer_record_json", a value's parameter
    common::json::Error error;
    std::string message() const;
  };
  struct UnknownTrustClass {
    static constexpr std::string_view kind = "peer_argument_unknown_trust_class";
    std::string wire;
    std::string message() const;  // "trust_wire must be one of ... (got "<wire, escaped>")"
  };
  // A filter that decoded but names what the filter does not know; the
  // filter's own text.
  struct FilterRefused {
    static constexpr std::string_view kind = "peer_argument_filter_refused";
    std::string detail;
    std::string message() const;
  };
  struct GoalIdInvalid {
    static constexpr std::string_view kind = "peer_argument_goal_id_invalid";
    std::string detail;           // the UUID parser's text
    std::string message() const;  // "goal_id is not a valid UUID: {}"
  };
  struct InstantInvalid {
    static constexpr std::string_view kind = "peer_argument_instant_invalid";
    std::string prefix;  // "until_iso parse", "retired_at is not valid RFC3339"
    common::TimeParseError error;
    std::string message() const;  // "{prefix}: {}"
  };
};

class VISTREL_EXPORT PeerArgumentError
    : public PeerArgumentErrorCases,
      public common::ErrorCases<JsonArgumentRefused, PeerArgumentErrorCases::Undecodable,
                                PeerArgumentErrorCases::UnknownTrustClass, PeerArgumentErrorCases::FilterRefused,
                                PeerArgumentErrorCases::GoalIdInvalid, PeerArgumentErrorCases::InstantInvalid> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

template <class T>
using ArgumentResult = common::Result<T, PeerArgumentError>;

// "add_peer_record_json decode: {}".
VISTREL_EXPORT ArgumentResult<directory::AddPeerRecordPayload> read_add_peer_payload(std::string_view json);
// The JSON text of a string or null (no value); "<argument> decode: {}"
// for anything else.
VISTREL_EXPORT ArgumentResult<std::optional<std::string>> read_text_or_null(std::string_view json,
                                                                            std::string_view argument);
// Any JSON value; "policy_json decode: {}".
VISTREL_EXPORT ArgumentResult<common::json::Value> read_policy(std::string_view json);
// One of the four wire words exactly; "trust_wire must be one of ... (got
// "<the text, escaped>")".
VISTREL_EXPORT ArgumentResult<directory::TrustClass> read_trust_class(std::string_view wire);
// A member given twice is refused; "TrustGrant JSON decode: {}".
VISTREL_EXPORT ArgumentResult<directory::TrustGrant> read_trust_grant(std::string_view json);
// "TrustFilter JSON decode: {}", then "unknown trust_type: {}" /
// "unknown trust_relationship: {}".
VISTREL_EXPORT ArgumentResult<read::TrustFilter> read_trust_filter(std::string_view json);
// "Goal JSON decode: {}".
VISTREL_EXPORT ArgumentResult<groups::Goal> read_goal(std::string_view json);
// "GoalsFilter JSON decode: {}", then "unknown m1_dimension: {}".
VISTREL_EXPORT ArgumentResult<read::GoalsFilter> read_goals_filter(std::string_view json);
// Any of the four UUID text forms; "goal_id is not a valid UUID: {}".
VISTREL_EXPORT ArgumentResult<common::Uuid> read_goal_id(std::string_view text);
// RFC 3339 with any offset, held in UTC; "<prefix>: <the parser's text>"
// ("until_iso parse", "now_iso parse", "retired_at is not valid RFC3339").
VISTREL_EXPORT ArgumentResult<common::UtcTime> read_instant(std::string_view text, std::string_view prefix);

// Compact JSON, members in declaration order, absent optional members left out.
VISTREL_EXPORT std::string to_json(const directory::PeerMetadataRow& row);
VISTREL_EXPORT std::string to_json(const directory::TrustRow& row);
VISTREL_EXPORT std::string to_json(const groups::Goal& goal);
VISTREL_EXPORT std::string to_json(const std::vector<directory::TrustRow>& rows);
VISTREL_EXPORT std::string to_json(const std::vector<groups::Goal>& goals);
// identity_hash as padded base64.
VISTREL_EXPORT std::string to_json(const std::vector<directory::BlackholeRecord>& rules);

}  // namespace daskor::engine
