// The relay, node and mesh-relay roles and the audit client need the peer
// transport, which this build does not carry yet. Their names are registered
// with their signatures so a host sees the whole surface, and every call
// says plainly that the role is missing instead of half-running.

#include <fmt/format.h>

#include "classes.hpp"

namespace vistrel_core::ffi::python {

namespace {

tl::unexpected<pyffi::ErrorSet> not_built(std::string_view what) {
  return pyffi::raise(
      PyExc_NotImplementedError,
      fmt::format("{}: not available in this build (the peer transport roles are not built yet)", what));
}

constexpr pyffi::Param kRelayParams[] = {{"wendril"}};
constexpr pyffi::Signature kRelay{"", "install_relay", kRelayParams};
pyffi::PyResult<pyffi::Ref> install_relay(PyObject*, const pyffi::Args&) { return not_built("install_relay"); }

constexpr pyffi::Param kNodeParams[] = {{"engine"},     {"listen_addr"}, {"peer_acl"}, {"upstream"},
                                        {"_retention"}, {"scoring"},     {"ux"}};
constexpr pyffi::Signature kNode{"", "install_node", kNodeParams};
pyffi::PyResult<pyffi::Ref> install_node(PyObject*, const pyffi::Args&) { return not_built("install_node"); }

constexpr pyffi::Param kRetParams[] = {
    {"key_id"}, {"seed_dir"}, {"ret_identity_path"}, {"ret_listen_addr"}, {"ret_bootstrap_peers", "..."}};
constexpr pyffi::Signature kRet{"", "install_ret_relay", kRetParams};
pyffi::PyResult<pyffi::Ref> install_ret_relay(PyObject*, const pyffi::Args&) { return not_built("install_ret_relay"); }

struct NoValue {};

constexpr pyffi::Param kAuditParams[] = {{"tenant_id"}, {"engine", "None"}};
constexpr pyffi::Signature kAuditConstructor{"VistrelAudit", "__new__", kAuditParams};
pyffi::PyResult<pyffi::Ref> audit_new(PyTypeObject*, const pyffi::Args&) { return not_built("VistrelAudit"); }

using NoValueClass = pyffi::NativeClass<NoValue>;

PyObject* node_repr(PyObject*) noexcept { return PyUnicode_FromString("VistrelNode(<running>)"); }
PyObject* ret_relay_repr(PyObject*) noexcept { return PyUnicode_FromString("RetRelay(<running>)"); }

pyffi::TypeCell audit_cell;
pyffi::TypeCell node_cell;
pyffi::TypeCell ret_relay_cell;

}  // namespace

pyffi::PyResult<void> add_role_functions(pyffi::Module& module) {
  static PyMethodDef relay_def = pyffi::function_def<kRelay, install_relay>(
      "Registers the relay handler for accord event batches on the shared Wendril object.\n"
      "Not available in this build.");
  static PyMethodDef node_def = pyffi::function_def<kNode, install_node>(
      "Starts node mode: a relay of its own and the HTTP read API. Not available in this build.");
  static PyMethodDef ret_def =
      pyffi::function_def<kRet, install_ret_relay>("Starts the mesh-native relay. Not available in this build.");
  for (PyMethodDef* def : {&relay_def, &node_def, &ret_def})
    if (!module.add_function(def)) return pyffi::error_set();
  return {};
}

pyffi::PyResult<PyTypeObject*> vistrel_audit_type() {
  return audit_cell.get([] {
    static const char* doc =
        pyffi::docstring(kAuditConstructor, "VistrelAudit", false,
                         "Typed audit-log client: one audit entry per log_* call, canonicalised, signed and\n"
                         "recorded through the host engine into the hash-chained audit log. Not available in\n"
                         "this build.");
    return NoValueClass::create_type(
        pyffi::ClassSpec{.qualified_name = "vistrel_core.VistrelAudit",
                         .doc = doc,
                         .constructor = pyffi::constructor<kAuditConstructor, audit_new>()});
  });
}

pyffi::PyResult<PyTypeObject*> vistrel_node_type() {
  return node_cell.get([] {
    return NoValueClass::create_type(pyffi::ClassSpec{.qualified_name = "vistrel_core.VistrelNode",
                                                      .doc = "Handle to a running node-mode runtime.",
                                                      .repr = &node_repr});
  });
}

pyffi::PyResult<PyTypeObject*> ret_relay_type() {
  return ret_relay_cell.get([] {
    return NoValueClass::create_type(pyffi::ClassSpec{
        .qualified_name = "vistrel_core.RetRelay",
        .doc = "Handle to a running mesh-native relay: the transport public keys and an orderly shutdown().",
        .repr = &ret_relay_repr});
  });
}

}  // namespace vistrel_core::ffi::python
