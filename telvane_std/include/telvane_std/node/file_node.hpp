// The mesh node on the file-backed store: the form a running node takes. Its
// driver flushes the store and writes the output's persist items to the
// store's ratchet files (storage().ratchet_files()).
//
// The node owns its FileStorage; thread safety as NodeOn's: one owner
// serialises every call, and the store's file operations block that caller.
#pragma once

#include "telvane_std/node/node_on.hpp"
#include "telvane_std/storage/file_storage.hpp"

namespace telvane_std::node {

using FileNode = NodeOn<storage::FileStorage>;

// Compiled once in this library.
extern template class NodeOn<storage::FileStorage>;

}  // namespace telvane_std::node
