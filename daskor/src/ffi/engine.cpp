#include "engine.hpp"

#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "daskor/engine/engine_slot.hpp"
#include "exit_hook.hpp"
#include "frame.hpp"
#include "method_tables.hpp"
#include "pyffi/wait.hpp"
#include "python_objects.hpp"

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

// A construction on a thread of its own, so that the caller's thread stays
// free to answer Ctrl-C while the backend connects or migrates (libpq's
// connect cannot be interrupted; a migration must not be cut short). The
// state is shared: a caller that gives up leaves the thread to finish or
// fail on its own, and the thread lets go of what it built.
struct PendingOpen {
  engine::EngineConfig config;
  engine::OpenTicket ticket;
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::optional<common::Result<std::shared_ptr<engine::EngineCell>, engine::EngineOpenError>> outcome;
  std::optional<std::string> fault;  // what the construction threw
};

void run_open(const std::shared_ptr<PendingOpen>& pending) {
  std::optional<common::Result<std::shared_ptr<engine::EngineCell>, engine::EngineOpenError>> outcome;
  std::optional<std::string> fault;
  try {
    outcome.emplace(engine::EngineSlot::process().attach_or_open(pending->config, {}, &pending->ticket));
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown exception";
  }
  {
    std::lock_guard lock(pending->mutex);
    pending->outcome = std::move(outcome);
    pending->fault = std::move(fault);
    pending->done = true;
  }
  pending->done_cv.notify_all();
}

// Opens (or attaches to) the process's engine. The construction, the wait
// for the process slot included, runs on its own thread while this one
// waits with the interpreter lock released, running the signal handlers
// every pyffi::kSignalPollInterval: a handler that raises (Ctrl-C) abandons
// the construction, which then installs nothing, and the exception goes up.
pyffi::PyResult<pyffi::Ref> construct_engine(PyTypeObject* type, EngineConfig& config) {
  auto pending = std::make_shared<PendingOpen>();
  engine::EngineConfig& native = pending->config;
  native.dsn = std::move(config.dsn);
  native.signing_key_id = std::move(config.signing_key_id);
  if (config.scrubber.get() != Py_None) native.scrubber = std::make_shared<HostScrubber>(std::move(config.scrubber));
  native.local_key_id = std::move(config.local_key_id);
  native.local_key_path = std::move(config.local_key_path);
  native.local_pqc_key_id = std::move(config.local_pqc_key_id);
  native.local_pqc_key_path = std::move(config.local_pqc_key_path);
  native.pqc_sweep_on_init = config.pqc_sweep_on_init;
  native.replication_sweeper_enabled = config.replication_sweeper_enabled;

  std::thread opener;
  try {
    opener = std::thread([pending] {
      ::pthread_setname_np(::pthread_self(), "vis-engine-open");  // named as the library's threads are
      run_open(pending);
    });
  } catch (const std::system_error& e) {
    return pyffi::raise(PyExc_RuntimeError, fmt::format("engine construction thread: {}", e.what()));
  }
  for (;;) {
    bool done = false;
    {
      pyffi::AllowThreads released;
      std::unique_lock lock(pending->mutex);
      done = pending->done_cv.wait_for(lock, pyffi::kSignalPollInterval, [&] { return pending->done; });
    }
    if (done) break;
    if (PyErr_CheckSignals() != 0) {
      if (pending->ticket.abandon()) {
        opener.detach();
        return pyffi::error_set();
      }
      // Settled: the engine is built and in the slot; the exception goes up
      // as if it had come just after the call.
      pyffi::without_gil([&] { opener.join(); });
      return pyffi::error_set();
    }
  }
  pyffi::without_gil([&] { opener.join(); });
  if (pending->fault) return pyffi::raise(PyExc_RuntimeError, fmt::format("engine construction: {}", *pending->fault));
  auto& cell = *pending->outcome;
  if (!cell) return raise_error(cell.error());
  return EngineClass::wrap(type, EngineHandle(std::move(*cell)));
}

pyffi::PyResult<pyffi::Ref> engine_new(PyTypeObject* type, const pyffi::Args& args) {
  // Converted in parameter order: the first bad argument is the one reported.
  EngineConfig config;
  config.scrubber = pyffi::Ref::none();
  if (!args.into(config.dsn, config.signing_key_id, config.scrubber, config.local_key_id, config.local_key_path,
                 config.local_pqc_key_id, config.local_pqc_key_path, config.pqc_sweep_on_init,
                 config.replication_sweeper_enabled))
    return pyffi::error_set();
  return construct_engine(type, config);
}

// ---- close, engine_handle -------------------------------------------------

constexpr pyffi::Param kCloseParams[] = {{"force", "False"}};
constexpr pyffi::Signature kClose{"Engine", "close", kCloseParams};

pyffi::PyResult<pyffi::Ref> close(EngineHandle& engine, const pyffi::Args& args) {
  bool force = false;
  if (!args.into(force)) return pyffi::error_set();
  // No usability check: a closed engine and a forked child may close too.
  auto closed = pyffi::without_gil([&] {
    auto released = engine::EngineSlot::process().close(engine.cell, force);
    if (released) released->reset();  // the slot's reference, let go without the lock
    return released.has_value() ? common::Result<void, engine::RegistryError>()
                                : common::Result<void, engine::RegistryError>(tl::unexpect, released.error());
  });
  if (!closed) return raise_error(closed.error());
  return pyffi::Ref::none();
}

constexpr pyffi::Signature kEngineHandle{"Engine", "engine_handle", {}};

pyffi::PyResult<pyffi::Ref> engine_handle(EngineHandle& engine, const pyffi::Args&) {
  return in_frame(engine, [&](EngineCall& call) { return wrap_engine(call.cell()); });
}

// ---- properties -------------------------------------------------------------

pyffi::PyResult<pyffi::Ref> is_closed(EngineHandle& engine) { return pyffi::to_python(engine.cell->closed()); }

pyffi::PyResult<pyffi::Ref> consumer_count(EngineHandle& engine) {
  return pyffi::to_python(engine.cell->consumers().size());
}

pyffi::PyResult<pyffi::Ref> subscription_count(EngineHandle& engine) {
  return pyffi::to_python(engine.cell->subscriptions().size());
}

pyffi::TypeCell engine_type_cell;

}  // namespace

void release_cell(std::shared_ptr<engine::EngineCell> cell) noexcept {
  if (!cell) return;
  // Tearing the cell down drains its runtime, whose tasks may need the lock.
  if (cell.use_count() == 1 && pyffi::holds_interpreter_lock() && !interpreter_exiting()) {
    pyffi::AllowThreads released;
    cell.reset();
  }
}

std::span<const PyMethodDef> lifecycle_methods() {
  static const PyMethodDef methods[] = {
      engine_method<kClose, close>(
          "Closes the engine for every handle: afterwards each method raises EngineClosed. Refused with\n"
          "RuntimeError while consumers are registered, unless force is True. Calls that other threads\n"
          "started before get a grace period to finish (one that waits on the transport for a peer or an\n"
          "acknowledgement ends at once instead, with RuntimeError); when close() returns, the runtime's\n"
          "threads are joined and the database handles closed. Closing twice is harmless."),
      engine_method<kEngineHandle, engine_handle>(
          "A new handle sharing everything with this one (for an in-process adapter that lacks the\n"
          "constructor's arguments)."),
  };
  return methods;
}

PyGetSetDef* engine_properties() {
  static PyGetSetDef properties[] = {
      engine_property<is_closed>("is_closed", "Whether the engine was closed (by close() or reset_engine())."),
      engine_property<consumer_count>("consumer_count", "How many consumers are registered."),
      engine_property<subscription_count>("subscription_count", "How many change-feed subscriptions are live."),
      pyffi::kEndOfGetSet,
  };
  return properties;
}

pyffi::PyResult<PyTypeObject*> engine_type(std::span<const PyMethodDef> extra_methods) {
  return engine_type_cell.get([&] {
    static const char* doc = pyffi::docstring(kConstructor, "Engine", false, kEngineDoc);
    static std::vector<PyMethodDef> methods;
    // Kept unformatted: the federation families stand one a line, so that
    // families added side by side merge without touching each other's lines.
    // clang-format off
    for (auto family :
         {lifecycle_methods(), registry_methods(), capsule_methods(), signing_methods(), key_exchange_methods(),
          verification_methods(), signature_check_methods(), ingest_methods(), maintenance_methods(), read_methods(),
          statistics_methods(), calibration_methods(), detection_methods(), accord_key_methods(),
          // the federation families, one a line
          stream_methods(),
          peer_methods(),
          outbound_methods(),
          blob_methods(),
          topology_methods(),
          attestation_methods(),
          federation_key_methods(),
          pqc_methods(),
          extra_methods})
      methods.insert(methods.end(), family.begin(), family.end());
    // clang-format on
    methods.push_back(pyffi::kEndOfMethods);
    return EngineClass::create_type(pyffi::ClassSpec{
        .qualified_name = "daskor.Engine",
        .doc = doc,
        .constructor = pyffi::constructor<kConstructor, engine_new>(),
        .methods = methods.data(),
        .getset = engine_properties(),
    });
  });
}

pyffi::PyResult<pyffi::Ref> wrap_engine(std::shared_ptr<engine::EngineCell> cell) {
  auto type = engine_type();
  if (!type) return pyffi::error_set();
  return EngineClass::wrap(*type, EngineHandle(std::move(cell)));
}

pyffi::PyResult<pyffi::Ref> reset_engine(PyObject*, const pyffi::Args&) {
  pyffi::without_gil([] { release_cell(engine::EngineSlot::process().reset()); });
  return pyffi::Ref::none();
}

}  // namespace daskor::ffi::python

// Defined here, where the lock is known: the engine library declares the handle only.
daskor::engine::EngineHandle::~EngineHandle() { daskor::ffi::python::release_cell(std::move(cell)); }
