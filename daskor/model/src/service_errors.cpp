/*
 * Words the errors of the read, analytics and maintenance services. Each case formats its own
 * payload behind a fixed prefix, and the outer error types go through common::case_message for the
 * text of the case they hold.
 */
#include "daskor/service_errors.hpp"

#include <fmt/format.h>

namespace daskor {

std::string ReadErrorCases::InvalidArgument::message() const { return fmt::format("invalid argument: {}", text); }
std::string ReadErrorCases::InvalidCursor::message() const { return fmt::format("invalid cursor: {}", text); }
std::string ReadErrorCases::Backend::message() const { return fmt::format("backend: {}", text); }
// The refusal reason is an error object itself, so its own message is nested after the prefix.
std::string ReadErrorCases::ScopeRefused::message() const { return fmt::format("scope refused: {}", reason.message()); }
std::string ReadErrorCases::AdmissionFailed::message() const {
  return fmt::format("caller admission resolution failed: admission resolution failed: {}", detail);
}
std::string ScopedReadError::message() const { return common::case_message(*this); }

std::string AnalyticsError::message() const { return common::case_message(*this); }

// Backend and invalid-argument texts match those of the read errors, so the text alone does not
// tell which service failed.
std::string MaintenanceErrorCases::Backend::message() const { return fmt::format("backend: {}", detail); }
std::string MaintenanceErrorCases::InvalidArgument::message() const {
  return fmt::format("invalid argument: {}", detail);
}
std::string MaintenanceErrorCases::Internal::message() const { return fmt::format("internal: {}", detail); }
std::string MaintenanceError::message() const { return common::case_message(*this); }

}  // namespace daskor
