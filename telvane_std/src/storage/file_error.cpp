/*
 * Turns storage failures into text: each case puts its own prefix before its detail, and
 * FileError::message() leaves picking the case to common::case_message.
 */
#include "telvane_std/storage/file_error.hpp"

#include <fmt/format.h>

namespace telvane_std::storage {

namespace file_error {
std::string Io::message() const { return fmt::format("I/O error: {}", detail); }
std::string Storage::message() const { return fmt::format("storage error: {}", detail); }
std::string Serialization::message() const { return fmt::format("serialization error: {}", detail); }
}  // namespace file_error

std::string FileError::message() const { return common::case_message(*this); }

}  // namespace telvane_std::storage
