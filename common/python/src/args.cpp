/*
 * Matches the arguments of a Python call to the parameters a Signature declares, and builds the
 * signature texts and the errors that go with it. Both bind functions drive one Binder in a fixed
 * order: positional values, then keywords, then the check for missing ones, stopping at the first
 * failure with the Python exception set. A value's slot index is its parameter's index, so the
 * order of the declaration decides where it lands. Slots take the pointers without adding
 * references, so the call's own arguments must outlive the bound result.
 */
#include "pyffi/args.hpp"

#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace pyffi {

std::string Signature::display_name() const {
  if (owner[0] == '\0') return fmt::format("{}()", name);
  return fmt::format("{}.{}()", owner, name);
}

// Counts the leading run of required parameters and stops at the first one with a default.
std::size_t Signature::required_count() const {
  std::size_t count = 0;
  while (count < params.size() && params[count].required()) ++count;
  return count;
}

// This is also the index of the first keyword-only parameter, so it bounds the slots that
// positional values may fill.
std::size_t Signature::positional_count() const {
  std::size_t count = 0;
  while (count < params.size() && !params[count].keyword_only) ++count;
  return count;
}

// The star goes in once, before the first keyword-only parameter: "f" with self, a required a and
// a keyword-only b defaulting to None gives "f($self, a, *, b=None)".
std::string Signature::text_signature(std::string_view shown_name, bool with_self) const {
  std::string out(shown_name);
  out += '(';
  bool first = true;
  if (with_self) {
    out += "$self";
    first = false;
  }
  bool starred = false;
  for (const Param& param : params) {
    if (!first) out += ", ";
    first = false;
    if (param.keyword_only && !starred) {
      out += "*, ";
      starred = true;
    }
    out += param.name;
    if (!param.required()) {
      out += '=';
      out += param.default_text;
    }
  }
  out += ')';
  return out;
}

// Each call stores another string, even for equal text, and none is removed, so the pointer stays
// good until static destruction. Moving a short string would invalidate its c_str(), as its
// characters lie inside the object.
const char* intern_text(std::string text) {
  // Node-based, so earlier strings never move.
  static std::mutex guard;
  static std::deque<std::string> texts;
  std::lock_guard lock(guard);
  return texts.emplace_back(std::move(text)).c_str();
}

// The "--" line followed by a blank one is how CPython tells a signature from the doc text; it
// looks for the object's own name at the start, so shown_name must match it.
const char* docstring(const Signature& signature, std::string_view shown_name, bool with_self, std::string_view body) {
  return intern_text(fmt::format("{}\n--\n\n{}", signature.text_signature(shown_name, with_self), body));
}

// Call with the conversion's exception pending. Subclasses of TypeError and other classes pass
// through unchanged.
tl::unexpected<ErrorSet> Args::argument_error(std::size_t index) const {
  // Only a TypeError (exactly that class) gains the parameter's name.
  if (PyErr_Occurred() != PyExc_TypeError) return error_set();
  // Taken out first, because to_text runs str(), which must not start with an exception pending.
  PendingError original = take_pending_error();
  std::string message = original.value ? to_text(original.value.get()) : std::string();
  return raise(PyExc_TypeError, fmt::format("argument '{}': {}", signature_->params[index].name, message));
}

tl::unexpected<ErrorSet> Args::more_targets_than_parameters() const {
  return raise(PyExc_SystemError,
               fmt::format("{} converts more values than it declares parameters", signature_->display_name()));
}

tl::unexpected<ErrorSet> Args::absent(std::size_t index) const {
  return raise(PyExc_SystemError, fmt::format("{} read parameter '{}', which was omitted and has no default",
                                              signature_->display_name(), signature_->params[index].name));
}

tl::unexpected<ErrorSet> Args::wrong_instance(PyObject* object, PyTypeObject* type) {
  PyObject* name = PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__name__");
  if (name == nullptr) return error_set();
  std::string expected = to_text(name);
  Py_DECREF(name);
  return wrong_type(object, expected);
}

namespace {

// One name gives 'a', two give 'a' and 'b', three give 'a', 'b', and 'c'.
std::string quoted_list(const std::vector<const char*>& names) {
  std::string out;
  const std::size_t count = names.size();
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) {
      if (count > 2) out += ',';
      out += (i == count - 1) ? " and " : " ";
    }
    out += fmt::format("'{}'", names[i]);
  }
  return out;
}

// A declaration error of ours, not the caller's.
tl::unexpected<ErrorSet> too_many_declared(const Signature& signature) {
  return raise(PyExc_SystemError,
               fmt::format("{} declares more than {} parameters", signature.display_name(), Args::kMaxParams));
}

// With one required parameter of two, three values give "takes from 1 to 2 positional arguments
// but 3 were given".
tl::unexpected<ErrorSet> too_many_positional(const Signature& signature, std::size_t given) {
  const std::size_t total = signature.positional_count();
  const std::size_t required = signature.required_count();
  const char* verb = given == 1 ? "was" : "were";
  if (required != total)
    return raise(PyExc_TypeError, fmt::format("{} takes from {} to {} positional arguments but {} {} given",
                                              signature.display_name(), required, total, given, verb));
  return raise(PyExc_TypeError, fmt::format("{} takes {} positional arguments but {} {} given",
                                            signature.display_name(), total, given, verb));
}

}  // namespace

// Keeps a reference to the signature, which must outlive it.
class Binder {
 public:
  explicit Binder(const Signature& signature) : signature_(signature), args_(signature) {}

  PyResult<void> positional(PyObject* const* values, std::size_t count) {
    // Keeps each slot index, here and in keyword(), below kMaxParams.
    if (signature_.params.size() > Args::kMaxParams) return too_many_declared(signature_);
    if (count > signature_.positional_count()) return too_many_positional(signature_, count);
    for (std::size_t i = 0; i < count; ++i) args_.slots_[i] = values[i];
    positional_count_ = count;
    return {};
  }

  PyResult<void> keyword(PyObject* name, PyObject* value) {
    Py_ssize_t size = 0;
    // Null has two causes: a name that is no string, with nothing pending yet, or a string that
    // UTF-8 cannot encode, whose error is passed on.
    const char* utf8 = PyUnicode_Check(name) ? PyUnicode_AsUTF8AndSize(name, &size) : nullptr;
    if (utf8 == nullptr) {
      if (PyErr_Occurred()) return error_set();
      return raise(PyExc_TypeError, fmt::format("{} keywords must be strings", signature_.display_name()));
    }
    // The explicit size keeps an embedded NUL from cutting the name short and matching another
    // parameter.
    const std::string_view key(utf8, static_cast<std::size_t>(size));
    for (std::size_t i = 0; i < signature_.params.size(); ++i) {
      if (key != signature_.params[i].name) continue;
      // A filled slot means the value already came by position or by an earlier keyword.
      if (args_.slots_[i] != nullptr)
        return raise(PyExc_TypeError,
                     fmt::format("{} got multiple values for argument '{}'", signature_.display_name(), key));
      args_.slots_[i] = value;
      return {};
    }
    return raise(PyExc_TypeError,
                 fmt::format("{} got an unexpected keyword argument '{}'", signature_.display_name(), key));
  }

  PyResult<Args> finish() {
    std::vector<const char*> missing;
    const std::size_t required = signature_.required_count();
    // Slots before positional_count_ are filled already. Omitted optional parameters keep a null
    // slot.
    for (std::size_t i = positional_count_; i < required; ++i)
      if (args_.slots_[i] == nullptr) missing.push_back(signature_.params[i].name);
    if (!missing.empty())
      return raise(PyExc_TypeError,
                   fmt::format("{} missing {} required positional argument{}: {}", signature_.display_name(),
                               missing.size(), missing.size() == 1 ? "" : "s", quoted_list(missing)));
    return args_;
  }

 private:
  const Signature& signature_;
  Args args_;
  std::size_t positional_count_ = 0;
};

PyResult<Args> bind_fastcall(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Binder binder(signature);
  const auto count = static_cast<std::size_t>(nargs);  // METH_FASTCALL passes a plain count
  if (!binder.positional(args, count)) return error_set();
  // Keyword values follow the positional ones in the same array: for f(1, 2, x=3), nargs is 2 and
  // x is args[2].
  if (kwnames != nullptr) {
    const Py_ssize_t keywords = PyTuple_Size(kwnames);
    for (Py_ssize_t i = 0; i < keywords; ++i)
      if (!binder.keyword(PyTuple_GetItem(kwnames, i), args[count + static_cast<std::size_t>(i)])) return error_set();
  }
  return binder.finish();
}

PyResult<Args> bind_tuple(const Signature& signature, PyObject* args, PyObject* kwargs) {
  Binder binder(signature);
  const Py_ssize_t count = args != nullptr ? PyTuple_Size(args) : 0;
  // Both checks come before the copy, since positional() would repeat them only after the
  // fixed-size array had been written.
  if (count > static_cast<Py_ssize_t>(signature.positional_count()))
    return too_many_positional(signature, static_cast<std::size_t>(count));
  if (signature.params.size() > Args::kMaxParams) return too_many_declared(signature);
  std::array<PyObject*, Args::kMaxParams> values{};
  for (Py_ssize_t i = 0; i < count; ++i) values[static_cast<std::size_t>(i)] = PyTuple_GetItem(args, i);
  if (!binder.positional(values.data(), static_cast<std::size_t>(count))) return error_set();
  if (kwargs != nullptr) {
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &position, &key, &value))
      if (!binder.keyword(key, value)) return error_set();
  }
  return binder.finish();
}

}  // namespace pyffi
