// The mesh node on in-memory tables: the form the simulated network and the
// tests run, and a node that keeps nothing on disk.
//
// The node owns its MemoryStorage; thread safety as NodeOn's: one owner
// serialises every call.
#pragma once

#include "telvane_std/node/node_on.hpp"
#include "telvane_std/storage/memory_storage.hpp"

namespace telvane_std::node {

using MemoryNode = NodeOn<storage::MemoryStorage>;

// Compiled once in this library.
extern template class NodeOn<storage::MemoryStorage>;

}  // namespace telvane_std::node
