// Where the TPM is looked for and how it is reached. The defaults are the
// kernel's device nodes, its sysfs attributes and the device TCTI; only code
// (tests, benchmarks) changes them, never configuration or input.
//
// A plain value, copied into each signer that uses it; safe from any thread
// like any value.
#pragma once

#include <filesystem>
#include <string>

namespace keyring {

struct TpmSettings {
    std::filesystem::path tpm0 = "/dev/tpm0";      // the raw TPM device
    std::filesystem::path tpmrm0 = "/dev/tpmrm0";  // the kernel's resource manager
    std::filesystem::path sysfs_tpm0 = "/sys/class/tpm/tpm0";
    // TCTI configuration for the TCTI loader. Empty: the device TCTI on the
    // chosen device node ("device:/dev/tpmrm0" or "device:/dev/tpm0").
    std::string tcti;
};

}  // namespace keyring
