// The classes and functions of `vistrel_core` beyond the scrub functions,
// each added to the module by its own function, in the module's order.
#pragma once

#include "pyffi/pyffi.hpp"

namespace vistrel_core::ffi::python {

// process_trace_batch.
pyffi::PyResult<void> add_science_functions(pyffi::Module& module);
// install_relay, install_node, install_ret_relay.
pyffi::PyResult<void> add_role_functions(pyffi::Module& module);

pyffi::PyResult<PyTypeObject*> vistrel_client_type();
pyffi::PyResult<PyTypeObject*> vistrel_audit_type();
pyffi::PyResult<PyTypeObject*> egress_filter_type();
pyffi::PyResult<PyTypeObject*> peer_acl_type();
pyffi::PyResult<PyTypeObject*> scoring_config_type();
pyffi::PyResult<PyTypeObject*> ux_config_type();
pyffi::PyResult<PyTypeObject*> vistrel_node_type();
pyffi::PyResult<PyTypeObject*> ret_relay_type();

}  // namespace vistrel_core::ffi::python
