/*
 * Answers trust questions from the federation directory's key records and attestations. One path
 * follows a key's signer links to a self-signed root; rooting a binding adds a match of the
 * claimed key, a steward requirement and a check of the chain's signatures. A second path folds
 * score attestations into weighted edges and looks up their endpoints as nodes. A third walks
 * delegations breadth-first to a depth limit. Both graph paths rely on the directory listing rows
 * newest first to pick the latest withdrawal, and both return sorted results.
 */
#include "topology_walks.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/json_writer.hpp"
#include "common/record.hpp"
#include "daskor/rules/dimension_policy.hpp"
#include "daskor/store/federation/store_directory.hpp"
#include "verification/key_chain.hpp"
#include "verification/python_canonical.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace daskor::engine {

namespace topology_queries {

using directory::Attestation;
using directory::KeyRecord;
using directory::ProvenanceChain;
using store::federation::FederationDirectory;

template <class T>
using Rejected = common::Result<T, RootingRejection>;

template <class T>
Rejected<T> rejected(RootingRejection why) {
  return Rejected<T>(common::make_unexpected(std::move(why)));
}

template <class T>
common::Result<T, FederationError> failed(FederationError why) {
  return common::Result<T, FederationError>(common::make_unexpected(std::move(why)));
}

// A chain and the rows it was read from, which rooting needs for the bytes
// each row's signature covers.
struct Walk {
  // Both vectors grow together, so rows[i] is the record behind chain.chain[i]. Index 0 is the key
  // asked about and the last entry is the self-signed root.
  ProvenanceChain chain;
  std::vector<KeyRecord> rows;
};

// Follows scrub_key_id from record to record until a self-signed one ends the walk. It takes the
// directory by reference, so a caller must hold its shared_ptr until the walk has been awaited.
// Signatures are not checked here; verify_walk does that on the result.
common::Task<Rejected<Walk>> walk_provenance(FederationDirectory& directory, std::string key_id) {
  Walk walk;
  walk.chain.key_id = key_id;
  std::unordered_set<std::string> visited;
  std::string current = std::move(key_id);
  while (true) {
    // Tested before the lookup, so a chain of exactly the maximum length still succeeds if its
    // last link is self-signed. If the limit were 3, three records could be read and a fourth turn
    // would be refused without touching the directory.
    if (walk.chain.chain.size() >= kMaxProvenanceLinks)
      co_return rejected<Walk>(RootingRejection::OverDepth{kMaxProvenanceLinks});
    // If a is signed by b and b by a, the third turn fails to insert a and reports it. A
    // self-signed record is no cycle, because the loop returns at that link before its key comes
    // round again.
    if (!visited.insert(current).second) co_return rejected<Walk>(RootingRejection::CycleDetected{current});
    auto found = co_await directory.lookup_public_key(current);
    if (!found) co_return rejected<Walk>(RootingRejection::DirectoryError{found.error().message()});
    if (!*found) {
      // An empty chain means the key asked about is itself unknown. Otherwise a record named a
      // signer that the directory lacks, and the rejection names both the child and the missing
      // parent.
      if (walk.chain.chain.empty()) co_return rejected<Walk>(RootingRejection::UnknownKeyId{current});
      co_return rejected<Walk>(RootingRejection::BrokenProvenanceLink{walk.chain.chain.back().key_id, current});
    }
    // The link must be built before the next line moves the record away.
    walk.chain.chain.push_back(directory::key_chain_link_from_record(**found));
    walk.rows.push_back(std::move(**found));
    // This reference points into the vector, so it is good only until the next push_back;
    // scrub_key_id is copied out of it before the loop goes round.
    const auto& link = walk.chain.chain.back();
    if (!link.is_self_signed) {
      current = link.scrub_key_id;
      continue;
    }
    // A self-signed key of another identity type still ends the walk successfully, with this flag
    // false. It is root_binding that turns that into a rejection.
    walk.chain.terminates_at_steward_bootstrap = link.identity_type == "steward";
    co_return walk;
  }
}

RootingRejection from_key_chain(const verification::KeyChainRejection& why) {
  // Every case of the key-chain rejection must convert to a RootingRejection; a new case without a
  // counterpart stops this from compiling.
  return why.visit([](const auto& c) { return RootingRejection(c); });
}

// Every link's signature under its signer's keys, over the canonical bytes
// of the link's own registration envelope.
common::Result<void, RootingRejection> verify_walk(const Walk& walk) {
  // The links below hold spans into these strings, so the vector is filled completely before the
  // first link is made and has to outlive the verify call.
  std::vector<std::string> contents;
  contents.reserve(walk.rows.size());
  for (const auto& row : walk.rows) contents.push_back(verification::to_canonical_bytes(row.registration_envelope));
  // Keeps an absent value absent instead of turning it into an empty string. The view points into
  // the optional it was given, which here lives in the walk.
  auto view = [](const std::optional<std::string>& s) -> std::optional<std::string_view> {
    if (s) return std::string_view(*s);
    return std::nullopt;
  };
  std::vector<verification::KeyChainLink> links;
  links.reserve(walk.rows.size());
  for (std::size_t i = 0; i < walk.rows.size(); ++i) {
    const auto& l = walk.chain.chain[i];
    const auto* content = reinterpret_cast<const std::uint8_t*>(contents[i].data());
    links.push_back(verification::KeyChainLink{l.key_id, l.pubkey_ed25519_base64, view(l.pubkey_ml_dsa_65_base64),
                                               l.original_content_hash, l.scrub_signature_classical,
                                               view(l.scrub_signature_pqc), l.scrub_key_id,
                                               std::span<const std::uint8_t>(content, contents[i].size())});
  }
  auto verified = verification::verify_key_chain(std::span<const verification::KeyChainLink>(links));
  if (!verified) return common::make_unexpected(from_key_chain(verified.error()));
  return {};
}

// Writes only the members that belong to the case, so the caller must already have an object open
// and must close it afterwards. The final else takes the remaining cases and needs a detail
// member, so a new case without one fails to compile until it gets its own branch.
void write_rejection_fields(common::json::Writer& w, const RootingRejection& why) {
  auto text = [&](std::string_view name, const std::string& value) {
    w.key(name);
    w.string(value);
  };
  why.visit([&](const auto& c) {
    using C = std::decay_t<decltype(c)>;
    if constexpr (std::is_same_v<C, RootingRejection::UnknownKeyId>) {
      text("key_id", c.key_id);
    } else if constexpr (std::is_same_v<C, RootingRejection::PubkeyMismatch>) {
      text("key_id", c.key_id);
      text("claimed_pubkey_ed25519_base64", c.claimed_pubkey_ed25519_base64);
      text("directory_pubkey_ed25519_base64", c.directory_pubkey_ed25519_base64);
    } else if constexpr (std::is_same_v<C, RootingRejection::BrokenProvenanceLink>) {
      text("key_id", c.key_id);
      text("missing_parent_key_id", c.missing_parent_key_id);
    } else if constexpr (std::is_same_v<C, RootingRejection::UnsignedProvenanceLink>) {
      text("key_id", c.key_id);
      text("signed_by_key_id", c.signed_by_key_id);
      text("detail", c.detail);
    } else if constexpr (std::is_same_v<C, RootingRejection::NotRootedAtSteward>) {
      text("key_id", c.key_id);
      text("identity_type", c.identity_type);
    } else if constexpr (std::is_same_v<C, RootingRejection::CycleDetected>) {
      text("key_id", c.key_id);
    } else if constexpr (std::is_same_v<C, RootingRejection::OverDepth>) {
      // Written as a number, unlike the other fields, which are strings.
      w.key("max_depth");
      w.unsigned_integer(c.max_depth);
    } else {
      text("detail", c.detail);
    }
  });
}

// The withdrawal kinds of attestation, which annotate or cancel what the
// same attester gave the same attested key.
bool is_withdrawal(std::string_view attestation_type) {
  return attestation_type == "withdraws" || attestation_type == "recants";
}

// A delegation's scope: "scope" when it is a string, else "dimension" when
// that is one, else empty.
std::string delegation_scope(const common::json::Value& envelope) {
  // The test is on type and not on content: {"scope": 5, "dimension": "x"} gives "x", but
  // {"scope": "", "dimension": "x"} gives the empty scope, since an empty string is still a
  // string.
  if (!envelope.is_object()) return {};
  for (std::string_view name : {"scope", "dimension"})
    if (const auto* member = envelope.find(name); member != nullptr && member->is_string()) return member->as_string();
  return {};
}

// Tolerant of malformed envelopes: a missing or non-array member gives an empty list, and elements
// that are not strings are skipped, so ["a", 1, "b"] yields a and b.
std::vector<std::string> evidence_refs(const common::json::Value& envelope) {
  std::vector<std::string> refs;
  const auto* member = envelope.is_object() ? envelope.find("evidence_refs") : nullptr;
  if (member == nullptr || !member->is_array()) return refs;
  for (const auto& element : member->as_array())
    if (element.is_string()) refs.push_back(element.as_string());
  return refs;
}

// Running totals for one edge: the sum of the row weights and the earliest assertion time among
// them.
struct ScoreGroup {
  double weight = 0.0;
  common::UtcTime granted_at;
};

}  // namespace topology_queries

using namespace topology_queries;

// Empty text means no bound and succeeds with an empty optional. Text that is present but does not
// parse is an error, so a mistyped bound is not mistaken for an open one.
common::Result<std::optional<common::UtcTime>, common::TimeParseError> parse_feed_bound(std::string_view text) {
  if (text.empty()) return std::optional<common::UtcTime>();
  auto parsed = common::parse_rfc3339_utc(text);
  if (!parsed) return common::make_unexpected(parsed.error());
  return std::optional<common::UtcTime>(*parsed);
}

std::string_view RootingRejection::reason() const noexcept {
  return visit([](const auto& c) { return c.reason; });
}

std::string RootingRejection::message() const { return common::case_message(*this); }

std::string rooting_verdict_json(const RootingVerdict& verdict) {
  std::string out;
  common::json::Writer w(out);
  w.begin_object();
  w.key("verdict");
  if (verdict) {
    w.string("confirmed");
    w.key("chain");
    // The chain is already JSON text, so it goes in raw; written as a string it would be quoted
    // and escaped.
    w.raw(common::json::to_text(*verdict));
  } else {
    w.string("rejected");
    w.key("reason");
    w.string(verdict.error().reason());
    write_rejection_fields(w, verdict.error());
  }
  w.end_object();
  return out;
}

// Reports the chain as recorded, without checking signatures or requiring a steward root. Callers
// that need those guarantees use root_binding.
common::Task<common::Result<ProvenanceChain, RootingRejection>> provenance_chain(
    std::shared_ptr<FederationDirectory> directory, std::string key_id) {
  auto walk = co_await walk_provenance(*directory, std::move(key_id));
  if (!walk) co_return rejected<ProvenanceChain>(std::move(walk).error());
  co_return std::move(walk->chain);
}

common::Task<RootingVerdict> root_binding(std::shared_ptr<FederationDirectory> directory, std::string key_id,
                                          std::string claimed_pubkey_ed25519_base64) {
  auto found = co_await directory->lookup_public_key(key_id);
  if (!found) co_return rejected<ProvenanceChain>(RootingRejection::DirectoryError{found.error().message()});
  if (!*found) co_return rejected<ProvenanceChain>(RootingRejection::UnknownKeyId{key_id});
  // As text: two spellings of one key are two claims.
  if ((*found)->pubkey_ed25519_base64 != claimed_pubkey_ed25519_base64)
    co_return rejected<ProvenanceChain>(RootingRejection::PubkeyMismatch{
        key_id, std::move(claimed_pubkey_ed25519_base64), std::move((*found)->pubkey_ed25519_base64)});
  auto walk = co_await walk_provenance(*directory, std::move(key_id));
  if (!walk) co_return rejected<ProvenanceChain>(std::move(walk).error());
  // Comes before the signature check, so a chain that ends at a key of another type is reported as
  // NotRootedAtSteward even if one of its signatures would also fail.
  if (!walk->chain.terminates_at_steward_bootstrap) {
    const auto& root = walk->chain.chain.back();
    co_return rejected<ProvenanceChain>(RootingRejection::NotRootedAtSteward{root.key_id, root.identity_type});
  }
  if (auto verified = verify_walk(*walk); !verified) co_return rejected<ProvenanceChain>(std::move(verified).error());
  co_return std::move(walk->chain);
}

common::Task<common::Result<directory::TrustTopology, FederationError>> federation_directory_query(
    std::shared_ptr<FederationDirectory> directory, read::FederationDirectoryFilter filter) {
  using Out = directory::TrustTopology;
  // The else branch below dereferences grantee_key without a test, so a filter that names neither
  // endpoint has to stop here.
  if (auto endpoint = filter.require_endpoint(); !endpoint)
    co_return failed<Out>(FederationError::InvalidArgument{endpoint.error().message()});
  // One co_await per statement: g++ 12 destroys a conditional's awaited
  // result twice.
  common::Result<std::vector<Attestation>, FederationError> base;
  if (filter.granter_key)
    base = co_await directory->list_attestations_by(*filter.granter_key);
  else
    base = co_await directory->list_attestations_for(*filter.grantee_key);
  if (!base) co_return failed<Out>(std::move(base).error());
  // Has to stay alive and unchanged for the rest of the function, because the scores list keeps
  // pointers to these rows.
  const std::vector<Attestation> rows = read::filter_topology_attestations(filter, std::move(*base));

  using Pair = std::pair<std::string, std::string>;  // (attesting, attested)
  std::map<Pair, common::UtcTime> withdrawn;         // the newest withdrawal: rows come newest first
  std::set<std::string> delegated;
  std::vector<const Attestation*> scores;
  for (const auto& row : rows) {
    if (row.attestation_type == "scores") {
      scores.push_back(&row);
    } else if (is_withdrawal(row.attestation_type)) {
      // try_emplace ignores later rows for the same pair. With withdrawals at 12:00 and 09:00 read
      // in that order, 12:00 is kept; plain assignment would end with 09:00.
      withdrawn.try_emplace(Pair{row.attesting_key_id, row.attested_key_id}, row.asserted_at);
    } else if (row.attestation_type == "delegates_to") {
      delegated.insert(row.attested_key_id);
    }
  }

  // A scorer counts as delegated once any "delegates_to" names it, whoever
  // issued it and whatever the filter kept.
  std::set<std::string> scorers;
  // Collected into a set first, so a scorer with many scores costs one directory listing instead
  // of one for each row.
  for (const auto* row : scores) scorers.insert(row->attesting_key_id);
  for (const auto& scorer : scorers) {
    auto received = co_await directory->list_attestations_for(scorer);
    if (!received) co_return failed<Out>(std::move(received).error());
    for (const auto& row : *received)
      if (row.attestation_type == "delegates_to") delegated.insert(row.attested_key_id);
  }

  // Keyed (scored, scorer, dimension): the edges' own order.
  std::map<std::tuple<std::string, std::string, std::string>, ScoreGroup> groups;
  for (const auto* row : scores) {
    // Scores whose envelope names no dimension share the group with the empty dimension. A new
    // group starts at weight 0.0, so the first row is added by the same line as later ones.
    auto [at, fresh] = groups.try_emplace({row->attested_key_id, row->attesting_key_id,
                                           rules::envelope_dimension(row->attestation_envelope).value_or("")},
                                          ScoreGroup{0.0, row->asserted_at});
    // A row without a weight counts as 1.0: two rows of one group, one with 0.5 and one with none,
    // give an edge weight of 1.5.
    at->second.weight += row->weight.value_or(1.0);
    if (row->asserted_at < at->second.granted_at) at->second.granted_at = row->asserted_at;
  }

  Out topology;
  std::set<std::string> node_keys;
  for (auto& [key, group] : groups) {
    const auto& [scored, scorer, dimension] = key;
    directory::TopologyEdge edge;
    // Matched on the pair alone, so one withdrawal covers every dimension in which this scorer
    // scored this key.
    const auto withdrawal = withdrawn.find(Pair{scorer, scored});
    if (withdrawal != withdrawn.end()) {
      // Skipping here, before node_keys is touched, keeps a key out of the nodes when its only
      // edges were dropped.
      if (!filter.include_revoked) continue;
      edge.edge_type = directory::DelegationKind::adversarial;
      edge.revoked_at = withdrawal->second;
    } else {
      edge.edge_type =
          delegated.contains(scorer) ? directory::DelegationKind::delegated : directory::DelegationKind::direct;
    }
    // The edge runs from the scored key to its scorer, the reverse of the attesting-to-attested
    // direction of the rows.
    edge.from_key = scored;
    edge.to_key = scorer;
    edge.purpose = dimension;
    edge.scope = dimension;
    edge.weight = group.weight;
    edge.granted_at = group.granted_at;
    node_keys.insert(scored);
    node_keys.insert(scorer);
    topology.edges.push_back(std::move(edge));
  }
  // A key the directory does not know still gets a node, with an empty identity type and no
  // reference, so an edge to it has something to point at. A failed lookup, by contrast, fails the
  // whole query.
  for (const auto& key : node_keys) {
    auto found = co_await directory->lookup_public_key(key);
    if (!found) co_return failed<Out>(std::move(found).error());
    if (*found)
      topology.nodes.push_back({(*found)->key_id, (*found)->identity_type, (*found)->identity_ref});
    else
      topology.nodes.push_back({key, "", std::nullopt});
  }
  // Already in order by their keys; a record whose key_id differs from the
  // key it was found under keeps the rule that nodes come sorted.
  std::stable_sort(topology.nodes.begin(), topology.nodes.end(),
                   [](const auto& a, const auto& b) { return a.key_id < b.key_id; });
  co_return topology;
}

namespace {

// The delegation rows of a batch of keys (at most a statement's worth), each
// key's rows newest first. The store's own directory reads the batch in one
// statement, which leaves out rows the walk would skip; any other directory
// answers one listing per key.
common::Task<common::Result<std::vector<Attestation>, FederationError>> delegation_rows(
    std::shared_ptr<FederationDirectory> directory, std::vector<std::string> keys) {
  using Out = std::vector<Attestation>;
  if (auto* store = dynamic_cast<store::federation::StoreDirectory*>(directory.get()))
    co_return co_await store->list_delegations_by(std::move(keys));
  Out rows;
  for (auto& key : keys) {
    // Listings are appended whole, one key after another, which keeps each key's rows in the order
    // the directory gave them.
    auto own = co_await directory->list_attestations_by(std::move(key));
    if (!own) co_return failed<Out>(std::move(own).error());
    rows.insert(rows.end(), std::make_move_iterator(own->begin()), std::make_move_iterator(own->end()));
  }
  co_return rows;
}

}  // namespace

common::Task<common::Result<directory::DelegationGraph, FederationError>> delegates_to_graph(
    std::shared_ptr<FederationDirectory> directory, std::string from_key, std::uint64_t max_depth) {
  using Out = directory::DelegationGraph;
  constexpr std::size_t kBatch = store::federation::StoreDirectory::kMaxKeysPerDelegationRead;
  if (from_key.empty()) co_return failed<Out>(FederationError::InvalidArgument{"from_key must be non-empty"});
  Out graph = Out::for_walk(from_key, max_depth);
  // Taken from the graph and not from the argument, so the walk obeys the same limit that the
  // result reports.
  const std::uint64_t limit = graph.max_depth;

  // Level by level: a key first reached at a level is read at that level
  // whichever key of it reached it, as a one-at-a-time breadth-first queue
  // would read it, so the edges (sorted at the end) are the same.
  std::vector<std::string> level{from_key};
  // The start key counts as visited from the beginning. With a delegating to b and b back to a,
  // both edges are recorded, at depths 1 and 2, but a is not read again and the walk ends.
  std::unordered_set<std::string> visited{from_key};
  for (std::uint64_t depth = 0; depth < limit && !level.empty(); ++depth) {
    std::vector<std::string> next;
    // Splits a level into reads of at most kBatch keys: if kBatch were 100, a level of 250 keys
    // would take reads of 100, 100 and 50.
    for (std::size_t first = 0; first < level.size(); first += kBatch) {
      std::vector<std::string> batch(
          level.begin() + static_cast<std::ptrdiff_t>(first),
          level.begin() + static_cast<std::ptrdiff_t>(std::min(first + kBatch, level.size())));
      auto rows = co_await delegation_rows(directory, batch);
      if (!rows) co_return failed<Out>(std::move(rows).error());
      // The keys are views and the values pointers into *rows, so rows must not change while this
      // map is in use. Appending in read order keeps each key's rows newest first.
      std::unordered_map<std::string_view, std::vector<const Attestation*>> by_key;
      for (const auto& row : *rows) by_key[row.attesting_key_id].push_back(&row);
      // Goes through the batch and not the hash map, whose order is unspecified, so the next level
      // is queued in a repeatable order.
      for (const auto& key : batch) {
        const auto own = by_key.find(key);
        if (own == by_key.end()) continue;
        // The newest withdrawal of each attested key by this key: its rows
        // come newest first.
        std::unordered_map<std::string_view, directory::WithdrawalEntry> withdrawals;
        for (const auto* row : own->second)
          if (is_withdrawal(row->attestation_type))
            withdrawals.try_emplace(
                row->attested_key_id,
                directory::WithdrawalEntry{row->attesting_key_id, row->asserted_at, row->attestation_type});
        for (const auto* row : own->second) {
          if (row->attestation_type != "delegates_to") continue;
          directory::DelegationEdge edge;
          edge.from_key = row->attesting_key_id;
          edge.to_key = row->attested_key_id;
          edge.scope = delegation_scope(row->attestation_envelope);
          edge.granted_at = row->asserted_at;
          edge.evidence_refs = evidence_refs(row->attestation_envelope);
          // A withdrawn delegation still yields an edge and is still followed; withdrawn_by only
          // marks it for the reader of the graph.
          if (auto w = withdrawals.find(row->attested_key_id); w != withdrawals.end()) edge.withdrawn_by = w->second;
          edge.depth = depth + 1;
          // The depth test comes first, so keys found at the last level are neither marked nor
          // queued. With a limit of 2, edges of depth 1 queue their targets and edges of depth 2
          // do not. to_key has to be read here because the next line moves the edge.
          if (depth + 1 < limit && visited.insert(edge.to_key).second) next.push_back(edge.to_key);
          graph.edges.push_back(std::move(edge));
        }
      }
    }
    level = std::move(next);
  }
  // Stability matters for repeated delegations between the same two keys: they compare equal and
  // so stay newest first.
  std::stable_sort(graph.edges.begin(), graph.edges.end(), [](const auto& a, const auto& b) {
    return std::tie(a.depth, a.from_key, a.to_key) < std::tie(b.depth, b.from_key, b.to_key);
  });
  co_return graph;
}

// These use the plain writer, which returns text directly, so unlike the stream_json overloads
// they have no error to report.
std::string records_json(const std::vector<groups::Organization>& rows) { return common::json::to_text(rows); }
std::string records_json(const std::vector<groups::OrgMembership>& rows) { return common::json::to_text(rows); }
std::string records_json(const std::vector<groups::PartnerRecord>& rows) { return common::json::to_text(rows); }
std::string records_json(const std::vector<groups::Family>& rows) { return common::json::to_text(rows); }
std::string records_json(const std::vector<groups::IdentityOccurrence>& rows) { return common::json::to_text(rows); }
std::string record_json(const groups::Family& family) { return common::json::to_text(family); }
std::string record_json(const groups::IdentityOccurrence& occurrence) { return common::json::to_text(occurrence); }

// Text that does not decode as the record comes back as an error in the Result; nothing is looked
// up or stored here.
common::json::Result<groups::Family> family_from_json(std::string_view text) {
  return common::json::from_text<groups::Family>(text);
}

common::json::Result<groups::IdentityOccurrence> occurrence_from_json(std::string_view text) {
  return common::json::from_text<groups::IdentityOccurrence>(text);
}

}  // namespace daskor::engine

VISTREL_FRAME_DELETE_WARNING_ON
