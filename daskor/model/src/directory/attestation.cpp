/*
 * Builds an attestation from local input and hashes attestations as rows. The hash is taken over
 * the JSON value that to_row_value gives, so a change to that form changes the hash.
 */
#include "daskor/directory/attestation.hpp"

#include <utility>

#include "daskor/directory/row_hash.hpp"

namespace daskor::directory {

std::string_view default_attestation_tier() noexcept { return "federation"; }

std::string_view default_local_cohort_scope() noexcept { return "self"; }

Attestation Attestation::from_local_input(LocalAttestationInput input, std::string attestation_id,
                                          common::UtcTime now) {
  Attestation a;
  a.attestation_id = std::move(attestation_id);
  // Without an attested key the attestation is about the attesting key itself. This line and the
  // next copy attesting_key_id, so both must stay ahead of the line that moves it out of the
  // input.
  a.attested_key_id = input.attested_key_id ? std::move(*input.attested_key_id) : input.attesting_key_id;
  a.scrub_key_id = input.attesting_key_id;
  a.attesting_key_id = std::move(input.attesting_key_id);
  a.attestation_type = std::move(input.attestation_type);
  a.weight = input.weight;
  a.asserted_at = now;
  a.expires_at = input.expires_at;
  a.attestation_envelope = std::move(input.attestation_envelope);
  a.scrub_timestamp = now;
  a.subject_key_ids = std::move(input.subject_key_ids);
  a.cohort_scope = std::move(input.cohort_scope);
  a.tier = "local";
  return a;
}

common::json::Value Attestation::to_row_value() const { return common::json::to_value(*this); }

std::string row_hash_attestation(const Attestation& attestation) {
  return row_hash_of_value(attestation.to_row_value());
}

}  // namespace daskor::directory
