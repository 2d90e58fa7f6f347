#include "platform/tpm/tss_error.hpp"

#include <fmt/format.h>
#include <tss2/tss2_rc.h>

namespace keyring::tpm {

std::string tss_error_text(std::string_view command, TSS2_RC rc) {
    const char* decoded = Tss2_RC_Decode(rc);
    return fmt::format("{}: {} (0x{:08x})", command, decoded != nullptr ? decoded : "unknown error", rc);
}

}  // namespace keyring::tpm
