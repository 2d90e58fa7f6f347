// Test-only module `_vistrel_testmod`: exposes the binding layer's conversions,
// argument binding, exception cells, lock release, waits on the runtime,
// capsules and fault containment so that pytest can pin their behaviour and
// messages.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/runtime.hpp"
#include "pyffi/pyffi.hpp"
#include "pyffi/wait.hpp"

namespace {

using pyffi::Args;
using pyffi::PyResult;
using pyffi::Ref;

// ---- conversions ------------------------------------------------------------

constexpr pyffi::Param kValueParam[] = {{"value"}};
using IntDict = std::map<std::string, std::int64_t>;

// One template serves all the take_ functions: parameter 0 goes from Python to T and back again,
// so one call shows both conversions, and an error from the first is passed on unchanged.
template <class T>
PyResult<Ref> echo(PyObject*, const Args& args) {
  auto value = args.get<T>(0);
  if (!value) return pyffi::error_set();
  return pyffi::to_python(*value);
}

// VISTREL_ECHO(take_str, std::string) makes the constant k_take_str and the function
// take_str_def(), which populate() calls for its table. The signature is a named constant because
// function_def takes it as a template argument.
#define VISTREL_ECHO(fn_name, type)                                  \
  constexpr pyffi::Signature k_##fn_name{"", #fn_name, kValueParam}; \
  PyMethodDef fn_name##_def() { return pyffi::function_def<k_##fn_name, echo<type>>("Round-trips one value."); }

// The preprocessor splits macro arguments at commas, also inside angle brackets, so a type such as
// the map has to come in through an alias like IntDict.
VISTREL_ECHO(take_str, std::string)
VISTREL_ECHO(take_bytes, pyffi::Bytes)
VISTREL_ECHO(take_bool, bool)
VISTREL_ECHO(take_float, double)
VISTREL_ECHO(take_i8, std::int8_t)
VISTREL_ECHO(take_u8, std::uint8_t)
VISTREL_ECHO(take_i32, std::int32_t)
VISTREL_ECHO(take_u32, std::uint32_t)
VISTREL_ECHO(take_i64, std::int64_t)
VISTREL_ECHO(take_u64, std::uint64_t)
VISTREL_ECHO(take_str_list, std::vector<std::string>)
VISTREL_ECHO(take_int_dict, IntDict)
VISTREL_ECHO(take_optional_str, std::optional<std::string>)
#undef VISTREL_ECHO

// Every C++ -> Python conversion in one dict.
constexpr pyffi::Signature kNativeValues{"", "native_values", {}};
// The text holds one character of two UTF-8 bytes, so it is 6 bytes long but 5 characters in
// Python. A hex escape runs on through any hex digits that follow it; the letter l ends it here.
PyResult<Ref> native_values(PyObject*, const Args&) {
  return pyffi::DictBuilder()
      .set("text", std::string("h\xc3\xa9llo"))
      .set("bytes", pyffi::Bytes{0, 1, 255})
      .set("int_min", std::numeric_limits<std::int64_t>::min())
      .set("uint_max", std::numeric_limits<std::uint64_t>::max())
      .set("float", 0.5)
      .set("flag", true)
      .set("list", std::vector<std::string>{"a", "b"})
      .set("map", std::map<std::string, std::int32_t>{{"x", 1}, {"y", -2}})
      .set("absent", std::optional<std::string>{})
      .set("present", std::optional<std::string>{"here"})
      .finish();
}

// ---- argument binding ---------------------------------------------------------

// probe(a, b, c=None, d=True): returns what each parameter received.
constexpr pyffi::Param kProbeParams[] = {{"a"}, {"b"}, {"c", "None"}, {"d", "True"}};
// The second field of a parameter is text, the default as written in Python. The value really used
// is the one the function body passes, so the two have to be changed together.
constexpr pyffi::Signature kProbe{"", "probe", kProbeParams};
// The numbers given to args are positions in kProbeParams; reordering that table means renumbering
// here.
PyResult<Ref> probe(PyObject*, const Args& args) {
  auto a = args.get<std::string>(0);
  // Testing after each read makes the first bad argument decide the exception, and no later
  // conversion runs while one is pending.
  if (!a) return pyffi::error_set();
  auto b = args.get<std::int64_t>(1);
  if (!b) return pyffi::error_set();
  auto c = args.optional<std::string>(2);
  // This asks whether the binding failed, not whether c has a value: *c is itself an optional, and
  // an empty one is a valid result that goes back as None.
  if (!c) return pyffi::error_set();
  auto d = args.get_or<bool>(3, true);
  if (!d) return pyffi::error_set();
  return pyffi::DictBuilder().set("a", *a).set("b", *b).set("c", *c).set("d", *d).finish();
}

// Three required parameters, for the listing of missing names.
constexpr pyffi::Param kTripleParams[] = {{"first"}, {"second"}, {"third"}};
constexpr pyffi::Signature kTriple{"", "triple", kTripleParams};
PyResult<Ref> triple(PyObject*, const Args& args) {
  std::vector<Ref> items;
  // The bound is the number of entries in kTripleParams; a fourth parameter would go unread until
  // it is raised.
  for (std::size_t i = 0; i < 3; ++i) {
    auto item = args.get<Ref>(i);
    if (!item) return pyffi::error_set();
    items.push_back(*item);
  }
  return pyffi::to_python(items);
}

// A function whose parameters all have defaults.
constexpr pyffi::Param kAllDefaultParams[] = {{"x", "1"}, {"y", "'two'"}};
constexpr pyffi::Signature kAllDefaults{"", "all_defaults", kAllDefaultParams};
PyResult<Ref> all_defaults(PyObject*, const Args& args) {
  // The 1 here and the "two" below repeat the defaults of the table. The table's text for y has
  // Python quotes inside it, the value has not.
  auto x = args.get_or<std::int64_t>(0, 1);
  if (!x) return pyffi::error_set();
  auto y = args.get_or<std::string>(1, "two");
  if (!y) return pyffi::error_set();
  return pyffi::DictBuilder().set("x", *x).set("y", *y).finish();
}

// A parameter after the "*": reached by keyword only.
constexpr pyffi::Param kKeywordTailParams[] = {{"x"}, {"y", "'two'", true}};
// The third field of y is what makes it keyword-only; x has no default and is required.
constexpr pyffi::Signature kKeywordTail{"", "keyword_tail", kKeywordTailParams};
PyResult<Ref> keyword_tail(PyObject*, const Args& args) {
  std::int64_t x = 0;
  std::string y = "two";
  // into() fills the variables in the order of the parameters. What they hold beforehand serves as
  // the default, so keyword_tail(5) leaves y at "two".
  if (!args.into(x, y)) return pyffi::error_set();
  return pyffi::DictBuilder().set("x", x).set("y", y).finish();
}

// Reads its defaulted parameter as if it were required: a declaration error
// that must surface as SystemError, not a crash.
constexpr pyffi::Param kMisreadParams[] = {{"x", "1"}};
// The signature declares a default for x, while the body reads x with get(), which is meant for
// required parameters. The mismatch is the point of this function, so it has to stay.
constexpr pyffi::Signature kMisread{"", "misread", kMisreadParams};
PyResult<Ref> misread(PyObject*, const Args& args) {
  auto x = args.get<std::int64_t>(0);
  if (!x) return pyffi::error_set();
  return pyffi::to_python(*x);
}

// A class with a constructor, a method and a static method.
struct Counter {
  std::string name;
  std::int64_t count = 0;
};
using CounterClass = pyffi::NativeClass<Counter>;

constexpr pyffi::Param kCounterParams[] = {{"name"}, {"start", "0"}};
constexpr pyffi::Signature kCounterNew{"Counter", "__new__", kCounterParams};
// Both arguments are bound before wrap() makes the instance, so a bad name or start leaves no
// half-made object behind.
PyResult<Ref> counter_new(PyTypeObject* type, const Args& args) {
  auto name = args.get<std::string>(0);
  if (!name) return pyffi::error_set();
  auto start = args.get_or<std::int64_t>(1, 0);
  if (!start) return pyffi::error_set();
  return CounterClass::wrap(type, Counter{*name, *start});
}

constexpr pyffi::Param kAddParams[] = {{"amount"}};
constexpr pyffi::Signature kCounterAdd{"Counter", "add", kAddParams};
PyResult<Ref> counter_add(PyObject* self, const Args& args) {
  // The amount is bound as 32 bits although the count has 64, so one outside that range fails here
  // and the count stays as it was.
  auto amount = args.get<std::int32_t>(0);
  if (!amount) return pyffi::error_set();
  // value() gives a reference into the Python object, so the sum stays with the instance: after
  // Counter("n", 5), add(3) returns 8 and a following add(-2) returns 6.
  Counter& counter = CounterClass::value(self);
  counter.count += *amount;
  return pyffi::to_python(counter.count);
}

constexpr pyffi::Signature kCounterKind{"Counter", "kind", {}};
// A static method has no instance, so the first argument goes unused.
PyResult<Ref> counter_kind(PyObject*, const Args&) { return pyffi::to_python("counter"); }

// The interpreter calls this slot directly, not through method_def, so it needs a guard of its
// own: building the string can throw, and an exception leaving a noexcept function ends the
// process. Counter("a", 3) shows as Counter(a, 3), the name without quotes.
PyObject* counter_repr(PyObject* self) noexcept {
  return pyffi::guard_entry([&]() -> PyResult<Ref> {
    const Counter& counter = CounterClass::value(self);
    return pyffi::to_python("Counter(" + counter.name + ", " + std::to_string(counter.count) + ")");
  });
}

pyffi::TypeCell counter_cell;
// populate() and count_of() both get the class here. They have to agree on one class object, or
// count_of would refuse the instances that Python code makes from the module's Counter; the cell
// keeps that object.
PyResult<PyTypeObject*> counter_type() {
  return counter_cell.get([] {
    // Static, because the class goes on pointing into this table after the lambda has returned.
    // The last entry marks its end for the interpreter.
    static PyMethodDef methods[] = {
        pyffi::method_def<kCounterAdd, counter_add>("Adds to the count and returns it."),
        pyffi::static_method_def<kCounterKind, counter_kind>("The kind of object."),
        pyffi::kEndOfMethods,
    };
    // No getset table is given, so name and count are not attributes in Python; they show only
    // through add(), repr() and count_of().
    return CounterClass::create_type(pyffi::ClassSpec{
        .qualified_name = "_vistrel_testmod.Counter",
        .doc = pyffi::docstring(kCounterNew, "Counter", false, "A named counter."),
        .constructor = pyffi::constructor<kCounterNew, counter_new>(),
        .methods = methods,
        .repr = &counter_repr,
    });
  });
}

// Reads the count of a Counter passed as an argument.
constexpr pyffi::Param kCountOfParams[] = {{"counter"}};
constexpr pyffi::Signature kCountOf{"", "count_of", kCountOfParams};
PyResult<Ref> count_of(PyObject*, const Args& args) {
  // The class comes first because the argument is checked against it: without that check the
  // memory of some other object would be read as a Counter.
  auto type = counter_type();
  if (!type) return pyffi::error_set();
  auto counter = args.instance<CounterClass>(0, *type);
  if (!counter) return pyffi::error_set();
  return pyffi::to_python((*counter)->count);
}

// A class that native code creates but Python cannot.
struct Sealed {};
pyffi::TypeCell sealed_cell;
// The spec names no constructor, so calling Sealed from Python ends in refuse_construction with a
// TypeError. make_sealed() does not go through the constructor: it wraps a native value directly.
PyResult<PyTypeObject*> sealed_type() {
  return sealed_cell.get([] {
    return pyffi::NativeClass<Sealed>::create_type(
        pyffi::ClassSpec{.qualified_name = "_vistrel_testmod.Sealed", .doc = "Made only natively."});
  });
}

constexpr pyffi::Signature kMakeSealed{"", "make_sealed", {}};
PyResult<Ref> make_sealed(PyObject*, const Args&) {
  auto type = sealed_type();
  if (!type) return pyffi::error_set();
  return pyffi::NativeClass<Sealed>::wrap(*type, Sealed{});
}

// ---- exceptions -------------------------------------------------------------

constinit pyffi::ExceptionCell base_error{"_vistrel_testmod.BaseError", &PyExc_Exception};
// The parent is given as a cell, not as a class, because no class exists yet when this is
// initialized. get() creates the parent's class before the child's.
constinit pyffi::ExceptionCell child_error{"_vistrel_testmod.ChildError", base_error};
// populate() leaves this cell out, so the class does not exist until raise_error("lazy", ...) or
// lazy_error_type() asks for it, and importing the module does not create it.
constinit pyffi::ExceptionCell lazy_error{"_vistrel_testmod.LazyError", base_error};

constexpr pyffi::Param kRaiseParams[] = {{"which"}, {"message"}};
constexpr pyffi::Signature kRaise{"", "raise_error", kRaiseParams};
PyResult<Ref> raise_error(PyObject*, const Args& args) {
  auto which = args.get<std::string>(0);
  if (!which) return pyffi::error_set();
  auto message = args.get<std::string>(1);
  if (!message) return pyffi::error_set();
  if (*which == "child") return child_error.raise(*message);
  if (*which == "lazy") return lazy_error.raise(*message);  // created on this first use
  // Any other name ends up here, a misspelt one included.
  return base_error.raise(*message);
}

// An operation error of the given kind ("invalid_input" or anything else for
// a failed operation), raised the way the engine's text operations raise it.
constexpr pyffi::Param kOperationErrorParams[] = {{"kind"}, {"text"}};
constexpr pyffi::Signature kRaiseOperationError{"", "raise_operation_error", kOperationErrorParams};
PyResult<Ref> raise_operation_error(PyObject*, const Args& args) {
  auto kind = args.get<std::string>(0);
  if (!kind) return pyffi::error_set();
  auto text = args.get<std::string>(1);
  if (!text) return pyffi::error_set();
  // The pyffi:: is needed: the plain name would find this function itself, which takes other
  // arguments.
  if (*kind == "invalid_input") return pyffi::raise_operation_error(common::OperationError::InvalidInput{*text});
  return pyffi::raise_operation_error(common::OperationError::Failed{*text});
}

// The lazily created class, fetched again: the same object every time.
constexpr pyffi::Signature kLazyErrorType{"", "lazy_error_type", {}};
PyResult<Ref> lazy_error_type(PyObject*, const Args&) {
  auto type = lazy_error.get();
  if (!type) return pyffi::error_set();
  // get() hands out the cell's pointer without adding a reference, so the result has to take its
  // own. Stealing it would use up the one the cell holds.
  return Ref::borrow(*type);
}

// ---- interpreter lock ---------------------------------------------------------

std::atomic<bool> flag{false};

constexpr pyffi::Signature kSetFlag{"", "set_flag", {}};
// The flag is shared by all the waiting functions and by FlagWatch, and each of those functions
// clears it at its start, so two waits at the same time would disturb each other. It is atomic
// because it is read by threads that do not hold the interpreter lock.
PyResult<Ref> set_flag(PyObject*, const Args&) {
  flag = true;
  return Ref::none();
}

// Waits with the lock released until another Python thread calls set_flag();
// returns whether it saw the flag before the time-out.
constexpr pyffi::Param kWaitParams[] = {{"timeout_ms"}};
constexpr pyffi::Signature kWaitForFlag{"", "wait_for_flag", kWaitParams};
PyResult<Ref> wait_for_flag(PyObject*, const Args& args) {
  auto timeout = args.get<std::uint32_t>(0);
  if (!timeout) return pyffi::error_set();
  // Cleared while the lock is still held: a set_flag() in another thread comes either before this
  // line and does not count, or after the release below and is seen.
  flag = false;
  // set_flag() needs the interpreter lock to run, so a wait that kept the lock would always last
  // until its time-out.
  bool seen = pyffi::without_gil([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(*timeout);
    while (std::chrono::steady_clock::now() < deadline) {
      if (flag) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // One last look, for a flag set during the final sleep. With a time-out of 0 the loop does not
    // run and this is the only look.
    return flag.load();
  });
  return pyffi::to_python(seen);
}

// Throws while the lock is released: the lock must be held again afterwards.
constexpr pyffi::Signature kThrowWithoutGil{"", "throw_without_gil", {}};
PyResult<Ref> throw_without_gil(PyObject*, const Args&) {
  // The exception passes through without_gil on its way to the entry guard. The guard sets a
  // Python exception, which needs the lock, so the lock has to be back by then.
  pyffi::without_gil([] { throw std::runtime_error("thrown with the lock released"); });
  return Ref::none();
}

// ---- waits on the runtime -------------------------------------------------------

std::shared_ptr<common::Runtime> small_runtime() {
  // One blocking thread is enough, because no function here starts more than one blocking job on
  // its runtime. Each call makes a new runtime, so tests do not share threads.
  return common::Runtime::create({.worker_threads = 2, .blocking_threads = 1});
}

// Calls `callback()` on a runtime worker, which takes the interpreter lock for
// it as a scrubber callback does, while the caller waits through wait_on.
// Returns the callback's int, or raises what it raised.
struct CallbackOutcome {
  // Empty when the callback raised; error then holds the exception.
  std::optional<long> value;
  pyffi::PendingError error;  // moved out under the worker's lock, restored under the caller's
};

constexpr pyffi::Param kCallbackParams[] = {{"callback"}};
constexpr pyffi::Signature kCallFromWorker{"", "call_from_worker", kCallbackParams};
PyResult<Ref> call_from_worker(PyObject*, const Args& args) {
  // This reference keeps the function alive while the worker uses the bare pointer. wait_on
  // returns the task's outcome, so the worker is done with the pointer before the reference is
  // dropped.
  auto callback = args.get<Ref>(0);
  if (!callback) return pyffi::error_set();
  // The function is a parameter and not a capture: a coroutine copies its parameters into its own
  // frame, while captures stay in the lambda object and are gone when that is.
  auto call = [](PyObject* fn) -> common::Task<CallbackOutcome> {
    // Declared first and so destroyed last: the references in outcome are dropped while the lock
    // is held. There is no co_await in this body, so the lock is released on the same thread that
    // took it.
    pyffi::GilGuard lock;
    CallbackOutcome outcome;
    PyObject* result = PyObject_CallNoArgs(fn);
    if (result == nullptr) {
      outcome.error = pyffi::take_pending_error();
    } else {
      outcome.value = PyLong_AsLong(result);
      Py_DECREF(result);
    }
    co_return outcome;
  };
  // The caller has to be without the lock during this wait. If it kept it, the worker could not
  // take it for the callback and both threads would wait forever.
  CallbackOutcome outcome = pyffi::wait_on(small_runtime(), call(callback->get()));
  if (!outcome.value) {
    // A pending exception belongs to one thread, so what the callback raised on the worker has to
    // be set again here before the error is returned.
    pyffi::restore_pending_error(std::move(outcome.error));
    return pyffi::error_set();
  }
  return pyffi::to_python(static_cast<std::int64_t>(*outcome.value));
}

// Waits through wait_on for a lane job that watches the flag that another
// Python thread sets; returns whether the job saw it before the time-out.
// A lane job that waits up to `limit_ms` for the flag; whether it saw it.
auto flag_job(std::uint32_t limit_ms) {
  // The limit is captured by value, since the job runs after flag_job has returned. The loop
  // touches no Python object, so the thread that runs it needs no interpreter lock.
  return [limit_ms] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (std::chrono::steady_clock::now() < deadline) {
      if (flag) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return flag.load();
  };
}

constexpr pyffi::Signature kWaitOnFlag{"", "wait_on_flag", kWaitParams};
PyResult<Ref> wait_on_flag(PyObject*, const Args& args) {
  auto timeout = args.get<std::uint32_t>(0);
  if (!timeout) return pyffi::error_set();
  flag = false;
  // Kept in a variable because the job has to be started on the same runtime that the wait is
  // given.
  auto runtime = small_runtime();
  const bool seen = pyffi::wait_on(runtime, runtime->run_blocking(flag_job(*timeout)));
  return pyffi::to_python(seen);
}

// A watch that is due at once and a millisecond after each look, and sets the
// flag at its third: a wait that never looked would wait out its time-out.
struct FlagWatch {
  // Set to the time of construction, which makes the first look due at once.
  std::chrono::steady_clock::time_point next = std::chrono::steady_clock::now();
  int looks = 0;
  bool looked_with_lock = false;
  std::chrono::steady_clock::time_point due() const { return next; }
  void look(std::chrono::steady_clock::time_point now) {
    // Stays true once any look has run with the lock held, so a single such look shows in the
    // result.
    looked_with_lock = looked_with_lock || pyffi::holds_interpreter_lock();
    // The third look and not the first, so the wait has to come back for more. The looks are due
    // at 0, 1 and 2 ms at the earliest, and the job then sees the flag at its next check, long
    // before a time-out of, say, 5000 ms.
    if (++looks == 3) flag = true;
    // Counted from this look and not from the last due time, so a late look moves the next one
    // back instead of causing several in a row.
    next = now + std::chrono::milliseconds(1);
  }
};

// wait_on_flag with a FlagWatch, from this thread (the lock held) or, with
// `native`, with the lock let go first as a native thread would wait:
// [seen, looks, looked_with_lock].
constexpr pyffi::Param kWatchedParams[] = {{"timeout_ms"}, {"native"}};
constexpr pyffi::Signature kWaitOnFlagWatched{"", "wait_on_flag_watched", kWatchedParams};
PyResult<Ref> wait_on_flag_watched(PyObject*, const Args& args) {
  std::uint32_t timeout = 0;
  bool native = false;
  if (!args.into(timeout, native)) return pyffi::error_set();
  flag = false;
  auto runtime = small_runtime();
  // Lives outside the lambda because its counters are read after the wait has ended.
  FlagWatch watch;
  auto wait = [&] { return pyffi::wait_on(runtime, runtime->run_blocking(flag_job(timeout)), watch); };
  // The lambda touches no Python object, so it can run with or without the lock. The two branches
  // bring wait_on both kinds of caller: one that holds the lock and one that does not.
  const bool seen = native ? pyffi::without_gil(wait) : wait();
  return pyffi::DictBuilder()
      .set("seen", seen)
      .set("looks", static_cast<std::int64_t>(watch.looks))
      .set("looked_with_lock", watch.looked_with_lock)
      .finish();
}

// A task that throws: the exception reaches the entry with the lock held again.
constexpr pyffi::Param kMessageParams[] = {{"message"}};
constexpr pyffi::Signature kWaitOnRaising{"", "wait_on_raising", kMessageParams};
PyResult<Ref> wait_on_raising(PyObject*, const Args& args) {
  auto message = args.get<std::string>(0);
  if (!message) return pyffi::error_set();
  // Catches what the wait throws and raises it as BaseError: the message "boom" arrives in Python
  // as "internal fault: boom".
  return pyffi::contain_faults(base_error, "internal fault", [&]() -> PyResult<Ref> {
    // The co_return after the throw is not reached, but it makes this lambda a coroutine. Without
    // it the exception would come straight out of the call to fail() instead of passing through
    // the task and wait_on.
    auto fail = [](std::string text) -> common::Task<int> {
      throw std::runtime_error(text);
      co_return 0;
    };
    pyffi::wait_on(small_runtime(), fail(*message));
    return Ref::none();
  });
}

// Blocks on the runtime directly, the lock still held: refused.
constexpr pyffi::Signature kBlockOnHoldingLock{"", "block_on_holding_lock", {}};
PyResult<Ref> block_on_holding_lock(PyObject*, const Args&) {
  auto nothing = []() -> common::Task<int> { co_return 1; };
  // Unlike wait_on, this call does not let go of the lock first. The runtime can tell because the
  // binding layer installs a probe that answers whether the current thread holds it.
  return pyffi::to_python(small_runtime()->block_on(nothing()));
}

// ---- capsules -----------------------------------------------------------------

std::atomic<int> live_payloads{0};

// Counts its living instances, so a test can see that a capsule releases its payload exactly once:
// a leak leaves the count too high, a double release too low.
struct Payload {
  std::string text;
  explicit Payload(std::string t) : text(std::move(t)) { ++live_payloads; }
  // A payload that was moved from is still destroyed later and counted down then, so a move has to
  // count up too. Moving a temporary into a capsule takes the count from 1 to 2, and the end of
  // the temporary brings it back to 1.
  Payload(Payload&& other) noexcept : text(std::move(other.text)) { ++live_payloads; }
  Payload(const Payload&) = delete;
  ~Payload() { --live_payloads; }
};

constexpr pyffi::Param kMakeCapsuleParams[] = {{"text"}, {"name"}, {"version", "1"}};
constexpr pyffi::Signature kMakeCapsule{"", "make_capsule", kMakeCapsuleParams};
PyResult<Ref> make_capsule(PyObject*, const Args& args) {
  auto text = args.get<std::string>(0);
  if (!text) return pyffi::error_set();
  auto name = args.get<std::string>(1);
  if (!name) return pyffi::error_set();
  auto version = args.get_or<std::uint32_t>(2, 1);
  if (!version) return pyffi::error_set();
  // The arguments are all bound before the payload is made, so a bad name or version leaves the
  // count unchanged.
  return pyffi::make_capsule(*name, *version, Payload(*text));
}

constexpr pyffi::Param kReadCapsuleParams[] = {{"capsule"}, {"name"}, {"version", "1"}};
constexpr pyffi::Signature kReadCapsule{"", "read_capsule", kReadCapsuleParams};
PyResult<Ref> read_capsule(PyObject*, const Args& args) {
  auto name = args.get<std::string>(1);
  if (!name) return pyffi::error_set();
  auto version = args.get_or<std::uint32_t>(2, 1);
  if (!version) return pyffi::error_set();
  // The object is passed on unconverted, because opening it does the checking: an object that is
  // no capsule, or a capsule with another name, fails on the name lookup, and one with another
  // version raises ValueError.
  auto payload = pyffi::open_capsule<Payload>(args.raw(0), name->c_str(), *version);
  if (!payload) return pyffi::error_set();
  // The text is copied into a new str, so the result does not depend on the capsule staying alive.
  return pyffi::to_python((*payload)->text);
}

constexpr pyffi::Signature kLivePayloads{"", "live_payloads", {}};
PyResult<Ref> live_payload_count(PyObject*, const Args&) { return pyffi::to_python(live_payloads.load()); }

// ---- faults -------------------------------------------------------------------

[[noreturn]] void throw_fault(const std::string& kind) {
  // An int has no what(), so handlers for std::exception do not match it and only a catch-all
  // does. The text for such a fault has to come from the handler.
  if (kind == "opaque") throw 42;
  throw std::logic_error("broken invariant: " + kind);
}

// Contained: raises BaseError with "internal fault: <text>".
constexpr pyffi::Param kFaultParams[] = {{"kind"}};
constexpr pyffi::Signature kContained{"", "contained_fault", kFaultParams};
PyResult<Ref> contained_fault(PyObject*, const Args& args) {
  auto kind = args.get<std::string>(0);
  if (!kind) return pyffi::error_set();
  return pyffi::contain_faults(base_error, "internal fault", [&]() -> PyResult<Ref> {
    // The way without a fault goes through the same wrapper, to show that it hands an ordinary
    // result through unchanged.
    if (*kind == "none") return pyffi::to_python("no fault");
    // No return is needed after this call because throw_fault is declared noreturn.
    throw_fault(*kind);
  });
}

// Uncontained: the entry guard turns it into the internal-fault exception.
constexpr pyffi::Signature kEntryFault{"", "entry_fault", kFaultParams};
PyResult<Ref> entry_fault(PyObject*, const Args& args) {
  auto kind = args.get<std::string>(0);
  if (!kind) return pyffi::error_set();
  // Every kind throws here, "none" included: that one gives "broken invariant: none".
  throw_fault(*kind);
}

// ---- module -------------------------------------------------------------------

pyffi::PyResult<void> populate(pyffi::Module& module) {
  // Static, because each function object keeps a pointer to its entry for as long as it lives.
  // There is no end marker, since the loop below walks the array itself and the interpreter does
  // not.
  static PyMethodDef functions[] = {
      take_str_def(),
      take_bytes_def(),
      take_bool_def(),
      take_float_def(),
      take_i8_def(),
      take_u8_def(),
      take_i32_def(),
      take_u32_def(),
      take_i64_def(),
      take_u64_def(),
      take_str_list_def(),
      take_int_dict_def(),
      take_optional_str_def(),
      pyffi::function_def<kNativeValues, native_values>("Every native conversion."),
      pyffi::function_def<kProbe, probe>("Reports what each parameter received."),
      pyffi::function_def<kAllDefaults, all_defaults>("Only defaulted parameters."),
      pyffi::function_def<kKeywordTail, keyword_tail>("A keyword-only parameter."),
      pyffi::function_def<kTriple, triple>("Three required parameters."),
      pyffi::function_def<kMisread, misread>("Reads an omitted parameter."),
      pyffi::function_def<kMakeSealed, make_sealed>("A natively made instance."),
      pyffi::function_def<kCountOf, count_of>("The count of a Counter argument."),
      pyffi::function_def<kRaise, raise_error>("Raises one of the module's exceptions."),
      pyffi::function_def<kRaiseOperationError, raise_operation_error>("Raises an operation error."),
      pyffi::function_def<kLazyErrorType, lazy_error_type>("The lazily created class."),
      pyffi::function_def<kSetFlag, set_flag>("Sets the flag."),
      pyffi::function_def<kWaitForFlag, wait_for_flag>("Waits for the flag without the lock."),
      pyffi::function_def<kThrowWithoutGil, throw_without_gil>("Throws without the lock."),
      pyffi::function_def<kCallFromWorker, call_from_worker>("Calls back from a runtime worker."),
      pyffi::function_def<kWaitOnFlag, wait_on_flag>("Waits on the runtime for the flag."),
      pyffi::function_def<kWaitOnFlagWatched, wait_on_flag_watched>("Waits for the flag its watch sets."),
      pyffi::function_def<kWaitOnRaising, wait_on_raising>("Waits on a task that throws."),
      pyffi::function_def<kBlockOnHoldingLock, block_on_holding_lock>("Blocks with the lock held."),
      pyffi::function_def<kMakeCapsule, make_capsule>("Wraps a text in a capsule."),
      pyffi::function_def<kReadCapsule, read_capsule>("Reads a capsule's text."),
      pyffi::function_def<kLivePayloads, live_payload_count>("Capsule payloads alive."),
      pyffi::function_def<kContained, contained_fault>("Contained fault."),
      pyffi::function_def<kEntryFault, entry_fault>("Uncontained fault."),
  };
  // The first failure stops the import, with its exception left pending for the caller.
  for (PyMethodDef& def : functions)
    if (!module.add_function(&def)) return pyffi::error_set();
  for (auto type : {counter_type(), sealed_type()}) {
    if (!type || !module.add_type(*type)) return pyffi::error_set();
  }
  for (const pyffi::ExceptionCell* cell : {&base_error, &child_error}) {
    auto type = cell->get();
    // An exception class is a type object, so the cast is valid. PyModule_AddType takes the
    // attribute's name from the last part of the class name: "_vistrel_testmod.BaseError" becomes
    // BaseError.
    if (!type || !module.add_type(reinterpret_cast<PyTypeObject*>(*type))) return pyffi::error_set();
  }
  return {};
}

// Runs when the interpreter executes the module, after it has created the module object from the
// definition below.
int exec_testmod(PyObject* module) { return pyffi::exec_module(module, populate); }

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_testmod)},
    {0, nullptr},
};

// The interpreter keeps using the definition and its slots after the import function has returned,
// so both have static storage.
PyModuleDef definition = pyffi::module_def("_vistrel_testmod", "Test-only module of the binding layer.", slots);

}  // namespace

// Returns only the prepared definition; the classes and functions are added later, when the import
// machinery runs the exec slot.
PyMODINIT_FUNC PyInit__vistrel_testmod() { return PyModuleDef_Init(&definition); }
