/*
 * Explicitly instantiates NodeOn for file storage in this translation unit.
 */
#include "telvane_std/node/file_node.hpp"

namespace telvane_std::node {

template class NodeOn<storage::FileStorage>;

}  // namespace telvane_std::node
