/*
 * Rebuilds the bytes a trace's signature covers and checks the signature against them. The schema
 * version selects one of three JSON forms, a canonicalizer turns that value into bytes, and
 * Ed25519 verification runs over the result. Public keys are decoded in two steps, length first
 * and then curve point, which can be called apart or together. A further function writes two of
 * the forms with their SHA-256 digests whatever the version says. Failures come back as values of
 * the expected type, so callers must test the result before using it.
 */
#include "daskor/ingest/trace_signature.hpp"

#include <utility>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "common/log.hpp"
#include "crypto/sha.hpp"
#include "verification/python_canonical.hpp"

namespace daskor::ingest {

namespace json = common::json;

namespace {

// Only a starting capacity to save early reallocations; longer output grows past it.
constexpr std::size_t kCanonicalTraceBufferStart = 256;

// The initializers must follow the declaration order of SignedTraceMembers, as designated
// initializers require.
trace::SignedTraceMembers signed_members(const trace::CompleteTrace& t) {
  return trace::SignedTraceMembers{
      .trace_id = t.trace_id,
      .thought_id = t.thought_id,
      .task_id = t.task_id,
      .agent_id_hash = t.agent_id_hash,
      .started_at = std::string(t.started_at.text()),
      .completed_at = std::string(t.completed_at.text()),
      .trace_level = std::string(trace::as_str(t.trace_level)),
      .trace_schema_version = std::string(t.trace_schema_version.text()),
  };
}

// The identity form's components: each with the component's agent_id_hash,
// else the trace's, when `with_component_hash`.
json::Array identity_components(const trace::CompleteTrace& t, bool with_component_hash) {
  json::Array components;
  components.reserve(t.components.size());
  for (const auto& c : t.components) {
    const std::string* hash = nullptr;
    // The pointer refers into the trace and copies nothing, so it is good only while t lives. With
    // the flag set it is never null: a component without its own hash takes the trace's.
    if (with_component_hash) hash = c.agent_id_hash ? &*c.agent_id_hash : &t.agent_id_hash;
    components.push_back(trace::component_entry(c.component_type.wire_name(), c.event_type.wire_name(),
                                                c.timestamp.text(), c.data, hash));
  }
  return components;
}

}  // namespace

// Neither component hashes nor a profile go in, even when the trace has them; adding either would
// change the bytes and break signatures made over this form.
json::Value canonical_9field_value(const trace::CompleteTrace& t) {
  return trace::identity_form(signed_members(t), identity_components(t, false), std::nullopt);
}

// A trace without a deployment profile passes an empty optional on to identity_form.
json::Value canonical_9field_value_with_profile(const trace::CompleteTrace& t) {
  std::optional<json::Value> profile;
  if (t.deployment_profile) profile = trace::profile_entry(*t.deployment_profile);
  return trace::identity_form(signed_members(t), identity_components(t, true), std::move(profile));
}

// Carries only the components and the trace level. A component without its own agent_id_hash
// passes nullptr here and does not fall back to the trace's hash, unlike the profile form.
json::Value canonical_2field_value(const trace::CompleteTrace& t) {
  json::Array components;
  components.reserve(t.components.size());
  for (const auto& c : t.components) {
    components.push_back(trace::pruned_component_entry(c.component_type.wire_name(), c.event_type.wire_name(),
                                                       c.timestamp.text(), c.data,
                                                       c.agent_id_hash ? &*c.agent_id_hash : nullptr));
  }
  return trace::two_field_form(std::move(components), std::string(trace::as_str(t.trace_level)));
}

// Versions match as exact strings, so "2.7.1" is refused although "2.7.0" and "2.7.9" are known. A
// new version needs a branch here, and moving a version to another form makes its existing
// signatures fail.
tl::expected<json::Value, VerifyError> signed_trace_value(const trace::CompleteTrace& t) {
  const std::string_view version = t.trace_schema_version.text();
  if (version == "2.7.legacy") return canonical_2field_value(t);
  if (version == "2.7.0") return canonical_9field_value(t);
  if (version == "2.7.9" || version == "3.0.0") return canonical_9field_value_with_profile(t);
  return tl::unexpected<VerifyError>(VerifyError::UnsupportedSchemaVersion{std::string(version)});
}

namespace {

// The error is read as ByteEquivalenceViolated without asking which case it holds, so another case
// in CanonicalizationError would need its own handling here.
tl::expected<std::string, VerifyError> write_with(const verification::Canonicalizer& canonicalizer,
                                                  const json::Value& value) {
  auto bytes = canonicalizer.canonicalize(value);
  if (!bytes) {
    return tl::unexpected<VerifyError>(VerifyError::Canonicalization{
        bytes.error().as<verification::CanonicalizationError::ByteEquivalenceViolated>().detail});
  }
  return std::move(*bytes);
}

}  // namespace

// Picks the canonicalizer from the trace, whereas verify_trace_signature takes one from its
// caller. The two work on the same bytes only if the canonicalizers agree.
tl::expected<std::string, VerifyError> signed_trace_bytes(const trace::CompleteTrace& t) {
  auto value = signed_trace_value(t);
  if (!value) return tl::unexpected(std::move(value.error()));
  return write_with(trace_canonicalizer(t), *value);
}

// Tries standard Base64, then the URL alphabet without padding, then with it, and the first
// decoder that succeeds wins. The length is left to the caller.
tl::expected<std::vector<std::uint8_t>, VerifyError> decode_signature_b64(std::string_view text) {
  if (auto standard = common::base64_decode(text)) return std::move(*standard);
  if (auto url_nopad = common::base64url_decode_nopad(text)) return std::move(*url_nopad);
  auto url_padded = common::base64url_decode_padded(text);
  if (!url_padded)
    return tl::unexpected<VerifyError>(VerifyError::InvalidSignature{url_padded.error().message()});
  // Reaching this point means both earlier decoders refused the text; had this one failed too,
  // only its message would be reported.
  return std::move(*url_padded);
}

// Checks run in a fixed order and the first failure is returned: signature encoding, signature
// length, schema version, canonicalization, then the signature itself.
tl::expected<void, VerifyError> verify_trace_signature(const trace::CompleteTrace& t,
                                                       const verification::Canonicalizer& canonicalizer,
                                                       const crypto::Ed25519PublicKey& public_key) {
  auto signature = decode_signature_b64(t.signature);
  if (!signature) return tl::unexpected(std::move(signature).error());
  // For example "AAAA" decodes to 3 bytes and is reported as "expected 64-byte signature, got 3".
  if (signature->size() != crypto::kEd25519SignatureSize) {
    return tl::unexpected<VerifyError>(VerifyError::InvalidSignature{
        fmt::format("expected {}-byte signature, got {}", crypto::kEd25519SignatureSize, signature->size())});
  }
  // Must come before the log event, so that a trace with an unsupported version returns without
  // being counted.
  auto value = signed_trace_value(t);
  if (!value) return tl::unexpected(std::move(value.error()));
  // One event per attempt, before the outcome is known: counted by wire, it
  // says how many traces of each schema version reach the check.
  VLOG_INFO("federation_canonical_match", {{"wire", t.trace_schema_version.text()}, {"trace_id", t.trace_id}},
            "federation_canonical_match_total");
  auto bytes = write_with(canonicalizer, *value);
  if (!bytes) return tl::unexpected(std::move(bytes.error()));
  const std::span<const std::uint8_t> message(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
  // The message is a view into bytes, which must stay alive and unchanged through this call.
  if (!crypto::ed25519_verify_strict(public_key, message, *signature)) {
    return tl::unexpected<VerifyError>(VerifyError::SignatureMismatch{});
  }
  return {};
}

// Accepts standard Base64 only, without the URL fallbacks that signatures get. Success proves the
// length, not that the key is a curve point.
tl::expected<crypto::Ed25519PublicKey, StoreError> decode_ed25519_public_key(std::string_view base64_text) {
  auto bytes = common::base64_decode(base64_text);
  if (!bytes) {
    return tl::unexpected<StoreError>(StoreError::Backend{fmt::format("public_key_base64 decode: {}", bytes.error())});
  }
  // Guards the copy below: key is a fixed array, and a longer input would write past its end.
  if (bytes->size() != crypto::kEd25519PublicKeySize) {
    return tl::unexpected<StoreError>(StoreError::Backend{fmt::format(
        "public_key_base64 wrong length: got {}, expected {}", bytes->size(), crypto::kEd25519PublicKeySize)});
  }
  crypto::Ed25519PublicKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

tl::expected<void, StoreError> ed25519_public_key_is_point(const crypto::Ed25519PublicKey& key) {
  // Verification under a key that decodes fails as `false`; only a key that
  // is no point fails as an error.
  static constexpr std::array<std::uint8_t, crypto::kEd25519SignatureSize> kNoSignature{};
  // Only the presence of a verdict matters; its value is ignored.
  auto verdict = crypto::ed25519_verify(key, {}, kNoSignature);
  if (!verdict) {
    return tl::unexpected<StoreError>(
        StoreError::Backend{fmt::format("public_key parse: {}", verdict.error().message())});
  }
  return {};
}

// Decoding comes first because the point check needs a full-length key. The message prefix tells
// the stages apart: "public_key_base64" for decoding, "public_key parse" for the point.
tl::expected<crypto::Ed25519PublicKey, StoreError> parse_ed25519_public_key(std::string_view base64_text) {
  auto key = decode_ed25519_public_key(base64_text);
  if (!key) return key;
  if (auto point = ed25519_public_key_is_point(*key); !point) return tl::unexpected(std::move(point.error()));
  return key;
}

std::string sha256_hex(std::string_view bytes) {
  const auto digest = crypto::sha256(bytes);
  return common::hex_encode(digest);
}

// Writes both forms for any version and leaves out the profile form, so for a "3.0.0" trace
// neither output is the form signed_trace_value selects.
CanonicalTraceShapes canonical_trace_bytes(const trace::CompleteTrace& t) {
  CanonicalTraceShapes shapes;
  shapes.canonical_9field_bytes.reserve(kCanonicalTraceBufferStart);
  verification::write_canonical_json(shapes.canonical_9field_bytes, canonical_9field_value(t));
  shapes.canonical_2field_bytes.reserve(kCanonicalTraceBufferStart);
  verification::write_canonical_json(shapes.canonical_2field_bytes, canonical_2field_value(t));
  // The digests are taken over the finished buffers, so they must follow both writes.
  shapes.canonical_9field_sha256 = sha256_hex(shapes.canonical_9field_bytes);
  shapes.canonical_2field_sha256 = sha256_hex(shapes.canonical_2field_bytes);
  return shapes;
}

}  // namespace daskor::ingest
