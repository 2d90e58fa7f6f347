// What an operation on the federation directory answers: its value, or the
// FederationError that refused or failed it (the directory's codes). The one
// spelling of that result for the directory's rows, its rules in the engine
// and every caller above them, so that a signature names no layer below its
// own.
//
//   DirectoryTask<std::optional<KeyRecord>> lookup(std::string key_id);
//   DirectoryResult<void> stored = co_await put(record);   // stored.error().kind()
//
// Ownership and thread-safety: plain value types.
#pragma once

#include "common/result.hpp"
#include "common/task.hpp"
#include "daskor/errors.hpp"

namespace daskor::directory {

template <class T>
using DirectoryResult = common::Result<T, FederationError>;
template <class T>
using DirectoryTask = common::Task<DirectoryResult<T>>;

}  // namespace daskor::directory
