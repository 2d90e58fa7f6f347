// What a DirectoryService holds, shared by the translation units that define
// its members. Internal to the engine.
//
// Ownership: shared by every copy of one service. Thread-safety: the rows
// are safe from any thread; the gate is read and replaced under its mutex.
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
