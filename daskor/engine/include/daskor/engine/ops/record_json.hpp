// The JSON forms the engine's operations take and give: the directory's
// signed records, the local-tier inputs, the listings' filters and cursors,
// and the records, pages and trace reads written back. Each record's member
// list (its codec, beside the record in daskor/model or daskor/read) drives
// its JSON; these are compiled once here so that a binding reads and writes
// the records without instantiating their codecs itself.
//
//   auto signed_attestation = ops::signed_attestation_from_text(text);
//   if (!signed_attestation) ... signed_attestation.error().to_string() ...
//   std::string out = ops::json_text(*page);  // {"items": [...], "next_cursor": ...}
//
// The signed wrappers are read as signed documents: a name given twice
// anywhere inside is refused. Written texts are compact: every key written,
// absent values as null, non-finite numbers as null.
//
// Ownership: every function takes its argument by reference and returns a
// value of its own. Thread-safety: free functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/export.hpp"
#include "common/json_error.hpp"
#include "daskor/directory/attestation.hpp"
#include "daskor/directory/key_graph.hpp"
#include "daskor/directory/key_record.hpp"
#include "daskor/directory/local_attestation.hpp"
#include "daskor/directory/revocation.hpp"
#include "daskor/read/directory_filters.hpp"
#include "daskor/read/llm_call_query.hpp"
#include "daskor/read/task_query.hpp"
#include "daskor/read/trace_query.hpp"
#include "daskor/read/trace_records.hpp"
#include "daskor/trace/event_row.hpp"

namespace daskor::engine::ops {

// Attestations and revocations.
VISTREL_EXPORT common::json::Result<directory::SignedAttestation> signed_attestation_from_text(std::string_view text);
VISTREL_EXPORT common::json::Result<directory::SignedRevocation> signed_revocation_from_text(std::string_view text);
VISTREL_EXPORT common::json::Result<directory::LocalAttestationInput> local_attestation_input_from_text(
    std::string_view text);
VISTREL_EXPORT common::json::Result<std::vector<directory::LocalAttestationInput>> local_attestation_inputs_from_text(
    std::string_view text);
VISTREL_EXPORT common::json::Result<directory::AttestationFilter> attestation_filter_from_text(std::string_view text);
VISTREL_EXPORT common::json::Result<read::AttestationCursor> attestation_cursor_from_text(std::string_view text);
VISTREL_EXPORT common::json::Result<read::RevocationFilter> revocation_filter_from_text(std::string_view text);
VISTREL_EXPORT common::json::Result<read::RevocationCursor> revocation_cursor_from_text(std::string_view text);
VISTREL_EXPORT std::string json_text(const std::vector<directory::Attestation>& attestations);
VISTREL_EXPORT std::string json_text(const std::vector<directory::Revocation>& revocations);
VISTREL_EXPORT std::string json_text(const std::vector<directory::BlackholeRecord>& rules);
VISTREL_EXPORT std::string json_text(const read::AttestationListPage& page);
VISTREL_EXPORT std::string json_text(const read::RevocationListPage& page);

// Federation keys.
VISTREL_EXPORT common::json::Result<directory::SignedKeyRecord> signed_key_record_from_text(std::string_view text);
VISTREL_EXPORT common::json::Result<read::FederationKeyFilter> federation_key_filter_from_text(std::string_view text);
VISTREL_EXPORT common::json::Result<read::FederationKeyCursor> federation_key_cursor_from_text(std::string_view text);
VISTREL_EXPORT std::string json_text(const directory::KeyRecord& key);
VISTREL_EXPORT std::string json_text(const std::vector<directory::KeyRecord>& keys);
VISTREL_EXPORT std::string json_text(const read::FederationKeyListPage& page);

// Trace reads.
VISTREL_EXPORT std::string json_text(const read::TraceSummary& summary);
VISTREL_EXPORT std::string json_text(const read::TraceDetail& detail);
VISTREL_EXPORT std::string json_text(const read::TraceListPage<read::TraceSummary>& page);
VISTREL_EXPORT std::string json_text(const read::TaskListPage<read::TraceSummary>& page);
VISTREL_EXPORT std::string json_text(const read::LlmCallListPage<read::LlmCallRow>& page);
// The payload, members in ascending key order at every level.
VISTREL_EXPORT std::string payload_json_text(const trace::TraceEventRow& event);

}  // namespace daskor::engine::ops
