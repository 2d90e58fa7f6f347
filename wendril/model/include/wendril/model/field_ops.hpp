// Small operations that inbound dispatch, the durable send and the host
// binding share: digest text both ways, the content gate of a received
// `ContentBody`, the check of a base64 Ed25519 signature, and the delivery
// state of a queued envelope as hosts see it. None of them raises: failures
// come back as values.
//
// Pure functions; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <tl/expected.hpp>

#include "common/time.hpp"
#include "daskor/outbound/outbound_row.hpp"
#include "wendril/model/envelope.hpp"
#include "wendril/model/wendril_error.hpp"

namespace wendril::model {

// 64 lower-case hexadecimal digits, most significant nibble first.
std::string encode_hex32(const Digest32& digest);
// Exactly 64 hexadecimal digits (either case) to 32 bytes; nullopt otherwise.
std::optional<Digest32> decode_hex32(std::string_view text);

// Whether a body is JSON with a string member `kind` equal to "external"
// (exact bytes); anything else, unreadable JSON included, is false.
bool is_external_content(std::string_view body_text);

// The content gate of a received `ContentBody` envelope. Passes an external
// probe unexamined; otherwise reads the body as a ContentBody (schema_invalid
// "ContentBody body parse: {}"), refuses `bytes` longer than
// `max_content_body_bytes` (body_too_large; equal passes), and refuses bytes
// whose SHA-256 is not `sha256` (content_integrity, claimed digest first).
tl::expected<void, VerifyError> parse_content_body(const WendrilEnvelope& envelope,
                                                   std::uint64_t max_content_body_bytes);

// True only when `signature_base64` is canonical padded base64 of exactly 64
// bytes that verify as an Ed25519 signature of `message` under the key.
bool verify_ed25519_b64(const std::array<std::uint8_t, 32>& public_key, std::span<const std::uint8_t> message,
                        std::string_view signature_base64);

// A queued envelope's state, one case per row status.
namespace delivery_state {
struct Pending {
  common::UtcTime next_attempt_after;
  std::uint32_t attempt_count = 0;  // a negative count reads as 0
  friend bool operator==(const Pending&, const Pending&) = default;
};
struct Sending {
  friend bool operator==(const Sending&, const Sending&) = default;
};
struct AwaitingAck {
  common::UtcTime transport_delivered_at;  // now, when the row has none
  friend bool operator==(const AwaitingAck&, const AwaitingAck&) = default;
};
struct Delivered {
  common::UtcTime delivered_at;  // now, when the row has none
  friend bool operator==(const Delivered&, const Delivered&) = default;
};
struct Abandoned {
  // absent only on a row that breaks the table's invariant
  std::optional<daskor::outbound::AbandonedReason> reason;
  common::UtcTime abandoned_at;  // now, when the row has none
  std::optional<std::string> last_error_class;
  friend bool operator==(const Abandoned&, const Abandoned&) = default;
};
// Refused for good by the receiver, for the reason it gave.
struct Failed {
  std::optional<std::string> last_error_class;
  std::optional<std::string> last_error_detail;
  friend bool operator==(const Failed&, const Failed&) = default;
};
}  // namespace delivery_state

using DeliveryState = std::variant<delivery_state::Pending, delivery_state::Sending, delivery_state::AwaitingAck,
                                   delivery_state::Delivered, delivery_state::Abandoned, delivery_state::Failed>;

// `now` stands in for a missing timestamp.
DeliveryState delivery_state_of(const daskor::outbound::OutboundRow& row, common::UtcTime now);
DeliveryState delivery_state_of(const daskor::outbound::OutboundRow& row);

}  // namespace wendril::model
