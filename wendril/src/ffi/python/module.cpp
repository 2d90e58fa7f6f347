// The `wendril` extension module: the peer transport's Python face. Thin glue
// over the host library (wendril/host): arguments in, one host call, the
// answer out.

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "binding.hpp"
#include "common/encoding.hpp"
#include "daskor/engine/engine_cell.hpp"
#include "wendril/runtime/identity.hpp"
#include "wendril/runtime/reachability.hpp"
#include "wendril/runtime/transport.hpp"
#include "wendril/runtime/wendril.hpp"

namespace wendril::ffi::python {

// Exposes the peer transport to Python as the `Wendril` class and the module function
// `init_wendril_runtime`. That function converts its arguments, checks the settings, takes the
// engine's parts, starts a host and wraps it in a handle that also keeps the engine object and the
// creating process id. Methods that send, wait or subscribe go through `bound` for the fork check,
// and mostly through `check_sendable` for the closed check, before they touch the host. Calls that
// wait hand a task to the object's runtime through `send_wait`. Failures travel as a pending
// Python exception plus an error marker, and an exit hook closes the hosts still running.
PyWendril::PyWendril(std::shared_ptr<host::Host> h, pyffi::Ref e, pid_t p)
    : host(std::move(h)), engine(std::move(e)), pid(p) {}

// Three ways out: a foreign process abandons the host, a caller holding the interpreter lock drops
// it with the lock released, and otherwise the member's own destructor drops it after this body. A
// handle with an empty host skips both branches.
PyWendril::~PyWendril() {
  if (host && pid != ::getpid()) {
    // A forked child has none of the runtime's threads: the object is left
    // as it is, never torn down here.
    new std::shared_ptr<host::Host>(std::move(host));
    // The heap copy above is not deleted, so it holds one reference for the rest of the child's
    // life and the host's destructor cannot run there. The move also left the member empty, so
    // destroying it now does nothing.
    return;
  }
  if (host && pyffi::holds_interpreter_lock()) {
    // If this is the last reference, the reset tears the host down, which can take time and may
    // have to wait for threads that need the interpreter lock. The guard's scope ends before the
    // members are destroyed, so the lock is held again when the engine reference is dropped.
    pyffi::AllowThreads released;
    host.reset();
  }
}

// Sets the RuntimeError and returns the error marker in a form that converts to a PyResult of any
// type, so callers can write `return raise_closed(...)`. The text names the method first, then
// says whether the engine or the object was closed.
tl::unexpected<pyffi::ErrorSet> raise_closed(std::string_view method, host::ClosedBy by) {
  return pyffi::raise(PyExc_RuntimeError,
                      fmt::format("{}: {}", method, by == host::ClosedBy::engine ? kEngineClosed : kObjectClosed));
}

// The pid is the one recorded when the object was made. After a fork the child sees a different
// `getpid()`, and the call is refused before it can wait on runtime threads that exist in the
// parent alone.
pyffi::PyResult<void> check_same_process(pid_t pid) {
  if (pid != ::getpid())
    return pyffi::raise(PyExc_RuntimeError,
                        "wendril: this object was made in another process (used across fork); call "
                        "init_wendril_runtime again in this process");
  return {};
}

namespace {

// Given out twice, by `crate_version()` and as the module's `__version__`, so the two cannot
// differ.
constexpr const char* kVersion = "2.2.2";
constexpr const char* kSupportedSchemaVersion = "1.0.0";

// ---- Wendril --------------------------------------------------------------------

using WendrilClass = pyffi::NativeClass<PyWendril>;
pyffi::TypeCell wendril_type_cell;
pyffi::PyResult<PyTypeObject*> wendril_type();

// The handle behind `self`, refused after fork.
pyffi::PyResult<PyWendril*> bound(PyObject* self) {
  // The pointer returned below points into the Python object and is good while the caller keeps
  // `self` alive. Plain readers such as `engine`, `signer_key_id` and `closed` use
  // `WendrilClass::value` directly and so skip the process check.
  auto& w = WendrilClass::value(self);
  if (auto same = check_same_process(w.pid); !same) return pyffi::error_set();
  return &w;
}

// Hands back a reference to the host's own shared pointer, not a new owner; it is good for as long
// as the handle keeps its host.
const std::shared_ptr<const runtime::Wendril>& object_of(const PyWendril& w) { return w.host->wendril(); }

constexpr pyffi::Signature kCrateVersion{"Wendril", "crate_version", {}};
pyffi::PyResult<pyffi::Ref> crate_version(PyObject*, const pyffi::Args&) { return pyffi::to_python(kVersion); }

constexpr pyffi::Signature kEngine{"Wendril", "engine", {}};
pyffi::PyResult<pyffi::Ref> engine_of(PyObject* self, const pyffi::Args&) {
  auto& w = WendrilClass::value(self);
  // An empty reference is reported as an error rather than returned, since a null object without a
  // pending exception would break the Python calling rules.
  if (!w.engine)
    return pyffi::raise(PyExc_RuntimeError,
                        "PyWendril::engine() — no engine bound on this handle (the for_test() test-only constructor "
                        "was used)");
  return w.engine;
}

constexpr pyffi::Signature kSignerKeyId{"Wendril", "signer_key_id", {}};
pyffi::PyResult<pyffi::Ref> signer_key_id(PyObject* self, const pyffi::Args&) {
  return pyffi::to_python(object_of(WendrilClass::value(self))->signer()->key_id());
}

constexpr pyffi::Signature kClose{"Wendril", "close", {}};
pyffi::PyResult<pyffi::Ref> close_wendril(PyObject* self, const pyffi::Args&) {
  auto w = bound(self);
  if (!w) return pyffi::error_set();
  {
    // Closing may block, so other Python threads are let run meanwhile. The handle keeps its host
    // afterwards, which is why `closed` can still be read and a second `close()` still has
    // something to call.
    pyffi::AllowThreads released;
    (*w)->host->close();
  }
  return pyffi::Ref::none();
}

pyffi::PyResult<pyffi::Ref> is_closed(PyObject* self) {
  return pyffi::to_python(WendrilClass::value(self).host->closed());
}

// A closed object sends nothing, and neither does one whose engine has been
// closed (its runtime is gone): "<method>: ..." as every failure of a send.
pyffi::PyResult<void> check_sendable(const PyWendril& w, std::string_view method) {
  // The object's own record is asked first because it knows who closed it. The runtime check
  // catches an engine that no longer accepts work although this object has no close recorded, and
  // it is blamed on the engine.
  if (auto by = w.host->closed_by()) return raise_closed(method, *by);
  if (!object_of(w)->runtime()->accepting()) return raise_closed(method, host::ClosedBy::engine);
  return {};
}

// The wait of a call to the object's runtime: one that waits for a peer ends
// at once when the object or its engine closes, and is cancelled as the
// runtime shuts down.
template <class T>
pyffi::PyResult<T> send_wait(const PyWendril& w, std::string_view method, common::Task<T> task,
                             std::chrono::milliseconds expected = std::chrono::milliseconds(0),
                             bool waits_for_peer = false) {
  // Left at its defaults for work that does not wait on a peer, so such a wait is not tied to this
  // object's close. `ends` carries a raw host pointer, so the handle must outlive the wait; the
  // calling method's `self` sees to that.
  WaitEnds ends;
  if (waits_for_peer) ends = WaitEnds{.host = w.host.get(), .at_shutdown = common::AtShutdown::cancel};
  // `T` is itself a result in the calls here, so callers unpack two layers: the outer one fails
  // with a Python exception already pending, the inner one carries an operation error that still
  // has to be raised.
  return wait(method, object_of(w)->runtime(), std::move(task), expected, ends);
}

// Shared by the ephemeral and the durable send. Both unpack with `args.into(recipient, text)`, so
// the order here and there must stay the same.
constexpr pyffi::Param kSendParams[] = {{"recipient_key_id"}, {"text"}};
constexpr pyffi::Signature kSendInline{"Wendril", "send_inline_text", kSendParams};
pyffi::PyResult<pyffi::Ref> send_inline_text(PyObject* self, const pyffi::Args& args) {
  std::string recipient, text;
  if (!args.into(recipient, text)) return pyffi::error_set();
  auto w = bound(self);
  if (!w) return pyffi::error_set();
  // Asked before the task is built, so a closed object raises without starting a send.
  if (!check_sendable(**w, "send_inline_text")) return pyffi::error_set();
  const auto& object = object_of(**w);
  // The call bounds itself: over the mesh by durable_ack_timeout_seconds,
  // from the call; over HTTPS by its client's time limit. No stall warning
  // within that bound: a wait on a silent peer is no wedge.
  const auto& transports = object->transports();
  // Zero stands when there is no transport, or when the first one gives no time limit. Only the
  // first transport is looked at, because the send goes through it alone.
  std::chrono::milliseconds bound{0};
  if (!transports.empty() && transports.front()->proves_arrival_only())
    bound = std::chrono::seconds(
        std::clamp<std::int64_t>(object->config().durable_ack_timeout_seconds, 0, std::int64_t{1} << 40));
  else if (!transports.empty())
    bound = transports.front()->send_time_limit().value_or(bound);
  // Waits for the peer, so the last argument is true: a close of the object or its engine ends the
  // wait early. `bound` is only the expected length of the wait; the time limit itself is kept
  // inside the host call.
  auto sent = send_wait(**w, "send_inline_text", host::send_inline_text(object, std::move(recipient), std::move(text)),
                        bound, true);
  // The outer failure already has its exception set. The inner one is a refusal or failure of the
  // send and becomes an exception on the next line.
  if (!sent) return pyffi::error_set();
  if (!*sent) return pyffi::raise_operation_error(sent->error());
  return pyffi::to_python(**sent);
}

constexpr pyffi::Signature kSendDurable{"Wendril", "send_durable_inline_text", kSendParams};
pyffi::PyResult<pyffi::Ref> send_durable_inline_text(PyObject* self, const pyffi::Args& args) {
  std::string recipient, text;
  if (!args.into(recipient, text)) return pyffi::error_set();
  auto w = bound(self);
  if (!w) return pyffi::error_set();
  if (!check_sendable(**w, "send_durable_inline_text")) return pyffi::error_set();
  const auto& object = object_of(**w);
  // Waits for the text to be queued, not for its delivery, so it passes no expected time and does
  // not ask to be cut short by a close. Delivery is followed through the handle returned below.
  auto queued = send_wait(**w, "send_durable_inline_text",
                          host::send_durable_inline_text(object, std::move(recipient), std::move(text)));
  if (!queued) return pyffi::error_set();
  if (!*queued) return pyffi::raise_operation_error(queued->error());
  // The handle is given the runtime and the queue rather than the host, so it does not go through
  // this object to follow the text. It takes over this object's recorded pid, not a fresh
  // `getpid()`.
  return new_durable_handle(PyDurableHandle{std::move((*queued)->queue_id), std::move((*queued)->body_sha256),
                                            object->runtime(), object->queue(), (*w)->pid});
}

constexpr pyffi::Param kCallbackParams[] = {{"callback"}};
constexpr pyffi::Signature kRegister{"Wendril", "register_inline_text_handler", kCallbackParams};
pyffi::PyResult<pyffi::Ref> register_inline_text_handler(PyObject* self, const pyffi::Args& args) {
  pyffi::Ref callback;
  if (!args.into(callback)) return pyffi::error_set();
  auto w = bound(self);
  if (!w) return pyffi::error_set();
  // Checked before the closed check, so a value that cannot be called gives ValueError even on a
  // closed object. Catching it here puts the error in the registering call and not later on the
  // delivery thread.
  if (!PyCallable_Check(callback.get())) return pyffi::raise(PyExc_ValueError, "callback must be callable");
  if (!check_sendable(**w, kRegister.name)) return pyffi::error_set();
  // The callback reference moves into the subscription, which also gets the host and the recorded
  // pid.
  return new_inline_text_subscription((*w)->host, std::move(callback), (*w)->pid);
}

constexpr pyffi::Signature kSubscriberCount{"Wendril", "inline_text_subscriber_count", {}};
pyffi::PyResult<pyffi::Ref> inline_text_subscriber_count(PyObject* self, const pyffi::Args&) {
  return pyffi::to_python(object_of(WendrilClass::value(self))->inline_text_subscribers().count());
}

// A closed object takes no new subscription, as it sends nothing.
template <const pyffi::Signature& Method, runtime::EventCategory Category>
pyffi::PyResult<pyffi::Ref> subscribe(PyObject* self, const pyffi::Args&) {
  // One body serves the six event methods. `Method` is a template parameter, so each instance is a
  // plain function that fits the method table and still names itself in the error text; the
  // signature and category are paired in that table.
  auto w = bound(self);
  if (!w) return pyffi::error_set();
  if (!check_sendable(**w, Method.name)) return pyffi::error_set();
  return new_network_event_subscription(*object_of(**w), static_cast<int>(Category), (*w)->pid);
}
constexpr pyffi::Signature kSubAll{"Wendril", "subscribe_all", {}};
constexpr pyffi::Signature kSubAnnounces{"Wendril", "subscribe_announces", {}};
constexpr pyffi::Signature kSubLinks{"Wendril", "subscribe_link_events", {}};
constexpr pyffi::Signature kSubPaths{"Wendril", "subscribe_path_events", {}};
constexpr pyffi::Signature kSubResources{"Wendril", "subscribe_resource_events", {}};
constexpr pyffi::Signature kSubInterfaces{"Wendril", "subscribe_interface_events", {}};

constexpr pyffi::Signature kSubFeed{"Wendril", "subscribe_feed", {}};
pyffi::PyResult<pyffi::Ref> subscribe_feed(PyObject* self, const pyffi::Args&) {
  auto w = bound(self);
  if (!w) return pyffi::error_set();
  if (!check_sendable(**w, kSubFeed.name)) return pyffi::error_set();
  return new_verified_feed_subscription(*object_of(**w), (*w)->pid);
}

pyffi::PyResult<host::SasKeys> sas_keys(PyWendril& w, std::string_view method, std::string peer) {
  // The keys are fetched on the runtime, while turning them into words or digits is a direct call
  // made by the two methods below. There is no `check_sendable` here, so a closed object is not
  // refused up front.
  auto keys = send_wait(w, method, host::peer_sas_keys(object_of(w), std::move(peer)));
  if (!keys) return pyffi::error_set();
  if (!*keys) return pyffi::raise_operation_error(keys->error());
  // Copies the keys out, since `keys` ends with this function.
  return **keys;
}

constexpr pyffi::Param kSasParams[] = {{"peer_key_id"}, {"words", "5"}};
constexpr pyffi::Signature kPeerSas{"Wendril", "peer_sas", kSasParams};
pyffi::PyResult<pyffi::Ref> peer_sas(PyObject* self, const pyffi::Args& args) {
  std::string peer;
  // The same default stands as text in `kSasParams`; change the two together. The digits method
  // does likewise with 6.
  std::uint64_t words = 5;
  if (!args.into(peer, words)) return pyffi::error_set();
  auto w = bound(self);
  if (!w) return pyffi::error_set();
  auto keys = sas_keys(**w, kPeerSas.name, std::move(peer));
  if (!keys) return pyffi::error_set();
  // The requested count is passed on as given; a count the host does not accept comes back as an
  // operation error and is raised below.
  auto got = host::sas_words(*keys, words);
  if (!got) return pyffi::raise_operation_error(got.error());
  return pyffi::to_python(*got);
}

constexpr pyffi::Param kDigitsParams[] = {{"peer_key_id"}, {"digits", "6"}};
constexpr pyffi::Signature kPeerSasDigits{"Wendril", "peer_sas_digits", kDigitsParams};
pyffi::PyResult<pyffi::Ref> peer_sas_digits(PyObject* self, const pyffi::Args& args) {
  std::string peer;
  std::uint64_t digits = 6;
  if (!args.into(peer, digits)) return pyffi::error_set();
  auto w = bound(self);
  if (!w) return pyffi::error_set();
  auto keys = sas_keys(**w, kPeerSasDigits.name, std::move(peer));
  if (!keys) return pyffi::error_set();
  auto got = host::sas_digits(*keys, digits);
  if (!got) return pyffi::raise_operation_error(got.error());
  return pyffi::to_python(*got);
}

constexpr pyffi::Param kKeyIdParams[] = {{"key_id"}};
constexpr pyffi::Signature kReachability{"Wendril", "peer_reachability", kKeyIdParams};
pyffi::PyResult<pyffi::Ref> peer_reachability(PyObject* self, const pyffi::Args& args) {
  std::string key_id;
  if (!args.into(key_id)) return pyffi::error_set();
  auto w = bound(self);
  if (!w) return pyffi::error_set();
  auto out = pyffi::check(PyDict_New());
  if (!out) return pyffi::error_set();
  // A direct call without `send_wait`, made with the interpreter lock held. With no mediums to
  // report the loop does not run and the empty dict is returned.
  for (const auto& [medium, r] : host::peer_reachability(*object_of(**w), key_id)) {
    auto entry = pyffi::DictBuilder().set("ratio", r.ratio).set("last_ok_ts", r.last_ok_ts).finish();
    // The dict takes its own reference to `entry`, so the local one can be released at the end of
    // each turn. On failure the partly filled dict is dropped with `out` and the pending exception
    // stands.
    if (!entry || PyDict_SetItemString(out->get(), medium.c_str(), entry->get()) < 0) return pyffi::error_set();
  }
  return out;
}

constexpr pyffi::Signature kMetrics{"Wendril", "metrics_snapshot", {}};
pyffi::PyResult<pyffi::Ref> metrics_snapshot(PyObject* self, const pyffi::Args&) {
  auto w = bound(self);
  if (!w) return pyffi::error_set();
  auto snapshot = send_wait(**w, kMetrics.name, host::metrics_snapshot(object_of(**w)));
  if (!snapshot) return pyffi::error_set();
  if (!*snapshot) return pyffi::raise_operation_error(snapshot->error());
  // A view into `snapshot`, which lives until the dict is built. The string keys below are what
  // Python callers see, so renaming a struct field must not change them by accident.
  const runtime::WendrilMetricsSnapshot& m = **snapshot;
  return pyffi::DictBuilder()
      .set("envelopes_sent_total", m.envelopes_sent_total)
      .set("envelopes_received_total", m.envelopes_received_total)
      .set("send_failures_total", m.send_failures_total)
      .set("verify_failures_total", m.verify_failures_total)
      .set("durable_queue_depth", m.durable_queue_depth)
      .set("transport_bytes_in_total", m.transport_bytes_in_total)
      .set("transport_bytes_out_total", m.transport_bytes_out_total)
      .set("peer_reachability_ratio", m.peer_reachability_ratio)
      .set("unaddressed_acknowledgements_total", m.unaddressed_acknowledgements_total)
      .set("late_attestations_total", m.late_attestations_total)
      .finish();
}

constexpr pyffi::Param kFetchParams[] = {{"peer_key_id"}, {"sha256"}, {"timeout_ms", "30000"}};
constexpr pyffi::Signature kFetch{"Wendril", "fetch_content", kFetchParams};
pyffi::PyResult<pyffi::Ref> fetch_content(PyObject* self, const pyffi::Args& args) {
  std::string peer, sha256;
  std::uint64_t timeout_ms = 30000;
  if (!args.into(peer, sha256, timeout_ms)) return pyffi::error_set();
  auto w = bound(self);
  if (!w) return pyffi::error_set();
  // Parsed before the closed check and before any request is made, so a malformed hash is reported
  // as such even on a closed object.
  auto hash = host::parse_content_hash(sha256);
  if (!hash) return pyffi::raise_operation_error(hash.error());
  if (!check_sendable(**w, "fetch_content")) return pyffi::error_set();
  const auto& object = object_of(**w);
  // The comparison is done unsigned, before the conversion: 2^64 - 1 would otherwise turn into a
  // negative duration. A quarter of the maximum, about 2.3 * 10^18 ms for a 64-bit count, leaves
  // room to add to it. The default 30000 passes unchanged as 30 seconds.
  const auto timeout = std::chrono::milliseconds(
      std::min<std::uint64_t>(timeout_ms, static_cast<std::uint64_t>(std::chrono::milliseconds::max().count() / 4)));
  // The timeout is given twice: to the host call, which limits the fetch, and to `send_wait` as
  // the expected length of the wait. The wait is for a peer, so closing the object or the engine
  // ends it.
  auto fetched =
      send_wait(**w, "fetch_content", host::fetch_content(object, std::move(peer), *hash, timeout), timeout, true);
  if (!fetched) return pyffi::error_set();
  auto& got = *fetched;
  if (!got) return pyffi::raise_operation_error(got.error());
  using Kind = runtime::FetchedContent::Kind;
  // A miss is an ordinary answer and comes back as a dict with a reason, not as an exception.
  // Callers tell the three shapes apart by `kind`, which is set in each of them.
  switch (got->kind) {
    case Kind::bytes: return pyffi::DictBuilder().set("kind", "bytes").set("bytes", got->bytes).finish();
    case Kind::content_miss:
      return pyffi::DictBuilder().set("kind", "content_miss").set("reason", got->miss_reason).finish();
    case Kind::external:
      return pyffi::DictBuilder()
          .set("kind", "external")
          .set("external_uri", got->external_uri)
          .set("external_sha256_hex", got->external_sha256_hex)
          .finish();
  }
  // Reached only with a kind outside the three above. Raising here keeps the function from running
  // off its end without a value.
  return pyffi::raise(PyExc_RuntimeError, "fetch_content: unknown answer");
}

// None on an object without a mesh transport.
constexpr pyffi::Signature kTransportPubkeys{"Wendril", "transport_identity_pubkeys", {}};
pyffi::PyResult<pyffi::Ref> transport_identity_pubkeys(PyObject* self, const pyffi::Args&) {
  const auto& mesh = WendrilClass::value(self).host->wendril()->telvane_transport();
  if (!mesh) return pyffi::Ref::none();
  const auto& keys = mesh->transport_public_key();
  // The two keys lie one after the other: in a 64-byte value the X25519 key is bytes 0 to 31 and
  // the Ed25519 key bytes 32 to 63. Swapping the halves would still encode without an error, so
  // the order matters.
  const std::span<const std::uint8_t> all(keys);
  return pyffi::DictBuilder()
      .set("x25519_pub_base64", common::base64_encode(all.first(32)))
      .set("ed25519_pub_base64", common::base64_encode(all.last(32)))
      .finish();
}

constexpr pyffi::Signature kDestHash{"Wendril", "telvane_dest_hash_hex", {}};
pyffi::PyResult<pyffi::Ref> telvane_dest_hash_hex(PyObject* self, const pyffi::Args&) {
  // Held in a local so the bytes stay in place while they are turned into hex; two characters a
  // byte, so 16 bytes give the 32 characters the method's doc speaks of.
  const auto dest = WendrilClass::value(self).host->wendril()->telvane_dest_hash();
  if (!dest) return pyffi::Ref::none();
  return pyffi::to_python(host::hex_text(dest->data(), dest->size()));
}

pyffi::PyResult<PyTypeObject*> wendril_type() {
  return wendril_type_cell.get([] {
    // Static because Python keeps pointers into this table for as long as the type lives; a table
    // on the stack would be gone after the first call. The end marker must stay last, since the
    // table is read up to it.
    static PyMethodDef methods[] = {
        pyffi::static_method_def<kCrateVersion, crate_version>("The transport library's version."),
        pyffi::method_def<kEngine, engine_of>("The engine object given to init_wendril_runtime."),
        pyffi::method_def<kSignerKeyId, signer_key_id>("The key id envelopes are signed under."),
        pyffi::method_def<kClose, close_wendril>(
            "Stops the running transport (listeners, dispatcher, sweeper); idempotent. Dropping the\n"
            "last handle does the same."),
        pyffi::method_def<kSendInline, send_inline_text>(
            "Sends a text through the first transport at once, without retries; returns the body digest\n"
            "(64 hex) once the peer took it: over HTTPS its answer says so, over the mesh its delivery\n"
            "attestation; over the mesh the whole call takes at most durable_ack_timeout_seconds. Else\n"
            "RuntimeError: the peer's refusal with its reason, at once on either transport; over the mesh\n"
            "a text whose attestation did not come in time may or may not have arrived\n"
            "(send_durable_inline_text retries until the peer has it, and hands it on once). A close of this\n"
            "object or of its engine while the call waits ends it at once: \"this Wendril object is closed\",\n"
            "\"the engine's runtime is shut down (the engine was closed)\"."),
        pyffi::method_def<kSendDurable, send_durable_inline_text>(
            "Queues a text for acknowledged, retried delivery; returns its DurableHandle."),
        pyffi::method_def<kRegister, register_inline_text_handler>(
            "Calls callback(sender_key_id, text) on a thread of its own for every verified inbound\n"
            "inline text, which is acknowledged to its sender once the callback returned for it (one\n"
            "that raises has not handled it). At most 1,024 wait; a text that finds them there is\n"
            "refused to its sender for now: a durable text's sender retries it, an ephemeral text's\n"
            "send_inline_text raises. Returns a SubscriptionHandle: keep it (or use it in a with\n"
            "block) for as long as texts should come; a handle collected ends the subscription, and\n"
            "the log says so at WARN."),
        pyffi::method_def<kSubscriberCount, inline_text_subscriber_count>("Inline-text subscribers registered."),
        pyffi::method_def<kSubAll, subscribe<kSubAll, runtime::EventCategory::all>>("Every network event."),
        pyffi::method_def<kSubAnnounces, subscribe<kSubAnnounces, runtime::EventCategory::announces>>(
            "Announce events."),
        pyffi::method_def<kSubLinks, subscribe<kSubLinks, runtime::EventCategory::links>>("Link events."),
        pyffi::method_def<kSubPaths, subscribe<kSubPaths, runtime::EventCategory::paths>>("Path events."),
        pyffi::method_def<kSubResources, subscribe<kSubResources, runtime::EventCategory::resources>>(
            "Resource gauges."),
        pyffi::method_def<kSubInterfaces, subscribe<kSubInterfaces, runtime::EventCategory::interfaces>>(
            "Transport up and down."),
        pyffi::method_def<kSubFeed, subscribe_feed>("Routing facts of every verified inbound envelope."),
        pyffi::method_def<kPeerSas, peer_sas>("The short authentication string with a peer, as words."),
        pyffi::method_def<kPeerSasDigits, peer_sas_digits>("The short authentication string with a peer, as digits."),
        pyffi::method_def<kReachability, peer_reachability>(
            "medium -> {'ratio', 'last_ok_ts'} for the peer ({} before any attempt)."),
        pyffi::method_def<kMetrics, metrics_snapshot>("The transport's counters, by family."),
        pyffi::method_def<kFetch, fetch_content>(
            "Asks a peer for the content with that SHA-256 and waits for its answer."),
        start_replication_method(),
        pyffi::method_def<kTransportPubkeys, transport_identity_pubkeys>(
            "The mesh transport identity's public keys (base64), or None without a mesh transport."),
        pyffi::method_def<kDestHash, telvane_dest_hash_hex>(
            "The destination hash the mesh transport announces (32 hex), or None without one."),
        pyffi::kEndOfMethods,
    };
    // Static for the same reason as the method table, and likewise closed by its end marker.
    static PyGetSetDef getset[] = {
        pyffi::getter_def<is_closed>("closed", "Whether the transport has been stopped."),
        pyffi::kEndOfGetSet,
    };
    return WendrilClass::create_type(pyffi::ClassSpec{
        .qualified_name = "wendril.Wendril",
        .doc = "The running peer transport of an engine, built by init_wendril_runtime.",
        .methods = methods,
        .getset = getset,
    });
  });
}

// ---- the engine --------------------------------------------------------------------

// ---- init_wendril_runtime ---------------------------------------------------------

constexpr pyffi::Param kInitParams[] = {
    {"engine"},
    {"identity_path"},
    {"listen_addr", "'0.0.0.0:4242'"},
    {"bootstrap_peers", "..."},
    {"announce_interval_seconds", "300"},
    {"local_epoch", "0"},
    {"hybrid_policy", "'strict'"},
    {"soft_freshness_window_seconds", "60"},
    {"agent_mode", "'proxy'"},
    {"canonical_bootstrap_peers", "None"},
    {"https_listen_addr", "None"},
    {"https_tls_cert_path", "None"},
    {"https_tls_key_path", "None"},
    {"https_mtls_required", "False"},
    {"https_bearer_secret", "None"},
    {"https_dev_self_signed", "False"},
    {"disable_telvane", "False"},
    {"disk_budget_bytes", "None"},
    {"trust_recursion_depth", "None"},
    {"replay_window_seconds", "300", true},
    {"replay_cache_capacity", "400000", true},
    {"handled_ledger_capacity", "1000000", true},
    {"durable_ack_timeout_seconds", "60", true},
};
// The class name is empty because this is a module function. The third value `true` in
// `kInitParams` marks the parameters that can be given by keyword only.
constexpr pyffi::Signature kInit{"", "init_wendril_runtime", kInitParams};

// A field of a canonical peer: by key, else by attribute; None is absent.
pyffi::PyResult<std::optional<std::string>> peer_field(PyObject* entry, const char* name, const std::string& where) {
  // Objects that are not mappings go straight to the attribute lookup. Both lookups return an
  // owned reference, which is why a None result has to be released by hand.
  PyObject* value = PyMapping_Check(entry) ? PyMapping_GetItemString(entry, name) : nullptr;
  // A missing key is no failure here, so the lookup's exception is cleared; left pending, it would
  // surface in some later call. Clearing when none is set does no harm.
  if (value == nullptr) PyErr_Clear();
  if (value == Py_None) {
    Py_DECREF(value);
    value = nullptr;
  }
  if (value == nullptr) {
    // Tried after a None value too, not just after a missing key. For the dict {'alias': None} the
    // key gives None, a dict has no attribute `alias`, and the field counts as absent.
    value = PyObject_GetAttrString(entry, name);
    if (value == nullptr) PyErr_Clear();
    if (value == Py_None) {
      Py_DECREF(value);
      value = nullptr;
    }
  }
  if (value == nullptr) return std::optional<std::string>();
  // From here the reference is released on each return, including the one for a value that is not
  // text.
  pyffi::Ref owned = pyffi::Ref::steal(value);
  auto text = pyffi::from_python<std::string>(owned.get());
  // Replaces the conversion's own exception with a ValueError that says which field was wrong. A
  // bad `key_id` has no place to name yet, so its text begins "canonical_bootstrap_peers.key_id:
  // ".
  if (!text)
    return pyffi::raise(PyExc_ValueError, fmt::format("canonical_bootstrap_peers{}.{}: {}", where, name,
                                                      pyffi::take_pending_error_text("unknown error")));
  return std::optional<std::string>(std::move(*text));
}

// Keeps the order of the entries and does not look for duplicates. The first bad entry ends the
// conversion and nothing of the list is kept; an empty list gives an empty vector.
pyffi::PyResult<std::vector<host::CanonicalBootstrapPeer>> canonical_peers(const std::vector<pyffi::Ref>& entries) {
  std::vector<host::CanonicalBootstrapPeer> out;
  for (const auto& entry : entries) {
    host::CanonicalBootstrapPeer peer;
    auto key_id = peer_field(entry.get(), "key_id", "");
    if (!key_id) return pyffi::error_set();
    if (!*key_id) return pyffi::raise(PyExc_ValueError, "canonical_bootstrap_peers: missing key_id");
    peer.key_id = **key_id;
    // Built once the key id is known, so later errors can point at the entry by its key and not by
    // its position.
    const std::string where = "[" + host::quoted_text(peer.key_id) + "]";
    auto alias = peer_field(entry.get(), "alias", "");
    if (!alias) return pyffi::error_set();
    // An absent alias becomes an empty string, while the hint and the description below stay
    // optional, so for those two absent and empty remain different.
    peer.alias = alias->value_or("");
    auto pubkey = peer_field(entry.get(), "pubkey_ed25519_base64", where);
    if (!pubkey) return pyffi::error_set();
    if (!*pubkey)
      return pyffi::raise(PyExc_ValueError,
                          fmt::format("canonical_bootstrap_peers{}: missing pubkey_ed25519_base64", where));
    peer.pubkey_ed25519_base64 = **pubkey;
    auto hint = peer_field(entry.get(), "transport_hint", where);
    if (!hint) return pyffi::error_set();
    peer.transport_hint = *hint;
    auto description = peer_field(entry.get(), "description", where);
    if (!description) return pyffi::error_set();
    peer.description = *description;
    out.push_back(std::move(peer));
  }
  return out;
}

pyffi::PyResult<pyffi::Ref> init_wendril_runtime(PyObject*, const pyffi::Args& args) {
  // Converted in parameter order; the first failure ends the call.
  pyffi::Ref engine;
  host::HostSettings s;
  std::optional<std::vector<pyffi::Ref>> canonical;
  std::optional<pyffi::Bytes> bearer;
  // The order must match `kInitParams` one for one. Several neighbours share a type, such as the
  // two TLS paths, so a swap could compile and quietly exchange two settings. `canonical` and
  // `bearer` go through locals because they are converted further below.
  if (!args.into(engine, s.identity_path, s.listen_addr, s.bootstrap_peers, s.announce_interval_seconds, s.local_epoch,
                 s.hybrid_policy, s.soft_freshness_window_seconds, s.agent_mode, canonical, s.https_listen_addr,
                 s.https_tls_cert_path, s.https_tls_key_path, s.https_mtls_required, bearer, s.https_dev_self_signed,
                 s.disable_telvane, s.disk_budget_bytes, s.trust_recursion_depth, s.replay_window_seconds,
                 s.replay_cache_capacity, s.handled_ledger_capacity, s.durable_ack_timeout_seconds))
    return pyffi::error_set();
  // Copied by range and not as a C string, so a zero byte inside the secret does not cut it short.
  if (bearer) s.https_bearer_secret = std::string(bearer->begin(), bearer->end());
  // Settings that need no engine are refused before it is touched.
  if (auto checked = host::check_settings(s); !checked) return pyffi::raise_operation_error(checked.error());
  // Without this argument the field stays as `HostSettings` set it up. The entries are read after
  // `check_settings`, so the settings check above has not seen them.
  if (canonical) {
    auto peers = canonical_peers(*canonical);
    if (!peers) return pyffi::error_set();
    s.canonical_bootstrap_peers = std::move(*peers);
  }
  auto cell = engine_cell_of(engine.get());
  if (!cell) return pyffi::error_set();
  // Taken while the interpreter lock is still held, before the block below lets it go.
  host::EngineParts parts = host::engine_parts_of(**cell);
  // The result type has no empty state and must outlive the block below, so it starts as a failure
  // that the call to `start_host` overwrites.
  common::Result<std::shared_ptr<host::Host>, common::OperationError> started =
      tl::unexpected(common::OperationError::Failed{});
  {
    // Starting can take a while, so other Python threads may run. Nothing inside this block may
    // touch a Python object, which is why the conversions come before it and the wrapping after
    // it.
    pyffi::AllowThreads released;
    started = host::start_host(std::move(parts), std::move(s));
  }
  if (!started) return pyffi::raise_operation_error(started.error());
  auto type = wendril_type();
  if (!type) return pyffi::error_set();
  // Makes a new Python object on each call. When a second call is answered with the running host,
  // two handles share it: closing one closes both, and dropping one leaves the other working. The
  // engine reference keeps the engine object alive with the handle.
  return WendrilClass::wrap(*type, PyWendril(std::move(*started), std::move(engine), ::getpid()));
}

constexpr const char* kInitDoc =
    "Starts the engine's peer transport and returns its Wendril object.\n"
    "\n"
    "Takes the engine's capsules (runtime, executor, federation directory, outbound\n"
    "queue, keyring signer, trust scoring, local signer) from the engine object, a\n"
    "daskor.Engine or any object that passes its capsule methods on, and shares that\n"
    "engine's runtime, directory, outbound queue, deny-list and other services; signs envelopes with the engine's\n"
    "local Ed25519 identity; writes the canonical bootstrap peers into the directory;\n"
    "builds the mesh transport (unless disable_telvane: its identity file, TCP\n"
    "listen and bootstrap addresses, announce interval) and, when https_listen_addr\n"
    "is given, the HTTPS transport after it; starts listening,\n"
    "delivering durable sends and sweeping the queue until the object is closed or\n"
    "dropped, and installs it for the C ABI of this process. A second call for the\n"
    "same engine answers the same running transport when the settings agree.\n"
    "\n"
    "Keyword-only delivery settings: replay_window_seconds (the skew allowed to an\n"
    "envelope's sent_at, and how long its nonce is remembered; 1 to 86400),\n"
    "replay_cache_capacity (nonces remembered at most; 1 to 20000000),\n"
    "handled_ledger_capacity (how many of the handled durable texts sent last are\n"
    "remembered at least; 1 to 1000000000) and durable_ack_timeout_seconds (the\n"
    "wait for a durable text's acknowledgement before it is sent again, and for an\n"
    "ephemeral text's delivery attestation over the mesh; 1 to 86400).";

// Closes the running transports before the engines' own exit hooks run.
constexpr pyffi::Signature kCloseAll{"", "_close_all", {}};
pyffi::PyResult<pyffi::Ref> close_all(PyObject*, const pyffi::Args&) {
  // Comes first, so the exit is already noted when closing the hosts starts to end waits and
  // deliveries.
  note_interpreter_exiting();
  {
    // Released because closing can block while other threads still need the interpreter lock to
    // finish.
    pyffi::AllowThreads released;
    host::close_all_hosts();
  }
  return pyffi::Ref::none();
}

// ---- module -----------------------------------------------------------------------

pyffi::PyResult<void> populate(pyffi::Module& module) {
  // Each step stops at its first failure with the exception pending, which makes the import fail
  // and not leave a half-filled module in use.
  auto version = pyffi::to_python(kVersion);
  if (!version || !module.add("__version__", *version)) return pyffi::error_set();
  auto schemas = pyffi::to_python(std::vector<std::string>{kSupportedSchemaVersion});
  if (!schemas || !module.add("SUPPORTED_SCHEMA_VERSIONS", *schemas)) return pyffi::error_set();
  // The functions share one signature, so the list can hold them as plain pointers. A new
  // Python-visible type has to be added here to be reachable from the module.
  for (auto make : {wendril_type, durable_handle_type, subscription_handle_type, verified_feed_subscription_type,
                    network_event_subscription_type, replication_handle_type}) {
    auto type = make();
    if (!type || !module.add_type(*type)) return pyffi::error_set();
  }
  // Static because the function object made from it keeps pointing at this definition after
  // `populate` returns; the same goes for the one below.
  static PyMethodDef init_def = pyffi::function_def<kInit, init_wendril_runtime>(kInitDoc);
  if (!module.add_function(&init_def)) return pyffi::error_set();
  static PyMethodDef close_all_def = pyffi::function_def<kCloseAll, close_all>("Stops every running transport.");
  if (!module.add_function(&close_all_def)) return pyffi::error_set();
  // Exit hooks run in reverse order of registration. An engine module that registered its hook
  // before this import therefore has it run after `_close_all`, so the transports stop while the
  // engine is still there.
  auto atexit = pyffi::check(PyImport_ImportModule("atexit"));
  if (!atexit) return pyffi::error_set();
  // Read back from the module, so it must come after `add_function` above.
  auto hook = pyffi::check(PyObject_GetAttrString(module.get(), "_close_all"));
  if (!hook) return pyffi::error_set();
  // `atexit` keeps its own reference to the hook. What `register` returns is needed only to see
  // whether the call failed.
  auto registered = pyffi::check(PyObject_CallMethod(atexit->get(), "register", "O", hook->get()));
  if (!registered) return pyffi::error_set();
  return {};
}

int exec_wendril(PyObject* module) { return pyffi::exec_module(module, populate); }

// Python calls the exec entry after it has created the module object, and the zero entry ends the
// list. Both this and the definition below are at namespace scope because Python keeps using them
// after the import.
PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_wendril)},
    {0, nullptr},
};

PyModuleDef module_definition =
    pyffi::module_def("wendril", "Peer transport of Vistrel: init_wendril_runtime and the Wendril class.", slots);

}  // namespace

}  // namespace wendril::ffi::python

// Returns the definition, not a finished module: the import system creates the module from it and
// then runs the exec slot, which calls `populate`. The name after `PyInit_` must match the
// module's name, or the import does not find it.
PyMODINIT_FUNC PyInit_wendril() { return PyModuleDef_Init(&wendril::ffi::python::module_definition); }
