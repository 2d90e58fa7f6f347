// The two canonical forms behind one interface: signature checks that accept
// either form take a Canonicalizer.
//
//   const Canonicalizer& form = schema_is_legacy ? python_canonicalizer() : jcs_canonicalizer();
//   auto bytes = form.canonicalize(value);
#pragma once

#include <string>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "common/json.hpp"

namespace verification {

// The canonicalization failure of the storage engine's verification error.
struct CanonicalizationError {
  std::string detail;  // "jcs (rfc 8785): Integrity check error: JCS canonicalization failed: ..."

  std::string message() const { return "canonicalization byte-equivalence violated: " + detail; }
  friend bool operator==(const CanonicalizationError&, const CanonicalizationError&) = default;
};

using CanonicalBytes = tl::expected<std::string, CanonicalizationError>;

// RFC 8785 bytes with the failure wrapped as a CanonicalizationError.
CanonicalBytes to_jcs_bytes(const common::json::Value& value);

class Canonicalizer {
 public:
  virtual ~Canonicalizer() = default;
  virtual CanonicalBytes canonicalize(const common::json::Value& value) const = 0;
};

// Python json.dumps form (python_canonical.hpp); never fails.
class PythonJsonDumpsCanonicalizer final : public Canonicalizer {
 public:
  CanonicalBytes canonicalize(const common::json::Value& value) const override;
};

// RFC 8785 form (jcs.hpp).
class JcsCanonicalizer final : public Canonicalizer {
 public:
  CanonicalBytes canonicalize(const common::json::Value& value) const override;
};

// Shared stateless instances.
const PythonJsonDumpsCanonicalizer& python_canonicalizer() noexcept;
const JcsCanonicalizer& jcs_canonicalizer() noexcept;

}  // namespace verification

template <>
struct fmt::formatter<verification::CanonicalizationError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const verification::CanonicalizationError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
