#include "python_objects.hpp"

#include "exit_hook.hpp"

namespace daskor::ffi::python {

HeldObject::~HeldObject() {
  if (!object_) return;
  if (pyffi::holds_interpreter_lock()) return;  // object_ drops its reference here
  if (interpreter_exiting()) {
    (void)object_.release();  // no interpreter to hand it back to
    return;
  }
  pyffi::GilGuard lock;
  object_ = pyffi::Ref();
}

common::Result<std::uint64_t, ScrubError> HostScrubber::scrub(trace::BatchEnvelope& batch) const {
  if (batch.trace_level == trace::TraceLevel::Generic) return std::uint64_t{0};
  return common::make_unexpected(
      ScrubError(ScrubError::External{"scrubber call: the host scrubber cannot be called in this build"}));
}

std::optional<std::string> PythonSubscriber::notify(std::string_view substrate, std::string_view event_json) {
  auto substrate_text = pyffi::to_python(substrate);
  auto event_text = pyffi::to_python(event_json);
  if (substrate_text && event_text) {
    auto result = pyffi::check(
        PyObject_CallFunctionObjArgs(callback_.get(), substrate_text->get(), event_text->get(), nullptr));
    if (result) return std::nullopt;
  }
  pyffi::PendingError raised = pyffi::take_pending_error();
  return raised.value ? pyffi::to_text(raised.value.get()) : std::string("(no exception set)");
}

}  // namespace daskor::ffi::python
