// The scrub-signature group that key records, attestations and revocations
// carry after their signed envelope: the hybrid signature over the
// envelope's canonical bytes. Each record holds the six members itself (its
// JSON form is flat) and splices these field descriptions into its own list:
//
//   static const auto r = record_from_parts<Revocation>("Revocation",
//       std::make_tuple(field("revocation_id", &Revocation::revocation_id), ...),
//       scrub_signature_fields<Revocation>(),
//       std::make_tuple(field("daskor_row_hash", &Revocation::daskor_row_hash)));
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "common/record.hpp"
#include "common/record_codecs.hpp"
#include "common/time.hpp"

namespace daskor::directory {

template <class T>
auto scrub_signature_fields() {
  using namespace common::json;
  return std::make_tuple(
      field("original_content_hash", &T::original_content_hash),
      field("scrub_signature_classical", &T::scrub_signature_classical),
      field("scrub_signature_pqc", &T::scrub_signature_pqc), field("scrub_key_id", &T::scrub_key_id),
      field<Rfc3339Codec>("scrub_timestamp", &T::scrub_timestamp),
      field<OptionalRfc3339Codec>("pqc_completed_at", &T::pqc_completed_at));
}

}  // namespace daskor::directory
