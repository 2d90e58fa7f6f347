// The failure of an operation the engine offers over text (JSON and base64 in,
// JSON or hex out): either its input could not be used (undecodable, wrong
// length, unreadable JSON) or the operation itself failed on usable input.
// The text is the whole message, e.g. "recipient_x25519_pub_b64: X25519 key
// MUST be 32 bytes (got 31)". The binding layer picks the host's exception
// class from the kind.
//
// A value; thread-safe like any value.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "common/error_cases.hpp"
#include "common/export.hpp"

namespace common {

struct OperationErrorCases {
  struct InvalidInput {
    static constexpr std::string_view kind = "invalid_input";
    std::string text;
    std::string message() const { return text; }
  };
  struct Failed {
    static constexpr std::string_view kind = "operation_failed";
    std::string text;
    std::string message() const { return text; }
  };
};

class VISTREL_EXPORT OperationError
    : public OperationErrorCases,
      public ErrorCases<OperationErrorCases::InvalidInput, OperationErrorCases::Failed> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

template <class T>
using OperationResult = tl::expected<T, OperationError>;

inline tl::unexpected<OperationError> invalid_input(std::string text) {
  return tl::unexpected<OperationError>(OperationError::InvalidInput{std::move(text)});
}
inline tl::unexpected<OperationError> operation_failed(std::string text) {
  return tl::unexpected<OperationError>(OperationError::Failed{std::move(text)});
}

}  // namespace common
