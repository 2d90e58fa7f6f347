// Shared by the outbound queue's tests: a clock the test moves, and the
// federation key rows the queue's references need.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/time.hpp"
#include "crypto/sha.hpp"
#include "daskor/outbound/outbound_requests.hpp"

namespace outbound_test {

// The time every operation of a queue reads, moved by the test.
class FakeClock {
 public:
  explicit FakeClock(common::UtcTime t) : now_(t) {}
  common::UtcTime now() const {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void set(common::UtcTime t) {
    std::lock_guard lock(mutex_);
    now_ = t;
  }
  void advance(std::chrono::nanoseconds d) { set(*now().plus(d)); }

 private:
  mutable std::mutex mutex_;
  common::UtcTime now_;
};

// A federation key row (portable text) with `blob` as its content hash
// literal, in the dialect's form.
inline std::string federation_key_sql(std::string_view key_id, std::string_view blob) {
  return fmt::format(
      "INSERT INTO vistrel.federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, identity_ref, "
      "valid_from, registration_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
      "scrub_timestamp, daskor_row_hash) VALUES ('{0}', 'AAAA', 'hybrid', 'agent', '{0}', "
      "'2025-01-01T00:00:00Z', '{{}}', {1}, 'sig', '{0}', '2025-01-01T00:00:00Z', 'hash')",
      key_id, blob);
}

// An envelope whose body is the JSON array [n], and the SHA-256 of that
// body's text: the pair the queue checks on enqueue and matches
// acknowledgements by.
inline std::vector<std::uint8_t> envelope_with_body(std::uint8_t n) {
  const std::string text = fmt::format(R"({{"message_type":"accord_event_batch","body":[{}],"signature":""}})", n);
  return {text.begin(), text.end()};
}
inline std::vector<std::uint8_t> body_sha256(std::uint8_t n) {
  const auto digest = crypto::sha256(fmt::format("[{}]", n));
  return {digest.begin(), digest.end()};
}

// `r` with the smallest envelope the enqueue's checks take ({"body":1}) and
// with the largest (8 MiB: blanks after the object are part of its text, and
// an acknowledgement time-out, allowed though none is asked for).
inline daskor::outbound::OutboundEnqueue smallest_envelope(daskor::outbound::OutboundEnqueue r) {
  r.envelope_bytes = {'{', '"', 'b', 'o', 'd', 'y', '"', ':', '1', '}'};
  r.body_size_bytes = 10;
  const auto one = crypto::sha256(std::string_view("1"));
  r.body_sha256.assign(one.begin(), one.end());
  return r;
}
inline daskor::outbound::OutboundEnqueue largest_envelope(daskor::outbound::OutboundEnqueue r) {
  r.envelope_bytes.resize(daskor::outbound::kMaxBodySizeBytes, ' ');
  r.body_size_bytes = daskor::outbound::kMaxBodySizeBytes;
  r.ack_timeout_seconds = 30;
  return r;
}

}  // namespace outbound_test
