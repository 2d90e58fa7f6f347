#pragma once
// What the `wendril` module's source files share: the native contents of its
// classes and the helpers every method uses.
#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "pyffi/pyffi.hpp"
#include "pyffi/wait.hpp"
#include "wendril/host/calls.hpp"
#include "wendril/host/host.hpp"

namespace daskor::engine {
class OutboundService;
class EngineCell;
}  // namespace daskor::engine

namespace wendril::ffi::python {

// One Python `Wendril` handle. Handles made for the same engine with equal
// settings share one host (and so one Wendril object).
struct PyWendril {
  std::shared_ptr<host::Host> host;
  pyffi::Ref engine;
  pid_t pid = 0;

  PyWendril(std::shared_ptr<host::Host> h, pyffi::Ref e, pid_t p);
  PyWendril(PyWendril&&) noexcept = default;
  PyWendril& operator=(PyWendril&&) noexcept = default;
  // Lets go of the host with the interpreter lock released: the last
  // reference stops the run loop, whose tasks may need the lock.
  ~PyWendril();
};

struct PyDurableHandle {
  std::string queue_id;
  std::string body_sha256;
  std::shared_ptr<common::Runtime> runtime;
  std::shared_ptr<const daskor::engine::OutboundService> queue;
  pid_t pid = 0;
};

// Refuses a handle made in another process (before fork).
pyffi::PyResult<void> check_same_process(pid_t pid);

// The engine cell behind the engine object init_wendril_runtime was given,
// once its capsules were asked for and checked (engine_capsules.cpp).
pyffi::PyResult<std::shared_ptr<daskor::engine::EngineCell>> engine_cell_of(PyObject* engine);

// Waits for `task` on the runtime with the lock released, answering Ctrl-C,
// and warns while the wait goes on past the stall threshold. The warning is
// looked at by the waiting thread itself, between the steps of the wait.
// `expected`: how long the call bounds its own wait, past which (and a
// threshold) the warning comes.
template <class T>
T wait(const std::shared_ptr<common::Runtime>& runtime, common::Task<T> task,
       std::chrono::milliseconds expected = std::chrono::milliseconds(0)) {
  host::StallWarning stall(host::StallWarning::Clock::now(), expected);
  return pyffi::wait_on(runtime, std::move(task), stall);
}

// Told by the module's exit hook: subscriptions whose handles the
// interpreter's exit collects afterwards end as the program meant them to.
void note_interpreter_exiting();

// The classes, created on first use.
pyffi::PyResult<PyTypeObject*> durable_handle_type();
pyffi::PyResult<PyTypeObject*> subscription_handle_type();
pyffi::PyResult<PyTypeObject*> network_event_subscription_type();
pyffi::PyResult<PyTypeObject*> verified_feed_subscription_type();
pyffi::PyResult<PyTypeObject*> replication_handle_type();  // replication.cpp
// Wendril.start_replication, for the Wendril class's method table.
PyMethodDef start_replication_method();

// New instances.
pyffi::PyResult<pyffi::Ref> new_durable_handle(PyDurableHandle value);
pyffi::PyResult<pyffi::Ref> new_inline_text_subscription(const std::shared_ptr<host::Host>& host,
                                                         pyffi::Ref callback, pid_t pid);
pyffi::PyResult<pyffi::Ref> new_network_event_subscription(const runtime::Wendril& wendril, int category, pid_t pid);
pyffi::PyResult<pyffi::Ref> new_verified_feed_subscription(const runtime::Wendril& wendril, pid_t pid);

}  // namespace wendril::ffi::python
