// _daskor_probe: the daskor module's binding code built a second time, with
// hooks that reach the parts no Engine method exercises yet: the error
// mappings of the domains whose methods come later, and the method frame
// itself (a body that faults, a JSON argument, a wait on the runtime). Built
// only with the tests; its classes carry the daskor names but are its own.

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/sleep.hpp"
#include "daskor/store/migrate_to_version.hpp"
#include "daskor/trace/batch.hpp"
#include "engine.hpp"
#include "error_mapping.hpp"
#include "exceptions.hpp"
#include "exit_hook.hpp"
#include "frame.hpp"
#include "pyffi/gil.hpp"

namespace daskor::ffi::python {
namespace {

using pyffi::Args;
using pyffi::PyResult;
using pyffi::Ref;

// ---- Engine methods that exercise the frame ---------------------------------

constexpr pyffi::Param kKindParams[] = {{"kind"}};
constexpr pyffi::Signature kProbeFault{"Engine", "probe_fault", kKindParams};

// The two throws differ in what can catch them: "exception" raises a std::exception with a text,
// while "opaque" throws a plain int, which only a catch-all or an int handler stops. Any other
// kind, the empty string included, throws nothing and returns None. Nothing is caught here, so
// both leave the body and reach in_frame.
PyResult<Ref> probe_fault(EngineHandle& engine, const Args& args) {
  std::string kind;
  if (!args.into(kind)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall&) -> PyResult<Ref> {
    if (kind == "exception") throw std::runtime_error("probe fault");
    if (kind == "opaque") throw 42;
    return Ref::none();
  });
}

constexpr pyffi::Param kJsonParams[] = {{"batch_json"}};
constexpr pyffi::Signature kProbeDecode{"Engine", "probe_decode", kJsonParams};

PyResult<Ref> probe_decode(EngineHandle& engine, const Args& args) {
  std::string batch_json;
  if (!args.into(batch_json)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> PyResult<Ref> {
    // The second argument is the type name given to the decoder along with the text. On failure
    // the body returns only error_set(), so decode has to leave the Python exception in place
    // itself.
    auto batch = call.decode<trace::BatchEnvelope>(batch_json, "BatchEnvelope");
    if (!batch) return pyffi::error_set();
    return pyffi::to_python(batch->events.size());
  });
}

// Both parameters are taken by value, so the coroutine keeps its own copies across the suspension.
// The throw comes after the co_await, so it happens when the task is resumed and not when it is
// created.
common::Task<std::string> sleep_then_name(std::chrono::milliseconds delay, bool fail) {
  co_await common::sleep_for(delay);
  if (fail) throw std::logic_error("task failed on the runtime");
  co_return "slept";
}

constexpr pyffi::Param kWaitParams[] = {{"milliseconds"}, {"fail", "False"}};
constexpr pyffi::Signature kProbeWait{"Engine", "probe_wait", kWaitParams};

PyResult<Ref> probe_wait(EngineHandle& engine, const Args& args) {
  unsigned milliseconds = 0;
  bool fail = false;
  if (!args.into(milliseconds, fail)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> PyResult<Ref> {
    // With (5, False) the task sleeps 5 ms and the caller gets "slept"; with (5, True) it sleeps
    // just as long and then throws std::logic_error, which this body leaves to call.wait and the
    // frame.
    return pyffi::to_python(call.wait(sleep_then_name(std::chrono::milliseconds(milliseconds), fail)));
  });
}

// ---- the engine's SQLite store, copied out for inspection ----------------------

// VACUUM INTO on the backend's own connection: an in-memory database can be
// read like a file afterwards. The SQLite error text, or "" when done.
constexpr pyffi::Param kCopyParams[] = {{"path"}};
constexpr pyffi::Signature kProbeSqliteCopy{"Engine", "probe_sqlite_copy", kCopyParams};

PyResult<Ref> probe_sqlite_copy(EngineHandle& engine, const Args& args) {
  std::string path;
  if (!args.into(path)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> PyResult<Ref> {
    const store::Store& backend = call.engine().backend();
    // Checked before any job is queued, because VACUUM INTO is SQLite's own statement and another
    // dialect would not know it.
    if (backend.dialect() != db::SqlDialect::sqlite) return pyffi::raise(PyExc_RuntimeError, "not a SQLite store");
    // The path is captured by value because the job is moved into the lane and must not depend on
    // this function's locals.
    auto copy = [path](db::Db& db) -> std::string {
      db::SqlValues values;
      values.text(path);
      // SQLite takes the target of VACUUM INTO as an expression, so the path can be bound as a
      // value and needs no quoting. The statement fails if the target file already exists and is
      // not empty.
      auto copied = db.execute("VACUUM INTO $1", values);
      return copied ? std::string() : copied.error().message();
    };
    auto ran = call.wait(backend.lane().run(std::move(copy)));
    // Failure comes in two layers: ran itself is an error when the job gave no result, and the
    // string inside it holds SQLite's text when the statement failed. The outer layer must be
    // tested first, since the string exists only on success.
    if (!ran) return pyffi::raise(PyExc_RuntimeError, ran.error().message());
    if (!ran->empty()) return pyffi::raise(PyExc_RuntimeError, *ran);
    return Ref::none();
  });
}

// The table has no closing null entry, as populate hands it on as a span that carries its length.
const PyMethodDef kProbeMethods[] = {
    engine_method<kProbeSqliteCopy, probe_sqlite_copy>("Copies the engine's SQLite store into a new file."),
    engine_method<kProbeFault, probe_fault>("Throws inside the frame: 'exception', 'opaque', or nothing."),
    engine_method<kProbeDecode, probe_decode>("Decodes a BatchEnvelope; returns its number of events."),
    engine_method<kProbeWait, probe_wait>("Waits on the runtime for a timer; the task may throw."),
};

// ---- migrations up to a version ------------------------------------------------

constexpr pyffi::Param kMigrateParams[] = {{"dsn"}, {"last_version", "None"}};
// The first field is empty for a function of the module, where the methods above name their class
// "Engine".
constexpr pyffi::Signature kMigrateToVersion{"", "migrate_to_version", kMigrateParams};

PyResult<Ref> migrate_to_version_entry(PyObject*, const Args& args) {
  std::string dsn;
  std::optional<int> last_version;
  if (!args.into(dsn, last_version)) return pyffi::error_set();
  // The migration runs with the GIL released, so the lambda may touch only C++ values, here the
  // local dsn and last_version. Raising and converting the result need the GIL and therefore stay
  // outside it.
  auto applied = pyffi::without_gil([&] { return store::migrate_to_version(dsn, last_version); });
  if (!applied) return pyffi::raise(PyExc_RuntimeError, applied.error().message());
  return pyffi::to_python(*applied);
}

// ---- the mappings -------------------------------------------------------------

constexpr pyffi::Param kCodedParams[] = {{"domain"}, {"code"}, {"text"}};
constexpr pyffi::Signature kRaiseCoded{"", "raise_coded", kCodedParams};

PyResult<Ref> raise_coded_entry(PyObject*, const Args& args) {
  std::string domain_name, code, text;
  if (!args.into(domain_name, code, text)) return pyffi::error_set();
  // A linear search by exact name; the first match raises. The code is passed on unchecked, so an
  // unknown one is left to raise_coded, while an unknown domain ends in a KeyError carrying its
  // name.
  for (const CodedDomain* domain : coded_domains())
    if (domain->name == domain_name) return raise_coded(*domain, code, text);
  return pyffi::raise(PyExc_KeyError, domain_name);
}

constexpr pyffi::Signature kDomainCodes{"", "domain_codes", {}};

PyResult<Ref> domain_codes(PyObject*, const Args&) {
  pyffi::DictBuilder out;
  for (const CodedDomain* domain : coded_domains()) {
    std::vector<std::string> codes(domain->codes.begin(), domain->codes.end());
    // The temporary std::string gives set() a null-terminated key and lives until the call ends.
    // The keys are the names raise_coded_entry compares against, as both walk coded_domains().
    out.set(std::string(domain->name).c_str(), codes);
  }
  return out.finish();
}

constexpr pyffi::Param kMaintenanceParams[] = {{"code"}, {"text"}};
constexpr pyffi::Signature kRaiseMaintenance{"", "raise_maintenance", kMaintenanceParams};

PyResult<Ref> raise_maintenance_entry(PyObject*, const Args& args) {
  std::string code, text;
  if (!args.into(code, text)) return pyffi::error_set();
  return raise_maintenance(code, text);
}

constexpr pyffi::Param kCaseParams[] = {{"case"}};
constexpr pyffi::Signature kRaiseLocalSigner{"", "raise_local_signer", kCaseParams};

PyResult<Ref> raise_local_signer(PyObject*, const Args& args) {
  std::string name;
  if (!args.into(name)) return pyffi::error_set();
  using E = engine::LocalSignerError;
  if (name == "not_configured") return raise_error(E(E::PqcNotConfigured{}));
  // The one case with an error inside an error: a keyring failure with the text "no key" wrapped
  // in PqcSign, so the mapping is given a cause to deal with.
  if (name == "sign") return raise_error(E(E::PqcSign{keyring::KeyringError::SigningFailed{"no key"}}));
  return pyffi::raise(PyExc_KeyError, name);
}

constexpr pyffi::Param kIndexParams[] = {{"index"}};
constexpr pyffi::Signature kRaiseDerived{"", "raise_derived", kIndexParams};

PyResult<Ref> raise_derived(PyObject*, const Args& args) {
  unsigned index = 0;
  if (!args.into(index)) return pyffi::error_set();
  // The cases run from 0 to 4 without a gap and 5 gives IndexError, so a caller can count upwards
  // until that error. A new case should take the next number.
  switch (index) {
    case 0: return raise_error(BackendError(BackendError::InvalidArgument{"bad"}));
    case 1: return raise_error(BackendError(BackendError::Conflict{"dup"}));
    case 2: return raise_error(BackendError(BackendError::CalibrationVersionNotFound{7}));
    case 3: return raise_error(BackendError(BackendError::Backend{"down"}));
    case 4: return raise_error(BackendError(BackendError::NotImplemented{"op"}));
  }
  return pyffi::raise(PyExc_IndexError, "no such case");
}

PyResult<void> populate(pyffi::Module& module) {
  // The span and its table both have static storage, so they remain valid after this function
  // returns.
  static const std::span<const PyMethodDef> extra(kProbeMethods);
  auto type = engine_type(extra);
  if (!type || !module.add_type(*type)) return pyffi::error_set();
  for (const pyffi::ExceptionCell* cell :
       {&vistrel_query_error(), &daskor_error(), &engine_closed(), &engine_used_across_fork(), &not_found(),
        &conflict(), &transient(), &permanent()}) {
    auto exception = cell->get();
    // An exception class is itself a type object, which is what makes the cast valid. A failure
    // stops the loading at this cell and passes on the Python error.
    if (!exception || !module.add_type(reinterpret_cast<PyTypeObject*>(*exception))) return pyffi::error_set();
  }
  // Static because CPython's function objects keep a pointer to their PyMethodDef; a local array
  // would leave them dangling once populate returned.
  static PyMethodDef functions[] = {
      pyffi::function_def<kMigrateToVersion, migrate_to_version_entry>(
          "Brings a database to a version of the embedded series (all of it without one)."),
      pyffi::function_def<kRaiseCoded, raise_coded_entry>("Raises through a coded domain's mapping."),
      pyffi::function_def<kDomainCodes, domain_codes>("Every code of every coded domain."),
      pyffi::function_def<kRaiseMaintenance, raise_maintenance_entry>("Raises through the maintenance mapping."),
      pyffi::function_def<kRaiseLocalSigner, raise_local_signer>("Raises a local signer operation's failure."),
      pyffi::function_def<kRaiseDerived, raise_derived>("Raises the derived mapping of one BackendError case."),
  };
  for (auto& def : functions)
    if (!module.add_function(&def)) return pyffi::error_set();
  // Comes last, and its result is populate's own, so a hook that cannot be registered fails the
  // import.
  return register_exit_hook();
}

int exec_probe(PyObject* module) { return pyffi::exec_module(module, populate); }

// The zero entry ends the list, which CPython reads without a count.
PyModuleDef_Slot slots[] = {{Py_mod_exec, reinterpret_cast<void*>(&exec_probe)}, {0, nullptr}};
PyModuleDef definition = pyffi::module_def("_daskor_probe", "", slots);

}  // namespace
}  // namespace daskor::ffi::python

// Returns the definition and not a finished module: under multi-phase initialisation the import
// system creates the module and then runs the exec slot. The symbol must be PyInit_ followed by
// the module name, so "_daskor_probe" gives two underscores in a row.
PyMODINIT_FUNC PyInit__daskor_probe() { return PyModuleDef_Init(&daskor::ffi::python::definition); }
