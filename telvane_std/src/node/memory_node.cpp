/*
 * Explicitly instantiates NodeOn for memory storage in this translation unit.
 */
#include "telvane_std/node/memory_node.hpp"

namespace telvane_std::node {

template class NodeOn<storage::MemoryStorage>;

}  // namespace telvane_std::node
