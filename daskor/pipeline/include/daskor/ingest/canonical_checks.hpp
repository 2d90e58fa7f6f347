// Canonical-form checks of signed fields: the fixed 24-character timestamp,
// lower-case hexadecimal, and a signing time not ahead of the clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "common/time.hpp"

namespace daskor::ingest {

class CanonicalFormViolation {
 public:
  enum class Kind : std::uint8_t {
    canonicalization_timestamp,  // value, reason
    canonicalization_hex,        // value, reason
    signed_at_in_future,         // value, seconds_ahead
  };

  static CanonicalFormViolation timestamp(std::string value, std::string reason);
  static CanonicalFormViolation hex(std::string value, std::string reason);
  static CanonicalFormViolation in_future(std::int64_t seconds_ahead, std::string value);

  Kind kind() const noexcept { return kind_; }
  // The kind's name, which callers put before the text.
  std::string_view kind_token() const noexcept;
  const std::string& value() const noexcept { return value_; }
  const std::string& reason() const noexcept { return reason_; }
  std::int64_t seconds_ahead() const noexcept { return seconds_ahead_; }

  std::string message() const;

  friend bool operator==(const CanonicalFormViolation&, const CanonicalFormViolation&) = default;

 private:
  explicit CanonicalFormViolation(Kind kind) noexcept : kind_(kind) {}
  Kind kind_;
  std::string value_;
  std::string reason_;
  std::int64_t seconds_ahead_ = 0;
};

// Exactly "YYYY-MM-DDTHH:MM:SS.sssZ" and a real date-time.
tl::expected<void, CanonicalFormViolation> check_timestamp_shape(std::string_view text);

// Only 0-9 and a-f, whole bytes, and (when check_length) exactly expected_bytes
// bytes once decoded. The empty text passes.
tl::expected<void, CanonicalFormViolation> check_lower_hex(std::string_view text,
                                                           bool check_length,
                                                           std::size_t expected_bytes);

// A parseable RFC 3339 time no more than `skew` ahead of `now` (exactly the
// skew passes).
tl::expected<void, CanonicalFormViolation> check_signed_at_not_future(
    std::string_view text, const common::UtcTime& now, std::int64_t skew_seconds,
    std::uint32_t skew_nanos);

}  // namespace daskor::ingest
