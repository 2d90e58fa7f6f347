// Identity occurrences: the binding of an occurrence key (a device, agent or
// service) to the identity key it speaks for.
//
// The binding itself carries no signature; whoever admits one from a peer
// must establish on its own that the identity consented to it.
//
// Plain values that own their members; copyable. Safe from any thread like any
// value (the record descriptions are built once, on first use).
#pragma once

#include <optional>
#include <string>

#include "common/record.hpp"
#include "common/record_codecs.hpp"
#include "common/time.hpp"
#include "daskor/directory/peer.hpp"

namespace daskor::groups {

struct IdentityOccurrence {
  std::string identity_key_id;
  std::string occurrence_key_id;
  std::string device_class;                         // any text reads; the directory admits its closed set
  std::optional<std::string> hardware_attestation;  // opaque to the record
  common::UtcTime asserted_at;
  std::optional<common::UtcTime> valid_until;
  std::optional<directory::EncryptionPubkeys> encryption_pubkeys;
  std::string daskor_row_hash;

  // Appends the record's compact JSON text (the written form) to `out`.
  void to_row_value(std::string& out) const;

  static const auto& json_record() {
    using namespace common::json;
    using O = IdentityOccurrence;
    static const auto r =
        record<O>("IdentityOccurrence", field("identity_key_id", &O::identity_key_id),
                  field("occurrence_key_id", &O::occurrence_key_id), field("device_class", &O::device_class),
                  field("hardware_attestation", &O::hardware_attestation), field("asserted_at", &O::asserted_at),
                  field("valid_until", &O::valid_until), field("encryption_pubkeys", &O::encryption_pubkeys),
                  field("daskor_row_hash", &O::daskor_row_hash));
    return r;
  }
  friend bool operator==(const IdentityOccurrence&, const IdentityOccurrence&) = default;
};

struct SignedIdentityOccurrence {
  IdentityOccurrence identity_occurrence;

  static const auto& json_record() {
    using namespace common::json;
    static const auto r = record<SignedIdentityOccurrence>(
        "SignedIdentityOccurrence", field("identity_occurrence", &SignedIdentityOccurrence::identity_occurrence));
    return r;
  }
  friend bool operator==(const SignedIdentityOccurrence&, const SignedIdentityOccurrence&) = default;
};

std::string row_hash_identity_occurrence(const IdentityOccurrence& occurrence);

}  // namespace daskor::groups

// The JSON codecs of these records are compiled once, in the library.
extern template struct common::json::RecordCodec<daskor::groups::IdentityOccurrence>;
extern template struct common::json::RecordCodec<daskor::groups::SignedIdentityOccurrence>;
