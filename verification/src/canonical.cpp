/*
 * Puts two canonical JSON writers behind canonicalizer objects: one forwards to
 * to_canonical_bytes, the other to canonicalize_jcs by way of to_jcs_bytes, which recasts a
 * failure as a CanonicalizationError.
 */
#include "verification/canonical.hpp"

#include "verification/jcs.hpp"
#include "verification/python_canonical.hpp"

namespace verification {

std::string CanonicalizationError::message() const { return common::case_message(*this); }

CanonicalBytes to_jcs_bytes(const common::json::Value& value) {
  auto bytes = canonicalize_jcs(value);
  if (!bytes)
    return tl::unexpected<CanonicalizationError>(
        CanonicalizationError::ByteEquivalenceViolated{"jcs (rfc 8785): " + bytes.error().message()});
  return std::move(*bytes);
}

CanonicalBytes PythonJsonDumpsCanonicalizer::canonicalize(const common::json::Value& value) const {
  return to_canonical_bytes(value);
}

CanonicalBytes JcsCanonicalizer::canonicalize(const common::json::Value& value) const { return to_jcs_bytes(value); }

// The function-local static is built once, on the first call, even when threads race; every caller
// shares that one const instance.
const PythonJsonDumpsCanonicalizer& python_canonicalizer() noexcept {
  static const PythonJsonDumpsCanonicalizer instance;
  return instance;
}

const JcsCanonicalizer& jcs_canonicalizer() noexcept {
  static const JcsCanonicalizer instance;
  return instance;
}

}  // namespace verification
