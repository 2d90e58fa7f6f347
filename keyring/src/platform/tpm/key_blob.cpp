#include "platform/tpm/key_blob.hpp"

#include <array>
#include <cstring>

#include <tss2/tss2_mu.h>

#include "platform/tpm/tss_error.hpp"

namespace keyring::tpm {

namespace {
constexpr std::array<std::uint8_t, 4> kMagic = {'Q', 'T', 'K', '1'};
}

Bytes encode_key_blob(const TPM2B_PUBLIC& public_part, const TPM2B_PRIVATE& private_part) {
    Bytes out(kMagic.size() + sizeof(TPM2B_PUBLIC) + sizeof(TPM2B_PRIVATE));
    std::memcpy(out.data(), kMagic.data(), kMagic.size());
    std::size_t offset = kMagic.size();
    // Both structures fit the buffer by construction, so marshalling cannot fail.
    Tss2_MU_TPM2B_PUBLIC_Marshal(&public_part, out.data(), out.size(), &offset);
    Tss2_MU_TPM2B_PRIVATE_Marshal(&private_part, out.data(), out.size(), &offset);
    out.resize(offset);
    return out;
}

tl::expected<KeyBlob, std::string> decode_key_blob(ByteView bytes) {
    if (bytes.size() < kMagic.size() || std::memcmp(bytes.data(), kMagic.data(), kMagic.size()) != 0) {
        return tl::unexpected(std::string("not a TPM key blob (bad magic)"));
    }
    KeyBlob blob;
    std::size_t offset = kMagic.size();
    TSS2_RC rc = Tss2_MU_TPM2B_PUBLIC_Unmarshal(bytes.data(), bytes.size(), &offset, &blob.public_part);
    if (rc != TSS2_RC_SUCCESS) return tl::unexpected(tss_error_text("Tss2_MU_TPM2B_PUBLIC_Unmarshal", rc));
    rc = Tss2_MU_TPM2B_PRIVATE_Unmarshal(bytes.data(), bytes.size(), &offset, &blob.private_part);
    if (rc != TSS2_RC_SUCCESS) return tl::unexpected(tss_error_text("Tss2_MU_TPM2B_PRIVATE_Unmarshal", rc));
    if (offset != bytes.size()) return tl::unexpected(std::string("trailing bytes after the TPM key blob"));
    return blob;
}

}  // namespace keyring::tpm
