// A trace event's payload as PostgreSQL keeps it. trace_events.payload is
// jsonb, the document whose members the trace heads, the summaries and the
// scoring analytics read row by row (json would parse its text again at
// every member read). jsonb does not keep every text: it writes a number
// with an exponent or a negative zero back in its own form (1E+2 as 100, -0
// as 0, 1e100000 as its 100,001 digits), and cannot hold an escaped NUL or a
// number past its decimal type's range at all. Such a payload's own text is
// kept beside it in payload_text, which the reads take when it is set; the
// jsonb document is then a copy that jsonb holds: the same payload, with
// every NUL of a text or a name written as U+FFFD and every number that is
// no double (or that the decimal type cannot hold) as null, which is what
// the statements reading members as numbers could take of it anyway.
//
//   const PostgresPayload kept = postgres_payload(event.payload);
//   // kept.document -> payload, kept.exact (or NULL) -> payload_text
//
// A pure function over the payload; thread-safe.
#pragma once

#include <optional>
#include <string>

#include "common/json.hpp"

namespace daskor::store {

struct PostgresPayload {
  std::string document;              // the jsonb column's text
  std::optional<std::string> exact;  // the payload's own text, when jsonb would not give it back
};

PostgresPayload postgres_payload(const common::json::Object& payload);

}  // namespace daskor::store
