#pragma once
// What inbound dispatch emits through the durable queue to the sender of an
// envelope (no acknowledgement asked, 20 attempts, 24 hours): a message
// kind's attestation of an envelope delivered or refused, and the
// Withdraws of a miss that answered a fetch.
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "common/json.hpp"
#include "common/result.hpp"
#include "common/task.hpp"
#include "common/time.hpp"
#include "wendril/model/announcement.hpp"
#include "wendril/model/delivery.hpp"
#include "wendril/model/envelope.hpp"
#include "wendril/model/wendril_error.hpp"
#include "wendril/runtime/dispatch_context.hpp"

namespace wendril::runtime::dispatch {

// Signs `body` as an envelope of `type` for `destination` and puts it into
// the durable queue. `what` names the member in the failure texts.
common::Task<common::Result<void, model::WendrilError>> emit_queued(
    const DispatchContext& context, model::MessageType type, tl::expected<common::json::Value, model::AttestError> body,
    const std::string& destination, std::string_view what);

// A DeliveryAttestation of `env`, which arrived over `transport_id`, to its
// signer, attested at `at`; a failure is only logged.
common::Task<void> emit_attestation(const DispatchContext& context, const model::WendrilEnvelope& env,
                                    const std::string& transport_id, const common::UtcTime& at);
// A DeliveryRefusalAttestation of `env` for `reason`, the same way.
common::Task<void> emit_refusal(const DispatchContext& context, const model::WendrilEnvelope& env,
                                const std::string& transport_id, const model::RefusalReason& reason,
                                const common::UtcTime& at);

}  // namespace wendril::runtime::dispatch
