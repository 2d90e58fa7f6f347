// How detection events are asked for: the two JSON filters of the engine's
// methods, and the query records of the node read API's routes
// /manifold_conformity_aggregate, /detection_events and /scores. Every field
// is optional; an empty field places no restriction.
//
// Plain values that own their members; the query readers borrow the decoded
// pairs for the call and return a new record. Pure functions; safe from any
// thread like any value.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "common/error_cases.hpp"
#include "common/export.hpp"
#include "common/record.hpp"
#include "common/record_codecs.hpp"
#include "common/time.hpp"

namespace daskor::read {

// Detection events of the science layer. Read only.
struct EventFilterJson {
  std::optional<std::string> trace_id;
  std::optional<std::string> detector;
  std::optional<common::UtcTime> since;  // inclusive

  static const auto& json_record() {
    using namespace common::json;
    using F = EventFilterJson;
    static const auto r = record<F>("EventFilterJson", field("trace_id", &F::trace_id), field("detector", &F::detector),
                                    field("since", &F::since));
    return r;
  }
  friend bool operator==(const EventFilterJson&, const EventFilterJson&) = default;
};

// The most rows a transport filter asks for: a JSON integer from 0 to the
// largest signed 64-bit value. Anything else is refused when the filter is
// read, so that no backend meets a negative limit (SQLite reads one as "no
// limit") or one it would have to clamp.
struct FilterLimitCodec {
  static constexpr std::string_view kExpected = "a limit from 0 to 9223372036854775807";
  static common::json::Result<void> read(common::json::Reader& r, std::int64_t& out) {
    auto v = r.read_unsigned(static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()), kExpected);
    if (!v) return tl::unexpected(std::move(v.error()));
    out = static_cast<std::int64_t>(*v);
    return {};
  }
  static common::json::Result<void> read(const common::json::Value& value, std::int64_t& out) {
    auto v = common::json::detail::unsigned_from_value(
        value, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()), kExpected);
    if (!v) return tl::unexpected(std::move(v.error()));
    out = static_cast<std::int64_t>(*v);
    return {};
  }
  template <class W>
  static void write(W& w, std::int64_t n) {
    w.integer(n);
  }
};

// Detection events of the transport. Read only.
struct WendrilEventFilterJson {
  static constexpr std::int64_t kDefaultLimit = 1000;

  std::optional<std::string> tenant_id;
  std::optional<std::string> peer_key_id;
  std::optional<std::string> event_type;
  std::optional<common::UtcTime> recorded_after;  // exclusive
  std::optional<std::int64_t> limit;

  std::int64_t limit_or_default() const noexcept { return limit.value_or(kDefaultLimit); }

  static const auto& json_record() {
    using namespace common::json;
    using F = WendrilEventFilterJson;
    static const auto r =
        record<F>("WendrilEventFilterJson", field("tenant_id", &F::tenant_id), field("peer_key_id", &F::peer_key_id),
                  field("event_type", &F::event_type), field("recorded_after", &F::recorded_after),
                  field<common::json::OptionalOf<FilterLimitCodec, std::int64_t>>("limit", &F::limit));
    return r;
  }
  friend bool operator==(const WendrilEventFilterJson&, const WendrilEventFilterJson&) = default;
};

// Why a page size text is no page size; the texts are those the read API's
// callers have always been answered with.
struct PageSizeErrorCases {
  struct Empty {
    static constexpr std::string_view kind = "page_size_empty";
    std::string message() const;  // "cannot parse integer from empty string"
  };
  struct InvalidDigit {
    static constexpr std::string_view kind = "page_size_invalid_digit";
    std::string message() const;  // "invalid digit found in string"
  };
  struct TooLarge {
    static constexpr std::string_view kind = "page_size_too_large";
    std::string message() const;  // "number too large to fit in target type"
  };
};

class PageSizeError : public PageSizeErrorCases,
                      public common::ErrorCases<PageSizeErrorCases::Empty, PageSizeErrorCases::InvalidDigit,
                                                PageSizeErrorCases::TooLarge> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

namespace query_detail {
// A query-string time: RFC 3339 with "T", "t" or a blank between date and
// time and a required offset, held in UTC.
tl::expected<common::UtcTime, common::TimeParseError> parse_query_time(std::string_view text);
std::string format_query_time(const common::UtcTime& t);
// Decimal digits with an optional leading "+", within 32 unsigned bits.
tl::expected<std::uint32_t, PageSizeError> parse_page_size(std::string_view text);
std::string format_page_size(const std::uint32_t& n);
}  // namespace query_detail

using QueryTimeCodec = common::json::OptionalOf<
    common::json::StringCodec<common::UtcTime, &query_detail::parse_query_time, &query_detail::format_query_time>,
    common::UtcTime>;
// A page size arrives as query text and is written as a number.
struct PageSizeTextCodec
    : common::json::StringCodec<std::uint32_t, &query_detail::parse_page_size, &query_detail::format_page_size> {
  template <class W>
  static void write(W& w, std::uint32_t n) {
    w.unsigned_integer(n);
  }
};
using PageSizeCodec = common::json::OptionalOf<PageSizeTextCodec, std::uint32_t>;

struct ConformityAggregateQuery {
  std::optional<common::UtcTime> window_start;
  std::optional<common::UtcTime> window_end;
  std::optional<std::string> detector;

  static const auto& json_record() {
    using namespace common::json;
    using Q = ConformityAggregateQuery;
    static const auto r =
        record<Q>("ConformityAggregateQuery", field<QueryTimeCodec>("window_start", &Q::window_start),
                  field<QueryTimeCodec>("window_end", &Q::window_end), field("detector", &Q::detector));
    return r;
  }
  friend bool operator==(const ConformityAggregateQuery&, const ConformityAggregateQuery&) = default;
};

struct DetectionEventsQuery {
  std::optional<std::string> detector;
  std::optional<std::string> severity;  // checked by the route against its names
  std::optional<common::UtcTime> since;
  std::optional<common::UtcTime> until;
  std::optional<std::uint32_t> page_size;
  std::optional<std::string> cursor;  // opaque, from the previous page

  static const auto& json_record() {
    using namespace common::json;
    using Q = DetectionEventsQuery;
    static const auto r =
        record<Q>("DetectionEventsQuery", field("detector", &Q::detector), field("severity", &Q::severity),
                  field<QueryTimeCodec>("since", &Q::since), field<QueryTimeCodec>("until", &Q::until),
                  field<PageSizeCodec>("page_size", &Q::page_size), field("cursor", &Q::cursor));
    return r;
  }
  friend bool operator==(const DetectionEventsQuery&, const DetectionEventsQuery&) = default;
};

struct ScoresQuery {
  std::optional<std::string> trace_id;
  std::optional<std::string> agent_id_hash;
  std::optional<common::UtcTime> since;
  std::optional<common::UtcTime> until;
  std::optional<std::uint32_t> page_size;
  std::optional<std::string> cursor;

  static const auto& json_record() {
    using namespace common::json;
    using Q = ScoresQuery;
    static const auto r =
        record<Q>("ScoresQuery", field("trace_id", &Q::trace_id), field("agent_id_hash", &Q::agent_id_hash),
                  field<QueryTimeCodec>("since", &Q::since), field<QueryTimeCodec>("until", &Q::until),
                  field<PageSizeCodec>("page_size", &Q::page_size), field("cursor", &Q::cursor));
    return r;
  }
  friend bool operator==(const ScoresQuery&, const ScoresQuery&) = default;
};

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// The key and value pairs of a URL query string (form encoding: "&"
// between pairs, "=" before the value, "+" for a blank, %XX for a byte; a
// malformed escape is kept as written), in their order.
QueryPairs decode_query_string(std::string_view query);

// The decoded pairs as the object the query records are read from: every
// value a JSON string, repeated keys kept (so the reader refuses them).
std::string query_pairs_to_json(std::span<const std::pair<std::string, std::string>> pairs);

// A query record from decoded pairs. Unknown keys are skipped; a repeated
// known key fails with "duplicate field `x`"; an empty value is an empty
// text, not an empty field.
template <class Query>
common::json::Result<Query> read_query(std::span<const std::pair<std::string, std::string>> pairs) {
  auto q = common::json::from_text<Query>(query_pairs_to_json(pairs));
  if (!q) return tl::unexpected(common::json::Error(q.error().message()));  // positions mean nothing here
  return q;
}

// The body of the route's 400 answer for a refused query string.
std::string query_rejection_body(const common::json::Error& error);

}  // namespace daskor::read

// The JSON codecs of these records are compiled once, in the library.
extern template struct VISTREL_EXPORT common::json::RecordCodec<daskor::read::EventFilterJson>;
extern template struct VISTREL_EXPORT common::json::RecordCodec<daskor::read::WendrilEventFilterJson>;
extern template struct common::json::RecordCodec<daskor::read::ConformityAggregateQuery>;
extern template struct common::json::RecordCodec<daskor::read::DetectionEventsQuery>;
extern template struct common::json::RecordCodec<daskor::read::ScoresQuery>;
