#include "python_objects.hpp"

#include <fmt/format.h>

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

namespace {

using ScrubResult = common::Result<std::uint64_t, ScrubError>;

tl::unexpected<ScrubError> raised(std::string step, std::string detail) {
  return common::make_unexpected(ScrubError(ScrubError::External{fmt::format("{}: {}", step, detail)}));
}

// The pending exception as "TypeError: message", taken out of the interpreter
// so that nothing is left set once the batch is refused.
std::string take_exception_text() { return pyffi::take_pending_error_text("(no exception set)"); }

struct HostResult {
  std::string envelope_json;
  std::uint64_t scrubbed_fields = 0;
};

// Everything that runs under the interpreter lock: the envelope crosses as
// json.loads of its compact text and comes back through json.dumps.
tl::expected<HostResult, ScrubError> call_host(PyObject* scrubber, const std::string& envelope_json) {
  pyffi::GilGuard lock;
  auto json_module = pyffi::check(PyImport_ImportModule("json"));
  if (!json_module) return raised("import json", take_exception_text());
  auto text = pyffi::to_python(std::string_view(envelope_json));
  if (!text) return raised("json.loads", take_exception_text());
  auto loads = pyffi::check(PyObject_GetAttrString(json_module->get(), "loads"));
  if (!loads) return raised("json.loads", take_exception_text());
  auto decoded = pyffi::check(PyObject_CallFunctionObjArgs(loads->get(), text->get(), nullptr));
  if (!decoded) return raised("json.loads", take_exception_text());
  auto result = pyffi::check(PyObject_CallFunctionObjArgs(scrubber, decoded->get(), nullptr));
  if (!result) return raised("scrubber call", take_exception_text());

  PyObject* shape = result->get();
  if (!PyTuple_Check(shape) || PyTuple_Size(shape) != 2) {
    const std::string got = PyTuple_Check(shape) ? fmt::format("a tuple of {} items", PyTuple_Size(shape))
                                                 : fmt::format("'{}'", pyffi::type_name(shape));
    return raised("scrubber return shape", fmt::format("expected a tuple of 2 items, got {}", got));
  }
  HostResult out;
  auto count = pyffi::FromPython<std::uint64_t>::convert(PyTuple_GetItem(shape, 1));
  if (!count) return raised("scrubber return shape", take_exception_text());
  out.scrubbed_fields = *count;

  auto dumps = pyffi::check(PyObject_GetAttrString(json_module->get(), "dumps"));
  if (!dumps) return raised("json.dumps", take_exception_text());
  auto dumped = pyffi::check(PyObject_CallFunctionObjArgs(dumps->get(), PyTuple_GetItem(shape, 0), nullptr));
  if (!dumped) return raised("json.dumps", take_exception_text());
  auto dumped_text = pyffi::FromPython<std::string>::convert(dumped->get());
  if (!dumped_text) return raised("dumps extract", take_exception_text());
  out.envelope_json = std::move(*dumped_text);
  return out;
}

}  // namespace

ScrubResult HostScrubber::scrub(trace::BatchEnvelope& batch) const {
  if (batch.trace_level == trace::TraceLevel::Generic) return std::uint64_t{0};
  // The lock is held only for the Python side: the envelope is written and
  // read back on the runtime worker without it.
  const std::string envelope_json = batch.to_json_text();
  auto host = call_host(scrubber_.get(), envelope_json);
  if (!host) return common::make_unexpected(std::move(host).error());
  auto scrubbed = trace::BatchEnvelope::from_json_text(host->envelope_json);
  if (!scrubbed) return common::make_unexpected(ScrubError(ScrubError::Internal{scrubbed.error().to_string()}));

  // What ingest relies on to pair rows with their signed originals must come
  // back as it went.
  if (scrubbed->trace_schema_version != batch.trace_schema_version)
    return common::make_unexpected(
        ScrubError(ScrubError::External{"scrubber altered trace_schema_version — rejected"}));
  if (scrubbed->trace_level != batch.trace_level)
    return common::make_unexpected(ScrubError(ScrubError::External{"scrubber altered trace_level — rejected"}));
  if (scrubbed->events.size() != batch.events.size())
    return common::make_unexpected(ScrubError(ScrubError::External{"scrubber altered events[] count — rejected"}));
  batch = std::move(*scrubbed);
  return host->scrubbed_fields;
}

std::optional<std::string> PythonSubscriber::notify(std::string_view substrate, std::string_view event_json) {
  auto substrate_text = pyffi::to_python(substrate);
  auto event_text = pyffi::to_python(event_json);
  if (substrate_text && event_text) {
    auto result =
        pyffi::check(PyObject_CallFunctionObjArgs(callback_.get(), substrate_text->get(), event_text->get(), nullptr));
    if (result) return std::nullopt;
  }
  pyffi::PendingError raised = pyffi::take_pending_error();
  return raised.value ? pyffi::to_text(raised.value.get()) : std::string("(no exception set)");
}

}  // namespace daskor::ffi::python
