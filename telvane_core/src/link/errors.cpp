/*
 * Turns link errors into text: the two pacing delays print the time held in ready_at_ms, while the
 * wrapper types leave the choice of message to common::case_message.
 */
#include "telvane_core/link/errors.hpp"

#include <fmt/format.h>

namespace telvane_core::link {

std::string link_error::PacingDelay::message() const { return fmt::format("pacing delay until {}ms", ready_at_ms); }
std::string send_error::PacingDelay::message() const { return fmt::format("pacing delay until {}ms", ready_at_ms); }

std::string LinkError::message() const { return common::case_message(*this); }
std::string SendError::message() const { return common::case_message(*this); }
std::string RequestError::message() const { return common::case_message(*this); }

}  // namespace telvane_core::link
