// What both sides of a resource transfer report: the status of a transfer and
// the error kinds of its operations.
//
// A resource is a byte string larger than one packet, carried over an active
// link in parts. The sending side (resource/outgoing.hpp) and the receiving
// side (resource/incoming.hpp) share these types with the node, which turns
// them into its events. Values only; safe to use from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error_cases.hpp"
#include "telvane_core/types.hpp"

namespace telvane_core::resource {

// The one-byte status code of a transfer. The sender moves through Advertised,
// Transferring, AwaitingProof and Complete or Failed; the receiver through
// Transferring, Assembling and Complete, Failed or Corrupt.
enum class ResourceStatus : std::uint8_t {
  Advertised = 2,
  Transferring = 3,
  AwaitingProof = 4,
  Assembling = 5,
  Complete = 6,
  Failed = 7,
  Corrupt = 8,
};

std::string_view to_string(ResourceStatus status);

// ResourceError's kinds: the position of each case, a pinned code.
enum class ResourceErrorKind : std::uint8_t {
  InvalidAdvertisement,
  InvalidHashmap,
  HashMismatch,
  Timeout,
  Cancelled,
  MaxRetriesExceeded,
  LinkNotActive,
  CompressionUnsupported,
  CompressionFailed,
  DecompressionFailed,
  CryptoError,
  TransferInProgress,
  NoPendingResource,
  InvalidProof,
  InvalidRequest,
  TooLarge,
};

namespace resource_error {

using InvalidAdvertisement = FixedCase<ResourceErrorKind::InvalidAdvertisement, "invalid resource advertisement">;
using InvalidHashmap = FixedCase<ResourceErrorKind::InvalidHashmap, "invalid resource hashmap">;
using HashMismatch = FixedCase<ResourceErrorKind::HashMismatch, "resource hash mismatch">;
using Timeout = FixedCase<ResourceErrorKind::Timeout, "resource transfer timed out">;
using Cancelled = FixedCase<ResourceErrorKind::Cancelled, "resource transfer cancelled">;
using MaxRetriesExceeded = FixedCase<ResourceErrorKind::MaxRetriesExceeded, "resource max retries exceeded">;
using LinkNotActive = FixedCase<ResourceErrorKind::LinkNotActive, "link not active for resource transfer">;
using CompressionUnsupported = FixedCase<ResourceErrorKind::CompressionUnsupported, "compression not supported">;
using CompressionFailed = FixedCase<ResourceErrorKind::CompressionFailed, "compression failed">;
using DecompressionFailed = FixedCase<ResourceErrorKind::DecompressionFailed, "decompression failed">;
using CryptoError = FixedCase<ResourceErrorKind::CryptoError, "resource encryption/decryption failed">;
using TransferInProgress = FixedCase<ResourceErrorKind::TransferInProgress, "resource transfer already in progress">;
using NoPendingResource = FixedCase<ResourceErrorKind::NoPendingResource, "no pending resource advertisement">;
using InvalidProof = FixedCase<ResourceErrorKind::InvalidProof, "invalid resource proof">;
using InvalidRequest = FixedCase<ResourceErrorKind::InvalidRequest, "invalid resource request">;
using TooLarge = FixedCase<ResourceErrorKind::TooLarge, "resource exceeds size limit">;

}  // namespace resource_error

class ResourceError
    : public common::ErrorCases<
          resource_error::InvalidAdvertisement, resource_error::InvalidHashmap, resource_error::HashMismatch,
          resource_error::Timeout, resource_error::Cancelled, resource_error::MaxRetriesExceeded,
          resource_error::LinkNotActive, resource_error::CompressionUnsupported, resource_error::CompressionFailed,
          resource_error::DecompressionFailed, resource_error::CryptoError, resource_error::TransferInProgress,
          resource_error::NoPendingResource, resource_error::InvalidProof, resource_error::InvalidRequest,
          resource_error::TooLarge> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

}  // namespace telvane_core::resource
