/*
 * Obtains the process's signing key handle under a bootstrap lock, retrying when the key store
 * fails, and logs what kind of storage holds the key. Initialisation takes its factory and its
 * sleep as parameters, so the retry loop depends on neither the real keyring nor the real clock.
 * Failures come back as values: a refused lock and a failing keyring are separate cases of one
 * error type. The logging functions are separate calls that initialisation does not make itself.
 * The storage report shares a caller-owned flag across calls to avoid repeating its advice.
 */
#include "daskor/engine/platform_signer.hpp"

#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/log.hpp"
#include "daskor/engine/bootstrap_lock.hpp"
#include "keyring/platform/factory.hpp"

namespace daskor::engine {

namespace {

constexpr std::string_view kPlatformSignerLogTarget = "daskor::ffi::python";

}  // namespace

// The returned callable captures nothing, so it may be stored and called repeatedly; each call
// asks the keyring afresh and hands ownership of the new signer to a SharedSigner.
SignerFactory keyring_platform_signer_factory() {
  return [](const std::string& key_id) -> keyring::KeyringResult<SharedSigner> {
    auto signer = keyring::create_platform_signer(key_id);
    if (!signer) return keyring::keyring_failure(std::move(signer).error());
    return SharedSigner(std::move(*signer));
  };
}

// Blocks the calling thread for the whole delay.
void sleep_for_retry(std::chrono::milliseconds delay) { std::this_thread::sleep_for(delay); }

std::string SignerInitErrorCases::BootstrapLockRefused::message() const {
  return fmt::format("bootstrap lock: {}", error.message());
}
std::string SignerInitErrorCases::Keyring::message() const { return fmt::format("quelm-keyring: {}", error.message()); }

std::string SignerInitError::message() const { return common::case_message(*this); }

// Makes one attempt plus at most one per entry in kSignerRetryDelays, so an empty table would mean
// a single try. Every factory error is retried, whatever its kind.
common::Result<SharedSigner, SignerInitError> initialise_platform_signer(const std::string& key_id,
                                                                         const std::filesystem::path& lock_path,
                                                                         const SignerFactory& factory,
                                                                         const RetrySleep& sleep) {
  // This local lives until the function returns, so it spans all factory calls and the sleeps
  // between them.
  auto lock = acquire_bootstrap_lock(lock_path);
  if (!lock) return common::make_unexpected(SignerInitError(SignerInitError::BootstrapLockRefused{std::move(lock).error()}));

  auto signer = factory(key_id);
  for (std::size_t retry = 0; !signer && retry < kSignerRetryDelays.size(); ++retry) {
    // Attempts are numbered from 1: if the first call fails and the second succeeds, this logs
    // attempt 1 and the recovery line logs attempt 2 (retry is 0 for both).
    VLOG_WARN(kPlatformSignerLogTarget, {{"attempt", retry + 1}, {"error", signer.error().message()}},
              "daskor: signer init transient failure, retrying");
    sleep(kSignerRetryDelays[retry]);
    signer = factory(key_id);
    if (signer) VLOG_INFO(kPlatformSignerLogTarget, {{"attempt", retry + 2}}, "daskor: signer recovered after retry");
  }
  // Carries the last attempt's error; earlier ones appear only in the warnings above.
  if (!signer) return common::make_unexpected(SignerInitError(SignerInitError::Keyring{std::move(signer).error()}));
  return std::move(*signer);
}

void log_signer_initialised(const std::string& key_id, bool tpm_device_present) {
  // Both storage fields come from the caller's flag; the signer is not consulted.
  VLOG_INFO(kPlatformSignerLogTarget,
            {{"signing_key_id", key_id},
             {"hardware_backed", tpm_device_present},
             {"variant", tpm_device_present ? "hardware" : "software"}},
            "daskor: signer initialised");
}

// A plain text comparison from the start of the path. The trailing slashes keep whole directory
// names apart: "/tmp/seed" matches, while "/tmpdata/seed" and "/data/tmp/seed" do not.
bool looks_ephemeral(std::string_view path) noexcept {
  for (std::string_view prefix : {"/home/", "/root/", "/tmp/", "/var/cache/", "/var/tmp/"})
    if (path.starts_with(prefix)) return true;
  return false;
}

void log_signer_storage(const std::string& key_id, const keyring::StorageDescriptor& storage, bool path_acknowledged,
                        std::atomic<bool>& warned) {
  // Acknowledged, or said already in this process: told at INFO.
  auto told = [&] { return path_acknowledged || warned.exchange(true); };
  std::visit(
      [&](const auto& kind) {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, keyring::storage::Hardware>) {
          VLOG_INFO(kPlatformSignerLogTarget,
                    {{"signing_key_id", key_id},
                     {"hardware_type", keyring::name(kind.hardware_type)},
                     {"blob_path", kind.blob_path ? kind.blob_path->string() : std::string("none")}},
                    "daskor: signer storage = hardware");
        } else if constexpr (std::is_same_v<Kind, keyring::storage::SoftwareFile>) {
          const std::string path = kind.path.string();
          const bool ephemeral = looks_ephemeral(path);
          // The path test must come first, because told() sets the flag: otherwise a persistent
          // path would use up the one warning.
          if (ephemeral && !told()) {
            VLOG_WARN(kPlatformSignerLogTarget, {{"signing_key_id", key_id}, {"path", path}},
                      "daskor: SoftwareSigner seed path looks ephemeral. Container writable layers, /tmp and /home "
                      "are wiped on restart, which churns the deployment identity. Mount a persistent volume and "
                      "set QUELM_DATA_DIR=<volume-mount-point>. Suppress this warning with "
                      "DASKOR_KEYRING_PATH_OK=1 once you've verified the path is on persistent storage.");
          } else {
            // An ephemeral path gets here only after told() returned true, so "suppressed" can
            // simply repeat that test.
            VLOG_INFO(kPlatformSignerLogTarget, {{"signing_key_id", key_id}, {"path", path}, {"suppressed", ephemeral}},
                      "daskor: signer storage = software_file");
          }
        } else if constexpr (std::is_same_v<Kind, keyring::storage::SoftwareOsKeyring>) {
          // Shares the flag with the file case, so a warning from either one silences the other.
          if (kind.scope == keyring::KeyringScope::User && !told()) {
            VLOG_WARN(kPlatformSignerLogTarget, {{"signing_key_id", key_id}, {"backend", kind.backend}},
                      "daskor: signer storage = OS keyring (USER scope). User-session-scoped entries disappear at "
                      "logout or session end and are not suitable for longitudinal-score primitives. Reconfigure "
                      "quelm-keyring for system-scope storage, or move to filesystem-backed seed on a persistent "
                      "volume. Suppress with DASKOR_KEYRING_PATH_OK=1 once audited.");
          } else {
            VLOG_INFO(kPlatformSignerLogTarget,
                      {{"signing_key_id", key_id}, {"backend", kind.backend}, {"scope", keyring::name(kind.scope)}},
                      "daskor: signer storage = OS keyring");
          }
        } else {
          // Ignores both the acknowledgement and the flag, so it warns on each call. A storage
          // kind added without its own branch would also land here.
          VLOG_WARN(kPlatformSignerLogTarget, {{"signing_key_id", key_id}},
                    "daskor: signer storage = IN-MEMORY ONLY. The key dies with the process; deployment identity "
                    "churns on every restart. This signer variant is for dev/test only — production deployments "
                    "MUST use Hardware, SoftwareFile (persistent), or SoftwareOsKeyring (system scope).");
        }
      },
      storage);
}

}  // namespace daskor::engine
