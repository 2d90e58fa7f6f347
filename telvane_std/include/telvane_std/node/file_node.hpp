// The mesh node on the file-backed store: the form a running node takes. It
// owns its FileStorage and hands it out as such, so the driver can flush it
// and write the output's persist items to its ratchet files.
//
// Thread safety as Node's: one owner serialises every call, flush() included.
#pragma once

#include <memory>

#include "telvane_core/node/node.hpp"
#include "telvane_std/storage/file_storage.hpp"

namespace telvane_std::node {

class FileNode : public telvane_core::node::Node {
 public:
  // `wall_clock` must not be null; `random` may be (the system's source).
  FileNode(telvane_core::node::NodeConfig config, telvane_core::identity::Identity transport_identity,
           storage::FileStorage storage, std::unique_ptr<telvane_core::RandomSource> random,
           std::unique_ptr<telvane_core::WallClock> wall_clock);

  storage::FileStorage& storage() { return static_cast<storage::FileStorage&>(Node::storage()); }
  const storage::FileStorage& storage() const { return static_cast<const storage::FileStorage&>(Node::storage()); }
};

}  // namespace telvane_std::node
