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
  auto dsn = args.get<std::string>(0);
  if (!dsn) return pyffi::error_set();
  config.dsn = std::move(*dsn);
  auto signing_key_id = args.get<std::string>(1);
  if (!signing_key_id) return pyffi::error_set();
  config.signing_key_id = std::move(*signing_key_id);
  auto scrubber = args.get_or<pyffi::Ref>(2, pyffi::Ref::none());
  if (!scrubber) return pyffi::error_set();
  config.scrubber = std::move(*scrubber);
  std::optional<std::string>* optional_texts[] = {&config.local_key_id, &config.local_key_path,
                                                 &config.local_pqc_key_id, &config.local_pqc_key_path};
  for (std::size_t i = 0; i < 4; ++i) {
    auto text = args.optional<std::string>(3 + i);
    if (!text) return pyffi::error_set();
    *optional_texts[i] = std::move(*text);
  }
  auto pqc_sweep = args.get_or<bool>(7, true);
  if (!pqc_sweep) return pyffi::error_set();
  config.pqc_sweep_on_init = *pqc_sweep;
  auto replication_sweeper = args.get_or<bool>(8, true);
  if (!replication_sweeper) return pyffi::error_set();
  config.replication_sweeper_enabled = *replication_sweeper;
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
