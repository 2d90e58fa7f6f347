#include "content_keys.hpp"

#include <memory>
#include <utility>

#include "content_key_file.hpp"
#include "engine_backend.hpp"

namespace daskor::engine {

// Each task is made in a statement of its own before it is awaited: g++ 12
// destroys twice an aggregate built inside a co_await.

common::Task<store::ContentKeyResult<store::ContentMasterKey>> load_or_init_content_master(const EngineCell& cell) {
  auto kek = load_or_create_content_key_file(cell.content_key_file());
  if (!kek) co_return common::make_unexpected(std::move(kek).error());
  auto task = cell.backend().content_keys().load_or_init_content_master(std::move(*kek));
  co_return co_await std::move(task);
}

common::Task<store::ContentKeyResult<store::ContentKemPublicKeys>> load_or_init_content_kem_identity(
    const EngineCell& cell, store::ContentMasterKey master) {
  auto task = cell.backend().content_keys().load_or_init_content_kem_identity(std::move(master));
  co_return co_await std::move(task);
}

}  // namespace daskor::engine
