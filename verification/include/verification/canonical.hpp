// The two canonical forms behind one interface: signature checks that accept
// either form take a Canonicalizer.
//
//   const Canonicalizer& form = schema_is_legacy ? python_canonicalizer() : jcs_canonicalizer();
//   auto bytes = form.canonicalize(value);
//
// The canonicalizers hold no state: the two shared instances live for the whole
// process and are safe from any thread; each call returns new bytes the caller
// owns.
#pragma once

#include <string>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "common/error_cases.hpp"
#include "common/json.hpp"

namespace verification {

// The canonicalization failure of the storage engine's verification error.
struct CanonicalizationErrorCases {
  // "canonicalization byte-equivalence violated: {detail}", the detail naming
  // the form: "jcs (rfc 8785): Integrity check error: JCS canonicalization failed: ..."
  struct ByteEquivalenceViolated {
    static constexpr std::string_view kind = "ByteEquivalenceViolated";
    std::string detail;
    std::string message() const { return "canonicalization byte-equivalence violated: " + detail; }
  };
};

class CanonicalizationError : public CanonicalizationErrorCases,
                              public common::ErrorCases<CanonicalizationErrorCases::ByteEquivalenceViolated> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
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
