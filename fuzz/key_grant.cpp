// Key-grant envelopes as a recipient receives them (JSON text), both
// versions. Properties: an envelope that reads writes back as envelope text
// that reads as the same grant and is written the same again; a recipient
// holding fixed keys either refuses the envelope or returns a DEK in base64.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/encoding.hpp"
#include "crypto/key_grant_json.hpp"
#include "crypto/mlkem768.hpp"
#include "crypto/primitives.hpp"
#include "support.hpp"

namespace {

using namespace crypto;
using namespace crypto::key_grant;

struct Recipient {
  std::string x25519_priv;
  std::string mlkem_priv;  // the 64-byte seed d || z
  std::string mlkem_pub;

  Recipient() {
    std::array<std::uint8_t, kX25519KeySize> x{};
    x.fill(0x24);
    x25519_priv = common::base64_encode(x);
    std::array<std::uint8_t, mlkem768::kSeedSize> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(255 - i);
    mlkem_priv = common::base64_encode(seed);
    auto ek = mlkem768::keygen_from_seed(seed);
    if (!ek) fuzz::fail("fixed ML-KEM seed refused");
    mlkem_pub = common::base64_encode(*ek);
  }
};

template <class Read>
void check_envelope(std::string_view text, Read read) {
  auto wrap = read(text);
  if (!wrap) return;
  const std::string written = to_json(*wrap);
  auto again = read(written);
  if (!again) fuzz::fail("written envelope does not read back", written + "\n" + again.error().message());
  fuzz::require(to_json(*again) == written, "written envelope reads back different", written);
}

void check_dek(const common::OperationResult<std::string>& unwrapped) {
  if (!unwrapped) return;
  fuzz::require(common::base64_decode(*unwrapped).has_value(), "unwrapped DEK is not base64", *unwrapped);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Recipient recipient;
  const std::string_view text = fuzz::as_text(data, size);
  fuzz::read_record<KeyGrantWrapB64>(text);
  fuzz::read_record<KeyGrantWrapV2B64>(text);
  check_envelope(text, [](std::string_view t) { return wrap_from_json(t); });
  check_envelope(text, [](std::string_view t) { return wrap_v2_from_json(t); });
  check_dek(unwrap_dek_b64(recipient.x25519_priv, text));
  check_dek(unwrap_dek_v2_b64(recipient.x25519_priv, recipient.mlkem_priv, recipient.mlkem_pub, text));
  return 0;
}
