/*
 * Checks a trust grant's fields in order and returns the first broken rule as text.
 */
#include "daskor/directory/trust.hpp"

#include <fmt/format.h>

namespace daskor::federation {

tl::expected<void, std::string> TrustGrant::validate() const {
  if (key.empty()) return tl::unexpected(std::string("grant.key must be non-empty"));
  if (trusted_by.empty()) return tl::unexpected(std::string("grant.trusted_by must be non-empty"));
  // Both names are non-empty by now, so equality means a grant to oneself, not two blanks.
  if (trusted_by == key)
    return tl::unexpected(
        fmt::format("grant.trusted_by must differ from grant.key (no self-trust); got {}", key));
  switch (trust_relationship) {
    case TrustRelationship::registry:
      if (!trust_domains || trust_domains->empty())
        return tl::unexpected(
            std::string("Registry-relationship grants require a non-empty trust_domains list"));
      break;
    case TrustRelationship::direct:
      // Presence alone is refused, so even an empty list fails here.
      if (trust_domains)
        return tl::unexpected(
            std::string("Direct-relationship grants must have trust_domains=None"));
      break;
  }
  return {};
}

}  // namespace daskor::federation
