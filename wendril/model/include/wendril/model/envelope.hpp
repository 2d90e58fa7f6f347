// The signed envelope between peers: the one unit in which the transport's
// send pipeline and inbound dispatch carry a message, whether it travels as
// an HTTP POST or over a mesh link. It names the signing key, the receiving
// key, the kind of message, when and with what nonce it was made, and holds
// the message itself (`body`) as its exact JSON text, so an envelope can be
// parsed, checked, hashed and routed without knowing the body's type, and the
// body's bytes hash exactly as they were written.
//
//   auto env = build_envelope(MessageType::InlineText, "me", "peer", body_value, std::nullopt);
//   sign_envelope(signer, *env);                // signing.hpp
//   std::string wire = write_envelope(*env);   // compact JSON, the bytes sent and queued
//   auto back = read_envelope(wire);            // strict reader: every refusal has its text
//   auto signed_bytes = canonical_bytes(*back); // what both signatures cover
//
// Wire form (write_envelope): one compact JSON object, members in the order
// of the struct, each optional member only when present (never null); the
// body copied verbatim; byte strings as arrays of integers 0..255.
//
// Reading (read_envelope), all or nothing:
//  - the object form, members in any order, unknown members checked for
//    well-formedness and dropped; a repeated member "duplicate field `x`"; a
//    missing required member "missing field `x`" (the first in declaration
//    order); null for an optional member reads as absent;
//  - the array form: the thirteen values in declaration order, the last five
//    (the optional members) may be left off;
//  - `wendril_schema_version` is "v1_0_0" only ("unknown variant `1.0.0`,
//    expected `v1_0_0`"); `message_type` one of the 26 wire names;
//  - `nonce` exactly 16 and `in_reply_to` exactly 32 integers 0..255;
//  - `sent_at` RFC 3339 with any offset (also "t" or a blank between date and
//    time, "UTC" as zone), held in UTC and written back with "Z" and the
//    shortest exact fraction (none, 3, 6 or 9 digits);
//  - nesting of 128 levels counted from the envelope object is refused
//    ("recursion limit exceeded"), outside the body: the body's text is only
//    checked for well-formedness, at any depth, and its own limit applies
//    when it is converted to a value (below); a name repeated in any object
//    of the envelope, the body's included, is refused: a signed document
//    must mean the same to every reader of its bytes;
//  - nothing but blanks after the envelope ("trailing characters").
// Every message ends with " at line L column C" in to_string().
// Nothing of the body or of a witness's payload is built into a value while
// reading: both are checked where they stand and kept as their text, so an
// envelope costs no more than its bytes before its signer is known to be in
// force. The peak of heap a read takes, beyond the input, stays within 3
// bytes per byte of it whatever its shape (deep, wide, many member names,
// one name repeated, a large witness or body, escapes dense or sparse), a
// refused read's too: a string with escapes is decoded once into room sized
// for its decoded text, and a tagged member (a scope) holds at most its
// members buffered, its text decoded and the text kept, three times the
// member (wendril/model/tests/test_envelope_memory.cpp).
//
// Canonical bytes (canonical_bytes): the envelope as a JSON value, body parsed
// on its own (at most 127 levels deep, counted from the body), without
// `signature` and `signature_pqc`, members sorted by name at every
// level, no blanks, ASCII only (\u escapes), numbers as written. Both
// signatures cover exactly these bytes; the ML-DSA-65 half covers them
// followed by the 64 raw bytes of the Ed25519 signature. They are made from
// texts, never through a value (the 40 bytes per byte a value can cost): the
// body's from its own, every other member's from its compact text (the
// witness payload's as it stands) written into the very buffer the bytes
// then take, which has room for their \u escapes (verification/
// python_canonical.hpp). So they peak within 6 bytes of heap per byte of the
// envelope whatever its shape and characters and whichever member holds
// them: the signer, the destination, a scope's id, a witness's kind, issuer
// or payload, the body (the allocator's rounding of a block aside). U+007F
// takes that: one byte each, a six-byte escape; characters of 2 to 4 bytes
// take at most 4 outside the body and 3 in it, many names out of order 3.1,
// ASCII 3.2 outside the body and 1.2 in it
// (wendril/model/tests/test_envelope_memory.cpp, a table of members and
// characters).
//
// A plain value: it owns all its text and bytes, holds nothing shared and is
// freely copied. Thread-safe as a value; the functions are pure but for
// build_envelope, which reads the clock and the system's random source.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "common/json.hpp"
#include "common/json_error.hpp"
#include "common/time.hpp"
#include "crypto/crypto_error.hpp"
#include "daskor/trace/scope.hpp"
#include "wendril/model/message_type.hpp"
#include "wendril/model/testimonial_witness.hpp"

namespace wendril::model {

using Nonce = std::array<std::uint8_t, 16>;
using Digest32 = std::array<std::uint8_t, 32>;

struct WendrilEnvelope {
  SchemaVersion wendril_schema_version = SchemaVersion::v1_0_0;
  std::string signing_key_id;      // the directory key the receiver verifies against
  std::string destination_key_id;  // a receiver whose own key id differs refuses it
  MessageType message_type = MessageType::AccordEventsBatch;
  common::UtcTime sent_at;
  Nonce nonce{};                             // fresh per envelope; receivers refuse a repeat within their window
  std::string body;                          // the body's exact JSON text
  std::string signature;                     // base64 Ed25519; empty until signed
  std::optional<std::string> signature_pqc;  // base64 ML-DSA-65
  std::optional<Digest32> in_reply_to;       // SHA-256 of the body text being acknowledged
  std::optional<TestimonialWitness> testimonial_witness;
  std::optional<daskor::trace::KeyBoundaryScope> key_boundary_scope;
  std::optional<daskor::trace::CohortScope> cohort_scope;

  friend bool operator==(const WendrilEnvelope&, const WendrilEnvelope&) = default;
};

// The envelope in `bytes` (UTF-8 JSON text), by the rules above.
common::json::Result<WendrilEnvelope> read_envelope(std::string_view bytes);

// The `signing_key_id` that `bytes` claim, read no further than to it (in
// the form write_envelope writes, it comes before the body); none when it
// cannot be read so far. Nothing else is checked: for sorting envelopes by
// sender before they are read, never as a verdict.
std::optional<std::string> claimed_signing_key_id(std::string_view bytes);

// Compact JSON: the form that is sent and stored in the outbound queue.
std::string write_envelope(const WendrilEnvelope& envelope);

// The envelope as an in-memory JSON value, the body parsed (numbers keep their
// digits). Fails only for a body that is not one well-formed JSON value of at
// most 127 levels of its own with no repeated member name; an envelope that
// read_envelope returned fails only for a deeper body, which it reads but
// which can then be neither signed nor verified. The error is the JSON
// reader's, with its position in the body.
common::json::Result<common::json::Value> envelope_to_value(const WendrilEnvelope& envelope);

// The bytes both signatures cover (see above); fails as envelope_to_value.
common::json::Result<std::string> canonical_bytes(const WendrilEnvelope& envelope);

// SHA-256 of the exact body text: the key that acknowledgements and the
// outbound queue match on.
Digest32 body_sha256(const WendrilEnvelope& envelope);

// A new, unsigned envelope: schema v1_0_0, `sent_at` = now at full resolution,
// `nonce` = the 16 bytes of a fresh random version-4 UUID, `signature` empty,
// the other optional members absent. The body text is `body` written
// compactly, every object's members in byte order of their names.
// Fails only when the system's random source fails (the crypto layer's
// error).
crypto::CryptoResult<WendrilEnvelope> build_envelope(MessageType message_type, std::string signing_key_id,
                                                     std::string destination_key_id, const common::json::Value& body,
                                                     std::optional<Digest32> in_reply_to);

// The same with the instant and nonce given (the caller drew them).
WendrilEnvelope build_envelope_at(MessageType message_type, std::string signing_key_id, std::string destination_key_id,
                                  const common::json::Value& body, std::optional<Digest32> in_reply_to,
                                  common::UtcTime sent_at, const Nonce& nonce);

// A random version-4 UUID's 16 bytes in RFC 4122 order (122 random bits, the
// version and variant bits set); fails only when the random source fails.
crypto::CryptoResult<Nonce> random_uuid_v4_bytes();

}  // namespace wendril::model
