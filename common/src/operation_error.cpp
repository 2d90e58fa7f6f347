/*
 * Builds the text of an OperationError by passing the whole object to case_message.
 */
#include "common/operation_error.hpp"

namespace common {

std::string OperationError::message() const { return case_message(*this); }

}  // namespace common
