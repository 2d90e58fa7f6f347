#pragma once
// Python objects held by native parts of the engine (a host scrubber, change
// feed callbacks), which may let go of them on any thread: the reference is
// dropped under the interpreter lock, taken for the purpose when the thread
// lacks it, and left alone once the interpreter is exiting.

#include <Python.h>

#include <optional>
#include <string>
#include <string_view>

#include "daskor/engine/registries.hpp"
#include "daskor/scrub/scrubber.hpp"
#include "pyffi/pyffi.hpp"

namespace daskor::ffi::python {

// Owns one reference; copying is not offered.
class HeldObject {
 public:
  explicit HeldObject(pyffi::Ref object) : object_(std::move(object)) {}
  HeldObject(const HeldObject&) = delete;
  HeldObject& operator=(const HeldObject&) = delete;
  ~HeldObject();

  PyObject* get() const noexcept { return object_.get(); }

 private:
  pyffi::Ref object_;
};

// The scrubber the host gave Engine(...): called as scrubber(envelope_dict)
// and expected to return (scrubbed_envelope, fields_scrubbed). A batch at the
// generic level needs no scrubbing and never reaches Python. Called on a
// runtime worker, it takes the interpreter lock only around the Python calls;
// anything the host raises or returns amiss becomes the batch's scrub error
// and leaves the batch as it was.
class HostScrubber final : public scrub::Scrubber {
 public:
  explicit HostScrubber(pyffi::Ref scrubber) : scrubber_(std::move(scrubber)) {}
  common::Result<std::uint64_t, ScrubError> scrub(trace::BatchEnvelope& batch) const override;

 private:
  HeldObject scrubber_;
};

// A change-feed subscriber that calls a Python callable as
// callback(substrate, event_json). It runs on the publisher's thread, which
// holds the interpreter lock (publish_change never releases it). A raised
// exception is cleared and its text returned for the feed's log.
class PythonSubscriber final : public engine::ChangeSubscriber {
 public:
  explicit PythonSubscriber(pyffi::Ref callback) : callback_(std::move(callback)) {}
  std::optional<std::string> notify(std::string_view substrate, std::string_view event_json) override;

 private:
  HeldObject callback_;
};

}  // namespace daskor::ffi::python
