#pragma once
// The frame every `Engine` method runs in. A method is written as
//
//   constexpr pyffi::Param kPutEventParams[] = {{"event_json"}};
//   constexpr pyffi::Signature kPutEvent{"Engine", "put_detection_event", kPutEventParams};
//
//   pyffi::PyResult<pyffi::Ref> put_detection_event(EngineHandle& engine, const pyffi::Args& args) {
//     std::string event_json;
//     if (!args.into(event_json)) return pyffi::error_set();                      // 1. arguments
//     return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {  // 2. usable?
//       auto event = call.decode<DetectionEvent>(event_json, "DetectionEvent");   // 3. JSON
//       if (!event) return pyffi::error_set();
//       auto stored = call.wait(engine::ops::put_detection_event(call.cell(), *event));  // 4. the operation,
//                                                                                  //    lock released
//       return map_result(stored, [](const auto&) { return pyffi::Ref::none(); });  // 5. result or error
//     });
//   }
//
//   PyMethodDef def = engine_method<kPutEvent, put_detection_event>("Stores one detection event.");
//
// In order: the arguments are taken (a missing, surplus or mistyped argument
// fails before anything else); the usability check runs (closed engine:
// EngineClosed; another process than the builder: EngineUsedAcrossFork);
// then, under fault containment, the method decodes its JSON arguments
// ("<Record> JSON decode: <reader's text>", ValueError), runs its one engine
// operation (daskor/engine/ops/) on the engine's runtime with the interpreter
// lock released (call.wait keeps a
// reference to the runtime for the whole wait, so a concurrent close() does
// not pull it away), and turns the result into a Python value or the failure
// into its domain's exception (error_mapping.hpp).
//
// Fault containment: a C++ exception that escapes a body is logged at error
// level and raised as VistrelQueryError "<internal fault prefix>: <its
// text>", never left to reach the interpreter. The runtime's refusal once it
// shuts down (common::RuntimeShutDown: the engine was closed while the call
// waited, or between its check and its wait) is no fault: it is EngineClosed,
// as for a call made after the close, and nothing is logged.
//
// Methods that must answer even on a closed or forked engine skip the
// usability check (capsules, unsubscribe, list_subscriptions, properties):
// they use in_frame_unchecked.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "common/record.hpp"
#include "common/runtime.hpp"
#include "daskor/engine/engine_cell.hpp"
#include "engine.hpp"
#include "error_mapping.hpp"
#include "exceptions.hpp"
#include "pyffi/pyffi.hpp"
#include "pyffi/wait.hpp"

namespace daskor::ffi::python {

// The reader of a record that takes no reader options.
template <class T>
common::json::Result<T> read_whole(std::string_view json_text) {
  return common::json::from_text<T>(json_text);
}

// A JSON argument read by `read`; a failure raises ValueError "<record_name>
// JSON decode: <the reader's description>".
template <class Read>
auto decoded(Read&& read, std::string_view json_text, std::string_view record_name)
    -> pyffi::PyResult<typename std::invoke_result_t<Read, std::string_view>::value_type> {
  auto value = read(json_text);
  if (!value) return raise_json_decode_error(record_name, value.error().to_string());
  return std::move(*value);
}

// An optional JSON argument (a cursor): absent stays absent.
template <class Read>
auto decoded_optional(Read&& read, const std::optional<std::string>& json_text, std::string_view record_name)
    -> pyffi::PyResult<std::optional<typename std::invoke_result_t<Read, std::string_view>::value_type>> {
  using T = typename std::invoke_result_t<Read, std::string_view>::value_type;
  if (!json_text) return std::optional<T>();
  auto value = decoded(std::forward<Read>(read), *json_text, record_name);
  if (!value) return pyffi::error_set();
  return std::optional<T>(std::move(*value));
}

// What a method body works with once the handle passed its check.
class EngineCall {
 public:
  explicit EngineCall(const std::shared_ptr<engine::EngineCell>& cell) : cell_(cell), runtime_(cell->runtime()) {}

  // What an engine operation is given. A method reaches storage only through
  // the engine's operations, never the store itself.
  engine::EngineCell& engine() const noexcept { return *cell_; }
  const std::shared_ptr<engine::EngineCell>& cell() const noexcept { return cell_; }
  const std::shared_ptr<common::Runtime>& runtime() const noexcept { return runtime_; }

  // A JSON text argument read whole into T; a failure raises ValueError
  // "<record_name> JSON decode: <the reader's description>".
  template <class T>
  pyffi::PyResult<T> decode(std::string_view json_text, std::string_view record_name) const {
    return decoded(read_whole<T>, json_text, record_name);
  }

  // An optional JSON text argument (a cursor): absent stays absent.
  template <class T>
  pyffi::PyResult<std::optional<T>> decode_optional(const std::optional<std::string>& json_text,
                                                    std::string_view record_name) const {
    return decoded_optional(read_whole<T>, json_text, record_name);
  }

  // Runs `task` on the engine's runtime with the interpreter lock released
  // and returns its result once the lock is held again.
  template <class T>
  T wait(common::Task<T> task) const {
    return pyffi::wait_on(runtime_, std::move(task));
  }

 private:
  std::shared_ptr<engine::EngineCell> cell_;
  std::shared_ptr<common::Runtime> runtime_;  // held for every wait of the call
};

// The usability check: closed first, then the process.
pyffi::PyResult<void> ensure_usable(const engine::EngineCell& cell);

// Runs `body(EngineCall&)` under fault containment.
template <class Body>
pyffi::PyResult<pyffi::Ref> in_frame_unchecked(EngineHandle& handle, Body&& body) {
  try {
    return pyffi::contain_faults(vistrel_query_error(), kInternalFaultPrefix, [&]() -> pyffi::PyResult<pyffi::Ref> {
      EngineCall call(handle.cell);
      return std::forward<Body>(body)(call);
    });
  } catch (const common::RuntimeShutDown&) {
    return raise_error(engine::EngineUseError(engine::EngineUseError::Closed{}));
  }
}

// The usability check, then `body(EngineCall&)` under fault containment.
template <class Body>
pyffi::PyResult<pyffi::Ref> in_frame(EngineHandle& handle, Body&& body) {
  if (!ensure_usable(*handle.cell)) return pyffi::error_set();
  return in_frame_unchecked(handle, std::forward<Body>(body));
}

// The Python value of a domain result: `convert(value)` on success, the
// domain's exception (raise_error overloads of error_mapping.hpp) on failure.
template <class T, class E, class Convert>
pyffi::PyResult<pyffi::Ref> map_result(const common::Result<T, E>& result, Convert&& convert) {
  if (!result) return raise_error(result.error());
  if constexpr (std::is_void_v<T>)
    return std::forward<Convert>(convert)();
  else
    return std::forward<Convert>(convert)(*result);
}

using EngineMethodImpl = pyffi::PyResult<pyffi::Ref> (*)(EngineHandle& engine, const pyffi::Args& args);

// Every text argument held to the engine's text bounds
// (daskor/rules/text_bounds.hpp): ValueError with the refusal's text.
pyffi::PyResult<void> check_text_arguments(const pyffi::Signature& signature, const pyffi::Args& args);

namespace detail {
template <const pyffi::Signature& Sig, EngineMethodImpl Impl>
pyffi::PyResult<pyffi::Ref> engine_entry(PyObject* self, const pyffi::Args& args) {
  if (!check_text_arguments(Sig, args)) return pyffi::error_set();
  // The interpreter checked that `self` is an Engine before calling.
  return Impl(EngineClass::value(self), args);
}
}  // namespace detail

// The method table entry of an Engine method: "name($self, a, b=None)" heads
// its docstring, `doc` follows. Text arguments are checked against the
// engine's text bounds before the method runs.
template <const pyffi::Signature& Sig, EngineMethodImpl Impl>
PyMethodDef engine_method(std::string_view doc) {
  return pyffi::method_def<Sig, &detail::engine_entry<Sig, Impl>>(doc);
}

using EngineGetterImpl = pyffi::PyResult<pyffi::Ref> (*)(EngineHandle& engine);

namespace detail {
template <EngineGetterImpl Impl>
pyffi::PyResult<pyffi::Ref> engine_getter(PyObject* self) {
  return Impl(EngineClass::value(self));
}
}  // namespace detail

// A read-only property of Engine; `name` and `doc` must live for the process.
template <EngineGetterImpl Impl>
PyGetSetDef engine_property(const char* name, const char* doc) {
  return pyffi::getter_def<&detail::engine_getter<Impl>>(name, doc);
}

}  // namespace daskor::ffi::python
