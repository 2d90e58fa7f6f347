// Calibration bundles from the host: store one (verified against the
// federation directory first), read the current one, read one by version.
// Each runs on the engine's runtime with the interpreter lock released.
//
// Failures:
//   - bundle_json that does not decode: ValueError "CalibrationBundle JSON
//     decode: {reader's text}", nothing logged;
//   - signatures refused: WARN "put_calibration_bundle: hybrid verify
//     rejected" (fields error, kind), then ValueError with the code and the
//     refusal's text: "verify_unknown_key: ..." for a key the directory does
//     not hold, else the verification error's kind ("verify_hybrid_crypto:
//     ..." ...);
//   - signatures verified without both halves: ValueError
//     "hybrid_verify_strict_required: ...", nothing logged;
//   - the store's refusals and failures: the derived mapping
//     ("derived_invalid_argument", "derived_conflict", "derived_backend").

#include <cstdint>
#include <optional>
#include <string>

#include "common/record.hpp"
#include "daskor/engine/ops/derived.hpp"
#include "frame.hpp"
#include "method_tables.hpp"

namespace daskor::ffi::python {

namespace calibration_methods_unit {
namespace {

using derived::CalibrationBundle;

pyffi::PyResult<pyffi::Ref> bundle_or_none(const engine::ops::DerivedResult<std::optional<CalibrationBundle>>& found) {
  if (!found) return raise_error(found.error());
  if (!*found) return pyffi::Ref::none();
  return pyffi::to_python(common::json::to_text(**found));
}

constexpr pyffi::Param kPutParams[] = {{"bundle_json"}};
constexpr pyffi::Signature kPut{"Engine", "put_calibration_bundle", kPutParams};

pyffi::PyResult<pyffi::Ref> put_calibration_bundle(EngineHandle& engine, const pyffi::Args& args) {
  std::string bundle_json;
  if (!args.into(bundle_json)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    auto bundle = call.decode<CalibrationBundle>(bundle_json, "CalibrationBundle");
    if (!bundle) return pyffi::error_set();
    auto stored = call.wait(engine::ops::put_calibration_bundle(call.cell(), std::move(*bundle)));
    if (!stored) return raise_error(stored.error());
    return pyffi::Ref::none();
  });
}

constexpr pyffi::Signature kCurrent{"Engine", "get_current_calibration_bundle", {}};

pyffi::PyResult<pyffi::Ref> get_current_calibration_bundle(EngineHandle& engine, const pyffi::Args&) {
  return in_frame(engine, [&](EngineCall& call) {
    return bundle_or_none(call.wait(engine::ops::get_current_calibration_bundle(call.cell())));
  });
}

constexpr pyffi::Param kByVersionParams[] = {{"version"}};
constexpr pyffi::Signature kByVersion{"Engine", "get_calibration_bundle_by_version", kByVersionParams};

pyffi::PyResult<pyffi::Ref> get_calibration_bundle_by_version(EngineHandle& engine, const pyffi::Args& args) {
  std::int32_t version = 0;
  // An int outside the 32-bit range raises OverflowError here, before the
  // engine is looked at.
  if (!args.into(version)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) {
    return bundle_or_none(call.wait(engine::ops::get_calibration_bundle_by_version(call.cell(), version)));
  });
}

}  // namespace
}  // namespace calibration_methods_unit

std::span<const PyMethodDef> calibration_methods() {
  using namespace calibration_methods_unit;
  static const PyMethodDef methods[] = {
      engine_method<kPut, put_calibration_bundle>(
          "Vistrel-derived: store a signed calibration bundle (JSON-encoded `CalibrationBundle`).\n"
          "Both signatures over `canonical_bytes` must verify against `signing_key_id` in the\n"
          "federation key directory (Ed25519 and ML-DSA-65). A bundle with `is_current` true takes\n"
          "the current flag from the bundle that held it, in one transaction. Putting a stored\n"
          "version again with the same `canonical_bytes` changes nothing; with other bytes it raises\n"
          "ValueError \"derived_conflict: ...\". Returns None."),
      engine_method<kCurrent, get_current_calibration_bundle>(
          "Vistrel-derived: get the bundle with `is_current = TRUE`.\n"
          "Returns JSON-encoded `CalibrationBundle` or `None`."),
      engine_method<kByVersion, get_calibration_bundle_by_version>("Vistrel-derived: get the bundle for a specific\n"
                                                                   "`orvel_calibration_version`."),
  };
  return methods;
}

}  // namespace daskor::ffi::python
