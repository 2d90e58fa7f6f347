// Checks of signed artefacts that need no storage: locale Merkle leaves,
// roots and inclusion proofs, skill-import manifests against a steward's
// keys, and the observed-region vocabulary of coordination checks.

#include "common/encoding.hpp"
#include "common/json_writer.hpp"
#include "daskor/rules/vocabularies.hpp"
#include "frame.hpp"
#include "method_tables.hpp"
#include "verification/locale.hpp"
#include "verification/skill_import.hpp"

namespace daskor::ffi::python {

namespace verification_methods_unit {
namespace {

namespace locale = verification::locale_merkle;
namespace skill = verification::skill_import;

// Lengths of the raw keys, counted after base64 decoding; as padded base64 they are 44 and 2604
// characters long.
constexpr std::size_t kEd25519PublicKeySize = 32;
constexpr std::size_t kMlDsa65PublicKeySize = 1952;

// Last step of the three locale methods: a failed result becomes the Python exception that
// raise_operation_error sets, a good one a Python object made from the text.
pyffi::PyResult<pyffi::Ref> text_or_raise(const common::OperationResult<std::string>& result) {
  if (!result) return pyffi::raise_operation_error(result.error());
  return pyffi::to_python(*result);
}

constexpr pyffi::Param kLeafParams[] = {{"leaf_json"}};
constexpr pyffi::Signature kLeafHash{"Engine", "locale_leaf_hash_hex", kLeafParams};
// The argument is unpacked into an owned string before in_frame is entered, so a call with bad
// arguments returns with the Python error already set and never enters the frame.
pyffi::PyResult<pyffi::Ref> locale_leaf_hash_hex(EngineHandle& engine, const pyffi::Args& args) {
  std::string leaf_json;
  if (!args.into(leaf_json)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall&) { return text_or_raise(locale::locale_leaf_hash_hex(leaf_json)); });
}

constexpr pyffi::Param kLeavesParams[] = {{"leaves_json"}};
constexpr pyffi::Signature kMerkleRoot{"Engine", "locale_merkle_root_hex", kLeavesParams};
// The array goes on as one JSON text and is not parsed here, so the order of the leaves, on which
// the root depends, reaches the locale code unchanged.
pyffi::PyResult<pyffi::Ref> locale_merkle_root_hex(EngineHandle& engine, const pyffi::Args& args) {
  std::string leaves_json;
  if (!args.into(leaves_json)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall&) { return text_or_raise(locale::locale_merkle_root_hex(leaves_json)); });
}

constexpr pyffi::Param kInclusionParams[] = {{"leaf_json"}, {"proof_json"}, {"expected_root_hex"}};
constexpr pyffi::Signature kInclusion{"Engine", "verify_locale_inclusion_json", kInclusionParams};
// The targets of into must stand in the order of kInclusionParams. All three are strings, so a
// swapped pair would still compile and only show up as failed proofs.
pyffi::PyResult<pyffi::Ref> verify_locale_inclusion_json(EngineHandle& engine, const pyffi::Args& args) {
  std::string leaf_json, proof_json, expected_root_hex;
  if (!args.into(leaf_json, proof_json, expected_root_hex)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall&) {
    return text_or_raise(locale::verify_locale_inclusion_json(leaf_json, proof_json, expected_root_hex));
  });
}

// A steward key of a fixed size: "{name} decode: {why}" or
// "{name} must be {size} bytes, got {n}" (ValueError).
pyffi::PyResult<std::vector<std::uint8_t>> steward_key(std::string_view name, std::string_view b64, std::size_t size) {
  // name is the Python parameter's own name, so the message tells the caller which of the two keys
  // was bad.
  auto key = common::base64_decode(b64);
  if (!key) return pyffi::raise(PyExc_ValueError, fmt::format("{} decode: {}", name, key.error()));
  // The size must match exactly: an Ed25519 text that decodes to 31 bytes gives
  // "steward_ed25519_pub_b64 must be 32 bytes, got 31".
  if (key->size() != size)
    return pyffi::raise(PyExc_ValueError, fmt::format("{} must be {} bytes, got {}", name, size, key->size()));
  // key is the result object, not the vector, so returning *key without the move would copy the
  // bytes.
  return std::move(*key);
}

constexpr pyffi::Param kSkillParams[] = {
    {"manifest_bytes_b64"}, {"steward_ed25519_pub_b64"}, {"steward_ml_dsa_65_pub_b64"}};
constexpr pyffi::Signature kSkillImport{"Engine", "verify_skill_import_manifest_b64", kSkillParams};
// Input is checked in the order manifest, Ed25519 key, ML-DSA-65 key, and the first failure wins.
// Text that does not decode or has the wrong size is a ValueError; a manifest refused after that
// is a RuntimeError.
pyffi::PyResult<pyffi::Ref> verify_skill_import_manifest_b64(EngineHandle& engine, const pyffi::Args& args) {
  std::string manifest_b64, ed25519_b64, ml_dsa_b64;
  if (!args.into(manifest_b64, ed25519_b64, ml_dsa_b64)) return pyffi::error_set();
  // The return type is spelled out so that the raise, error_set and to_python branches all convert
  // to the same one.
  return in_frame(engine, [&](EngineCall&) -> pyffi::PyResult<pyffi::Ref> {
    auto manifest_bytes = common::base64_decode(manifest_b64);
    if (!manifest_bytes)
      return pyffi::raise(PyExc_ValueError, fmt::format("manifest_bytes_b64 decode: {}", manifest_bytes.error()));
    auto ed25519 = steward_key("steward_ed25519_pub_b64", ed25519_b64, kEd25519PublicKeySize);
    // steward_key has already set the exception; error_set only passes the failure on, so the
    // message must not be raised a second time.
    if (!ed25519) return pyffi::error_set();
    auto ml_dsa = steward_key("steward_ml_dsa_65_pub_b64", ml_dsa_b64, kMlDsa65PublicKeySize);
    if (!ml_dsa) return pyffi::error_set();

    // Verification runs over the decoded bytes as they were received, not over a form written out
    // again from parsed fields.
    auto manifest =
        skill::verify_manifest(std::span<const std::uint8_t>(*manifest_bytes), skill::StewardKeys{*ed25519, *ml_dsa});
    if (!manifest)
      return pyffi::raise(PyExc_RuntimeError,
                          fmt::format("skill_import verify failed: {}", manifest.error().message()));
    // A manifest that verified can still fail here, when its source is not a name parse_source
    // knows.
    auto source = skill::parse_source(manifest->source);
    if (!source) return pyffi::raise(PyExc_RuntimeError, fmt::format("source_type: {}", source.error().message()));

    // The writer appends to out, and the members are written in alphabetical order; keep that
    // order when adding one.
    std::string out;
    common::json::Writer w(out);
    w.begin_object();
    w.key("import_timestamp");
    w.string(manifest->import_timestamp);
    w.key("signer_identity");
    w.string(manifest->signer_identity);
    w.key("skill_manifest_sha256");
    w.string(manifest->skill_manifest_sha256);
    w.key("source");
    // Writes the name of the parsed value, not the manifest's own text.
    w.string(skill::source_name(*source));
    w.key("valid");
    // A constant, because each failure above has already left with an exception: callers never get
    // valid as false.
    w.boolean(true);
    w.end_object();
    return pyffi::to_python(out);
  });
}

constexpr pyffi::Param kRegionParams[] = {{"observed_region"}};
constexpr pyffi::Signature kRegion{"Engine", "verify_coord_check_observed_region", kRegionParams};
// Registered as a static method, hence the unused PyObject* in place of an engine handle; it needs
// no frame.
pyffi::PyResult<pyffi::Ref> verify_coord_check_observed_region(PyObject*, const pyffi::Args& args) {
  std::string region;
  if (!args.into(region)) return pyffi::error_set();
  // Only the error matters; on success the admitted value is dropped and None is returned.
  if (auto admitted = rules::validate_observed_region(region); !admitted) return raise_error(admitted.error());
  return pyffi::Ref::none();
}

}  // namespace
}  // namespace verification_methods_unit

std::span<const PyMethodDef> verification_methods() {
  using namespace verification_methods_unit;
  // Static because CPython keeps pointers to its method definitions, and the returned span points
  // here too. There is no closing null entry, so a reader must go by the span's length. Each
  // template pairs a signature with its function, and the two must be changed together.
  static const PyMethodDef methods[] = {
      engine_method<kLeafHash, locale_leaf_hash_hex>(
          "The leaf hash of one LocaleLeaf (JSON), 64 lower-case hex digits."),
      engine_method<kMerkleRoot, locale_merkle_root_hex>(
          "The Merkle root over a non-empty JSON array of LocaleLeaf, in array order, in hex."),
      engine_method<kInclusion, verify_locale_inclusion_json>(
          "Checks that a locale leaf belongs to the tree with the expected root (hex, optionally\n"
          "after \"sha256:\"): JSON {lang_code, target, valid: true}, RuntimeError otherwise."),
      engine_method<kSkillImport, verify_skill_import_manifest_b64>(
          "Verifies a skill-import manifest's hybrid signature against the steward's Ed25519 and\n"
          "ML-DSA-65 keys: JSON {import_timestamp, signer_identity, skill_manifest_sha256, source,\n"
          "valid: true}, RuntimeError otherwise."),
      pyffi::static_method_def<kRegion, verify_coord_check_observed_region>(
          "None when observed_region is one of us, eu, apac; ValueError \"federation_region_rejected: ...\"\n"
          "otherwise. Writes nothing."),
  };
  return methods;
}

}  // namespace daskor::ffi::python
