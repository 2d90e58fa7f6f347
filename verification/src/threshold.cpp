/*
 * Counts how many distinct members validly signed a message and compares that count with a
 * threshold. The general check works on raw bytes; the partner-record check canonicalizes a JSON
 * envelope and narrows the roster to founders before calling it. Two independent helpers sit
 * beside it, one ordering ballots for a merge and one checking that chosen arrays are sorted.
 */
#include "verification/threshold.hpp"

#include "common/overloaded.hpp"

#include <algorithm>
#include <vector>

#include "common/encoding.hpp"
#include "crypto/hybrid_signature.hpp"
#include "crypto/primitives.hpp"
#include "verification/jcs.hpp"

namespace verification {

namespace {

// With duplicate ids the first entry supplies the keys, and later ones are never tried.
const ThresholdMember* first_member(std::span<const ThresholdMember> members, std::string_view id) {
  for (const ThresholdMember& m : members)
    if (m.member_id == id) return &m;
  return nullptr;
}

// One signature against its member; every failure just means "not valid".
bool signature_counts(std::span<const std::uint8_t> message, const ThresholdMember& member,
                      const ThresholdSignature& signature) {
  auto ed_pub = common::base64_decode(member.ed25519_public_key_base64);
  auto ed_sig = common::base64_decode(signature.ed25519_signature_base64);
  if (!ed_pub || !ed_sig) return false;
  auto classical = crypto::ed25519_verify(*ed_pub, message, *ed_sig);
  if (!classical || !*classical) return false;
  // Without a post-quantum half the Ed25519 result alone decides; with one, both halves must
  // verify.
  if (!signature.mldsa65_signature_base64) return true;
  // A post-quantum half that cannot be checked is refused, not ignored.
  if (!member.mldsa65_public_key_base64) return false;
  auto pq_sig = common::base64_decode(*signature.mldsa65_signature_base64);
  auto pq_pub = common::base64_decode(*member.mldsa65_public_key_base64);
  if (!pq_sig || !pq_pub) return false;
  // The post-quantum message takes in the decoded Ed25519 signature, so the two halves of a
  // signature belong together and cannot be mixed between signatures.
  auto pq = crypto::mldsa65_verify(*pq_pub, crypto::hybrid_pqc_message(message, *ed_sig), *pq_sig);
  return pq && *pq;
}

}  // namespace

// A negative result puts a first. Higher weight wins, then the greater timestamp, then the smaller
// hash, so the last key runs the opposite way: weights 5 and 3 give -1, and so do hashes "a" and
// "b" after a tie. Zero means all three fields are equal.
int compare_ballots_for_merge(const WireBallot& a, const WireBallot& b) noexcept {
  if (a.quorum_weight != b.quorum_weight) return a.quorum_weight > b.quorum_weight ? -1 : 1;
  if (a.signed_timestamp != b.signed_timestamp) return a.signed_timestamp > b.signed_timestamp ? -1 : 1;
  const int c = a.canonical_bytes_hash.compare(b.canonical_bytes_hash);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

std::string ThresholdError::message() const { return common::case_message(*this); }

std::string ThresholdErrorCases::ThresholdExceedsMemberSet::message() const {
  return fmt::format("threshold {} exceeds the trusted-member-set size {}", threshold, member_set_size);
}

std::string ThresholdErrorCases::InsufficientSignatures::message() const {
  return fmt::format("insufficient distinct valid signatures: {} < threshold {}", valid_count, threshold);
}

tl::expected<std::uint64_t, ThresholdError> verify_threshold_signatures(std::span<const std::uint8_t> message,
                                                                        std::span<const ThresholdMember> members,
                                                                        std::span<const ThresholdSignature> signatures,
                                                                        std::uint64_t threshold) {
  // Without this, a threshold of zero would pass with no signatures at all, since 0 < 0 is false
  // below.
  if (threshold == 0) return tl::unexpected<ThresholdError>(ThresholdError::ZeroThreshold{});
  if (members.size() < threshold)
    return tl::unexpected<ThresholdError>(ThresholdError::ThresholdExceedsMemberSet{threshold, members.size()});

  // Holds views of the ids in signatures, and only of members whose signature verified. For
  // threshold 2, a bad m1, a good m1, a repeated m1 and a good m2 count as 2: the bad one does not
  // block the good one, and the repeat is skipped.
  std::vector<std::string_view> counted;
  for (const ThresholdSignature& signature : signatures) {
    if (std::find(counted.begin(), counted.end(), signature.member_id) != counted.end()) continue;
    const ThresholdMember* member = first_member(members, signature.member_id);
    if (member == nullptr) continue;
    if (signature_counts(message, *member, signature)) counted.push_back(signature.member_id);
  }
  if (counted.size() < threshold)
    return tl::unexpected<ThresholdError>(ThresholdError::InsufficientSignatures{counted.size(), threshold});
  // The loop does not stop at the threshold, so the result can be larger than it.
  return counted.size();
}

VerificationResult<std::uint64_t> verify_partner_record_quorum(const common::json::Value& envelope,
                                                               std::span<const ThresholdMember> roster,
                                                               std::span<const ThresholdSignature> signatures,
                                                               std::uint64_t threshold) {
  auto canonical = canonicalize_jcs(envelope);
  if (!canonical) return tl::unexpected(VerificationError(std::move(canonical.error())));
  // Signatures from other roles find no member in this list and are skipped. The threshold is
  // measured against founders too: with 2 founders in a roster of 5, a threshold of 3 fails as
  // exceeding the member set.
  std::vector<ThresholdMember> founders;
  for (const ThresholdMember& m : roster)
    if (m.role == MemberRole::founder) founders.push_back(m);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(canonical->data());
  auto count = verify_threshold_signatures({bytes, canonical->size()}, founders, signatures, threshold);
  if (!count) return integrity_error(fmt::format("partner_record steward quorum not met: {}", count.error()));
  return *count;
}

// Checks order only where it applies: a record that is not an object, a missing key, a non-array
// and an array with any non-string all pass.
VerificationResult<void> check_set_semantics(const common::json::Value& record,
                                             std::span<const std::string_view> keys) {
  const common::json::Object* object = record.if_object();
  if (object == nullptr) return {};
  for (std::string_view key : keys) {
    const common::json::Value* member = object->find(key);
    if (member == nullptr) continue;
    const common::json::Array* array = member->if_array();
    if (array == nullptr) continue;
    // Must come before the loop, which reads elements with as_string.
    if (!std::all_of(array->begin(), array->end(), [](const common::json::Value& v) { return v.is_string(); }))
      continue;
    // Empty and one-element arrays have no pair to compare and pass. Equal neighbours pass as
    // well, since only a strictly greater predecessor fails. Order is by byte, so "B" (42 hex)
    // precedes "a" (61 hex), and the array "a", "B" is refused.
    for (std::size_t i = 1; i < array->size(); ++i) {
      // std::string compares as unsigned bytes, the shorter first on a tie.
      if ((*array)[i - 1].as_string() > (*array)[i].as_string())
        return integrity_error(fmt::format(
            "set-semantics array `{}` is not lexicographically sorted (\u00a70.9.2.1 rule 1) \u2014 multi-signer "
            "JCS bytes would diverge",
            key));
    }
  }
  return {};
}

}  // namespace verification
