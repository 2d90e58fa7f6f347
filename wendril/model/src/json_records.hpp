// The JSON descriptions of the model's records, and the codecs they share.
// Private to the library: callers go through the read_/write_ functions of
// the public headers, so that the mapping is compiled here only.
#pragma once

#include <string>

#include "common/json.hpp"
#include "common/record.hpp"
#include "common/record_codecs.hpp"
#include "common/record_fixed_bytes.hpp"
#include "wendril/model/envelope.hpp"

namespace wendril::model::detail {

namespace json = common::json;

// A member kept as its exact JSON text (the envelope's body). From text the
// value is checked for well-formedness under the reader's limits and its
// characters kept from the first to the last; from a parsed value it is
// written compactly. Written verbatim as text; into a value it is parsed
// as a signed document (a repeated name refused), and a text that does not
// parse makes the value writer fail with the reader's message.
struct RawJsonCodec {
  static json::Result<void> read(json::Reader& r, std::string& out) {
    auto raw = r.capture_raw();
    if (!raw) return tl::unexpected(std::move(raw.error()));
    out.assign(*raw);
    return {};
  }
  static json::Result<void> read(const json::Value& v, std::string& out) {
    out = json::to_string(v);
    return {};
  }
  static void write(json::Writer& w, const std::string& text) { w.raw(text); }
  static void write(json::ValueWriter& w, const std::string& text) {
    auto parsed = json::parse(text, json::kSignedDocument);
    if (!parsed) {
      w.fail(parsed.error().to_string());
      w.null();
      return;
    }
    w.value(*parsed);
  }
};

}  // namespace wendril::model::detail

template <>
struct common::json::RecordOf<wendril::model::TestimonialWitness> {
  static const auto& get() {
    using W = wendril::model::TestimonialWitness;
    static const auto r =
        record<W>("TestimonialWitness", field("kind", &W::kind), field("payload", &W::payload),
                  field("issuer_key_id", &W::issuer_key_id), field("issued_at", &W::issued_at));
    return r;
  }
};

template <>
struct common::json::RecordOf<wendril::model::WendrilEnvelope> {
  static const auto& get() {
    using E = wendril::model::WendrilEnvelope;
    static const auto r = record<E>(
        "WendrilEnvelope", field("wendril_schema_version", &E::wendril_schema_version),
        field("signing_key_id", &E::signing_key_id), field("destination_key_id", &E::destination_key_id),
        field("message_type", &E::message_type), field("sent_at", &E::sent_at),
        field<FixedBytesCodec<16>>("nonce", &E::nonce),
        field<wendril::model::detail::RawJsonCodec>("body", &E::body), field("signature", &E::signature),
        field("signature_pqc", &E::signature_pqc), field("in_reply_to", &E::in_reply_to),
        field("testimonial_witness", &E::testimonial_witness),
        field("key_boundary_scope", &E::key_boundary_scope), field("cohort_scope", &E::cohort_scope));
    return r;
  }
};
