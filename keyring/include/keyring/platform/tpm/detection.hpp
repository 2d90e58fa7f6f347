// Whether the machine has a TPM 2.0, what kind, and a connection to it.
//
// Ownership: a TpmContext owns its ESAPI and TCTI contexts (move only) and
// releases both when destroyed; esys() lends the handle for as long as the
// context lives. Thread-safety: detection is safe from any thread; a context is
// used by one thread at a time (the TPM signer keeps its own behind a mutex).
#pragma once

#include <optional>
#include <string>

#include <tss2/tss2_esys.h>
#include <tss2/tss2_tcti.h>

#include "keyring/error.hpp"
#include "keyring/platform/tpm_settings.hpp"

namespace keyring {

struct TpmDetection {
    bool present = false;      // a TPM device node exists
    bool is_discrete = false;  // a discrete chip (false for firmware TPMs and unknown kinds)
};

// Never fails; reads only the file system.
TpmDetection detect_tpm(const TpmSettings& settings = {});

// The sysfs description of the first TPM, else "TPM {major version}", else nothing.
std::optional<std::string> read_tpm_description(const TpmSettings& settings = {});

// An ESAPI context over a TCTI connection. Releasing it finalises ESAPI, then the TCTI.
class TpmContext {
public:
    TpmContext(TpmContext&& other) noexcept;
    TpmContext& operator=(TpmContext&& other) noexcept;
    TpmContext(const TpmContext&) = delete;
    TpmContext& operator=(const TpmContext&) = delete;
    ~TpmContext();

    ESYS_CONTEXT* esys() const noexcept { return esys_; }

private:
    friend KeyringResult<TpmContext> create_tpm_context(const TpmSettings& settings);
    TpmContext(TSS2_TCTI_CONTEXT* tcti, ESYS_CONTEXT* esys) noexcept : tcti_(tcti), esys_(esys) {}
    void release() noexcept;

    TSS2_TCTI_CONTEXT* tcti_ = nullptr;
    ESYS_CONTEXT* esys_ = nullptr;
};

// Opens a new connection: the resource manager node when it exists, else the raw node.
KeyringResult<TpmContext> create_tpm_context(const TpmSettings& settings = {});

}  // namespace keyring
