// The post-quantum completion of this engine's federation rows from Python:
// the host's own attach of a key row's ML-DSA-65 half (verified before the
// row is stamped) and the sweep that completes the rows this engine signed
// and left pending.

#include <cstdint>
#include <string>

#include "daskor/engine/ops/keys.hpp"
#include "daskor/engine/pqc_sweep.hpp"
#include "frame.hpp"
#include "method_tables.hpp"

namespace daskor::ffi::python {

namespace pqc_methods_unit {
namespace {

// Taking the value as a still unchecked conversion result lets callers write the conversion inline
// as an argument. If it failed, its Python exception is already pending and the dict is left
// untouched. PyDict_SetItemString takes a reference of its own, so dropping the one in value on
// return leaves the stored object alive.
pyffi::PyResult<void> set_item(PyObject* dict, const char* key, pyffi::PyResult<pyffi::Ref> value) {
  if (!value) return pyffi::error_set();
  if (PyDict_SetItemString(dict, key, value->get()) < 0) return pyffi::error_set();
  return {};
}

// {"scanned", "signed", "failed"} of one pass or of the whole walk.
pyffi::PyResult<pyffi::Ref> counts_dict(const engine::PqcSweepCounts& counts) {
  auto dict = pyffi::check(PyDict_New());
  if (!dict) return pyffi::error_set();
  // The || chain stops at the first item that fails, and the conversions for later items are then
  // not evaluated. So no more Python objects are built while an exception is pending; the
  // half-filled dict goes away with its Ref.
  if (!set_item(dict->get(), "scanned", pyffi::to_python(counts.scanned)) ||
      !set_item(dict->get(), "signed", pyffi::to_python(counts.signed_count)) ||
      !set_item(dict->get(), "failed", pyffi::to_python(counts.failed)))
    return pyffi::error_set();
  return dict;
}

// Reuses the dict built from report.total as the outer one and adds "by_table" to it, so the
// totals sit at the top level beside the breakdown. The totals are taken as the report gives them,
// not summed here from the three tables.
pyffi::PyResult<pyffi::Ref> report_dict(const engine::PqcSweepReport& report) {
  auto dict = counts_dict(report.total);
  if (!dict) return pyffi::error_set();
  auto by_table = pyffi::check(PyDict_New());
  if (!by_table) return pyffi::error_set();
  // Order matters in this chain: the three tables must be in by_table before the last operand
  // moves it into the outer dict, because by_table no longer holds the dict after that.
  if (!set_item(by_table->get(), "federation_keys", counts_dict(report.keys)) ||
      !set_item(by_table->get(), "federation_attestations", counts_dict(report.attestations)) ||
      !set_item(by_table->get(), "federation_revocations", counts_dict(report.revocations)) ||
      !set_item(dict->get(), "by_table", std::move(*by_table)))
    return pyffi::error_set();
  return dict;
}

// The order here must match the order of the variables given to args.into below. All three are
// strings, so a swap would still compile and would hand, say, the signature over as the public
// key.
constexpr pyffi::Param kAttachKeyParams[] = {{"key_id"}, {"pubkey_ml_dsa_65_base64"}, {"scrub_signature_pqc"}};
constexpr pyffi::Signature kAttachKey{"Engine", "attach_key_pqc_signature", kAttachKeyParams};
pyffi::PyResult<pyffi::Ref> attach_key_pqc_signature(EngineHandle& engine, const pyffi::Args& args) {
  std::string key_id;
  std::string public_key;
  std::string signature;
  if (!args.into(key_id, public_key, signature)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) {
    // The strings are captured by reference and moved into the operation, so this body can run
    // once per call; a second run would pass on emptied strings.
    auto attached = call.wait(engine::ops::attach_key_pqc_signature(call.cell(), std::move(key_id),
                                                                    std::move(public_key), std::move(signature)));
    // Success carries no data back, so Python sees None; a failed attach is turned into an
    // exception by map_result.
    return map_result(attached, [] { return pyffi::Ref::none(); });
  });
}

constexpr pyffi::Param kSweepParams[] = {{"batch_size", "1000"}};
constexpr pyffi::Signature kSweep{"Engine", "run_pqc_sweep", kSweepParams};
pyffi::PyResult<pyffi::Ref> run_pqc_sweep(EngineHandle& engine, const pyffi::Args& args) {
  // Repeats the default text "1000" from kSweepParams; change the two together.
  std::int64_t batch_size = 1000;
  if (!args.into(batch_size)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) {
    auto report = call.wait(engine::run_pqc_sweep(call.cell(), batch_size));
    return map_result(report, [](const engine::PqcSweepReport& r) { return report_dict(r); });
  });
}

}  // namespace
}  // namespace pqc_methods_unit

// The span points into a function-local static array, which is built on the first call and lives
// until the process ends. The length travels in the span; the array has no terminating null entry.
std::span<const PyMethodDef> pqc_methods() {
  using namespace pqc_methods_unit;
  static const PyMethodDef methods[] = {
      engine_method<kAttachKey, attach_key_pqc_signature>(
          "Federation directory: attaches the cold-path PQC signature to a hybrid-pending\n"
          "federation_keys row (step 4 of the writer contract), called once the cold-path ML-DSA-65\n"
          "signature completes. The half must verify first: scrub_signature_pqc is the ML-DSA-65\n"
          "signature over the canonical registration envelope followed by the raw Ed25519\n"
          "signature, checked with the row's Ed25519 signature against pubkey_ml_dsa_65_base64 for a\n"
          "self-signed key and against the signing key's registered ML-DSA-65 key otherwise.\n"
          "ValueError('federation_invalid_argument') for a missing row or a half that does not\n"
          "verify, ValueError('federation_conflict') for a row already complete; the row is then\n"
          "left as it was."),
      engine_method<kSweep, run_pqc_sweep>(
          "Walks the hybrid-pending rows of federation_keys, federation_attestations and\n"
          "federation_revocations that this engine's local key signed, and drives the cold-path\n"
          "post-quantum fill-in for each with the same canonicalization and signing path as the\n"
          "per-write completion (cold_path_pqc_sign). It is meant for rows written while the engine\n"
          "had no local post-quantum key, and rows whose per-write completion failed or was cut off;\n"
          "it is the upgrade pipeline of the writer contract. Rows other keys signed are left to\n"
          "their own signers and never listed.\n"
          "\n"
          "Returns {\"scanned\": rows listed, \"signed\": rows this call completed, \"failed\": rows\n"
          "whose signing or attach failed (they stay pending), \"by_table\": {\"federation_keys\":\n"
          "{...}, \"federation_attestations\": {...}, \"federation_revocations\": {...}}} with the same\n"
          "three counts per table.\n"
          "\n"
          "Idempotent: every attach is guarded by WHERE pqc_completed_at IS NULL, so concurrent\n"
          "sweeps waste signatures on the losers but never write a wrong row; a row another worker\n"
          "completed first (Conflict) is skipped silently and not counted as failed. batch_size\n"
          "(default 1000) caps each table's scan in one call; call again until scanned is 0 to drain\n"
          "a larger backlog. Raises ValueError when no local post-quantum key is configured."),
  };
  return methods;
}

}  // namespace daskor::ffi::python
