// The role entry points: install_relay (the relay handler on the process's
// shared Wendril object), install_node (node mode: a relay of its own and the
// read API) and its handle VistrelNode; install_ret_relay (the mesh-native
// relay, a Wendril object of its own over the Telvane mesh) and its handle
// RetRelay.
//
// Every wait on the engine's runtime releases the interpreter lock
// (pyffi::wait_on), as every other call into the library does.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "classes.hpp"
#include "common/display_text.hpp"
#include "common/encoding.hpp"
#include "daskor/engine/engine_slot.hpp"
#include "daskor/rules/text_bounds.hpp"
#include "pyffi/wait.hpp"
#include "vistrel_core/role/roles.hpp"
#include "wendril/ffi/c_abi/slot.hpp"
#include "wendril/http/tls.hpp"
#include "wendril/runtime/wendril.hpp"

namespace vistrel_core::ffi::python {

namespace {

// Raised by engine_access when the process has no live engine, before a role is started.
constexpr const char* kNoEngine = "daskor Engine not initialized — construct daskor.Engine first";
// Shared by engine_access and shut_down, for an engine runtime that is needed but gone.
constexpr const char* kNoRuntime = "daskor runtime handle not available";

// The node's own signing identity: a setting of the deployment. Its seeds
// live in a folder only the owner may enter, never in a shared one such as
// /tmp, where another user could plant a key.
constexpr const char* kNodeKeyId = "quelm-node-v0.4";
// Read at each install_node call, so a change of the environment counts for the next start.
constexpr const char* kNodeKeyIdEnv = "VISTREL_NODE_KEY_ID";
constexpr const char* kNodeSeedDirEnv = "VISTREL_NODE_SEED_DIR";

std::string node_key_id() {
  const char* set = std::getenv(kNodeKeyIdEnv);
  // A variable set to the empty string counts as unset.
  return set && *set ? std::string(set) : std::string(kNodeKeyId);
}

// The first setting that isn't empty wins. With key id k1, XDG_DATA_HOME=/data gives
// /data/vistrel/k1-seed; with just HOME=/home/u it is /home/u/.local/share/vistrel/k1-seed; with
// neither, the path is relative to the working directory.
std::filesystem::path node_seed_dir(const std::string& key_id) {
  // An explicit directory is used exactly as written; the key id is not appended.
  if (const char* set = std::getenv(kNodeSeedDirEnv); set && *set) return set;
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data && *data) return std::filesystem::path(data) / "vistrel" / (key_id + "-seed");
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home && *home ? home : ".") / ".local" / "share" / "vistrel" / (key_id + "-seed");
}

// Created with its parents, owner-only; a failure is left for the signer's
// load to report as the missing seed.
void make_seed_dir(const std::filesystem::path& dir) {
  // The error_code overloads keep these filesystem calls from throwing on an operating system
  // error.
  std::error_code ec;
  if (std::filesystem::exists(dir, ec)) return;
  std::filesystem::create_directories(dir, ec);
  if (!ec) std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
}

// The transport's Wendril class, for the argument checks.
pyffi::PyResult<void> require_wendril(const pyffi::Args& args, std::size_t index) {
  // The class is looked up through Python, so it is whatever the wendril package exports at the
  // time of the call.
  auto module = pyffi::check(PyImport_ImportModule("wendril"));
  if (!module) return pyffi::error_set();
  auto type = pyffi::check(PyObject_GetAttrString(module->get(), "Wendril"));
  if (!type) return pyffi::error_set();
  PyObject* given = args.raw(index);
  // Three outcomes: 1 for an instance, subclasses included, 0 for another type, and -1 when the
  // check itself raised, whose exception is passed on.
  const int is = PyObject_IsInstance(given, type->get());
  if (is < 0) return pyffi::error_set();
  if (is == 0) {
    (void)pyffi::wrong_type(given, "Wendril");
    return args.argument_error(index);
  }
  return {};
}

// Shared ownership of both, so neither the engine nor its runtime can be destroyed under a role
// start that is still being waited for.
struct EngineAccess {
  std::shared_ptr<daskor::engine::EngineCell> engine;
  std::shared_ptr<common::Runtime> runtime;
};

// Looks up the engine first and the runtime second, with a message of its own for each, so the
// caller can tell a missing engine from one whose runtime is gone.
pyffi::PyResult<EngineAccess> engine_access() {
  auto& slot = daskor::engine::EngineSlot::process();
  auto engine = slot.live();
  if (!engine) return pyffi::raise(PyExc_RuntimeError, kNoEngine);
  auto runtime = slot.current_runtime();
  if (!runtime) return pyffi::raise(PyExc_RuntimeError, kNoRuntime);
  return EngineAccess{std::move(engine), std::move(runtime)};
}

// The second argument names the input in the message, so listen_addr, ret_listen_addr and a
// bootstrap peer share this parser yet fail with distinguishable ValueErrors.
pyffi::PyResult<wendril::http::SocketAddress> socket_address(const std::string& text, std::string_view what) {
  auto parsed = wendril::http::parse_socket_address(text);
  if (!parsed)
    return pyffi::raise(PyExc_ValueError,
                        fmt::format("invalid {} {}: {}", what, common::debug_quoted(text), parsed.error().message()));
  return *parsed;
}

// ---- VistrelNode -------------------------------------------------------------------

struct NodeValue {
  // Shared with a shutdown in progress, which holds its own copy of the pointer.
  std::shared_ptr<role::RoleSlot> slot;
};
using NodeClass = pyffi::NativeClass<NodeValue>;
// Filled through vistrel_node_type, which install_node calls before wrapping a result.
pyffi::TypeCell node_cell;

// Runs a role's shutdown on the engine's runtime; its failure is a
// RuntimeError "{prefix}: {}". The slot is shared for the wait: the host may
// drop its object meanwhile. A role already shut down (by an earlier call,
// or by the engine's close, which takes its runtime with it) needs nothing
// more.
template <class Error>
pyffi::PyResult<pyffi::Ref> shut_down(std::shared_ptr<role::RoleSlot> slot,
                                      common::Task<common::Result<void, Error>> (*shutdown)(role::RoleSlot&),
                                      std::string_view prefix) {
  // No runtime and a stopped slot is the normal state after the engine's close, hence None. No
  // runtime with a slot still running is an error, as there is nothing to run the shutdown on.
  // With a runtime the shutdown task runs whatever the slot's state, so it has to accept a role
  // that has already stopped.
  auto runtime = daskor::engine::EngineSlot::process().current_runtime();
  if (!runtime && !slot->running()) return pyffi::Ref::none();
  if (!runtime) return pyffi::raise(PyExc_RuntimeError, kNoRuntime);
  // The task gets a reference to the slot, which stays valid because the by-value parameter lives
  // until the wait is over.
  auto stopped = pyffi::wait_on(runtime, shutdown(*slot));
  if (!stopped) return pyffi::raise(PyExc_RuntimeError, fmt::format("{}: {}", prefix, stopped.error().message()));
  return pyffi::Ref::none();
}

constexpr pyffi::Signature kNodeShutdown{"VistrelNode", "shutdown", {}};

// The error type of shut_down is deduced from the function pointer, so the node and the mesh relay
// can fail with different types and share the code.
pyffi::PyResult<pyffi::Ref> node_shutdown(PyObject* self, const pyffi::Args&) {
  return shut_down(NodeClass::value(self).slot, &role::node::shutdown, "node shutdown");
}

constexpr pyffi::Signature kNodeAddress{"VistrelNode", "listen_addresses", {}};

// (read API address, relay intake address) as texts, or None once shut down.
pyffi::PyResult<pyffi::Ref> node_addresses(PyObject* self, const pyffi::Args&) {
  // The addresses are asked for separately; if either is missing the answer is None, not a
  // half-filled tuple.
  const auto& slot = *NodeClass::value(self).slot;
  auto api = slot.api_address();
  auto relay = slot.relay_address();
  if (!api || !relay) return pyffi::Ref::none();
  auto a = pyffi::to_python(*api);
  auto r = pyffi::to_python(*relay);
  if (!a || !r) return pyffi::error_set();
  // PyTuple_Pack takes references of its own, so the two held here can be released normally on
  // return.
  return pyffi::check(PyTuple_Pack(2, a->get(), r->get()));
}

PyObject* node_repr(PyObject*) noexcept { return PyUnicode_FromString("VistrelNode(<running>)"); }

// ---- install_node ------------------------------------------------------------------

constexpr pyffi::Param kNodeParams[] = {{"engine"},     {"listen_addr"}, {"peer_acl"}, {"upstream"},
                                        {"_retention"}, {"scoring"},     {"ux"}};
// The empty class name marks a function of the module, not a method.
constexpr pyffi::Signature kNode{"", "install_node", kNodeParams};

// Reads and checks the arguments, finds the engine, then fills the configuration and waits for the
// start. The indexes are positions in kNodeParams, so reordering that table means renumbering
// here. Nothing on disk is touched until the arguments have passed.
pyffi::PyResult<pyffi::Ref> install_node(PyObject*, const pyffi::Args& args) {
  if (!require_wendril(args, 0)) return pyffi::error_set();
  auto listen_text = args.get<std::string>(1);
  if (!listen_text) return pyffi::error_set();
  auto acl = peer_acl_keys(args, 2);
  if (!acl) return pyffi::error_set();
  auto upstream = args.get<std::vector<std::string>>(3);
  if (!upstream) return pyffi::error_set();
  // Index 4, _retention, is skipped on purpose: its value is neither read nor checked.
  auto scoring = scoring_values(args, 5);
  if (!scoring) return pyffi::error_set();
  auto ux = ux_roots(args, 6);
  if (!ux) return pyffi::error_set();
  // Comes before the address is parsed, so without an engine a malformed listen_addr is reported
  // as the missing engine.
  auto access = engine_access();
  if (!access) return pyffi::error_set();
  auto listen = socket_address(*listen_text, "listen_addr");
  if (!listen) return pyffi::error_set();

  role::NodeConfig config;
  // Must be set before the next line, which builds the default directory name from it.
  config.key_id = node_key_id();
  config.seed_dir = node_seed_dir(config.key_id);
  // Done ahead of the start, so the directory exists when the relay looks for its seed.
  make_seed_dir(config.seed_dir);
  config.upstream = std::move(*upstream);
  config.api_root = std::move(ux->api_root);
  config.web_root = std::move(ux->web_root);
  // An empty list arrives here both for PeerAcl() and for PeerAcl([]).
  config.peer_acl = std::move(*acl);
  config.listen_addr = *listen;
  config.engine = access->engine;
  config.sample_size_gate = scoring->sample_size_gate;
  config.orvel_calibration_version = scoring->orvel_calibration_version;
  // Blocks the calling Python thread until the start has succeeded or failed, but releases the
  // interpreter lock, so other Python threads go on running.
  auto started = pyffi::wait_on(access->runtime, role::node::run(std::move(config)));
  if (!started) return pyffi::raise(PyExc_RuntimeError, fmt::format("node mode: {}", started.error().message()));
  auto type = vistrel_node_type();
  if (!type) return pyffi::error_set();
  // From here the Python object shares ownership of the running role and can stop it through
  // shutdown().
  return NodeClass::wrap(*type, NodeValue{std::move(*started)});
}

// ---- install_relay and the mesh relay ------------------------------------------------

constexpr pyffi::Param kRelayParams[] = {{"wendril"}};
constexpr pyffi::Signature kRelay{"", "install_relay", kRelayParams};

// The handler goes onto the process's one assembled Wendril object, the one
// init_wendril_runtime installed (and the C ABI reaches): the Python handle
// given is checked for its type, and the object it stands for is that one.
pyffi::PyResult<pyffi::Ref> install_relay(PyObject*, const pyffi::Args& args) {
  if (!require_wendril(args, 0)) return pyffi::error_set();
  // Asked of the Python handle itself, because the shared object fetched further down is not
  // derived from that handle.
  auto closed = pyffi::check(PyObject_GetAttrString(args.raw(0), "closed"));
  if (!closed) return pyffi::error_set();
  const int is_closed = PyObject_IsTrue(closed->get());
  // -1 means that evaluating the truth value raised; testing it first keeps it from being taken
  // for "closed" by the comparison with zero below.
  if (is_closed < 0) return pyffi::error_set();
  if (is_closed != 0)
    return pyffi::raise(PyExc_RuntimeError,
                        "attach vistrel-core relay handler: wendril: this Wendril object is closed");
  auto access = engine_access();
  if (!access) return pyffi::error_set();
  // Can be empty even with a valid handle, since the type check says nothing about what is
  // installed in the process.
  auto shared = wendril::ffi::c_abi::installed_wendril();
  if (!shared)
    return pyffi::raise(PyExc_RuntimeError,
                        "attach vistrel-core relay handler: wendril: no Wendril object is running in this process");
  // The local pointer keeps the shared object alive while the handler is being attached.
  auto attached = pyffi::wait_on(access->runtime, role::relay::run(*shared, access->engine));
  if (!attached)
    return pyffi::raise(PyExc_RuntimeError,
                        fmt::format("attach vistrel-core relay handler: {}", attached.error().message()));
  // No handle is returned: unlike the other two roles, this one gives Python nothing to shut down.
  return pyffi::Ref::none();
}

// The dots are a placeholder for the signature text, not a usable default; install_ret_relay asks
// args.given whether the last argument was passed.
constexpr pyffi::Param kRetParams[] = {
    {"key_id"}, {"seed_dir"}, {"ret_identity_path"}, {"ret_listen_addr"}, {"ret_bootstrap_peers", "..."}};
constexpr pyffi::Signature kRet{"", "install_ret_relay", kRetParams};

// ---- RetRelay ------------------------------------------------------------------------

// What the start reported, as the getters give it, and the running relay.
struct RetRelayValue {
  // Taken once at the start, so the getters answer from these copies without asking the relay, and
  // keep answering after a shutdown.
  std::string listen_addr;
  std::string x25519_b64;
  std::string ed25519_b64;
  // Stays nullopt when the start reported no destination hash; the method then returns None.
  std::optional<std::string> dest_hash_hex;
  // The part shutdown() acts on; the texts above don't depend on it.
  std::shared_ptr<role::RoleSlot> slot;
};
using RetRelayClass = pyffi::NativeClass<RetRelayValue>;
pyffi::TypeCell ret_relay_cell;

// Checks the texts, parses the addresses, starts the relay on the engine's runtime, then copies
// what the start reported into a RetRelay. Bad input is refused before the start, so no partly
// configured relay is left running.
pyffi::PyResult<pyffi::Ref> install_ret_relay(PyObject*, const pyffi::Args& args) {
  std::string key_id, seed_dir, identity_path, listen_text;
  std::vector<std::string> peer_texts;
  // Takes the four required arguments; the optional fifth is read separately below.
  if (!args.into(key_id, seed_dir, identity_path, listen_text)) return pyffi::error_set();
  // The texts go into file names and the directory: refused as the engine
  // refuses its own arguments, before anything is read or made.
  if (key_id.empty()) return pyffi::raise(PyExc_ValueError, "key_id is empty");
  // Pairs each name with a pointer, so the strings are not copied into the list. The first refused
  // text ends the call, and its name appears in the refusal.
  for (const auto& [name, value] : {std::pair<std::string_view, const std::string*>{"key_id", &key_id},
                                    {"seed_dir", &seed_dir},
                                    {"ret_identity_path", &identity_path}})
    if (auto refusal = daskor::rules::text_refusal(name, *value)) return pyffi::raise(PyExc_ValueError, *refusal);
  // When left out, peer_texts stays empty and the relay starts without bootstrap peers. When
  // passed, it must convert to a list of strings.
  if (args.given(4)) {
    auto given = args.get<std::vector<std::string>>(4);
    if (!given) return pyffi::error_set();
    peer_texts = std::move(*given);
  }
  auto access = engine_access();
  if (!access) return pyffi::error_set();
  auto listen = socket_address(listen_text, "ret_listen_addr");
  if (!listen) return pyffi::error_set();
  // Parsed completely before the start: one malformed peer among five refuses the call instead of
  // being dropped.
  std::vector<wendril::http::SocketAddress> peers;
  for (const auto& text : peer_texts) {
    auto peer = socket_address(text, "bootstrap peer");
    if (!peer) return pyffi::error_set();
    peers.push_back(*peer);
  }

  role::RetRelayConfig config;
  config.key_id = std::move(key_id);
  config.seed_dir = std::move(seed_dir);
  config.ret_identity_path = std::move(identity_path);
  config.ret_listen_addr = *listen;
  config.ret_bootstrap_peers = std::move(peers);
  config.engine = access->engine;
  // The interpreter lock is released for the wait, as in install_node.
  auto started = pyffi::wait_on(access->runtime, role::ret_relay::run(std::move(config)));
  if (!started) return pyffi::raise(PyExc_RuntimeError, fmt::format("ret_relay: {}", started.error().message()));
  auto type = ret_relay_type();
  if (!type) return pyffi::error_set();
  // The initialisers follow the field order of RetRelayValue. The first three are all strings, so
  // a swapped pair would compile and report the wrong key or address. A relay without a listen
  // address is recorded as an empty text.
  RetRelayValue value{started->relay->ret_listen_address().value_or(std::string()),
                      common::base64_encode(started->transport_x25519_pubkey),
                      common::base64_encode(started->transport_ed25519_pubkey), std::nullopt, started->relay};
  // Two digits per byte, with the leading zero kept: the bytes 0a ff become "0aff", where an
  // unpadded format would give "aff".
  if (started->dest_hash) value.dest_hash_hex = fmt::format("{:02x}", fmt::join(*started->dest_hash, ""));
  return RetRelayClass::wrap(*type, std::move(value));
}

constexpr pyffi::Signature kRetShutdown{"RetRelay", "shutdown", {}};
// Follows the same path as node_shutdown, with its own task and message prefix.
pyffi::PyResult<pyffi::Ref> ret_relay_shutdown(PyObject* self, const pyffi::Args&) {
  return shut_down(RetRelayClass::value(self).slot, &role::ret_relay::shutdown, "ret_relay shutdown");
}

constexpr pyffi::Signature kRetPubkeys{"RetRelay", "transport_identity_pubkeys", {}};
// Builds a new dict at each call from the stored texts, so changing the result in Python doesn't
// affect the handle.
pyffi::PyResult<pyffi::Ref> ret_relay_pubkeys(PyObject* self, const pyffi::Args&) {
  const auto& v = RetRelayClass::value(self);
  return pyffi::DictBuilder().set("x25519_pub_base64", v.x25519_b64).set("ed25519_pub_base64", v.ed25519_b64).finish();
}

constexpr pyffi::Signature kRetX25519{"RetRelay", "transport_x25519_pubkey_b64", {}};
pyffi::PyResult<pyffi::Ref> ret_relay_x25519(PyObject* self, const pyffi::Args&) {
  return pyffi::to_python(RetRelayClass::value(self).x25519_b64);
}
constexpr pyffi::Signature kRetEd25519{"RetRelay", "transport_ed25519_pubkey_b64", {}};
pyffi::PyResult<pyffi::Ref> ret_relay_ed25519(PyObject* self, const pyffi::Args&) {
  return pyffi::to_python(RetRelayClass::value(self).ed25519_b64);
}
constexpr pyffi::Signature kRetDest{"RetRelay", "telvane_dest_hash_hex", {}};
pyffi::PyResult<pyffi::Ref> ret_relay_dest(PyObject* self, const pyffi::Args&) {
  // Tested explicitly so that a missing hash becomes None and not an empty string.
  const auto& hex = RetRelayClass::value(self).dest_hash_hex;
  if (!hex) return pyffi::Ref::none();
  return pyffi::to_python(*hex);
}
constexpr pyffi::Signature kRetListen{"RetRelay", "ret_listen_addr", {}};
pyffi::PyResult<pyffi::Ref> ret_relay_listen(PyObject* self, const pyffi::Args&) {
  // The address reported at the start, so its value doesn't change after shutdown().
  return pyffi::to_python(RetRelayClass::value(self).listen_addr);
}

PyObject* ret_relay_repr(PyObject* self) noexcept {
  const std::string text = fmt::format("RetRelay(listen={}, <running>)", RetRelayClass::value(self).listen_addr);
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

}  // namespace

// Called by populate while the module is being set up. The definitions are static because the
// function objects CPython creates keep pointers to them, so they must last as long as the
// process.
pyffi::PyResult<void> add_role_functions(pyffi::Module& module) {
  static PyMethodDef relay_def = pyffi::function_def<kRelay, install_relay>(
      "Registers the relay handler for accord event batches on the process's shared Wendril object\n"
      "(the one init_wendril_runtime assembled), replacing any handler registered for them.");
  static PyMethodDef node_def = pyffi::function_def<kNode, install_node>(
      "Starts node mode: a relay of its own, receiving envelopes over HTTP on the port after\n"
      "listen_addr, and the read API on listen_addr for the keys of peer_acl. Returns a\n"
      "VistrelNode once both listen; a port that cannot be bound fails the start.\n"
      "\n"
      "engine: the Wendril object that wendril.init_wendril_runtime returned (a daskor.Engine\n"
      "is refused: only this object's type is checked, and the node runs on the process's\n"
      "engine, which must be a SQLite one). listen_addr: \"IPv4:port\" or \"[IPv6]:port\".\n"
      "peer_acl: a PeerAcl listing the key ids whose bearer tokens the read API admits\n"
      "(PeerAcl() admits nobody). upstream: a list of destination key ids, [] for none.\n"
      "_retention: not used (None). scoring: a ScoringConfig. ux: a UxConfig.\n"
      "The relay signs with the seed ed25519.seed (32 bytes, owner-only; ml_dsa_65.seed beside\n"
      "it for a hybrid key) in $VISTREL_NODE_SEED_DIR, else ~/.local/share/vistrel/<key id>-seed,\n"
      "its key id $VISTREL_NODE_KEY_ID, else quelm-node-v0.4. See docs/node-mode.md.");
  static PyMethodDef ret_def = pyffi::function_def<kRet, install_ret_relay>(
      "Starts the mesh-native relay: a Wendril object of its own whose only transport is the Telvane\n"
      "mesh, with a TCP server on ret_listen_addr and a TCP client per bootstrap peer. Its transport\n"
      "identity is created owner-only at ret_identity_path on first run and reused after; the\n"
      "federation key key_id is read from seed_dir. Returns a RetRelay once the server listens.");
  // Stops at the first function that can't be added, with its exception pending.
  for (PyMethodDef* def : {&relay_def, &node_def, &ret_def})
    if (!module.add_function(def)) return pyffi::error_set();
  return {};
}

// The class has no constructor in its spec; install_node makes the instances by wrapping a started
// role. The method table is static for the same reason as the function definitions above.
pyffi::PyResult<PyTypeObject*> vistrel_node_type() {
  return node_cell.get([] {
    static PyMethodDef methods[] = {
        pyffi::method_def<kNodeShutdown, node_shutdown>(
            "Stops the read API's HTTP server (open requests finish), then the relay. A second call\n"
            "does nothing."),
        pyffi::method_def<kNodeAddress, node_addresses>(
            "(read API address, relay address) as texts while running, else None."),
        pyffi::kEndOfMethods,
    };
    return NodeClass::create_type(pyffi::ClassSpec{.qualified_name = "vistrel_core.VistrelNode",
                                                   .doc = "Handle to a running node-mode runtime.",
                                                   .methods = methods,
                                                   .repr = &node_repr});
  });
}

// Built like vistrel_node_type, likewise without a constructor: instances come from
// install_ret_relay. The values are exposed as methods rather than attributes, so Python code has
// to call them, as in relay.ret_listen_addr().
pyffi::PyResult<PyTypeObject*> ret_relay_type() {
  return ret_relay_cell.get([] {
    static PyMethodDef methods[] = {
        pyffi::method_def<kRetPubkeys, ret_relay_pubkeys>(
            "The transport public keys: {'x25519_pub_base64': ..., 'ed25519_pub_base64': ...}."),
        pyffi::method_def<kRetX25519, ret_relay_x25519>("The X25519 transport public key, base64."),
        pyffi::method_def<kRetEd25519, ret_relay_ed25519>("The Ed25519 transport public key, base64."),
        pyffi::method_def<kRetDest, ret_relay_dest>(
            "The announced mesh destination hash, 32 lower-case hex digits, or None."),
        pyffi::method_def<kRetListen, ret_relay_listen>("The address the mesh TCP server listens on."),
        pyffi::method_def<kRetShutdown, ret_relay_shutdown>(
            "Stops the relay's run loop and its mesh node; the port is free once this returns. A second\n"
            "call does nothing."),
        pyffi::kEndOfMethods,
    };
    return RetRelayClass::create_type(pyffi::ClassSpec{
        .qualified_name = "vistrel_core.RetRelay",
        .doc = "Handle to a running mesh-native relay: the transport public keys and an orderly shutdown().",
        .methods = methods,
        .repr = &ret_relay_repr});
  });
}

}  // namespace vistrel_core::ffi::python
