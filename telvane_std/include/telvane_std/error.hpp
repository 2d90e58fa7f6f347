#pragma once

// telvane_std::Error: what the mesh runtime's fallible operations answer
// (building the node, starting the driver, its control operations, what the
// transport library asks of a running node). Each case shows a fixed prefix
// and its cause: "I/O error: Connection refused", "storage error: ...",
// "node event loop is not running".
//
// A value; safe to copy and use from any thread.

#include <cstdint>
#include <string>
#include <system_error>

#include <tl/expected.hpp>

#include "common/error_cases.hpp"
#include "telvane_core/destination/destination.hpp"
#include "telvane_core/link/errors.hpp"
#include "telvane_core/resource/error.hpp"

namespace telvane_std {

// Pinned to the positions of the cases in Error's list.
enum class ErrorKind : std::uint8_t {
  Io,
  Config,
  Storage,
  Serialization,
  NotRunning,
  Announce,
  Send,
  Link,
  Resource,
  Request,
};

namespace error {
// "I/O error: {code's message}"
struct Io {
  static constexpr ErrorKind kind = ErrorKind::Io;
  std::error_code code;
  std::string message() const;
};
// "configuration error: {detail}"
struct Config {
  static constexpr ErrorKind kind = ErrorKind::Config;
  std::string detail;
  std::string message() const;
};
// "storage error: {detail}"
struct Storage {
  static constexpr ErrorKind kind = ErrorKind::Storage;
  std::string detail;
  std::string message() const;
};
// "serialization error: {detail}"
struct Serialization {
  static constexpr ErrorKind kind = ErrorKind::Serialization;
  std::string detail;
  std::string message() const;
};
// "node event loop is not running"
struct NotRunning {
  static constexpr ErrorKind kind = ErrorKind::NotRunning;
  std::string message() const;
};
// "announce error: {error}"
struct Announce {
  static constexpr ErrorKind kind = ErrorKind::Announce;
  telvane_core::destination::AnnounceError error;
  std::string message() const;
};
// "send error: {error}"
struct Send {
  static constexpr ErrorKind kind = ErrorKind::Send;
  telvane_core::link::SendError error;
  std::string message() const;
};
// "link error: {error}"
struct Link {
  static constexpr ErrorKind kind = ErrorKind::Link;
  telvane_core::link::LinkError error;
  std::string message() const;
};
// "resource error: {error}"
struct Resource {
  static constexpr ErrorKind kind = ErrorKind::Resource;
  telvane_core::resource::ResourceError error;
  std::string message() const;
};
// "request error: {error}"
struct Request {
  static constexpr ErrorKind kind = ErrorKind::Request;
  telvane_core::link::RequestError error;
  std::string message() const;
};
}  // namespace error

class Error
    : public common::ErrorCases<error::Io, error::Config, error::Storage, error::Serialization, error::NotRunning,
                                error::Announce, error::Send, error::Link, error::Resource, error::Request> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

template <class T>
using Result = tl::expected<T, Error>;

}  // namespace telvane_std
