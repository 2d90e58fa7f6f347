// The engine's at-rest content keys, on whichever backend it opened: the
// content master key (wrapped under the key file the engine was configured
// with, content_key_file.hpp) and the content key pair sealed under it. The
// statements and stored forms are daskor/store/content_keys/content_keys.hpp's.
//
//   auto master = co_await load_or_init_content_master(cell);
//   if (!master) return master.error();                   // BlobStorageError::Backend
//   auto publics = co_await load_or_init_content_kem_identity(cell, *master);
//
// Each call loads (or, the first time, creates) the key file, then runs the
// backend's load-or-initialise; the first writer of each row wins and every
// caller, in any process sharing the database, gets the stored values.
// A key file that cannot be read or made fails with its own text
// ("content key file {}: {}") as a BlobStorageError::Backend.
//
// Thread-safety: any thread; the cell must outlive the tasks.
#pragma once

#include "common/task.hpp"
#include "daskor/engine/engine_cell.hpp"
#include "daskor/store/content_keys/content_keys.hpp"

namespace daskor::engine {

common::Task<store::ContentKeyResult<store::ContentMasterKey>> load_or_init_content_master(const EngineCell& cell);

common::Task<store::ContentKeyResult<store::ContentKemPublicKeys>> load_or_init_content_kem_identity(
    const EngineCell& cell, store::ContentMasterKey master);

}  // namespace daskor::engine
