// The directory's questions about how keys relate, written once over the
// FederationDirectory interface so that every backend answers them alike:
//
//   auto verdict = co_await root_binding(dir, "k1", claimed_ed25519_b64);
//   if (verdict) ... verdict->chain ...            // rooted in a steward
//   else ... verdict.error().reason() ...          // why not (never a throw)
//   auto chain = co_await provenance_chain(dir, "k1");   // the rows, unjudged
//   auto topology = co_await federation_directory_query(dir, filter);
//   auto graph = co_await delegates_to_graph(dir, "k1", 3);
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
// Each call reads the directory one operation at a time and keeps its
// working state to itself; nothing is written or cached. Each task holds a
// reference to the directory until it completes.
// Thread-safety: free functions; any number may run at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error_cases.hpp"
#include "common/export.hpp"
#include "common/json_error.hpp"
#include "common/result.hpp"
#include "common/task.hpp"
#include "common/time.hpp"
#include "daskor/directory/key_graph.hpp"
#include "daskor/errors.hpp"
#include "daskor/groups/family.hpp"
#include "daskor/groups/identity_occurrence.hpp"
#include "daskor/groups/organization.hpp"
#include "daskor/groups/partner_record.hpp"
#include "daskor/read/directory_filters.hpp"
#include "daskor/store/federation/federation_directory.hpp"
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

// Whether the claimed (key_id, Ed25519 key) pair is the directory's and roots
// in a steward. The claimed key is compared with the stored text byte for
// byte. Never fails: a directory failure is the DirectoryError verdict.
VISTREL_EXPORT common::Task<RootingVerdict> root_binding(
    std::shared_ptr<store::federation::FederationDirectory> directory, std::string key_id,
    std::string claimed_pubkey_ed25519_base64);

// The rows from `key_id` through each row's signer to the first self-signed
// one, unjudged: terminates_at_steward_bootstrap says whether that row is a
// steward's ("steward", byte for byte). Rejections: UnknownKeyId,
// BrokenProvenanceLink, CycleDetected, OverDepth, DirectoryError.
VISTREL_EXPORT common::Task<common::Result<directory::ProvenanceChain, RootingRejection>> provenance_chain(
    std::shared_ptr<store::federation::FederationDirectory> directory, std::string key_id);

// Who scores whom: the scoring relations of the filter's granter (or, with no
// granter, of its grantee), nodes resolved through the key directory, sorted.
// InvalidArgument when the filter names neither end; a directory failure ends
// the query with that failure.
VISTREL_EXPORT common::Task<common::Result<directory::TrustTopology, FederationError>> federation_directory_query(
    std::shared_ptr<store::federation::FederationDirectory> directory, read::FederationDirectoryFilter filter);

// The delegations reachable from `from_key`, breadth first, at most
// min(max_depth, MAX_DELEGATION_DEPTH) levels; every key is read once. On
// the store's own directory a level's keys are read in batches of
// StoreDirectory::kMaxKeysPerDelegationRead, one statement each; any other
// directory is asked list_attestations_by once per key.
// InvalidArgument "from_key must be non-empty"; a directory failure ends the
// walk with that failure.
VISTREL_EXPORT common::Task<common::Result<directory::DelegationGraph, FederationError>> delegates_to_graph(
    std::shared_ptr<store::federation::FederationDirectory> directory, std::string from_key, std::uint64_t max_depth);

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
