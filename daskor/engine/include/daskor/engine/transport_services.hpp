// The engine's doors for what the transport keeps besides the outbound queue
// (outbound_service.hpp): the mesh deny-list, the transport's detection
// events, the trust judgement of its inbound short-circuit and the held
// blobs it answers content fetches from. The Wendril object, the mesh
// transport, the transport's host and the engine's own operations reach them
// only through these services, so a rule added here holds for all of them.
//
//   const TransportServices& services = cell->transport_services();   // built once by the cell
//   auto rule = co_await services.deny_list->rule_in_force(identity_hash, common::utc_now());
//   co_await services.detection_events->put_wendril_detection_event(event);
//   TrustJudgement judged = co_await services.trust->judge("peer-a", 0.5, 3);
//   auto body = co_await services.held_content->get_blob(sha256);        // counts an access
//
// Deny-list failures are FederationError values (InvalidArgument
// "identity_hash must be 16 bytes, got {}" before anything runs; Backend with
// the operation and its cause); detection events fail with BackendError,
// blob reads with BlobStorageError, as the rows' own operations answer them.
//
// Ownership: each service shares the engine database's lane with the
// backend; a copy shares everything, and the cell's teardown closes the lane
// under every copy. The trust service shares the scorer it was given.
// Thread-safety: immutable handles; any number of operations may run at once
// from any thread and task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/export.hpp"
#include "common/result.hpp"
#include "common/task.hpp"
#include "common/time.hpp"
#include "daskor/content/blob_body.hpp"
#include "daskor/derived/detection.hpp"
#include "daskor/directory/key_graph.hpp"
#include "daskor/directory/trust_scoring.hpp"
#include "daskor/errors.hpp"

namespace daskor::engine {

template <class T>
using DenyListResult = common::Result<T, FederationError>;
template <class T>
using DenyListTask = common::Task<DenyListResult<T>>;

// The length of the mesh identity hash a rule is keyed by.
inline constexpr std::size_t kDenyListIdentityHashSize = 16;
// The most rules DenyListService::rule_in_force keeps between look-ups.
inline constexpr std::size_t kHeldDenyListRules = 4096;

// The identity deny-list of the mesh transport: one rule per mesh identity
// hash, with an optional expiry, a reason and a count of the refusals it
// caused. The service judges what names a rule and what a reason may hold
// before the store's statements run: an identity hash of another length
// than kDenyListIdentityHashSize is InvalidArgument "identity_hash must be
// 16 bytes, got {}" (upsert, remove, record_hit), a reason that is not
// UTF-8, holds a NUL or exceeds free text's bound is TextRefused (upsert).
class DenyListService {
 public:
  // Every rule, oldest added_at first; expired rules that no prune has
  // deleted yet are listed.
  DenyListTask<std::vector<directory::BlackholeRecord>> blackhole_list() const;
  // Adds the identity's rule or revises it (until and reason replaced, hits
  // and added_at kept); no `until` denies for good.
  DenyListTask<void> blackhole_upsert(std::vector<std::uint8_t> identity_hash, std::optional<common::UtcTime> until,
                                      std::optional<std::string> reason) const;
  // Both succeed and change nothing for an identity without a rule.
  DenyListTask<void> blackhole_remove(std::vector<std::uint8_t> identity_hash) const;
  DenyListTask<void> blackhole_record_hit(std::vector<std::uint8_t> identity_hash) const;
  // Deletes the rules whose until lies before `now`; the number deleted.
  DenyListTask<std::uint64_t> blackhole_prune_expired(common::UtcTime now) const;
  // The rule that denies `identity_hash` at `now`, if any: the identity's
  // first rule in listing order decides, and one whose until is not after
  // `now` no longer denies. Counts no hit: the caller counts the refusal it
  // makes (blackhole_record_hit). The transport asks on every send and
  // every link a peer identifies on, so the rules are kept as last read
  // (at most kHeldDenyListRules of them; a longer list is read at each
  // look-up) while the database's stamp of them stays (db::KeyRowChanges::
  // deny_list_stamp): a rule this engine writes counts from the next
  // look-up, one another engine or connection writes as soon as the stamp
  // tells of it (on PostgreSQL, its notification: normally within
  // milliseconds). The rule's `hits` are as they were read: a hit counted
  // elsewhere changes no verdict and is not read again for it.
  DenyListTask<std::optional<directory::BlackholeRecord>> rule_in_force(std::vector<std::uint8_t> identity_hash,
                                                                        common::UtcTime now) const;

  struct Parts;
  explicit DenyListService(std::shared_ptr<const Parts> parts) : parts_(std::move(parts)) {}

 private:
  std::shared_ptr<const Parts> parts_;
};

// The transport's verdicts about peers, stored as given (no signature is
// verified, no hash computed); a second put of one detection_id with the
// same daskor_row_hash is success without a write, with another a Conflict.
class DetectionEventService {
 public:
  VISTREL_EXPORT common::Task<common::Result<void, BackendError>> put_wendril_detection_event(
      derived::WendrilDetectionEvent event) const;

  struct Parts;
  explicit DetectionEventService(std::shared_ptr<const Parts> parts) : parts_(std::move(parts)) {}

 private:
  std::shared_ptr<const Parts> parts_;
};

// What the trust judgement found.
struct TrustJudgement {
  bool admitted = true;
  // The score compared with the threshold: 0.0 for a key the scorer does not
  // know or when the scorer failed; 0.0 too when no scorer was asked.
  double score = 0.0;
  // A scorer failure other than an unknown key, for the caller to report.
  std::optional<TrustScoringError> scorer_failure;
};

// The trust judgement of the transport's inbound short-circuit, over the
// scorer the engine installed (the cell's own service has none: everyone is
// admitted).
class TrustScoringService {
 public:
  TrustScoringService() = default;
  explicit TrustScoringService(std::shared_ptr<directory::TrustScoring> scorer) : scorer_(std::move(scorer)) {}

  bool has_scorer() const noexcept { return scorer_ != nullptr; }
  // Admits without asking when there is no scorer or the threshold is not
  // above 0; otherwise admits a finite score at or above the threshold (a
  // NaN or infinite one is refused), a key the scorer does not know or a
  // failed scorer scoring 0.0.
  common::Task<TrustJudgement> judge(std::string key_id, double threshold, std::uint32_t recursion_depth) const;

 private:
  std::shared_ptr<directory::TrustScoring> scorer_;
};

// The blobs this engine holds, for the transport's answers to content
// fetches.
class HeldContentService {
 public:
  // The body, or none for a blob not stored here; counts an access.
  VISTREL_EXPORT common::Task<common::Result<std::optional<content::BlobBody>, BlobStorageError>> get_blob(
      content::Sha256 sha256) const;

  struct Parts;
  explicit HeldContentService(std::shared_ptr<const Parts> parts) : parts_(std::move(parts)) {}

 private:
  std::shared_ptr<const Parts> parts_;
};

// The services a transport over this engine takes, each shared.
struct TransportServices {
  std::shared_ptr<const DenyListService> deny_list;
  std::shared_ptr<const DetectionEventService> detection_events;
  std::shared_ptr<const TrustScoringService> trust;
  std::shared_ptr<const HeldContentService> held_content;
};

}  // namespace daskor::engine
