/*
 * Fills one outbound queue row from an envelope already signed, storing its bytes and digest
 * unchanged and making it due at once.
 */
#include "queue_row.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "common/time.hpp"

namespace wendril::runtime::detail {

daskor::outbound::OutboundEnqueue queue_row(std::string sender_key_id, std::string destination_key_id,
                                            model::MessageType type, std::string_view envelope_bytes,
                                            const model::Digest32& body_sha256) {
  constexpr std::size_t kMaxSize = std::numeric_limits<std::int32_t>::max();
  daskor::outbound::OutboundEnqueue row;
  row.sender_key_id = std::move(sender_key_id);
  row.destination_key_id = std::move(destination_key_id);
  row.message_type = std::string(model::wire_name(type));
  row.wendril_schema_version = std::string(model::kSchemaVersionText);
  row.body_sha256.assign(body_sha256.begin(), body_sha256.end());
  // Counts the whole envelope. The field is a signed 32-bit number, so a size of 2147483648 is
  // held at 2147483647 instead of turning negative in the cast; the bytes stored below are not
  // cut.
  row.body_size_bytes = static_cast<std::int32_t>(std::min(envelope_bytes.size(), kMaxSize));
  row.envelope_bytes.assign(envelope_bytes.begin(), envelope_bytes.end());
  row.next_attempt_after = common::utc_now();
  return row;
}

}  // namespace wendril::runtime::detail
