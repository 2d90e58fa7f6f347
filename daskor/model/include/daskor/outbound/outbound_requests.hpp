// What callers hand the durable outbound queue and its ledger of handled
// messages, and what the queue answers beside whole rows (outbound_row.hpp):
// the enqueue request, the outcome of a failed transport attempt, a
// refusal heard while a row awaits its acknowledgement, the list filter, one
// handled durable message, and how the changes were grouped. The engine's outbound service
// (daskor/engine/outbound_service.hpp) takes and returns these; the store maps
// them to its rows.
//
// HandledMessage describes its columns (common/record_sql.hpp): a member is
// the column of the same name; the body hash is padded base64 in its JSON
// form. Instants are UTC.
//
// Plain values; safe to share between threads once built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/record.hpp"
#include "common/record_codecs.hpp"
#include "common/result.hpp"
#include "common/task.hpp"
#include "common/time.hpp"
#include "daskor/outbound/outbound_row.hpp"

namespace daskor::outbound {

template <class T>
using OutboundResult = common::Result<T, OutboundError>;
template <class T>
using OutboundTask = common::Task<OutboundResult<T>>;

// The largest envelope a row may carry.
inline constexpr std::int32_t kMaxBodySizeBytes = 8388608;
// How long a row waits after an acknowledgement time-out before its next
// try, unless the sweep is told otherwise.
inline constexpr std::int64_t kAckTimeoutRetrySeconds = 60;
// The last error class of an attempt whose receiver answered with an
// acknowledgement the sender could not verify (a key row that is not the
// peer's, a clock out of step): the text may well be handled, but only a
// verified answer settles its row.
inline constexpr std::string_view kAckUnverified = "ack_unverified";
// The wait, in whole seconds (not negative), after an acknowledgement
// time-out of a row that made `attempt_count` attempts: a sender's back-off.
using AckRetryDelay = std::function<std::int64_t(std::int32_t attempt_count)>;
// The longest wait, in whole seconds, that a claimer's back-off gives a row
// after `attempt_count` failed attempts (a negative answer counts as 0): what
// a row's next attempt may lie beyond now, after the clock that wrote it was
// put back.
using LongestBackoff = std::function<std::int64_t(std::int32_t attempt_count)>;

// What an enqueue stores; the policy fields are copied onto the row.
struct OutboundEnqueue {
  std::string sender_key_id;
  std::string destination_key_id;
  std::string message_type;
  std::string wendril_schema_version;
  std::vector<std::uint8_t> envelope_bytes;
  std::vector<std::uint8_t> body_sha256;  // 32 bytes
  std::int32_t body_size_bytes = 0;       // 1 to kMaxBodySizeBytes
  bool requires_ack = false;
  std::optional<std::int64_t> ack_timeout_seconds;  // required, above 0, when requires_ack
  std::int32_t max_attempts = 0;                    // above 0
  std::int64_t ttl_seconds = 0;                     // above 0
  common::UtcTime next_attempt_after;               // the earliest first claim
};

// The outcome of a failed transport attempt.
struct TransportFailureOutcome {
  bool abandoned = false;
  std::int32_t attempt = 0;  // the attempt that failed; meaningful when retrying
  friend bool operator==(const TransportFailureOutcome&, const TransportFailureOutcome&) = default;
};

// Where a receiver's refusal of a row's text moves the row; the sender
// chooses by the refusal's reason, whatever transport brought it.
enum class RefusalMove : std::uint8_t {
  retry,    // a later attempt may pass: pending again after the back-off, or abandoned once spent
  fail,     // no attempt of the text can pass: failed, until an operator replays it
  resolve,  // the receiver had the text already: delivered
};

// A refusal heard while its row waits for the acknowledgement (a transport
// whose own answer proves only that the bytes arrived reports the row
// handed over before the receiver's dispatch has judged it).
struct AwaitingRefusal {
  RefusalMove move = RefusalMove::retry;
  std::string error_class;   // the receiver's reason: not empty
  std::string error_detail;  // its text
  // retry: the wait from now, in whole seconds, of a row that made
  // `attempt_count` attempts (a negative answer counts as 0); required.
  AckRetryDelay retry_after;
};

// How the queue's and the ledger's row changes have been written together
// (one transaction per group): groups and changes so far, the largest
// group, and the changes waiting for one now and at most.
struct WriteGroupCounts {
  std::uint64_t groups = 0;
  std::uint64_t changes = 0;
  std::size_t largest = 0;
  std::size_t waiting = 0;
  std::size_t most_waiting = 0;
};

// The filters of a row listing; absent fields do not filter.
struct OutboundFilter {
  std::optional<OutboundStatus> status;
  std::optional<std::string> destination_key_id;
  std::optional<std::string> sender_key_id;
  std::optional<std::string> message_type;
  std::optional<common::UtcTime> enqueued_after;  // inclusive
};

// One durable message this node handed to its consumers and saw them return.
struct HandledMessage {
  std::string sender_key_id;
  std::string message_id;                 // the message id's canonical text
  std::vector<std::uint8_t> body_sha256;  // 32 bytes: what the acknowledgement names
  common::UtcTime handled_at;
  common::UtcTime expires_at;
  // When the attempt handled was sent (its envelope's sent_at): the ledger
  // keeps the messages sent last, so a copy of an old attempt handed on
  // again never takes the place of one sent after it.
  common::UtcTime sent_at;
  friend bool operator==(const HandledMessage&, const HandledMessage&) = default;

  static const auto& json_record() {
    using namespace common::json;
    using H = HandledMessage;
    static const auto r =
        record<H>("HandledMessage", field("sender_key_id", &H::sender_key_id), field("message_id", &H::message_id),
                  field<Base64BytesCodec>("body_sha256", &H::body_sha256), field("handled_at", &H::handled_at),
                  field("expires_at", &H::expires_at), field("sent_at", &H::sent_at));
    return r;
  }
};

}  // namespace daskor::outbound
