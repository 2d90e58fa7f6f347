// Wendril.start_replication and the ReplicationHandle class: the Python
// control of a running replication (wendril/replication).

#include <unistd.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "binding.hpp"
#include "common/display_text.hpp"
#include "wendril/replication/kinds.hpp"
#include "wendril/replication/runtime.hpp"
#include "wendril/runtime/wendril.hpp"

namespace wendril::ffi::python {

namespace {

namespace rep = wendril::replication;

// Every Python reference to one handle shares this; the first stop empties it.
struct Inner {
  // Guards the pointer below and nothing more: running() and stop() hold it just long enough to
  // copy or move that pointer, and the calls on the runtime itself are made after it is released.
  std::mutex mutex;
  std::shared_ptr<rep::ReplicationRuntime> runtime;
};

struct PyReplication {
  std::shared_ptr<Inner> inner;
  // Shared ownership of what stop() waits on, so the handle can still wait for the round loops
  // when the Wendril object it came from is gone.
  std::shared_ptr<common::Runtime> runtime;
  // Copied from the Wendril object at the start. The handle's methods compare it before they touch
  // the mutex, which matters after a fork: the child's copy of a mutex may be held by a thread it
  // does not have.
  pid_t pid = 0;
};

using ReplicationClass = pyffi::NativeClass<PyReplication>;
pyffi::TypeCell replication_cell;

// On an unknown kind the ValueError is already set when this returns, so callers just pass
// error_set() on.
pyffi::PyResult<rep::EnvelopeKind> kind_of(const std::string& token) {
  auto kind = rep::parse_kind(token);
  if (!kind) return pyffi::raise(PyExc_ValueError, kind.error().message());
  return *kind;
}

// Returns a copy taken under the lock, or null once stopped. The copy keeps the runtime alive for
// a caller that overlaps with stop(), so a call that got it just before may still reach a runtime
// that is stopping.
std::shared_ptr<rep::ReplicationRuntime> running(const PyReplication& h) {
  std::lock_guard lock(h.inner->mutex);
  return h.inner->runtime;
}

constexpr pyffi::Param kRegisterParams[] = {{"peer_key_id"}, {"kind"}};
constexpr pyffi::Signature kRegisterPeer{"ReplicationHandle", "register_peer", kRegisterParams};
pyffi::PyResult<pyffi::Ref> register_peer(PyObject* self, const pyffi::Args& args) {
  std::string peer, token;
  if (!args.into(peer, token)) return pyffi::error_set();
  // Parsed before the process check and the stopped check, so a misspelt kind raises ValueError
  // even on a stopped handle.
  auto kind = kind_of(token);
  if (!kind) return pyffi::error_set();
  const auto& h = ReplicationClass::value(self);
  if (auto same = check_same_process(h.pid); !same) return pyffi::error_set();
  // On a stopped handle this registers nothing and still returns None.
  if (auto rt = running(h)) rt->register_peer(std::move(peer), *kind);
  return pyffi::Ref::none();
}

constexpr pyffi::Signature kRegisteredCount{"ReplicationHandle", "registered_count", {}};
pyffi::PyResult<pyffi::Ref> registered_count(PyObject* self, const pyffi::Args&) {
  const auto& h = ReplicationClass::value(self);
  if (auto same = check_same_process(h.pid); !same) return pyffi::error_set();
  auto rt = running(h);
  return pyffi::to_python(static_cast<std::uint64_t>(rt ? rt->registered_count() : 0));
}

constexpr pyffi::Signature kStop{"ReplicationHandle", "stop", {}};
pyffi::PyResult<pyffi::Ref> stop(PyObject* self, const pyffi::Args&) {
  const auto& h = ReplicationClass::value(self);
  if (auto same = check_same_process(h.pid); !same) return pyffi::error_set();
  std::shared_ptr<rep::ReplicationRuntime> rt;
  {
    std::lock_guard lock(h.inner->mutex);
    rt = std::move(h.inner->runtime);  // later calls see it stopped at once
  }
  // Waits outside the lock, so other methods of the handle are not held up by it. A second stop()
  // finds null here and returns at once, even while the first is still waiting.
  if (rt) wait(h.runtime, rt->stop());
  return pyffi::Ref::none();
}

constexpr pyffi::Param kStartParams[] = {{"peers"}, {"cadence_seconds", "None"}};
constexpr pyffi::Signature kStartReplication{"Wendril", "start_replication", kStartParams};
// One entry of `peers`: a (peer_key_id, kind) pair of texts; anything else
// (a key id alone, as a list of key ids gives it) is refused naming the form.
pyffi::PyResult<std::vector<std::string>> peer_pair(PyObject* entry) {
  auto refused = [&] {
    std::string shown = "an object whose repr() failed";
    // A failing repr() or text conversion leaves `shown` at its fallback and a Python error
    // pending, which is cleared below before the TypeError is raised.
    if (pyffi::Ref repr = pyffi::Ref::steal(PyObject_Repr(entry))) {
      if (auto text = pyffi::from_python<std::string>(repr.get())) shown = common::clipped_echo(*text);
    }
    PyErr_Clear();
    return pyffi::raise(PyExc_TypeError,
                        fmt::format("argument 'peers': each entry is a (peer_key_id, kind) pair of texts, such as "
                                    "(\"peer-b\", \"revocation\"); got {}",
                                    shown));
  };
  // A str is itself a sequence: without the first test a key id such as "ab" could pass for the
  // pair ("a", "b").
  if (PyUnicode_Check(entry) || !PySequence_Check(entry)) return refused();
  auto pair = pyffi::from_python<std::vector<std::string>>(entry);
  if (!pair) {
    // The failed conversion's exception has to go first, as refused() calls repr(), which must not
    // run with one pending.
    PyErr_Clear();
    return refused();
  }
  // The length is not checked here: ("a", "key", "x") gets through and is refused by
  // start_replication once the wiring has been checked.
  return std::move(*pair);
}

pyffi::PyResult<pyffi::Ref> start_replication(PyObject* self, const pyffi::Args& args) {
  std::vector<pyffi::Ref> entries;
  std::optional<std::uint64_t> cadence;
  if (!args.into(entries, cadence)) return pyffi::error_set();
  std::vector<std::vector<std::string>> peers;
  for (const auto& entry : entries) {
    auto pair = peer_pair(entry.get());
    if (!pair) return pyffi::error_set();
    peers.push_back(std::move(*pair));
  }
  auto& w = pyffi::NativeClass<PyWendril>::value(self);
  if (auto same = check_same_process(w.pid); !same) return pyffi::error_set();
  const auto& object = w.host->wendril();
  // The wiring is checked before the kinds, so that a Wendril object that
  // cannot replicate says so whatever it is asked for.
  if (!object->directory_service()) return pyffi::raise(PyExc_ValueError, "wendril has no federation_directory wired");
  if (object->transports().empty()) return pyffi::raise(PyExc_ValueError, "wendril has no transport wired");
  rep::ReplicationSettings settings;
  for (const auto& pair : peers) {
    if (pair.size() != 2)
      return pyffi::raise(PyExc_TypeError,
                          fmt::format("argument 'peers': a pair has {} elements, not 2 (peer_key_id, kind)", pair.size()));
    auto kind = kind_of(pair[1]);
    if (!kind) return pyffi::error_set();
    settings.pairs.push_back({pair[0], *kind});
  }
  // With None the settings keep their own cadence.
  if (cadence) {
    // Seconds beyond what a duration holds are as good as never.
    const std::uint64_t capped = std::min<std::uint64_t>(*cadence, std::uint64_t{1} << 40);
    // 2^40 seconds is some 34,800 years. Uncapped, a value such as 2^64 - 1 would turn negative in
    // the signed count; 0 passes through unchanged to rep::start_replication.
    settings.cadence = std::chrono::seconds(capped);
  }
  auto started = rep::start_replication(*object, std::move(settings));
  if (!started) return pyffi::raise(PyExc_ValueError, started.error().message());
  auto type = replication_handle_type();
  if (!type) return pyffi::error_set();
  auto inner = std::make_shared<Inner>();
  inner->runtime = std::move(*started);
  return ReplicationClass::wrap(*type, PyReplication{std::move(inner), object->runtime(), w.pid});
}

}  // namespace

PyMethodDef start_replication_method() {
  return pyffi::method_def<kStartReplication, start_replication>(
      "Starts replication rounds with peers: `peers` is a list of (peer_key_id, kind) pairs, such\n"
      "as [(\"peer-b\", \"revocation\")] (kinds: key, attestation, revocation, identity_occurrence,\n"
      "family, community, the three membership and occurrence revocations, location_proof), each\n"
      "a round this side begins every cadence_seconds (30 when None; 0 is refused). Returns the\n"
      "ReplicationHandle; the peer answers with its handle's register_peer(\"this-key-id\", kind).\n"
      "One replication runs on a Wendril object: while one started before runs (its handle held,\n"
      "stop() not called), another start is refused (ValueError \"replication already runs on this\n"
      "Wendril object: ...\").");
}

pyffi::PyResult<PyTypeObject*> replication_handle_type() {
  return replication_cell.get([] {
    // Static because CPython's method descriptors point into this array for as long as the type
    // lives.
    static PyMethodDef methods[] = {
        pyffi::method_def<kRegisterPeer, register_peer>("Answers the rounds a peer begins for one kind."),
        pyffi::method_def<kRegisteredCount, registered_count>("The pairs registered; 0 once stopped."),
        pyffi::method_def<kStop, stop>("Ends every round loop and waits for them; idempotent."),
        pyffi::kEndOfMethods,
    };
    return ReplicationClass::create_type(pyffi::ClassSpec{
        .qualified_name = "wendril.ReplicationHandle", .doc = "A running replication.", .methods = methods});
  });
}

}  // namespace wendril::ffi::python
