// How a refused signature check through the directory is named to callers:
// the fixed text of a signer the directory does not hold, and the code and
// display text a binding or a transport reports for any refusal.
//
//   if (crypto.detail == kUnknownKeyText) ...           // the signer is unknown
//   raise(verify_refusal_code(error));                  // "verify_unknown_key", "verify_hybrid_crypto", ...
//
// Pure; safe from any thread. The functions borrow the error for the call.
#pragma once

#include <string>
#include <string_view>

#include "common/export.hpp"
#include "verification/hybrid_verify.hpp"

namespace daskor::rules {

// The text of the Crypto failure for a key id the directory does not hold.
inline constexpr std::string_view kUnknownKeyText = "verify_unknown_key";

// The code a caller reports for a refused verification: "verify_unknown_key"
// when the failure's text names it, else the failure's kind.
VISTREL_EXPORT std::string_view verify_refusal_code(const verification::HybridVerifyError& error);
// The failure's display text ("crypto: verify_unknown_key", ...).
VISTREL_EXPORT std::string verify_refusal_text(const verification::HybridVerifyError& error);

}  // namespace daskor::rules
