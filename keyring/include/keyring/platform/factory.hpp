// Picks the process's classical signer: the TPM when the machine shows a TPM
// device node and the TPM comes up, otherwise an ECDSA P-256 SoftwareSigner
// whose key file lives in the keyring's data directory. Every call probes
// afresh, blocks, and returns a new signer.
//
// Ownership: the caller owns the signer returned (a unique_ptr; the engine
// shares it afterwards). Thread-safety: the functions may be called from any
// thread, but they block on the file system and the TPM: the engine calls them
// once, while it is built, outside the runtime's tasks.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "keyring/platform/tpm_settings.hpp"
#include "keyring/signer.hpp"

namespace keyring {

using SignerBox = std::unique_ptr<HardwareSigner>;

// The signer of the deployment's key; hardware is preferred, never required.
KeyringResult<SignerBox> create_platform_signer(std::string_view alias, const TpmSettings& settings = {});

KeyringResult<SignerBox> create_hardware_signer(std::string_view alias, bool require_hardware,
                                                const TpmSettings& settings = {});

// The software fallback: a SoftwareSigner in default_key_dir().
KeyringResult<SignerBox> create_software_signer(std::string_view alias, bool require_hardware);

// QUELM_DATA_DIR verbatim when set and UTF-8 (empty: the working directory,
// where the key file then lands); else "pellory" in the user's
// data directory ($XDG_DATA_HOME when absolute, else $HOME/.local/share, HOME
// falling back to the password database); else ".".
std::filesystem::path default_key_dir();

// True when either TPM device node exists (the TPM behind it is not opened).
bool tpm_device_present(const TpmSettings& settings = {});

}  // namespace keyring
