// The engine's side of the blob store: writing a blob with a holder claim
// that this engine signs, taking claims back when their bytes go (for one
// actor, or to keep the store inside its byte budget), and the background
// sweeper that does the latter on a cadence.
//
//   co_await put_blob_signing(cell, decoded);              // claim signed by the local key
//   auto report = co_await evict_actor(cell, key, now);    // EvictActorReport
//   auto swept = co_await sweep_evictions(cell, cell->replication().eviction);
//   start_eviction_sweeper(cell);                          // after a budget change
//
// Every claim and withdrawal this engine signs is signed by its local key
// (federation_signing.hpp); a claim or withdrawal in another key's name is
// refused (InvalidArgument), since this engine cannot sign for that key.
// A withdrawal references the claim it takes back by the claim's id; a
// claim is found by the address its envelope names, never by its type,
// whose 8 hex digits other blobs share.
//
// An inline body is screened by the process's perceptual-hash matcher, when
// a deployment installs one, before this engine signs a claim for it.
//
// Failures are BlobStorageError values. Thread-safety: free functions,
// safe from any thread; the sweeper's start and stop go through the cell's
// sweeper slot, the matcher's slot has a lock of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "common/error_cases.hpp"
#include "common/export.hpp"
#include "common/record.hpp"
#include "common/task.hpp"
#include "common/time.hpp"
#include "daskor/content/blob_reads.hpp"
#include "daskor/content/upload.hpp"
#include "daskor/engine/engine_cell.hpp"

namespace daskor::engine {

using content::BlobResult;

struct EvictActorReport {
  std::uint64_t blobs_evicted = 0;
  std::uint64_t withdraws_emitted = 0;
  std::uint64_t withdraws_failed = 0;
  friend bool operator==(const EvictActorReport&, const EvictActorReport&) = default;

  static const auto& json_record() {
    using namespace common::json;
    using R = EvictActorReport;
    static const auto r =
        record<R>("EvictActorReport", field("blobs_evicted", &R::blobs_evicted),
                  field("withdraws_emitted", &R::withdraws_emitted), field("withdraws_failed", &R::withdraws_failed));
    return r;
  }
};

// One eviction cycle's counts.
struct SweepReport {
  std::uint64_t bytes_before = 0;
  std::uint64_t bytes_after = 0;
  std::uint64_t rows_evicted = 0;
  std::uint64_t withdraws_emitted = 0;
  std::uint64_t withdraws_failed = 0;
  friend bool operator==(const SweepReport&, const SweepReport&) = default;
};

// Screens inline bodies for known-bad content.
class PerceptualHashMatcher {
 public:
  struct Hit {
    std::string database;
    double score = 0;
    double threshold = 0;
  };
  struct Failure {
    bool unreachable = false;  // false: the matcher rejected the body itself
    std::string reason;
  };
  virtual ~PerceptualHashMatcher() = default;
  virtual common::Task<common::Result<std::optional<Hit>, Failure>> check(const content::Sha256& sha256,
                                                                          std::span<const std::uint8_t> body) = 0;
  // Whether a hit only raises an alert (the write goes on); else it refuses.
  virtual bool alert_only() const = 0;
  // Whether a write goes on when the matcher cannot be reached.
  virtual bool fail_open() const = 0;
};

// Installs (or, with null, removes) the process's matcher.
void set_perceptual_hash_matcher(std::shared_ptr<PerceptualHashMatcher> matcher);

// The installed matcher's verdict on an inline body (external bodies and no
// matcher pass): KnownBadHash for a refusing hit, InvalidArgument
// "perceptual_hash matcher rejected body: {}", Backend "perceptual_hash
// matcher unreachable (fail-closed): {}". An alert-only hit and a fail-open
// miss log a warning (target "daskor::federation::blobs") and pass.
common::Task<BlobResult<void>> screen_blob(content::Sha256 sha256, const content::DecodedBody& body);

// Rows one cycle reads at most.
inline constexpr std::int64_t kEvictionCandidateLimit = 1000;

// The bytes the store may hold before a cycle evicts: budget x utilization,
// truncated; 0 for a non-positive or NaN product, the budget when above it.
std::uint64_t eviction_watermark(std::uint64_t budget, double utilization);

// Orders candidates for eviction, first to go first: by (access_count + 1) x
// 2^(-age / half-life), age in whole seconds since the last read (a future
// read counts as now); ties keep their order. A half-life of 0 or less is
// taken as the smallest positive one.
void rank_for_eviction(std::vector<content::EvictionCandidate>& candidates, common::UtcTime now, double half_life_days);

// Stores `blob` with a holds_bytes claim by `attesting_key_id`, which must
// be the local key: the installed matcher screens an inline body first, the
// local key signs the claim's envelope, and the claim's post-quantum half is
// completed after the write. Refusals as ops::put_blob (among them
// InvalidArgument "holds_bytes attestation: ..." for a claim its key may
// not sign at `now`, which no withdrawal dated alike could follow), and
// InvalidArgument "attesting_key_id is empty" / "attesting_key_id: {}" with
// the refusal of require_local_key.
VISTREL_EXPORT common::Task<BlobResult<void>> put_blob_signing(std::shared_ptr<EngineCell> cell,
                                                               content::DecodedPutBlobSigning args);

// Withdraws every holds_bytes claim of `attesting_key_id` (the local key)
// and deletes the rows of the blobs they name. A claim whose envelope names
// no address is passed over; a withdrawal that cannot be signed or stored is
// counted in withdraws_failed and logged, and the blob goes all the same.
// Backend "evict_actor: list_attestations_by failed: {}", or the delete's
// failure, ends the call; what was done before stays.
VISTREL_EXPORT common::Task<BlobResult<EvictActorReport>> evict_actor(std::shared_ptr<EngineCell> cell,
                                                                      std::string attesting_key_id,
                                                                      common::UtcTime now);

// One cycle: nothing while the budget is inactive or the stored bytes are
// within the watermark; otherwise the lowest-ranked of up to 1000 rows are
// deleted until the bytes freed reach the excess, each after the withdrawal
// of the local key's claim on it (when there is one).
common::Task<BlobResult<SweepReport>> sweep_evictions(std::shared_ptr<EngineCell> cell, EvictionSweeper settings);

// Replaces the budget in the cell's settings (the rest copied) and restarts
// the sweeper for it (start_eviction_sweeper).
VISTREL_EXPORT void set_storage_budget(const std::shared_ptr<EngineCell>& cell, std::uint64_t budget);

// One cycle with the cell's settings of now.
VISTREL_EXPORT common::Task<BlobResult<SweepReport>> sweep_evictions_now(std::shared_ptr<EngineCell> cell);

// Why an actor eviction's time stamp was refused: it is no RFC 3339 time.
struct EvictionTimeErrorCases {
  struct Unparsable {
    static constexpr std::string_view kind = "eviction_time_unparsable";
    std::string reason;           // the time parser's
    std::string message() const;  // "evict_actor now_iso parse: {}"
  };
};

class VISTREL_EXPORT EvictionTimeError : public EvictionTimeErrorCases,
                                         public common::ErrorCases<EvictionTimeErrorCases::Unparsable> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

// The time stamp of an actor eviction's withdrawals: RFC 3339 with any
// offset, held in UTC.
VISTREL_EXPORT tl::expected<common::UtcTime, EvictionTimeError> parse_eviction_time(std::string_view now_iso);

// Compact JSON arrays of key ids and of hashes (64 lower-case hex digits).
VISTREL_EXPORT std::string key_list_json(const std::vector<std::string>& keys);
VISTREL_EXPORT std::string hash_list_json(const std::vector<content::Sha256>& hashes);

// Replaces the running sweeper (the old one finishes its cycle and ends) by
// one for the cell's current settings, or none while the budget is inactive.
// The loop runs a cycle one interval (at least 1 s) after it starts and
// after each cycle, logs what each did, and ends when stopped through the
// cell's sweeper slot or when the cell is gone.
void start_eviction_sweeper(const std::shared_ptr<EngineCell>& cell);

}  // namespace daskor::engine

extern template struct VISTREL_EXPORT common::json::RecordCodec<daskor::engine::EvictActorReport>;
