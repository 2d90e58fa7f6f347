// The post-quantum completion sweep: the bulk path for this engine's own
// federation rows that were stored without their ML-DSA-65 half and that the
// completion task of their write never finished (written while the engine
// had no post-quantum key, a failed signing or attach, a process that ended
// between the write and the attach).
//
//   auto report = co_await run_pqc_sweep(cell, 1000);
//   // report->total.scanned == 0: nothing of ours is pending any more
//
// A walk visits keys, attestations and revocations in that order; each pass
// lists at most `batch_size` of the signer's own pending rows, oldest first,
// signs each with cold_path_pqc_sign and attaches them through the
// directory's own-completion attach: the halves were made here over the
// listed bytes, so the attach checks the classical half and the signer's
// registered ML-DSA-65 key but does not verify the new half again, and it
// stamps a row only while the row still holds the bytes it was listed with.
// Halves from anyone else go through the verifying attaches.
// Rows of other keys are never listed, so they neither get this engine's
// signature nor hold a batch back. The walk never fails as a whole: a failed
// listing, signing or attach is logged (target "daskor::ffi::python"),
// counted and left for the next walk. A row another completer finished first
// counts in `scanned` only.
//
// Thread-safety: the walk keeps no state between calls and takes no lock;
// concurrent walks and completion tasks are settled by the attach, which
// completes a row at most once. The report is a plain value.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error_cases.hpp"
#include "common/export.hpp"
#include "common/result.hpp"
#include "common/task.hpp"

namespace daskor::engine {

class EngineCell;

struct PqcSweepCounts {
  std::uint64_t scanned = 0;       // rows the pass listed
  std::uint64_t signed_count = 0;  // rows this walk completed
  std::uint64_t failed = 0;        // rows whose signing or attach failed; still pending
  PqcSweepCounts& operator+=(const PqcSweepCounts& other);
  friend bool operator==(const PqcSweepCounts&, const PqcSweepCounts&) = default;
};

struct PqcSweepReport {
  PqcSweepCounts total;  // the three passes summed
  PqcSweepCounts keys;
  PqcSweepCounts attestations;
  PqcSweepCounts revocations;
  friend bool operator==(const PqcSweepReport&, const PqcSweepReport&) = default;
};

struct PqcSweepErrorCases {
  // The engine holds no local post-quantum key, so it can complete nothing.
  struct NoLocalPqcKey {
    static constexpr std::string_view kind = "pqc_sweep_no_local_pqc_key";
    std::string message() const;
  };
  // A batch size below zero (zero takes nothing).
  struct NegativeBatchSize {
    static constexpr std::string_view kind = "pqc_sweep_negative_batch_size";
    std::int64_t batch_size = 0;
    std::string message() const;
  };
};

class VISTREL_EXPORT PqcSweepError
    : public PqcSweepErrorCases,
      public common::ErrorCases<PqcSweepErrorCases::NoLocalPqcKey, PqcSweepErrorCases::NegativeBatchSize> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

// The engine's own sweep: one walk with the cell's local key. NegativeBatchSize
// for a batch below zero, then NoLocalPqcKey when the cell has no local
// post-quantum signer, both before anything is listed.
VISTREL_EXPORT common::Task<common::Result<PqcSweepReport, PqcSweepError>> run_pqc_sweep(
    std::shared_ptr<EngineCell> cell, std::int64_t batch_size);

// The start-up sweep of a freshly built engine: one detached walk of 1000
// rows a table on the engine's runtime, when `enabled`, the cell holds a
// local post-quantum signer and its backend is PostgreSQL (on SQLite the
// on-demand sweep is the only one). Logs one summary event (info) when the
// walk ends; construction never waits for it. The task holds the directory
// and the signer, not the cell, so it never keeps a closed engine alive.
void start_pqc_sweep_on_init(const EngineCell& cell, bool enabled);

}  // namespace daskor::engine
