// Capsules for the other native modules of the process. They read only the
// handle's own references: no usability check, no waiting, so they also
// answer on a closed engine and in a forked child.

#include <fmt/format.h>

#include "common/log.hpp"
#include "daskor/engine/capsules.hpp"
#include "frame.hpp"
#include "method_tables.hpp"

namespace daskor::ffi::python {

namespace capsule_methods_unit {
namespace {

using engine::kCapsuleVersion;

constexpr std::string_view kLogTarget = "daskor::ffi::python";

// An optional capsule the engine cannot hand out: ValueError whose text is
// the capsule's marker alone, which a module that falls back without it
// matches exactly; why is logged (at info: the fall-back is the engine's
// configuration, not a fault).
tl::unexpected<pyffi::ErrorSet> raise_unavailable(std::string_view method, const char* marker, std::string_view why) {
  VLOG_INFO(kLogTarget, {{"method", method}, {"marker", marker}}, "{}: {}", marker, why);
  return pyffi::raise(PyExc_ValueError, marker);
}

// A capsule the host could not create becomes VistrelQueryError naming the
// method; whatever the value held has been released by then.
pyffi::PyResult<pyffi::Ref> capsule_or_failure(std::string_view method, pyffi::PyResult<pyffi::Ref> capsule) {
  if (capsule) return capsule;
  pyffi::PendingError cause = pyffi::take_pending_error();
  const std::string text = cause.value ? pyffi::to_text(cause.value.get()) : std::string("capsule creation failed");
  return vistrel_query_error().raise(fmt::format("{}: {}", method, text));
}

constexpr pyffi::Signature kKeyringSigner{"Engine", "keyring_signer_capsule", {}};

pyffi::PyResult<pyffi::Ref> keyring_signer_capsule(EngineHandle& engine, const pyffi::Args&) {
  return in_frame_unchecked(engine, [&](EngineCall& call) {
    const auto& local = call.engine().local_signer();
    engine::KeyringSignerHandle handle{call.engine().signing_key_id(), call.engine().platform_signer(),
                                       local ? local->pqc_signer() : nullptr};
    return capsule_or_failure(kKeyringSigner.name,
                              pyffi::make_capsule(engine::kKeyringSignerCapsule, kCapsuleVersion, std::move(handle)));
  });
}

constexpr pyffi::Signature kLocalSigner{"Engine", "local_signer_capsule", {}};

pyffi::PyResult<pyffi::Ref> local_signer_capsule(EngineHandle& engine, const pyffi::Args&) {
  return in_frame_unchecked(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    engine::LocalSignerShare local = call.engine().local_signer();
    if (!local)
      return raise_unavailable(kLocalSigner.name, "local_signer_unavailable",
                               "the engine was built without local_key_id and local_key_path");
    return capsule_or_failure(kLocalSigner.name,
                              pyffi::make_capsule(engine::kLocalSignerCapsule, kCapsuleVersion, std::move(local)));
  });
}

constexpr pyffi::Signature kRuntimeHandle{"Engine", "runtime_handle_capsule", {}};

pyffi::PyResult<pyffi::Ref> runtime_handle_capsule(EngineHandle& engine, const pyffi::Args&) {
  return in_frame_unchecked(engine, [&](EngineCall& call) {
    engine::RuntimeShare runtime = call.runtime();
    return capsule_or_failure(kRuntimeHandle.name,
                              pyffi::make_capsule(engine::kRuntimeHandleCapsule, kCapsuleVersion, std::move(runtime)));
  });
}

constexpr pyffi::Signature kExecutor{"Engine", "executor_capsule", {}};

pyffi::PyResult<pyffi::Ref> executor_capsule(EngineHandle& engine, const pyffi::Args&) {
  return in_frame_unchecked(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    AsyncExecutor* executor = common::async_executor_create(call.runtime());
    if (executor == nullptr) return vistrel_query_error().raise("executor_capsule: out of memory");
    return capsule_or_failure(kExecutor.name, pyffi::make_capsule(engine::kExecutorCapsule, kCapsuleVersion,
                                                                  engine::ExecutorShare(executor)));
  });
}

constexpr pyffi::Signature kFederationDirectory{"Engine", "federation_directory_capsule", {}};

pyffi::PyResult<pyffi::Ref> federation_directory_capsule(EngineHandle& engine, const pyffi::Args&) {
  return in_frame_unchecked(engine, [&](EngineCall& call) {
    engine::FederationDirectoryShare directory = call.engine().directory();
    return capsule_or_failure(kFederationDirectory.name, pyffi::make_capsule(engine::kFederationDirectoryCapsule,
                                                                             kCapsuleVersion, std::move(directory)));
  });
}

constexpr pyffi::Signature kOutboundQueue{"Engine", "outbound_queue_capsule", {}};

pyffi::PyResult<pyffi::Ref> outbound_queue_capsule(EngineHandle& engine, const pyffi::Args&) {
  return in_frame_unchecked(engine, [&](EngineCall& call) {
    engine::OutboundQueueShare outbound = call.engine().outbound();
    return capsule_or_failure(kOutboundQueue.name,
                              pyffi::make_capsule(engine::kOutboundQueueCapsule, kCapsuleVersion, std::move(outbound)));
  });
}

constexpr pyffi::Signature kBlobStorage{"Engine", "blob_storage_capsule", {}};

pyffi::PyResult<pyffi::Ref> blob_storage_capsule(EngineHandle& engine, const pyffi::Args&) {
  return in_frame_unchecked(engine, [&](EngineCall& call) {
    engine::BlobStorageShare blobs = call.engine().transport_services().held_content;
    return capsule_or_failure(kBlobStorage.name,
                              pyffi::make_capsule(engine::kBlobStorageCapsule, kCapsuleVersion, std::move(blobs)));
  });
}

constexpr pyffi::Signature kTrustScoring{"Engine", "trust_scoring_capsule", {}};

// The engine installs no admission gate, so there is no scorer to share.
pyffi::PyResult<pyffi::Ref> trust_scoring_capsule(EngineHandle& engine, const pyffi::Args&) {
  return in_frame_unchecked(engine, [&](EngineCall&) -> pyffi::PyResult<pyffi::Ref> {
    return raise_unavailable(kTrustScoring.name, "trust_scoring_unavailable",
                             "the engine installs no trust-scoring admission gate");
  });
}

}  // namespace
}  // namespace capsule_methods_unit

std::span<const PyMethodDef> capsule_methods() {
  using namespace capsule_methods_unit;
  static const PyMethodDef methods[] = {
      engine_method<kKeyringSigner, keyring_signer_capsule>(
          "Capsule \"daskor::keyring_signer\": the platform signer, its key id and the local\n"
          "post-quantum signer when there is one."),
      engine_method<kRuntimeHandle, runtime_handle_capsule>(
          "Capsule \"daskor::runtime_handle\": the engine's runtime, for modules built with this\n"
          "library. Modules built apart use executor_capsule()."),
      engine_method<kLocalSigner, local_signer_capsule>(
          "Capsule \"daskor::local_signer\": the local signing identity. ValueError\n"
          "\"local_signer_unavailable\" when the engine has none (the reason is logged)."),
      engine_method<kExecutor, executor_capsule>(
          "Capsule \"daskor::executor_capsule_v1\": the executor table through which another module\n"
          "spawns its futures on the engine's runtime (check abi_version first)."),
      engine_method<kFederationDirectory, federation_directory_capsule>(
          "Capsule \"daskor::federation_directory\": the engine's federation directory service."),
      engine_method<kOutboundQueue, outbound_queue_capsule>(
          "Capsule \"daskor::outbound_queue\": the engine's outbound service, the door to its\n"
          "durable outbound queue and its ledger of handled messages."),
      engine_method<kBlobStorage, blob_storage_capsule>(
          "Capsule \"daskor::blob_storage\": the blobs the engine holds, as the transport serves them."),
      engine_method<kTrustScoring, trust_scoring_capsule>(
          "Capsule \"daskor::trust_scoring\": the scorer of the installed admission gate.\n"
          "ValueError \"trust_scoring_unavailable\" when none is installed (the reason is logged)."),
  };
  return methods;
}

}  // namespace daskor::ffi::python
