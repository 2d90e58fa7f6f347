// The signing key's TPM-wrapped parts as kept on disk: the magic "QTK1", then
// the marshalled TPM2B_PUBLIC and TPM2B_PRIVATE. Only the TPM that made them
// can load them, under the same primary key.
#pragma once

#include <tss2/tss2_tpm2_types.h>

#include "keyring/signer.hpp"

namespace keyring::tpm {

struct KeyBlob {
    TPM2B_PUBLIC public_part{};
    TPM2B_PRIVATE private_part{};
};

Bytes encode_key_blob(const TPM2B_PUBLIC& public_part, const TPM2B_PRIVATE& private_part);
// The error text says what is wrong with the bytes.
tl::expected<KeyBlob, std::string> decode_key_blob(ByteView bytes);

}  // namespace keyring::tpm
