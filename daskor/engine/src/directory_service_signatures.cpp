// The signature a written key record, attestation or revocation carries,
// checked before anything of it is stored, and the judgement of the
// revocations stored before the directory checked them. Every record reaches
// the directory through these writes (the operator's puts and replication's
// alike), so what a peer delivers counts only once it verifies under a key
// that may sign it for its kind.
//
// What a signature covers is the record's envelope in the engine's canonical
// JSON, whose SHA-256 its original_content_hash must be; its Ed25519 half
// must verify under the signer's key, and its ML-DSA-65 half, when present,
// under the signer's ML-DSA-65 key (a record whose half is still to come is
// taken on its Ed25519 half, as the directory stores its own rows). Who may
// sign: a key record its own key or the key its registration names as its
// signer (the link rooting follows); an attestation its attesting key; a
// revocation its revoking key, when that key is the revoked one or one the
// revoked key's registration roots under.
#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "crypto/sha.hpp"
#include "daskor/engine/directory_service.hpp"
#include "daskor/engine/topology_queries.hpp"
#include "daskor/rules/verify_refusal.hpp"
#include "directory_service_parts.hpp"
#include "verification/hybrid_verify.hpp"
#include "verification/python_canonical.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace daskor::engine {

namespace {

// A record's refusal (none: its signature holds), or why it could not be
// judged (a look-up that failed).
using Judged = SignatureJudgement;

FederationError refusal(std::string text) {
  return FederationError(FederationError::ScrubSignatureInvalid{std::move(text)});
}
FederationError not_held_in_force(std::string text) {
  return FederationError(FederationError::InvalidArgument{std::move(text)});
}

common::Task<Judged> answered(std::optional<FederationError> refused) { co_return Judged(std::move(refused)); }

// A record's signature as it is checked, owning what it needs.
struct RecordSignature {
  std::string what;  // "key record k1", "attestation {id}", "revocation {id}"
  std::string canonical;
  std::string original_content_hash;
  std::string classical;
  std::optional<std::string> pqc;
  std::string signer;
};

RecordSignature signature_of(std::string what, const common::json::Value& envelope,
                             const directory::ScrubSignature& signature) {
  return RecordSignature{std::move(what), verification::to_canonical_bytes(envelope), signature.original_content_hash,
                         signature.scrub_signature_classical, signature.scrub_signature_pqc, signature.scrub_key_id};
}

// Why the signature does not verify under the keys (base64), none when it
// does.
std::optional<std::string> unverified(const RecordSignature& s, std::string_view ed25519_pubkey,
                                      const std::optional<std::string>& ml_dsa_65_pubkey) {
  const auto bytes = common::bytes_of(s.canonical);
  const auto digest = crypto::sha256(bytes);
  auto named = common::hex_decode(s.original_content_hash);
  if (!named || !std::ranges::equal(*named, digest))
    return fmt::format("original_content_hash {} is not the SHA-256 of its envelope's canonical bytes ({})",
                       s.original_content_hash, common::hex_encode(digest));
  // The post-quantum half is checked when the record carries it; a record
  // that carries one under a signer without an ML-DSA-65 key fails as such.
  std::optional<std::string_view> pqc_signature, pqc_pubkey;
  if (s.pqc) {
    pqc_signature = *s.pqc;
    if (ml_dsa_65_pubkey) pqc_pubkey = *ml_dsa_65_pubkey;
  }
  auto verdict = verification::verify_hybrid(bytes, s.classical, pqc_signature, ed25519_pubkey, pqc_pubkey,
                                             verification::HybridPolicy::ed25519_fallback(), std::nullopt);
  if (!verdict) return verdict.error().message();
  return std::nullopt;
}

std::optional<FederationError> verified_under(const RecordSignature& s, std::string_view ed25519_pubkey,
                                              const std::optional<std::string>& ml_dsa_65_pubkey) {
  if (auto why = unverified(s, ed25519_pubkey, ml_dsa_65_pubkey))
    return refusal(fmt::format("{} does not verify under key {}: {}", s.what, s.signer, *why));
  return std::nullopt;
}

// Under the keys of its signer, which this directory holds in force now, by
// the rule every signature against the directory is judged by. A signer
// this directory does not hold in force may be held later: that refusal is
// InvalidArgument; with `unheld_is_the_writes` a signer it does not hold at
// all is left to the write, whose foreign key names it.
common::Task<Judged> verified_by_directory_key(std::shared_ptr<const DirectoryService::Parts> parts,
                                               RecordSignature s, bool unheld_is_the_writes = false) {
  const DirectoryService service(parts);
  auto signer = co_await service.usable_signer(s.signer);
  if (!signer) {
    const auto* crypto = signer.error().get_if<verification::HybridVerifyError::Crypto>();
    const std::string why = crypto ? crypto->detail : signer.error().message();
    if (why.starts_with("federation directory lookup: "))
      co_return Judged(common::make_unexpected(FederationError(FederationError::Backend{why})));
    if (why == rules::kUnknownKeyText) {
      if (unheld_is_the_writes) co_return Judged(std::nullopt);
      co_return Judged(not_held_in_force(
          fmt::format("{} is signed by key {}, which this directory does not hold", s.what, s.signer)));
    }
    co_return Judged(
        not_held_in_force(fmt::format("{} is signed by key {}, which may not sign now: {}", s.what, s.signer, why)));
  }
  co_return Judged(verified_under(s, signer->pubkey_ed25519_base64, signer->pubkey_ml_dsa_65_base64));
}

// Whether `revoking` may revoke `revoked`: it is the key itself, or a key
// the revoked key's registration roots under (its signer, that signer's, up
// to the self-signed row that ends the chain, as rooting walks it). A link
// this directory does not hold leaves it unknown for now: the key it names
// (`missing`) may come.
struct RevokeRight {
  enum class Verdict : std::uint8_t { may, may_not, unknown } verdict = Verdict::may_not;
  std::string missing;
};

common::Task<common::Result<RevokeRight, FederationError>> may_revoke(
    std::shared_ptr<store::federation::StoreDirectory> rows, std::string revoked, std::string revoking) {
  using V = RevokeRight::Verdict;
  if (revoked == revoking) co_return RevokeRight{V::may, {}};
  std::set<std::string> seen;
  std::string current = std::move(revoked);
  while (seen.size() < kMaxProvenanceLinks && seen.insert(current).second) {
    auto row = co_await rows->lookup_public_key(current);
    if (!row)
      co_return common::Result<RevokeRight, FederationError>(common::make_unexpected(std::move(row).error()));
    if (!*row) co_return RevokeRight{V::unknown, std::move(current)};
    std::string signer = std::move((*row)->scrub_key_id);
    if (signer == current) co_return RevokeRight{V::may_not, {}};
    if (signer == revoking) co_return RevokeRight{V::may, {}};
    current = std::move(signer);
  }
  co_return RevokeRight{V::may_not, {}};
}

// The refusal of a revocation whose revoking key may not revoke, or of
// which that is not known yet; none when it may, and none for a revoked key
// this directory does not hold at all, which the write's foreign key refuses.
std::optional<FederationError> revoke_right_refusal(const directory::Revocation& r, const RevokeRight& right) {
  using V = RevokeRight::Verdict;
  if (right.verdict == V::may) return std::nullopt;
  if (right.verdict == V::unknown) {
    if (right.missing == r.revoked_key_id) return std::nullopt;
    return not_held_in_force(
        fmt::format("revocation {}: key {} is not held here, so whether key {} may revoke key {} is not known yet",
                    r.revocation_id, right.missing, r.revoking_key_id, r.revoked_key_id));
  }
  return refusal(
      fmt::format("revocation {}: key {} may not revoke key {}: a key is revoked only by itself or by a key its "
                  "registration roots under",
                  r.revocation_id, r.revoking_key_id, r.revoked_key_id));
}

// What a revocation must be before its signature is looked at: signed, and
// by its revoking key.
std::optional<FederationError> unsigned_revocation(const directory::Revocation& r) {
  if (!r.carries_signature())
    return refusal(fmt::format("revocation {} carries no signature: a revocation counts only signed by its revoking key",
                               r.revocation_id));
  if (r.scrub_key_id != r.revoking_key_id)
    return refusal(fmt::format("revocation {} is signed by key {}, not by its revoking key {}", r.revocation_id,
                               r.scrub_key_id, r.revoking_key_id));
  return std::nullopt;
}

common::Task<Judged> revocation_checked(std::shared_ptr<const DirectoryService::Parts> parts, directory::Revocation r) {
  auto right = co_await may_revoke(parts->rows, r.revoked_key_id, r.revoking_key_id);
  if (!right) co_return Judged(common::make_unexpected(std::move(right).error()));
  if (right->verdict == RevokeRight::Verdict::unknown && right->missing == r.revoked_key_id)
    co_return Judged(std::nullopt);  // the write's foreign key refuses it
  if (auto refused = revoke_right_refusal(r, *right)) co_return Judged(std::move(refused));
  co_return co_await verified_by_directory_key(
      parts, signature_of(fmt::format("revocation {}", r.revocation_id), r.revocation_envelope, r), true);
}

// Whether a stored revocation counts: as a new one would be admitted, but
// for its signer's standing now (a key that revoked itself, or was revoked
// since, still made the revocations it signed while it could).
common::Task<common::Result<bool, FederationError>> stored_revocation_counts(
    std::shared_ptr<const DirectoryService::Parts> parts, directory::Revocation r) {
  using Out = common::Result<bool, FederationError>;
  if (unsigned_revocation(r)) co_return false;
  auto right = co_await may_revoke(parts->rows, r.revoked_key_id, r.revoking_key_id);
  if (!right) co_return Out(common::make_unexpected(std::move(right).error()));
  if (right->verdict != RevokeRight::Verdict::may) co_return false;
  auto signer = co_await parts->rows->lookup_public_key(r.revoking_key_id);
  if (!signer) co_return Out(common::make_unexpected(std::move(signer).error()));
  if (!*signer) co_return false;
  const auto s = signature_of(std::string(), r.revocation_envelope, r);
  co_return !unverified(s, (*signer)->pubkey_ed25519_base64, (*signer)->pubkey_ml_dsa_65_base64);
}

}  // namespace

common::Task<SignatureJudgement> check_key_record_signature(std::shared_ptr<const DirectoryService::Parts> parts,
                                                            const directory::KeyRecord& record) {
  if (!record.carries_signature()) return answered(std::nullopt);
  auto s = signature_of(fmt::format("key record {}", record.key_id), record.registration_envelope, record);
  // A record that signed itself is checked against the keys it registers:
  // it names no key this directory could hold yet.
  if (record.scrub_key_id == record.key_id)
    return answered(verified_under(s, record.pubkey_ed25519_base64, record.pubkey_ml_dsa_65_base64));
  return verified_by_directory_key(std::move(parts), std::move(s));
}

std::optional<FederationError> attestation_signature_refusal(const directory::Attestation& attestation,
                                                             const store::federation::SigningKey& attesting_key) {
  const std::string what = fmt::format("attestation {}", attestation.attestation_id);
  if (!attestation.carries_signature())
    return refusal(fmt::format(
        "{} carries no signature: a federation-tier attestation counts only signed by its attesting key", what));
  if (attestation.scrub_key_id != attestation.attesting_key_id)
    return refusal(fmt::format("{} is signed by key {}, not by its attesting key {}", what, attestation.scrub_key_id,
                               attestation.attesting_key_id));
  if (auto why = signing_key_unusable(attesting_key, common::utc_now()))
    return not_held_in_force(
        fmt::format("{} is signed by key {}, which may not sign now: {}", what, attestation.scrub_key_id, *why));
  const auto& key = attesting_key.key;
  return verified_under(signature_of(what, attestation.attestation_envelope, attestation), key.pubkey_ed25519_base64,
                        key.pubkey_ml_dsa_65_base64);
}

common::Task<SignatureJudgement> check_revocation_signature(std::shared_ptr<const DirectoryService::Parts> parts,
                                                            const directory::Revocation& revocation) {
  if (auto refused = unsigned_revocation(revocation)) return answered(std::move(refused));
  return revocation_checked(std::move(parts), revocation);
}

DirectoryService::Task<DirectoryService::RevocationsJudged> DirectoryService::judge_stored_revocations() const {
  constexpr std::uint32_t kPage = 256;
  auto parts = parts_;
  RevocationsJudged out;
  std::optional<std::string> after;
  for (;;) {
    auto page = co_await parts->rows->list_unjudged_revocations(after, kPage);
    if (!page) co_return Result<RevocationsJudged>(common::make_unexpected(std::move(page).error()));
    if (page->empty()) break;
    std::vector<std::pair<std::string, bool>> verdicts;
    verdicts.reserve(page->size());
    for (const auto& r : *page) {
      auto counts = co_await stored_revocation_counts(parts, r);
      if (!counts) co_return Result<RevocationsJudged>(common::make_unexpected(std::move(counts).error()));
      verdicts.emplace_back(r.revocation_id, *counts);
      ++out.judged;
      if (!*counts) ++out.refused;
    }
    after = page->back().revocation_id;
    auto recorded = co_await parts->rows->record_revocation_verdicts(std::move(verdicts));
    if (!recorded) co_return Result<RevocationsJudged>(common::make_unexpected(std::move(recorded).error()));
    if (page->size() < kPage) break;
  }
  co_return out;
}

}  // namespace daskor::engine

VISTREL_FRAME_DELETE_WARNING_ON
