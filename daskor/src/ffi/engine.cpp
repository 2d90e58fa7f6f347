#include "engine.hpp"

namespace daskor::ffi::python {

namespace {

constexpr pyffi::Param kConstructorParams[] = {
    {"dsn"},
    {"signing_key_id"},
    {"scrubber", "None"},
    {"local_key_id", "None"},
    {"local_key_path", "None"},
    {"local_pqc_key_id", "None"},
    {"local_pqc_key_path", "None"},
    {"pqc_sweep_on_init", "True"},
    {"replication_sweeper_enabled", "True"},
};
constexpr pyffi::Signature kConstructor{"Engine", "__new__", kConstructorParams};

constexpr const char* kEngineDoc =
    "Process-singleton handle to the daskor storage pipeline.\n"
    "\n"
    "The asynchronous runtime and the backend connection pool are built once per\n"
    "process. Constructing Engine(...) again with the same configuration returns a\n"
    "cheap handle to the existing engine; a different configuration raises\n"
    "EngineConfigMismatch. close() tears the engine down deterministically; a\n"
    "closed engine raises EngineClosed, and using an engine across fork() raises\n"
    "EngineUsedAcrossFork.";

// Opens (or attaches to) the process's engine.
pyffi::PyResult<pyffi::Ref> construct_engine(PyTypeObject*, const EngineConfig&) {
  return pyffi::raise(PyExc_RuntimeError,
                      "daskor.Engine: the storage engine is not available in this build yet");
}

pyffi::PyResult<pyffi::Ref> engine_new(PyTypeObject* type, const pyffi::Args& args) {
  // Converted in parameter order: the first bad argument is the one reported.
  EngineConfig config;
  config.scrubber = pyffi::Ref::none();
  if (!args.into(config.dsn, config.signing_key_id, config.scrubber, config.local_key_id,
                 config.local_key_path, config.local_pqc_key_id, config.local_pqc_key_path,
                 config.pqc_sweep_on_init, config.replication_sweeper_enabled))
    return pyffi::error_set();
  return construct_engine(type, config);
}

pyffi::TypeCell engine_type_cell;

}  // namespace

pyffi::PyResult<PyTypeObject*> engine_type() {
  return engine_type_cell.get([] {
    static const char* doc = pyffi::docstring(kConstructor, "Engine", false, kEngineDoc);
    static PyMethodDef methods[] = {pyffi::kEndOfMethods};
    return EngineClass::create_type(pyffi::ClassSpec{
        .qualified_name = "daskor.Engine",
        .doc = doc,
        .constructor = pyffi::constructor<kConstructor, engine_new>(),
        .methods = methods,
    });
  });
}

}  // namespace daskor::ffi::python
