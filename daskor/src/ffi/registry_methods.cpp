// The consumer registry and the change feed. None of these methods releases
// the interpreter lock: each registry operation is a short map operation, and
// publish_change calls the subscribers on this thread, with the lock held.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "daskor/engine/registry_snapshots.hpp"
#include "frame.hpp"
#include "method_tables.hpp"
#include "python_objects.hpp"

namespace daskor::ffi::python {

namespace registry_methods_unit {
namespace {

// The second field is the default in Python notation; a parameter without one, such as name, must
// be passed.
constexpr pyffi::Param kRegisterParams[] = {{"name"}, {"substrates", "None"}};
constexpr pyffi::Signature kRegister{"Engine", "register_consumer", kRegisterParams};

pyffi::PyResult<pyffi::Ref> register_consumer(EngineHandle& engine, const pyffi::Args& args) {
  std::string name;
  std::optional<std::vector<std::string>> substrates;
  if (!args.into(name, substrates)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    // An omitted list and an explicit None both arrive as an empty optional and become an empty
    // vector, so such a consumer declares no substrate family.
    auto registered =
        call.engine().consumers().register_consumer(name, substrates.value_or(std::vector<std::string>{}));
    // Success carries no value, so the lambda takes no argument and Python receives None; a
    // refused registration goes through map_result's error path instead.
    return map_result(registered, [] { return pyffi::PyResult<pyffi::Ref>(pyffi::Ref::none()); });
  });
}

constexpr pyffi::Param kNameParams[] = {{"name"}};
constexpr pyffi::Signature kDeregister{"Engine", "deregister_consumer", kNameParams};

pyffi::PyResult<pyffi::Ref> deregister_consumer(EngineHandle& engine, const pyffi::Args& args) {
  std::string name;
  if (!args.into(name)) return pyffi::error_set();
  // The answer is converted directly, without map_result: an unknown name is reported by the
  // returned value, not by a registry error.
  return in_frame(
      engine, [&](EngineCall& call) { return pyffi::to_python(call.engine().consumers().deregister_consumer(name)); });
}

constexpr pyffi::Signature kListConsumers{"Engine", "list_consumers", {}};

pyffi::PyResult<pyffi::Ref> list_consumers(EngineHandle& engine, const pyffi::Args&) {
  return in_frame(engine, [&](EngineCall& call) {
    // The JSON is rendered from a snapshot, so the caller holds a detached picture that later
    // registrations do not change.
    return pyffi::to_python(engine::consumers_snapshot_json(call.engine().consumers().snapshot()));
  });
}

constexpr pyffi::Param kSubstrateParams[] = {{"substrate"}};
constexpr pyffi::Signature kSubstrateOwner{"Engine", "substrate_owner", kSubstrateParams};

pyffi::PyResult<pyffi::Ref> substrate_owner(EngineHandle& engine, const pyffi::Args& args) {
  std::string substrate;
  if (!args.into(substrate)) return pyffi::error_set();
  // Unlike subscribe, this method does not test the name with is_known_substrate, so a misspelt
  // family is not refused here.
  return in_frame(
      engine, [&](EngineCall& call) { return pyffi::to_python(call.engine().consumers().substrate_owner(substrate)); });
}

constexpr pyffi::Param kSubscribeParams[] = {{"substrate"}, {"callback"}};
constexpr pyffi::Signature kSubscribe{"Engine", "subscribe", kSubscribeParams};

pyffi::PyResult<pyffi::Ref> subscribe(EngineHandle& engine, const pyffi::Args& args) {
  std::string substrate;
  // Taken as a plain object reference; whether it can be called is tested inside the frame.
  pyffi::Ref callback;
  if (!args.into(substrate, callback)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    // Tested before the callback, so a call with an unknown substrate and the number 5 as callback
    // reports the substrate.
    if (!engine::is_known_substrate(substrate))
      return raise_error(engine::RegistryError(engine::RegistryError::UnknownSubstrate{substrate}));
    // Refusing here puts the error at the subscribe call that caused it, not at some later
    // publish. PyCallable_Check cannot fail, so 0 simply means not callable.
    if (PyCallable_Check(callback.get()) == 0) return pyffi::raise(PyExc_ValueError, "callback must be callable");
    // The subscriber is handed over as a shared pointer because the subscription has to outlive
    // this call.
    auto id = call.engine().subscriptions().subscribe(substrate, std::make_shared<PythonSubscriber>(callback));
    // This number is the handle that unsubscribe expects, and it is also the key under which
    // list_subscriptions shows the subscription.
    return map_result(id, [](std::uint64_t value) { return pyffi::to_python(value); });
  });
}

constexpr pyffi::Param kUnsubscribeParams[] = {{"subscription_id"}};
constexpr pyffi::Signature kUnsubscribe{"Engine", "unsubscribe", kUnsubscribeParams};

pyffi::PyResult<pyffi::Ref> unsubscribe(EngineHandle& engine, const pyffi::Args& args) {
  std::uint64_t id = 0;
  if (!args.into(id)) return pyffi::error_set();
  // This method and list_subscriptions run through in_frame_unchecked, the other six through
  // in_frame. Removing the same id twice is no error: the first call returns True, the second
  // False.
  return in_frame_unchecked(
      engine, [&](EngineCall& call) { return pyffi::to_python(call.engine().subscriptions().unsubscribe(id)); });
}

constexpr pyffi::Param kPublishParams[] = {{"substrate"}, {"event_json"}};
constexpr pyffi::Signature kPublish{"Engine", "publish_change", kPublishParams};

pyffi::PyResult<pyffi::Ref> publish_change(EngineHandle& engine, const pyffi::Args& args) {
  std::string substrate;
  std::string event_json;
  if (!args.into(substrate, event_json)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    // The event text is passed on as given. This method neither parses it nor tests the substrate
    // itself; a refusal can only come back through the result of publish.
    auto called = call.engine().subscriptions().publish(substrate, event_json);
    // A count of 2 becomes the Python integer 2; an error result takes map_result's other path and
    // never reaches this lambda.
    return map_result(called, [](std::size_t count) { return pyffi::to_python(count); });
  });
}

constexpr pyffi::Signature kListSubscriptions{"Engine", "list_subscriptions", {}};

pyffi::PyResult<pyffi::Ref> list_subscriptions(EngineHandle& engine, const pyffi::Args&) {
  return in_frame_unchecked(engine, [&](EngineCall& call) {
    return pyffi::to_python(engine::subscriptions_snapshot_json(call.engine().subscriptions().snapshot()));
  });
}

}  // namespace
}  // namespace registry_methods_unit

std::span<const PyMethodDef> registry_methods() {
  using namespace registry_methods_unit;
  // Static because the returned span only points at the entries. It carries its own length, eight,
  // and the table has no kEndOfMethods entry, so code that needs a terminated table must add one.
  // Each entry ties a signature to a function; they have to agree on the number and order of
  // parameters.
  static const PyMethodDef methods[] = {
      engine_method<kRegister, register_consumer>(
          "Registers (or re-registers) an in-process consumer of the engine, with the substrate\n"
          "families it declares as its own. close() refuses while consumers are registered."),
      engine_method<kDeregister, deregister_consumer>("Removes a consumer; True when it was registered."),
      engine_method<kListConsumers, list_consumers>(
          "The registered consumers as JSON: {name: {\"registered_at\": ..., \"substrates\": [...]}}."),
      engine_method<kSubstrateOwner, substrate_owner>(
          "The consumer (smallest name) that declares the substrate family, or None."),
      engine_method<kSubscribe, subscribe>(
          "Calls callback(substrate, event_json) on every publish_change to the substrate family;\n"
          "returns the subscription id."),
      engine_method<kUnsubscribe, unsubscribe>("Removes a subscription; True when it existed."),
      engine_method<kPublish, publish_change>(
          "Calls every subscriber of the substrate family, in subscription order, on this thread;\n"
          "returns how many were called. A subscriber that raises is logged and skipped."),
      engine_method<kListSubscriptions, list_subscriptions>(
          "The live subscriptions as JSON: {\"<id>\": \"<substrate>\"}."),
  };
  return methods;
}

}  // namespace daskor::ffi::python
