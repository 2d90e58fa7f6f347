// The mesh transport on in-memory tables: the form the node runs when it
// keeps nothing on disk, and the one the tests and the simulated network use.
// Compiled once in this library; includers do not instantiate the transport.
//
// Thread safety as Transport's: one owner serialises every call.
#pragma once

#include "telvane_core/transport/transport.hpp"
#include "telvane_std/storage/memory_storage.hpp"

namespace telvane_std::storage {

using MemoryTransport = telvane_core::transport::Transport<MemoryStorage>;

}  // namespace telvane_std::storage

extern template class telvane_core::transport::Transport<telvane_std::storage::MemoryStorage>;
