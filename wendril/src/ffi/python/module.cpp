// The `wendril` extension module: the peer transport's Python face.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pyffi/pyffi.hpp"

namespace wendril::ffi::python {

namespace {

constexpr const char* kVersion = "2.2.2";
constexpr const char* kSupportedSchemaVersion = "1.0.0";

// ---- Wendril --------------------------------------------------------------------

// What one Python `Wendril` object holds; filled by init_wendril_runtime.
struct PyWendril {};
using WendrilClass = pyffi::NativeClass<PyWendril>;

constexpr pyffi::Signature kCrateVersion{"Wendril", "crate_version", {}};
pyffi::PyResult<pyffi::Ref> crate_version(PyObject*, const pyffi::Args&) { return pyffi::to_python(kVersion); }

pyffi::TypeCell wendril_type_cell;

pyffi::PyResult<PyTypeObject*> wendril_type() {
  return wendril_type_cell.get([] {
    static PyMethodDef methods[] = {
        pyffi::static_method_def<kCrateVersion, crate_version>("The transport library's version."),
        pyffi::kEndOfMethods,
    };
    return WendrilClass::create_type(pyffi::ClassSpec{
        .qualified_name = "wendril.Wendril",
        .doc = "The shared peer transport of this process, built by init_wendril_runtime.",
        .methods = methods,
    });
  });
}

// ---- init_wendril_runtime ---------------------------------------------------------

struct RuntimeSettings {
  pyffi::Ref engine;
  std::string identity_path;
  std::string listen_addr = "0.0.0.0:4242";
  std::vector<std::string> bootstrap_peers;
  std::uint64_t announce_interval_seconds = 300;
  std::uint64_t local_epoch = 0;
  std::string hybrid_policy = "strict";
  std::uint64_t soft_freshness_window_seconds = 60;
  std::string agent_mode = "proxy";
  std::optional<std::vector<pyffi::Ref>> canonical_bootstrap_peers;
  std::optional<std::string> https_listen_addr;
  std::optional<std::string> https_tls_cert_path;
  std::optional<std::string> https_tls_key_path;
  bool https_mtls_required = false;
  std::optional<pyffi::Bytes> https_bearer_secret;
  bool https_dev_self_signed = false;
  bool disable_telvane = false;
  std::optional<std::uint64_t> disk_budget_bytes;
  std::optional<std::uint8_t> trust_recursion_depth;
};

constexpr pyffi::Param kInitParams[] = {
    {"engine"},
    {"identity_path"},
    {"listen_addr", "'0.0.0.0:4242'"},
    {"bootstrap_peers", "..."},
    {"announce_interval_seconds", "300"},
    {"local_epoch", "0"},
    {"hybrid_policy", "'strict'"},
    {"soft_freshness_window_seconds", "60"},
    {"agent_mode", "'proxy'"},
    {"canonical_bootstrap_peers", "None"},
    {"https_listen_addr", "None"},
    {"https_tls_cert_path", "None"},
    {"https_tls_key_path", "None"},
    {"https_mtls_required", "False"},
    {"https_bearer_secret", "None"},
    {"https_dev_self_signed", "False"},
    {"disable_telvane", "False"},
    {"disk_budget_bytes", "None"},
    {"trust_recursion_depth", "None"},
};
constexpr pyffi::Signature kInit{"", "init_wendril_runtime", kInitParams};

// Assembles the shared transport from the engine's capsules.
pyffi::PyResult<pyffi::Ref> assemble_wendril(const RuntimeSettings&) {
  return pyffi::raise(PyExc_RuntimeError,
                      "wendril.init_wendril_runtime: the transport is not available in this build yet");
}

pyffi::PyResult<pyffi::Ref> init_wendril_runtime(PyObject*, const pyffi::Args& args) {
  // Converted in parameter order; the first failure ends the call.
  RuntimeSettings s;
  if (!args.into(s.engine, s.identity_path, s.listen_addr, s.bootstrap_peers, s.announce_interval_seconds,
                 s.local_epoch, s.hybrid_policy, s.soft_freshness_window_seconds, s.agent_mode,
                 s.canonical_bootstrap_peers, s.https_listen_addr, s.https_tls_cert_path, s.https_tls_key_path,
                 s.https_mtls_required, s.https_bearer_secret, s.https_dev_self_signed, s.disable_telvane,
                 s.disk_budget_bytes, s.trust_recursion_depth))
    return pyffi::error_set();
  return assemble_wendril(s);
}

constexpr const char* kInitDoc =
    "Builds the process's shared peer transport from a daskor Engine.\n"
    "\n"
    "Takes the engine's capsules (runtime, executor, federation directory, outbound\n"
    "queue, keyring signer and, when present, trust scoring and the local signer) so\n"
    "that the transport shares the engine's runtime, directory, queue and signer;\n"
    "reseeds the canonical bootstrap peers, builds the mesh transport (unless\n"
    "disable_telvane) and the HTTPS transport (when https_listen_addr is given), and\n"
    "returns the Wendril object, also installed for the C ABI of this process.";

// ---- module -----------------------------------------------------------------------

pyffi::PyResult<void> populate(pyffi::Module& module) {
  auto version = pyffi::to_python(kVersion);
  if (!version || !module.add("__version__", *version)) return pyffi::error_set();
  auto schemas = pyffi::to_python(std::vector<std::string>{kSupportedSchemaVersion});
  if (!schemas || !module.add("SUPPORTED_SCHEMA_VERSIONS", *schemas)) return pyffi::error_set();
  auto type = wendril_type();
  if (!type || !module.add_type(*type)) return pyffi::error_set();
  static PyMethodDef init_def = pyffi::function_def<kInit, init_wendril_runtime>(kInitDoc);
  return module.add_function(&init_def);
}

int exec_wendril(PyObject* module) { return pyffi::exec_module(module, populate); }

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_wendril)},
    {0, nullptr},
};

PyModuleDef module_definition =
    pyffi::module_def("wendril", "Peer transport of Vistrel: init_wendril_runtime and the Wendril class.", slots);

}  // namespace

}  // namespace wendril::ffi::python

PyMODINIT_FUNC PyInit_wendril() { return PyModuleDef_Init(&wendril::ffi::python::module_definition); }
