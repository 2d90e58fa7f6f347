#include "daskor/ingest/trace_signature.hpp"

#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "common/log.hpp"
#include "crypto/sha.hpp"
#include "verification/python_canonical.hpp"

namespace daskor::ingest {

namespace json = common::json;

namespace {

constexpr std::size_t kCanonicalTraceBufferStart = 256;

json::Member member(std::string_view name, json::Value value) {
  return json::Member{std::string(name), std::move(value)};
}

json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

// One component as the nine-field and profile shapes carry it.
json::Value component_value(const trace::TraceComponent& c, const std::string* agent_id_hash) {
  std::vector<json::Member> members;
  members.reserve(5);
  members.push_back(member("component_type", json::Value(c.component_type.wire_name())));
  members.push_back(member("data", json::Value(c.data)));
  members.push_back(member("event_type", json::Value(c.event_type.wire_name())));
  members.push_back(member("timestamp", json::Value(c.timestamp.text())));
  if (agent_id_hash != nullptr) members.push_back(member("agent_id_hash", json::Value(*agent_id_hash)));
  return json::Value(json::Object::from_members(std::move(members)));
}

json::Value deployment_profile_value(const trace::DeploymentProfile& p) {
  return json::Value(json::Object::from_members({
      member("agent_role", json::Value(p.agent_role)),
      member("agent_template", json::Value(p.agent_template)),
      member("deployment_domain", json::Value(p.deployment_domain)),
      member("deployment_type", json::Value(p.deployment_type)),
      member("deployment_region", optional_text(p.deployment_region)),
      member("deployment_trust_mode", json::Value(p.deployment_trust_mode)),
  }));
}

std::vector<json::Member> nine_fields(const trace::CompleteTrace& t, bool with_component_hash) {
  json::Array components;
  components.reserve(t.components.size());
  for (const auto& c : t.components) {
    const std::string* hash = nullptr;
    if (with_component_hash) hash = c.agent_id_hash ? &*c.agent_id_hash : &t.agent_id_hash;
    components.push_back(component_value(c, hash));
  }
  std::vector<json::Member> members;
  members.reserve(10);
  members.push_back(member("trace_id", json::Value(t.trace_id)));
  members.push_back(member("thought_id", json::Value(t.thought_id)));
  members.push_back(member("task_id", optional_text(t.task_id)));
  members.push_back(member("agent_id_hash", json::Value(t.agent_id_hash)));
  members.push_back(member("started_at", json::Value(t.started_at.text())));
  members.push_back(member("completed_at", json::Value(t.completed_at.text())));
  members.push_back(member("trace_level", json::Value(trace::as_str(t.trace_level))));
  members.push_back(member("trace_schema_version", json::Value(t.trace_schema_version.text())));
  members.push_back(member("components", json::Value(std::move(components))));
  return members;
}

bool is_empty_value(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::null: return true;
    case json::Kind::string: return v.as_string().empty();
    case json::Kind::array: return v.as_array().empty();
    case json::Kind::object: return v.as_object().empty();
    default: return false;
  }
}

}  // namespace

bool schema_major_above_2(std::string_view version) noexcept {
  const auto dot = version.find('.');
  if (dot == std::string_view::npos) return false;
  std::string_view major = version.substr(0, dot);
  if (!major.empty() && major.front() == '+') major.remove_prefix(1);
  if (major.empty()) return false;
  for (char c : major)
    if (c < '0' || c > '9') return false;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(major.data(), major.data() + major.size(), value);
  if (ec != std::errc() || end != major.data() + major.size()) return false;
  return value > 2;
}

const verification::Canonicalizer& trace_canonicalizer(std::string_view schema_version) noexcept {
  if (schema_major_above_2(schema_version)) return verification::jcs_canonicalizer();
  return verification::python_canonicalizer();
}

json::Value canonical_9field_value(const trace::CompleteTrace& t) {
  return json::Value(json::Object::from_members(nine_fields(t, false)));
}

json::Value canonical_9field_value_with_profile(const trace::CompleteTrace& t) {
  auto members = nine_fields(t, true);
  if (t.deployment_profile)
    members.push_back(member("deployment_profile", deployment_profile_value(*t.deployment_profile)));
  return json::Value(json::Object::from_members(std::move(members)));
}

void prune_empty_values(json::Value& value) {
  if (auto* array = value.if_array()) {
    for (auto& element : *array) prune_empty_values(element);
    std::erase_if(*array, is_empty_value);
  } else if (auto* object = value.if_object()) {
    std::vector<std::string> emptied;
    for (auto& m : *object) {
      prune_empty_values(m.value);
      if (is_empty_value(m.value)) emptied.push_back(m.name);
    }
    for (const auto& name : emptied) object->erase(name);
  }
}

json::Value canonical_2field_value(const trace::CompleteTrace& t) {
  json::Array components;
  components.reserve(t.components.size());
  for (const auto& c : t.components) {
    json::Value component = component_value(c, c.agent_id_hash ? &*c.agent_id_hash : nullptr);
    prune_empty_values(component);
    components.push_back(std::move(component));
  }
  return json::Value(json::Object::from_members({
      member("components", json::Value(std::move(components))),
      member("trace_level", json::Value(trace::as_str(t.trace_level))),
  }));
}

tl::expected<json::Value, VerifyError> signed_trace_value(const trace::CompleteTrace& t) {
  const std::string_view version = t.trace_schema_version.text();
  if (version == "2.7.legacy") return canonical_2field_value(t);
  if (version == "2.7.0") return canonical_9field_value(t);
  if (version == "2.7.9" || version == "3.0.0") return canonical_9field_value_with_profile(t);
  return tl::unexpected<VerifyError>(VerifyError::UnsupportedSchemaVersion{std::string(version)});
}

namespace {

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

tl::expected<std::string, VerifyError> signed_trace_bytes(const trace::CompleteTrace& t) {
  auto value = signed_trace_value(t);
  if (!value) return tl::unexpected(std::move(value.error()));
  return write_with(trace_canonicalizer(t), *value);
}

tl::expected<std::vector<std::uint8_t>, std::string> decode_signature_b64(std::string_view text) {
  if (auto standard = common::base64_decode(text)) return std::move(*standard);
  if (auto url_nopad = common::base64url_decode_nopad(text)) return std::move(*url_nopad);
  return common::base64url_decode_padded(text);
}

tl::expected<void, VerifyError> verify_trace_signature(const trace::CompleteTrace& t,
                                                       const verification::Canonicalizer& canonicalizer,
                                                       const crypto::Ed25519PublicKey& public_key) {
  auto signature = decode_signature_b64(t.signature);
  if (!signature) return tl::unexpected<VerifyError>(VerifyError::InvalidSignature{std::move(signature.error())});
  if (signature->size() != crypto::kEd25519SignatureSize) {
    return tl::unexpected<VerifyError>(VerifyError::InvalidSignature{
        fmt::format("expected {}-byte signature, got {}", crypto::kEd25519SignatureSize, signature->size())});
  }
  auto value = signed_trace_value(t);
  if (!value) return tl::unexpected(std::move(value.error()));
  // One event per attempt, before the outcome is known: counted by wire, it
  // says how many traces of each schema version reach the check.
  VLOG_INFO("federation_canonical_match", {{"wire", t.trace_schema_version.text()}, {"trace_id", t.trace_id}},
            "federation_canonical_match_total");
  auto bytes = write_with(canonicalizer, *value);
  if (!bytes) return tl::unexpected(std::move(bytes.error()));
  const std::span<const std::uint8_t> message(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
  if (!crypto::ed25519_verify_strict(public_key, message, *signature)) {
    return tl::unexpected<VerifyError>(VerifyError::SignatureMismatch{});
  }
  return {};
}

tl::expected<crypto::Ed25519PublicKey, StoreError> decode_ed25519_public_key(std::string_view base64_text) {
  auto bytes = common::base64_decode(base64_text);
  if (!bytes) {
    return tl::unexpected<StoreError>(StoreError::Backend{fmt::format("public_key_base64 decode: {}", bytes.error())});
  }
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
  auto verdict = crypto::ed25519_verify(key, {}, kNoSignature);
  if (!verdict) {
    return tl::unexpected<StoreError>(
        StoreError::Backend{fmt::format("public_key parse: {}", verdict.error().message())});
  }
  return {};
}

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

CanonicalTraceShapes canonical_trace_bytes(const trace::CompleteTrace& t) {
  CanonicalTraceShapes shapes;
  shapes.canonical_9field_bytes.reserve(kCanonicalTraceBufferStart);
  verification::write_canonical_json(shapes.canonical_9field_bytes, canonical_9field_value(t));
  shapes.canonical_2field_bytes.reserve(kCanonicalTraceBufferStart);
  verification::write_canonical_json(shapes.canonical_2field_bytes, canonical_2field_value(t));
  shapes.canonical_9field_sha256 = sha256_hex(shapes.canonical_9field_bytes);
  shapes.canonical_2field_sha256 = sha256_hex(shapes.canonical_2field_bytes);
  return shapes;
}

}  // namespace daskor::ingest
