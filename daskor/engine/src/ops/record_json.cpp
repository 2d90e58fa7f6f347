/*
 * Turns JSON text into the engine's directory and read records, and turns records and pages back
 * into text, by handing each call to the shared from_text and to_text templates. A parse comes
 * back as a Result, so malformed text is an error value the caller must check before using the
 * record. Signed documents are read under the kSignedDocument options, while local inputs, filters
 * and cursors take the defaults. No state is held between calls, and the json_text overloads are
 * picked by the argument's static type.
 */
#include "daskor/engine/ops/record_json.hpp"

#include "common/json.hpp"
#include "common/record.hpp"

namespace daskor::engine::ops {

// ---------------------------------------------------------------------------
// Attestations and revocations.

common::json::Result<directory::SignedAttestation> signed_attestation_from_text(std::string_view text) {
  // These options refuse a member name given twice, so {"a":1,"a":2} does not parse. Without them,
  // this reader and another reader of the same signed text could settle on different values.
  return common::json::from_text<directory::SignedAttestation>(text, common::json::kSignedDocument);
}
common::json::Result<directory::SignedRevocation> signed_revocation_from_text(std::string_view text) {
  return common::json::from_text<directory::SignedRevocation>(text, common::json::kSignedDocument);
}
// Read with the default options. Moving a signed type to this form would drop the refusal of
// repeated members.
common::json::Result<directory::LocalAttestationInput> local_attestation_input_from_text(std::string_view text) {
  return common::json::from_text<directory::LocalAttestationInput>(text);
}
// The Result holds the whole list or an error, so a caller has no partial list to deal with.
common::json::Result<std::vector<directory::LocalAttestationInput>> local_attestation_inputs_from_text(
    std::string_view text) {
  return common::json::from_text<std::vector<directory::LocalAttestationInput>>(text);
}
common::json::Result<directory::AttestationFilter> attestation_filter_from_text(std::string_view text) {
  return common::json::from_text<directory::AttestationFilter>(text);
}
// This step judges the text alone; whether the cursor fits the filter it is later used with is not
// checked here.
common::json::Result<read::AttestationCursor> attestation_cursor_from_text(std::string_view text) {
  return common::json::from_text<read::AttestationCursor>(text);
}
common::json::Result<read::RevocationFilter> revocation_filter_from_text(std::string_view text) {
  return common::json::from_text<read::RevocationFilter>(text);
}
common::json::Result<read::RevocationCursor> revocation_cursor_from_text(std::string_view text) {
  return common::json::from_text<read::RevocationCursor>(text);
}
std::string json_text(const std::vector<directory::Attestation>& attestations) {
  return common::json::to_text(attestations);
}
std::string json_text(const std::vector<directory::Revocation>& revocations) {
  return common::json::to_text(revocations);
}
std::string json_text(const std::vector<directory::BlackholeRecord>& rules) { return common::json::to_text(rules); }
std::string json_text(const read::AttestationListPage& page) { return common::json::to_text(page); }
std::string json_text(const read::RevocationListPage& page) { return common::json::to_text(page); }

// ---------------------------------------------------------------------------
// Federation keys.

common::json::Result<directory::SignedKeyRecord> signed_key_record_from_text(std::string_view text) {
  return common::json::from_text<directory::SignedKeyRecord>(text, common::json::kSignedDocument);
}
common::json::Result<read::FederationKeyFilter> federation_key_filter_from_text(std::string_view text) {
  return common::json::from_text<read::FederationKeyFilter>(text);
}
common::json::Result<read::FederationKeyCursor> federation_key_cursor_from_text(std::string_view text) {
  return common::json::from_text<read::FederationKeyCursor>(text);
}
std::string json_text(const directory::KeyRecord& key) { return common::json::to_text(key); }
std::string json_text(const std::vector<directory::KeyRecord>& keys) { return common::json::to_text(keys); }
std::string json_text(const read::FederationKeyListPage& page) { return common::json::to_text(page); }

// ---------------------------------------------------------------------------
// Trace reads.

std::string json_text(const read::TraceSummary& summary) { return common::json::to_text(summary); }
std::string json_text(const read::TraceDetail& detail) { return common::json::to_text(detail); }
// TraceListPage and TaskListPage are separate templates, so these two overloads stay distinct
// although both carry TraceSummary.
std::string json_text(const read::TraceListPage<read::TraceSummary>& page) { return common::json::to_text(page); }
std::string json_text(const read::TaskListPage<read::TraceSummary>& page) { return common::json::to_text(page); }
std::string json_text(const read::LlmCallListPage<read::LlmCallRow>& page) { return common::json::to_text(page); }

// Writes the event's payload and leaves out the rest of the row. Its own name, rather than one
// more json_text overload, keeps that difference visible where it is called.
std::string payload_json_text(const trace::TraceEventRow& event) {
  return common::json::to_string(common::json::Value(event.payload));
}

}  // namespace daskor::engine::ops
