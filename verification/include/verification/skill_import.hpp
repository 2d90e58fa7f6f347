// Skill-import manifests: a steward's hybrid-signed statement of where a
// skill came from and which skill it is. Verification parses the manifest,
// checks the form of the signed fields, rebuilds the signed text and checks
// both signatures against the steward's keys. No clock, no signer policy.
//
//   auto m = skill_import::verify_manifest(bytes, {ed_pub, mldsa_pub});
//   if (!m) fail("skill_import verify failed: {}", m.error());
//
// Ownership: StewardKeys only borrows the key bytes, which must outlive the
// call that reads them; the manifest returned owns its members. Pure; safe from
// any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include "common/export.hpp"

#include "common/record.hpp"
#include "verification/verification_error.hpp"

namespace verification::skill_import {

// Every member a base64 or carried text; only `classical` and `pqc` are checked.
struct ManifestSignature {
  std::string classical;            // Ed25519
  std::string classical_algorithm;  // carried, not signed
  std::string pqc;                  // ML-DSA-65
  std::string pqc_algorithm;        // carried, not signed
  std::string key_id;               // carried, not signed

  static const auto& json_record() {
    using namespace common::json;
    using S = ManifestSignature;
    static const auto r = record<S>("ManifestSignature", field("classical", &S::classical),
                                    field("classical_algorithm", &S::classical_algorithm), field("pqc", &S::pqc),
                                    field("pqc_algorithm", &S::pqc_algorithm), field("key_id", &S::key_id));
    return r;
  }
  friend bool operator==(const ManifestSignature&, const ManifestSignature&) = default;
};

struct SkillImportManifest {
  std::string source;  // "registry:...", "direct:..." or "local:..."
  std::string skill_manifest_sha256;
  std::string signer_identity;
  std::string import_timestamp;                     // YYYY-MM-DDTHH:MM:SS.mmmZ
  std::vector<std::string> capability_declaration;  // order as given
  std::optional<std::string> valid_until;
  ManifestSignature signature;

  static const auto& json_record() {
    using namespace common::json;
    using M = SkillImportManifest;
    static const auto r = record<M>(
        "SkillImportManifest", field("source", &M::source), field("skill_manifest_sha256", &M::skill_manifest_sha256),
        field("signer_identity", &M::signer_identity), field("import_timestamp", &M::import_timestamp),
        field("capability_declaration", &M::capability_declaration),
        field("valid_until", &M::valid_until).required_in_array(), field("signature", &M::signature));
    return r;
  }
  friend bool operator==(const SkillImportManifest&, const SkillImportManifest&) = default;
};

enum class SkillImportSource { Registry, Direct, Local };

// "Registry", "Direct", "Local".
VISTREL_EXPORT std::string_view source_name(SkillImportSource source) noexcept;

// The steward's trusted keys, borrowed.
struct StewardKeys {
  std::span<const std::uint8_t> ed25519_pub;
  std::span<const std::uint8_t> ml_dsa_65_pub;
};

// Parse, source prefix, hash form, timestamps, then both signatures; every
// failure an IntegrityError. The manifest comes back as read.
VISTREL_EXPORT VerificationResult<SkillImportManifest> verify_manifest(std::span<const std::uint8_t> manifest_json,
                                                                       const StewardKeys& keys);
VerificationResult<SkillImportManifest> verify_manifest(std::string_view manifest_json, const StewardKeys& keys);

VISTREL_EXPORT VerificationResult<SkillImportSource> parse_source(std::string_view source);

// Exactly the 24-byte form YYYY-MM-DDTHH:MM:SS.mmmZ (form only: month 13 passes).
VerificationResult<void> check_timestamp(std::string_view value, std::string_view field_name);

// The signed text: a version line and six "name=value" lines, the
// capabilities sorted bytewise as compact JSON, no line feed after the last.
std::string canonical_bytes(const SkillImportManifest& manifest);

// Ed25519 over the message, then ML-DSA-65 over the message followed by the
// Ed25519 signature. False when either does not verify (the post-quantum
// half is not looked at when the classical one fails).
VerificationResult<bool> verify_hybrid_signature(std::span<const std::uint8_t> message,
                                                 const ManifestSignature& signature, const StewardKeys& keys);

}  // namespace verification::skill_import

// The JSON codecs of these records are compiled once, in the library.
extern template struct common::json::RecordCodec<verification::skill_import::ManifestSignature>;
extern template struct common::json::RecordCodec<verification::skill_import::SkillImportManifest>;
