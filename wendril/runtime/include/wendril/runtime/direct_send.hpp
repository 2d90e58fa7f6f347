#pragma once
// A direct send of envelope bytes already signed: handed once to the first
// transport, in a span of its own, and its outcome recorded (the recipient's
// reachability, the transport's counters). Wendril::send_signed and the
// acknowledgements of inbound dispatch send this way.
//
// Thread-safety: any number at once (the tracker and the counters have their
// own locks).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "common/task.hpp"
#include "wendril/model/envelope.hpp"
#include "wendril/model/wendril_error.hpp"

namespace wendril::runtime {

class Transport;
class SendProgress;
class AnswerRoute;
class ReachabilityTracker;
class WendrilMetrics;

// A direct send the peer accepted.
struct SendOutcome {
  std::string transport_id;
  std::uint64_t envelope_bytes = 0;
  model::Digest32 body_sha256{};
};

// Where a direct send goes and where its outcome is recorded; borrowed from
// the Wendril object, which outlives every send.
struct DirectSendPath {
  const std::vector<std::shared_ptr<Transport>>& transports;  // the first one sends
  ReachabilityTracker& reachability;
  WendrilMetrics& metrics;
};

// Without `body_sha256` the bytes are read back to find it. With `back`
// (an answer to an envelope its transport gave a way back for), the bytes go
// that way while it is open, else by the first transport. A peer's refusal
// is "refused by the receiver: {reason}: {text}"; a transport failure the
// transport case; no transport at all config "no transport configured".
// `acknowledgement_unwanted`: the caller waits on this send's answer alone
// (Transport::send_unacknowledged), and `progress`, when given, is marked as
// that send goes.
common::Task<common::Result<SendOutcome, model::WendrilError>> send_signed_bytes(
    const DirectSendPath& path, std::string recipient_key_id, model::MessageType message_type,
    std::string envelope_bytes, std::optional<model::Digest32> body_sha256,
    std::shared_ptr<AnswerRoute> back = nullptr, bool acknowledgement_unwanted = false,
    SendProgress* progress = nullptr);

}  // namespace wendril::runtime
