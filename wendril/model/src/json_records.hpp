// The JSON descriptions of the model's records, and the codecs they share.
// Private to the library: callers go through the read_/write_ functions of
// the public headers, so that the mapping is compiled here only.
#pragma once

#include <optional>
#include <string>

#include "common/json.hpp"
#include "common/record.hpp"
#include "common/record_codecs.hpp"
#include "common/record_fixed_bytes.hpp"
#include "common/record_uuid.hpp"
#include "wendril/model/announcement.hpp"
#include "wendril/model/content.hpp"
#include "wendril/model/envelope.hpp"

namespace wendril::model::detail {

namespace json = common::json;

// A member kept as its exact JSON text (the envelope's body). From text the
// value is checked for well-formedness, whatever its depth (the enclosing
// document's nesting limit stops at it), and its characters kept from the
// first to the last; from a parsed value it is written compactly. Written
// verbatim as text; into a value it is parsed on its own as a signed document
// (the nesting limit counted from the body, a repeated name refused), and a
// text that does not parse makes the value writer fail with the reader's
// message.
struct RawJsonCodec {
  static json::Result<void> read(json::Reader& r, std::string& out) {
    auto raw = r.capture_raw_any_depth();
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

// A witness's payload. From a reader that refuses repeated names (an
// envelope's, a signed document's) it is checked where it stands, nesting
// and names, and kept as that text, not built; from any other reader it is
// read into a value, a repeated name keeping its last value, and kept as the
// value's compact text. Written as its value: compact, objects in name order.
struct WitnessPayloadCodec {
  static json::Result<void> read(json::Reader& r, WitnessPayload& out) {
    if (r.refuses_duplicate_names()) {
      auto raw = r.capture_raw();
      if (!raw) return tl::unexpected(std::move(raw.error()));
      out = WitnessPayload::from_checked_text(std::string(*raw));
      return {};
    }
    auto value = r.read_value();
    if (!value) return tl::unexpected(std::move(value.error()));
    out = WitnessPayload(*value);
    return {};
  }
  static json::Result<void> read(const json::Value& v, WitnessPayload& out) {
    out = WitnessPayload(v);
    return {};
  }
  static void write(json::Writer& w, const WitnessPayload& payload) {
    // A text too deep to read again (made from a value deeper than the
    // reader allows) is already compact and in name order.
    if (auto value = payload.value())
      w.value(*value);
    else
      w.raw(payload.text());
  }
  static void write(json::ValueWriter& w, const WitnessPayload& payload) {
    auto value = payload.value();
    if (!value) {
      w.fail(value.error().to_string());
      w.null();
      return;
    }
    w.value(*value);
  }
};

// A refusal reason, tagged by `kind`: the gate's counts only for the kind
// that has them, dispatch's text and reason only for dispatch_refused; `kind`
// first, then the others in name order, as the signing bytes take them. Read
// back by the sender a refusal answers (the mesh's refusal of a text).
struct RefusalReasonCodec {
  static constexpr std::string_view kind_text(RefusalReason::Kind k) {
    switch (k) {
      case RefusalReason::Kind::insufficient_accord_signatures: return "insufficient_accord_signatures";
      case RefusalReason::Kind::invalid_accord_signature: return "invalid_accord_signature";
      case RefusalReason::Kind::no_accord_holders_configured: return "no_accord_holders_configured";
      case RefusalReason::Kind::dispatch_refused: return "dispatch_refused";
    }
    return {};
  }
  // The members a reason may hold, as read (a name given twice: its last).
  struct Members {
    std::optional<std::string> kind, detail, reason;  // none: absent or not a string
    std::optional<std::uint64_t> found, required;     // none: absent or not a whole number
  };
  // From text the members are read where they stand and any other member is
  // skipped, nothing built: a reason costs its texts, never a value of an
  // unknown member (some 40 bytes per byte of it), whatever a peer put in it.
  static json::Result<void> read(json::Reader& r, RefusalReason& out) {
    auto token = r.peek();
    if (!token) return tl::unexpected(std::move(token.error()));
    if (*token != json::Token::object) {
      if (auto skipped = r.skip_value(); !skipped) return skipped;
      return tl::unexpected(not_an_object());
    }
    if (auto opened = r.begin_object(); !opened) return opened;
    Members m;
    // A member's value when it is of the kind wanted, else none (skipped).
    auto scalar = [&r](json::Token wanted, auto& into, auto read) -> json::Result<void> {
      auto t = r.peek();
      if (!t) return tl::unexpected(std::move(t.error()));
      into.reset();
      if (*t != wanted) return r.skip_value();
      return read(into);
    };
    auto text = [&](std::optional<std::string>& into) {
      return scalar(json::Token::string, into, [&r](std::optional<std::string>& to) -> json::Result<void> {
        auto s = r.read_string();
        if (!s) return tl::unexpected(std::move(s.error()));
        to.emplace(*s);
        return {};
      });
    };
    auto count = [&](std::optional<std::uint64_t>& into) {
      return scalar(json::Token::number, into, [&r](std::optional<std::uint64_t>& to) -> json::Result<void> {
        auto n = r.read_number_text("a number");
        if (!n) return tl::unexpected(std::move(n.error()));
        to = json::Value::number(std::string(*n)).to_uint64();
        return {};
      });
    };
    std::string_view key;
    for (;;) {
      auto more = r.next_key(key);
      if (!more) return tl::unexpected(std::move(more.error()));
      if (!*more) break;
      json::Result<void> member;
      if (key == "kind")
        member = text(m.kind);
      else if (key == "detail")
        member = text(m.detail);
      else if (key == "reason")
        member = text(m.reason);
      else if (key == "found")
        member = count(m.found);
      else if (key == "required")
        member = count(m.required);
      else
        member = r.skip_value();
      if (!member) return member;
    }
    return from_members(std::move(m), out);
  }
  static json::Result<void> read(const json::Value& v, RefusalReason& out) {
    if (!v.is_object()) return tl::unexpected(not_an_object());
    auto text = [&v](std::string_view name) -> std::optional<std::string> {
      const json::Value* t = v.find(name);
      if (!t || !t->is_string()) return std::nullopt;
      return t->as_string();
    };
    auto count = [&v](std::string_view name) -> std::optional<std::uint64_t> {
      const json::Value* n = v.find(name);
      return n ? n->to_uint64() : std::nullopt;
    };
    return from_members(Members{text("kind"), text("detail"), text("reason"), count("found"), count("required")},
                        out);
  }
  static json::Error not_an_object() {
    return json::invalid_type(json::Unexpected::other("not an object"), "a refusal reason");
  }
  // The reason its kind names, from the members it needs.
  static json::Result<void> from_members(Members m, RefusalReason& out) {
    using K = RefusalReason::Kind;
    if (!m.kind) return tl::unexpected(json::missing_field("kind"));
    constexpr K kinds[] = {K::insufficient_accord_signatures, K::invalid_accord_signature,
                           K::no_accord_holders_configured, K::dispatch_refused};
    const K* found = nullptr;
    for (const K& k : kinds)
      if (kind_text(k) == *m.kind) found = &k;
    if (!found)
      return tl::unexpected(json::unknown_variant(
          *m.kind, {kind_text(kinds[0]), kind_text(kinds[1]), kind_text(kinds[2]), kind_text(kinds[3])}));
    RefusalReason reason;
    reason.kind = *found;
    auto count = [](std::string_view name, const std::optional<std::uint64_t>& value,
                    std::uint32_t& into) -> json::Result<void> {
      if (!value || *value > UINT32_MAX) return tl::unexpected(json::missing_field(name));
      into = static_cast<std::uint32_t>(*value);
      return {};
    };
    auto text = [](std::string_view name, std::optional<std::string>& value, std::string& into) -> json::Result<void> {
      if (!value) return tl::unexpected(json::missing_field(name));
      into = std::move(*value);
      return {};
    };
    json::Result<void> read_ok{};
    if (reason.kind == K::insufficient_accord_signatures) {
      read_ok = count("found", m.found, reason.found).and_then([&] { return count("required", m.required, reason.required); });
    } else if (reason.kind == K::dispatch_refused) {
      read_ok = text("detail", m.detail, reason.detail).and_then([&] { return text("reason", m.reason, reason.reason); });
    }
    if (!read_ok) return read_ok;
    out = std::move(reason);
    return {};
  }
  template <class W>
  static void write(W& w, const RefusalReason& r) {
    w.begin_object();
    w.key("kind");
    w.string(kind_text(r.kind));
    if (r.kind == RefusalReason::Kind::insufficient_accord_signatures) {
      w.key("found");
      w.unsigned_integer(r.found);
      w.key("required");
      w.unsigned_integer(r.required);
    } else if (r.kind == RefusalReason::Kind::dispatch_refused) {
      w.key("detail");
      w.string(r.detail);
      w.key("reason");
      w.string(r.reason);
    }
    w.end_object();
  }
};

}  // namespace wendril::model::detail

template <>
struct common::json::RecordOf<wendril::model::TestimonialWitness> {
  static const auto& get() {
    using W = wendril::model::TestimonialWitness;
    static const auto r = record<W>("TestimonialWitness", field("kind", &W::kind), field<wendril::model::detail::WitnessPayloadCodec>("payload", &W::payload),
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
        field<FixedBytesCodec<16>>("nonce", &E::nonce), field<wendril::model::detail::RawJsonCodec>("body", &E::body),
        field("signature", &E::signature), field("signature_pqc", &E::signature_pqc),
        field("in_reply_to", &E::in_reply_to), field("testimonial_witness", &E::testimonial_witness),
        field("key_boundary_scope", &E::key_boundary_scope), field("cohort_scope", &E::cohort_scope));
    return r;
  }
};

template <>
struct common::json::RecordOf<wendril::model::AccordCarrier> {
  static const auto& get() {
    using C = wendril::model::AccordCarrier;
    static const auto r =
        record<C>("AccordCarrier", field("payload_bytes", &C::payload_bytes), field("rationale", &C::rationale));
    return r;
  }
};

template <>
struct common::json::RecordOf<wendril::model::AccordSignature> {
  static const auto& get() {
    using S = wendril::model::AccordSignature;
    static const auto r = record<S>("AccordSignature", field("key_id", &S::key_id),
                                    field("signature_ed25519_base64", &S::signature_ed25519_base64));
    return r;
  }
};

template <>
struct common::json::RecordOf<wendril::model::AttestationRef> {
  static const auto& get() {
    using A = wendril::model::AttestationRef;
    static const auto r = record<A>("AttestationRef", field("attestation_id", &A::attestation_id),
                                    field("signing_key_id", &A::signing_key_id));
    return r;
  }
};

template <>
struct common::json::RecordOf<wendril::model::ContentBody> {
  static const auto& get() {
    using B = wendril::model::ContentBody;
    static const auto r = record<B>("ContentBody", field<FixedBytesCodec<32>>("sha256", &B::sha256),
                                    field("bytes", &B::bytes), field("attestation_ref", &B::attestation_ref));
    return r;
  }
};

template <>
struct common::json::RecordOf<wendril::model::ContentMiss> {
  static const auto& get() {
    using M = wendril::model::ContentMiss;
    static const auto r =
        record<M>("ContentMiss", field<FixedBytesCodec<32>>("sha256", &M::sha256), field("reason", &M::reason));
    return r;
  }
};

template <>
struct common::json::RecordOf<wendril::model::ContentBodyExternalProbe> {
  static const auto& get() {
    using P = wendril::model::ContentBodyExternalProbe;
    static const auto r = record<P>("ContentBodyExternalProbe", field("external_uri", &P::external_uri),
                                    field("external_sha256_hex", &P::external_sha256_hex));
    return r;
  }
};

template <>
struct common::json::RecordOf<wendril::model::InlineText> {
  static const auto& get() {
    using T = wendril::model::InlineText;
    static const auto r = record<T>("InlineText", field("text", &T::text), field("message_id", &T::message_id));
    return r;
  }
};

template <>
struct common::json::RecordOf<wendril::model::Withdraws> {
  static const auto& get() {
    using W = wendril::model::Withdraws;
    static const auto r = record<W>(
        "Withdraws", field("holder_key_id", &W::holder_key_id), field<FixedBytesCodec<32>>("sha256", &W::sha256),
        field("withdrawal_reason", &W::withdrawal_reason), field("observed_at", &W::observed_at));
    return r;
  }
};

template <>
struct common::json::RecordOf<wendril::model::ResponseHint> {
  static const auto& get() {
    using H = wendril::model::ResponseHint;
    static const auto r = record<H>("ResponseHint", field("max_body_bytes", &H::max_body_bytes),
                                    field("prefer_chunked", &H::prefer_chunked).with_default(false));
    return r;
  }
};

template <>
struct common::json::RecordOf<wendril::model::ContentFetch> {
  static const auto& get() {
    using F = wendril::model::ContentFetch;
    static const auto r = record<F>("ContentFetch", field<FixedBytesCodec<32>>("sha256", &F::sha256),
                                    field("response_hint", &F::response_hint));
    return r;
  }
};
