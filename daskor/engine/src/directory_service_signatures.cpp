// The signature a written key record, attestation or revocation carries,
// checked before anything of it is stored, and the judgement of the
// revocations stored before the directory checked them. Every record reaches
// the directory through these writes (the operator's puts and replication's
// alike), so what a peer delivers counts only for what its signature proves.
//
// What a signature covers is the record's envelope in the engine's canonical
// JSON, whose SHA-256 its original_content_hash must be, and nothing else:
// the record's members count as signed only where the envelope names them
// with the same values (directory/signed_members.hpp). An envelope that names
// one with another value proves another record, and the record is refused
// whoever gives it; one that leaves a member out makes the record the word of
// whoever gave it, taken only from a trust anchor (the operator, this
// engine, a peer holding a trust grant or passing the installed gate).
//
// Its Ed25519 half must verify under the signer's key; its ML-DSA-65 half,
// when present, under the signer's ML-DSA-65 key, and a half that does not is
// a half still to come: the row is stored pending, and a later copy of the
// record whose half verifies completes it. The signer is judged as of when it
// signed, where the envelope names that time, never later than this
// directory's clock plus the skew a record may be dated ahead.
//
// Who may sign: a key record its own key or the key its registration names
// as its signer (the link rooting follows); an attestation its attesting
// key; a revocation its revoking key, which counts when that key is the
// revoked one, one the revoked key's registration roots under, one of this
// engine's keys, or a steward a trust anchor gave, or when an anchor gave the
// revocation; any other is stored and counts for nothing.
#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "crypto/hybrid_signature.hpp"
#include "crypto/mldsa65.hpp"
#include "crypto/sha.hpp"
#include "daskor/directory/signed_members.hpp"
#include "daskor/engine/directory_service.hpp"
#include "daskor/engine/topology_queries.hpp"
#include "daskor/rules/operational_admission.hpp"
#include "daskor/rules/verify_refusal.hpp"
#include "directory_service_parts.hpp"
#include "verification/hybrid_verify.hpp"
#include "verification/python_canonical.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace daskor::engine {

namespace {

using store::federation::SigningKey;

FederationError refusal(std::string text) {
  return FederationError(FederationError::ScrubSignatureInvalid{std::move(text)});
}
FederationError not_held_in_force(std::string text) {
  return FederationError(FederationError::InvalidArgument{std::move(text)});
}

template <class T>
common::Result<T, FederationError> federation_failure(FederationError error) {
  return common::Result<T, FederationError>(common::make_unexpected(std::move(error)));
}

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

// Whether the post-quantum half verifies, over the canonical bytes followed
// by the classical signature, under `ml_dsa_65_pubkey` (base64).
bool half_verifies(const RecordSignature& s, const std::string& ml_dsa_65_pubkey) {
  auto key = common::base64_decode(ml_dsa_65_pubkey);
  auto classical = common::base64_decode(s.classical);
  auto half = common::base64_decode(*s.pqc);
  if (!key || !classical || !half) return false;
  return crypto::mldsa65::verify(*key, crypto::hybrid_pqc_message(common::bytes_of(s.canonical), *classical), *half);
}

// What the checks of a signature under a signer's keys found.
struct Checked {
  std::optional<std::string> refused;  // why the classical half does not make the record its signer's
  bool half_to_come = false;           // the post-quantum half does not verify under the signer's key
};

// The record's digest and classical half under the Ed25519 key, then its
// post-quantum half, when it carries one, under the ML-DSA-65 key (base64;
// none: the signer has none here, and the half is still to come).
Checked checked_under(const RecordSignature& s, std::string_view ed25519_pubkey,
                      const std::optional<std::string>& ml_dsa_65_pubkey) {
  const auto bytes = common::bytes_of(s.canonical);
  const auto digest = crypto::sha256(bytes);
  auto named = common::hex_decode(s.original_content_hash);
  if (!named || !std::ranges::equal(*named, digest))
    return Checked{fmt::format("original_content_hash {} is not the SHA-256 of its envelope's canonical bytes ({})",
                               s.original_content_hash, common::hex_encode(digest))};
  auto verdict = verification::verify_hybrid(bytes, s.classical, std::nullopt, ed25519_pubkey, std::nullopt,
                                             verification::HybridPolicy::ed25519_fallback(), std::nullopt);
  if (!verdict) return Checked{verdict.error().message()};
  if (!s.pqc) return {};
  return Checked{std::nullopt, !ml_dsa_65_pubkey || !half_verifies(s, *ml_dsa_65_pubkey)};
}

SignatureVerdict verdict_under(const RecordSignature& s, std::string_view ed25519_pubkey,
                               const std::optional<std::string>& ml_dsa_65_pubkey) {
  auto checked = checked_under(s, ed25519_pubkey, ml_dsa_65_pubkey);
  if (checked.refused)
    return SignatureVerdict{refusal(fmt::format("{} does not verify under key {}: {}", s.what, s.signer, *checked.refused))};
  return SignatureVerdict{std::nullopt, checked.half_to_come};
}

// The signer's keys as this directory holds them, judged at `at`, then the
// record under them. A signer this directory does not hold, or holds but not
// in force at `at`, may be held later: that refusal is InvalidArgument; with
// `unheld_is_the_writes` a signer it does not hold at all is left to the
// write, whose foreign key names it. The signer's row comes with the verdict.
struct SignerVerdict {
  SignatureVerdict verdict;
  std::optional<SigningKey> signer;
};

common::Task<common::Result<SignerVerdict, FederationError>> verified_by_directory_key(
    std::shared_ptr<const DirectoryService::Parts> parts, RecordSignature s, JudgedAt at,
    bool unheld_is_the_writes = false) {
  using Out = common::Result<SignerVerdict, FederationError>;
  auto signer = co_await signing_key_of(*parts, s.signer);
  if (!signer) co_return federation_failure<SignerVerdict>(std::move(signer).error());
  if (!*signer) {
    if (unheld_is_the_writes) co_return Out(SignerVerdict{});
    co_return Out(SignerVerdict{SignatureVerdict{not_held_in_force(
        fmt::format("{} is signed by key {}, which this directory does not hold", s.what, s.signer))}});
  }
  // The signature first: one that does not verify is refused for good,
  // whenever its signer may sign.
  const auto& key = (*signer)->key;
  auto verdict = verdict_under(s, key.pubkey_ed25519_base64, key.pubkey_ml_dsa_65_base64);
  if (!verdict.refusal)
    if (auto why = signing_key_unusable(**signer, at.at))
      verdict.refusal = not_held_in_force(
          fmt::format("{} is signed by key {}, which may not sign {}: {}", s.what, s.signer, at.said(), *why));
  co_return Out(SignerVerdict{std::move(verdict), std::move(*signer)});
}

// What an envelope that does not say what its record says leaves of it:
// a contradiction refuses it whoever gives it; a member left out, from
// anyone but a trust anchor.
std::optional<FederationError> coverage_refusal(const std::string& what, std::string_view envelope_member,
                                                const directory::EnvelopeCoverage& coverage, bool anchored) {
  if (coverage.contradicts())
    return refusal(fmt::format("{}: {}: its signature proves another record", what, coverage.text(envelope_member)));
  if (!coverage.covers() && !anchored)
    return refusal(fmt::format(
        "{}: {}: a record whose signature does not cover what it says is taken only from a trust anchor (this "
        "directory's operator, its own key, a peer holding a trust grant or passing its trust gate)",
        what, coverage.text(envelope_member)));
  return std::nullopt;
}

// Whether `revoking` may revoke `revoked` through the registration chain:
// it is the key itself, or a key the revoked key's registration roots under
// (its signer, that signer's, up to the self-signed row that ends the
// chain, as rooting walks it). A link this directory does not hold leaves
// it unknown for now: the key it names (`missing`) may come.
struct RevokeRight {
  enum class Verdict : std::uint8_t { may, may_not, unknown } verdict = Verdict::may_not;
  std::string missing;
};

common::Task<common::Result<RevokeRight, FederationError>> in_registration_chain(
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

// Whether the revocation counts by who signed it, once its signature holds:
// the revoked key itself, one of this engine's keys, a steward a trust
// anchor gave, a key the revoked key's registration roots under, or a key
// that is itself an anchor (a trust grant in force, the installed gate's
// admission). Unknown while a link of that chain is not held here (its key
// id given), unless a later rule decides.
struct Counted {
  bool counts = false;
  std::optional<std::string> missing_link;
};

common::Task<common::Result<Counted, FederationError>> counted_by_signer(
    std::shared_ptr<const DirectoryService::Parts> parts, const directory::Revocation& r,
    const std::optional<SigningKey>& signer) {
  if (r.revoking_key_id == r.revoked_key_id) co_return Counted{true};
  if (parts->own_key && parts->own_key->key_id == r.revoking_key_id) co_return Counted{true};
  if (signer && is_steward_here(*signer)) co_return Counted{true};
  auto right = co_await in_registration_chain(parts->rows, r.revoked_key_id, r.revoking_key_id);
  if (!right) co_return federation_failure<Counted>(std::move(right).error());
  if (right->verdict == RevokeRight::Verdict::may) co_return Counted{true};
  auto anchor = co_await key_is_anchor(parts, r.revoking_key_id);
  if (!anchor) co_return federation_failure<Counted>(std::move(anchor).error());
  if (*anchor) co_return Counted{true};
  Counted out;
  if (right->verdict == RevokeRight::Verdict::unknown) out.missing_link = std::move(right->missing);
  co_return out;
}

// Whether the chain of registrations above a key's registrar reaches a
// self-signed steward a trust anchor gave, every row of it held: what makes a
// key a stranger gave speak for its identity.
common::Task<common::Result<bool, FederationError>> registrar_roots_at_steward(
    std::shared_ptr<const DirectoryService::Parts> parts, std::optional<SigningKey> registrar) {
  std::set<std::string> seen;
  while (registrar && seen.size() < kMaxProvenanceLinks && seen.insert(registrar->key.key_id).second) {
    if (registrar->rooted_at_steward || is_steward_here(*registrar)) co_return true;
    if (registrar->key.scrub_key_id == registrar->key.key_id) co_return false;
    auto next = co_await signing_key_of(*parts, registrar->key.scrub_key_id);
    if (!next) co_return federation_failure<bool>(std::move(next).error());
    registrar = std::move(*next);
  }
  co_return false;
}

}  // namespace

bool is_steward_here(const SigningKey& key) {
  return key.from_anchor && key.key.identity_type == "steward" && key.key.scrub_key_id == key.key.key_id;
}

JudgedAt judged_at(const common::json::Value& envelope, const common::UtcTime& scrub_timestamp,
                   const common::UtcTime& now) {
  const auto signed_at = directory::signed_scrub_timestamp(envelope, scrub_timestamp);
  if (!signed_at) return JudgedAt{now, false};
  const auto latest = now.plus(std::chrono::seconds(rules::kMaxFutureSkewSeconds)).value_or(now);
  return JudgedAt{std::min(*signed_at, latest), true};
}

std::string JudgedAt::said() const {
  if (!as_signed) return "now";
  return fmt::format("at {}, when it signed", common::format_rfc3339(at));
}

common::Task<common::Result<bool, FederationError>> key_is_anchor(std::shared_ptr<const DirectoryService::Parts> parts,
                                                                   std::string key_id) {
  auto grant = co_await parts->rows->lookup_trust(key_id);
  if (!grant) co_return federation_failure<bool>(std::move(grant).error());
  if (*grant && (!(*grant)->expires_at || common::utc_now() < *(*grant)->expires_at)) co_return true;
  // The installed gate's admission of the key; none installed admits no key
  // as an anchor, only a grant does.
  auto gate = parts->current_gate();
  if (!gate) co_return false;
  auto admitted = co_await trust_scoring(std::move(*gate), std::move(key_id));
  if (!admitted && !admitted.error().is<FederationError::TrustBelowThreshold>())
    co_return federation_failure<bool>(std::move(admitted).error());
  co_return admitted.has_value();
}

common::Task<common::Result<bool, FederationError>> Anchor::holds() {
  if (known_) co_return *known_;
  if (!delivered_by_) {
    known_ = true;
    co_return true;
  }
  auto anchored = co_await key_is_anchor(parts_, *delivered_by_);
  if (!anchored) co_return anchored;
  known_ = *anchored;
  co_return *known_;
}

common::Task<common::Result<KeyRecordVerdict, FederationError>> check_key_record_signature(
    std::shared_ptr<const DirectoryService::Parts> parts, directory::KeyRecord& record, Anchor& anchor) {
  using Out = common::Result<KeyRecordVerdict, FederationError>;
  const std::string what = fmt::format("key record {}", record.key_id);
  auto coverage = directory::envelope_coverage(record);
  // An envelope naming another ML-DSA-65 key than the record carries: the
  // record's key and its half are not the ones its signer signed, a half
  // still to come.
  bool half_to_come = false;
  if (coverage.contradicts() && coverage.member == "pubkey_ml_dsa_65_base64") {
    strip_post_quantum_half(record);
    half_to_come = true;
    coverage = directory::envelope_coverage(record);
  }
  if (!record.carries_signature() || !coverage.covers()) {
    auto anchored = co_await anchor.holds();
    if (!anchored) co_return federation_failure<KeyRecordVerdict>(std::move(anchored).error());
    if (!record.carries_signature()) {
      if (!*anchored)
        co_return Out(KeyRecordVerdict{SignatureVerdict{refusal(fmt::format(
            "{} carries no signature: an unsigned record is taken only from a trust anchor", what))}});
      KeyRecordVerdict operators_word;
      operators_word.rooted_at_steward = record.identity_type == "steward" && record.scrub_key_id == record.key_id;
      co_return Out(std::move(operators_word));
    }
    if (auto refused = coverage_refusal(what, "registration_envelope", coverage, *anchored))
      co_return Out(KeyRecordVerdict{SignatureVerdict{std::move(refused)}});
  }
  auto s = signature_of(what, record.registration_envelope, record);
  KeyRecordVerdict out;
  std::optional<SigningKey> registrar;
  // A record that signed itself is checked against the keys it registers:
  // it names no key this directory could hold yet.
  if (record.scrub_key_id == record.key_id) {
    static_cast<SignatureVerdict&>(out) =
        verdict_under(s, record.pubkey_ed25519_base64, record.pubkey_ml_dsa_65_base64);
  } else {
    auto signer = co_await verified_by_directory_key(
        parts, std::move(s), judged_at(record.registration_envelope, record.scrub_timestamp, common::utc_now()));
    if (!signer) co_return federation_failure<KeyRecordVerdict>(std::move(signer).error());
    static_cast<SignatureVerdict&>(out) = std::move(signer->verdict);
    registrar = std::move(signer->signer);
  }
  if (out.refusal) co_return out;
  out.half_to_come = out.half_to_come || half_to_come;
  if (out.half_to_come) strip_post_quantum_half(record);
  auto anchored = co_await anchor.holds();
  if (!anchored) co_return federation_failure<KeyRecordVerdict>(std::move(anchored).error());
  if (record.scrub_key_id == record.key_id) {
    out.rooted_at_steward = *anchored && record.identity_type == "steward";
  } else {
    auto rooted = co_await registrar_roots_at_steward(parts, std::move(registrar));
    if (!rooted) co_return federation_failure<KeyRecordVerdict>(std::move(rooted).error());
    out.rooted_at_steward = *rooted;
  }
  co_return out;
}

directory::DirectoryResult<store::federation::StoreDirectory::AttestationVerdict> attestation_signature_verdict(
    const directory::Attestation& attestation, const SigningKey& attesting_key, bool anchored) {
  using AttestationVerdict = store::federation::StoreDirectory::AttestationVerdict;
  const std::string what = fmt::format("attestation {}", attestation.attestation_id);
  if (!attestation.carries_signature())
    return AttestationVerdict{refusal(fmt::format(
        "{} carries no signature: a federation-tier attestation counts only signed by its attesting key", what))};
  if (attestation.scrub_key_id != attestation.attesting_key_id)
    return AttestationVerdict{refusal(fmt::format("{} is signed by key {}, not by its attesting key {}", what,
                                       attestation.scrub_key_id, attestation.attesting_key_id))};
  if (auto refused = coverage_refusal(what, "attestation_envelope",
                                                              directory::envelope_coverage(attestation), anchored))
    return AttestationVerdict{std::move(refused)};
  const auto& key = attesting_key.key;
  auto verdict = verdict_under(signature_of(what, attestation.attestation_envelope, attestation),
                               key.pubkey_ed25519_base64, key.pubkey_ml_dsa_65_base64);
  if (verdict.refusal) return AttestationVerdict{std::move(verdict.refusal)};
  if (auto refused = attestation_dating_refusal(attestation, attesting_key)) return AttestationVerdict{std::move(refused)};
  return AttestationVerdict{std::nullopt, verdict.half_to_come};
}

std::optional<FederationError> attestation_dating_refusal(const directory::Attestation& attestation,
                                                          const SigningKey& attesting_key) {
  const auto at = judged_at(attestation.attestation_envelope, attestation.scrub_timestamp, common::utc_now());
  auto why = signing_key_unusable(attesting_key, at.at);
  if (!why) return std::nullopt;
  return not_held_in_force(fmt::format("attestation {} is signed by key {}, which may not sign {}: {}",
                                       attestation.attestation_id, attestation.scrub_key_id, at.said(), *why));
}

bool attestation_leaves_members_out(const directory::Attestation& attestation) {
  return attestation.carries_signature() && !directory::envelope_coverage(attestation).covers();
}

common::Task<common::Result<RevocationVerdict, FederationError>> check_revocation_signature(
    std::shared_ptr<const DirectoryService::Parts> parts, directory::Revocation& r, Anchor& anchor) {
  using Out = common::Result<RevocationVerdict, FederationError>;
  if (auto refused = unsigned_revocation(r)) co_return Out(RevocationVerdict{SignatureVerdict{std::move(refused)}});
  const std::string what = fmt::format("revocation {}", r.revocation_id);
  const auto coverage = directory::envelope_coverage(r);
  bool anchored = true;
  if (!coverage.covers()) {
    auto holds = co_await anchor.holds();
    if (!holds) co_return federation_failure<RevocationVerdict>(std::move(holds).error());
    anchored = *holds;
  }
  if (auto refused = coverage_refusal(what, "revocation_envelope", coverage, anchored))
    co_return Out(RevocationVerdict{SignatureVerdict{std::move(refused)}});
  auto signer = co_await verified_by_directory_key(
      parts, signature_of(what, r.revocation_envelope, r),
      judged_at(r.revocation_envelope, r.scrub_timestamp, common::utc_now()), true);
  if (!signer) co_return federation_failure<RevocationVerdict>(std::move(signer).error());
  RevocationVerdict out;
  static_cast<SignatureVerdict&>(out) = std::move(signer->verdict);
  out.signer_held = signer->signer.has_value();
  if (out.refusal || !out.signer_held) co_return out;  // a signer not held: the write's foreign key refuses it
  if (out.half_to_come) strip_post_quantum_half(r);
  auto counted = co_await counted_by_signer(parts, r, signer->signer);
  if (!counted) co_return federation_failure<RevocationVerdict>(std::move(counted).error());
  out.counts = counted->counts;
  if (out.counts) co_return out;
  auto given_by_anchor = co_await anchor.holds();
  if (!given_by_anchor) co_return federation_failure<RevocationVerdict>(std::move(given_by_anchor).error());
  out.counts = *given_by_anchor;
  // Whether it counts is not known until the chain's missing link comes
  // (the revoked key itself missing is the write's foreign key's refusal).
  if (!out.counts && counted->missing_link && *counted->missing_link != r.revoked_key_id)
    out.refusal = not_held_in_force(
        fmt::format("revocation {}: key {} is not held here, so whether key {} may revoke key {} is not known yet",
                    r.revocation_id, *counted->missing_link, r.revoking_key_id, r.revoked_key_id));
  co_return out;
}

namespace {

// Whether a stored revocation counts: as a new one from a source not known
// to be an anchor would be judged, but for its signer's standing (a key that
// revoked itself, or was revoked since, still made the revocations it signed
// while it could) and for what its envelope leaves out (it was stored by an
// earlier rule, whose giver's word it is). None: it cannot be judged now (a
// row it needs does not read), and is named and left for a later open.
struct StoredVerdict {
  std::optional<bool> counts;
  std::string why_not_judged;
};

common::Task<StoredVerdict> stored_revocation_counts(std::shared_ptr<const DirectoryService::Parts> parts,
                                                     directory::Revocation r) {
  if (unsigned_revocation(r) || directory::envelope_coverage(r).contradicts()) co_return StoredVerdict{false};
  auto signer = co_await signing_key_of(*parts, r.revoking_key_id);
  if (!signer) co_return StoredVerdict{std::nullopt, signer.error().message()};
  if (!*signer) co_return StoredVerdict{false};
  const auto& key = (*signer)->key;
  if (checked_under(signature_of(std::string(), r.revocation_envelope, r), key.pubkey_ed25519_base64,
                    key.pubkey_ml_dsa_65_base64)
          .refused)
    co_return StoredVerdict{false};
  auto counted = co_await counted_by_signer(parts, r, *signer);
  if (!counted) co_return StoredVerdict{std::nullopt, counted.error().message()};
  co_return StoredVerdict{counted->counts};
}

}  // namespace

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
      auto verdict = co_await stored_revocation_counts(parts, r);
      if (!verdict.counts) {
        ++out.not_judged;
        if (out.named.size() < RevocationsJudged::kNamed)
          out.named.push_back(NotJudged{r.revocation_id, std::move(verdict.why_not_judged)});
        continue;
      }
      verdicts.emplace_back(r.revocation_id, *verdict.counts);
      ++out.judged;
      if (!*verdict.counts) ++out.refused;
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
