// Text of a TPM software stack response code, naming the command that failed.
#pragma once

#include <string>
#include <string_view>

#include <tss2/tss2_common.h>

namespace keyring::tpm {

// "Esys_Sign: tpm:parameter(1):structure is the wrong size (0x000001d5)"
std::string tss_error_text(std::string_view command, TSS2_RC rc);

}  // namespace keyring::tpm
