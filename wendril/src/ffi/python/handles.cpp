// The handle classes of the `wendril` module: DurableHandle, the inline-text
// SubscriptionHandle and the two asynchronous event iterators.

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "binding.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "wendril/host/feeds.hpp"
#include "wendril/model/message_type.hpp"
#include "wendril/runtime/wendril.hpp"

namespace wendril::ffi::python {

namespace {

// Gives Python four kinds of objects over the host's queue and feeds: a durable message's
// acknowledgement, inline texts delivered to a callback, and two asynchronous iterators.
// Acknowledgement calls block the calling thread through the shared wait() helper. Inline texts go
// from a feed through a drainer thread into the callback, and ending a subscription closes the
// feed before it waits for that thread. An iterator step creates an asyncio future, leaves a
// callback with the feed, and has the outcome set on the event loop's own thread. Handles remember
// the process that made them, because a forked child has none of the threads they depend on.
constexpr std::string_view kLog = "wendril::ffi::python";

// ---- DurableHandle ----------------------------------------------------------------

using DurableClass = pyffi::NativeClass<PyDurableHandle>;
pyffi::TypeCell durable_cell;

// Reads a string stored in the handle and so, like body_sha256, needs neither the runtime nor a
// process check: both still answer in a forked child.
pyffi::PyResult<pyffi::Ref> durable_queue_id(PyObject* self) {
  return pyffi::to_python(DurableClass::value(self).queue_id);
}

constexpr pyffi::Signature kBodySha{"DurableHandle", "body_sha256", {}};
pyffi::PyResult<pyffi::Ref> durable_body_sha256(PyObject* self, const pyffi::Args&) {
  return pyffi::to_python(DurableClass::value(self).body_sha256);
}

// A look at the row only reads: the engine's close cancels it at once.
constexpr WaitEnds kReadsTheRow{.at_shutdown = common::AtShutdown::cancel};

// Two layers of failure come back. The outer one is the wait itself (Ctrl-C, a closed engine),
// whose Python error is already pending; the inner one is the lookup's own error, which still has
// to be turned into a Python exception. Only past both is there a bool.
pyffi::PyResult<bool> poll_acknowledged(const PyDurableHandle& h) {
  auto acked = wait("is_acknowledged", h.runtime, host::is_acknowledged(h.queue, h.queue_id),
                    std::chrono::milliseconds(0), kReadsTheRow);
  if (!acked) return pyffi::error_set();
  if (!*acked) return pyffi::raise_operation_error(acked->error());
  return **acked;
}

constexpr pyffi::Signature kIsAcked{"DurableHandle", "is_acknowledged", {}};
pyffi::PyResult<pyffi::Ref> durable_is_acknowledged(PyObject* self, const pyffi::Args&) {
  const auto& h = DurableClass::value(self);
  // Comes before any use of the runtime: after a fork the child holds a copy of the handle but
  // none of the runtime's threads, so a wait there would have nobody to finish it.
  if (auto same = check_same_process(h.pid); !same) return pyffi::error_set();
  auto acked = poll_acknowledged(h);
  if (!acked) return pyffi::error_set();
  return pyffi::to_python(*acked);
}

constexpr pyffi::Param kAwaitParams[] = {{"timeout_ms"}};
constexpr pyffi::Signature kAwaitAck{"DurableHandle", "await_ack", kAwaitParams};
pyffi::PyResult<pyffi::Ref> durable_await_ack(PyObject* self, const pyffi::Args& args) {
  std::uint64_t timeout_ms = 0;
  if (!args.into(timeout_ms)) return pyffi::error_set();
  const auto& h = DurableClass::value(self);
  if (auto same = check_same_process(h.pid); !same) return pyffi::error_set();
  // The unsigned argument is capped before it becomes a signed duration. With a 64-bit count,
  // 18446744073709551615 converted directly would be -1 ms, a limit already past; capped, it
  // becomes 4611686018427387903 ms. An ordinary 5000 goes through unchanged.
  const auto limit = std::chrono::milliseconds(
      std::min<std::uint64_t>(timeout_ms, static_cast<std::uint64_t>(std::chrono::milliseconds::max().count() / 2)));
  // One wait, which looks at the row as it goes (host::await_acknowledged_for)
  // and needs no warning within the bound it was given.
  auto acked =
      wait(kAwaitAck.name, h.runtime, host::await_acknowledged_for(h.queue, h.queue_id, limit), limit, kReadsTheRow);
  if (!acked) return pyffi::error_set();
  // An error inside the finished task, such as a refusal by the peer, is raised here. Running out
  // of time without one is no error and returns False below.
  if (!*acked) return pyffi::raise_operation_error(acked->error());
  return pyffi::to_python(**acked);
}

// ---- SubscriptionHandle (inline texts) ---------------------------------------------

// What a subscription handle and its drainer thread share.
struct InlineSubscription {
  // Taken where the struct is constructed, which is the process that also starts the drainer.
  // tear_down compares it with the current process to recognise a forked child.
  pid_t pid = ::getpid();
  std::weak_ptr<host::Host> host;  // a closed (or gone) one takes no texts any more
  // The drainer's closure holds its own reference to the feed and none to this struct, so a
  // drainer that was let go can outlive the handle without touching freed memory.
  std::shared_ptr<host::InlineTextFeed> feed;
  // Guards `drainer` alone, so that of several concurrent teardowns one gets the thread.
  std::mutex mutex;
  std::optional<std::thread> drainer;  // until the first teardown takes it
};

// Owns the subscription for as long as the Python object lives. A moved-from value has a null
// `shared`, which the destructor must allow for, since wrapping a new handle moves it.
struct PySubscription {
  std::shared_ptr<InlineSubscription> shared;
  explicit PySubscription(std::shared_ptr<InlineSubscription> s) : shared(std::move(s)) {}
  PySubscription(PySubscription&&) noexcept = default;
  PySubscription& operator=(PySubscription&&) noexcept = default;
  ~PySubscription();
};
using SubscriptionClass = pyffi::NativeClass<PySubscription>;
pyffi::TypeCell subscription_cell;

// One callback per text, in arrival order, with the lock taken for the call.
// A durable text counts as handled once its callback returned; one whose
// callback raised is not, and its sender sends it again.
void drain(std::shared_ptr<host::InlineTextFeed> feed, PyObject* callback) {
  // Ends when the feed yields no further text, which is why tear_down closes the feed before it
  // joins. The interpreter lock is not held while waiting here, so other Python threads keep
  // running.
  while (auto text = feed->next()) {
    bool handled = true;
    PyGILState_STATE gil = PyGILState_Ensure();
    {
      // The inner scope makes the C++ objects that hold Python references, such as the pending
      // error, go away before PyGILState_Release; destroying them afterwards would touch reference
      // counts without the lock.
      pyffi::detail::LockHeld held;
      PyObject* sender = PyUnicode_FromStringAndSize(text->sender_key_id.data(),
                                                     static_cast<Py_ssize_t>(text->sender_key_id.size()));
      // Bytes that are not valid UTF-8 become U+FFFD instead of raising, so a malformed body still
      // reaches the callback. The sender's id is converted strictly, and a failure there means the
      // callback is not called.
      PyObject* body = PyUnicode_DecodeUTF8(text->text.data(), static_cast<Py_ssize_t>(text->text.size()), "replace");
      PyObject* result = nullptr;
      if (sender && body) result = PyObject_CallFunctionObjArgs(callback, sender, body, nullptr);
      Py_XDECREF(sender);
      Py_XDECREF(body);
      // Covers a callback that raised as well as arguments that could not be built. Taking the
      // error clears it, so the next text starts without a pending exception, and one bad text
      // does not end the subscription.
      if (result == nullptr) {
        handled = false;
        auto error = pyffi::take_pending_error();
        const std::string message = error.value ? pyffi::to_text(error.value.get()) : std::string();
        VLOG_WARN(kLog, {{"sender_key_id", text->sender_key_id}, {"error", message}},
                  "inline-text callback raised; continuing");
      }
      Py_XDECREF(result);
    }
    PyGILState_Release(gil);
    // Without the interpreter lock: a durable text is recorded before the next.
    host::InlineTextFeed::settle(*text, handled);
  }
  // Gives back the reference that new_inline_text_subscription released to this thread. Dropping
  // it may run Python destructors, so the lock is needed again.
  PyGILState_STATE gil = PyGILState_Ensure();
  Py_DECREF(callback);
  PyGILState_Release(gil);
}

// Set once by the module's exit hook and read by handle destructors. It silences their warning but
// does not skip the teardown.
std::atomic<bool> interpreter_exiting{false};

// Unsubscribes and waits for the drainer, which then has run every callback
// of texts queued before; from inside a callback it cannot wait for itself,
// so the drainer is let go and ends after that callback. True when this
// ended a subscription that was still taking texts.
bool tear_down(InlineSubscription& s) {
  if (s.pid != ::getpid()) {
    // A forked child: the drainer and the transport's threads are not here,
    // and their locks may have been held at the fork. Nothing is touched.
    if (s.drainer) new std::thread(std::move(*s.drainer));
    s.drainer.reset();
    return false;
  }
  // Must precede the join: the drainer leaves its loop once the feed is closed and the queued
  // texts are used up. The result is false when the feed had been closed before, which keeps a
  // handle that was unsubscribed explicitly from warning when it is collected.
  const bool ended = s.feed->close();
  std::optional<std::thread> drainer;
  {
    // The swap passes the thread to one caller, so it is joined or detached once. A second
    // teardown, such as __exit__ after unsubscribe, finds none and returns without waiting.
    std::lock_guard lock(s.mutex);
    drainer.swap(s.drainer);
  }
  if (!drainer) return ended;
  // A callback that calls unsubscribe runs on the drainer itself, where join would fail as a
  // deadlock. The detached thread keeps its own feed and callback references until drain returns.
  if (drainer->get_id() == std::this_thread::get_id()) {
    drainer->detach();
    return ended;
  }
  // The drainer needs the interpreter lock for the callbacks still queued, so joining while
  // holding it would deadlock. A thread that does not hold the lock has nothing to release and
  // joins directly.
  if (pyffi::holds_interpreter_lock()) {
    pyffi::AllowThreads released;
    drainer->join();
  } else {
    drainer->join();
  }
  return ended;
}

// The last reference to a handle went while its subscription was still
// taking texts: a program that dropped the handle by mistake (called
// register_inline_text_handler without keeping what it returned) would
// otherwise see every later text refused for want of a handler, unexplained.
// Said once, as the interpreter warns of a file collected unclosed; not for
// the handles the interpreter's own exit collects, nor those of a transport
// closed already.
PySubscription::~PySubscription() {
  // The order of the tests matters: tear_down runs even while the interpreter exits, because the
  // drainer has to be ended in any case, and the tests after it decide only whether to warn.
  if (!shared || !tear_down(*shared) || interpreter_exiting.load()) return;
  const auto owner = shared->host.lock();
  if (!owner || owner->closed()) return;
  VLOG_WARN(kLog, {{"subscriber_id", shared->feed->id()}, {"texts_taken", shared->feed->taken()}},
            "inline-text subscription ended because its handle was collected; keep the handle "
            "register_inline_text_handler returns (or use it in a with block) for as long as texts should come");
}

pyffi::PyResult<pyffi::Ref> subscription_id(PyObject* self) {
  return pyffi::to_python(SubscriptionClass::value(self).shared->feed->id());
}
pyffi::PyResult<pyffi::Ref> subscription_dropped(PyObject* self) {
  return pyffi::to_python(SubscriptionClass::value(self).shared->feed->dropped());
}

constexpr pyffi::Signature kUnsubscribe{"SubscriptionHandle", "unsubscribe", {}};
// May be called repeatedly, since tear_down finds the feed closed and no thread left. The outcome
// is dropped: ending a subscription twice is no error for the program.
pyffi::PyResult<pyffi::Ref> subscription_unsubscribe(PyObject* self, const pyffi::Args&) {
  tear_down(*SubscriptionClass::value(self).shared);
  return pyffi::Ref::none();
}

constexpr pyffi::Signature kEnter{"SubscriptionHandle", "__enter__", {}};
pyffi::PyResult<pyffi::Ref> subscription_enter(PyObject* self, const pyffi::Args&) { return pyffi::Ref::borrow(self); }

constexpr pyffi::Param kExitParams[] = {{"_exc_type"}, {"_exc_value"}, {"_traceback"}};
constexpr pyffi::Signature kExit{"SubscriptionHandle", "__exit__", kExitParams};
// False tells Python not to suppress an exception raised in the with block. The three exception
// arguments are accepted because the protocol passes them, and are not read.
pyffi::PyResult<pyffi::Ref> subscription_exit(PyObject* self, const pyffi::Args&) {
  tear_down(*SubscriptionClass::value(self).shared);
  return pyffi::to_python(false);
}

// ---- asynchronous event iterators ---------------------------------------------------

struct PyEventSubscription {
  // Shared by both iterator kinds: the feed yields either a network event or a verified feed item,
  // and finish_step picks the dict by what it finds.
  std::shared_ptr<host::EventFeed> feed;
  pid_t pid = 0;
};
using EventClass = pyffi::NativeClass<PyEventSubscription>;
pyffi::TypeCell network_cell;
pyffi::TypeCell feed_cell;

// Keeps an absent value apart from an empty one: no value gives None, a present vector of length 0
// gives an empty bytes object.
pyffi::PyResult<pyffi::Ref> bytes_or_none(const std::optional<std::vector<std::uint8_t>>& bytes) {
  if (!bytes) return pyffi::Ref::none();
  return pyffi::to_python(*bytes);
}

pyffi::PyResult<pyffi::Ref> event_dict(const runtime::NetworkEvent& e) {
  auto identity = bytes_or_none(e.identity_hash);
  auto app = bytes_or_none(e.app_data);
  auto link = bytes_or_none(e.link_id);
  auto destination = bytes_or_none(e.destination_hash);
  // The byte fields are converted before the dict is begun, so a failed conversion returns its
  // pending error and the builder never dereferences an empty result.
  if (!identity || !app || !link || !destination) return pyffi::error_set();
  return pyffi::DictBuilder()
      .set("at", host::event_time_text(e.at))
      .set("kind", std::string(runtime::kind_name(e.kind)))
      .set("severity", std::string(runtime::severity_name(e.severity)))
      .set("message", e.message)
      .set("peer_key_id", e.peer_key_id)
      .set("transport_id", e.transport_id)
      .set("aspect", e.aspect)
      .set("identity_hash", *identity)
      .set("app_data", *app)
      .set("rssi_dbm", e.rssi_dbm)
      .set("snr_db", e.snr_db)
      .set("link_id", *link)
      .set("destination_hash", *destination)
      .set("hops", e.hops)
      .set("resource_kind", e.resource_kind)
      .set("measurement", e.measurement)
      .set("unit", e.unit)
      .set("lagged_count", e.lagged_count)
      .finish();
}

// Carries routing facts and not the body. The digest is cut as well: a length of 8 is passed, so
// the entry is a prefix to compare with and not the full digest.
pyffi::PyResult<pyffi::Ref> feed_dict(const runtime::VerifiedFeedItem& item) {
  return pyffi::DictBuilder()
      .set("message_type", std::string(model::wire_name(item.message_type)))
      .set("signing_key_id", item.signing_key_id)
      .set("destination_key_id", item.destination_key_id)
      .set("body_sha256_prefix", host::hex_text(item.body_sha256.data(), 8))
      .set("transport_id", item.transport_id)
      .set("received_at_ms", host::unix_millis(item.received_at))
      .finish();
}

// Sets a future's outcome unless it was cancelled meanwhile; runs on the
// event loop's thread (call_soon_threadsafe).
PyObject* complete_future(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
  return pyffi::guard_entry([&]() -> pyffi::PyResult<pyffi::Ref> {
    // The arguments are the future, whether the step failed, and the value or exception. They come
    // from finish_step through call_soon_threadsafe.
    if (nargs != 3) return pyffi::raise(PyExc_TypeError, "complete_future takes 3 arguments");
    PyObject* future = args[0];
    auto done = pyffi::check(PyObject_CallMethod(future, "done", nullptr));
    if (!done) return pyffi::error_set();
    // Setting the outcome of a finished future raises InvalidStateError. The check and the set
    // below both run on the loop's thread, the one that asyncio futures belong to, so no
    // cancellation from the loop can come between them.
    if (PyObject_IsTrue(done->get())) return pyffi::Ref::none();
    const char* method = PyObject_IsTrue(args[1]) ? "set_exception" : "set_result";
    auto set = pyffi::check(PyObject_CallMethod(future, method, "O", args[2]));
    if (!set) return pyffi::error_set();
    return pyffi::Ref::none();
  });
}
// Needs static storage: the function object that completer() makes keeps a pointer to this
// definition. The detour through void (*)() is for the cast alone; METH_FASTCALL makes Python call
// it with the argument array and count it really takes.
PyMethodDef complete_future_def{"_complete_future", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&complete_future)),
                                METH_FASTCALL, nullptr};

// Hands a step's outcome to the waiting future on its loop's thread. Holds
// its references by hand: the step may be dropped unrun at shutdown, on a
// thread without the lock, where they are leaked rather than touched.
struct PendingStep {
  PyObject* loop;
  PyObject* future;
  bool feed;
  // Borrowed, unlike `loop` and `future`: completer() keeps one reference in a static for the life
  // of the process, so finish_step does not give this one back.
  PyObject* completer;
};

// Called by the feed with the next item, or with nothing once the feed has ended. It consumes the
// two references in `step`, so it must run at most once for a step.
void finish_step(const PendingStep& step, std::optional<host::EventFeed::Item> item) {
  PyGILState_STATE gil = PyGILState_Ensure();
  {
    pyffi::detail::LockHeld held;
    pyffi::PyResult<pyffi::Ref> value = pyffi::Ref();
    bool failed = false;
    if (!item) {
      // An ended feed becomes a StopAsyncIteration set on the future as its exception, which ends
      // the program's `async for` normally.
      value = pyffi::check(PyObject_CallNoArgs(PyExc_StopAsyncIteration));
      failed = true;
    } else if (auto* event = std::get_if<runtime::NetworkEvent>(&*item)) {
      value = event_dict(*event);
    } else {
      value = feed_dict(std::get<runtime::VerifiedFeedItem>(*item));
    }
    // A dict that could not be built is delivered to the awaiting code as the exception itself.
    // Returning quietly would leave the future pending and the program waiting forever.
    if (!value) {
      auto error = pyffi::take_pending_error();
      value = error.value ? error.value : pyffi::Ref::none();
      failed = true;
    }
    // asyncio futures are not thread-safe, so the outcome is queued to the loop instead of being
    // set here. For a normal event the loop later runs the completer with the future, False and
    // the dict.
    PyObject* r = PyObject_CallMethod(step.loop, "call_soon_threadsafe", "OOOO", step.completer, step.future,
                                      failed ? Py_True : Py_False, value->get());
    if (r == nullptr) PyErr_Clear();  // the loop has closed: nobody waits
    Py_XDECREF(r);
    Py_DECREF(step.loop);
    Py_DECREF(step.future);
  }
  PyGILState_Release(gil);
}

// Creates the function on first use and keeps it. The unguarded static relies on callers holding
// the interpreter lock, as event_anext_impl does.
pyffi::PyResult<pyffi::Ref> completer() {
  static PyObject* function = nullptr;
  if (function == nullptr) {
    function = PyCFunction_New(&complete_future_def, nullptr);
    if (function == nullptr) return pyffi::error_set();
  }
  return pyffi::Ref::borrow(function);
}


// Returns an asyncio future at once and does not block the loop. It must be called from a running
// loop, since get_running_loop raises RuntimeError otherwise.
pyffi::PyResult<pyffi::Ref> event_anext_impl(PyObject* self, bool feed) {
  auto& s = EventClass::value(self);
  if (auto same = check_same_process(s.pid); !same) return pyffi::error_set();
  auto asyncio = pyffi::check(PyImport_ImportModule("asyncio"));
  if (!asyncio) return pyffi::error_set();
  auto loop = pyffi::check(PyObject_CallMethod(asyncio->get(), "get_running_loop", nullptr));
  if (!loop) return pyffi::error_set();
  auto future = pyffi::check(PyObject_CallMethod(loop->get(), "create_future", nullptr));
  if (!future) return pyffi::error_set();
  auto complete = completer();
  if (!complete) return pyffi::error_set();
  PendingStep step{loop->get(), future->get(), feed, complete->get()};
  // Taken before the feed sees the callback, because the step may finish on another thread before
  // next() returns. From a successful start on, finish_step owns both references.
  Py_INCREF(step.loop);
  Py_INCREF(step.future);
  const bool started = s.feed->next([step](std::optional<host::EventFeed::Item> item) { finish_step(step, std::move(item)); });
  // The feed allows one outstanding step. A refused callback will not run, so its references are
  // given back here; the future made for it is dropped and the pending step goes on undisturbed.
  if (!started) {
    Py_DECREF(step.loop);
    Py_DECREF(step.future);
    return pyffi::raise(PyExc_RuntimeError, "another step of this subscription is still pending");
  }
  return future;
}

constexpr pyffi::Signature kAnext{"_EventSource", "network_step", {}};
pyffi::PyResult<pyffi::Ref> network_anext(PyObject* self, const pyffi::Args&) { return event_anext_impl(self, false); }
constexpr pyffi::Signature kFeedAnext{"_EventSource", "feed_step", {}};
pyffi::PyResult<pyffi::Ref> feed_anext(PyObject* self, const pyffi::Args&) { return event_anext_impl(self, true); }

pyffi::PyResult<pyffi::Ref> event_dropped(PyObject* self) {
  return pyffi::to_python(EventClass::value(self).feed->dropped());
}

// The native side of both iterators; the public classes wrap one in
// `_native`, since methods named __aiter__ and __anext__ do not fill a native
// class's async slots while a class made the way Python makes them does.
pyffi::PyResult<PyTypeObject*> event_source_type() {
  static pyffi::TypeCell cell;
  return cell.get([] {
    // Static because the Python type keeps pointers into these tables for as long as it lives; the
    // same holds for the tables of the other two native classes below.
    static PyMethodDef methods[] = {
        pyffi::method_def<kAnext, network_anext>("An awaitable of the next event dict."),
        pyffi::method_def<kFeedAnext, feed_anext>("An awaitable of the next feed item dict."),
        pyffi::kEndOfMethods,
    };
    static PyGetSetDef getset[] = {
        pyffi::getter_def<event_dropped>("dropped", "Items lost because this reader fell behind."),
        pyffi::kEndOfGetSet,
    };
    return EventClass::create_type(
        pyffi::ClassSpec{.qualified_name = "wendril._EventSource", .doc = "A bounded event source.", .methods = methods, .getset = getset});
  });
}

// A fmt template, so a literal brace added to it must be doubled. __module__ is spelled out
// because the class is executed in a bare dict and would otherwise report `builtins`. With the
// step `feed_step`, __anext__ returns self._native.feed_step(), the future that `async for`
// awaits.
constexpr const char* kIteratorSource = R"(
class {name}:
    """{doc}"""
    __slots__ = ("_native",)
    __module__ = "wendril"

    def __aiter__(self):
        return self

    def __anext__(self):
        return self._native.{step}()

    @property
    def dropped(self):
        """Items lost because this reader fell behind (the oldest go first)."""
        return self._native.dropped
)";

// Runs the filled-in template with Python's exec in a fresh dict and takes the class out by name.
// `name` therefore has to be a valid identifier, and `doc` must not contain triple quotes, since
// both are pasted into source text.
pyffi::PyResult<pyffi::Ref> make_event_type(const char* name, const char* doc, bool feed) {
  auto builtins = pyffi::check(PyImport_ImportModule("builtins"));
  if (!builtins) return pyffi::error_set();
  auto scope = pyffi::check(PyDict_New());
  if (!scope) return pyffi::error_set();
  const std::string source =
      fmt::format(kIteratorSource, fmt::arg("name", name), fmt::arg("doc", doc), fmt::arg("step", feed ? "feed_step" : "network_step"));
  auto ran = pyffi::check(PyObject_CallMethod(builtins->get(), "exec", "sO", source.c_str(), scope->get()));
  if (!ran) return pyffi::error_set();
  PyObject* made = PyDict_GetItemString(scope->get(), name);
  if (made == nullptr) return pyffi::raise(PyExc_RuntimeError, fmt::format("failed to create type object for `{}`", name));
  // PyDict_GetItemString lends its result, so a reference of its own is taken before `scope` goes
  // away.
  return pyffi::Ref::borrow(made);
}

// Builds the public iterator in two parts: the native source takes over `value`, then an instance
// of the Python class gets it in its `_native` slot. Should a later step fail, the reference to
// the native source is dropped with it.
pyffi::PyResult<pyffi::Ref> wrap_source(PyTypeObject* type, PyEventSubscription value) {
  auto source_type = event_source_type();
  if (!source_type) return pyffi::error_set();
  auto native = EventClass::wrap(*source_type, std::move(value));
  if (!native) return pyffi::error_set();
  auto object = pyffi::check(PyObject_CallMethod(reinterpret_cast<PyObject*>(type), "__new__", "O", type));
  if (!object) return pyffi::error_set();
  if (PyObject_SetAttrString(object->get(), "_native", native->get()) < 0) return pyffi::error_set();
  return object;
}

}  // namespace

void note_interpreter_exiting() { interpreter_exiting.store(true); }

pyffi::PyResult<PyTypeObject*> durable_handle_type() {
  return durable_cell.get([] {
    static PyMethodDef methods[] = {
        pyffi::method_def<kBodySha, durable_body_sha256>("The message's body digest, 64 hex characters."),
        pyffi::method_def<kIsAcked, durable_is_acknowledged>(
            "Whether the peer has acknowledged the message; RuntimeError naming the peer's reason once it\n"
            "refused the message for good."),
        pyffi::method_def<kAwaitAck, durable_await_ack>(
            "Waits at most timeout_ms for the acknowledgement; True once it is there, RuntimeError\n"
            "\"refused for good by the receiver: {reason}: {detail}\" as soon as the peer refused the message\n"
            "itself (it is not sent again). When the time is up: RuntimeError \"not acknowledged within {}\n"
            "ms: the receiver refused the last attempt: {reason}: {detail}\" when the peer refused the last\n"
            "attempt for a reason that may be mended (the message is sent again), else False. The engine's\n"
            "close ends the wait: RuntimeError \"await_ack: the engine's runtime is shut down (the engine was\n"
            "closed)\"."),
        pyffi::kEndOfMethods,
    };
    static PyGetSetDef getset[] = {
        pyffi::getter_def<durable_queue_id>("queue_id", "The identifier of the outbound row."),
        pyffi::kEndOfGetSet,
    };
    return DurableClass::create_type(pyffi::ClassSpec{.qualified_name = "wendril.DurableHandle",
                                                      .doc = "One durable message in the outbound queue.",
                                                      .methods = methods,
                                                      .getset = getset});
  });
}

pyffi::PyResult<PyTypeObject*> subscription_handle_type() {
  return subscription_cell.get([] {
    static PyMethodDef methods[] = {
        pyffi::method_def<kUnsubscribe, subscription_unsubscribe>(
            "Ends the subscription; every callback of texts queued before has run when it returns."),
        pyffi::method_def<kEnter, subscription_enter>("The handle itself."),
        pyffi::method_def<kExit, subscription_exit>("Unsubscribes; exceptions of the block propagate."),
        pyffi::kEndOfMethods,
    };
    static PyGetSetDef getset[] = {
        pyffi::getter_def<subscription_id>("id", "The subscriber id."),
        pyffi::getter_def<subscription_dropped>(
            "dropped", "Texts lost because the callback fell behind: none, since a full feed refuses\n"
            "each inbound text to its sender instead."),
        pyffi::kEndOfGetSet,
    };
    return SubscriptionClass::create_type(pyffi::ClassSpec{.qualified_name = "wendril.SubscriptionHandle",
                                                           .doc = "One inline-text handler registration.",
                                                           .methods = methods,
                                                           .getset = getset});
  });
}

pyffi::PyResult<PyTypeObject*> network_event_subscription_type() {
  return network_cell.get([] {
    return make_event_type("NetworkEventSubscription",
                           "Network events of one category, as dicts, by async iteration.", false);
  });
}

pyffi::PyResult<PyTypeObject*> verified_feed_subscription_type() {
  return feed_cell.get([] {
    return make_event_type("VerifiedFeedSubscription",
                           "Routing facts of every verified inbound envelope, by async iteration.", true);
  });
}

pyffi::PyResult<pyffi::Ref> new_durable_handle(PyDurableHandle value) {
  auto type = durable_handle_type();
  if (!type) return pyffi::error_set();
  return DurableClass::wrap(*type, std::move(value));
}

pyffi::PyResult<pyffi::Ref> new_inline_text_subscription(const std::shared_ptr<host::Host>& owner,
                                                         pyffi::Ref callback, pid_t) {
  // The class is obtained before the feed is opened, so a failure here leaves no open feed without
  // a reader.
  auto type = subscription_handle_type();
  if (!type) return pyffi::error_set();
  auto shared = std::make_shared<InlineSubscription>();
  shared->host = owner;
  shared->feed = host::InlineTextFeed::open(owner->wendril());
  const std::uint64_t id = shared->feed->id();
  // Ownership passes to a raw pointer because the thread's closure is destroyed without the
  // interpreter lock, where a counted reference could not be dropped. drain() gives it back, or
  // the handler below if no thread came to be.
  PyObject* fn = callback.release();  // the drainer's reference
  try {
    shared->drainer.emplace([feed = shared->feed, fn] { drain(feed, fn); });
    // Named in the library's scheme (common/runtime.hpp), cut to what the kernel keeps.
    std::string name = fmt::format("{}itd-{}", common::kThreadNamePrefix, id);
    // The min only shortens the name; resizing a shorter one up to the limit would pad it with
    // null characters. The naming call's result is ignored, since a thread without its name works
    // the same.
    name.resize(std::min(name.size(), common::kThreadNameBytes));
    (void)pthread_setname_np(shared->drainer->native_handle(), name.c_str());
  } catch (const std::system_error& e) {
    // Without a thread nobody would run drain(), so its two duties are done here: the callback's
    // reference is dropped and the feed is closed, which stops it taking texts that no one would
    // read.
    Py_DECREF(fn);
    shared->feed->close();
    return pyffi::raise(PyExc_RuntimeError, fmt::format("spawn inline-text drainer thread: {}", e.what()));
  }
  // From here the handle owns the teardown: if the wrapping fails, destroying the PySubscription
  // closes the feed and joins the drainer.
  return SubscriptionClass::wrap(*type, PySubscription{std::move(shared)});
}

pyffi::PyResult<pyffi::Ref> new_network_event_subscription(const runtime::Wendril& wendril, int category, pid_t pid) {
  auto type = network_event_subscription_type();
  if (!type) return pyffi::error_set();
  return wrap_source(
      *type, PyEventSubscription{host::EventFeed::network(wendril, static_cast<runtime::EventCategory>(category)), pid});
}

pyffi::PyResult<pyffi::Ref> new_verified_feed_subscription(const runtime::Wendril& wendril, pid_t pid) {
  auto type = verified_feed_subscription_type();
  if (!type) return pyffi::error_set();
  return wrap_source(*type, PyEventSubscription{host::EventFeed::verified(wendril), pid});
}

}  // namespace wendril::ffi::python
