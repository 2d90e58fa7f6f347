#include "telvane_core/resource/error.hpp"

#include <array>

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

namespace {

// Indexed by ResourceErrorKind.
constexpr std::array<std::string_view, ResourceError::case_count> kResourceErrorTexts = {
    "invalid resource advertisement",
    "invalid resource hashmap",
    "resource hash mismatch",
    "resource transfer timed out",
    "resource transfer cancelled",
    "resource max retries exceeded",
    "link not active for resource transfer",
    "compression not supported",
    "compression failed",
    "decompression failed",
    "resource encryption/decryption failed",
    "resource transfer already in progress",
    "no pending resource advertisement",
    "invalid resource proof",
    "invalid resource request",
    "resource exceeds size limit",
};

}  // namespace

namespace resource_error {

template <ResourceErrorKind K>
std::string Case<K>::message() const {
  return std::string(kResourceErrorTexts[static_cast<std::size_t>(K)]);
}

template struct Case<ResourceErrorKind::InvalidAdvertisement>;
template struct Case<ResourceErrorKind::InvalidHashmap>;
template struct Case<ResourceErrorKind::HashMismatch>;
template struct Case<ResourceErrorKind::Timeout>;
template struct Case<ResourceErrorKind::Cancelled>;
template struct Case<ResourceErrorKind::MaxRetriesExceeded>;
template struct Case<ResourceErrorKind::LinkNotActive>;
template struct Case<ResourceErrorKind::CompressionUnsupported>;
template struct Case<ResourceErrorKind::CompressionFailed>;
template struct Case<ResourceErrorKind::DecompressionFailed>;
template struct Case<ResourceErrorKind::CryptoError>;
template struct Case<ResourceErrorKind::TransferInProgress>;
template struct Case<ResourceErrorKind::NoPendingResource>;
template struct Case<ResourceErrorKind::InvalidProof>;
template struct Case<ResourceErrorKind::InvalidRequest>;
template struct Case<ResourceErrorKind::TooLarge>;

}  // namespace resource_error

std::string ResourceError::message() const { return common::case_message(*this); }

}  // namespace telvane_core::resource
