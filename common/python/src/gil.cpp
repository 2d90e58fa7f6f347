#include "pyffi/gil.hpp"

#include <unistd.h>

#include <optional>

#include "common/runtime.hpp"
#include "pyffi/ref.hpp"

namespace pyffi {
namespace {

thread_local bool lock_held = false;

bool probe_interpreter_lock() noexcept { return lock_held; }

// This library is loaded only into a Python process, before any module's
// entries run: from then on every runtime asks before a thread blocks on it.
[[maybe_unused]] const bool probe_installed = (common::set_host_lock_probe(&probe_interpreter_lock), true);

}  // namespace

bool holds_interpreter_lock() noexcept { return lock_held; }

namespace {

// The ident of threading.main_thread(); none while the threading module is
// not loaded, or when asking failed.
std::optional<unsigned long> main_thread_ident() {
  Ref name = Ref::steal(PyUnicode_FromString("threading"));
  if (!name) {
    PyErr_Clear();
    return std::nullopt;
  }
  Ref threading = Ref::steal(PyImport_GetModule(name.get()));
  if (!threading) {
    PyErr_Clear();
    return std::nullopt;
  }
  Ref main = Ref::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr));
  Ref ident = main ? Ref::steal(PyObject_GetAttrString(main.get(), "ident")) : Ref();
  if (!ident || ident.get() == Py_None) {
    PyErr_Clear();
    return std::nullopt;
  }
  const unsigned long value = PyLong_AsUnsignedLong(ident.get());
  if (PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return value;
}

}  // namespace

bool runs_signal_handlers() {
  // Looked up once per process (a forked child's main thread is the one that
  // forked), under the interpreter lock, which guards these.
  static pid_t known_in = 0;
  static unsigned long main_ident = 0;
  const pid_t pid = ::getpid();
  if (known_in != pid) {
    const auto ident = main_thread_ident();
    if (!ident) return ::gettid() == pid;
    main_ident = *ident;
    known_in = pid;
  }
  return PyThread_get_thread_ident() == main_ident;
}

bool detail::exchange_lock_held(bool held) noexcept { return std::exchange(lock_held, held); }

}  // namespace pyffi
