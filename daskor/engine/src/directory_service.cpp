#include "daskor/engine/directory_service.hpp"

#include <utility>

#include "daskor/engine/backend_services.hpp"
#include "daskor/engine/engine_cell.hpp"
#include "daskor/store/federation/store_directory.hpp"
#include "daskor/store/store.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace daskor::engine {

struct DirectoryService::Parts {
  std::shared_ptr<store::federation::FederationDirectory> rows;
  // The same directory as the store's own type, when the service was built
  // over the store: its write says whether it stored the row.
  std::shared_ptr<store::federation::StoreDirectory> store_rows;
  mutable SchemaResolverSlot axis_schemas;
};

DirectoryService::DirectoryService(const std::shared_ptr<EngineCell>& cell) : DirectoryService(cell->directory()) {}

DirectoryService directory_service_of(const store::Store& backend) {
  auto parts = std::make_shared<DirectoryService::Parts>();
  parts->rows = backend.directory();
  parts->store_rows = backend.store_directory();
  return DirectoryService(std::shared_ptr<const DirectoryService::Parts>(std::move(parts)));
}

DirectoryService directory_service_of(std::shared_ptr<store::federation::FederationDirectory> directory) {
  auto parts = std::make_shared<DirectoryService::Parts>();
  parts->rows = std::move(directory);
  return DirectoryService(std::shared_ptr<const DirectoryService::Parts>(std::move(parts)));
}

void DirectoryService::install_axis_schemas(std::shared_ptr<SchemaResolver> resolver) const {
  parts_->axis_schemas.install(std::move(resolver));
}

DirectoryService::Task<bool> DirectoryService::put_attestation(directory::Attestation attestation) const {
  auto parts = parts_;
  // Only "scores" attestations have an axis schema; any other skips the
  // resolver and the copy of its envelope.
  if (attestation.attestation_type == "scores") {
    auto checked = co_await check_axis_schema(parts->axis_schemas.current(), attestation.attestation_type,
                                              attestation.attestation_envelope);
    if (!checked) co_return Result<bool>(common::make_unexpected(std::move(checked).error()));
  }
  if (parts->store_rows) co_return co_await parts->store_rows->put_attestation_if_new(std::move(attestation));
  auto put = co_await parts->rows->put_attestation(std::move(attestation));
  if (!put) co_return Result<bool>(common::make_unexpected(std::move(put).error()));
  co_return true;
}

}  // namespace daskor::engine

VISTREL_FRAME_DELETE_WARNING_ON
