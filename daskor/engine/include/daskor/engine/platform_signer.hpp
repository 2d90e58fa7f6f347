// The deployment's platform signer as construction brings it up: created
// under the bootstrap lock, retried on failure, then reported in the log.
//
//   auto signer = initialise_platform_signer("deploy-key", bootstrap_lock_path(),
//                                            keyring_platform_signer_factory(), sleep_for_retry);
//
// A failed creation is retried three times, after 200 ms, 500 ms and 1 s;
// every failure counts as transient. Each retry is announced at WARN (target
// "daskor::ffi::python") "daskor: signer init transient failure, retrying"
// with attempt (the attempt that failed, 1 to 3) and error; a later success is
// reported at INFO "daskor: signer recovered after retry" with attempt (2 to
// 4). The bootstrap lock is held from before the first attempt to after the
// last, and released whatever the outcome.
//
// Ownership: the signer comes back shared (SharedSigner: one immutable
// signer, held by the engine cell and whoever copies it); the factory and the
// sleep are called during the call only.
// Thread-safety: the functions may be called from any thread; they block it
// (the lock wait, the factory, the sleeps).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error_cases.hpp"
#include "common/export.hpp"
#include "common/result.hpp"
#include "daskor/engine/file_lock.hpp"
#include "keyring/error.hpp"
#include "keyring/signer.hpp"

namespace daskor::engine {

using SharedSigner = std::shared_ptr<const keyring::HardwareSigner>;
// Creates the signer of a key id; called once per attempt.
using SignerFactory = std::function<keyring::KeyringResult<SharedSigner>(const std::string& key_id)>;
// Sleeps between attempts.
using RetrySleep = std::function<void(std::chrono::milliseconds)>;

inline constexpr std::array<std::chrono::milliseconds, 3> kSignerRetryDelays = {
    std::chrono::milliseconds(200), std::chrono::milliseconds(500), std::chrono::milliseconds(1000)};

// The keyring's platform factory: the TPM when a device node is present and
// the TPM comes up, otherwise a software key file in the keyring's directory.
VISTREL_EXPORT SignerFactory keyring_platform_signer_factory();
// std::this_thread::sleep_for.
VISTREL_EXPORT void sleep_for_retry(std::chrono::milliseconds delay);

struct SignerInitErrorCases {
  struct BootstrapLockRefused {
    static constexpr std::string_view kind = "signer_bootstrap_lock";
    FileLockError error;
    std::string message() const;  // "bootstrap lock: {}"
  };
  struct Keyring {
    static constexpr std::string_view kind = "signer_keyring";
    keyring::KeyringError error;  // the last attempt's
    std::string message() const;  // "quelm-keyring: {}"
  };
};

class SignerInitError
    : public SignerInitErrorCases,
      public common::ErrorCases<SignerInitErrorCases::BootstrapLockRefused, SignerInitErrorCases::Keyring> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

common::Result<SharedSigner, SignerInitError> initialise_platform_signer(const std::string& key_id,
                                                                         const std::filesystem::path& lock_path,
                                                                         const SignerFactory& factory,
                                                                         const RetrySleep& sleep);

// INFO "daskor: signer initialised" with signing_key_id, hardware_backed and
// variant ("hardware" when a TPM device node was present, else "software").
void log_signer_initialised(const std::string& key_id, bool tpm_device_present);

// The events about where the signer keeps its key, by storage kind (all with
// signing_key_id): a seed file on a path that looks ephemeral, an OS keyring
// of user scope and an in-memory key warn, since the deployment identity would
// not survive a restart; `path_acknowledged` (DASKOR_KEYRING_PATH_OK set)
// turns the first two into INFO, and so does `warned` once it is set. The
// first of those two warnings sets it: the engine passes one flag for the
// whole process, whose later opens keep their keys in the same place, so the
// operator is told once at start-up, not at every Engine(...). Any thread.
void log_signer_storage(const std::string& key_id, const keyring::StorageDescriptor& storage, bool path_acknowledged,
                        std::atomic<bool>& warned);

// True for paths under /home/, /root/, /tmp/, /var/cache/ or /var/tmp/.
bool looks_ephemeral(std::string_view path) noexcept;

}  // namespace daskor::engine
