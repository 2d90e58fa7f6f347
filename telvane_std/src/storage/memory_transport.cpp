#include "telvane_std/storage/memory_transport.hpp"

template class telvane_core::transport::Transport<telvane_std::storage::MemoryStorage>;
