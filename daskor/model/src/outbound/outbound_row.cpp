/*
 * Compiles the JSON codec of an outbound row and words the errors of the outbound queue. Each
 * error case formats its own text, and OutboundError::message() goes through common::case_message
 * to reach the case it holds.
 */
#include "daskor/outbound/outbound_row.hpp"

#include <fmt/format.h>

#include "common/record_codecs.hpp"

// Stands outside namespace daskor::outbound because an explicit instantiation must be placed in a
// namespace that encloses the template.
template struct common::json::RecordCodec<daskor::outbound::OutboundRow>;

namespace daskor::outbound {

std::string OutboundErrorCases::InvalidArgument::message() const { return fmt::format("invalid argument: {}", detail); }
std::string OutboundErrorCases::NotFound::message() const { return fmt::format("queue_id not found: {}", queue_id); }
std::string OutboundErrorCases::InvalidTransition::message() const {
  return fmt::format("invalid state transition: {}", detail);
}
std::string OutboundErrorCases::Backend::message() const { return fmt::format("backend: {}", detail); }
std::string OutboundError::message() const { return common::case_message(*this); }

}  // namespace daskor::outbound
