/*
 * Reads the content messages from their JSON text and turns content records into JSON values, each
 * function handing over to the shared record machinery.
 */
#include "wendril/model/content.hpp"

#include "json_records.hpp"

namespace wendril::model {

namespace json = common::json;

std::string_view debug_name(MissReason r) noexcept {
  switch (r) {
    case MissReason::NotHeld: return "NotHeld";
    case MissReason::Withdrawn: return "Withdrawn";
    case MissReason::Revoked: return "Revoked";
    case MissReason::PolicyDenied: return "PolicyDenied";
  }
  // A value outside the cases gives an empty name.
  return {};
}

json::Result<ContentBody> read_content_body(std::string_view body_text) {
  return json::from_text<ContentBody>(body_text);
}
json::Result<ContentMiss> read_content_miss(std::string_view body_text) {
  return json::from_text<ContentMiss>(body_text);
}
json::Result<ContentBodyExternalProbe> read_external_probe(std::string_view body_text) {
  return json::from_text<ContentBodyExternalProbe>(body_text);
}
json::Result<InlineText> read_inline_text(std::string_view body_text) { return json::from_text<InlineText>(body_text); }
json::Result<ContentFetch> read_content_fetch(std::string_view body_text) {
  return json::from_text<ContentFetch>(body_text);
}

// The json:: qualifier matters in these five functions: a plain to_value(w) would choose the
// overload being defined and call itself without end.
json::Value to_value(const Withdraws& w) { return json::to_value(w); }
json::Value to_value(const InlineText& t) { return json::to_value(t); }
json::Value to_value(const ContentFetch& f) { return json::to_value(f); }
json::Value to_value(const ContentBody& b) { return json::to_value(b); }
json::Value to_value(const ContentMiss& m) { return json::to_value(m); }

}  // namespace wendril::model
