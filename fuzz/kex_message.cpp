// Key-exchange handshake messages as a responder receives them (JSON text).
// Properties: a message that reads writes back as the same message; one that
// also decodes encodes back to the very same base64 texts (decoding is
// strict, so there is one text per byte string); a responder holding fixed
// keys either refuses the message or returns a session key record that
// reads back with a 32-byte key.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/encoding.hpp"
#include "crypto/kex_json.hpp"
#include "crypto/mlkem768.hpp"
#include "crypto/primitives.hpp"
#include "support.hpp"

namespace {

using namespace crypto;
using namespace crypto::hybrid_kex;

template <class T>
bool same_texts(const T& a, const T& b) {
  return common::json::to_text(a) == common::json::to_text(b);
}

struct Recipient {
  std::string x25519_priv;
  std::string mlkem_priv;  // the 64-byte seed d || z
  std::string mlkem_pub;

  Recipient() {
    std::array<std::uint8_t, kX25519KeySize> x{};
    x.fill(0x42);
    x25519_priv = common::base64_encode(x);
    std::array<std::uint8_t, mlkem768::kSeedSize> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i);
    mlkem_priv = common::base64_encode(seed);
    auto ek = mlkem768::keygen_from_seed(seed);
    if (!ek) fuzz::fail("fixed ML-KEM seed refused");
    mlkem_pub = common::base64_encode(*ek);
  }
};

void check_session_key(const common::OperationResult<std::string>& responded) {
  if (!responded) return;
  auto key = common::json::from_text<SessionKeyB64>(*responded);
  if (!key) fuzz::fail("session key record does not read back", *responded);
  auto bytes = common::base64_decode(key->session_key_b64);
  fuzz::require(bytes && bytes->size() == 32, "session key is not 32 bytes of base64");
}

template <class Text>
void check_message(std::string_view text) {
  auto message = fuzz::read_record<Text>(text);
  if (!message) return;
  auto decoded = from_b64(*message);
  if (!decoded) return;
  const Text encoded = to_b64(*decoded);
  fuzz::require(same_texts(encoded, *message), "decoded message encodes to other texts",
                common::json::to_text(*message) + "\n" + common::json::to_text(encoded));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Recipient recipient;
  const std::string_view text = fuzz::as_text(data, size);
  check_message<HybridHandshakeMsgB64>(text);
  check_message<ClassicalHandshakeMsgB64>(text);
  check_session_key(respond_hybrid_kex_b64(recipient.x25519_priv, recipient.mlkem_priv, recipient.mlkem_pub, text));
  check_session_key(respond_classical_kex_b64(recipient.x25519_priv, text));
  return 0;
}
