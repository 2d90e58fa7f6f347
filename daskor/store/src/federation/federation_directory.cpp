/*
 * Builds bulk writes and filtered reads out of the directory's simpler operations, with no SQL of
 * its own. The batch writes await one input after the other and stop at the first error, while the
 * reads fetch wider lists and filter them in memory. Errors of the underlying calls are passed on
 * unchanged.
 */
#include "daskor/store/federation/federation_directory.hpp"

#include "common/task.hpp"

#include <cmath>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "daskor/rules/dimension_policy.hpp"
#include "daskor/rules/vocabularies.hpp"

namespace daskor::store::federation {
namespace {

template <class T>
DirectoryResult<T> failed(FederationError e) {
  return DirectoryResult<T>(common::make_unexpected(std::move(e)));
}

constexpr std::string_view kContentRatingPrefix = "content_rating:";

}  // namespace

bool is_sha256_hex(std::string_view text) noexcept {
  if (text.size() != 64) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// Three conditions must hold: the type is "scores", the envelope's dimension starts with the
// prefix above, and sha256 equals one of the strings in evidence_refs. Entries that are not
// strings are skipped, and an envelope without that array does not match.
bool is_content_rating_of(const directory::Attestation& attestation, std::string_view sha256) {
  if (attestation.attestation_type != "scores") return false;
  const auto& envelope = attestation.attestation_envelope;
  const auto dimension = rules::envelope_dimension(envelope);
  if (!dimension || !dimension->starts_with(kContentRatingPrefix)) return false;
  const auto* refs = envelope.as_object().find("evidence_refs");
  if (refs == nullptr || !refs->is_array()) return false;
  for (const auto& ref : refs->as_array())
    if (ref.is_string() && ref.as_string() == sha256) return true;
  return false;
}

DirectoryTask<std::vector<std::string>> FederationDirectory::attestation_upsert_local_many(
    std::vector<LocalAttestationInput> inputs) {
  std::vector<std::string> ids;
  ids.reserve(inputs.size());
  for (auto& input : inputs) {
    auto id = co_await attestation_upsert_local(std::move(input));
    // Inputs before the failing one have already gone through, but the caller gets the error and
    // none of their ids.
    if (!id) co_return failed<std::vector<std::string>>(std::move(id).error());
    ids.push_back(std::move(*id));
  }
  co_return ids;
}

DirectoryTask<std::vector<std::string>> FederationDirectory::attestation_insert_local_many(
    std::vector<LocalAttestationInput> inputs) {
  std::vector<std::string> ids;
  ids.reserve(inputs.size());
  for (auto& input : inputs) {
    auto id = co_await attestation_insert_local(std::move(input));
    if (!id) co_return failed<std::vector<std::string>>(std::move(id).error());
    ids.push_back(std::move(*id));
  }
  co_return ids;
}

DirectoryTask<std::vector<directory::Attestation>> FederationDirectory::list_content_ratings_for(std::string sha256) {
  using List = std::vector<Attestation>;
  // Text that is no SHA-256 gives an empty list without a query.
  if (!is_sha256_hex(sha256)) co_return List{};
  // Ratings count only from keys of this identity type. One listing per key follows, so the cost
  // grows with the number of such keys.
  auto keys = co_await list_keys_by_identity_type(std::string("trusted_publisher"));
  if (!keys) co_return failed<List>(std::move(keys).error());
  List ratings;
  for (const auto& key : *keys) {
    auto by_key = co_await list_attestations_by(key.key_id);
    if (!by_key) co_return failed<List>(std::move(by_key).error());
    for (auto& attestation : *by_key)
      if (is_content_rating_of(attestation, sha256)) ratings.push_back(std::move(attestation));
  }
  co_return ratings;
}

DirectoryTask<std::vector<groups::IdentityOccurrence>> FederationDirectory::list_active_identity_occurrences_for(
    std::string identity_key_id) {
  using List = std::vector<IdentityOccurrence>;
  auto revocations = co_await list_identity_occurrence_revocations_for(identity_key_id);
  if (!revocations) co_return failed<List>(std::move(revocations).error());
  const auto now = common::utc_now();
  std::set<std::string> revoked;
  // A revocation dated in the future does not hide its occurrence yet; one effective exactly now
  // does.
  for (const auto& r : *revocations)
    if (r.effective_at <= now) revoked.insert(r.occurrence_key_id);
  auto occurrences = co_await list_identity_occurrences_for(std::move(identity_key_id));
  if (!occurrences) co_return failed<List>(std::move(occurrences).error());
  List active;
  for (auto& o : *occurrences)
    if (!revoked.contains(o.occurrence_key_id)) active.push_back(std::move(o));
  co_return active;
}

}  // namespace daskor::store::federation
