// Trust grants: one directory key trusting another, of a kind and on a
// footing. TrustGrant is what the host hands in (read only); TrustRow is
// what the engine returns for a stored grant (written only).
//
// Plain values that own their members; copyable. Safe from any thread like any
// value (the record descriptions are built once, on first use).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "common/record.hpp"
#include "common/record_codecs.hpp"
#include "common/time.hpp"
#include "daskor/errors.hpp"

namespace daskor::directory {

enum class TrustType { temporary, partnered, anonymous };
enum class TrustRelationship { direct, registry };

}  // namespace daskor::directory

template <>
struct common::json::EnumNames<daskor::directory::TrustType> {
  using E = daskor::directory::TrustType;
  static constexpr std::array<std::pair<E, std::string_view>, 3> names{{
      {E::temporary, "temporary"},
      {E::partnered, "partnered"},
      {E::anonymous, "anonymous"},
  }};
};

template <>
struct common::json::EnumNames<daskor::directory::TrustRelationship> {
  using E = daskor::directory::TrustRelationship;
  static constexpr std::array<std::pair<E, std::string_view>, 2> names{{
      {E::direct, "direct"},
      {E::registry, "registry"},
  }};
};

namespace daskor::directory {

struct TrustGrant {
  std::string key;  // the key_id that receives trust
  TrustType trust_type{};
  TrustRelationship trust_relationship{};
  std::optional<std::vector<std::string>> trust_domains;  // none differs from empty
  std::string trusted_by;                                 // the grantor's key_id
  std::optional<common::UtcTime> expires_at;

  // The grant rules, checked in order; the first broken one is an
  // invalid argument carrying its message.
  tl::expected<void, FederationError> validate() const;

  static const auto& json_record() {
    using namespace common::json;
    using G = TrustGrant;
    static const auto r =
        record<G>("TrustGrant", field("key", &G::key), field("trust_type", &G::trust_type),
                  field("trust_relationship", &G::trust_relationship), field("trust_domains", &G::trust_domains),
                  field("trusted_by", &G::trusted_by), field("expires_at", &G::expires_at));
    return r;
  }
  friend bool operator==(const TrustGrant&, const TrustGrant&) = default;
};

struct TrustRow {
  std::string key;
  TrustType trust_type{};
  TrustRelationship trust_relationship{};
  std::optional<std::vector<std::string>> trust_domains;
  std::string trusted_by;
  common::UtcTime trusted_at;                 // the engine's clock when the grant was stored
  std::optional<common::UtcTime> expires_at;  // also where a revoked grant shows its end

  static const auto& json_record() {
    using namespace common::json;
    using T = TrustRow;
    static const auto r = record<T>("TrustRow", field("key", &T::key), field("trust_type", &T::trust_type),
                                    field("trust_relationship", &T::trust_relationship),
                                    field("trust_domains", &T::trust_domains), field("trusted_by", &T::trusted_by),
                                    field("trusted_at", &T::trusted_at), field("expires_at", &T::expires_at));
    return r;
  }
  friend bool operator==(const TrustRow&, const TrustRow&) = default;
};

}  // namespace daskor::directory

// The JSON codecs of these records are compiled once, in the library.
extern template struct common::json::RecordCodec<daskor::directory::TrustGrant>;
extern template struct common::json::RecordCodec<daskor::directory::TrustRow>;
