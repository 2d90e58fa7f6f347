#pragma once
// The error of an interface producer whose socket could not be set up: the
// step that failed and the system's text. A value; thread-safe to copy.

#include <string>
#include <string_view>

#include "common/error_cases.hpp"

namespace telvane_std::interfaces {

namespace socket_error {
struct Io {
  static constexpr std::string_view kind = "io";
  std::string operation;  // "bind", "connect", ...
  std::string detail;     // the system's text
  std::string message() const { return operation + ": " + detail; }
};
}  // namespace socket_error
class SocketError : public common::ErrorCases<socket_error::Io> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const { return common::case_message(*this); }
};

}  // namespace telvane_std::interfaces
