#include "daskor/rules/verify_refusal.hpp"

namespace daskor::rules {

std::string_view verify_refusal_code(const verification::HybridVerifyError& error) {
  if (error.message().find(kUnknownKeyText) != std::string::npos) return kUnknownKeyText;
  return error.token();
}

std::string verify_refusal_text(const verification::HybridVerifyError& error) { return error.message(); }

}  // namespace daskor::rules
