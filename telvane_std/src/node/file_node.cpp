#include "telvane_std/node/file_node.hpp"

template class telvane_core::transport::Transport<telvane_std::storage::FileStorage>;
template class telvane_core::node::Node<telvane_std::storage::FileStorage>;
