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

// Every case is fieldless: its kind and a fixed text ("resource hash mismatch").
template <ResourceErrorKind K>
struct Case {
  static constexpr ResourceErrorKind kind = K;
  std::string message() const;
};

using InvalidAdvertisement = Case<ResourceErrorKind::InvalidAdvertisement>;
using InvalidHashmap = Case<ResourceErrorKind::InvalidHashmap>;
using HashMismatch = Case<ResourceErrorKind::HashMismatch>;
using Timeout = Case<ResourceErrorKind::Timeout>;
using Cancelled = Case<ResourceErrorKind::Cancelled>;
using MaxRetriesExceeded = Case<ResourceErrorKind::MaxRetriesExceeded>;
using LinkNotActive = Case<ResourceErrorKind::LinkNotActive>;
using CompressionUnsupported = Case<ResourceErrorKind::CompressionUnsupported>;
using CompressionFailed = Case<ResourceErrorKind::CompressionFailed>;
using DecompressionFailed = Case<ResourceErrorKind::DecompressionFailed>;
using CryptoError = Case<ResourceErrorKind::CryptoError>;
using TransferInProgress = Case<ResourceErrorKind::TransferInProgress>;
using NoPendingResource = Case<ResourceErrorKind::NoPendingResource>;
using InvalidProof = Case<ResourceErrorKind::InvalidProof>;
using InvalidRequest = Case<ResourceErrorKind::InvalidRequest>;
using TooLarge = Case<ResourceErrorKind::TooLarge>;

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
