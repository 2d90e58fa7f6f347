// The `daskor` extension module: multi-phase initialisation with one execution
// step that adds the module's attributes in their fixed order.

#include <algorithm>
#include <array>
#include <string>

#include <fmt/format.h>

#include "daskor/db/migration.hpp"
#include "engine.hpp"
#include "exceptions.hpp"
#include "exit_hook.hpp"
#include "pyffi/pyffi.hpp"
#include "reconsider_dos_guard.hpp"

namespace daskor::ffi::python {

namespace {

// The release's version: the project's, and, as its local label, the newest
// schema migration it carries ("5.5.5+schema.126"), so that two releases that
// leave a database in different states never answer with one version, and an
// operator reads which release a database needs (docs/upgrades.md).
std::string release_version() {
  const db::MigrationRunner series = db::migrations_sqlite();
  std::int32_t newest = 0;
  for (const auto& migration : series.migrations()) newest = std::max(newest, migration.version);
  return fmt::format("{}+schema.{}", DASKOR_RELEASE_VERSION, newest);
}
constexpr std::array<const char*, 4> kSupportedSchemaVersions = {"2.7.0", "2.7.9", "2.7.legacy", "3.0.0"};

pyffi::PyResult<void> add_class(pyffi::Module& module, pyffi::PyResult<PyTypeObject*> type) {
  if (!type) return pyffi::error_set();
  return module.add_type(*type);
}

pyffi::PyResult<void> populate(pyffi::Module& module) {
  if (!add_class(module, engine_type())) return pyffi::error_set();
  if (!add_class(module, reconsider_dos_guard_type())) return pyffi::error_set();

  auto version = pyffi::to_python(release_version());
  if (!version || !module.add("__version__", *version)) return pyffi::error_set();
  std::vector<std::string> schemas(kSupportedSchemaVersions.begin(), kSupportedSchemaVersions.end());
  auto schema_list = pyffi::to_python(schemas);
  if (!schema_list || !module.add("SUPPORTED_SCHEMA_VERSIONS", *schema_list)) return pyffi::error_set();

  const pyffi::ExceptionCell* exceptions[] = {
      &vistrel_query_error(),
      &daskor_error(),
      &not_found(),
      &conflict(),
      &transient(),
      &permanent(),
      &engine_config_mismatch(),
      &engine_closed(),
      &engine_used_across_fork(),
  };
  for (const pyffi::ExceptionCell* cell : exceptions) {
    auto type = cell->get();
    if (!type) return pyffi::error_set();
    if (!add_class(module, reinterpret_cast<PyTypeObject*>(*type))) return pyffi::error_set();
  }

  static PyMethodDef reset_engine_def = pyffi::function_def<kResetEngine, reset_engine>(
      "Closes the process's engine without a handle: sets its closed flag, empties the\n"
      "process slot and releases the runtime and pools once no handle holds them.\n"
      "Does nothing when no engine is open.");
  if (!module.add_function(&reset_engine_def)) return pyffi::error_set();
  return register_exit_hook();
}

int exec_daskor(PyObject* module) { return pyffi::exec_module(module, populate); }

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_daskor)},
    {0, nullptr},
};

PyModuleDef module_definition = pyffi::module_def("daskor", "", slots);

}  // namespace

}  // namespace daskor::ffi::python

PyMODINIT_FUNC PyInit_daskor() { return PyModuleDef_Init(&daskor::ffi::python::module_definition); }
