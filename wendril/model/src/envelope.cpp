#include "wendril/model/envelope.hpp"

#include <algorithm>
#include <utility>

#include "common/json_reader.hpp"
#include "crypto/primitives.hpp"
#include "crypto/sha.hpp"
#include "json_records.hpp"
#include "verification/python_canonical.hpp"

namespace wendril::model {

namespace json = common::json;

static_assert(
    [] {
      for (std::size_t i = 0; i < kMessageTypeCount; ++i)
        if (static_cast<std::size_t>(json::EnumNames<MessageType>::names[i].first) != i) return false;
      return true;
    }(),
    "the wire-name table follows the ordinals");

json::Result<WendrilEnvelope> read_envelope(std::string_view bytes) {
  return json::from_text<WendrilEnvelope>(bytes, json::kSignedDocument);
}

std::optional<std::string> claimed_signing_key_id(std::string_view bytes) {
  json::Reader r(bytes);
  auto token = r.peek();
  if (!token) return std::nullopt;
  if (*token == json::Token::array) {
    // The array form: the schema version, then the signer.
    if (!r.begin_array()) return std::nullopt;
    for (int i = 0; i < 2; ++i) {
      auto more = r.next_element();
      if (!more || !*more) return std::nullopt;
      if (i == 0 && !r.skip_value()) return std::nullopt;
    }
    auto id = r.read_string();
    if (!id) return std::nullopt;
    return std::string(*id);
  }
  if (*token != json::Token::object || !r.begin_object()) return std::nullopt;
  std::string_view key;
  for (;;) {
    auto more = r.next_key(key);
    if (!more || !*more) return std::nullopt;
    if (key == "signing_key_id") {
      auto id = r.read_string();
      if (!id) return std::nullopt;
      return std::string(*id);
    }
    // A member before it may be the body, whose depth has no limit here.
    if (!r.capture_raw_any_depth()) return std::nullopt;
  }
}

std::string write_envelope(const WendrilEnvelope& envelope) {
  std::string out;
  // Most of an envelope is its body and, when signed, its signatures.
  out.reserve(envelope.body.size() + envelope.signature.size() +
              (envelope.signature_pqc ? envelope.signature_pqc->size() : 0) + 256);
  json::append_text(out, envelope);
  return out;
}

json::Result<json::Value> envelope_to_value(const WendrilEnvelope& envelope) {
  json::ValueWriter w;
  json::write(w, envelope);
  if (w.failed()) {
    // Only the body (or a witness payload made from too deep a value) can
    // fail to become a value; the body's reader says why, with the case and
    // the position (the writer keeps only the text).
    auto body = json::parse(envelope.body, json::kSignedDocument);
    if (!body) return tl::unexpected(std::move(body.error()));
    return tl::unexpected(json::custom(w.error()));
  }
  return w.take();
}

namespace {

// Every member but the body's and the witness payload's texts, which stay
// null: the part of the canonical bytes that is made through a value.
WendrilEnvelope without_texts(const WendrilEnvelope& e) {
  WendrilEnvelope rest;
  rest.wendril_schema_version = e.wendril_schema_version;
  rest.signing_key_id = e.signing_key_id;
  rest.destination_key_id = e.destination_key_id;
  rest.message_type = e.message_type;
  rest.sent_at = e.sent_at;
  rest.nonce = e.nonce;
  rest.body = "null";
  rest.in_reply_to = e.in_reply_to;
  if (e.testimonial_witness)
    rest.testimonial_witness = TestimonialWitness{
        e.testimonial_witness->kind, {}, e.testimonial_witness->issuer_key_id, e.testimonial_witness->issued_at};
  rest.key_boundary_scope = e.key_boundary_scope;
  rest.cohort_scope = e.cohort_scope;
  return rest;
}

}  // namespace

json::Result<std::string> canonical_bytes(const WendrilEnvelope& envelope) {
  // The body's and the witness payload's canonical forms are made from their
  // texts: as values they would cost many times their bytes. "body" sorts
  // before every other member, so the rest, made through a value with a null
  // body, follows it; the payload is the last member of the witness, which
  // comes last but for the schema version.
  constexpr std::string_view kNullBody = R"({"body":null)";
  constexpr std::string_view kNullPayloadEnd = R"(null},"wendril_schema_version":"v1_0_0"})";
  auto rest_value = envelope_to_value(without_texts(envelope));
  if (!rest_value) return tl::unexpected(std::move(rest_value.error()));
  const std::string rest = verification::canonicalize_envelope_for_signing(*rest_value);
  const bool witnessed = envelope.testimonial_witness.has_value();
  if (!rest.starts_with(kNullBody) || (witnessed && !rest.ends_with(kNullPayloadEnd))) {
    auto whole = envelope_to_value(envelope);
    if (!whole) return tl::unexpected(std::move(whole.error()));
    return verification::canonicalize_envelope_for_signing(*whole);
  }
  // Written once, into a buffer with room for all of it and its escapes:
  // the body's and the payload's forms go straight in, their \u escapes
  // made last, over both at once, where they stand. So the peak is the
  // bytes signed and that room (at most 6 bytes per byte of the texts),
  // beside what a walk keeps while it puts an object in order.
  std::string_view middle = std::string_view(rest).substr(kNullBody.size());
  std::string_view payload;
  if (witnessed) {
    payload = envelope.testimonial_witness->payload.text();
    middle.remove_suffix(kNullPayloadEnd.size());
  }
  const std::string_view end = witnessed ? kNullPayloadEnd.substr(4) : std::string_view();
  constexpr std::string_view kBody = kNullBody.substr(0, kNullBody.size() - 4);
  // An eighth more than the texts take, or the room their escapes need.
  const std::size_t texts = kBody.size() + envelope.body.size() + middle.size() + payload.size() + end.size();
  std::string out;
  out.reserve(texts + std::max(texts / 8, verification::escape_room(envelope.body) + verification::escape_room(payload)));
  out.append(kBody);
  if (auto body = verification::append_canonical_form_of_text(out, envelope.body); !body)
    return tl::unexpected(std::move(body.error()));
  // Already canonical, ASCII only.
  out.append(middle);
  if (witnessed) {
    if (auto made = verification::append_canonical_form_of_text(out, payload); !made)
      return tl::unexpected(std::move(made.error()));
  }
  verification::escape_to_ascii(out, kBody.size(), end.size());
  out.append(end);
  return out;
}

Digest32 body_sha256(const WendrilEnvelope& envelope) { return crypto::sha256(std::string_view(envelope.body)); }

crypto::CryptoResult<Nonce> random_uuid_v4_bytes() {
  Nonce n{};
  if (auto filled = crypto::os_rng_fill(n); !filled) return tl::unexpected(std::move(filled.error()));
  n[6] = static_cast<std::uint8_t>((n[6] & 0x0f) | 0x40);
  n[8] = static_cast<std::uint8_t>((n[8] & 0x3f) | 0x80);
  return n;
}

WendrilEnvelope build_envelope_at(MessageType message_type, std::string signing_key_id, std::string destination_key_id,
                                  const json::Value& body, std::optional<Digest32> in_reply_to, common::UtcTime sent_at,
                                  const Nonce& nonce) {
  WendrilEnvelope e;
  e.signing_key_id = std::move(signing_key_id);
  e.destination_key_id = std::move(destination_key_id);
  e.message_type = message_type;
  e.sent_at = sent_at;
  e.nonce = nonce;
  e.body = json::to_string(body);
  e.in_reply_to = in_reply_to;
  return e;
}

crypto::CryptoResult<WendrilEnvelope> build_envelope(MessageType message_type, std::string signing_key_id,
                                                     std::string destination_key_id, const json::Value& body,
                                                     std::optional<Digest32> in_reply_to) {
  auto nonce = random_uuid_v4_bytes();
  if (!nonce) return tl::unexpected(std::move(nonce.error()));
  return build_envelope_at(message_type, std::move(signing_key_id), std::move(destination_key_id), body, in_reply_to,
                           common::utc_now(), *nonce);
}

}  // namespace wendril::model
