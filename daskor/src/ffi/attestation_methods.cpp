// The directory's attestations and revocations: signed writes (with their
// post-quantum half completed afterwards when this engine signed them), the
// local tier and its promotion, the attaches of a post-quantum half, the
// plain look-ups, the keyset-paged listings behind caller admission, and the
// listing of the identity deny-list.
//
// Failures: a directory failure raises ValueError or RuntimeError with its
// code and reason ("federation_conflict: ...", "federation_backend: ...",
// ...); a paged listing's failure raises the read codes ("read_invalid_cursor",
// ...), or ValueError with the resolution text for a caller the directory
// could not resolve; a JSON argument that does not decode raises ValueError
// "<Record> JSON decode: ...".

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "daskor/directory/local_attestation.hpp"
#include "daskor/engine/ops/attestations.hpp"
#include "daskor/engine/ops/peers.hpp"
#include "directory_method_support.hpp"
#include "frame.hpp"
#include "method_tables.hpp"

namespace daskor::ffi::python {

namespace attestation_methods_unit {
namespace {

namespace ops = engine::ops;

// ---------------------------------------------------------------------------
// Signed writes.

constexpr pyffi::Param kPutAttestationParams[] = {{"signed_attestation_json"}};
constexpr pyffi::Signature kPutAttestation{"Engine", "put_attestation", kPutAttestationParams};
pyffi::PyResult<pyffi::Ref> put_attestation(EngineHandle& engine, const pyffi::Args& args) {
  std::string json;
  if (!args.into(json)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    auto signed_attestation = decoded(ops::signed_attestation_from_text, json, "SignedAttestation");
    if (!signed_attestation) return pyffi::error_set();
    auto stored = call.wait(ops::put_attestation(call.cell(), std::move(signed_attestation->attestation)));
    return map_result(stored, [](bool) { return pyffi::Ref::none(); });
  });
}

constexpr pyffi::Param kPutRevocationParams[] = {{"signed_revocation_json"}};
constexpr pyffi::Signature kPutRevocation{"Engine", "put_revocation", kPutRevocationParams};
pyffi::PyResult<pyffi::Ref> put_revocation(EngineHandle& engine, const pyffi::Args& args) {
  std::string json;
  if (!args.into(json)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    auto signed_revocation = decoded(ops::signed_revocation_from_text, json, "SignedRevocation");
    if (!signed_revocation) return pyffi::error_set();
    auto stored = call.wait(ops::put_revocation(call.cell(), std::move(signed_revocation->revocation)));
    return map_result(stored, [] { return pyffi::Ref::none(); });
  });
}

// ---------------------------------------------------------------------------
// Plain look-ups.

constexpr pyffi::Param kRevocationsForParams[] = {{"revoked_key_id"}};
constexpr pyffi::Signature kRevocationsFor{"Engine", "revocations_for", kRevocationsForParams};
pyffi::PyResult<pyffi::Ref> revocations_for(EngineHandle& engine, const pyffi::Args& args) {
  std::string key_id;
  if (!args.into(key_id)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) {
    return json_array_result(call.wait(ops::revocations_for(call.cell(), std::move(key_id))));
  });
}

constexpr pyffi::Param kListByParams[] = {{"attesting_key_id"}};
constexpr pyffi::Signature kListBy{"Engine", "list_attestations_by", kListByParams};
pyffi::PyResult<pyffi::Ref> list_attestations_by(EngineHandle& engine, const pyffi::Args& args) {
  std::string key_id;
  if (!args.into(key_id)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) {
    return json_array_result(call.wait(ops::list_attestations_by(call.cell(), std::move(key_id))));
  });
}

// ---------------------------------------------------------------------------
// Paged listings.

// What the two filtered listings differ in: their records' names, readers
// and page operation (filtered_listing, directory_method_support.hpp).
struct AttestationListing {
  static constexpr std::string_view kFilter = "AttestationFilter";
  static constexpr std::string_view kCursor = "AttestationCursor";
  static constexpr auto read_filter = &ops::attestation_filter_from_text;
  static constexpr auto read_cursor = &ops::attestation_cursor_from_text;
  static constexpr auto page = &ops::list_attestations;
};
struct RevocationListing {
  static constexpr std::string_view kFilter = "RevocationFilter";
  static constexpr std::string_view kCursor = "RevocationCursor";
  static constexpr auto read_filter = &ops::revocation_filter_from_text;
  static constexpr auto read_cursor = &ops::revocation_cursor_from_text;
  static constexpr auto page = &ops::list_revocations;
};

constexpr pyffi::Signature kListAttestations{"Engine", "list_attestations", kListingParams};
constexpr pyffi::Signature kListRevocations{"Engine", "list_revocations", kListingParams};

constexpr pyffi::Param kListForParams[] = {
    {"target_key_id"}, {"cursor_json", "None"}, {"limit", "100"}, {"caller_occurrence_key_id", "None"}};
constexpr pyffi::Signature kListFor{"Engine", "list_attestations_for", kListForParams};
pyffi::PyResult<pyffi::Ref> list_attestations_for(EngineHandle& engine, const pyffi::Args& args) {
  std::string target;
  std::optional<std::string> cursor_json;
  std::int64_t limit = 100;
  std::optional<std::string> caller;
  if (!args.into(target, cursor_json, limit, caller)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    auto cursor = decoded_optional(ops::attestation_cursor_from_text, cursor_json, "AttestationCursor");
    if (!cursor) return pyffi::error_set();
    return page_result(call.wait(
        ops::list_attestations_for(call.cell(), std::move(target), std::move(*cursor), limit, std::move(caller))));
  });
}

// ---------------------------------------------------------------------------
// The local tier. Upsert replaces the writer's local rows of the dimension,
// insert keeps them; the batches write input after input and stop at the
// first refusal, keeping what they wrote before it.

constexpr pyffi::Param kLocalParams[] = {{"input_json"}};
constexpr pyffi::Param kLocalManyParams[] = {{"inputs_json"}};

template <bool Replace>
pyffi::PyResult<pyffi::Ref> write_local(EngineHandle& engine, const pyffi::Args& args) {
  std::string json;
  if (!args.into(json)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    auto input = decoded(ops::local_attestation_input_from_text, json, "LocalAttestationInput");
    if (!input) return pyffi::error_set();
    auto written = call.wait(Replace ? ops::attestation_upsert_local(call.cell(), std::move(*input))
                                     : ops::attestation_insert_local(call.cell(), std::move(*input)));
    return map_result(written, [](const std::string& id) { return pyffi::to_python(id); });
  });
}

template <bool Replace>
pyffi::PyResult<pyffi::Ref> write_local_many(EngineHandle& engine, const pyffi::Args& args) {
  std::string json;
  if (!args.into(json)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    auto inputs = decoded(ops::local_attestation_inputs_from_text, json, "Vec<LocalAttestationInput>");
    if (!inputs) return pyffi::error_set();
    auto written = call.wait(Replace ? ops::attestation_upsert_local_many(call.cell(), std::move(*inputs))
                                     : ops::attestation_insert_local_many(call.cell(), std::move(*inputs)));
    return map_result(written,
                      [](const std::vector<std::string>& ids) { return pyffi::to_python(common::json::to_text(ids)); });
  });
}

constexpr pyffi::Signature kUpsertLocal{"Engine", "attestation_upsert_local", kLocalParams};
constexpr pyffi::Signature kInsertLocal{"Engine", "attestation_insert_local", kLocalParams};
constexpr pyffi::Signature kUpsertLocalMany{"Engine", "attestation_upsert_local_many", kLocalManyParams};
constexpr pyffi::Signature kInsertLocalMany{"Engine", "attestation_insert_local_many", kLocalManyParams};

constexpr pyffi::Param kPromoteParams[] = {{"attestation_id"}};
constexpr pyffi::Signature kPromote{"Engine", "attestation_promote", kPromoteParams};
pyffi::PyResult<pyffi::Ref> attestation_promote(EngineHandle& engine, const pyffi::Args& args) {
  std::string id;
  if (!args.into(id)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) {
    auto promoted = call.wait(ops::promote_attestation(call.cell(), std::move(id)));
    return map_result(promoted, [](bool done) { return pyffi::to_python(done); });
  });
}

// ---------------------------------------------------------------------------
// Post-quantum halves.

constexpr pyffi::Param kAttachAttestationParams[] = {{"attestation_id"}, {"scrub_signature_pqc"}};
constexpr pyffi::Signature kAttachAttestation{"Engine", "attach_attestation_pqc_signature", kAttachAttestationParams};
pyffi::PyResult<pyffi::Ref> attach_attestation_pqc_signature(EngineHandle& engine, const pyffi::Args& args) {
  std::string id;
  std::string signature;
  if (!args.into(id, signature)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) {
    auto attached = call.wait(ops::attach_attestation_pqc_signature(call.cell(), std::move(id), std::move(signature)));
    return map_result(attached, [] { return pyffi::Ref::none(); });
  });
}

constexpr pyffi::Param kAttachRevocationParams[] = {{"revocation_id"}, {"scrub_signature_pqc"}};
constexpr pyffi::Signature kAttachRevocation{"Engine", "attach_revocation_pqc_signature", kAttachRevocationParams};
pyffi::PyResult<pyffi::Ref> attach_revocation_pqc_signature(EngineHandle& engine, const pyffi::Args& args) {
  std::string id;
  std::string signature;
  if (!args.into(id, signature)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) {
    auto attached = call.wait(ops::attach_revocation_pqc_signature(call.cell(), std::move(id), std::move(signature)));
    return map_result(attached, [] { return pyffi::Ref::none(); });
  });
}

}  // namespace
}  // namespace attestation_methods_unit

std::span<const PyMethodDef> attestation_methods() {
  using namespace attestation_methods_unit;
  static const PyMethodDef methods[] = {
      engine_method<kPutAttestation, put_attestation>(
          "Federation directory: write an attestation.\n"
          "When this engine's local key signed it and holds a post-quantum key, the ML-DSA-65 half\n"
          "is made and attached afterwards, without waiting; a repeated structural composer stores\n"
          "nothing and starts nothing."),
      engine_method<kPutRevocation, put_revocation>(
          "Federation directory: write a revocation.\n"
          "Refused unless signed strictly later than every stored revocation of the same key."),
      engine_method<kRevocationsFor, revocations_for>(
          "Federation directory: list revocations targeting `revoked_key_id`."),
      engine_method<kListBy, list_attestations_by>(
          "Federation directory: list attestations issued by `attesting_key_id`."),
      engine_method<kListAttestations, filtered_listing<AttestationListing>>(
          "One page of the attestations matching filter_json that the caller may see, newest first,\n"
          "as JSON {\"items\": [...], \"next_cursor\": ...}; pass next_cursor back for the next page."),
      engine_method<kListFor, list_attestations_for>(
          "One page of the attestations about target_key_id that the caller may see, newest first."),
      engine_method<kListRevocations, filtered_listing<RevocationListing>>(
          "One page of the revocations matching filter_json, newest revoked_at first."),
      engine_method<kUpsertLocal, write_local<true>>(
          "Writes a local-tier self-attestation, replacing the writer's local rows of the same\n"
          "dimension; returns the new attestation_id."),
      engine_method<kInsertLocal, write_local<false>>(
          "Writes a local-tier self-attestation beside the earlier ones; returns the new attestation_id."),
      engine_method<kUpsertLocalMany, write_local_many<true>>(
          "attestation_upsert_local for each input in order; returns the ids as a JSON array. The\n"
          "first refusal ends the batch (the inputs before it stay written)."),
      engine_method<kInsertLocalMany, write_local_many<false>>(
          "attestation_insert_local for each input in order; returns the ids as a JSON array. The\n"
          "first refusal ends the batch (the inputs before it stay written)."),
      engine_method<kPromote, attestation_promote>(
          "Signs a local-tier attestation of this engine's local key with both halves at once and\n"
          "raises it to federation tier; True when this call promoted it, False when it already was."),
      engine_method<kAttachAttestation, attach_attestation_pqc_signature>(
          "Federation directory: attach PQC signature to a hybrid-pending\n"
          "federation_attestations row."),
      engine_method<kAttachRevocation, attach_revocation_pqc_signature>(
          "Federation directory: attach PQC signature to a hybrid-pending\n"
          "federation_revocations row."),
  };
  return methods;
}

}  // namespace daskor::ffi::python
