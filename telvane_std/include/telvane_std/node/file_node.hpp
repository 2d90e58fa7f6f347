// The mesh node on the file-backed store: the form a running node takes.
// Compiled once in this library; includers do not instantiate the node.
//
// Thread safety as Node's: one owner serialises every call.
#pragma once

#include "telvane_core/node/node.hpp"
#include "telvane_std/storage/file_storage.hpp"

namespace telvane_std::node {

using FileNode = telvane_core::node::Node<telvane_std::storage::FileStorage>;

}  // namespace telvane_std::node

extern template class telvane_core::transport::Transport<telvane_std::storage::FileStorage>;
extern template class telvane_core::node::Node<telvane_std::storage::FileStorage>;
