#pragma once
// What the `wendril` module's source files share: the native contents of its
// classes and the helpers every method uses.
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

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

// What a call raises once its Wendril object, or its engine, is closed:
// "<method>: " and one of these (docs/mesh.md's table).
inline constexpr std::string_view kObjectClosed = "this Wendril object is closed";
inline constexpr std::string_view kEngineClosed = pyffi::kRuntimeShutDownText;

// RuntimeError "<method>: <the closed one's text>".
tl::unexpected<pyffi::ErrorSet> raise_closed(std::string_view method, host::ClosedBy by);

// How a call's wait may end before its task does.
struct WaitEnds {
  // The host whose close ends the wait at once (and stops the task): a call
  // that waits for a peer. None: the wait ends with its task.
  const host::Host* host = nullptr;
  // A task that only waits (for a peer, for a row) is cancelled as the
  // engine's runtime shuts down; one that writes finishes first.
  common::AtShutdown at_shutdown = common::AtShutdown::finish;
};

// The watch of a call's wait: the stall warning, looked at by the waiting
// thread itself between the steps of the wait, and the registration with the
// host whose close ends the wait.
class CallWatch {
 public:
  using Clock = host::StallWarning::Clock;
  CallWatch(std::chrono::milliseconds expected, const host::Host* host)
      : stall_(Clock::now(), expected), host_(host) {}
  Clock::time_point due() const { return stall_.due(); }
  void look(Clock::time_point now) { stall_.look(now); }
  void started(std::shared_ptr<common::detail::TaskWaiter> waiter) {
    if (host_ != nullptr) registered_.emplace(*host_, std::move(waiter));
  }
  // Let go of without the interpreter lock: the host's lock of registrations
  // is its close's while it ends thousands of them.
  void ended() { registered_.reset(); }

 private:
  host::StallWarning stall_;
  const host::Host* host_;
  std::optional<host::Host::CallWait> registered_;
};

// Waits for `task` on the runtime with the lock released, answering Ctrl-C,
// and warns while the wait goes on past the stall threshold. `expected`: how
// long the call bounds its own wait, past which (and a threshold) the warning
// comes. A wait that the close of its host or of the engine's runtime ended
// raises RuntimeError "<method>: " and the closed one's text.
template <class T>
pyffi::PyResult<T> wait(std::string_view method, const std::shared_ptr<common::Runtime>& runtime,
                        common::Task<T> task, std::chrono::milliseconds expected = std::chrono::milliseconds(0),
                        WaitEnds ends = {}) {
  CallWatch watch(expected, ends.host);
  try {
    if constexpr (std::is_void_v<T>) {
      pyffi::wait_on(runtime, std::move(task), watch, ends.at_shutdown);
      return {};
    } else {
      return pyffi::wait_on(runtime, std::move(task), watch, ends.at_shutdown);
    }
  } catch (const host::ClosedDuringCall& closed) {
    return raise_closed(method, closed.by());
  } catch (const common::RuntimeShutDown&) {
    return raise_closed(method, host::ClosedBy::engine);
  }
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
