// What the directory's questions about how keys relate answer, as every
// client of the engine sees it: the rooting verdict and why a binding is
// refused, the longest chain a walk follows, the lower bound of a feed, and
// the JSON texts of the records the bindings cannot encode on their own.
// The walks themselves run inside the engine over its directory; clients ask
// them through the topology operations (ops/topology.hpp):
//
//   auto verdict = co_await ops::root_binding(cell, "k1", claimed_ed25519_b64);
//   if (verdict) ... verdict->chain ...            // rooted in a steward
//   else ... verdict.error().reason() ...          // why not (never a throw)
//   std::string json = rooting_verdict_json(verdict);
//
// - Rooting walks a key's registration rows signer by signer up to a
//   self-signed row (at most kMaxProvenanceLinks); a binding is confirmed
//   only when that row is a steward's and every row's signature verifies,
//   under its signer's keys, over the engine canonical JSON of its own
//   registration envelope, whose SHA-256 the row's original_content_hash
//   must be.
// - The trust topology aggregates "scores" attestations per (scorer, scored,
//   dimension) and classifies each relation as direct, delegated or
//   withdrawn (adversarial).
// - The delegation graph walks "delegates_to" attestations breadth first, at
//   most MAX_DELEGATION_DEPTH levels deep, withdrawals attached, not applied.
//
// Ownership: plain values and free functions; nothing is kept between calls.
// Thread-safety: any number may run at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error_cases.hpp"
#include "common/export.hpp"
#include "common/json_error.hpp"
#include "common/result.hpp"
#include "common/time.hpp"
#include "daskor/directory/key_graph.hpp"
#include "daskor/errors.hpp"
#include "daskor/groups/family.hpp"
#include "daskor/groups/identity_occurrence.hpp"
#include "daskor/groups/organization.hpp"
#include "daskor/groups/partner_record.hpp"
#include "daskor/read/directory_filters.hpp"
#include "verification/key_chain.hpp"

namespace daskor::engine {

// The longest provenance chain a walk follows.
inline constexpr std::uint64_t kMaxProvenanceLinks = 64;

// Why a binding is not rooted or a chain could not be read. Each case has a
// wire name (`reason`) and a kind token, which is also its text.
struct RootingRejectionCases {
  struct UnknownKeyId {
    static constexpr std::string_view kind = "rooting_unknown_key_id";
    static constexpr std::string_view reason = "unknown_key_id";
    std::string key_id;
    std::string message() const { return std::string(kind); }
    friend bool operator==(const UnknownKeyId&, const UnknownKeyId&) = default;
  };
  struct PubkeyMismatch {
    static constexpr std::string_view kind = "rooting_pubkey_mismatch";
    static constexpr std::string_view reason = "pubkey_mismatch";
    std::string key_id;
    std::string claimed_pubkey_ed25519_base64;
    std::string directory_pubkey_ed25519_base64;
    std::string message() const { return std::string(kind); }
    friend bool operator==(const PubkeyMismatch&, const PubkeyMismatch&) = default;
  };
  // The two a chain's signature check gives (verify_key_chain).
  using BrokenProvenanceLink = verification::KeyChainRejectionCases::BrokenProvenanceLink;
  using UnsignedProvenanceLink = verification::KeyChainRejectionCases::UnsignedProvenanceLink;
  struct NotRootedAtSteward {
    static constexpr std::string_view kind = "rooting_not_rooted_at_steward";
    static constexpr std::string_view reason = "not_rooted_at_steward";
    std::string key_id;  // the self-signed end of the chain
    std::string identity_type;
    std::string message() const { return std::string(kind); }
    friend bool operator==(const NotRootedAtSteward&, const NotRootedAtSteward&) = default;
  };
  struct CycleDetected {
    static constexpr std::string_view kind = "rooting_cycle_detected";
    static constexpr std::string_view reason = "cycle_detected";
    std::string key_id;  // the key met twice
    std::string message() const { return std::string(kind); }
    friend bool operator==(const CycleDetected&, const CycleDetected&) = default;
  };
  struct OverDepth {
    static constexpr std::string_view kind = "rooting_over_depth";
    static constexpr std::string_view reason = "over_depth";
    std::uint64_t max_depth = kMaxProvenanceLinks;
    std::string message() const { return std::string(kind); }
    friend bool operator==(const OverDepth&, const OverDepth&) = default;
  };
  struct DirectoryError {
    static constexpr std::string_view kind = "rooting_directory_error";
    static constexpr std::string_view reason = "directory_error";
    std::string detail;  // the directory failure's display
    std::string message() const { return std::string(kind); }
    friend bool operator==(const DirectoryError&, const DirectoryError&) = default;
  };
};

class VISTREL_EXPORT RootingRejection
    : public RootingRejectionCases,
      public common::ErrorCases<RootingRejectionCases::UnknownKeyId, RootingRejectionCases::PubkeyMismatch,
                                RootingRejectionCases::BrokenProvenanceLink,
                                RootingRejectionCases::UnsignedProvenanceLink,
                                RootingRejectionCases::NotRootedAtSteward, RootingRejectionCases::CycleDetected,
                                RootingRejectionCases::OverDepth, RootingRejectionCases::DirectoryError> {
 public:
  using ErrorCases::ErrorCases;
  // The wire name, "unknown_key_id" and the like.
  std::string_view reason() const noexcept;
  // The kind token, "rooting_unknown_key_id" and the like.
  std::string message() const;
};

// The lower bound of a feed of operational records: none for the empty
// text, else a strict RFC 3339 instant with its offset, in UTC. The error is
// the date parser's.
VISTREL_EXPORT common::Result<std::optional<common::UtcTime>, common::TimeParseError> parse_feed_bound(
    std::string_view text);

// Confirmed: the chain, ending at a steward bootstrap. Rejected: why.
using RootingVerdict = common::Result<directory::ProvenanceChain, RootingRejection>;

// Compact JSON: {"verdict":"confirmed","chain":{...}} or
// {"verdict":"rejected","reason":"...", <the case's fields in order>}.
VISTREL_EXPORT std::string rooting_verdict_json(const RootingVerdict& verdict);

// The JSON texts of the records whose codecs the bindings cannot reach on
// their own (they are compiled into the library with the records that hold
// them): compact, absent members left out.
VISTREL_EXPORT std::string records_json(const std::vector<groups::Organization>& rows);
VISTREL_EXPORT std::string records_json(const std::vector<groups::OrgMembership>& rows);
VISTREL_EXPORT std::string records_json(const std::vector<groups::PartnerRecord>& rows);
VISTREL_EXPORT std::string records_json(const std::vector<groups::Family>& rows);
VISTREL_EXPORT std::string records_json(const std::vector<groups::IdentityOccurrence>& rows);
VISTREL_EXPORT std::string record_json(const groups::Family& family);
VISTREL_EXPORT std::string record_json(const groups::IdentityOccurrence& occurrence);
// A record read from the host's JSON; the error is the reader's, with its
// position.
VISTREL_EXPORT common::json::Result<groups::Family> family_from_json(std::string_view text);
VISTREL_EXPORT common::json::Result<groups::IdentityOccurrence> occurrence_from_json(std::string_view text);

}  // namespace daskor::engine
