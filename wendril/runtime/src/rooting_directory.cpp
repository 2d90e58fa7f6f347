/*
 * Puts the engine's directory service behind the RootingDirectory interface, handing each question
 * on and returning the engine's verdict, chain or rejection as it came.
 */
#include "wendril/runtime/rooting_directory.hpp"

#include <utility>

#include "daskor/engine/directory_service.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace wendril::runtime {

namespace {

using daskor::directory::ProvenanceChain;
using daskor::engine::RootingRejection;
using daskor::engine::RootingVerdict;

class EngineRootingDirectory final : public RootingDirectory {
 public:
  explicit EngineRootingDirectory(daskor::engine::DirectoryService directory) : directory_(std::move(directory)) {}

  // The texts are taken by value so that they live in the coroutine's frame, even if the caller's
  // own are gone when it resumes.
  common::Task<RootingVerdict> root_binding(std::string key_id, std::string claimed_pubkey_ed25519_base64) override {
    co_return co_await directory_.root_binding(std::move(key_id), std::move(claimed_pubkey_ed25519_base64));
  }

  common::Task<common::Result<ProvenanceChain, RootingRejection>> provenance_chain(std::string key_id) override {
    co_return co_await directory_.provenance_chain(std::move(key_id));
  }

 private:
  const daskor::engine::DirectoryService directory_;
};

}  // namespace

// The adapter keeps its own copy of the service object, not the reference passed in.
std::shared_ptr<RootingDirectory> engine_rooting_directory(const daskor::engine::DirectoryService& directory) {
  return std::make_shared<EngineRootingDirectory>(directory);
}

}  // namespace wendril::runtime

VISTREL_FRAME_DELETE_WARNING_ON
