// A forgiving view of a contribution's body, read by inbound dispatch before
// the contribution goes to its handler: takedown notices (with a fast path
// for some legal bases), key grants and content behind an external URI.
// Reading never fails: a body that does not fit gives the empty probe.
//
// The probe copies what it keeps out of the body, so the body may go as soon as
// the read returns. Pure functions over values; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/record.hpp"

namespace daskor::content {

struct ContributionDispatchProbe {
  std::optional<std::string> subject_kind;
  std::optional<std::string> legal_basis;
  std::optional<std::string> recipient_key_id;
  std::optional<std::string> content_sha256_hex;
  std::optional<std::string> blob_body_kind;
  std::optional<std::string> external_uri;

  friend bool operator==(const ContributionDispatchProbe&, const ContributionDispatchProbe&) = default;

  static const auto& json_record() {
    using namespace common::json;
    using T = ContributionDispatchProbe;
    static const auto r = record<T>(
        "ContributionDispatchProbe", field("subject_kind", &T::subject_kind), field("legal_basis", &T::legal_basis),
        field("recipient_key_id", &T::recipient_key_id), field("content_sha256_hex", &T::content_sha256_hex),
        field("blob_body_kind", &T::blob_body_kind), field("external_uri", &T::external_uri));
    return r;
  }
};

// One JSON value (object, or array of up to six strings or nulls), nothing
// after it but blanks; anything else gives the empty probe, silently.
ContributionDispatchProbe read_contribution_probe(std::string_view body) noexcept;
ContributionDispatchProbe read_contribution_probe(std::span<const std::uint8_t> body) noexcept;

enum class ContributionDispatchKind : std::uint8_t { Ordinary, Takedown, KeyGrant };

// Takedown for subject_kind exactly "takedown_notice", key grant for exactly
// "key_grant", ordinary otherwise.
ContributionDispatchKind dispatch_kind(const ContributionDispatchProbe& probe) noexcept;

// For a takedown notice: 0 for legal basis "tvec", 1 "gifct_cip", 2 "ncmec";
// none otherwise (byte-exact comparisons).
std::optional<std::uint8_t> takedown_fast_path_class(const ContributionDispatchProbe& probe) noexcept;

}  // namespace daskor::content

// The JSON codecs of these records are compiled once, in the library.
extern template struct common::json::RecordCodec<daskor::content::ContributionDispatchProbe>;
