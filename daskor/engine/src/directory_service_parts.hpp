// What a DirectoryService and its copies share, for the units that define its
// members (directory_service.cpp and the files beside it): the directory's
// rows and the rules installed on them.
// Thread-safety: the rows are safe from any thread; the resolver slot and the
// gate take their own locks.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "daskor/engine/axis_schemas.hpp"
#include "daskor/engine/directory_service.hpp"
#include "daskor/engine/trust_gate.hpp"
#include "daskor/store/federation/federation_directory.hpp"
#include "daskor/store/federation/store_directory.hpp"

namespace daskor::engine {

struct DirectoryService::Parts {
  std::shared_ptr<store::federation::FederationDirectory> rows;
  // The same directory as the store's own type, when the service was built
  // over the store: its write says whether it stored the row.
  std::shared_ptr<store::federation::StoreDirectory> store_rows;
  mutable SchemaResolverSlot axis_schemas;
  mutable std::shared_mutex gate_mutex;  // held only while the gate is copied or replaced
  mutable std::optional<AdmissionGate> gate;

  std::optional<AdmissionGate> current_gate() const {
    std::shared_lock lock(gate_mutex);
    return gate;
  }
};

}  // namespace daskor::engine
