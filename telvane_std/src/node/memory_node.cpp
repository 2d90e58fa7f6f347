#include "telvane_std/node/memory_node.hpp"

template class telvane_core::node::Node<telvane_std::storage::MemoryStorage>;
