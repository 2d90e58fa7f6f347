// The directory's answers about relations between keys (provenance chains,
// trust topologies, delegation graphs) and the rows of its identity
// deny-list. All are built by the engine and written as JSON only.
//
// Plain values that own their members; copyable. Safe from any thread like any
// value (the record descriptions are built once, on first use).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/export.hpp"
#include "common/json.hpp"
#include "common/record.hpp"
#include "common/record_codecs.hpp"
#include "common/time.hpp"
#include "daskor/directory/key_record.hpp"

namespace daskor::directory {

// One key record reduced to what provenance needs.
struct ProvenanceLink {
  std::string key_id;
  std::string pubkey_ed25519_base64;
  std::optional<std::string> pubkey_ml_dsa_65_base64;
  std::string identity_type;
  std::string identity_ref;
  std::string original_content_hash;
  std::string scrub_signature_classical;
  std::optional<std::string> scrub_signature_pqc;
  std::string scrub_key_id;     // the key that signed this record
  std::string scrub_timestamp;  // RFC 3339 with a "+00:00" offset
  bool is_self_signed = false;

  static const auto& json_record() {
    using namespace common::json;
    using L = ProvenanceLink;
    static const auto r = record<L>(
        "ProvenanceLink", field("key_id", &L::key_id), field("pubkey_ed25519_base64", &L::pubkey_ed25519_base64),
        field("pubkey_ml_dsa_65_base64", &L::pubkey_ml_dsa_65_base64), field("identity_type", &L::identity_type),
        field("identity_ref", &L::identity_ref), field("original_content_hash", &L::original_content_hash),
        field("scrub_signature_classical", &L::scrub_signature_classical),
        field("scrub_signature_pqc", &L::scrub_signature_pqc), field("scrub_key_id", &L::scrub_key_id),
        field("scrub_timestamp", &L::scrub_timestamp), field("is_self_signed", &L::is_self_signed));
    return r;
  }
  friend bool operator==(const ProvenanceLink&, const ProvenanceLink&) = default;
};

// The link of one key record; self-signed when the record names itself
// (byte for byte) as its signer.
ProvenanceLink key_chain_link_from_record(const KeyRecord& record);

struct ProvenanceChain {
  std::string key_id;
  std::vector<ProvenanceLink> chain;  // the key first, its root last
  bool terminates_at_steward_bootstrap = false;

  static const auto& json_record() {
    using namespace common::json;
    using C = ProvenanceChain;
    static const auto r = record<C>("ProvenanceChain", field("key_id", &C::key_id), field("chain", &C::chain),
                                    field("terminates_at_steward_bootstrap", &C::terminates_at_steward_bootstrap));
    return r;
  }
  friend bool operator==(const ProvenanceChain&, const ProvenanceChain&) = default;
};

struct TopologyNode {
  std::string key_id;
  std::string identity_type;
  std::optional<std::string> identity_ref;

  static const auto& json_record() {
    using namespace common::json;
    using N = TopologyNode;
    static const auto r = record<N>("TopologyNode", field("key_id", &N::key_id),
                                    field("identity_type", &N::identity_type), field("identity_ref", &N::identity_ref));
    return r;
  }
  friend bool operator==(const TopologyNode&, const TopologyNode&) = default;
};

// The class of a topology edge.
enum class DelegationKind { direct, delegated, adversarial };

}  // namespace daskor::directory

template <>
struct common::json::EnumNames<daskor::directory::DelegationKind> {
  using E = daskor::directory::DelegationKind;
  static constexpr std::array<std::pair<E, std::string_view>, 3> names{{
      {E::direct, "direct"},
      {E::delegated, "delegated"},
      {E::adversarial, "adversarial"},
  }};
};

namespace daskor::directory {

struct TopologyEdge {
  std::string from_key;
  std::string to_key;
  std::string purpose;
  std::string scope;
  double weight = 0.0;
  DelegationKind edge_type{};
  common::UtcTime granted_at;
  std::optional<common::UtcTime> revoked_at;  // none while in force

  static const auto& json_record() {
    using namespace common::json;
    using E = TopologyEdge;
    static const auto r = record<E>("TopologyEdge", field("from_key", &E::from_key), field("to_key", &E::to_key),
                                    field("purpose", &E::purpose), field("scope", &E::scope),
                                    field("weight", &E::weight), field("edge_type", &E::edge_type),
                                    field("granted_at", &E::granted_at), field("revoked_at", &E::revoked_at));
    return r;
  }
  friend bool operator==(const TopologyEdge&, const TopologyEdge&) = default;
};

struct TrustTopology {
  std::vector<TopologyNode> nodes;
  std::vector<TopologyEdge> edges;

  static const auto& json_record() {
    using namespace common::json;
    using T = TrustTopology;
    static const auto r = record<T>("TrustTopology", field("nodes", &T::nodes), field("edges", &T::edges));
    return r;
  }
  friend bool operator==(const TrustTopology&, const TrustTopology&) = default;
};

// A withdrawal or recantation aimed at a delegation.
struct WithdrawalEntry {
  std::string key_id;
  common::UtcTime withdrawn_at;
  std::string kind;  // the withdrawing attestation's type: "withdraws" or "recants"

  static const auto& json_record() {
    using namespace common::json;
    using W = WithdrawalEntry;
    static const auto r = record<W>("WithdrawalEntry", field("key_id", &W::key_id),
                                    field("withdrawn_at", &W::withdrawn_at), field("kind", &W::kind));
    return r;
  }
  friend bool operator==(const WithdrawalEntry&, const WithdrawalEntry&) = default;
};

struct DelegationEdge {
  std::string from_key;
  std::string to_key;
  std::string scope;  // empty when the delegation names none
  common::UtcTime granted_at;
  std::vector<std::string> evidence_refs;
  std::optional<WithdrawalEntry> withdrawn_by;  // a withdrawn delegation stays, annotated
  std::uint64_t depth = 0;

  static const auto& json_record() {
    using namespace common::json;
    using E = DelegationEdge;
    static const auto r = record<E>("DelegationEdge", field("from_key", &E::from_key), field("to_key", &E::to_key),
                                    field("scope", &E::scope), field("granted_at", &E::granted_at),
                                    field("evidence_refs", &E::evidence_refs), field("withdrawn_by", &E::withdrawn_by),
                                    field("depth", &E::depth));
    return r;
  }
  friend bool operator==(const DelegationEdge&, const DelegationEdge&) = default;
};

// The deepest delegation walk the directory runs.
inline constexpr std::uint64_t MAX_DELEGATION_DEPTH = 16;

struct DelegationGraph {
  std::string root_key;
  std::uint64_t max_depth = 0;  // the bound the walk used
  std::vector<DelegationEdge> edges;

  // An empty graph for a walk from `root_key` asked to go `requested_depth`
  // deep, the bound lowered to MAX_DELEGATION_DEPTH.
  static DelegationGraph for_walk(std::string root_key, std::uint64_t requested_depth);

  static const auto& json_record() {
    using namespace common::json;
    using G = DelegationGraph;
    static const auto r = record<G>("DelegationGraph", field("root_key", &G::root_key),
                                    field("max_depth", &G::max_depth), field("edges", &G::edges));
    return r;
  }
  friend bool operator==(const DelegationGraph&, const DelegationGraph&) = default;
};

// One rule of the identity deny-list, keyed by the blocked mesh identity.
struct BlackholeRecord {
  std::vector<std::uint8_t> identity_hash;  // 16 bytes; written as padded base64
  std::optional<common::UtcTime> until;     // none: permanent
  std::optional<std::string> reason;
  common::UtcTime added_at;  // kept when the rule is revised
  std::int64_t hits = 0;
  std::string daskor_row_hash;

  // The object the row hash covers: identity_hash, until, reason, added_at.
  // Hits are outside it, so counting hits never changes the hash.
  common::json::Value row_hash_form() const;

  static const auto& json_record() {
    using namespace common::json;
    using B = BlackholeRecord;
    static const auto r =
        record<B>("BlackholeRecord", field<Base64BytesCodec>("identity_hash", &B::identity_hash),
                  field("until", &B::until), field("reason", &B::reason), field("added_at", &B::added_at),
                  field("hits", &B::hits), field("daskor_row_hash", &B::daskor_row_hash));
    return r;
  }
  friend bool operator==(const BlackholeRecord&, const BlackholeRecord&) = default;
};

// The rule's daskor_row_hash, over its row-hash form.
std::string row_hash_blackhole_rule(const BlackholeRecord& rule);

// A byte string as the JSON string of its padded base64 (RFC 4648 section 4).
common::json::Value serialize_bytes_as_base64(std::span<const std::uint8_t> bytes);

}  // namespace daskor::directory

// The JSON codecs of these records are compiled once, in the library.
extern template struct common::json::RecordCodec<daskor::directory::ProvenanceLink>;
extern template struct VISTREL_EXPORT common::json::RecordCodec<daskor::directory::ProvenanceChain>;
extern template struct common::json::RecordCodec<daskor::directory::TopologyNode>;
extern template struct common::json::RecordCodec<daskor::directory::TopologyEdge>;
extern template struct VISTREL_EXPORT common::json::RecordCodec<daskor::directory::TrustTopology>;
extern template struct common::json::RecordCodec<daskor::directory::WithdrawalEntry>;
extern template struct common::json::RecordCodec<daskor::directory::DelegationEdge>;
extern template struct VISTREL_EXPORT common::json::RecordCodec<daskor::directory::DelegationGraph>;
extern template struct common::json::RecordCodec<daskor::directory::BlackholeRecord>;
