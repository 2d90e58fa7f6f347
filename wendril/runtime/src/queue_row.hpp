#pragma once
// The durable queue's row for one signed envelope, written the one way both
// durable sends and dispatch's emissions write it; the caller adds what it
// asks of delivery (acknowledgement, attempts, lifetime).
#include <string>
#include <string_view>

#include "daskor/outbound/outbound_requests.hpp"
#include "wendril/model/envelope.hpp"
#include "wendril/model/message_type.hpp"

namespace wendril::runtime::detail {

daskor::outbound::OutboundEnqueue queue_row(std::string sender_key_id, std::string destination_key_id,
                                            model::MessageType type, std::string_view envelope_bytes,
                                            const model::Digest32& body_sha256);

}  // namespace wendril::runtime::detail
