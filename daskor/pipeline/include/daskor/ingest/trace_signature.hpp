// What a trace's signature covers and how it is checked. An agent signs one
// JSON object built from its trace, written as canonical bytes; which object
// and which writer is fixed by the trace's own trace_schema_version:
//
//   "2.7.0"          the nine-field shape          Python-compatible canonical JSON
//   "2.7.9"          the profile shape             Python-compatible canonical JSON
//   "3.0.0"          the profile shape             RFC 8785
//   "2.7.legacy"     the two-field shape           Python-compatible canonical JSON
//   anything else    refused (unsupported schema version)
//
//   auto key = decode_ed25519_public_key(row.pubkey_ed25519_base64);   // StoreError on a bad row
//   auto ok = verify_trace_signature(trace, trace_canonicalizer(trace), *key);
//
// Exactly one shape and one writer are tried per trace: the same rule serves
// ingest, the single-trace check and the capture side that signs. The two
// classic shapes side by side (canonical_trace_bytes) are for diagnostics
// only.
//
// Everything here is a pure function of its arguments (the one log event
// aside) and safe to call from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "common/json.hpp"
#include "crypto/primitives.hpp"
#include "daskor/errors.hpp"
#include "daskor/trace/complete_trace.hpp"
#include "daskor/trace/signed_form.hpp"
#include "verification/canonical.hpp"

namespace daskor::ingest {

// The version rule and the writers are the trace model's (signed_form.hpp),
// shared with the capture client that signs.
using trace::schema_major_above_2;
using trace::trace_canonicalizer;
inline const verification::Canonicalizer& trace_canonicalizer(const trace::CompleteTrace& t) noexcept {
  return trace_canonicalizer(t.trace_schema_version.text());
}

// The nine-field shape: trace_id, thought_id, task_id (null when absent),
// agent_id_hash, started_at, completed_at, trace_level, trace_schema_version
// and components (component_type, data, event_type, timestamp each).
common::json::Value canonical_9field_value(const trace::CompleteTrace& t);

// The profile shape: the nine fields, each component also carrying
// agent_id_hash (its own, else the trace's), and deployment_profile when the
// trace has one.
common::json::Value canonical_9field_value_with_profile(const trace::CompleteTrace& t);

// The two-field shape: components (each its own object with agent_id_hash
// only when present, pruned of empty values) and trace_level.
common::json::Value canonical_2field_value(const trace::CompleteTrace& t);

// The shape the trace's own schema version names, or UnsupportedSchemaVersion
// carrying the version text.
tl::expected<common::json::Value, VerifyError> signed_trace_value(const trace::CompleteTrace& t);

// The bytes the trace's signer signed: its shape written by its writer.
tl::expected<std::string, VerifyError> signed_trace_bytes(const trace::CompleteTrace& t);

// The signature text in any of the three base64 forms, tried in order:
// standard alphabet with padding, URL-safe without padding, URL-safe with
// padding. When all fail, InvalidSignature with the third decoder's text.
tl::expected<std::vector<std::uint8_t>, VerifyError> decode_signature_b64(std::string_view text);

// Checks, in order, stopping at the first failure: the signature decodes
// (decode_signature_b64's refusal); it has 64 bytes
// (InvalidSignature "expected 64-byte signature, got {n}"); the version names
// a shape (UnsupportedSchemaVersion); then logs the attempt (INFO, target
// "federation_canonical_match", message "federation_canonical_match_total",
// fields wire and trace_id); writes the shape with `canonicalizer` (its
// failure passed on); and verifies Ed25519 in the strict form
// (SignatureMismatch).
tl::expected<void, VerifyError> verify_trace_signature(const trace::CompleteTrace& t,
                                                       const verification::Canonicalizer& canonicalizer,
                                                       const crypto::Ed25519PublicKey& public_key);

// A directory row's public key text: standard base64 with padding, 32 bytes.
// Failures are StoreError::Backend "public_key_base64 decode: {}" and
// "public_key_base64 wrong length: got {n}, expected 32". The point itself is
// not examined (see ed25519_public_key_is_point).
tl::expected<crypto::Ed25519PublicKey, StoreError> decode_ed25519_public_key(std::string_view base64_text);

// decode_ed25519_public_key, then the point check: 32 bytes that are no
// curve point fail with "public_key parse: {}".
tl::expected<crypto::Ed25519PublicKey, StoreError> parse_ed25519_public_key(std::string_view base64_text);

// Ok, or StoreError::Backend "public_key parse: {}" when the key's bytes are
// no Ed25519 point. Costly: ingest asks only after a signature failed.
tl::expected<void, StoreError> ed25519_public_key_is_point(const crypto::Ed25519PublicKey& key);

// The two classic shapes side by side, each written with the Python-compatible
// canonical JSON whatever the trace's version says, with their SHA-256 digests
// as lower-case hexadecimal.
struct CanonicalTraceShapes {
  std::string canonical_9field_sha256;
  std::string canonical_2field_sha256;
  std::string canonical_9field_bytes;
  std::string canonical_2field_bytes;
};

CanonicalTraceShapes canonical_trace_bytes(const trace::CompleteTrace& t);

// Lower-case hexadecimal SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);

}  // namespace daskor::ingest
