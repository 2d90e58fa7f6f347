/*
 * Accepts a skill import manifest only if its fields have canonical form and both of its
 * signatures verify. The JSON is parsed and checked field by field, and then a separate line-based
 * text is rebuilt from the parsed fields. The signatures cover that text, not the JSON, so JSON
 * spacing or member order does not affect them. Field and decoding failures are returned as
 * errors, and a plain signature mismatch becomes one at the last step.
 */
#include "verification/skill_import.hpp"

#include <algorithm>
#include <array>

#include "common/display_text.hpp"
#include "common/encoding.hpp"
#include "crypto/hybrid_signature.hpp"
#include "crypto/primitives.hpp"

namespace verification::skill_import {

namespace {

// The first n bytes, or the whole text when it is no longer or when byte n
// is inside a UTF-8 character; quoted with backslash escapes.
std::string quoted_excerpt(std::string_view value, std::size_t n) {
  std::string_view part = value;
  // A byte of the form 10xxxxxx continues a character. With n = 2 and the bytes 61 C3 A9, byte 2
  // is A9, and A9 & C0 is 80, so a cut would split the character and the whole text is kept.
  if (value.size() > n && (static_cast<unsigned char>(value[n]) & 0xC0) != 0x80) part = value.substr(0, n);
  return common::debug_quoted(part);
}

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

std::span<const std::uint8_t> as_bytes(std::string_view s) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Length is tested first, so "0x" plus 64 digits is reported as 66 characters. The prefix message
// appears only for a 64-character value that starts with "0x"; the hex test would refuse that as
// well, but with a less specific message.
VerificationResult<void> check_sha256_hex(std::string_view value) {
  constexpr std::string_view field = "skill_manifest_sha256";
  if (value.size() != 64)
    return integrity_error(fmt::format("{}: \u00a70.6 violation \u2014 expected 64 hex chars, got {} ({})", field,
                                       value.size(), quoted_excerpt(value, 16)));
  if (value.starts_with("0x") || value.starts_with("0X"))
    return integrity_error(
        fmt::format("{}: \u00a70.6 violation \u2014 `0x` prefix not allowed in canonical hex", field));
  if (!common::is_lower_hex(value))
    return integrity_error(
        fmt::format("{}: \u00a70.6 violation \u2014 non-lowercase-hex char in {}", field, quoted_excerpt(value, 16)));
  return {};
}

}  // namespace

std::string_view source_name(SkillImportSource source) noexcept {
  switch (source) {
    case SkillImportSource::Registry: return "Registry";
    case SkillImportSource::Direct: return "Direct";
    case SkillImportSource::Local: return "Local";
  }
  // Reached only for a value outside the listed enumerators, which yields an empty name.
  return {};
}

// The match is case-sensitive and includes the colon, so "Registry:x" and "registry" are both
// refused. The text after the colon is not examined here.
VerificationResult<SkillImportSource> parse_source(std::string_view source) {
  if (source.starts_with("registry:")) return SkillImportSource::Registry;
  if (source.starts_with("direct:")) return SkillImportSource::Direct;
  if (source.starts_with("local:")) return SkillImportSource::Local;
  return integrity_error(fmt::format("SkillImportManifest source prefix not in {{registry:,direct:,local:}}: {}",
                                     quoted_excerpt(source, 32)));
}

// Accepts the shape 2025-01-02T03:04:05.678Z. The length test must stay first because the loops
// below index fixed positions up to 23. Only the shape is checked, not calendar ranges.
VerificationResult<void> check_timestamp(std::string_view value, std::string_view field_name) {
  if (value.size() != 24)
    return integrity_error(fmt::format("{}: \u00a70.5 violation \u2014 expected 24-char canonical form, got {} ({})",
                                       field_name, value.size(), quoted_excerpt(value, 24)));
  struct Separator {
    std::size_t position;
    char expected;
    std::string_view shown;
  };
  static constexpr std::array<Separator, 7> separators{{
      {4, '-', "`-`"},
      {7, '-', "`-`"},
      {10, 'T', "`T`"},
      {13, ':', "`:`"},
      {16, ':', "`:`"},
      {19, '.', "`.` (millisecond separator)"},
      {23, 'Z', "`Z` (UTC suffix)"},
  }};
  for (const Separator& s : separators) {
    if (value[s.position] != s.expected)
      return integrity_error(fmt::format("{}: \u00a70.5 violation \u2014 expected {} at position {}, got {}",
                                         field_name, s.shown, s.position,
                                         common::quoted_char(static_cast<unsigned char>(value[s.position]))));
  }
  // These 17 positions and the 7 separators cover all 24 characters once each; a change to one
  // table needs a matching change to the other.
  static constexpr std::array<std::size_t, 17> digits{0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18, 20, 21, 22};
  for (std::size_t position : digits) {
    if (!is_digit(value[position]))
      return integrity_error(fmt::format("{}: \u00a70.5 violation \u2014 non-digit at position {} ({})", field_name,
                                         position, common::quoted_char(static_cast<unsigned char>(value[position]))));
  }
  return {};
}

// Signer and verifier must build identical bytes, so the line order, the labels and the newlines
// are all part of the signed format. Changing any of them makes existing signatures fail.
std::string canonical_bytes(const SkillImportManifest& manifest) {
  // Sorting a copy makes the signature independent of declaration order, so b,a and a,b give the
  // same bytes, while the manifest keeps its own order. Duplicates are kept.
  std::vector<std::string> capabilities = manifest.capability_declaration;
  std::sort(capabilities.begin(), capabilities.end());  // bytewise: char_traits<char> compares unsigned
  std::string out = "quelm.skill_import.v1\n";
  out += "source=" + manifest.source + "\n";
  out += "skill_manifest_sha256=" + manifest.skill_manifest_sha256 + "\n";
  out += "signer_identity=" + manifest.signer_identity + "\n";
  out += "import_timestamp=" + manifest.import_timestamp + "\n";
  out += "capability_declaration=";
  common::json::append_text(out, capabilities);
  out += "\nvalid_until=";
  // An absent valid_until leaves the label with nothing after it, and the text ends without a
  // newline in either case.
  if (manifest.valid_until) out += *manifest.valid_until;
  return out;
}

// Gives false when a well-formed signature does not match and an error when decoding or the
// verifier itself fails. Both halves must hold for true.
VerificationResult<bool> verify_hybrid_signature(std::span<const std::uint8_t> message,
                                                 const ManifestSignature& signature, const StewardKeys& keys) {
  auto classical = common::base64_decode(signature.classical);
  if (!classical) return integrity_error("Invalid classical signature base64: " + classical.error().message());
  auto classical_ok = crypto::ed25519_verify(keys.ed25519_pub, message, *classical);
  if (!classical_ok) return integrity_error("Ed25519 verification error: " + classical_ok.error().message());
  // Stops before the post-quantum half is decoded, so bad base64 there goes unreported when
  // Ed25519 has already failed.
  if (!*classical_ok) return false;

  auto pqc = common::base64_decode(signature.pqc);
  if (!pqc) return integrity_error("Invalid PQC signature base64: " + pqc.error().message());
  // The second message is built from the decoded classical signature as well as the text, so the
  // classical half has to be decoded first.
  auto pqc_ok = crypto::mldsa65_verify(keys.ml_dsa_65_pub, crypto::hybrid_pqc_message(message, *classical), *pqc);
  if (!pqc_ok) return integrity_error("ML-DSA-65 verification error: " + pqc_ok.error().message());
  return *pqc_ok;
}

VerificationResult<SkillImportManifest> verify_manifest(std::string_view manifest_json, const StewardKeys& keys) {
  auto manifest = common::json::from_text<SkillImportManifest>(manifest_json, common::json::kSignedDocument);
  if (!manifest) return integrity_error("SkillImportManifest parse failed: " + manifest.error().to_string());
  // Called only for its verdict; the parsed source kind is discarded.
  if (auto s = parse_source(manifest->source); !s) return tl::unexpected(std::move(s.error()));
  if (auto h = check_sha256_hex(manifest->skill_manifest_sha256); !h) return tl::unexpected(std::move(h.error()));
  if (auto t = check_timestamp(manifest->import_timestamp, "import_timestamp"); !t)
    return tl::unexpected(std::move(t.error()));
  if (manifest->valid_until) {
    if (auto t = check_timestamp(*manifest->valid_until, "valid_until"); !t)
      return tl::unexpected(std::move(t.error()));
  }
  const std::string signed_bytes = canonical_bytes(*manifest);
  auto verified = verify_hybrid_signature(as_bytes(signed_bytes), manifest->signature, keys);
  if (!verified) return tl::unexpected(std::move(verified.error()));
  // A false result is turned into an error here, so a caller that receives a manifest knows both
  // halves verified.
  if (!*verified) return integrity_error("SkillImportManifest hybrid signature verification failed");
  return std::move(*manifest);
}

VerificationResult<SkillImportManifest> verify_manifest(std::span<const std::uint8_t> manifest_json,
                                                        const StewardKeys& keys) {
  // Views the bytes as characters without copying; the explicit size means no terminator is
  // needed.
  return verify_manifest(std::string_view(reinterpret_cast<const char*>(manifest_json.data()), manifest_json.size()),
                         keys);
}

}  // namespace verification::skill_import
