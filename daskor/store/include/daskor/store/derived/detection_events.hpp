// Detection events on either backend: the science layer's hybrid-signed
// findings about traces (verified by the engine against the key directory,
// then stored here) and the transport's verdicts about peers (stored as
// given), each written idempotently and read back with a filter.
//
//   auto stored = co_await store.derived().store_detection_event(event);   // its signature verified
//   if (!stored) ... stored.error().kind() ...
//   auto events = co_await store.derived().get_detection_events(filter);   // newest first, at most 1000
//
// Science-layer events. The engine's put_detection_event verifies the hybrid
// signature over `canonical_bytes` against the directory keys of
// `signing_key_id` under the strict policy (a refusal is a SignedPutError);
// store_detection_event then checks the lengths of the digest and the two
// signatures, and checks that the columns say what the signed canonical
// bytes say (a column that disagrees with them is refused: only the
// canonical bytes are covered by the signature). It then inserts the row; an
// existing `detection_id` with the same canonical bytes is success without a
// write, with other canonical bytes a Conflict.
//
// Transport events. put_wendril_detection_event stores the event as given:
// it verifies no signature and computes no hash; an existing `detection_id`
// with the same `daskor_row_hash` is success without a write, with another a
// Conflict. PostgreSQL refuses a `detection_id` that is not a UUID; SQLite
// stores any text. The reads order by (tenant_id, observed_at, detection_id)
// ascending, up to the filter's limit (1000 when it has none).
//
// Errors are BackendError values with the texts the operations below name;
// a PostgreSQL operation that finds no pooled connection fails with the
// pool's display text ("backend: pool get (after 4 attempts): ..."). No
// statement runs in an explicit transaction; a row once stored is never
// changed here.
//
// The operations are DerivedStore's (derived_store.hpp), each run on the
// store's lane, and may be called from any thread as that handle's may; the
// records are values the caller owns, copied into each operation.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/export.hpp"
#include "common/result.hpp"
#include "common/task.hpp"
#include "common/uuid.hpp"
#include "daskor/db/db.hpp"
#include "daskor/db/sql_dialect.hpp"
#include "daskor/derived/detection.hpp"
#include "daskor/derived/detection_queries.hpp"
#include "daskor/errors.hpp"
#include "daskor/read/detection_query.hpp"
#include "verification/hybrid_verify.hpp"

namespace daskor::store {

using EventFilter = read::EventFilterJson;
using WendrilEventFilter = read::WendrilEventFilterJson;

// The most events one science-layer read returns.
inline constexpr int kDetectionEventReadBound = 1000;

// ---------------------------------------------------------------------------
// Science-layer events.

// Why a signed event was not stored, and the page and count records of the
// reads, are the model's.
using derived::HybridStrictRequired;
using derived::SignedPutError;

// The checks that need no storage, in this order: body_sha256 32 bytes,
// ed25519_sig 64, ml_dsa_65_sig 3309 (InvalidArgument "{} must be {} bytes
// (got {})"), then the columns against the signing envelope in
// canonical_bytes (InvalidArgument "canonical_bytes is not a detection
// signing envelope: {}", "canonical_bytes has no member `{}`" or "{} does not
// match the signed canonical_bytes").
common::Result<void, BackendError> check_detection_event(const derived::DetectionEvent& event);

// DerivedStore::store_detection_event, for an event whose signature the
// engine verified: check_detection_event, then the insert ("insert
// detection_events: {}") and, when the id exists, the comparison of
// canonical bytes (SQLite "detection conflict check: {}", PostgreSQL
// "conflict check: {}"; Conflict "detection_id {} already exists with
// different canonical_bytes").
//
// DerivedStore::get_detection_events: the events matching every set field of
// `filter` (trace_id equal, detector equal, ts at or after since), newest
// first, at most 1000. Failures: a failed statement, PostgreSQL "select
// detection_events: {}", SQLite "get_detection_events query: {}"; a column
// that does not read, PostgreSQL "select detection_events: {}", SQLite
// "get_detection_events row: {}"; then "unknown severity in DB: {}",
// "unknown conformity_variant in DB: {}", "detection_id not a UUID: {}",
// "cohort_cell decode: {}", "conformity_payload decode: {}" (the last three
// only possible on SQLite, whose columns take any text). A SQLite ts text
// that does not parse reads as the time of the read.

using derived::DetectionEventCount;
using derived::DetectionEventPageQuery;

// DerivedStore::list_detection_events_page: the page's events (at most
// `limit`). Failures as get_detection_events, and InvalidArgument "cursor {}
// names no stored detection event".
//
// DerivedStore::count_detection_events: the counts of the events with ts
// from `start` to `end` (both inclusive) and, when given, that detector;
// every stored event of the window counts. Failures as get_detection_events.

// ---------------------------------------------------------------------------
// Transport events.

// DerivedStore::put_wendril_detection_event. Failures: PostgreSQL
// InvalidArgument "detection_id must be a UUID (got {}): {}"; both "insert
// wendril_detection_events: {}" (on PostgreSQL a detector_kind or severity
// outside the table's sets; the subject is any key id text, known to the
// directory or not), "conflict check: {}"
// and Conflict "detection_id {} already exists with different
// daskor_row_hash".
//
// DerivedStore::get_wendril_detection_events. Failures: InvalidArgument
// "limit must be in 0..=9223372036854775807, got {}" for a filter built with
// a negative limit; a failed statement, PostgreSQL "select
// wendril_detection_events: {}", SQLite "get_wendril_detection_events query:
// {}"; a column that does not read, PostgreSQL "decode column: {}", SQLite
// "get_wendril_detection_events row: {}"; "wendril observed_at parse: {}",
// "wendril evidence JSON decode: {}".

// The transport's way into the transport-event table
// (DerivedStore::detection_event_sink runs put_wendril_detection_event).
// Shares the store's lane; safe from any thread.
class DetectionEventSink {
 public:
  virtual ~DetectionEventSink() = default;
  virtual common::Task<common::Result<void, BackendError>> put_wendril_detection_event(
      derived::WendrilDetectionEvent event) = 0;
};

// ---------------------------------------------------------------------------
// The statements the reads run, in the portable text, with their values
// added to `values` in placeholder order (the time bound in the dialect's
// stored form).
std::string detection_events_statement(db::SqlDialect dialect, const EventFilter& filter, db::SqlValues& values);
std::string detection_events_page_statement(db::SqlDialect dialect, const DetectionEventPageQuery& query,
                                            db::SqlValues& values);
std::string wendril_detection_events_statement(db::SqlDialect dialect, const WendrilEventFilter& filter,
                                               db::SqlValues& values);

}  // namespace daskor::store
