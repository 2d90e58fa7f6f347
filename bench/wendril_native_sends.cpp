// Bench-only module `_wendril_native_sends`: the floor of
// wendril_inline_bench.py. It makes the Python benchmark's sends from C++, in
// the same process, through the Wendril object that init_wendril_runtime
// installed there (the C ABI's slot): same peer, same connections, same
// runtime. Each send waits on the calling thread as a C++ host does
// (Runtime::block_on), with the interpreter lock let go for the whole loop,
// so that the ratio of the two is what the Python path adds.

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/runtime.hpp"
#include "pyffi/pyffi.hpp"
#include "wendril/ffi/c_abi/slot.hpp"
#include "wendril/host/calls.hpp"
#include "wendril/runtime/wendril.hpp"

namespace {

using pyffi::Args;
using pyffi::PyResult;
using pyffi::Ref;

// Fails (not ok) once the first send failed, with its error's text.
struct Loop {
  bool ok = true;
  std::string failure;
  std::vector<std::string> queue_ids;
};

template <class Send>
PyResult<Loop> run_loop(std::string_view method, const Args& args, Send send) {
  std::string recipient;
  std::uint64_t count = 0;
  if (!args.into(recipient, count)) return pyffi::error_set();
  auto w = wendril::ffi::c_abi::installed_wendril();
  if (!w)
    return pyffi::raise(PyExc_RuntimeError, fmt::format("{}: no Wendril object in this process", method));
  return pyffi::without_gil([&] {
    Loop loop;
    const auto& runtime = w->runtime();
    for (std::uint64_t i = 0; i < count && loop.ok; ++i) send(loop, *runtime, w, recipient, i);
    return loop;
  });
}

constexpr pyffi::Param kLoopParams[] = {{"recipient_key_id"}, {"count"}};

constexpr pyffi::Signature kEphemeral{"", "send_inline_texts", kLoopParams};
PyResult<Ref> send_inline_texts(PyObject*, const Args& args) {
  auto loop = run_loop("send_inline_texts", args, [](Loop& l, common::Runtime& rt, const auto& w, const std::string& to,
                                                    std::uint64_t i) {
    auto sent = rt.block_on(wendril::host::send_inline_text(w, to, fmt::format("native {}", i)));
    if (!sent) l = Loop{false, sent.error().message(), {}};
  });
  if (!loop) return pyffi::error_set();
  if (!loop->ok) return pyffi::raise(PyExc_RuntimeError, loop->failure);
  return Ref::none();
}

constexpr pyffi::Signature kDurable{"", "send_durable_inline_texts", kLoopParams};
PyResult<Ref> send_durable_inline_texts(PyObject*, const Args& args) {
  auto loop = run_loop("send_durable_inline_texts", args, [](Loop& l, common::Runtime& rt, const auto& w,
                                                            const std::string& to, std::uint64_t i) {
    auto queued = rt.block_on(wendril::host::send_durable_inline_text(w, to, fmt::format("native {}", i)));
    if (!queued) l = Loop{false, queued.error().message(), {}};
    else l.queue_ids.push_back(std::move(queued->queue_id));
  });
  if (!loop) return pyffi::error_set();
  if (!loop->ok) return pyffi::raise(PyExc_RuntimeError, loop->failure);
  return pyffi::to_python(loop->queue_ids);
}

pyffi::PyResult<void> populate(pyffi::Module& module) {
  static PyMethodDef functions[] = {
      pyffi::function_def<kEphemeral, send_inline_texts>(
          "count send_inline_text calls from C++, one after the other; RuntimeError at the first failure."),
      pyffi::function_def<kDurable, send_durable_inline_texts>(
          "count send_durable_inline_text calls from C++ (enqueue only); their queue ids."),
  };
  for (PyMethodDef& def : functions)
    if (!module.add_function(&def)) return pyffi::error_set();
  return {};
}

int exec_native_sends(PyObject* module) { return pyffi::exec_module(module, populate); }

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_native_sends)},
    {0, nullptr},
};

PyModuleDef definition =
    pyffi::module_def("_wendril_native_sends", "Bench-only: the wendril module's sends made from C++.", slots);

}  // namespace

PyMODINIT_FUNC PyInit__wendril_native_sends() { return PyModuleDef_Init(&definition); }
