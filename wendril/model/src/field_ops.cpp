/*
 * Converts digests to and from hex, checks content bodies and base64 Ed25519 signatures, and maps
 * an outbound row to a delivery state. The body check first peeks at the body's kind through a
 * small record, then parses the body in full, and only then compares size and digest. Nothing here
 * keeps state between calls apart from that record's description, built on first use.
 */
#include "wendril/model/field_ops.hpp"

#include "common/encoding.hpp"
#include "crypto/primitives.hpp"
#include "crypto/sha.hpp"
#include "json_records.hpp"

namespace wendril::model {

namespace json = common::json;

std::string encode_hex32(const Digest32& digest) { return common::hex_encode(digest); }

std::optional<Digest32> decode_hex32(std::string_view text) {
  // 32 bytes take two hex digits each, so any other length is refused before decoding.
  if (text.size() != 64) return std::nullopt;
  auto decoded = common::hex_decode_array<32>(text);
  if (!decoded) return std::nullopt;
  return *decoded;
}

namespace {
// Only `kind` is looked at; every other member is skipped.
struct KindPeek {
  std::optional<std::string> kind;
};
}  // namespace

}  // namespace wendril::model

// A specialization has to stand in a namespace enclosing the template, hence the break in
// wendril::model.
template <>
struct common::json::RecordOf<wendril::model::KindPeek> {
  static const auto& get() {
    using K = wendril::model::KindPeek;
    static const auto r = record<K>("KindPeek", field("kind", &K::kind));
    return r;
  }
};

namespace wendril::model {

// Text that fails to parse gives false, so parse_content_body goes on to read it and reports the
// error.
bool is_external_content(std::string_view body_text) {
  auto peek = json::from_text<KindPeek>(body_text);
  return peek && peek->kind && *peek->kind == "external";
}

tl::expected<void, VerifyError> parse_content_body(const WendrilEnvelope& envelope,
                                                   std::uint64_t max_content_body_bytes) {
  if (is_external_content(envelope.body)) return {};
  auto body = read_content_body(envelope.body);
  if (!body)
    return tl::unexpected(
        VerifyError(verify_error::SchemaInvalid{"ContentBody body parse: " + body.error().to_string()}));
  // The limit is inclusive: with 1024, 1024 bytes pass and 1025 are refused, before any hashing.
  if (body->bytes.size() > max_content_body_bytes)
    return tl::unexpected(VerifyError(verify_error::BodyTooLarge{body->bytes.size(), max_content_body_bytes}));
  const Digest32 computed = crypto::sha256(body->bytes);
  if (computed != body->sha256)
    return tl::unexpected(
        VerifyError(verify_error::ContentIntegrity{encode_hex32(body->sha256), encode_hex32(computed)}));
  return {};
}

bool verify_ed25519_b64(const std::array<std::uint8_t, 32>& public_key, std::span<const std::uint8_t> message,
                        std::string_view signature_base64) {
  auto sig = common::base64_decode(signature_base64);
  if (!sig || sig->size() != 64) return false;
  auto ok = crypto::ed25519_verify(public_key, message, *sig);
  // An error from the verifier and a signature that doesn't match both come back as false.
  return ok && *ok;
}

DeliveryState delivery_state_of(const daskor::outbound::OutboundRow& row, common::UtcTime now) {
  using S = daskor::outbound::OutboundStatus;
  switch (row.status) {
    case S::pending:
      // A negative count becomes 0; cast directly, -1 would turn into 4294967295.
      return delivery_state::Pending{row.next_attempt_after,
                                     static_cast<std::uint32_t>(row.attempt_count < 0 ? 0 : row.attempt_count)};
    case S::sending: return delivery_state::Sending{};
    case S::awaiting_ack: return delivery_state::AwaitingAck{row.transport_delivered_at.value_or(now)};
    case S::delivered: return delivery_state::Delivered{row.delivered_at.value_or(now)};
    case S::abandoned:
      return delivery_state::Abandoned{row.abandoned_reason, row.abandoned_at.value_or(now), row.last_error_class};
    case S::failed: return delivery_state::Failed{row.last_error_class, row.last_error_detail};
  }
  // Reached only when the status holds a value outside the cases above.
  return delivery_state::Sending{};
}

DeliveryState delivery_state_of(const daskor::outbound::OutboundRow& row) {
  return delivery_state_of(row, common::utc_now());
}

}  // namespace wendril::model
