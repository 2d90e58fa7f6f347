// The engine's door to the federation directory: the directory's rules run
// here, over the rows the store keeps, so that a rule added here holds for
// the Python binding, the engine's operations and the transport alike. The
// store maps records to rows and runs statements; what may be written is
// decided before a write reaches it.
//
//   const DirectoryService& directory = cell->directory();   // one per cell
//   directory.install_axis_schemas(std::make_shared<PinnedAxisSchemas>(pins, fetch));
//   auto stored = co_await directory.put_attestation(attestation);  // true: this call stored it
//
// The rules held here today: the axis schema of "scores" attestations
// (axis_schemas.hpp), checked before the row goes to the store. The key
// look-up, the identity type's dimensions, the cohort scope and the write
// scope are still checked by the store's write, after this one.
//
// Failures are FederationError values (the directory's codes).
//
// Ownership: built once by the engine cell beside its backend (or, for the
// transport's host and tests, over a directory alone: backend_services.hpp);
// copies share its rows and its installed rules. A task shares what it uses
// until it ends.
// Thread-safety: any number of operations may run at once from any thread;
// the installed resolver may be replaced meanwhile (a write uses the one
// installed when it asks).
#pragma once

#include <memory>
#include <utility>

#include "common/result.hpp"
#include "common/task.hpp"
#include "daskor/directory/attestation.hpp"
#include "daskor/engine/axis_schemas.hpp"
#include "daskor/errors.hpp"

namespace daskor::engine {

class EngineCell;

class DirectoryService {
 public:
  template <class T>
  using Result = common::Result<T, FederationError>;
  template <class T>
  using Task = common::Task<Result<T>>;

  // The cell's own (EngineCell::directory()): a copy shares it.
  explicit DirectoryService(const std::shared_ptr<EngineCell>& cell);

  // The resolver put_attestation asks for the schema of a "scores"
  // attestation's axis; null puts back the one that knows no schema.
  void install_axis_schemas(std::shared_ptr<SchemaResolver> resolver) const;

  // A signed federation-tier attestation: its axis schema first, then the
  // store's admission and write. True when this call stored the row, false
  // when the same record was held already.
  Task<bool> put_attestation(directory::Attestation attestation) const;

  struct Parts;
  explicit DirectoryService(std::shared_ptr<const Parts> parts) : parts_(std::move(parts)) {}

 private:
  std::shared_ptr<const Parts> parts_;
};

}  // namespace daskor::engine
