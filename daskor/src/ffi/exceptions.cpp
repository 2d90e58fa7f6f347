/*
 * Holds the module's exception classes as cells private to this file and hands them out by const
 * reference, so every caller raises through the same cell. Two hierarchies start from Python's
 * Exception: DaskorError with its subclasses, and VistrelQueryError alone.
 */
#include "exceptions.hpp"

namespace daskor::ffi::python {

namespace {
// VistrelQueryError is deliberately not a DaskorError: query failures are
// caught apart from the engine's own failures.
constinit pyffi::ExceptionCell vistrel_query_error_cell{"daskor.VistrelQueryError", &PyExc_Exception};
// The address of PyExc_Exception is passed because the pointer's value is not a constant
// expression, which constinit requires. The cells below name this one as parent, so a host
// catching DaskorError also catches NotFound, EngineClosed and the others.
constinit pyffi::ExceptionCell daskor_error_cell{"daskor.DaskorError", &PyExc_Exception};
constinit pyffi::ExceptionCell not_found_cell{"daskor.NotFound", daskor_error_cell};
constinit pyffi::ExceptionCell conflict_cell{"daskor.Conflict", daskor_error_cell};
constinit pyffi::ExceptionCell transient_cell{"daskor.Transient", daskor_error_cell};
constinit pyffi::ExceptionCell permanent_cell{"daskor.Permanent", daskor_error_cell};
constinit pyffi::ExceptionCell engine_config_mismatch_cell{"daskor.EngineConfigMismatch", daskor_error_cell};
constinit pyffi::ExceptionCell engine_closed_cell{"daskor.EngineClosed", daskor_error_cell};
constinit pyffi::ExceptionCell engine_used_across_fork_cell{"daskor.EngineUsedAcrossFork", daskor_error_cell};
}  // namespace

const pyffi::ExceptionCell& vistrel_query_error() { return vistrel_query_error_cell; }
const pyffi::ExceptionCell& daskor_error() { return daskor_error_cell; }
const pyffi::ExceptionCell& not_found() { return not_found_cell; }
const pyffi::ExceptionCell& conflict() { return conflict_cell; }
const pyffi::ExceptionCell& transient() { return transient_cell; }
const pyffi::ExceptionCell& permanent() { return permanent_cell; }
const pyffi::ExceptionCell& engine_config_mismatch() { return engine_config_mismatch_cell; }
const pyffi::ExceptionCell& engine_closed() { return engine_closed_cell; }
const pyffi::ExceptionCell& engine_used_across_fork() { return engine_used_across_fork_cell; }

}  // namespace daskor::ffi::python
