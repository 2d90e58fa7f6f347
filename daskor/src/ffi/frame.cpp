#include "frame.hpp"

namespace daskor::ffi::python {

pyffi::PyResult<void> ensure_usable(const engine::EngineCell& cell) {
  if (auto usable = cell.check_usable(); !usable) return raise_error(usable.error());
  return {};
}

}  // namespace daskor::ffi::python
