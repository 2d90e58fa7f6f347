// Key records: the directory's entry for one signing identity, and the
// wrapper in which a key record is handed in and replicated.
//
//   auto signed_record = common::json::from_text<SignedKeyRecord>(text);
//   std::string out = common::json::to_text(signed_record->record);
//   common::json::Value row = signed_record->record.to_row_value();
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/record.hpp"
#include "common/record_codecs.hpp"
#include "common/time.hpp"
#include "daskor/directory/scrub_signature.hpp"

namespace daskor::directory {

struct KeyRecord {
  std::string key_id;
  std::string pubkey_ed25519_base64;
  std::optional<std::string> pubkey_ml_dsa_65_base64;  // none while hybrid-pending
  std::string algorithm;
  std::string identity_type;
  std::string identity_ref;
  common::UtcTime valid_from;
  std::optional<common::UtcTime> valid_until;  // none: no expiry
  common::json::Value registration_envelope;   // the signed envelope; null is a value here
  std::string original_content_hash;
  std::string scrub_signature_classical;
  std::optional<std::string> scrub_signature_pqc;
  std::string scrub_key_id;
  common::UtcTime scrub_timestamp;
  std::optional<common::UtcTime> pqc_completed_at;
  std::string daskor_row_hash;
  std::vector<std::string> roles;
  std::optional<common::json::Value> attestation_evidence;  // null reads as none

  // The record as a JSON object value with exactly the members of its text
  // form (absent optionals left out, `roles` always present).
  common::json::Value to_row_value() const;

  static const auto& json_record() {
    using namespace common::json;
    static const auto r = record_from_parts<KeyRecord>(
        "KeyRecord",
        std::make_tuple(field("key_id", &KeyRecord::key_id),
                        field("pubkey_ed25519_base64", &KeyRecord::pubkey_ed25519_base64),
                        field("pubkey_ml_dsa_65_base64", &KeyRecord::pubkey_ml_dsa_65_base64),
                        field("algorithm", &KeyRecord::algorithm),
                        field("identity_type", &KeyRecord::identity_type),
                        field("identity_ref", &KeyRecord::identity_ref),
                        field<Rfc3339Codec>("valid_from", &KeyRecord::valid_from),
                        field<OptionalRfc3339Codec>("valid_until", &KeyRecord::valid_until),
                        field("registration_envelope", &KeyRecord::registration_envelope)),
        scrub_signature_fields<KeyRecord>(),
        std::make_tuple(field("daskor_row_hash", &KeyRecord::daskor_row_hash),
                        field("roles", &KeyRecord::roles).with_default({}),
                        field("attestation_evidence", &KeyRecord::attestation_evidence)));
    return r;
  }
  friend bool operator==(const KeyRecord&, const KeyRecord&) = default;
};

// The record's daskor_row_hash: lower-case hexadecimal SHA-256 of the
// canonical JSON of its row value without that member.
std::string row_hash_key(const KeyRecord& record);

// The form in which a key record travels; the signature is inside the record.
struct SignedKeyRecord {
  KeyRecord record;

  static const auto& json_record() {
    using namespace common::json;
    static const auto r = common::json::record<SignedKeyRecord>(
        "SignedKeyRecord", field("record", &SignedKeyRecord::record));
    return r;
  }
  friend bool operator==(const SignedKeyRecord&, const SignedKeyRecord&) = default;
};

}  // namespace daskor::directory
