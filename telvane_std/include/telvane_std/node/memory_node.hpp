// The mesh node on in-memory tables: the form the simulated network and the
// tests run, and a node that keeps nothing on disk. Compiled once in this
// library; includers do not instantiate the node.
//
// Thread safety as Node's: one owner serialises every call.
#pragma once

#include "telvane_core/node/node.hpp"
#include "telvane_std/storage/memory_storage.hpp"
#include "telvane_std/storage/memory_transport.hpp"

namespace telvane_std::node {

using MemoryNode = telvane_core::node::Node<telvane_std::storage::MemoryStorage>;

}  // namespace telvane_std::node

extern template class telvane_core::node::Node<telvane_std::storage::MemoryStorage>;
