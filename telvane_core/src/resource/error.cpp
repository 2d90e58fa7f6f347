#include "telvane_core/resource/error.hpp"

namespace telvane_core::resource {

std::string_view to_string(ResourceStatus status) {
  switch (status) {
    case ResourceStatus::Advertised: return "advertised";
    case ResourceStatus::Transferring: return "transferring";
    case ResourceStatus::AwaitingProof: return "awaiting_proof";
    case ResourceStatus::Assembling: return "assembling";
    case ResourceStatus::Complete: return "complete";
    case ResourceStatus::Failed: return "failed";
    case ResourceStatus::Corrupt: return "corrupt";
  }
  return "unknown";
}

std::string ResourceError::message() const { return common::case_message(*this); }

}  // namespace telvane_core::resource
