/*
 * Draws random bytes for a UUID, then overwrites its version and variant bits.
 */
#include "ids.hpp"

#include "crypto/primitives.hpp"

namespace wendril::runtime::detail {

common::Uuid random_uuid() {
  common::Uuid id;
  crypto::os_rng_fill_ungated(id.bytes);
  // Version 4 in the high half of byte 6, the variant in the top two bits of byte 8: 0xff becomes
  // 0x4f and 0xbf.
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0f) | 0x40);
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3f) | 0x80);
  return id;
}

std::string random_uuid_text() { return common::to_string(random_uuid()); }

}  // namespace wendril::runtime::detail
