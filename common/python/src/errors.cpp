/*
 * Raises an operation error as a Python exception whose class depends on the kind of error:
 * ValueError for InvalidInput, RuntimeError for Failed.
 */
#include "pyffi/errors.hpp"

#include "common/overloaded.hpp"

namespace pyffi {

tl::unexpected<ErrorSet> raise_operation_error(const common::OperationError& error) {
  using E = common::OperationError;
  return raise_error(error, common::Overloaded{
                                [](const E::InvalidInput&) { return PyExc_ValueError; },
                                [](const E::Failed&) { return PyExc_RuntimeError; },
                            });
}

}  // namespace pyffi
