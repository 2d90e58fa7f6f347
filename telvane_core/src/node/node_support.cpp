/*
 * Packs link requests and responses into MessagePack arrays and parses them back, with helpers
 * that hash request paths and render errors and link phases as text. A request is time, path hash
 * and data; a response is request id and data. The encoders append the caller's data as it stands,
 * and the parsers hand it back still encoded, so the payload is never interpreted here. A parser
 * reads fields strictly in wire order through one cursor and stops at the first bad one with a
 * WireParseError, which log_parse_failure can write out.
 */
#include <limits>

#include "common/log.hpp"
#include "crypto/sha.hpp"
#include "telvane_core/node/node.hpp"
#include "telvane_core/resource/msgpack.hpp"

namespace telvane_core::node {

namespace {

// MessagePack's short array form is 0x90 plus the element count, so 0x93 announces three elements
// and 0x92 two. These must agree with the counts the encoders pass to write_array_header.
constexpr std::uint8_t kRequestArrayHeader = 0x93;
constexpr std::uint8_t kResponseArrayHeader = 0x92;
constexpr std::uint8_t kWireNil = 0xC0;

// The bytes of one complete MessagePack value at the cursor; nothing when
// none follows. The core's reader steps over the subset it knows.
std::optional<Bytes> read_wire_value(ByteView plaintext, resource::msgpack::MsgpackCursor& cursor) {
  auto raw = resource::msgpack::read_raw_value(plaintext, cursor);
  // The bytes are copied with their type header, so the result owns its storage and does not
  // depend on the plaintext buffer.
  if (!raw) return std::nullopt;
  return Bytes(raw->begin(), raw->end());
}

}  // namespace

std::string message_error::Link::message() const { return error.message(); }
std::string message_error::Channel::message() const { return fmt::format("channel: {}", error.message()); }
std::string MessageError::message() const { return common::case_message(*this); }

Hash16 request_path_hash(std::string_view path) {
  crypto::Sha256 hasher;
  hasher.update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(path.data()), path.size()));
  const auto digest = hasher.finish();
  Hash16 out{};
  // Keeps only the leading bytes of the SHA-256 digest, as many as Hash16 holds.
  std::copy_n(digest.begin(), out.size(), out.begin());
  return out;
}

namespace detail {

std::string phase_debug(const link::LinkPhase& phase) {
  if (const auto* out = std::get_if<link::PendingOutgoing>(&phase)) {
    // Doubled braces are fmt's escape for literal ones.
    return fmt::format("PendingOutgoing {{ created_at_ms: {} }}", out->created_at_ms);
  }
  if (const auto* in = std::get_if<link::PendingIncoming>(&phase)) {
    return fmt::format("PendingIncoming {{ proof_sent_at_ms: {} }}", in->proof_sent_at_ms);
  }
  return "Established";
}

Bytes encode_request(double requested_at_s, const Hash16& path_hash, std::optional<ByteView> data) {
  Bytes out;
  resource::msgpack::write_array_header(out, 3);
  resource::msgpack::write_f64(out, requested_at_s);
  resource::msgpack::write_bin(out, path_hash);
  if (data) {
    // Appended without a bin header: data must already be exactly one encoded MessagePack value,
    // or the array no longer holds the three elements its header promises.
    out.insert(out.end(), data->begin(), data->end());
  } else {
    resource::msgpack::write_nil(out);
  }
  return out;
}

Bytes encode_response(const Hash16& request_id, std::optional<ByteView> data) {
  Bytes out;
  resource::msgpack::write_array_header(out, 2);
  resource::msgpack::write_bin(out, request_id);
  if (data) {
    out.insert(out.end(), data->begin(), data->end());
  } else {
    resource::msgpack::write_nil(out);
  }
  return out;
}

void log_parse_failure(const LinkId& link, const WireParseError& error) {
  if (error.length) {
    VLOG_DEBUG(kLinkLog, {{"link", link}, {"len", *error.length}}, "{}", error.message);
  } else {
    VLOG_DEBUG(kLinkLog, {{"link", link}}, "{}", error.message);
  }
}

common::Result<ParsedRequest, WireParseError> parse_request(ByteView plaintext) {
  auto fail = [](std::string_view message, std::optional<std::size_t> length = std::nullopt) {
    return common::make_unexpected(WireParseError{message, length});
  };
  // The empty check must come first, since it guards the index. Only the one-byte header form is
  // accepted.
  if (plaintext.empty() || plaintext[0] != kRequestArrayHeader) return fail("Request: invalid array header");
  // Starts at 1, just past the header byte checked above.
  resource::msgpack::MsgpackCursor cursor{1};
  ParsedRequest parsed;
  const auto time = resource::msgpack::read_float(plaintext, cursor);
  if (!time) return fail("Request: invalid timestamp");
  parsed.requested_at = *time;
  const auto path_hash = resource::msgpack::read_bin(plaintext, cursor);
  if (!path_hash) return fail("Request: invalid path_hash");
  // Checked before the copy, which would otherwise overrun or only partly fill the fixed-size
  // hash. The received length goes into the error for the log.
  if (path_hash->size() != parsed.path_hash.size()) return fail("Request: path_hash wrong length", path_hash->size());
  std::copy(path_hash->begin(), path_hash->end(), parsed.path_hash.begin());
  auto data = read_wire_value(plaintext, cursor);
  if (!data) return fail("Request: invalid data value");
  // A nil value is no data at all.
  if (!(data->size() == 1 && (*data)[0] == kWireNil)) parsed.data = std::move(*data);
  return parsed;
}

common::Result<ParsedResponse, WireParseError> parse_response(ByteView plaintext) {
  auto fail = [](std::string_view message, std::optional<std::size_t> length = std::nullopt) {
    return common::make_unexpected(WireParseError{message, length});
  };
  if (plaintext.empty() || plaintext[0] != kResponseArrayHeader) return fail("Response: invalid array header");
  resource::msgpack::MsgpackCursor cursor{1};
  ParsedResponse parsed;
  const auto request_id = resource::msgpack::read_bin(plaintext, cursor);
  if (!request_id) return fail("Response: invalid request_id");
  if (request_id->size() != parsed.request_id.size()) {
    return fail("Response: request_id wrong length", request_id->size());
  }
  std::copy(request_id->begin(), request_id->end(), parsed.request_id.begin());
  auto data = read_wire_value(plaintext, cursor);
  if (!data) return fail("Response: invalid response data");
  // Unlike a request's data, a nil here is kept, as the single byte 0xC0.
  parsed.data = std::move(*data);
  return parsed;
}

}  // namespace detail

}  // namespace telvane_core::node
