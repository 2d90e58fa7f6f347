// The scrub functions of `vistrel_core`: scrub_trace, scrub_traces_batch and
// ner_is_configured.
#pragma once

#include "pyffi/pyffi.hpp"

namespace vistrel_core::ffi::python {

pyffi::PyResult<void> add_scrub_functions(pyffi::Module& module);

}  // namespace vistrel_core::ffi::python
