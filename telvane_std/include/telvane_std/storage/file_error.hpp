#pragma once

// The error of the mesh node's key and state files: an operating-system
// failure ("I/O error: ..."), a storage failure that names the step
// ("storage error: Failed to rename temp file: ...") or a file whose content
// is not what it should hold ("serialization error: ..."). The texts are
// those of the node runtime's error forms of the same names, which wrap
// these.
//
// A plain value that owns its texts; safe from any thread like any value.

#include <cstdint>
#include <string>

#include <tl/expected.hpp>

#include "common/error_cases.hpp"

namespace telvane_std::storage {

enum class FileErrorKind : std::uint8_t { Io, Storage, Serialization };

namespace file_error {
// "I/O error: {detail}"
struct Io {
  static constexpr FileErrorKind kind = FileErrorKind::Io;
  std::string detail;
  std::string message() const;
};
// "storage error: {detail}"
struct Storage {
  static constexpr FileErrorKind kind = FileErrorKind::Storage;
  std::string detail;
  std::string message() const;
};
// "serialization error: {detail}"
struct Serialization {
  static constexpr FileErrorKind kind = FileErrorKind::Serialization;
  std::string detail;
  std::string message() const;
};
}  // namespace file_error

class FileError : public common::ErrorCases<file_error::Io, file_error::Storage, file_error::Serialization> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

template <class T>
using FileResult = tl::expected<T, FileError>;

}  // namespace telvane_std::storage
