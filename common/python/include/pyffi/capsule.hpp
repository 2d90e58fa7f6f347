#pragma once
// Named, versioned capsules that hand native values between the modules of one
// process. The capsule's pointer is the address of the carried value; the
// record around it holds the name (as the interpreter checks it) and a version
// that the consumer compares before use. The destructor releases the value
// when the interpreter drops the capsule.
//
// Ownership: the capsule owns the record and the value it carries (moved in by
// make_capsule); open_capsule lends a pointer that is valid only while the
// capsule lives. Thread-safety: making and opening a capsule need the
// interpreter lock; the carried value is as thread-safe as its own type.

#include <Python.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "pyffi/ref.hpp"
#include "pyffi/result.hpp"

namespace pyffi {

namespace detail {
struct CapsuleHeader {
  std::uint32_t version;
  std::string name;
  void (*release)(void* record) noexcept;
  void* record;
};

template <class T>
struct CapsuleRecord {
  CapsuleHeader header;
  T value;
};

PyResult<Ref> new_capsule(void* pointer, CapsuleHeader* header);
// Checks the name (the interpreter's ValueError on a mismatch) and the version.
PyResult<void*> open_capsule(PyObject* capsule, const char* name, std::uint32_t version);
}  // namespace detail

template <class T>
PyResult<Ref> make_capsule(std::string_view name, std::uint32_t version, T value) {
  auto* record = new detail::CapsuleRecord<T>{
      detail::CapsuleHeader{version, std::string(name),
                            [](void* owner) noexcept { delete static_cast<detail::CapsuleRecord<T>*>(owner); },
                            nullptr},
      std::move(value)};
  record->header.record = record;
  return detail::new_capsule(&record->value, &record->header);
}

// The carried value of a capsule made by `make_capsule<T>` with this name and
// version. The capsule must stay alive while the pointer is used.
template <class T>
PyResult<T*> open_capsule(PyObject* capsule, const char* name, std::uint32_t version) {
  auto pointer = detail::open_capsule(capsule, name, version);
  if (!pointer) return error_set();
  return static_cast<T*>(*pointer);
}

}  // namespace pyffi
