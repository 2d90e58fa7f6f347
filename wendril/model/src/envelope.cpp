#include "wendril/model/envelope.hpp"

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
    // Only the body can fail to become a value; its reader says why, with
    // the case and the position (the writer keeps only the text).
    auto body = json::parse(envelope.body, json::kSignedDocument);
    if (!body) return tl::unexpected(std::move(body.error()));
    return tl::unexpected(json::custom(w.error()));
  }
  return w.take();
}

json::Result<std::string> canonical_bytes(const WendrilEnvelope& envelope) {
  // The body's canonical form is made from its text: as a value it would
  // cost many times its bytes. "body" sorts before every other member, so
  // the rest, made through the value with a null body, follows it.
  constexpr std::string_view kNullBody = R"({"body":null)";
  WendrilEnvelope rest = envelope;
  rest.body = "null";
  auto rest_value = envelope_to_value(rest);
  if (!rest_value) return tl::unexpected(std::move(rest_value.error()));
  std::string tail = verification::canonicalize_envelope_for_signing(*rest_value);
  if (!tail.starts_with(kNullBody)) {
    auto whole = envelope_to_value(envelope);
    if (!whole) return tl::unexpected(std::move(whole.error()));
    return verification::canonicalize_envelope_for_signing(*whole);
  }
  auto body = verification::canonical_bytes_of_text(envelope.body);
  if (!body) return tl::unexpected(std::move(body.error()));
  std::string out;
  out.reserve(body->size() + tail.size());
  out.append(R"({"body":)").append(*body).append(std::string_view(tail).substr(kNullBody.size()));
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
