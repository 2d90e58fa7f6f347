#include "daskor/engine/blob_holdings.hpp"

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>
#include <boost/system/system_error.hpp>

#include "blob_writes.hpp"
#include "common/display_text.hpp"
#include "common/encoding.hpp"
#include "common/json_writer.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "common/sleep.hpp"
#include "common/uuid.hpp"
#include "daskor/content/holder_claims.hpp"
#include "daskor/directory/attestation.hpp"
#include "daskor/directory/signed_members.hpp"
#include "daskor/engine/federation_signing.hpp"
#include "daskor/store/blobs/blob_store.hpp"
#include "daskor/store/federation/federation_directory.hpp"
#include "engine_backend.hpp"

template struct common::json::RecordCodec<daskor::engine::EvictActorReport>;

namespace daskor::engine {

VISTREL_FRAME_DELETE_WARNING_OFF

namespace {

constexpr std::string_view kSweeperLogTarget = "daskor::engine";
constexpr std::string_view kEvictLogTarget = "daskor::federation::blobs";
constexpr double kSecondsPerDay = 86400.0;
// How often a waiting sweeper looks for its stop request.
constexpr std::chrono::milliseconds kStopPollInterval{200};
constexpr std::chrono::seconds kShortestSweepInterval{1};
// How long a close waits for a cycle under way before it goes on.
constexpr std::chrono::seconds kLongestStopWait{60};

BlobStorageError backend(std::string detail) { return BlobStorageError::Backend{std::move(detail)}; }

std::string random_uuid_text() {
  common::Uuid id;
  randombytes_buf(id.bytes.data(), id.bytes.size());
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
  return common::to_string(id);
}

std::string hex_prefix(const content::Sha256& sha) { return common::hex_encode(sha).substr(0, 16); }

// Refuses a claim or withdrawal in the name of a key other than the local one.
BlobResult<void> require_local(const EngineCell& cell, const std::string& key_id) {
  if (auto local = require_local_key(cell, key_id); !local)
    return refused<void>(
        BlobStorageError::InvalidArgument{fmt::format("attesting_key_id: {}", local.error().message())});
  return {};
}

// Signs and stores the withdrawal of the claim `held`; the failure text is
// the step's: "withdraws sign: {}", "withdraws put_attestation: {}".
common::Task<BlobResult<void>> emit_withdraws(const std::shared_ptr<EngineCell>& cell,
                                              const directory::Attestation& held, common::UtcTime now) {
  if (!cell->local_signer())
    co_return refused<void>(backend(fmt::format(
        "withdraws sign: {}", FederationSigningError(FederationSigningError::NoLocalSigner{}).message())));
  const std::string& local_key = cell->local_signer()->key_id();
  directory::Attestation w;
  w.attestation_id = random_uuid_text();
  w.attesting_key_id = local_key;
  w.attested_key_id = local_key;
  w.attestation_type = std::string(content::kWithdrawsType);
  w.asserted_at = now;
  w.scrub_key_id = local_key;
  w.scrub_timestamp = now;
  // The withdrawal's envelope names what it says, as every record this
  // engine signs does (the bare envelope names none of its members, so the
  // naming meets no other value).
  const auto bare = content::withdraw_envelope(held.attestation_id, held.attestation_type);
  w.attestation_envelope = directory::envelope_naming_members(w, bare).value_or(bare);
  auto signature = sign_with_local_key(*cell, w.attestation_envelope, PqcHalf::when_configured);
  if (!signature) co_return refused<void>(backend(fmt::format("withdraws sign: {}", signature.error().message())));
  w.original_content_hash = signature->original_content_hash;
  w.scrub_signature_classical = signature->scrub_signature_classical;
  w.scrub_signature_pqc = signature->scrub_signature_pqc;
  w.scrub_key_id = signature->scrub_key_id;
  w.scrub_timestamp = now;
  if (w.scrub_signature_pqc) w.pqc_completed_at = now;
  auto stored = co_await cell->directory().put_attestation(std::move(w));
  if (!stored) co_return refused<void>(backend(fmt::format("withdraws put_attestation: {}", stored.error().message())));
  co_return BlobResult<void>{};
}

void log_failed_withdraws(std::string_view target, std::string_view message, const BlobStorageError& error,
                          const content::Sha256& sha, const std::string* actor) {
  if (actor)
    VLOG_WARN(target, {{"error", error.message()}, {"actor", *actor}, {"sha256_prefix", hex_prefix(sha)}}, "{}",
              message);
  else
    VLOG_WARN(target, {{"error", error.message()}, {"sha256_prefix", hex_prefix(sha)}}, "{}", message);
}

// The local key's claims by the address they name; of several claims on one
// blob the latest asserted (the first listed on a tie).
std::map<content::Sha256, directory::Attestation> claims_by_blob(std::vector<directory::Attestation> listed) {
  std::map<content::Sha256, directory::Attestation> claims;
  for (directory::Attestation& a : listed) {
    if (!content::is_holds_bytes_type(a.attestation_type)) continue;
    auto sha = content::claimed_blob(a.attestation_envelope);
    if (!sha) continue;
    auto it = claims.find(*sha);
    if (it == claims.end())
      claims.emplace(*sha, std::move(a));
    else if (a.asserted_at > it->second.asserted_at)
      it->second = std::move(a);
  }
  return claims;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The running loop's side of the sweeper slot.
struct SweeperLoopState {
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> replaced{false};  // a restart stopped it: nobody waits for it
  std::mutex mutex;
  std::condition_variable ended_cv;
  bool ended = false;

  void end() {
    std::lock_guard lock(mutex);
    ended = true;
    ended_cv.notify_all();
  }
  // Bounded: a loop its runtime abandoned at shutdown never ends, and a
  // close must not hang on it.
  void wait_ended() {
    std::unique_lock lock(mutex);
    ended_cv.wait_for(lock, kLongestStopWait, [&] { return ended; });
  }
};

// Marks the loop ended however its coroutine goes away (its end, a fault,
// or the runtime dropping it at shutdown).
struct EndsLoop {
  std::shared_ptr<SweeperLoopState> state;
  ~EndsLoop() { state->end(); }
};

// Waits one interval; false when a stop was requested meanwhile (or the
// runtime is going away).
common::Task<bool> wait_interval(const SweeperLoopState& state, std::chrono::milliseconds interval) {
  auto left = interval;
  while (left.count() > 0) {
    if (state.stop_requested.load()) co_return false;
    const auto step = std::min(left, kStopPollInterval);
    try {
      co_await common::sleep_for(step);
    } catch (const boost::system::system_error&) {
      co_return false;
    }
    left -= step;
  }
  co_return !state.stop_requested.load();
}

void log_cycle(const SweepReport& r) {
  if (r.rows_evicted == 0 && r.withdraws_emitted == 0 && r.bytes_before == r.bytes_after) return;
  const std::uint64_t freed = r.bytes_before > r.bytes_after ? r.bytes_before - r.bytes_after : 0;
  VLOG_INFO(kSweeperLogTarget,
            {{"rows_evicted", r.rows_evicted},
             {"bytes_freed", freed},
             {"withdraws_emitted", r.withdraws_emitted},
             {"withdraws_failed", r.withdraws_failed}},
            "daskor v3.4.0 sweeper cycle");
}

common::Task<void> run_eviction_sweeper(std::weak_ptr<EngineCell> weak_cell, EvictionSweeper settings,
                                        std::shared_ptr<SweeperLoopState> state) {
  EndsLoop ends{state};
  const auto interval = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::max<std::chrono::nanoseconds>(settings.sweep_interval, kShortestSweepInterval));
  while (co_await wait_interval(*state, interval)) {
    std::shared_ptr<EngineCell> cell = weak_cell.lock();
    if (!cell || cell->closed()) break;
    auto report = co_await sweep_evictions(cell, settings);
    cell.reset();
    if (report)
      log_cycle(*report);
    else
      VLOG_WARN(kSweeperLogTarget, {{"error", report.error().message()}}, "daskor v3.4.0 sweeper cycle failed");
  }
  VLOG_INFO(kSweeperLogTarget, "daskor v3.4.0 sweeper: shutdown signal received");
}

struct MatcherSlot {
  std::shared_mutex mutex;  // held only while the slot is read or replaced
  std::shared_ptr<PerceptualHashMatcher> matcher;
};

MatcherSlot& matcher_slot() {
  static MatcherSlot slot;
  return slot;
}

std::shared_ptr<PerceptualHashMatcher> installed_matcher() {
  MatcherSlot& slot = matcher_slot();
  std::shared_lock lock(slot.mutex);
  return slot.matcher;
}

void log_alert_only_hit(const PerceptualHashMatcher::Hit& hit, const std::string& prefix) {
  VLOG_WARN(kEvictLogTarget,
            {{"database", fmt::format("HashDatabaseId({})", common::debug_quoted(hit.database))},
             {"score", hit.score},
             {"threshold", hit.threshold},
             {"sha256_prefix", prefix}},
            "daskor v3.6.0 perceptual_hash matcher hit (alert-only)");
}

void log_fail_open(const std::string& reason, const std::string& prefix) {
  VLOG_WARN(kEvictLogTarget, {{"detail", reason}, {"sha256_prefix", prefix}},
            "daskor v3.6.0 perceptual_hash matcher unreachable (fail-open)");
}

// The loop each cell runs now, so that a restart can tell the old loop's
// stop not to wait: a restart never waits for the loop it replaces, a close
// waits for a cycle under way.
struct SweeperRegistry {
  std::mutex mutex;
  std::map<const EngineCell*, std::weak_ptr<SweeperLoopState>> loops;
};

SweeperRegistry& sweeper_registry() {
  static SweeperRegistry registry;
  return registry;
}

void replace_registered_loop(const EngineCell* cell, const std::shared_ptr<SweeperLoopState>& state) {
  SweeperRegistry& registry = sweeper_registry();
  std::lock_guard lock(registry.mutex);
  std::erase_if(registry.loops, [](const auto& entry) { return entry.second.expired(); });
  if (auto it = registry.loops.find(cell); it != registry.loops.end())
    if (auto previous = it->second.lock()) previous->replaced.store(true);
  if (state)
    registry.loops[cell] = state;
  else
    registry.loops.erase(cell);
}
}  // namespace

std::uint64_t eviction_watermark(std::uint64_t budget, double utilization) {
  const double product = static_cast<double>(budget) * utilization;
  if (!(product > 0.0)) return 0;
  if (product >= static_cast<double>(budget)) return budget;
  return static_cast<std::uint64_t>(product);
}

void rank_for_eviction(std::vector<content::EvictionCandidate>& candidates, common::UtcTime now,
                       double half_life_days) {
  const double half_life = half_life_days > 0.0 ? half_life_days : std::numeric_limits<double>::epsilon();
  auto score = [&](const content::EvictionCandidate& c) {
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - c.last_accessed_at).count();
    const double weight = age <= 0 ? 1.0 : std::exp2(-static_cast<double>(age) / (half_life * kSecondsPerDay));
    return (static_cast<double>(c.access_count) + 1.0) * weight;
  };
  std::vector<std::pair<double, content::EvictionCandidate>> scored;
  scored.reserve(candidates.size());
  for (const auto& c : candidates) scored.emplace_back(score(c), c);
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < scored.size(); ++i) candidates[i] = scored[i].second;
}

void set_perceptual_hash_matcher(std::shared_ptr<PerceptualHashMatcher> matcher) {
  MatcherSlot& slot = matcher_slot();
  std::unique_lock lock(slot.mutex);
  slot.matcher = std::move(matcher);
}

common::Task<BlobResult<void>> screen_blob(content::Sha256 sha256, const content::DecodedBody& body) {
  const auto* bytes = std::get_if<content::InlineBytes>(&body);
  auto matcher = installed_matcher();
  if (bytes == nullptr || !matcher) co_return BlobResult<void>{};
  const std::string prefix = hex_prefix(sha256);
  auto verdict = co_await matcher->check(sha256, *bytes);
  if (verdict) {
    if (!*verdict) co_return BlobResult<void>{};
    const PerceptualHashMatcher::Hit& hit = **verdict;
    if (!matcher->alert_only())
      co_return refused<void>(BlobStorageError::KnownBadHash{HashDatabaseId{hit.database}, hit.score, hit.threshold});
    log_alert_only_hit(hit, prefix);
    co_return BlobResult<void>{};
  }
  const PerceptualHashMatcher::Failure& failure = verdict.error();
  if (!failure.unreachable)
    co_return refused<void>(
        BlobStorageError::InvalidArgument{fmt::format("perceptual_hash matcher rejected body: {}", failure.reason)});
  if (!matcher->fail_open())
    co_return refused<void>(
        backend(fmt::format("perceptual_hash matcher unreachable (fail-closed): {}", failure.reason)));
  log_fail_open(failure.reason, prefix);
  co_return BlobResult<void>{};
}

common::Task<BlobResult<void>> put_blob_signing(std::shared_ptr<EngineCell> cell, content::DecodedPutBlobSigning args) {
  if (args.attesting_key_id.empty())
    co_return refused<void>(BlobStorageError::InvalidArgument{"attesting_key_id is empty"});
  if (auto local = require_local(*cell, args.attesting_key_id); !local) co_return local;
  if (auto screened = co_await screen_blob(args.blob.sha256, args.blob.body); !screened) co_return screened;

  HolderClaim claim;
  claim.attesting_key_id = args.attesting_key_id;
  claim.attestation_id = common::to_string(args.attestation_id);
  claim.scrub_key_id = args.attesting_key_id;
  claim.scrub_timestamp = args.now;
  claim.envelope = holder_claim_envelope(args.blob.sha256, claim);
  auto signature = sign_with_local_key(*cell, *claim.envelope, PqcHalf::later);
  if (!signature)
    co_return refused<void>(
        BlobStorageError::AttestationEmissionFailed{fmt::format("signer.sign: {}", signature.error().message())});
  claim.original_content_hash_hex = signature->original_content_hash;
  claim.scrub_signature_classical = signature->scrub_signature_classical;
  claim.scrub_key_id = signature->scrub_key_id;
  const std::string attestation_id = claim.attestation_id;
  const std::string classical = claim.scrub_signature_classical;
  const std::string scrub_key_id = claim.scrub_key_id;
  const common::json::Value envelope = *claim.envelope;

  auto stored = co_await put_claimed_blob(cell, std::move(args.blob), std::move(claim), true);
  if (!stored) co_return stored;
  if (auto job = prepare_completion_job(*cell, FederationRowKind::attestation, attestation_id, envelope, classical,
                                        scrub_key_id))
    start_pqc_completion(cell, std::move(*job));
  co_return BlobResult<void>{};
}

common::Task<BlobResult<EvictActorReport>> evict_actor(std::shared_ptr<EngineCell> cell, std::string attesting_key_id,
                                                       common::UtcTime now) {
  if (auto local = require_local(*cell, attesting_key_id); !local)
    co_return refused<EvictActorReport>(std::move(local).error());
  auto listed = co_await cell->backend().directory()->list_attestations_by(attesting_key_id);
  if (!listed)
    co_return refused<EvictActorReport>(
        backend(fmt::format("evict_actor: list_attestations_by failed: {}", listed.error().message())));
  store::BlobStore blobs(cell->backend());
  EvictActorReport report;
  for (const directory::Attestation& held : *listed) {
    if (!content::is_holds_bytes_type(held.attestation_type)) continue;
    auto sha = content::claimed_blob(held.attestation_envelope);
    if (!sha) continue;
    auto withdrawn = co_await emit_withdraws(cell, held, now);
    auto deleted = co_await blobs.delete_blob(*sha);
    if (!deleted) co_return refused<EvictActorReport>(std::move(deleted).error());
    if (*deleted) ++report.blobs_evicted;
    if (withdrawn) {
      ++report.withdraws_emitted;
    } else {
      ++report.withdraws_failed;
      log_failed_withdraws(kEvictLogTarget, "daskor v3.5.0 evict_actor: withdraws emission failed", withdrawn.error(),
                           *sha, &attesting_key_id);
    }
  }
  co_return report;
}

common::Task<BlobResult<SweepReport>> sweep_evictions(std::shared_ptr<EngineCell> cell, EvictionSweeper settings) {
  SweepReport report;
  if (!settings.budget_active()) co_return report;
  store::BlobStore blobs(cell->backend());
  auto before = co_await blobs.stored_bytes();
  if (!before) co_return refused<SweepReport>(std::move(before).error());
  report.bytes_before = report.bytes_after = *before;
  const std::uint64_t watermark = eviction_watermark(settings.storage_budget_bytes, settings.steady_state_utilization);
  if (*before <= watermark) co_return report;
  const std::uint64_t target = *before - watermark;

  auto candidates = co_await blobs.eviction_candidates(kEvictionCandidateLimit);
  if (!candidates) co_return refused<SweepReport>(std::move(candidates).error());
  rank_for_eviction(*candidates, common::utc_now(), settings.half_life_days);

  // Without a local key this engine signs no claims, so it has none to take back.
  std::map<content::Sha256, directory::Attestation> claims;
  if (const auto& local = cell->local_signer()) {
    auto listed = co_await cell->backend().directory()->list_attestations_by(local->key_id());
    if (!listed)
      co_return refused<SweepReport>(
          backend(fmt::format("sweeper: list_attestations_by failed: {}", listed.error().message())));
    claims = claims_by_blob(std::move(*listed));
  }

  std::uint64_t freed = 0;
  for (const content::EvictionCandidate& c : *candidates) {
    if (freed >= target) break;
    std::optional<BlobResult<void>> withdrawn;
    if (auto claim = claims.find(c.sha256); claim != claims.end())
      withdrawn = co_await emit_withdraws(cell, claim->second, common::utc_now());
    auto deleted = co_await blobs.delete_blob(c.sha256);
    if (!deleted) co_return refused<SweepReport>(std::move(deleted).error());
    if (*deleted) {
      ++report.rows_evicted;
      freed = saturating_add(freed, c.size_bytes);
    }
    if (!withdrawn) continue;
    if (*withdrawn) {
      ++report.withdraws_emitted;
    } else {
      ++report.withdraws_failed;
      log_failed_withdraws(kSweeperLogTarget, "daskor v3.4.0 sweeper: withdraws emission failed", withdrawn->error(),
                           c.sha256, nullptr);
    }
  }
  auto after = co_await blobs.stored_bytes();
  if (!after) co_return refused<SweepReport>(std::move(after).error());
  report.bytes_after = *after;
  co_return report;
}

void set_storage_budget(const std::shared_ptr<EngineCell>& cell, std::uint64_t budget) {
  cell->update_replication([budget](ReplicationConfig& c) { c.eviction.storage_budget_bytes = budget; });
  start_eviction_sweeper(cell);
}

common::Task<BlobResult<SweepReport>> sweep_evictions_now(std::shared_ptr<EngineCell> cell) {
  const EvictionSweeper settings = cell->replication().eviction;
  co_return co_await sweep_evictions(std::move(cell), settings);
}

std::string EvictionTimeErrorCases::Unparsable::message() const {
  return fmt::format("evict_actor now_iso parse: {}", reason);
}

std::string EvictionTimeError::message() const { return common::case_message(*this); }

tl::expected<common::UtcTime, EvictionTimeError> parse_eviction_time(std::string_view now_iso) {
  auto now = common::parse_rfc3339_utc(now_iso);
  if (!now) return tl::unexpected(EvictionTimeError::Unparsable{fmt::format("{}", now.error())});
  return *now;
}

std::string key_list_json(const std::vector<std::string>& keys) {
  std::string out;
  common::json::Writer w(out);
  w.begin_array();
  for (const auto& key : keys) w.string(key);
  w.end_array();
  return out;
}

std::string hash_list_json(const std::vector<content::Sha256>& hashes) {
  std::vector<std::string> hex;
  hex.reserve(hashes.size());
  for (const content::Sha256& sha : hashes) hex.push_back(common::hex_encode(sha));
  return key_list_json(hex);
}

void start_eviction_sweeper(const std::shared_ptr<EngineCell>& cell) {
  const EvictionSweeper settings = cell->replication().eviction;
  if (!settings.budget_active()) {
    replace_registered_loop(cell.get(), nullptr);
    cell->sweeper().stop();
    return;
  }
  auto state = std::make_shared<SweeperLoopState>();
  auto loop = run_eviction_sweeper(cell, settings, state);
  replace_registered_loop(cell.get(), state);
  // Installed before the spawn, so that a close racing the start finds it.
  // Its stop waits for the loop unless a restart replaced it or the caller
  // is a thread of the runtime the loop needs.
  std::weak_ptr<common::Runtime> runtime = cell->runtime();
  cell->sweeper().install([state, runtime] {
    state->stop_requested.store(true);
    if (state->replaced.load()) return;
    auto rt = runtime.lock();
    if (rt && rt->accepting() && !rt->on_runtime_thread()) state->wait_ended();
  });
  if (!cell->runtime()->spawn(std::move(loop), {"eviction sweeper", common::AtShutdown::cancel})) state->end();
}

VISTREL_FRAME_DELETE_WARNING_ON

}  // namespace daskor::engine
