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

json::Result<std::string> canonical_bytes(const WendrilEnvelope& envelope) {
  // The body's canonical form is made from its text, the other members'
  // from their compact text (the witness's payload among them, as it is
  // written), never through values: as values they would cost many times
  // their bytes. "body" sorts before every other member, so its form comes
  // first, then the rest's, whose '{' becomes the ','.
  //
  // The rest's text is written first into the buffer that then takes the
  // form after it, and the form, escaped at last, moves to the front. The
  // buffer needs room for the rest's text beside the form or for the
  // escaped form, whichever is more, which is known once the rest is
  // written: it is made with the room of a rest of a few hundred bytes, as a
  // text's is, and kept when the rest's text left it enough. Else the rest
  // is written again into a buffer of the room it needs, the first freed
  // before: so the peak is that buffer (at most 6 bytes per byte of the
  // envelope: U+007F, a byte, is a six-byte escape) or the first buffer
  // grown to twice the rest's text, whatever member holds what, beside what
  // a walk keeps while it puts an object in order.
  static constexpr std::array<std::string_view, 4> kApart{"body", "signature", "signature_pqc",
                                                          "testimonial_witness"};
  static constexpr std::array<std::string_view, 1> kPayload{"payload"};
  static constexpr std::string_view kBody = R"({"body":)";
  // The rest's text of most envelopes is shorter (two key ids, the time,
  // the nonce, the digest answered); a longer one costs its second writing.
  static constexpr std::size_t kUsualRest = 512;
  const auto& record = json::RecordOf<WendrilEnvelope>::get();
  static const bool body_first = std::ranges::none_of(record.names(), [](std::string_view name) {
    return name < kApart.front() && std::ranges::find(kApart, name) == kApart.end();
  });
  if (!body_first) {
    auto whole = envelope_to_value(envelope);
    if (!whole) return tl::unexpected(std::move(whole.error()));
    return verification::canonicalize_envelope_for_signing(*whole);
  }
  // The witness's payload goes as its text, which its own codec would
  // write through its value.
  auto write_rest = [&](std::string& into) {
    json::Writer w(into);
    w.begin_object();
    record.write_members_except(w, envelope, kApart);
    if (const auto& witness = envelope.testimonial_witness) {
      w.key("testimonial_witness");
      w.begin_object();
      json::RecordOf<TestimonialWitness>::get().write_members_except(w, *witness, kPayload);
      w.key(kPayload.front());
      w.raw(witness->payload.text());
      w.end_object();
    }
    w.end_object();
  };
  const std::size_t body_escapes = verification::escape_room(envelope.body);
  // The form before its escapes is never longer than the texts it is made
  // of; the buffer takes an eighth more than the texts, or the room their
  // escapes need.
  auto room_for = [&](std::size_t rest, std::size_t rest_escapes) {
    const std::size_t form = kBody.size() + envelope.body.size() + rest;
    return std::max(rest + form + form / 8, form + body_escapes + rest_escapes);
  };
  std::string out;
  out.reserve(room_for(kUsualRest, 0));
  write_rest(out);
  const std::size_t rest = out.size();
  if (const std::size_t room = room_for(rest, verification::escape_room(out)); out.capacity() < room) {
    std::string{}.swap(out);
    out.reserve(room);
    write_rest(out);
  }
  out.append(kBody);
  if (auto body = verification::append_canonical_form_of_text(out, envelope.body); !body)
    return tl::unexpected(std::move(body.error()));
  const std::size_t rest_form = out.size();
  // The witness's payload stands two levels in (the envelope, the witness).
  if (auto made = verification::append_canonical_form_of_text(out, std::string_view(out.data(), rest), 2); !made)
    return tl::unexpected(std::move(made.error()));
  if (out.size() - rest_form > 2) {
    out[rest_form] = ',';
  } else {
    out.resize(rest_form);
    out.push_back('}');
  }
  verification::escape_to_ascii_at(out, 0, rest, 0);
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
