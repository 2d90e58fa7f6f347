// Reading an NV area in chunks; the EK certificate read is this at its index.
#pragma once

#include <tss2/tss2_esys.h>

#include "keyring/signer.hpp"

namespace keyring::tpm {

KeyringResult<Bytes> read_nv_certificate(ESYS_CONTEXT* context, TPM2_HANDLE nv_index);

// TPMS_PCR_SELECTION of PCRs 0-7 in the SHA-256 bank.
TPML_PCR_SELECTION pcr_selection_0_to_7();

}  // namespace keyring::tpm
