#pragma once
// How inbound dispatch tells contributions apart before handing them to
// their handler: a key grant goes to one recipient and is not gossiped; a
// takedown notice whose legal basis is one of three may take a fast path;
// everything else is gossip. The class only chooses logs and measurements:
// every contribution is dispatched the same way afterwards.
//
//   auto probe = parse_contribution_dispatch_probe(envelope.body);
//   if (multimedia_dispatch_class(probe) == MultimediaDispatchClass::Takedown)
//     if (auto basis = takedown_fast_path_basis(probe); basis != TakedownFastPathBasis::None) ...
//
// Pure functions over values; they never fail and share nothing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/export.hpp"

namespace wendril::ffi::c_abi {

// The members of a contribution body the classification and the dispatch
// hooks read.
struct ContributionDispatchProbe {
  std::optional<std::string> subject_kind;
  std::optional<std::string> legal_basis;
  std::optional<std::string> recipient_key_id;
  std::optional<std::string> content_sha256_hex;
  std::optional<std::string> blob_body_kind;
  std::optional<std::string> external_uri;
  friend bool operator==(const ContributionDispatchProbe&, const ContributionDispatchProbe&) = default;
};

enum class MultimediaDispatchClass : std::uint8_t { Takedown = 0, AddressedDelivery = 1, Gossip = 2 };
enum class TakedownFastPathBasis : std::uint8_t { Tvec = 0, GifctCip = 1, Ncmec = 2, None = 3 };

// One JSON value: an object whose six members (by name) are each a string
// or null, or an array of at most six such elements by position. Anything
// else (a known member given twice or of another type, other JSON, bytes
// that are not JSON, more than 128 levels of nesting) gives the probe with
// every member absent. Members of other names are skipped unread.
VISTREL_EXPORT ContributionDispatchProbe parse_contribution_dispatch_probe(std::string_view body);
VISTREL_EXPORT MultimediaDispatchClass multimedia_dispatch_class(const ContributionDispatchProbe& probe) noexcept;
// None unless the probe is a takedown notice with a legal basis of
// exactly "tvec", "gifct_cip" or "ncmec".
VISTREL_EXPORT TakedownFastPathBasis takedown_fast_path_basis(const ContributionDispatchProbe& probe) noexcept;
// "tvec", "gifct_cip", "ncmec"; "" for None.
VISTREL_EXPORT std::string_view basis_name(TakedownFastPathBasis basis) noexcept;

}  // namespace wendril::ffi::c_abi
