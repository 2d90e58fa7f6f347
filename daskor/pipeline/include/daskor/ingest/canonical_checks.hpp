// Canonical-form checks of signed fields: the fixed 24-character timestamp,
// lower-case hexadecimal, and a signing time not ahead of the clock.
//
// The checks read their texts for the call only; a violation owns a bounded
// preview of the value, never a view of it. Pure; safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "common/error_cases.hpp"
#include "common/time.hpp"

namespace daskor::ingest {

// Offending values are carried as previews, so a value of any size gives a
// bounded message: up to 128 bytes whole; a longer value is cut after its
// 128th character, or (when it has no more than 128 characters) at the last
// character boundary at or before byte 128, and "…" is appended.
inline constexpr std::size_t kValuePreviewBytes = 128;
std::string value_preview(std::string_view value);

// CanonicalFormViolation's kinds: each case's position in its list. The
// names are also the cases' tokens, which callers put before the text.
enum class CanonicalFormViolationKind : std::uint8_t {
  canonicalization_timestamp,
  canonicalization_hex,
  signed_at_in_future,
};

struct CanonicalFormViolationCases {
  // "KVX §0.5 invalid datetime: {value} — {reason}"
  struct CanonicalizationTimestamp {
    static constexpr CanonicalFormViolationKind kind = CanonicalFormViolationKind::canonicalization_timestamp;
    static constexpr std::string_view token = "canonicalization_timestamp";
    std::string value;
    std::string reason;
    std::string message() const;
  };
  // "KVX §0.6 invalid hex: {value} — {reason}"
  struct CanonicalizationHex {
    static constexpr CanonicalFormViolationKind kind = CanonicalFormViolationKind::canonicalization_hex;
    static constexpr std::string_view token = "canonicalization_hex";
    std::string value;
    std::string reason;
    std::string message() const;
  };
  // "KVX §0.7 signed_at in future: {value} ({seconds_ahead}s ahead of now)"
  struct SignedAtInFuture {
    static constexpr CanonicalFormViolationKind kind = CanonicalFormViolationKind::signed_at_in_future;
    static constexpr std::string_view token = "signed_at_in_future";
    std::string value;
    std::int64_t seconds_ahead = 0;
    std::string message() const;
  };
};

class CanonicalFormViolation : public CanonicalFormViolationCases,
                               public common::ErrorCases<CanonicalFormViolationCases::CanonicalizationTimestamp,
                                                         CanonicalFormViolationCases::CanonicalizationHex,
                                                         CanonicalFormViolationCases::SignedAtInFuture> {
 public:
  using ErrorCases::ErrorCases;
  // The kind's name, which callers put before the text.
  std::string_view kind_token() const noexcept;
  std::string message() const;
};

// Exactly "YYYY-MM-DDTHH:MM:SS.sssZ" and a real date-time.
tl::expected<void, CanonicalFormViolation> check_timestamp_shape(std::string_view text);

// Only 0-9 and a-f, whole bytes, and (when check_length) exactly expected_bytes
// bytes once decoded. The empty text passes.
tl::expected<void, CanonicalFormViolation> check_lower_hex(std::string_view text, bool check_length,
                                                           std::size_t expected_bytes);

// A parseable RFC 3339 time no more than `skew` ahead of `now` (exactly the
// skew passes).
tl::expected<void, CanonicalFormViolation> check_signed_at_not_future(std::string_view text, const common::UtcTime& now,
                                                                      std::int64_t skew_seconds,
                                                                      std::uint32_t skew_nanos);

}  // namespace daskor::ingest
