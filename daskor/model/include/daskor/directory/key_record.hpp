// Key records: the directory's entry for one signing identity, and the
// wrapper in which a key record is handed in and replicated.
//
//   auto signed_record = common::json::from_text<SignedKeyRecord>(text);
//   std::string out = common::json::to_text(signed_record->record);
//   common::json::Value row = signed_record->record.to_row_value();
//
// Plain values that own their members (a record keeps its envelope as a JSON
// value of its own); copyable. Safe from any thread like any value.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/record.hpp"
#include "common/record_codecs.hpp"
#include "common/record_sql.hpp"
#include "common/time.hpp"
#include "daskor/directory/exact_json_column.hpp"
#include "daskor/directory/scrub_signature.hpp"

namespace daskor::directory {

// A column that only annotates a key row (its roles, its attestation
// evidence) is read leniently: a value Inner cannot read reads as empty
// (no roles, no evidence) instead of failing the row, so that one damaged
// annotation never hides the key it sits on.
template <class Inner>
struct LenientColumn {
  template <class M>
  static common::sql::RowResult<void> bind(common::sql::RowBinder& b, std::string_view column, const M& v) {
    return Inner::bind(b, column, v);
  }
  template <class M>
  static common::sql::RowResult<void> read(common::sql::RowReader& r, std::string_view column, M& out) {
    if (!Inner::read(r, column, out)) out = M{};
    return {};
  }
};

struct KeyRecord : ScrubSignature {
  std::string key_id;
  std::string pubkey_ed25519_base64;
  std::optional<std::string> pubkey_ml_dsa_65_base64;  // none while hybrid-pending
  std::string algorithm;
  std::string identity_type;
  std::string identity_ref;
  common::UtcTime valid_from;
  std::optional<common::UtcTime> valid_until;  // none: no expiry
  common::json::Value registration_envelope;   // the signed envelope; null is a value here
  // then the scrub signature (ScrubSignature)
  std::string daskor_row_hash;
  std::vector<std::string> roles;
  std::optional<common::json::Value> attestation_evidence;  // null reads as none

  // The record as a JSON object value with exactly the members of its text
  // form (absent optionals left out, `roles` always present).
  common::json::Value to_row_value() const;

  static const auto& json_record() {
    using namespace common::json;
    using K = KeyRecord;
    static const auto r = record<K>(
        "KeyRecord", field("key_id", &K::key_id), field("pubkey_ed25519_base64", &K::pubkey_ed25519_base64),
        field("pubkey_ml_dsa_65_base64", &K::pubkey_ml_dsa_65_base64), field("algorithm", &K::algorithm),
        field("identity_type", &K::identity_type), field("identity_ref", &K::identity_ref),
        field("valid_from", &K::valid_from), field("valid_until", &K::valid_until),
        field("registration_envelope", &K::registration_envelope).column_codec<ExactJsonColumn>(),
        scrub_signature_members<K>(), field("daskor_row_hash", &K::daskor_row_hash),
        // An array column on PostgreSQL, JSON text on SQLite.
        field("roles", &K::roles).with_default({}).column_codec<LenientColumn<common::sql::TextListColumn>>(),
        field("attestation_evidence", &K::attestation_evidence)
            .column_codec<LenientColumn<common::sql::NullableColumn<common::sql::JsonColumn<common::json::Value>>>>());
    return r;
  }
  friend bool operator==(const KeyRecord&, const KeyRecord&) = default;
};

// The record's daskor_row_hash: lower-case hexadecimal SHA-256 of the
// canonical JSON of its row value without that member.
std::string row_hash_key(const KeyRecord& record);

// How far ahead of its signing a signed record may date its start and still
// be in force once held: a deployment whose clock ran ahead registers its
// key "in the future"; a day covers a clock set wrong by hours, not a record
// dated to start next year.
inline constexpr std::chrono::hours kClockAheadRecovery{24};

// The instant from which a key row may verify, by where the row came from
// and what its signature covers; none: from the moment the directory holds
// it. The directory's standing of a key and ingest's judge every row by this
// one rule:
//  - a bare row the operator entered (add_peer_record, and so the bootstrap
//    list: `bare_peer_row`) is the operator's word that the key is the
//    peer's from the moment it is in the directory; its valid_from records
//    only this engine's clock at that moment, which may have run ahead;
//  - a signed record whose envelope names its members (envelope_coverage,
//    signed_members.hpp) and its scrub_timestamp, and is dated from its own
//    signing (valid_from no later than that signed time, as every
//    registration writes it), was signed before any directory could hold
//    it, whatever its signer's clock read: it starts kClockAheadRecovery
//    before its valid_from;
//  - any other row (a record dated to start after its signing, one whose
//    envelope does not name what it says, one stored unsigned) from its
//    valid_from.
std::optional<common::UtcTime> key_validity_start(const KeyRecord& record, bool bare_peer_row);

// The form in which a key record travels; the signature is inside the record.
struct SignedKeyRecord {
  KeyRecord record;

  static const auto& json_record() {
    using namespace common::json;
    static const auto r =
        common::json::record<SignedKeyRecord>("SignedKeyRecord", field("record", &SignedKeyRecord::record));
    return r;
  }
  friend bool operator==(const SignedKeyRecord&, const SignedKeyRecord&) = default;
};

}  // namespace daskor::directory

// The JSON codecs of these records are compiled once, in the library.
extern template struct common::json::RecordCodec<daskor::directory::KeyRecord>;
extern template struct common::json::RecordCodec<daskor::directory::SignedKeyRecord>;
// Their rows, likewise.
extern template struct common::sql::RowMapping<daskor::directory::KeyRecord>;
