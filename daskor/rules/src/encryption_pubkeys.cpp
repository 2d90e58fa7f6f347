#include "daskor/rules/encryption_pubkeys.hpp"

#include <fmt/format.h>

#include "common/encoding.hpp"

namespace daskor::rules {

common::Result<void, FederationError> validate_encryption_pubkey(std::string_view member, std::string_view base64,
                                                                 std::size_t required_length) {
  auto raw = common::base64_decode(base64);
  if (!raw)
    return common::unexpected(FederationError::InvalidArgument{
        fmt::format("encryption_pubkeys.{} not valid base64: {}", member, raw.error())});
  if (raw->size() != required_length)
    return common::unexpected(FederationError::InvalidArgument{
        fmt::format("encryption_pubkeys.{} must be {} raw bytes, got {}", member, required_length, raw->size())});
  return {};
}

common::Result<void, FederationError> validate_encryption_pubkeys(std::string_view x25519_base64,
                                                                  std::string_view ml_kem_768_base64) {
  if (auto ok = validate_encryption_pubkey("x25519_base64", x25519_base64, kX25519PublicKeySize); !ok) return ok;
  return validate_encryption_pubkey("ml_kem_768_base64", ml_kem_768_base64, kMlKem768PublicKeySize);
}

}  // namespace daskor::rules
