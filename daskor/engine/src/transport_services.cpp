#include "daskor/engine/transport_services.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "backend_services.hpp"
#include "daskor/rules/text_bounds.hpp"
#include "daskor/store/blobs/blob_store.hpp"
#include "daskor/store/derived/derived_store.hpp"
#include "daskor/store/derived/detection_events.hpp"
#include "daskor/store/federation/blackhole_rules.hpp"
#include "daskor/store/store.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace daskor::engine {

// The deny-list's rules as a look-up last read them, while the database's
// stamp of them stays as it was then: the send path's check then costs no
// trip to the database's lane. Thread-safety: any thread.
class HeldDenyList {
 public:
  using Rules = std::shared_ptr<const std::vector<directory::BlackholeRecord>>;

  explicit HeldDenyList(const db::KeyRowChanges* changes) : changes_(changes) {}

  // The stamp a reading of the rules is begun at; none: what it reads is
  // not kept.
  std::optional<db::KeyRowStamp> stamp() const noexcept {
    if (changes_ == nullptr) return std::nullopt;
    return changes_->deny_list_stamp();
  }
  // The rules kept, while the stamp is the one they were read at; null
  // otherwise.
  Rules find() const {
    const auto now = stamp();
    if (!now) return nullptr;
    std::lock_guard lock(mutex_);
    if (*now != held_at_) held_.reset();
    return held_;
  }
  // Keeps what a reading begun at `read_at` read, unless the stamp moved
  // since or the list is longer than kHeldDenyListRules.
  void keep(Rules rules, const db::KeyRowStamp& read_at) const {
    if (rules->size() > kHeldDenyListRules) return;
    std::lock_guard lock(mutex_);
    if (stamp() != read_at) return;
    held_ = std::move(rules);
    held_at_ = read_at;
  }

 private:
  const db::KeyRowChanges* const changes_;
  mutable std::mutex mutex_;
  mutable Rules held_;
  mutable db::KeyRowStamp held_at_;
};

struct DenyListService::Parts {
  explicit Parts(store::federation::BlackholeRules given) : rules(std::move(given)), held(rules.row_changes()) {}
  store::federation::BlackholeRules rules;
  HeldDenyList held;
};

struct DetectionEventService::Parts {
  std::shared_ptr<store::DetectionEventSink> sink;
};

struct HeldContentService::Parts {
  store::Store backend;
};

TransportServices transport_services_of(const store::Store& backend) {
  return TransportServices{
      .deny_list = std::make_shared<const DenyListService>(
          std::make_shared<const DenyListService::Parts>(backend.blackhole_rules())),
      .detection_events =
          std::make_shared<const DetectionEventService>(std::make_shared<const DetectionEventService::Parts>(
              DetectionEventService::Parts{backend.derived().detection_event_sink()})),
      .trust = std::make_shared<const TrustScoringService>(),
      .held_content = std::make_shared<const HeldContentService>(
          std::make_shared<const HeldContentService::Parts>(HeldContentService::Parts{backend})),
  };
}

// ---- the deny-list ----------------------------------------------------------

namespace {

// A rule names one mesh identity: a hash of any other length names none, and
// nothing about it is stored or changed.
DenyListResult<void> check_identity_hash(const std::vector<std::uint8_t>& identity_hash) {
  if (identity_hash.size() == kDenyListIdentityHashSize) return {};
  return tl::unexpected(FederationError(FederationError::InvalidArgument{
      fmt::format("identity_hash must be {} bytes, got {}", kDenyListIdentityHashSize, identity_hash.size())}));
}

// The reason is read back by every listing of the deny-list.
DenyListResult<void> check_reason(const std::optional<std::string>& reason) {
  if (!reason) return {};
  if (auto refusal = rules::text_refusal("reason", *reason))
    return tl::unexpected(FederationError(FederationError::TextRefused{std::move(*refusal)}));
  return {};
}

}  // namespace

DenyListTask<std::vector<directory::BlackholeRecord>> DenyListService::blackhole_list() const {
  auto parts = parts_;
  co_return co_await parts->rules.blackhole_list();
}

DenyListTask<void> DenyListService::blackhole_upsert(std::vector<std::uint8_t> identity_hash,
                                                     std::optional<common::UtcTime> until,
                                                     std::optional<std::string> reason) const {
  if (auto checked = check_identity_hash(identity_hash); !checked) co_return checked;
  if (auto checked = check_reason(reason); !checked) co_return checked;
  auto parts = parts_;
  co_return co_await parts->rules.blackhole_upsert(std::move(identity_hash), until, std::move(reason));
}

DenyListTask<void> DenyListService::blackhole_remove(std::vector<std::uint8_t> identity_hash) const {
  if (auto checked = check_identity_hash(identity_hash); !checked) co_return checked;
  auto parts = parts_;
  co_return co_await parts->rules.blackhole_remove(std::move(identity_hash));
}

DenyListTask<void> DenyListService::blackhole_record_hit(std::vector<std::uint8_t> identity_hash) const {
  if (auto checked = check_identity_hash(identity_hash); !checked) co_return checked;
  auto parts = parts_;
  co_return co_await parts->rules.blackhole_record_hit(std::move(identity_hash));
}

DenyListTask<std::uint64_t> DenyListService::blackhole_prune_expired(common::UtcTime now) const {
  auto parts = parts_;
  co_return co_await parts->rules.blackhole_prune_expired(now);
}

DenyListTask<std::optional<directory::BlackholeRecord>> DenyListService::rule_in_force(
    std::vector<std::uint8_t> identity_hash, common::UtcTime now) const {
  auto parts = parts_;
  HeldDenyList::Rules rules = parts->held.find();
  if (!rules) {
    const auto read_at = parts->held.stamp();
    auto read = co_await parts->rules.blackhole_list();
    if (!read) co_return tl::unexpected(std::move(read).error());
    rules = std::make_shared<const std::vector<directory::BlackholeRecord>>(std::move(*read));
    if (read_at) parts->held.keep(rules, *read_at);
  }
  auto first = std::find_if(rules->begin(), rules->end(), [&](const directory::BlackholeRecord& rule) {
    return rule.identity_hash == identity_hash;
  });
  if (first == rules->end()) co_return std::optional<directory::BlackholeRecord>();
  // A rule lasts until its `until`; from that instant on it no longer denies.
  if (first->until && !(now < *first->until)) co_return std::optional<directory::BlackholeRecord>();
  co_return std::optional<directory::BlackholeRecord>(*first);
}

// ---- detection events ---------------------------------------------------------

common::Task<common::Result<void, BackendError>> DetectionEventService::put_wendril_detection_event(
    derived::WendrilDetectionEvent event) const {
  auto parts = parts_;
  co_return co_await parts->sink->put_wendril_detection_event(std::move(event));
}

// ---- trust ----------------------------------------------------------------------

common::Task<TrustJudgement> TrustScoringService::judge(std::string key_id, double threshold,
                                                        std::uint32_t recursion_depth) const {
  TrustJudgement judged;
  if (!scorer_ || !(threshold > 0.0)) co_return judged;
  auto scorer = scorer_;
  auto scored = co_await scorer->score_key(std::move(key_id), recursion_depth);
  if (scored) {
    judged.score = *scored;
  } else if (!scored.error().is<TrustScoringError::KeyNotFound>()) {
    judged.scorer_failure = std::move(scored).error();
  }
  // Equal is admitted; a score that is no finite number says nothing about
  // the sender, so it is refused as the replication gate refuses a NaN.
  judged.admitted = std::isfinite(judged.score) && judged.score >= threshold;
  co_return judged;
}

// ---- held blobs ------------------------------------------------------------------

common::Task<common::Result<std::optional<content::BlobBody>, BlobStorageError>> HeldContentService::get_blob(
    content::Sha256 sha256) const {
  auto parts = parts_;
  co_return co_await store::BlobStore(parts->backend).get_blob(sha256);
}

}  // namespace daskor::engine

VISTREL_FRAME_DELETE_WARNING_ON
