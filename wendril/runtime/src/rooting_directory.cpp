#include "wendril/runtime/rooting_directory.hpp"

#include <utility>

#include "daskor/engine/backend_services.hpp"
#include "daskor/engine/directory_service.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace wendril::runtime {

namespace {

using daskor::directory::ProvenanceChain;
using daskor::engine::RootingRejection;
using daskor::engine::RootingVerdict;
using daskor::store::federation::FederationDirectory;

RootingVerdict rejected(RootingRejection why) { return tl::unexpected(std::move(why)); }

class EngineRootingDirectory final : public RootingDirectory {
 public:
  explicit EngineRootingDirectory(std::shared_ptr<FederationDirectory> directory)
      : directory_(std::move(directory)), service_(daskor::engine::directory_service_of(directory_)) {}

  common::Task<RootingVerdict> root_binding(std::string key_id, std::string claimed_pubkey_ed25519_base64) override {
    auto verdict =
        co_await daskor::engine::root_binding(directory_, std::move(key_id), std::move(claimed_pubkey_ed25519_base64));
    if (!verdict) co_return std::move(verdict);
    // The chain's signatures hold; each key must also still be usable, or a
    // revoked steward or intermediary would keep vouching for its keys.
    const auto& chain = verdict->chain;
    for (std::size_t i = 0; i < chain.size(); ++i) {
      auto row = co_await service_.lookup_public_key(chain[i].key_id);
      if (!row) co_return rejected(RootingRejection::DirectoryError{row.error().message()});
      bool usable = false;
      if (*row) {
        auto in_force = co_await service_.key_in_force(std::move(**row));
        if (!in_force) co_return rejected(RootingRejection::DirectoryError{in_force.error().message()});
        usable = *in_force;
      }
      if (usable) continue;
      if (i == 0) co_return rejected(RootingRejection::UnknownKeyId{chain[i].key_id});
      co_return rejected(RootingRejection::BrokenProvenanceLink{chain[i - 1].key_id, chain[i].key_id});
    }
    co_return std::move(verdict);
  }

  common::Task<common::Result<ProvenanceChain, RootingRejection>> provenance_chain(std::string key_id) override {
    co_return co_await daskor::engine::provenance_chain(directory_, std::move(key_id));
  }

 private:
  std::shared_ptr<FederationDirectory> directory_;
  const daskor::engine::DirectoryService service_;
};

}  // namespace

std::shared_ptr<RootingDirectory> engine_rooting_directory(std::shared_ptr<FederationDirectory> directory) {
  return std::make_shared<EngineRootingDirectory>(std::move(directory));
}

}  // namespace wendril::runtime

VISTREL_FRAME_DELETE_WARNING_ON
