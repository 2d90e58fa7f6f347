/*
 * Serves a read-only HTTP API over stored detection events and calibration versions. A request
 * passes through serve, which matches the path against a fixed table, checks the method, has admit
 * verify the bearer token against the peer ACL, and then calls one method of Handlers. The three
 * listing handlers turn their query into an event query plus a page request and share one paging
 * routine, while the others build their answers themselves. Failures travel as ready-made HTTP
 * responses in the error side of a Result, so a caller simply returns them. One immutable state
 * object is shared by all requests.
 */
#include "vistrel_core/role/read_api.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "common/record.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "common/uuid.hpp"
#include "daskor/engine/ops/derived.hpp"
#include "daskor/read/detection_query.hpp"
#include "wendril/http/transports.hpp"
#include "wendril/runtime/verify_directory.hpp"

// Paired with the ON at the end of the file, so the coroutines in between are all covered by it.
VISTREL_FRAME_DELETE_WARNING_OFF

namespace vistrel_core::role {

namespace {

using daskor::derived::DetectionEvent;
using daskor::derived::DetectionSeverity;
using daskor::engine::ops::DetectionEventPageQuery;
using wendril::http::HttpRequest;
using wendril::http::HttpResponse;

// Used when a request names no page size; page_request still caps it at kMaxReadApiPage.
constexpr std::uint32_t kDefaultPage = 100;
// One day (24 * 3600), the length of the aggregate window when the query gives no window_start.
constexpr std::int64_t kDefaultWindowSeconds = 86400;

// ---- bodies ------------------------------------------------------------------

struct ErrorBody {
  // A short fixed code such as "not_found" that clients can branch on; the changing text goes into
  // detail.
  std::string error;
  std::optional<std::string> detail;
  static const auto& json_record() {
    using namespace common::json;
    static const auto r =
        record<ErrorBody>("ErrorBody", field("error", &ErrorBody::error), field("detail", &ErrorBody::detail).write_null());
    return r;
  }
};

// The wire form of a stored event. Ids and enums are already text here, so to_event_body does all
// the conversion and the record below only names the keys.
struct EventBody {
  std::string detection_id;
  std::string trace_id;
  std::string detector;
  std::string severity;
  std::string conformity_variant;
  common::json::Value conformity_payload;
  std::int32_t orvel_calibration_version = 0;
  std::string vistrel_core_version;
  common::UtcTime ts;
  static const auto& json_record() {
    using namespace common::json;
    using B = EventBody;
    // The static is built on the first call and reused; C++ makes that initialization happen once
    // even when several threads arrive together. The strings are the JSON keys clients see, so
    // renaming a member leaves the format alone while changing a string breaks it.
    static const auto r = record<B>(
        "DetectionEventBody", field("detection_id", &B::detection_id), field("trace_id", &B::trace_id),
        field("detector", &B::detector), field("severity", &B::severity),
        field("conformity_variant", &B::conformity_variant), field("conformity_payload", &B::conformity_payload),
        field("orvel_calibration_version", &B::orvel_calibration_version),
        field("vistrel_core_version", &B::vistrel_core_version), field("ts", &B::ts));
    return r;
  }
};

struct EventPage {
  std::vector<EventBody> items;
  // The detection_id of the last item when more events follow, otherwise unset. A client sends it
  // back as cursor to get the next page.
  std::optional<std::string> next_cursor;
  static const auto& json_record() {
    using namespace common::json;
    static const auto r = record<EventPage>("EventPage", field("items", &EventPage::items),
                                            field("next_cursor", &EventPage::next_cursor).write_null());
    return r;
  }
};

struct BundleSummary {
  std::int32_t version = 0;
  std::optional<common::UtcTime> registered_at;  // never known here
  // True for the version equal to the node's configured calibration version.
  bool is_current = false;
  static const auto& json_record() {
    using namespace common::json;
    using B = BundleSummary;
    static const auto r =
        record<B>("CalibrationBundleSummary", field("version", &B::version),
                  field("registered_at", &B::registered_at).write_null(), field("is_current", &B::is_current));
    return r;
  }
};

struct ConformityAggregate {
  common::UtcTime window_start;
  common::UtcTime window_end;
  // The sum of all event counts in the window. Each counted row also goes into one conformity
  // bucket, one severity bucket and one detector entry, so each of those three groups adds up to
  // this number.
  std::uint64_t traces_scored = 0;
  std::uint64_t conformity_numeric = 0;
  std::uint64_t conformity_indeterminate = 0;
  std::uint64_t conformity_unavailable = 0;
  // Holds only detectors that have at least one row in the window; a detector without events is
  // absent and not listed as zero.
  std::map<std::string, std::uint64_t> detector_fire_counts;
  std::uint64_t severity_info = 0;
  std::uint64_t severity_warning = 0;
  std::uint64_t severity_critical = 0;
  static const auto& json_record() {
    using namespace common::json;
    using A = ConformityAggregate;
    static const auto r = record<A>(
        "ConformityAggregate", field("window_start", &A::window_start), field("window_end", &A::window_end),
        field("traces_scored", &A::traces_scored), field("conformity_numeric", &A::conformity_numeric),
        field("conformity_indeterminate", &A::conformity_indeterminate),
        field("conformity_unavailable", &A::conformity_unavailable),
        field("detector_fire_counts", &A::detector_fire_counts), field("severity_info", &A::severity_info),
        field("severity_warning", &A::severity_warning), field("severity_critical", &A::severity_critical));
    return r;
  }
};

// The paging parameters of /scores/{trace_id}, which has no filters of its own.
struct TracePageQuery {
  std::optional<std::uint32_t> page_size;
  std::optional<std::string> cursor;
  static const auto& json_record() {
    using namespace common::json;
    using Q = TracePageQuery;
    static const auto r = record<Q>("TracePageQuery", field<daskor::read::PageSizeCodec>("page_size", &Q::page_size),
                                    field("cursor", &Q::cursor));
    return r;
  }
};

// ---- responses -----------------------------------------------------------------

template <class Body>
HttpResponse json_response(unsigned status, const Body& body) {
  return HttpResponse{status, common::json::to_text(body), "application/json"};
}

HttpResponse error_json(unsigned status, std::string code, std::string detail) {
  return json_response(status, ErrorBody{std::move(code), std::move(detail)});
}

HttpResponse engine_unavailable_response() {
  return error_json(503, "engine_unavailable", "Engine not initialized");
}

HttpResponse internal_error(const daskor::BackendError& error) { return error_json(500, "internal_error", error.message()); }

// Used for an unknown path (404) and a refused method (405), which carry no ErrorBody.
HttpResponse empty(unsigned status) { return HttpResponse{status, std::string(), "application/json"}; }

// The fields are filled by position, so their order must follow the declaration order of
// EventBody. Several neighbours are strings, and swapping two of them would still compile.
EventBody to_event_body(const DetectionEvent& e) {
  return EventBody{common::to_string(e.detection_id),
                   e.trace_id,
                   e.detector,
                   std::string(daskor::derived::as_str(e.severity)),
                   std::string(daskor::derived::as_str(e.conformity_variant)),
                   e.conformity_payload,
                   e.orvel_calibration_version,
                   e.vistrel_core_version,
                   e.ts};
}

// ---- parameters ----------------------------------------------------------------

// A path segment with its %XX escapes decoded ("+" is a plus here, not a
// blank); why not, when it is no text the stores can compare (not UTF-8,
// or a NUL, which PostgreSQL text cannot hold and SQLite would cut).
common::Result<std::string, std::string> decode_segment(std::string_view segment) {
  // Decoding comes before both checks because escapes can hide what they look for: "%00" is plain
  // text until it becomes a NUL, and "%FF" becomes a byte that is not valid UTF-8. "a%2Bb" and
  // "a+b" both give "a+b".
  std::string out = common::percent_decode(segment);
  if (!common::utf8::is_valid(out)) return tl::unexpected(std::string("path segment is not valid UTF-8"));
  if (out.find('\0') != std::string::npos) return tl::unexpected(std::string("path segment holds a NUL byte"));
  return out;
}

// A rejected query string is answered in plain text, unlike the JSON errors the handlers build for
// values that parse but make no sense.
HttpResponse query_refused(const common::json::Error& error) {
  return HttpResponse{400, daskor::read::query_rejection_body(error), "text/plain; charset=utf-8"};
}

template <class Query>
common::Result<Query, HttpResponse> parse_query(std::string_view query) {
  // Decodes the raw query string and then reads it into the record Query describes. The error side
  // is already the finished 400, so handlers return it unchanged.
  auto q = daskor::read::read_query<Query>(daskor::read::decode_query_string(query));
  if (!q) return tl::unexpected(query_refused(q.error()));
  return std::move(*q);
}

// The page the request asks for: its size (bounded) and where it starts.
struct PageRequest {
  std::uint32_t size = kDefaultPage;
  // The last event the client has already seen; unset means the first page.
  std::optional<common::Uuid> after;
};

common::Result<PageRequest, HttpResponse> page_request(const std::optional<std::uint32_t>& page_size,
                                                       const std::optional<std::string>& cursor) {
  PageRequest page;
  // An oversized request is cut down to the maximum and not refused. Zero is kept, and page()
  // answers it without a read. The cap also bounds the size + 1 computed there.
  page.size = std::min(page_size.value_or(kDefaultPage), kMaxReadApiPage);
  if (cursor) {
    // A cursor is the text of a detection_id. Only its form is checked here; a cursor the engine
    // rejects comes back from the read as InvalidArgument, which page() also reports as
    // invalid_cursor.
    auto id = common::parse_uuid(*cursor);
    if (!id) return tl::unexpected(error_json(400, "invalid_cursor", fmt::format("not a valid cursor: {}", *cursor)));
    page.after = *id;
  }
  return page;
}

// ---- handlers --------------------------------------------------------------------

struct Handlers {
  // A reference, so the state must outlive every coroutine started on this object. The router's
  // frame holds the shared pointer that ensures it.
  const NodeApiState& state;

  // One page: one event more than the page holds is read, to learn whether
  // another page follows.
  common::Task<HttpResponse> page(DetectionEventPageQuery query, PageRequest request, bool miss_is_404,
                                  std::string miss_text) const {
    // The callers parse their parameters first, so a malformed query gets its 400 even while there
    // is no engine, and only a well-formed one gets this 503.
    if (!state.engine) co_return engine_unavailable_response();
    EventPage page;
    // Without this, a full read would have more set and no items left after the resize, and
    // page.items.back() below would be called on an empty vector. A size of 0 therefore gives 200
    // with no items and no cursor, even for a trace that does not exist.
    if (request.size == 0) co_return json_response(200, page);
    query.after = request.after;
    // With size 2 the limit is 3. If three events come back, the third is dropped and next_cursor
    // is the id of the second, so the next page starts with the dropped one. If two or fewer come
    // back, next_cursor stays unset.
    query.limit = request.size + 1;
    // Each read is made before it is awaited: g++ 12 destroys twice an
    // argument temporary made inside a co_await expression.
    auto read = daskor::engine::ops::list_detection_events_page(state.engine, std::move(query));
    auto events = co_await std::move(read);
    if (!events) {
      if (events.error().is<daskor::BackendError::InvalidArgument>())
        co_return error_json(400, "invalid_cursor", events.error().message());
      co_return internal_error(events.error());
    }
    // Only an empty first page means the thing asked for is missing. With a cursor, an empty
    // result is just the end of the list and gives 200 with no items.
    if (events->empty() && miss_is_404 && !request.after) co_return error_json(404, "not_found", std::move(miss_text));
    const bool more = events->size() > request.size;
    if (more) events->resize(request.size);
    for (const auto& e : *events) page.items.push_back(to_event_body(e));
    // Taken after the resize, so it names the last event sent and not the extra one; using the
    // extra one would make the client skip it.
    if (more) page.next_cursor = page.items.back().detection_id;
    co_return json_response(200, page);
  }

  common::Task<HttpResponse> list_scores(std::string_view raw_query) const {
    auto q = parse_query<daskor::read::ScoresQuery>(raw_query);
    if (!q) co_return std::move(q.error());
    // The stored events carry no agent, so no event could be said to match.
    if (q->agent_id_hash)
      co_return error_json(400, "unsupported_filter", "agent_id_hash: detection events carry no agent");
    auto request = page_request(q->page_size, q->cursor);
    if (!request) co_return std::move(request.error());
    DetectionEventPageQuery query;
    query.trace_id = q->trace_id;
    query.since = q->since;
    query.until = q->until;
    // An empty result is a normal answer for a filtered list, so no 404 is asked for and the miss
    // text stays unused.
    auto answer = page(std::move(query), *request, false, std::string());
    co_return co_await std::move(answer);
  }

  common::Task<HttpResponse> trace_scores(const std::string& trace_id, std::string_view raw_query) const {
    auto q = parse_query<TracePageQuery>(raw_query);
    if (!q) co_return std::move(q.error());
    auto request = page_request(q->page_size, q->cursor);
    if (!request) co_return std::move(request.error());
    DetectionEventPageQuery query;
    // The trace id comes from the path, already decoded and checked by match(). It is compared as
    // text and needs no particular format.
    query.trace_id = trace_id;
    auto answer = page(std::move(query), *request, true, fmt::format("trace_id {} not found", trace_id));
    co_return co_await std::move(answer);
  }

  common::Task<HttpResponse> list_detection_events(std::string_view raw_query) const {
    auto q = parse_query<daskor::read::DetectionEventsQuery>(raw_query);
    if (!q) co_return std::move(q.error());
    // The severity parameter is a lower bound, not an exact match. Without it the bound is info,
    // the lowest level.
    DetectionSeverity minimum = DetectionSeverity::info;
    if (q->severity) {
      auto level = common::json::enum_from_name<DetectionSeverity>(*q->severity);
      if (!level) co_return error_json(400, "invalid_severity", fmt::format("unknown severity {}", *q->severity));
      minimum = *level;
    }
    auto request = page_request(q->page_size, q->cursor);
    if (!request) co_return std::move(request.error());
    DetectionEventPageQuery query;
    query.detector = q->detector;
    query.since = q->since;
    query.until = q->until;
    // "warning" gives {warning, critical} and "critical" gives {critical}. For info the list stays
    // empty, the same unfiltered form list_scores uses. The comparison relies on the enum
    // declaring its levels in rising order.
    for (auto level : {DetectionSeverity::info, DetectionSeverity::warning, DetectionSeverity::critical})
      if (level >= minimum && minimum != DetectionSeverity::info) query.severities.push_back(level);
    auto answer = page(std::move(query), *request, false, std::string());
    co_return co_await std::move(answer);
  }

  common::Task<HttpResponse> detection_event(const std::string& text) const {
    // Checked before the engine is touched, so a malformed id gets a 400 and only a well-formed id
    // without an event gets a 404.
    auto id = common::parse_uuid(text);
    if (!id) co_return error_json(400, "invalid_detection_id", fmt::format("not a valid UUID: {}", text));
    if (!state.engine) co_return engine_unavailable_response();
    DetectionEventPageQuery query;
    query.detection_id = *id;
    query.limit = 1;
    auto read = daskor::engine::ops::list_detection_events_page(state.engine, std::move(query));
    auto events = co_await std::move(read);
    if (!events) co_return internal_error(events.error());
    if (events->empty()) co_return error_json(404, "not_found", fmt::format("detection_id {} not found", text));
    co_return json_response(200, to_event_body(events->front()));
  }

  common::Task<HttpResponse> conformity_aggregate(std::string_view raw_query) const {
    auto q = parse_query<daskor::read::ConformityAggregateQuery>(raw_query);
    if (!q) co_return std::move(q.error());
    ConformityAggregate out;
    // The end is settled first because the default start is counted back from it. A query with
    // only window_end set to noon on the 10th covers noon on the 9th to noon on the 10th.
    out.window_end = q->window_end.value_or(common::utc_now());
    if (q->window_start) {
      out.window_start = *q->window_start;
    } else {
      auto start = out.window_end.plus(-std::chrono::seconds(kDefaultWindowSeconds));
      // If the subtraction yields no representable time, the start falls back to the end, so the
      // window has no length instead of the request failing.
      out.window_start = start.value_or(out.window_end);
    }
    if (!state.engine) co_return engine_unavailable_response();
    auto read = daskor::engine::ops::count_detection_events(state.engine, out.window_start, out.window_end, q->detector);
    auto counts = co_await std::move(read);
    if (!counts) co_return internal_error(counts.error());
    // Rows may share a detector, variant or severity, so everything is added up and nothing
    // assigned. Rows (a, numeric, info, 3) and (a, unavailable, critical, 2) give traces_scored 5,
    // a fire count of 5 for a, one conformity bucket of 3 and one of 2, and likewise for severity.
    for (const auto& c : *counts) {
      out.traces_scored += c.count;
      out.detector_fire_counts[c.detector] += c.count;
      switch (c.conformity_variant) {
        case daskor::derived::ConformityVariant::numeric: out.conformity_numeric += c.count; break;
        case daskor::derived::ConformityVariant::indeterminate: out.conformity_indeterminate += c.count; break;
        case daskor::derived::ConformityVariant::unavailable: out.conformity_unavailable += c.count; break;
      }
      switch (c.severity) {
        case DetectionSeverity::info: out.severity_info += c.count; break;
        case DetectionSeverity::warning: out.severity_warning += c.count; break;
        case DetectionSeverity::critical: out.severity_critical += c.count; break;
      }
    }
    co_return json_response(200, out);
  }

  HttpResponse calibration_bundles() const {
    const std::int32_t n = state.orvel_calibration_version;
    std::vector<BundleSummary> out;
    // Version 0 is listed, as current, only when the node is configured with it. With version 3
    // the list is 1, 2, 3 and only 3 is current; a negative version gives an empty list.
    if (n == 0) out.push_back({0, std::nullopt, true});
    for (std::int32_t v = 1; v > 0 && v <= n; ++v) out.push_back({v, std::nullopt, v == n});
    return json_response(200, out);
  }

  HttpResponse calibration_bundle(const std::string& text) const {
    std::string_view digits = text;
    bool negative = false;
    // One leading sign is accepted, so "+3" means 3. The plus survives because path segments are
    // decoded without turning it into a blank. A sign alone leaves no digits and is refused below.
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    std::int64_t value = 0;
    // Eleven digits are enough for any 32-bit value and far too few to overflow the 64-bit sum, so
    // the loop needs no overflow check. Leading zeros count towards the limit.
    bool ok = !digits.empty() && digits.size() <= 11;
    for (char c : digits) {
      if (!ok) break;
      if (c < '0' || c > '9') ok = false;
      else value = value * 10 + (c - '0');
    }
    if (negative) value = -value;
    // Text that is no 32-bit integer is a 400: "2147483648" and "1x" both end here. "-5" is a
    // valid integer and goes on to the 404 below.
    if (!ok || value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
      return error_json(400, "invalid_version", fmt::format("version must be an integer, got {}", text));
    const auto version = static_cast<std::int32_t>(value);
    // Versions from 1 to the configured one are taken to exist; no store is asked.
    if (version <= 0 || version > state.orvel_calibration_version)
      return error_json(404, "not_found", fmt::format("calibration bundle version {} not found", version));
    return json_response(200, BundleSummary{version, std::nullopt, version == state.orvel_calibration_version});
  }
};

// ---- admission -------------------------------------------------------------------

// The node's directory as the token check sees it: a key outside the ACL is
// not looked up and is remembered, so the refusal can say why.
class AclDirectory final : public wendril::runtime::VerifyDirectory {
 public:
  AclDirectory(std::shared_ptr<wendril::runtime::VerifyDirectory> inner, const std::vector<std::string>* acl)
      : inner_(std::move(inner)), acl_(acl) {}

  common::Task<verification::HybridVerifyResult> verify_hybrid_via_directory(
      std::vector<std::uint8_t> canonical_bytes, std::string signing_key_id, std::string ed25519_sig_b64,
      std::optional<std::string> ml_dsa_65_sig_b64, verification::HybridPolicy policy,
      std::optional<verification::HybridDuration> row_age) override {
    return inner_->verify_hybrid_via_directory(std::move(canonical_bytes), std::move(signing_key_id),
                                               std::move(ed25519_sig_b64), std::move(ml_dsa_65_sig_b64), policy,
                                               row_age);
  }
  common::Task<common::Result<std::vector<wendril::runtime::AccordHolderKey>, wendril::model::VerifyError>>
  list_accord_holders() override {
    return inner_->list_accord_holders();
  }
  common::Task<common::Result<std::optional<std::array<std::uint8_t, 32>>, wendril::model::VerifyError>>
  lookup_public_key(std::string key_id) override {
    // A missing ACL admits nobody, the same as an empty one. The match is exact, and returning no
    // key makes a refused key look unknown to the token check, while refused_ keeps the real
    // reason for admit().
    if (!acl_ || std::find(acl_->begin(), acl_->end(), key_id) == acl_->end()) {
      refused_ = key_id;
      co_return std::optional<std::array<std::uint8_t, 32>>();
    }
    co_return co_await inner_->lookup_public_key(std::move(key_id));
  }

  const std::optional<std::string>& refused() const { return refused_; }

 private:
  std::shared_ptr<wendril::runtime::VerifyDirectory> inner_;
  // Not owned. It points into the state's peer_acl, which must stay alive as long as this object
  // is in use.
  const std::vector<std::string>* acl_;
  std::optional<std::string> refused_;
};

// None when the request may be served; else the refusal.
common::Task<std::optional<HttpResponse>> admit(const NodeApiState& state, const HttpRequest& request) {
  if (!state.directory) co_return error_json(401, "unauthorized", "no directory to verify tokens against");
  // Made anew for each request, because refused_ belongs to a single token check; a shared gate
  // would mix up the refusals of concurrent requests.
  auto gate = std::make_shared<AclDirectory>(state.directory, state.peer_acl.get());
  wendril::http::BearerAuth bearer{std::nullopt, gate};
  auto checked = co_await wendril::http::check_bearer(bearer, request);
  if (checked) co_return std::nullopt;
  // Asked only after the check has failed. A key outside the ACL gets 403 with its id, and any
  // other failure, such as a missing or bad token, gets 401 with the checker's message.
  if (gate->refused())
    co_return error_json(403, "forbidden", fmt::format("key {} is not admitted by the node's peer ACL", *gate->refused()));
  co_return error_json(401, "unauthorized", checked.error().message());
}

// ---- routing ---------------------------------------------------------------------

enum class Route { scores, trace_scores, detection_events, detection_event, aggregate, bundles, bundle };

struct Matched {
  Route route;
  std::string parameter;  // decoded path segment
};

struct RouteEntry {
  std::string_view path;
  bool has_parameter;
  Route route;
};

// Paths are relative to api_root. An entry with a parameter ends in a slash and takes exactly one
// further segment; the others must match in full, so "/scores" and "/scores/x" never compete and
// their order does not matter.
constexpr RouteEntry kRoutes[] = {
    {"/scores", false, Route::scores},
    {"/scores/", true, Route::trace_scores},
    {"/detection_events", false, Route::detection_events},
    {"/detection_events/", true, Route::detection_event},
    {"/manifold_conformity_aggregate", false, Route::aggregate},
    {"/calibration_bundles", false, Route::bundles},
    {"/calibration_bundles/", true, Route::bundle},
};

// The route of a path below the root; none for a path outside the table;
// an undecodable parameter is a 400 of its own.
common::Result<std::optional<Matched>, HttpResponse> match(std::string_view rest) {
  for (const RouteEntry& entry : kRoutes) {
    if (!entry.has_parameter) {
      if (rest == entry.path) return std::optional<Matched>(Matched{entry.route, {}});
      continue;
    }
    if (!rest.starts_with(entry.path)) continue;
    const std::string_view segment = rest.substr(entry.path.size());
    // The slash test runs on the raw segment: "/scores/a/b" matches nothing, while "/scores/a%2Fb"
    // is one segment and gives the parameter "a/b". An empty segment, as in "/scores/", matches
    // nothing either.
    if (segment.empty() || segment.find('/') != std::string_view::npos) continue;
    auto decoded = decode_segment(segment);
    if (!decoded) return tl::unexpected(HttpResponse{400, std::move(decoded).error(), "text/plain; charset=utf-8"});
    return std::optional<Matched>(Matched{entry.route, std::move(*decoded)});
  }
  return std::optional<Matched>();
}

common::Task<HttpResponse> serve(const NodeApiState& state, HttpRequest& request) {
  // The path and query below are views into request.target, so the request must stay alive and
  // unchanged until the handler has finished.
  const std::string_view target = request.target;
  const std::size_t mark = target.find('?');
  const std::string_view path = target.substr(0, mark);
  const std::string_view query = mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
  // A plain prefix test is enough because every table path starts with a slash: with root "/v",
  // the path "/vx/scores" leaves "x/scores", which matches no entry.
  if (!path.starts_with(state.api_root)) co_return empty(404);
  auto matched = match(path.substr(state.api_root.size()));
  if (!matched) co_return std::move(matched.error());
  if (!*matched) co_return empty(404);
  const bool head = request.method == "HEAD";
  if (request.method != "GET" && !head) co_return empty(405);
  // Runs after routing and the method check, so unknown paths, wrong methods and undecodable
  // segments are answered without a token check, and no handler runs before admission.
  if (auto refused = co_await admit(state, request)) co_return std::move(*refused);

  const Handlers h{state};
  // Refers into matched, which lives in this coroutine's frame, so it stays valid while the
  // handlers are suspended.
  const std::string& p = (*matched)->parameter;
  HttpResponse response;
  switch ((*matched)->route) {
    case Route::scores: response = co_await h.list_scores(query); break;
    case Route::trace_scores: response = co_await h.trace_scores(p, query); break;
    case Route::detection_events: response = co_await h.list_detection_events(query); break;
    case Route::detection_event: response = co_await h.detection_event(p); break;
    case Route::aggregate: response = co_await h.conformity_aggregate(query); break;
    case Route::bundles: response = h.calibration_bundles(); break;
    case Route::bundle: response = h.calibration_bundle(p); break;
  }
  // HEAD is answered as GET is; the server sends its headers alone.
  co_return response;
}

}  // namespace

wendril::http::HttpHandler read_api_router(NodeApiState state) {
  // Moved into a const shared object once, so concurrent requests read the same state without a
  // lock and nothing is copied per request except the pointer.
  auto shared = std::make_shared<const NodeApiState>(std::move(state));
  return [shared](HttpRequest& request) -> common::Task<HttpResponse> {
    auto keep = shared;  // the frame holds the state, whatever happens to this callable
    co_return co_await serve(*keep, request);
  };
}

}  // namespace vistrel_core::role

VISTREL_FRAME_DELETE_WARNING_ON
