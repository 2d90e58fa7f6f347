/*
 * Reads the members of a contribution body that decide its dispatch, then classifies the probe as
 * takedown, key grant or ordinary, and a takedown further by its legal basis.
 */
#include "daskor/content/contribution_probe.hpp"

namespace daskor::content {

ContributionDispatchProbe read_contribution_probe(std::string_view body) noexcept {
  try {
    auto probe = common::json::from_text<ContributionDispatchProbe>(body);
    if (probe) return std::move(*probe);
  } catch (...) {
    // Out of memory on a hostile body: dispatch as an ordinary contribution.
  }
  // Also reached when the body does not parse, so the caller gets a default probe and no error.
  return {};
}

ContributionDispatchProbe read_contribution_probe(std::span<const std::uint8_t> body) noexcept {
  return read_contribution_probe(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
}

ContributionDispatchKind dispatch_kind(const ContributionDispatchProbe& probe) noexcept {
  if (probe.subject_kind == "takedown_notice") return ContributionDispatchKind::Takedown;
  if (probe.subject_kind == "key_grant") return ContributionDispatchKind::KeyGrant;
  return ContributionDispatchKind::Ordinary;
}

// Only a takedown has a class: a key grant with legal_basis "tvec" gives none, and so does a
// takedown with an unlisted basis.
std::optional<std::uint8_t> takedown_fast_path_class(const ContributionDispatchProbe& probe) noexcept {
  if (dispatch_kind(probe) != ContributionDispatchKind::Takedown || !probe.legal_basis) return std::nullopt;
  if (*probe.legal_basis == "tvec") return 0;
  if (*probe.legal_basis == "gifct_cip") return 1;
  if (*probe.legal_basis == "ncmec") return 2;
  return std::nullopt;
}

}  // namespace daskor::content
