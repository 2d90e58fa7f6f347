#pragma once
// Declarative argument handling for functions, methods and constructors.
//
// Each callable declares its parameters once:
//
//   constexpr pyffi::Param kPutParams[] = {{"event_json"}, {"strict", "True"}};
//   constexpr pyffi::Signature kPut{"Engine", "put", kPutParams};
//
// The same declaration yields the text signature at the head of the docstring
// ("put($self, event_json, strict=True)\n--\n\n...", read by inspect.signature)
// and the binding of positional and keyword arguments to parameter slots, with
// the usual wording for missing, surplus, duplicate and unknown arguments.
// A parameter may be given by position or by keyword, except one marked
// keyword-only (shown after "*" in the text signature), which only a keyword
// reaches; parameters with a default follow the required ones, and
// keyword-only ones come last.
//
// Ownership: signatures and parameters are constants the callables declare with
// static storage, and Args points at its signature; the objects in its slots
// are borrowed from the call and stay valid only until the entry returns.
// Docstrings and interned texts are kept for the whole process. Thread-safety:
// binding and converting touch Python objects, so they run with the interpreter
// lock held (inside an entry), which serialises them.

#include <Python.h>

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "pyffi/convert.hpp"
#include "pyffi/ref.hpp"
#include "pyffi/result.hpp"

namespace pyffi {

struct Param {
  const char* name;
  // How the default reads in the text signature ("None", "True", "300",
  // "'0.0.0.0:4242'", "..."); null for a required parameter.
  const char* default_text = nullptr;
  bool keyword_only = false;

  constexpr bool required() const { return default_text == nullptr; }
};

struct Signature {
  const char* owner;  // class name for methods and constructors, "" for module functions
  const char* name;   // the callable's name; "__new__" for a constructor
  std::span<const Param> params;

  // "Owner.name()" or "name()", as the argument errors name the callable.
  std::string display_name() const;
  // "name($self, a, b=None)" (method) or "Name(a, b=None)" (class / function).
  std::string text_signature(std::string_view shown_name, bool with_self) const;
  std::size_t required_count() const;
  // How many parameters a position reaches (those before the first keyword-only one).
  std::size_t positional_count() const;
};

// Docstring with the text signature at its head; the text lives for the whole
// process (method tables and type slots keep pointers to it).
const char* docstring(const Signature& signature, std::string_view shown_name, bool with_self, std::string_view body);
// Keeps a text alive for the whole process and returns its C string.
const char* intern_text(std::string text);

// Arguments bound to parameter slots. Holds borrowed references that stay
// valid for the duration of the call that produced them.
class Args {
 public:
  static constexpr std::size_t kMaxParams = 32;

  explicit Args(const Signature& signature) : signature_(&signature) {}

  // The object given for parameter `index`, or null when it was omitted.
  PyObject* raw(std::size_t index) const { return slots_[index]; }
  bool given(std::size_t index) const { return slots_[index] != nullptr; }

  // A required parameter (binding already refused its absence).
  template <class T>
  PyResult<T> get(std::size_t index) const {
    if (!given(index)) return absent(index);
    return convert<T>(index, slots_[index]);
  }

  // The default applies only when the argument is omitted; an explicit None is
  // converted like any other value.
  template <class T>
  PyResult<T> get_or(std::size_t index, T fallback) const {
    if (!given(index)) return fallback;
    return convert<T>(index, slots_[index]);
  }

  // Omitted and None both read as absent.
  template <class T>
  PyResult<std::optional<T>> optional(std::size_t index) const {
    if (!given(index)) return PyResult<std::optional<T>>(tl::in_place, std::nullopt);
    return convert<std::optional<T>>(index, slots_[index]);
  }

  // The native value of an instance of `Class` (a pyffi::NativeClass) whose
  // class object is `type`, subclasses included; anything else is the usual
  // "argument '<name>': '<type>' object is not an instance of '<class>'".
  template <class Class>
  PyResult<typename Class::Value*> instance(std::size_t index, PyTypeObject* type) const {
    PyObject* object = slots_[index];
    if (object == nullptr) return absent(index);
    if (auto* value = Class::value_if(object, type)) return value;
    (void)wrong_instance(object, type);
    return argument_error(index);
  }

  // Converts every parameter, in order, into the given variables: the first
  // bad argument ends the conversion. A variable's current value is the
  // parameter's default (used when omitted); a std::optional variable reads
  // None and omission as absent.
  //
  //   std::string dsn; bool flag = true; std::optional<std::string> key;
  //   if (!args.into(dsn, flag, key)) return pyffi::error_set();
  template <class... Ts>
  PyResult<void> into(Ts&... targets) const {
    if (sizeof...(Ts) > signature_->params.size()) return more_targets_than_parameters();
    std::size_t index = 0;
    const bool converted = (take_into(index++, targets) && ...);
    if (!converted) return error_set();
    return {};
  }

  // Re-raises a TypeError raised while converting parameter `index` as
  // "argument '<name>': <message>"; other exceptions pass unchanged.
  tl::unexpected<ErrorSet> argument_error(std::size_t index) const;

 private:
  friend class Binder;

  template <class T>
  PyResult<T> convert(std::size_t index, PyObject* object) const {
    auto value = from_python<T>(object);
    if (!value) return argument_error(index);
    return value;
  }

  tl::unexpected<ErrorSet> more_targets_than_parameters() const;
  // An omitted parameter read as if it were required: a declaration error.
  tl::unexpected<ErrorSet> absent(std::size_t index) const;
  static tl::unexpected<ErrorSet> wrong_instance(PyObject* object, PyTypeObject* type);

  template <class T>
  bool take_into(std::size_t index, T& target) const {
    auto value = get_or<T>(index, std::move(target));
    if (!value) return false;
    target = std::move(*value);
    return true;
  }

  template <class T>
  bool take_into(std::size_t index, std::optional<T>& target) const {
    auto value = optional<T>(index);
    if (!value) return false;
    target = std::move(*value);
    return true;
  }

  const Signature* signature_;
  std::array<PyObject*, kMaxParams> slots_{};
};

// Binds a vectorcall-style call (METH_FASTCALL | METH_KEYWORDS).
PyResult<Args> bind_fastcall(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// Binds a tuple-and-dict call (constructors).
PyResult<Args> bind_tuple(const Signature& signature, PyObject* args, PyObject* kwargs);

}  // namespace pyffi
