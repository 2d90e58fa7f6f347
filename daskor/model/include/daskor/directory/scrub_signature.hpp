// The scrub signature that key records, attestations and revocations carry
// after their signed envelope: the hybrid signature over the envelope's
// canonical bytes, by the key that signed. Each of those records inherits
// the six members and splices their field descriptions into its own list,
// so its JSON form and its row stay flat:
//
//   struct Revocation : ScrubSignature { ... };
//   static const auto r = record<Revocation>("Revocation",
//       field("revocation_id", &Revocation::revocation_id), ...,
//       scrub_signature_members<Revocation>(),
//       field("daskor_row_hash", &Revocation::daskor_row_hash));
//
// Plain values that own their members; copyable. Safe from any thread like any
// value (the record descriptions are built once, on first use).
#pragma once

#include <optional>
#include <string>

#include "common/json.hpp"
#include "common/record.hpp"
#include "common/record_codecs.hpp"
#include "common/record_sql.hpp"
#include "common/time.hpp"

namespace daskor::directory {

struct ScrubSignature {
  std::string original_content_hash;  // lower-case hex of the canonical bytes' digest; a BLOB in rows
  std::string scrub_signature_classical;
  std::optional<std::string> scrub_signature_pqc;  // none while hybrid-pending
  std::string scrub_key_id;
  common::UtcTime scrub_timestamp;
  std::optional<common::UtcTime> pqc_completed_at;  // none while hybrid-pending

  // Whether the record carries a signature of its own: either half, of
  // whatever bytes (an empty classical half and no post-quantum one is none).
  bool carries_signature() const noexcept { return !scrub_signature_classical.empty() || scrub_signature_pqc; }

  friend bool operator==(const ScrubSignature&, const ScrubSignature&) = default;
};

// The six members' descriptions, in that order, for a record T derived from
// ScrubSignature.
template <class T>
auto scrub_signature_members() {
  using namespace common::json;
  using S = ScrubSignature;
  return field_group(field("original_content_hash", member_of<T>(&S::original_content_hash))
                         .template column_codec<common::sql::HexBlobColumn>(),
                     field("scrub_signature_classical", member_of<T>(&S::scrub_signature_classical)),
                     field("scrub_signature_pqc", member_of<T>(&S::scrub_signature_pqc)),
                     field("scrub_key_id", member_of<T>(&S::scrub_key_id)),
                     field("scrub_timestamp", member_of<T>(&S::scrub_timestamp)),
                     field("pqc_completed_at", member_of<T>(&S::pqc_completed_at)));
}

}  // namespace daskor::directory
