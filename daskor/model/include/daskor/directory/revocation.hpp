// Revocations: key A revokes key B at a time, effective at another, and the
// wrapper in which a revocation travels.
//
// Plain values that own their members; copyable. Safe from any thread like any
// value (the record descriptions are built once, on first use). The default
// texts are constants with static storage.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/record.hpp"
#include "common/record_codecs.hpp"
#include "common/time.hpp"
#include "daskor/directory/exact_json_column.hpp"
#include "daskor/directory/scrub_signature.hpp"

namespace daskor::directory {

// "us": the region of a revocation that carries none.
std::string_view default_observed_region() noexcept;
// Exactly "us" (case included); such a region is left out when written.
bool is_default_observed_region(const std::string& region) noexcept;

struct Revocation : ScrubSignature {
  std::string revocation_id;
  std::string revoked_key_id;
  std::string revoking_key_id;
  std::optional<std::string> reason;
  common::UtcTime revoked_at;
  common::UtcTime effective_at;
  common::json::Value revocation_envelope;
  // then the scrub signature (ScrubSignature)
  std::string observed_region{default_observed_region()};
  std::string daskor_row_hash;

  // The record as a JSON object value with exactly the members of its text form.
  common::json::Value to_row_value() const;

  static const auto& json_record() {
    using namespace common::json;
    using R = Revocation;
    static const auto r =
        record<R>("Revocation", field("revocation_id", &R::revocation_id), field("revoked_key_id", &R::revoked_key_id),
                  field("revoking_key_id", &R::revoking_key_id), field("reason", &R::reason),
                  field("revoked_at", &R::revoked_at), field("effective_at", &R::effective_at),
                  field("revocation_envelope", &R::revocation_envelope).column_codec<ExactJsonColumn>(),
                  scrub_signature_members<R>(),
                  field("observed_region", &R::observed_region)
                      .with_default(std::string(default_observed_region()))
                      .omit_if(&is_default_observed_region),
                  field("daskor_row_hash", &R::daskor_row_hash));
    return r;
  }
  friend bool operator==(const Revocation&, const Revocation&) = default;
};

// The revocation's daskor_row_hash (see row_hash_key).
std::string row_hash_revocation(const Revocation& revocation);

struct SignedRevocation {
  Revocation revocation;

  static const auto& json_record() {
    using namespace common::json;
    static const auto r =
        record<SignedRevocation>("SignedRevocation", field("revocation", &SignedRevocation::revocation));
    return r;
  }
  friend bool operator==(const SignedRevocation&, const SignedRevocation&) = default;
};

}  // namespace daskor::directory

// The JSON codecs of these records are compiled once, in the library.
extern template struct common::json::RecordCodec<daskor::directory::Revocation>;
extern template struct common::json::RecordCodec<daskor::directory::SignedRevocation>;
// Their rows, likewise.
extern template struct common::sql::RowMapping<daskor::directory::Revocation>;
