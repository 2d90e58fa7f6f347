// The failure of a verification check: a sentence made by the check that
// failed ("JCS canonicalization failed: invalid float value", "locale
// inclusion proof leaf_index 4 >= tree_size 4"). It is the payload of the
// verification core's IntegrityError variant.
#pragma once

#include <string>
#include <utility>

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace verification {

struct IntegrityError {
  std::string detail;

  // The variant's display text.
  std::string message() const { return "Integrity check error: " + detail; }
  friend bool operator==(const IntegrityError&, const IntegrityError&) = default;
};

template <class T>
using CheckResult = tl::expected<T, IntegrityError>;

inline tl::unexpected<IntegrityError> integrity_failure(std::string detail) {
  return tl::unexpected<IntegrityError>(IntegrityError{std::move(detail)});
}

}  // namespace verification

template <>
struct fmt::formatter<verification::IntegrityError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const verification::IntegrityError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
