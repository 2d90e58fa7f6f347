// The `vistrel_core` extension module: capture, science layer, scrubbing,
// node-mode configuration, and the names of the roles and the audit client.

#include "classes.hpp"
#include "pyffi/pyffi.hpp"
#include "scrub.hpp"

namespace vistrel_core::ffi::python {

namespace {

// These three constants become module attributes at the end of populate; nothing else here reads
// them.
constexpr const char* kProjectionVersion = "crc-v1";
constexpr const char* kAxisCalibrationVersion = "crc-v2";
constexpr std::int64_t kOrvelAxisCalibrationVersion = 2;

using TypeGetter = pyffi::PyResult<PyTypeObject*> (*)();

// In the module's order.
constexpr TypeGetter kClasses[] = {&vistrel_client_type, &vistrel_audit_type, &egress_filter_type, &peer_acl_type,
                                   &scoring_config_type, &ux_config_type,     &vistrel_node_type,  &ret_relay_type};

// Fills the new module step by step and stops at the first failure, leaving that step's Python
// exception pending, so the import reports the original cause.
pyffi::PyResult<void> populate(pyffi::Module& module) {
  if (!add_science_functions(module)) return pyffi::error_set();
  if (!add_scrub_functions(module)) return pyffi::error_set();
  if (!add_role_functions(module)) return pyffi::error_set();
  for (TypeGetter get : kClasses) {
    // A getter yields the type object from its own cell, so the class added here is the one the
    // argument checks compare against.
    auto type = get();
    if (!type || !module.add_type(*type)) return pyffi::error_set();
  }
  auto projection = pyffi::to_python(kProjectionVersion);
  if (!projection || !module.add("PROJECTION_VERSION", *projection)) return pyffi::error_set();
  auto axis = pyffi::to_python(kAxisCalibrationVersion);
  if (!axis || !module.add("AXIS_CALIBRATION_VERSION", *axis)) return pyffi::error_set();
  auto orvel = pyffi::to_python(kOrvelAxisCalibrationVersion);
  if (!orvel || !module.add("ORVEL_AXIS_CALIBRATION_VERSION", *orvel)) return pyffi::error_set();
  return {};
}

// Adapts populate to the signature CPython expects of an exec slot.
int exec_vistrel_core(PyObject* module) { return pyffi::exec_module(module, populate); }

// CPython reads slots until the zero entry, so that entry must stay last.
PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_vistrel_core)},
    {0, nullptr},
};

constexpr const char* kModuleDoc =
    "Native entry of vistrel_core: the trace-processing functions (process_trace_batch,\n"
    "scrub_trace, scrub_traces_batch), the cohabitation bootstrap install_relay, the\n"
    "audit client VistrelAudit, the egress filter EgressFilter and the node-mode read API.";

// Needs static storage: the interpreter keeps using the definition after PyInit_vistrel_core has
// returned.
PyModuleDef module_definition = pyffi::module_def("vistrel_core", kModuleDoc, slots);

}  // namespace

}  // namespace vistrel_core::ffi::python

// Multi-phase initialisation: this returns just the definition. The import machinery then creates
// the module and runs the exec slot, which is where populate does its work.
PyMODINIT_FUNC PyInit_vistrel_core() { return PyModuleDef_Init(&vistrel_core::ffi::python::module_definition); }
