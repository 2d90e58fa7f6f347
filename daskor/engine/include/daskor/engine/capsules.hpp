// What the engine hands other native modules of the same process (the
// transport, the capture module) through named Python capsules, and the
// names they carry. A consumer opens a capsule under its exact name and
// version (pyffi::open_capsule), takes its own reference to the carried value
// and lets the capsule go; the value keeps what it shares alive independently
// of the Engine object.
//
//   auto* handle = pyffi::open_capsule<KeyringSignerHandle>(obj, kKeyringSignerCapsule, kCapsuleVersion);
//   auto signer = (*handle)->signer;   // a reference of the consumer's own
//
// The executor capsule is the one with a layout fixed for binaries built
// apart: its pointer leads to a slot holding the address of an AsyncExecutor
// record (common/async_executor.hpp), whose table the consumer checks by
// abi_version before calling.
//
// Ownership: each carried value owns shared references (or, for the executor,
// the AsyncExecutor record and the runtime reference it stands for).
// Thread-safety: the carried values are immutable; what they share is
// thread-safe as documented where it is defined.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "common/async_executor.hpp"
#include "common/export.hpp"
#include "common/runtime.hpp"
#include "daskor/engine/directory_service.hpp"
#include "daskor/engine/local_signer.hpp"
#include "daskor/engine/outbound_service.hpp"
#include "daskor/engine/platform_signer.hpp"
#include "daskor/engine/transport_services.hpp"
#include "keyring/signer.hpp"

namespace daskor::directory {
class TrustScoring;
}

namespace daskor::engine {

inline constexpr std::uint32_t kCapsuleVersion = 1;

inline constexpr const char* kKeyringSignerCapsule = "daskor::keyring_signer";
inline constexpr const char* kLocalSignerCapsule = "daskor::local_signer";
inline constexpr const char* kRuntimeHandleCapsule = "daskor::runtime_handle";
inline constexpr const char* kExecutorCapsule = DASKOR_EXECUTOR_CAPSULE_NAME;
inline constexpr const char* kFederationDirectoryCapsule = "daskor::federation_directory";
inline constexpr const char* kOutboundQueueCapsule = "daskor::outbound_queue";
inline constexpr const char* kBlobStorageCapsule = "daskor::blob_storage";
inline constexpr const char* kTrustScoringCapsule = "daskor::trust_scoring";

// The federation-directory capsule's value: the engine's directory service
// (a copy shares the cell's, its rules included).
using FederationDirectoryShare = DirectoryService;

// The outbound-queue capsule's value: the engine's outbound service, the one
// door to the durable queue and the ledger of handled messages.
using OutboundQueueShare = OutboundService;

// The blob-storage capsule's value: the blobs this engine holds, as the
// transport answers content fetches from them.
using BlobStorageShare = std::shared_ptr<const HeldContentService>;

// The trust-scoring capsule's value: the scorer of the installed admission
// gate. The engine installs none yet, so the method answers
// "trust_scoring_unavailable".
using TrustScoringShare = std::shared_ptr<directory::TrustScoring>;

// The keyring-signer capsule's value: the platform signer with its key id,
// and the local identity's post-quantum signer when the engine has one.
struct KeyringSignerHandle {
  std::string key_id;
  SharedSigner signer;
  std::shared_ptr<const keyring::PqcSigner> pqc_signer;  // may be null
};

// The local-signer capsule's value.
using LocalSignerShare = std::shared_ptr<const LocalSigner>;

// The runtime-handle capsule's value. It serves consumers built with this
// library; a binary built apart uses the executor capsule instead.
using RuntimeShare = std::shared_ptr<common::Runtime>;

// The executor capsule's value: owns an AsyncExecutor record (and with it one
// reference to the runtime) and releases it when the capsule goes.
class ExecutorShare {
 public:
  explicit ExecutorShare(AsyncExecutor* executor) noexcept : executor_(executor) {}
  ExecutorShare(ExecutorShare&& other) noexcept : executor_(std::exchange(other.executor_, nullptr)) {}
  ExecutorShare& operator=(ExecutorShare&&) = delete;
  ~ExecutorShare() { common::async_executor_release(executor_); }

  AsyncExecutor* executor() const noexcept { return executor_; }

 private:
  // First and only member: the capsule's pointer reads as AsyncExecutor**.
  AsyncExecutor* executor_;
};

static_assert(std::is_standard_layout_v<ExecutorShare> && sizeof(ExecutorShare) == sizeof(void*));

}  // namespace daskor::engine
