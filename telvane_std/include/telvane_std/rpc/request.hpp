#pragma once

// The shared-instance RPC's requests and their two encodings. A request is
// one dict, {"get": "path_table", "max_hops": 2}, pickled (Python clients)
// or as a MessagePack map (other clients); the reply goes back in the
// encoding the request came in. decode_request turns a message into an
// RpcRequest and its codec; encode_response writes a reply value.
//
// RpcError is the error of one RPC connection; it is logged, never sent to
// the client.
//
// Stateless functions over values; safe from any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "common/error_cases.hpp"
#include "telvane_std/msgpack/value.hpp"
#include "telvane_std/rpc/value.hpp"

namespace telvane_std::rpc {

namespace rpc_error {
// "I/O error: {detail}"
struct Io {
  static constexpr std::string_view kind = "io";
  std::string detail;
  std::string message() const;
};
// "authentication failed"
struct AuthenticationFailed {
  static constexpr std::string_view kind = "authentication_failed";
  std::string message() const;
};
// "invalid message format: {detail}"
struct InvalidMessage {
  static constexpr std::string_view kind = "invalid_message";
  std::string detail;
  std::string message() const;
};
// "pickle error: {detail}"
struct Pickle {
  static constexpr std::string_view kind = "pickle";
  std::string detail;
  std::string message() const;
};
}  // namespace rpc_error

class RpcError : public common::ErrorCases<rpc_error::Io, rpc_error::AuthenticationFailed, rpc_error::InvalidMessage,
                                           rpc_error::Pickle> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

template <class T>
using RpcResult = tl::expected<T, RpcError>;

enum class RpcCodec : std::uint8_t { Pickle, Msgpack };
std::string_view to_string(RpcCodec codec) noexcept;  // "Pickle", "Msgpack"

using HashBytes = std::vector<std::uint8_t>;

namespace request {
struct GetInterfaceStats {};
struct GetLinkCount {};
struct GetLinkTable {};
struct GetPathTable {
  std::optional<std::int64_t> max_hops;
};
struct GetRateTable {};
struct GetNextHop {
  HashBytes destination_hash;
};
struct GetNextHopIfName {
  HashBytes destination_hash;
};
struct GetFirstHopTimeout {
  HashBytes destination_hash;
};
struct GetPacketRssi {
  HashBytes packet_hash;
};
struct GetPacketSnr {
  HashBytes packet_hash;
};
struct GetPacketQ {
  HashBytes packet_hash;
};
struct GetBlackholedIdentities {};
struct DropPath {
  HashBytes destination_hash;
};
struct DropAllVia {
  HashBytes destination_hash;
};
struct DropAnnounceQueues {};
struct BlackholeIdentity {
  HashBytes identity_hash;
  std::optional<double> until;
  std::optional<std::string> reason;
};
struct UnblackholeIdentity {
  HashBytes identity_hash;
};
struct DestinationDataUsed {
  HashBytes destination_hash;
};
struct DestinationDataRetain {
  HashBytes destination_hash;
};
struct DestinationDataUnretain {
  HashBytes destination_hash;
};
}  // namespace request

using RpcRequest =
    std::variant<request::GetInterfaceStats, request::GetLinkCount, request::GetLinkTable, request::GetPathTable,
                 request::GetRateTable, request::GetNextHop, request::GetNextHopIfName, request::GetFirstHopTimeout,
                 request::GetPacketRssi, request::GetPacketSnr, request::GetPacketQ, request::GetBlackholedIdentities,
                 request::DropPath, request::DropAllVia, request::DropAnnounceQueues, request::BlackholeIdentity,
                 request::UnblackholeIdentity, request::DestinationDataUsed, request::DestinationDataRetain,
                 request::DestinationDataUnretain>;

// The variant's name and fields, as the request log line shows them:
// GetPathTable { max_hops: Some(2) }.
std::string debug_text(const RpcRequest& request);

// A message whose first byte is 0x80 is a pickle stream (Pickle errors);
// anything else is read as MessagePack (InvalidMessage errors).
//
// A request is a dict of a few entries, so one that decodes to more than
// kRequestMaxValues values, or whose texts and byte strings (memo references
// expanded) come to more than twice its own size, is refused, as soon as the
// decoder meets what goes beyond; a count a header announces takes no room
// before its elements are there. Decoding a message of n bytes then holds at
// most kRequestDecodeHeld + kRequestDecodeHeldPerByte * n bytes of heap,
// whatever it holds: the first part for its values (at most
// kRequestMaxValues, some 120 bytes each at most while the decoded form and
// the request's values are both held: a message of 4,096 empty lists holds
// about 480 KiB however small it is), the second for its texts and byte
// strings (a text of almost 1 MiB is held by the decoded value and copied
// once into the request).
inline constexpr std::size_t kRequestMaxValues = 4096;
inline constexpr std::size_t kRequestDecodeHeld = 512 * 1024;
inline constexpr std::size_t kRequestDecodeHeldPerByte = 2;
RpcResult<std::pair<RpcRequest, RpcCodec>> decode_request(std::span<const std::uint8_t> message);
RpcResult<std::vector<std::uint8_t>> encode_response(const RpcValue& value, RpcCodec codec);

// Lookups by text key; a value of another kind counts as absent.
std::optional<std::string> dict_get_text(const Dict& dict, std::string_view key);
std::optional<HashBytes> dict_get_bytes(const Dict& dict, std::string_view key);
// "max_hops" when it is an integer (a float or a bool is not).
std::optional<std::int64_t> dict_get_max_hops(const Dict& dict);

// Between the RPC's values and MessagePack's. MessagePack has no tuple (an
// array is written), no big integer and no set (refused).
RpcResult<RpcValue> read_msgpack_value(msgpack::Value value);
RpcResult<msgpack::Value> value_to_msgpack(const RpcValue& value);

}  // namespace telvane_std::rpc
