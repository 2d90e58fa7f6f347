#include "daskor/directory/trust.hpp"

#include <fmt/format.h>

#include "directory/invalid_argument.hpp"

namespace daskor::directory {

tl::expected<void, FederationError> TrustGrant::validate() const {
  if (key.empty()) return invalid_argument("grant.key must be non-empty");
  if (trusted_by.empty()) return invalid_argument("grant.trusted_by must be non-empty");
  if (trusted_by == key)
    return invalid_argument(fmt::format("grant.trusted_by must differ from grant.key (no self-trust); got {}", key));
  switch (trust_relationship) {
    case TrustRelationship::registry:
      if (!trust_domains || trust_domains->empty())
        return invalid_argument("Registry-relationship grants require a non-empty trust_domains list");
      break;
    case TrustRelationship::direct:
      if (trust_domains) return invalid_argument("Direct-relationship grants must have trust_domains=None");
      break;
  }
  return {};
}

}  // namespace daskor::directory
