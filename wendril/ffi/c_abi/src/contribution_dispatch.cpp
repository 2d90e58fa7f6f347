/*
 * Reads six optional text fields out of a JSON body and classifies the message by them.
 * parse_contribution_dispatch_probe fills a probe; multimedia_dispatch_class and
 * takedown_fast_path_basis then judge that probe alone. A body that fails to parse gives an empty
 * probe, which they answer with Gossip and None, so callers get no separate sign of the failure.
 */
#include "wendril/ffi/c_abi/contribution_dispatch.hpp"

#include <array>

#include "common/json_reader.hpp"

namespace wendril::ffi::c_abi {
namespace {

using Field = std::optional<std::string> ContributionDispatchProbe::*;
// The order matters: an array body is matched to these entries by position, so reordering them
// changes what such a body means.
constexpr std::array<std::pair<std::string_view, Field>, 6> kFields{{
    {"subject_kind", &ContributionDispatchProbe::subject_kind},
    {"legal_basis", &ContributionDispatchProbe::legal_basis},
    {"recipient_key_id", &ContributionDispatchProbe::recipient_key_id},
    {"content_sha256_hex", &ContributionDispatchProbe::content_sha256_hex},
    {"blob_body_kind", &ContributionDispatchProbe::blob_body_kind},
    {"external_uri", &ContributionDispatchProbe::external_uri},
}};

// A string or null into `to`; false for any other value.
bool read_member(common::json::Reader& r, std::optional<std::string>& to) {
  auto token = r.peek();
  if (!token) return false;
  // Null leaves the member unset, as if its key were absent.
  if (*token == common::json::Token::null) return static_cast<bool>(r.read_null());
  if (*token != common::json::Token::string) return false;
  auto text = r.read_string();
  if (!text) return false;
  to = std::string(*text);
  return true;
}

bool parse_into(std::string_view body, ContributionDispatchProbe& probe) {
  common::json::Reader r(body);
  auto token = r.peek();
  if (!token) return false;
  if (*token == common::json::Token::object) {
    if (!r.begin_object()) return false;
    std::array<bool, kFields.size()> seen{};
    std::string_view key;
    for (;;) {
      auto more = r.next_key(key);
      if (!more) return false;
      if (!*more) break;
      std::size_t i = 0;
      while (i < kFields.size() && kFields[i].first != key) ++i;
      if (i == kFields.size()) {
        if (!r.skip_value()) return false;
        continue;
      }
      // A known key may appear once, even when its first value was null; a repeat fails the whole
      // body. Unknown keys were skipped above and may repeat.
      if (seen[i]) return false;
      seen[i] = true;
      if (!read_member(r, probe.*kFields[i].second)) return false;
    }
  } else if (*token == common::json::Token::array) {
    if (!r.begin_array()) return false;
    // A short array leaves the later members unset: ["key_grant"] sets only subject_kind. A
    // seventh element fails the body.
    for (std::size_t i = 0;; ++i) {
      auto more = r.next_element();
      if (!more) return false;
      if (!*more) break;
      if (i == kFields.size() || !read_member(r, probe.*kFields[i].second)) return false;
    }
  } else {
    return false;
  }
  return static_cast<bool>(r.finish());
}

}  // namespace

ContributionDispatchProbe parse_contribution_dispatch_probe(std::string_view body) {
  ContributionDispatchProbe probe;
  // Parsing can fail after some members were filled, so the partial probe is dropped for an empty
  // one.
  if (!parse_into(body, probe)) return {};
  return probe;
}

MultimediaDispatchClass multimedia_dispatch_class(const ContributionDispatchProbe& probe) noexcept {
  if (probe.subject_kind == "key_grant") return MultimediaDispatchClass::AddressedDelivery;
  if (probe.subject_kind == "takedown_notice") return MultimediaDispatchClass::Takedown;
  return MultimediaDispatchClass::Gossip;
}

TakedownFastPathBasis takedown_fast_path_basis(const ContributionDispatchProbe& probe) noexcept {
  // A legal basis counts only on a takedown notice and must match a name exactly: "TVEC" gives
  // None.
  if (probe.subject_kind != "takedown_notice" || !probe.legal_basis) return TakedownFastPathBasis::None;
  for (auto basis : {TakedownFastPathBasis::Tvec, TakedownFastPathBasis::GifctCip, TakedownFastPathBasis::Ncmec})
    if (*probe.legal_basis == basis_name(basis)) return basis;
  return TakedownFastPathBasis::None;
}

std::string_view basis_name(TakedownFastPathBasis basis) noexcept {
  switch (basis) {
    case TakedownFastPathBasis::Tvec: return "tvec";
    case TakedownFastPathBasis::GifctCip: return "gifct_cip";
    case TakedownFastPathBasis::Ncmec: return "ncmec";
    case TakedownFastPathBasis::None: break;
  }
  return "";
}

}  // namespace wendril::ffi::c_abi
