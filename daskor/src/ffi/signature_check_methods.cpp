// The Engine methods that check signed material without storing it: hybrid
// signatures with given keys or through the key directory, the scrub
// signatures of signed directory records, the canonical forms of traces and
// envelopes and the canonical-form rules. The checks and their texts live in
// the engine library (daskor/engine/signature_checks.hpp).

#include <Python.h>

#include "common/encoding.hpp"
#include "daskor/engine/signature_checks.hpp"
#include "frame.hpp"
#include "method_tables.hpp"

namespace daskor::ffi::python {

namespace signature_check_methods_unit {
namespace {

// The canonical forms arrive as raw bytes in a std::string, while the encoder wants unsigned
// bytes. Using size() keeps embedded zero bytes. Three bytes "abc" give the four characters
// "YWJj".
std::string base64_of(const std::string& bytes) {
  return common::base64_encode(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Common last step of the hybrid checks: an error becomes a Python exception labelled with
// operation, a success becomes a two-entry dict. It creates Python objects, so the interpreter
// lock must be held.
pyffi::PyResult<pyffi::Ref> outcome_or_raise(const engine::HybridCheckResult& checked, std::string_view operation) {
  if (!checked) return raise_error(checked.error(), operation);
  pyffi::DictBuilder dict;
  // The age comes from the check's result, not from the caller's row_age_seconds argument.
  dict.set("outcome", checked->outcome).set("row_age_seconds", checked->row_age_seconds);
  return dict.finish();
}

// Used for the errors of the directory check and of the three signed-record methods, so those
// report this name and not their own.
constexpr std::string_view kViaDirectoryCheck = "verify_hybrid_via_directory";

// The two ML-DSA-65 entries have no default but are unpacked into optionals: the caller has to
// pass them, and passes None for a missing half. Only the last two parameters may be left out.
constexpr pyffi::Param kHybridParams[] = {{"canonical_bytes"},
                                          {"ed25519_sig_b64"},
                                          {"ml_dsa_65_sig_b64"},
                                          {"ed25519_pubkey_b64"},
                                          {"ml_dsa_65_pubkey_b64"},
                                          {"policy"},
                                          {"soft_freshness_window_seconds", "None"},
                                          {"row_age_seconds", "None"}};
constexpr pyffi::Signature kHybrid{"Engine", "verify_hybrid", kHybridParams};
pyffi::PyResult<pyffi::Ref> verify_hybrid(EngineHandle& engine, const pyffi::Args& args) {
  pyffi::Bytes canonical_bytes;
  std::string ed25519_sig, ed25519_pubkey, policy;
  std::optional<std::string> ml_dsa_65_sig, ml_dsa_65_pubkey;
  std::optional<double> window, row_age;
  // The order must follow kHybridParams: signature, signature, key, key. The halves of each pair
  // share a C++ type with their counterparts, so swapping a signature with a key would compile and
  // only show as failed checks.
  if (!args.into(canonical_bytes, ed25519_sig, ml_dsa_65_sig, ed25519_pubkey, ml_dsa_65_pubkey, policy, window,
                 row_age))
    return pyffi::error_set();
  return in_frame(engine, [&](EngineCall&) -> pyffi::PyResult<pyffi::Ref> {
    // Policy and window are judged together, before any signature work, so a bad policy is
    // reported even when the signatures are bad too.
    auto chosen = engine::hybrid_policy_from_arguments(policy, window);
    if (!chosen) return raise_error(chosen.error(), "verify_hybrid");
    // The lambda captures by reference, so these moves empty the locals of the enclosing method.
    // The body can therefore run only once; a second run would check empty values.
    auto checked = engine::check_hybrid(std::move(canonical_bytes), std::move(ed25519_sig), std::move(ml_dsa_65_sig),
                                        std::move(ed25519_pubkey), std::move(ml_dsa_65_pubkey), *chosen,
                                        engine::row_age_from_seconds(row_age));
    return outcome_or_raise(checked, "verify_hybrid");
  });
}

// The directory check of the calls below, with the lock released.
pyffi::PyResult<pyffi::Ref> via_directory(EngineCall& call, std::vector<std::uint8_t> canonical_bytes,
                                          std::string key_id, std::string ed25519_sig,
                                          std::optional<std::string> ml_dsa_65_sig, std::string_view policy,
                                          std::optional<double> window, std::optional<double> row_age) {
  // Parsed while the interpreter lock is still held, because raise_error sets a Python exception.
  // A bad policy returns before the directory is consulted.
  auto chosen = engine::hybrid_policy_from_arguments(policy, window);
  if (!chosen) return raise_error(chosen.error(), kViaDirectoryCheck);
  // The inputs are moved in as C++ values, so the work done without the lock touches no Python
  // object. The policy text itself stays behind; only the parsed policy goes along.
  auto checked = call.wait(engine::check_hybrid_via_directory(
      call.cell(), std::move(canonical_bytes), std::move(key_id), std::move(ed25519_sig), std::move(ml_dsa_65_sig),
      *chosen, engine::row_age_from_seconds(row_age)));
  // Building the dict needs the interpreter lock, so this has to come after wait has returned and
  // not inside the awaited work.
  return outcome_or_raise(checked, kViaDirectoryCheck);
}

// One key id stands where verify_hybrid takes two public keys. As there, the ML-DSA-65 signature
// must be passed but may be None.
constexpr pyffi::Param kViaDirectoryParams[] = {
    {"canonical_bytes"},        {"signature_key_id"}, {"ed25519_sig_b64"},
    {"ml_dsa_65_sig_b64"},      {"policy"},           {"soft_freshness_window_seconds", "None"},
    {"row_age_seconds", "None"}};
constexpr pyffi::Signature kViaDirectory{"Engine", "verify_hybrid_via_directory", kViaDirectoryParams};
pyffi::PyResult<pyffi::Ref> verify_hybrid_via_directory(EngineHandle& engine, const pyffi::Args& args) {
  pyffi::Bytes canonical_bytes;
  std::string key_id, ed25519_sig, policy;
  std::optional<std::string> ml_dsa_65_sig;
  std::optional<double> window, row_age;
  if (!args.into(canonical_bytes, key_id, ed25519_sig, ml_dsa_65_sig, policy, window, row_age))
    return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) {
    // The policy travels as a view of the local string, which stays valid because via_directory
    // waits for the check before it returns.
    return via_directory(call, std::move(canonical_bytes), std::move(key_id), std::move(ed25519_sig),
                         std::move(ml_dsa_65_sig), policy, window, row_age);
  });
}

// One body serves three Python methods. Kind is a template argument because the method table needs
// a separate plain function for each record kind, with no room for an extra runtime argument.
template <engine::SignedRecordKind Kind>
pyffi::PyResult<pyffi::Ref> verify_signed_record(EngineHandle& engine, const pyffi::Args& args) {
  std::string record_json, policy;
  std::optional<double> window, row_age;
  if (!args.into(record_json, policy, window, row_age)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    // Splits the record into the bytes that were signed, the id of the signing key and the two
    // signature halves, so the caller supplies none of them separately. This runs before the
    // policy is parsed: a malformed record with an unknown policy reports the record.
    auto signed_record = engine::signed_record_signature(Kind, record_json);
    if (!signed_record) return raise_error(signed_record.error(), kViaDirectoryCheck);
    return via_directory(call, std::move(signed_record->canonical_bytes), std::move(signed_record->scrub_key_id),
                         std::move(signed_record->classical_b64), std::move(signed_record->pqc_b64), policy, window,
                         row_age);
  });
}

// This list and the two after it differ only in the first name, which Python callers can use as a
// keyword. verify_signed_record unpacks all three by position, so their order and defaults must
// stay the same.
constexpr pyffi::Param kSignedKeyParams[] = {
    {"signed_key_record_json"}, {"policy"}, {"soft_freshness_window_seconds", "None"}, {"row_age_seconds", "None"}};
constexpr pyffi::Signature kSignedKey{"Engine", "verify_signed_key_record", kSignedKeyParams};
constexpr pyffi::Param kSignedRevocationParams[] = {
    {"signed_revocation_json"}, {"policy"}, {"soft_freshness_window_seconds", "None"}, {"row_age_seconds", "None"}};
constexpr pyffi::Signature kSignedRevocation{"Engine", "verify_signed_revocation", kSignedRevocationParams};
constexpr pyffi::Param kSignedAttestationParams[] = {
    {"signed_attestation_json"}, {"policy"}, {"soft_freshness_window_seconds", "None"}, {"row_age_seconds", "None"}};
constexpr pyffi::Signature kSignedAttestation{"Engine", "verify_signed_attestation", kSignedAttestationParams};

constexpr pyffi::Param kBodyParams[] = {{"body"}};
constexpr pyffi::Signature kDebugCanonicalize{"Engine", "debug_canonicalize", kBodyParams};
pyffi::PyResult<pyffi::Ref> debug_canonicalize(EngineHandle& engine, const pyffi::Args& args) {
  pyffi::Bytes body;
  if (!args.into(body)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall&) -> pyffi::PyResult<pyffi::Ref> {
    // The view borrows the bytes of body, which lives in the enclosing method and so outlasts the
    // call. An error for the batch raises before any dict is built, so there is no partial result.
    auto traces = engine::debug_canonicalize(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    if (!traces) return raise_error(traces.error(), "debug_canonicalize");
    std::vector<pyffi::Ref> entries;
    entries.reserve(traces->size());
    for (const auto& t : *traces) {
      pyffi::DictBuilder dict;
      // For both forms the length counts raw bytes, not base64 characters: a form of 3 bytes has
      // length 3 and a base64 text of 4 characters.
      dict.set("trace_id", t.trace_id)
          .set("signature_key_id", t.signature_key_id)
          .set("signature", t.signature)
          .set("canonical_9field_sha256", t.canonical_9field_sha256)
          .set("canonical_9field_b64", base64_of(t.canonical_9field_bytes))
          .set("canonical_9field_bytes_len", t.canonical_9field_bytes.size())
          .set("canonical_2field_sha256", t.canonical_2field_sha256)
          .set("canonical_2field_b64", base64_of(t.canonical_2field_bytes))
          .set("canonical_2field_bytes_len", t.canonical_2field_bytes.size());
      // The Python error is already set when finish fails. Returning drops the vector, which
      // releases the dicts collected so far.
      auto entry = dict.finish();
      if (!entry) return pyffi::error_set();
      entries.push_back(std::move(*entry));
    }
    // The list keeps the order in which the engine returned the traces; a body that yields no
    // traces gives an empty list.
    return pyffi::to_python(entries);
  });
}

// The std::string here is a byte container, not text. It becomes a Python bytes object, so callers
// can hash or sign the result without choosing an encoding.
pyffi::PyResult<pyffi::Ref> bytes_or_raise(const engine::SignatureCheckResult<std::string>& bytes,
                                           std::string_view operation) {
  if (!bytes) return raise_error(bytes.error(), operation);
  return pyffi::bytes_to_python(*bytes);
}

constexpr pyffi::Param kEnvelopeParams[] = {{"envelope_json"}};
constexpr pyffi::Signature kCanonicalize{"Engine", "canonicalize_envelope", kEnvelopeParams};
pyffi::PyResult<pyffi::Ref> canonicalize_envelope(EngineHandle& engine, const pyffi::Args& args) {
  std::string envelope_json;
  if (!args.into(envelope_json)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall&) {
    return bytes_or_raise(engine::canonicalize_envelope(envelope_json), "canonicalize_envelope");
  });
}

constexpr pyffi::Signature kCanonicalizeForSigning{"Engine", "canonicalize_envelope_for_signing", kEnvelopeParams};
pyffi::PyResult<pyffi::Ref> canonicalize_envelope_for_signing(EngineHandle& engine, const pyffi::Args& args) {
  std::string envelope_json;
  if (!args.into(envelope_json)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall&) {
    // For an envelope that already has a top-level signature member, these bytes differ from those
    // of canonicalize_envelope, so signer and verifier must both use this form.
    return bytes_or_raise(engine::canonicalize_envelope_for_signing(envelope_json),
                          "canonicalize_envelope_for_signing");
  });
}

constexpr pyffi::Param kValidateParams[] = {{"envelope_json"}, {"now_iso", "None"}};
constexpr pyffi::Signature kValidate{"Engine", "validate_envelope_canonical_form", kValidateParams};
pyffi::PyResult<pyffi::Ref> validate_envelope_canonical_form(EngineHandle& engine, const pyffi::Args& args) {
  std::string envelope_json;
  std::optional<std::string> now_iso;
  if (!args.into(envelope_json, now_iso)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall&) -> pyffi::PyResult<pyffi::Ref> {
    // No clock is read here: when now_iso is omitted, the empty optional is passed on and the
    // engine function handles the missing time.
    auto valid = engine::validate_envelope_canonical_form(envelope_json, std::move(now_iso));
    if (!valid) return raise_error(valid.error(), "validate_envelope_canonical_form");
    // Success is None, which is false in a Python condition; callers must rely on the absence of
    // an exception and not on the truth of the result.
    return pyffi::Ref::none();
  });
}

}  // namespace
}  // namespace signature_check_methods_unit

std::span<const PyMethodDef> signature_check_methods() {
  using namespace signature_check_methods_unit;
  // Static for the sake of the returned span, which does not own the nine entries. The three
  // verify_signed_record instances have the same function type, so pairing kSignedKey with the
  // Revocation instance would compile and read the wrong kind of record.
  static const PyMethodDef methods[] = {
      engine_method<kHybrid, verify_hybrid>(
          "Verifies an Ed25519 + ML-DSA-65 signature pair over canonical_bytes with the given keys; a missing\n"
          "post-quantum half is judged by policy. Returns {outcome, row_age_seconds}; ValueError(token) otherwise."),
      engine_method<kViaDirectory, verify_hybrid_via_directory>(
          "As verify_hybrid, with the public keys of signature_key_id in the key directory."),
      engine_method<kSignedKey, verify_signed_record<engine::SignedRecordKind::KeyRecord>>(
          "Verifies the scrub signature of a SignedKeyRecord (JSON) through the key directory."),
      engine_method<kSignedRevocation, verify_signed_record<engine::SignedRecordKind::Revocation>>(
          "Verifies the scrub signature of a SignedRevocation (JSON) through the key directory."),
      engine_method<kSignedAttestation, verify_signed_record<engine::SignedRecordKind::Attestation>>(
          "Verifies the scrub signature of a SignedAttestation (JSON) through the key directory."),
      engine_method<kDebugCanonicalize, debug_canonicalize>(
          "Both canonical forms of every trace of a batch body, one dict per trace; verifies nothing."),
      engine_method<kCanonicalize, canonicalize_envelope>("The RFC 8785 canonical bytes of a JSON envelope."),
      engine_method<kCanonicalizeForSigning, canonicalize_envelope_for_signing>(
          "The Python-compatible canonical bytes of a JSON envelope without its top-level signature and\n"
          "signature_pqc members."),
      engine_method<kValidate, validate_envelope_canonical_form>(
          "None when the envelope's timestamps, hexadecimal fields and signed_at follow the canonical form;\n"
          "ValueError \"{kind}: {detail}\" at the first violation."),
  };
  return methods;
}

}  // namespace daskor::ffi::python
