// The sweep's walk over a directory, beneath the engine's own sweep
// (run_pqc_sweep, start_pqc_sweep_on_init in pqc_sweep.hpp), for the
// engine's units and its tests, which walk a directory they filled
// themselves:
//
//   auto report = co_await pqc_sweep(directory, local_signer, 1000);
//   // report.total.scanned == 0: nothing of ours is pending any more
//
// Thread-safety: as pqc_sweep.hpp says of the walk.
#pragma once

#include <cstdint>
#include <memory>

#include "common/task.hpp"
#include "daskor/engine/local_signer.hpp"
#include "daskor/engine/pqc_sweep.hpp"
#include "daskor/store/federation/store_directory.hpp"

namespace daskor::engine {

// One walk over the rows `local` (which holds a post-quantum signer) signed,
// completed with its ML-DSA-65 key; its Ed25519 key checks their classical
// halves. `batch_size` goes to each listing unchanged.
common::Task<PqcSweepReport> pqc_sweep(std::shared_ptr<store::federation::StoreDirectory> directory,
                                       std::shared_ptr<const LocalSigner> local, std::int64_t batch_size);

}  // namespace daskor::engine
