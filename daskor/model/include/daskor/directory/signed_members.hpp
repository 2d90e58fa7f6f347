// What a record's signature proves: its signature covers the canonical bytes
// of its envelope, and nothing else, so a member of the record that decides
// what it means counts as signed only where the envelope names it with the
// same value. The one rule, for key records, attestations and revocations
// alike, that the directory's writes, its judgement of stored rows,
// verification through the directory and ingest all follow; and the
// envelopes this engine signs, which name every such member, so that its
// records keep meaning what they said wherever they are relayed.
//
//   auto coverage = directory::envelope_coverage(revocation);
//   if (coverage.contradicts()) refuse(coverage.text("revocation_envelope"));
//   auto envelope = directory::envelope_naming_members(record, std::move(given));
//
// A member is named under its own name at the envelope's top level, where
// the directory reads what an envelope says (its "dimension", its
// "references_attestation_id"), and where a signer that signs a record's own
// members into its envelope puts them; null there is the same as no member.
// An envelope that is no object names nothing. The members each kind holds
// to its envelope, with the need of each:
//   - a key record names key_id, pubkey_ed25519_base64, identity_type,
//     identity_ref, valid_from, valid_until, roles and attestation_evidence
//     (a document: compared as its compact text, members in name order);
//     algorithm, scrub_key_id and scrub_timestamp are checked where named;
//     pubkey_ml_dsa_65_base64 where both name it (a record pending its
//     half may carry the key its envelope names later);
//   - an attestation names attested_key_id, attestation_type, weight,
//     expires_at, subject_key_ids and cohort_scope (whose default,
//     "federation", is named by leaving it out or by naming it; its
//     dimension is its envelope's own); attesting_key_id, asserted_at,
//     scrub_key_id, scrub_timestamp and withdraws_admission_rule are
//     checked where named;
//   - a revocation names revoked_key_id, revoking_key_id, effective_at and
//     scrub_timestamp (the signed time the anti-rollback check orders it
//     by); revoked_at, reason, scrub_key_id and observed_region are checked
//     where named.
// An optional member the record leaves out is named by leaving it out (a
// list by leaving it out or empty); times are compared as instants, to the
// microsecond a row keeps; numbers as doubles.
//
// Pure functions over values; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "common/time.hpp"
#include "daskor/directory/attestation.hpp"
#include "daskor/directory/key_record.hpp"
#include "daskor/directory/revocation.hpp"

namespace daskor::directory {

// What an envelope says of its record's members: it names every one it must
// with the record's values (covers), leaves one out (the record is then the
// word of whoever gave it, not its signer's), or names one with another
// value (it proves another record: never this one).
struct EnvelopeCoverage {
  enum class Verdict : std::uint8_t { covers, leaves_out, contradicts };
  Verdict verdict = Verdict::covers;
  std::string member;  // the first member left out or contradicted
  std::string named;   // contradicts: the envelope's value, as JSON text
  std::string holds;   // contradicts: the record's value, as JSON text ("none" for none)

  bool covers() const noexcept { return verdict == Verdict::covers; }
  bool contradicts() const noexcept { return verdict == Verdict::contradicts; }
  // "its {envelope_member} does not name its {member}" or "its
  // {envelope_member} names {member} {named}, not the record's {holds}".
  std::string text(std::string_view envelope_member) const;
};

EnvelopeCoverage envelope_coverage(const KeyRecord& record);
EnvelopeCoverage envelope_coverage(const Attestation& attestation);
EnvelopeCoverage envelope_coverage(const Revocation& revocation);

// The record's scrub_timestamp where its envelope names it (the same
// instant): when its signer signed it, as signed. None where the envelope
// leaves it out or names another time.
std::optional<common::UtcTime> signed_scrub_timestamp(const common::json::Value& envelope,
                                                      const common::UtcTime& scrub_timestamp);

// `given` (an object; null for none) with every member of the record that
// envelope_coverage looks for and the record holds, under its name and with
// its value: the envelope this engine signs. Refused (the coverage that says
// which) when `given` already names one of them with another value, or is
// neither an object nor null (verdict leaves_out, member empty).
common::Result<common::json::Value, EnvelopeCoverage> envelope_naming_members(const KeyRecord& record,
                                                                              common::json::Value given);
common::Result<common::json::Value, EnvelopeCoverage> envelope_naming_members(const Attestation& attestation,
                                                                              common::json::Value given);
common::Result<common::json::Value, EnvelopeCoverage> envelope_naming_members(const Revocation& revocation,
                                                                              common::json::Value given);

}  // namespace daskor::directory
