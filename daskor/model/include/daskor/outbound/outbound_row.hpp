// The records of the durable outbound queue: one row per envelope bound for a
// peer (OutboundRow), its state (OutboundStatus), why it was given up
// (AbandonedReason), and the queue's error (OutboundError). The storage
// engine and the transport both read and write the same table; its row
// readers live in the store (daskor/store/outbound/outbound_rows.hpp).
//
// Each record describes its columns (common/record_sql.hpp): a member is the
// column of the same name. Byte strings are written as padded base64 in the
// JSON form. Instants are UTC.
//
// Plain values; safe to share between threads once built.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error_cases.hpp"
#include "common/export.hpp"
#include "common/record.hpp"
#include "common/record_codecs.hpp"
#include "common/record_sql.hpp"
#include "common/time.hpp"

namespace daskor::outbound {

// The state of a queued envelope, stored as its word. `failed` is final: its
// receiver refused it for good (last_error_class says why), so no attempt of
// it can succeed.
enum class OutboundStatus : std::uint8_t { pending, sending, awaiting_ack, delivered, abandoned, failed };
// Why an envelope was given up, stored as its word.
enum class AbandonedReason : std::uint8_t { max_attempts, ttl_expired, operator_cancel };

}  // namespace daskor::outbound

template <>
struct common::json::EnumNames<daskor::outbound::OutboundStatus> {
  using S = daskor::outbound::OutboundStatus;
  static constexpr std::array<std::pair<S, std::string_view>, 6> names{{{S::pending, "pending"},
                                                                        {S::sending, "sending"},
                                                                        {S::awaiting_ack, "awaiting_ack"},
                                                                        {S::delivered, "delivered"},
                                                                        {S::abandoned, "abandoned"},
                                                                        {S::failed, "failed"}}};
};

template <>
struct common::json::EnumNames<daskor::outbound::AbandonedReason> {
  using R = daskor::outbound::AbandonedReason;
  static constexpr std::array<std::pair<R, std::string_view>, 3> names{
      {{R::max_attempts, "max_attempts"}, {R::ttl_expired, "ttl_expired"}, {R::operator_cancel, "operator_cancel"}}};
};

namespace daskor::outbound {

// The word as stored ("awaiting_ack").
constexpr std::string_view status_word(OutboundStatus s) noexcept { return common::json::enum_name(s); }
constexpr std::string_view reason_word(AbandonedReason r) noexcept { return common::json::enum_name(r); }
// Exact, case-sensitive match of a stored word; nullopt for any other text.
constexpr std::optional<OutboundStatus> status_from_word(std::string_view word) noexcept {
  return common::json::enum_from_name<OutboundStatus>(word);
}
constexpr std::optional<AbandonedReason> reason_from_word(std::string_view word) noexcept {
  return common::json::enum_from_name<AbandonedReason>(word);
}

inline constexpr std::size_t kBodySha256Size = 32;

// One row of the queue, every column of the table.
struct OutboundRow {
  std::string queue_id;  // a UUID in its hyphenated text form
  std::string sender_key_id;
  std::string destination_key_id;
  std::string message_type;
  std::string wendril_schema_version;
  std::vector<std::uint8_t> envelope_bytes;
  std::vector<std::uint8_t> body_sha256;  // 32 bytes; the row readers refuse any other length
  std::int32_t body_size_bytes = 0;
  OutboundStatus status = OutboundStatus::pending;
  common::UtcTime enqueued_at;
  common::UtcTime next_attempt_after;
  std::optional<common::UtcTime> last_attempt_at;
  std::optional<common::UtcTime> transport_delivered_at;
  std::optional<common::UtcTime> delivered_at;
  std::optional<common::UtcTime> abandoned_at;
  std::optional<AbandonedReason> abandoned_reason;
  std::int32_t attempt_count = 0;
  std::int32_t max_attempts = 0;
  std::int64_t ttl_seconds = 0;
  std::optional<std::string> last_error_class;
  std::optional<std::string> last_error_detail;  // UTF-8, a peer's bytes that are not escaped
  std::optional<std::string> last_transport;
  bool requires_ack = false;
  std::optional<std::int64_t> ack_timeout_seconds;
  std::optional<std::vector<std::uint8_t>> ack_envelope_bytes;
  std::optional<common::UtcTime> ack_received_at;
  std::optional<common::UtcTime> claimed_until;
  std::optional<std::string> claimed_by;

  friend bool operator==(const OutboundRow&, const OutboundRow&) = default;

  static const auto& json_record() {
    using namespace common::json;
    using O = OutboundRow;
    using OptionalBytes = OptionalOf<Base64BytesCodec, std::vector<std::uint8_t>>;
    static const auto r = record<O>(
        "OutboundRow", field("queue_id", &O::queue_id), field("sender_key_id", &O::sender_key_id),
        field("destination_key_id", &O::destination_key_id), field("message_type", &O::message_type),
        field("wendril_schema_version", &O::wendril_schema_version),
        field<Base64BytesCodec>("envelope_bytes", &O::envelope_bytes),
        field<Base64BytesCodec>("body_sha256", &O::body_sha256), field("body_size_bytes", &O::body_size_bytes),
        field("status", &O::status), field("enqueued_at", &O::enqueued_at),
        field("next_attempt_after", &O::next_attempt_after), field("last_attempt_at", &O::last_attempt_at),
        field("transport_delivered_at", &O::transport_delivered_at), field("delivered_at", &O::delivered_at),
        field("abandoned_at", &O::abandoned_at), field("abandoned_reason", &O::abandoned_reason),
        field("attempt_count", &O::attempt_count), field("max_attempts", &O::max_attempts),
        field("ttl_seconds", &O::ttl_seconds), field("last_error_class", &O::last_error_class),
        // A peer's words: an earlier version kept some that are not UTF-8.
        field("last_error_detail", &O::last_error_detail)
            .column_codec<common::sql::NullableColumn<common::sql::ShownTextColumn>>(),
        field("last_transport", &O::last_transport), field("requires_ack", &O::requires_ack),
        field("ack_timeout_seconds", &O::ack_timeout_seconds),
        field<OptionalBytes>("ack_envelope_bytes", &O::ack_envelope_bytes),
        field("ack_received_at", &O::ack_received_at), field("claimed_until", &O::claimed_until),
        field("claimed_by", &O::claimed_by));
    return r;
  }
};

// ---------------------------------------------------------------------------
// The queue's error. Failed reads of queue rows are Backend.
struct OutboundErrorCases {
  struct InvalidArgument {
    static constexpr std::string_view kind = "outbound_invalid_argument";
    std::string detail;
    std::string message() const;  // "invalid argument: {}"
  };
  struct NotFound {
    static constexpr std::string_view kind = "outbound_not_found";
    std::string queue_id;
    std::string message() const;  // "queue_id not found: {}"
  };
  struct InvalidTransition {
    static constexpr std::string_view kind = "outbound_invalid_transition";
    std::string detail;
    std::string message() const;  // "invalid state transition: {}"
  };
  struct Backend {
    static constexpr std::string_view kind = "outbound_backend";
    std::string detail;
    std::string message() const;  // "backend: {}"
  };
};

class VISTREL_EXPORT OutboundError
    : public OutboundErrorCases,
      public common::ErrorCases<OutboundErrorCases::InvalidArgument, OutboundErrorCases::NotFound,
                                OutboundErrorCases::InvalidTransition, OutboundErrorCases::Backend> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

}  // namespace daskor::outbound

extern template struct common::json::RecordCodec<daskor::outbound::OutboundRow>;
