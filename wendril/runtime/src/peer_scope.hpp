#pragma once
// The cohort scope a peer's metadata records under its policy's
// "cohort_scope" member. Both the send path (the recipient's scope) and
// inbound dispatch (the sender's) read it this one way.
#include <optional>
#include <string>

#include "daskor/directory/peer.hpp"
#include "daskor/trace/scope.hpp"

namespace wendril::runtime {

struct RecordedScope {
  std::optional<daskor::trace::CohortScope> scope;  // none: nothing readable recorded
  // Set when the member is there but is no scope: the reader's text and the
  // member as JSON.
  std::optional<std::string> malformed;
  std::string member_text;
};

RecordedScope recorded_scope_of(const std::optional<daskor::directory::PeerMetadataRow>& row);

}  // namespace wendril::runtime
