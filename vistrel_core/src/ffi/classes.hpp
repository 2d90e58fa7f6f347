// The classes and functions of `vistrel_core` beyond the scrub functions,
// each added to the module by its own function, in the module's order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// What node mode reads of its configuration arguments, each taken from
// parameter `index` of `args` with the usual wrong-instance TypeError.
// The peer ACL's admitted key ids: the allow list, or none for the open
// forms (which admit nobody to the read API).
pyffi::PyResult<std::vector<std::string>> peer_acl_keys(const pyffi::Args& args, std::size_t index);
struct UxRoots {
  std::string api_root;
  std::optional<std::string> web_root;
};
pyffi::PyResult<UxRoots> ux_roots(const pyffi::Args& args, std::size_t index);
struct ScoringValues {
  std::uint32_t sample_size_gate = 0;
  std::int32_t orvel_calibration_version = 0;
};
pyffi::PyResult<ScoringValues> scoring_values(const pyffi::Args& args, std::size_t index);

}  // namespace vistrel_core::ffi::python
