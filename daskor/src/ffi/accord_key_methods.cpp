// Registering an agent's verification key in the accord key table: the host
// calls this at every start, so all three outcomes (registered, already
// registered, rotation collision) are returned, never raised. Only a key that
// is not one (an unknown algorithm, a text that is not the base64 of the
// algorithm's key length), a bad expires_at (ValueError, nothing written) and
// storage failures (RuntimeError "register: ...") raise.

#include <optional>
#include <string>
#include <variant>

#include "daskor/engine/ops/keys.hpp"
#include "frame.hpp"
#include "method_tables.hpp"

namespace daskor::ffi::python {

namespace accord_key_methods_unit {
namespace {

pyffi::PyResult<void> set_item(PyObject* dict, const char* key, pyffi::PyResult<pyffi::Ref> value) {
  if (!value) return pyffi::error_set();
  if (PyDict_SetItemString(dict, key, value->get()) < 0) return pyffi::error_set();
  return {};
}

// {"status", "key_id"} and, for a collision only, "existing_key_fingerprint".
pyffi::PyResult<pyffi::Ref> outcome_dict(const directory::KeyRegistrationOutcome& outcome, const std::string& key_id) {
  pyffi::Ref dict = pyffi::Ref::steal(PyDict_New());
  if (!dict) return pyffi::error_set();
  if (!set_item(dict.get(), "status", pyffi::to_python(directory::registration_status(outcome))) ||
      !set_item(dict.get(), "key_id", pyffi::to_python(key_id)))
    return pyffi::error_set();
  if (const auto* collision = std::get_if<directory::RotationCollision>(&outcome))
    if (!set_item(dict.get(), "existing_key_fingerprint", pyffi::to_python(collision->existing_key_fingerprint)))
      return pyffi::error_set();
  return dict;
}

constexpr pyffi::Param kRegisterParams[] = {{"signature_key_id"},    {"public_key_b64"},     {"algorithm", "None"},
                                            {"description", "None"}, {"expires_at", "None"}, {"added_by", "None"}};
constexpr pyffi::Signature kRegister{"Engine", "register_public_key", kRegisterParams};

pyffi::PyResult<pyffi::Ref> register_public_key(EngineHandle& engine, const pyffi::Args& args) {
  engine::ops::AccordKeyRequest request;
  std::optional<std::string> algorithm;
  if (!args.into(request.key_id, request.public_key_base64, algorithm, request.description, request.expires_at,
                 request.added_by))
    return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    if (algorithm) request.algorithm = std::move(*algorithm);
    const std::string key_id = request.key_id;
    auto outcome = call.wait(engine::ops::register_accord_key(call.cell(), std::move(request)));
    return map_result(outcome,
                      [&](const directory::KeyRegistrationOutcome& found) { return outcome_dict(found, key_id); });
  });
}

}  // namespace
}  // namespace accord_key_methods_unit

std::span<const PyMethodDef> accord_key_methods() {
  using namespace accord_key_methods_unit;
  static const PyMethodDef methods[] = {
      engine_method<kRegister, register_public_key>(
          "Records an agent's Ed25519 verification key under the key id its traces carry.\n"
          "Returns a dict: status (\"registered\", \"already_registered\" or \"rotation_collision\"),\n"
          "key_id and, for a collision, existing_key_fingerprint (SHA-256 of the stored base64 text).\n"
          "A stored row is never changed; a rotated key takes a new key id."),
  };
  return methods;
}

}  // namespace daskor::ffi::python
