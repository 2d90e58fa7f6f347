// The error kinds of links and of the node's operations over them: LinkError
// (handshake, traffic and the node's link bookkeeping), SendError (the node's
// send operations) and RequestError (requests over a link). Callers match on
// kind(); logs show the text.
//
// Values only; safe to use from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "common/error_cases.hpp"
#include "telvane_core/types.hpp"

namespace telvane_core::link {

// Failures of link, send and request operations are held as one value out of a closed list of case
// types, each case tying an enumerator to its text. An enum gives the kinds, a namespace the case
// types, and a class derived from common::ErrorCases joins them in the same order as the enum.
// Most cases are fixed text; the pacing cases also carry a time. The three enums number their
// kinds independently, so a number means nothing without its enum: 5 is NoIdentity here but
// PacingDelay in SendErrorKind.
enum class LinkErrorKind : std::uint8_t {
  InvalidState,
  InvalidProof,
  KeyExchangeFailed,
  NoDestination,
  InvalidRequest,
  NoIdentity,
  InvalidRtt,
  NotFound,
  // The mode field is three bits wide, so a peer can signal 0 to 7, while LinkMode defines just 1.
  UnsupportedMode,
  Busy,
  PacingDelay,
  DestinationNotRegistered,
};

namespace link_error {
using InvalidState = FixedCase<LinkErrorKind::InvalidState, "invalid state for operation">;
using InvalidProof = FixedCase<LinkErrorKind::InvalidProof, "invalid proof received">;
using KeyExchangeFailed = FixedCase<LinkErrorKind::KeyExchangeFailed, "key exchange failed">;
using NoDestination = FixedCase<LinkErrorKind::NoDestination, "no destination">;
using InvalidRequest = FixedCase<LinkErrorKind::InvalidRequest, "invalid link request data">;
using NoIdentity = FixedCase<LinkErrorKind::NoIdentity, "no identity to sign with">;
using InvalidRtt = FixedCase<LinkErrorKind::InvalidRtt, "invalid RTT packet">;
using NotFound = FixedCase<LinkErrorKind::NotFound, "link not found">;
using UnsupportedMode = FixedCase<LinkErrorKind::UnsupportedMode, "unsupported link encryption mode">;
using Busy = FixedCase<LinkErrorKind::Busy, "busy">;
// "pacing delay until {ready_at_ms}ms"
struct PacingDelay {
  // Written out by hand because FixedCase takes just a kind and a constant text, and this case
  // needs a run-time value; `kind` ties the struct to its enumerator.
  static constexpr LinkErrorKind kind = LinkErrorKind::PacingDelay;
  // A point in time, not a length of wait: 1500 reads "pacing delay until 1500ms", and a caller
  // subtracts its current time to get the wait.
  std::uint64_t ready_at_ms = 0;
  std::string message() const;
};
using DestinationNotRegistered =
    FixedCase<LinkErrorKind::DestinationNotRegistered, "destination not registered on this node">;
}  // namespace link_error

// The case list runs parallel to LinkErrorKind. A case inserted in the middle of the enum shifts
// the number of each one after it.
class LinkError
    : public common::ErrorCases<link_error::InvalidState, link_error::InvalidProof, link_error::KeyExchangeFailed,
                                link_error::NoDestination, link_error::InvalidRequest, link_error::NoIdentity,
                                link_error::InvalidRtt, link_error::NotFound, link_error::UnsupportedMode,
                                link_error::Busy, link_error::PacingDelay, link_error::DestinationNotRegistered> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

enum class SendErrorKind : std::uint8_t {
  NoPath,
  TooLarge,
  NoLink,
  LinkFailed,
  Busy,
  PacingDelay,
  EncryptionFailed,
};

namespace send_error {
using NoPath = FixedCase<SendErrorKind::NoPath, "no path to destination">;
using TooLarge = FixedCase<SendErrorKind::TooLarge, "data too large for single packet">;
using NoLink = FixedCase<SendErrorKind::NoLink, "no link available">;
using LinkFailed = FixedCase<SendErrorKind::LinkFailed, "link failed">;
using Busy = FixedCase<SendErrorKind::Busy, "busy">;
// "pacing delay until {ready_at_ms}ms": when sending may resume.
struct PacingDelay {
  static constexpr SendErrorKind kind = SendErrorKind::PacingDelay;
  // Compare it with the same millisecond clock that timed the send.
  std::uint64_t ready_at_ms = 0;
  std::string message() const;
};
using EncryptionFailed = FixedCase<SendErrorKind::EncryptionFailed, "encryption failed">;
}  // namespace send_error

class SendError
    : public common::ErrorCases<send_error::NoPath, send_error::TooLarge, send_error::NoLink, send_error::LinkFailed,
                                send_error::Busy, send_error::PacingDelay, send_error::EncryptionFailed> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

// Texts overlap between the error types: LinkNotFound reads "link not found", just as
// LinkErrorKind::NotFound does, so tell errors apart by type and kind, not by text.
enum class RequestErrorKind : std::uint8_t {
  LinkNotFound,
  LinkNotActive,
  // The limit follows the link's MTU: at 500 it is floor(432 / 16) * 16 - 1 = 431 bytes, so 432
  // bytes are one too many.
  PayloadTooLarge,
  RequestNotFound,
  EncryptionFailed,
  EncodingFailed,
};

namespace request_error {
using LinkNotFound = FixedCase<RequestErrorKind::LinkNotFound, "link not found">;
using LinkNotActive = FixedCase<RequestErrorKind::LinkNotActive, "link not active">;
using PayloadTooLarge = FixedCase<RequestErrorKind::PayloadTooLarge, "payload exceeds link MDU">;
using RequestNotFound = FixedCase<RequestErrorKind::RequestNotFound, "request not found">;
using EncryptionFailed = FixedCase<RequestErrorKind::EncryptionFailed, "packet encryption failed">;
using EncodingFailed = FixedCase<RequestErrorKind::EncodingFailed, "msgpack encoding failed">;
}  // namespace request_error

class RequestError : public common::ErrorCases<request_error::LinkNotFound, request_error::LinkNotActive,
                                               request_error::PayloadTooLarge, request_error::RequestNotFound,
                                               request_error::EncryptionFailed, request_error::EncodingFailed> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

}  // namespace telvane_core::link
