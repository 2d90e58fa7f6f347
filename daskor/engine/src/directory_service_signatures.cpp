// The signature a written key record, attestation or revocation carries,
// checked before anything of it is stored, the judgement of whom a key
// speaks for along its chain, and the judgement of the revocations stored
// before the directory checked them. Every record reaches the directory
// through these writes (the operator's puts and replication's alike), so
// what a peer delivers counts only for what its signature proves.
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
// directory's clock plus the skew a record may be dated ahead, and never past
// a revocation of it the directory holds: a record first seen after one
// counts for nothing, whatever time it names, but on the operator's word.
//
// Who may sign: a key record its own key or the key its registration names
// as its signer (the link whom the key speaks for is judged along, when the
// key is used: directory/key_binding.hpp); an attestation its attesting key;
// a revocation its revoking key, which counts when that key is the revoked
// one, one of the revoked key's registration chain, one of this engine's
// keys, or the peer that gave the revoked key's row while that peer holds a
// trust grant, or when this engine's operator put it; this engine's own key
// only by its operator's word. Any other is stored and counts for nothing.
#include <algorithm>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "common/log.hpp"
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

// The refusal of a signer unfit to sign a record judged `at`.
FederationError unfit_signer_named(const std::string& what, const std::string& signer, const SignerJudgedAt& at,
                                   const std::string& why) {
  std::string text = fmt::format("{} is signed by key {}, which may not sign {}: {}", what, signer, at.said(), why);
  if (at.any_revocation_held && why.find(" is revoked ") != std::string::npos)
    text += ": a record first seen after its signer's revocation counts for nothing, whatever time it names";
  return not_held_in_force(std::move(text));
}
FederationError unfit_signer(const RecordSignature& s, const SignerJudgedAt& at, const std::string& why) {
  return unfit_signer_named(s.what, s.signer, at, why);
}

// The signer's keys as this directory holds them, judged at `at`, then the
// record under them. A signer this directory does not hold, or holds but not
// fit to sign at `at`, may be held later: that refusal is InvalidArgument;
// with `unheld_is_the_writes` a signer it does not hold at all is left to
// the write, whose foreign key names it. The signer's row comes with the
// verdict.
struct SignerVerdict {
  SignatureVerdict verdict;
  HeldSigningKey signer;
};

common::Task<common::Result<SignerVerdict, FederationError>> verified_by_directory_key(
    std::shared_ptr<const DirectoryService::Parts> parts, RecordSignature s, SignerJudgedAt at,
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
    if (auto why = signer_unusable(**signer, at)) verdict.refusal = unfit_signer(s, at, *why);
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
// it is the key itself, or a key of the revoked key's registration chain
// (its signer, that signer's, up to the self-signed row that ends the
// chain). A link this directory does not hold leaves it unknown for now:
// the key it names (`missing`) may come.
struct RevokeRight {
  enum class Verdict : std::uint8_t { may, may_not, unknown } verdict = Verdict::may_not;
  std::string missing;
};

common::Task<common::Result<RevokeRight, FederationError>> in_registration_chain(
    std::shared_ptr<const DirectoryService::Parts> parts, std::string revoked, std::string revoking) {
  using V = RevokeRight::Verdict;
  if (revoked == revoking) co_return RevokeRight{V::may, {}};
  std::unordered_set<std::string> seen;
  std::string current = std::move(revoked);
  while (seen.size() < kMaxProvenanceLinks && seen.insert(current).second) {
    auto row = co_await signing_key_of(*parts, current);
    if (!row) co_return federation_failure<RevokeRight>(std::move(row).error());
    if (!*row) co_return RevokeRight{V::unknown, std::move(current)};
    const std::string& signer = (*row)->key.scrub_key_id;
    if (signer == current) co_return RevokeRight{V::may_not, {}};
    if (signer == revoking) co_return RevokeRight{V::may, {}};
    current = signer;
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

// Whether the revocation counts by who signed or gave it, once its
// signature holds (`operators_word`: this engine's operator put it): this
// engine's own key only by the operator's word (its put, its own keys); any
// other by the operator's word, the revoked key itself, a key of its
// registration chain, or the peer that gave the revoked key's row, while
// that peer holds a trust grant (on_grant_of). Unknown while a link of that
// chain is not held here (its key id given), unless a later rule decides.
struct Counted {
  store::federation::RevocationCount count;
  std::optional<std::string> missing_link;
};

common::Task<common::Result<Counted, FederationError>> counted_by_signer(
    std::shared_ptr<const DirectoryService::Parts> parts, const directory::Revocation& r, bool operators_word) {
  const bool by_own_key = parts->own_key && parts->own_key->key_id == r.revoking_key_id;
  if (operators_word || by_own_key) co_return Counted{{true, {}}};
  if (parts->own_key && parts->own_key->key_id == r.revoked_key_id) co_return Counted{};
  auto right = co_await in_registration_chain(parts, r.revoked_key_id, r.revoking_key_id);
  if (!right) co_return federation_failure<Counted>(std::move(right).error());
  if (right->verdict == RevokeRight::Verdict::may) co_return Counted{{true, {}}};
  auto revoked = co_await signing_key_of(*parts, r.revoked_key_id);
  if (!revoked) co_return federation_failure<Counted>(std::move(revoked).error());
  if (*revoked && (*revoked)->given_by == r.revoking_key_id) {
    auto anchor = co_await key_is_anchor(parts, r.revoking_key_id);
    if (!anchor) co_return federation_failure<Counted>(std::move(anchor).error());
    if (*anchor == AnchorBy::grant) co_return Counted{{true, r.revoking_key_id}};
  }
  Counted out;
  if (right->verdict == RevokeRight::Verdict::unknown) out.missing_link = std::move(right->missing);
  co_return out;
}

// How many rows naming one identity a registration's check of whether
// another chain bound it judges at most: those a trust anchor gave first.
constexpr std::uint32_t kIdentityBindersJudged = 256;

// Whether the identity a registration by `registrar` names is bound, now, by
// a key that speaks for it through another chain than the registrar's
// (another self-signed top), judged over the rows its write read: a
// registrar binds only identities its own tree binds, or that no chain
// binds yet.
bool bound_through_another_chain(const std::string& key_id, const std::string& registrar,
                                 const store::federation::StoreDirectory::KeyGivingFacts& facts,
                                 const common::UtcTime& now) {
  // The chains are read only where another row names the identity.
  if (facts.chains.empty()) return false;
  ChainRows rows;
  for (const auto& link : facts.chains) rows.add(std::make_shared<const SigningKey>(link));
  const auto lookup = rows.lookup();
  const auto when = directory::JudgedAt::at_use(now);
  std::optional<std::string> ours;
  for (const auto& binder : facts.identity_binders) {
    if (binder.key.key_id == key_id) continue;
    if (!directory::judge_binding(binder.key.key_id, lookup, when).speaks) continue;
    if (!ours) ours = directory::chain_top(registrar, lookup);
    if (directory::chain_top(binder.key.key_id, lookup) != *ours) return true;
  }
  return false;
}

bool grant_in_force(const std::optional<directory::TrustRow>& grant, const common::UtcTime& now) {
  return grant && (!grant->expires_at || now < *grant->expires_at);
}

}  // namespace

common::Task<directory::DirectoryResult<HeldSigningKey>> signing_key_of(const DirectoryService::Parts& parts,
                                                                         std::string key_id) {
  if (auto kept = parts.signing_keys->find(key_id)) co_return kept;
  co_return co_await read_and_keep_signing_key(parts, std::move(key_id));
}

common::Task<directory::DirectoryResult<HeldSigningKey>> read_and_keep_signing_key(
    const DirectoryService::Parts& parts, std::string key_id) {
  const SigningKeyCache& held = *parts.signing_keys;
  // The key and its revocations come from one read, so that the standing is
  // judged as of one moment.
  const auto read_at = held.stamp();
  auto key = co_await parts.rows->lookup_signing_key(std::move(key_id));
  if (!key) co_return directory::DirectoryResult<HeldSigningKey>(common::make_unexpected(std::move(key).error()));
  if (!*key) co_return HeldSigningKey{};
  auto row = std::make_shared<const SigningKey>(std::move(**key));
  if (read_at) held.keep(row, *read_at);
  co_return row;
}

directory::KeyLinkLookup ChainRows::lookup() const {
  return [this](std::string_view key_id) {
    auto it = rows_.find(std::string(key_id));
    return it == rows_.end() ? directory::KeyLink{} : it->second->link();
  };
}

HeldSigningKey ChainRows::row(std::string_view key_id) const {
  auto it = rows_.find(std::string(key_id));
  return it == rows_.end() ? nullptr : it->second;
}

void ChainRows::add(HeldSigningKey row) {
  std::string id = row->key.key_id;
  rows_.insert_or_assign(std::move(id), std::move(row));
}

common::Task<directory::DirectoryResult<ChainRows>> chain_rows(const DirectoryService::Parts& parts,
                                                               std::string key_id, directory::JudgedAt when) {
  ChainRows out;
  std::string next = std::move(key_id);
  std::unordered_set<std::string> seen;
  bool read = false;
  while (seen.size() < directory::kMaxBindingLinks && seen.insert(next).second) {
    HeldSigningKey row = out.row(next);
    if (!row) row = parts.signing_keys->find(next);
    if (!row && !read) {
      // One statement reads the rest of the chain, whatever of it is kept.
      const auto read_at = parts.signing_keys->stamp();
      auto chain = co_await parts.rows->lookup_signing_chain(next);
      if (!chain) co_return directory::DirectoryResult<ChainRows>(common::make_unexpected(std::move(chain).error()));
      read = true;
      for (auto& link : *chain) {
        auto held = std::make_shared<const SigningKey>(std::move(link));
        if (read_at) parts.signing_keys->keep(held, *read_at);
        out.add(std::move(held));
      }
      row = out.row(next);
    }
    if (!row) break;
    out.add(row);
    const auto& k = row->key;
    if (row->anchors_word_at(when.at) || k.scrub_key_id == k.key_id || !k.carries_signature()) break;
    next = k.scrub_key_id;
  }
  co_return out;
}

common::Task<directory::DirectoryResult<directory::Binding>> binding_of(const DirectoryService::Parts& parts,
                                                                        std::string key_id, directory::JudgedAt when) {
  auto rows = co_await chain_rows(parts, key_id, when);
  if (!rows) co_return directory::DirectoryResult<directory::Binding>(common::make_unexpected(std::move(rows).error()));
  co_return directory::judge_binding(key_id, rows->lookup(), when);
}

std::optional<std::string> signer_unusable(const SigningKey& signing, const SignerJudgedAt& at) {
  return directory::key_unusable_text(signing.key, signing, at.when());
}

std::optional<std::string> signing_key_unusable(const SigningKey& signing, const common::UtcTime& now) {
  return directory::key_unusable_text(signing.key, signing, directory::JudgedAt::at_use(now));
}

SignerJudgedAt judged_at(const common::json::Value& envelope, const common::UtcTime& scrub_timestamp,
                         const common::UtcTime& now, bool operators_word) {
  const auto signed_at = directory::signed_scrub_timestamp(envelope, scrub_timestamp);
  if (!signed_at) return SignerJudgedAt{now, false, !operators_word};
  const auto latest = now.plus(std::chrono::seconds(rules::kMaxFutureSkewSeconds)).value_or(now);
  return SignerJudgedAt{std::min(*signed_at, latest), true, !operators_word};
}

std::string SignerJudgedAt::said() const {
  if (!as_signed) return "now";
  return fmt::format("at {}, when it signed", common::format_rfc3339(at));
}

common::Task<common::Result<AnchorBy, FederationError>> key_is_anchor(
    std::shared_ptr<const DirectoryService::Parts> parts, std::string key_id) {
  auto grant = co_await parts->rows->lookup_trust(key_id);
  if (!grant) co_return federation_failure<AnchorBy>(std::move(grant).error());
  if (grant_in_force(*grant, common::utc_now())) co_return AnchorBy::grant;
  // The installed gate's admission of the key; none installed admits no key
  // as an anchor, only a grant does.
  auto gate = parts->current_gate();
  if (!gate) co_return AnchorBy::none;
  auto admitted = co_await trust_scoring(std::move(*gate), key_id);
  if (!admitted && !admitted.error().is<FederationError::TrustBelowThreshold>())
    co_return federation_failure<AnchorBy>(std::move(admitted).error());
  if (!admitted.has_value()) co_return AnchorBy::none;
  parts->gate_made_anchor(key_id);
  co_return AnchorBy::gate;
}

common::Task<common::Result<bool, FederationError>> Anchor::holds() {
  if (by_) co_return *by_ != AnchorBy::none;
  if (!delivered_by_) {
    by_ = AnchorBy::operator_word;
    co_return true;
  }
  auto anchored = co_await key_is_anchor(parts_, *delivered_by_);
  if (!anchored) co_return federation_failure<bool>(std::move(anchored).error());
  by_ = *anchored;
  co_return *by_ != AnchorBy::none;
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
      co_return Out(KeyRecordVerdict{});
    }
    if (auto refused = coverage_refusal(what, "registration_envelope", coverage, *anchored))
      co_return Out(KeyRecordVerdict{SignatureVerdict{std::move(refused)}});
  }
  auto s = signature_of(what, record.registration_envelope, record);
  KeyRecordVerdict out;
  // A record that signed itself is checked against the keys it registers:
  // it names no key this directory could hold yet.
  if (record.scrub_key_id == record.key_id) {
    static_cast<SignatureVerdict&>(out) =
        verdict_under(s, record.pubkey_ed25519_base64, record.pubkey_ml_dsa_65_base64);
  } else {
    auto signer = co_await verified_by_directory_key(
        parts, std::move(s),
        judged_at(record.registration_envelope, record.scrub_timestamp, common::utc_now(), anchor.operators_word()));
    if (!signer) co_return federation_failure<KeyRecordVerdict>(std::move(signer).error());
    static_cast<SignatureVerdict&>(out) = std::move(signer->verdict);
    if (signer->signer) out.registered_under = signer->signer->key.pubkey_ed25519_base64;
  }
  if (out.refusal) co_return out;
  out.half_to_come = out.half_to_come || half_to_come;
  if (out.half_to_come) strip_post_quantum_half(record);
  co_return out;
}

common::Task<common::Result<KeyGiving, FederationError>> key_giving(std::shared_ptr<const DirectoryService::Parts> parts,
                                                                    Anchor& anchor, const directory::KeyRecord& record,
                                                                    std::optional<std::string> registered_under) {
  using StoreDirectory = store::federation::StoreDirectory;
  // The giver's grant is read in the write's trip, unless the giver is known
  // already: the operator, one a rule asked about, or any once a trust gate
  // is installed (its admission is asked on the runtime, not on the
  // database's thread).
  if (!anchor.known() && (anchor.operators_word() || parts->current_gate())) {
    auto held = co_await anchor.holds();
    if (!held) co_return federation_failure<KeyGiving>(std::move(held).error());
  }
  const auto by = anchor.known();
  KeyGiving out;
  if (!by) out.question.giver = anchor.delivered_by();
  // An anchor's giving binds the identity whatever other chain bound it.
  if (registered_under && (!by || *by == AnchorBy::none))
    out.question.identity = StoreDirectory::KeyGivingQuestion::Identity{record.identity_type, record.identity_ref,
                                                                        kIdentityBindersJudged, record.scrub_key_id};
  out.rule = [by, giver = anchor.delivered_by(), registered_under = std::move(registered_under),
              key_id = record.key_id,
              registrar = record.scrub_key_id](const StoreDirectory::KeyGivingFacts& facts) {
    const auto now = common::utc_now();
    const AnchorBy judged = by ? *by : (grant_in_force(facts.giver_grant, now) ? AnchorBy::grant : AnchorBy::none);
    store::federation::KeyProvenance provenance{judged != AnchorBy::none, giver, judged == AnchorBy::grant,
                                                registered_under, false};
    if (registered_under && !provenance.from_anchor)
      provenance.identity_bound_elsewhere = bound_through_another_chain(key_id, registrar, facts, now);
    return provenance;
  };
  co_return out;
}

directory::DirectoryResult<store::federation::StoreDirectory::AttestationVerdict> attestation_signature_verdict(
    const directory::Attestation& attestation, const SigningKey& attesting_key, bool anchored, bool operators_word) {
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
  auto s = signature_of(what, attestation.attestation_envelope, attestation);
  auto verdict = verdict_under(s, key.pubkey_ed25519_base64, key.pubkey_ml_dsa_65_base64);
  if (verdict.refusal) return AttestationVerdict{std::move(verdict.refusal)};
  if (auto refused = attestation_dating_refusal(attestation, attesting_key, operators_word))
    return AttestationVerdict{std::move(refused)};
  return AttestationVerdict{std::nullopt, verdict.half_to_come};
}

std::optional<FederationError> attestation_dating_refusal(const directory::Attestation& attestation,
                                                          const SigningKey& attesting_key, bool operators_word) {
  const auto at =
      judged_at(attestation.attestation_envelope, attestation.scrub_timestamp, common::utc_now(), operators_word);
  auto why = signer_unusable(attesting_key, at);
  if (!why) return std::nullopt;
  return unfit_signer_named(fmt::format("attestation {}", attestation.attestation_id), attestation.scrub_key_id, at,
                            *why);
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
  // The signer is judged as of when it signed; whether a revocation of it
  // held here leaves it fit to revoke another key is the count's to say.
  auto at = judged_at(r.revocation_envelope, r.scrub_timestamp, common::utc_now(), true);
  auto signer = co_await verified_by_directory_key(parts, signature_of(what, r.revocation_envelope, r), at, true);
  if (!signer) co_return federation_failure<RevocationVerdict>(std::move(signer).error());
  RevocationVerdict out;
  static_cast<SignatureVerdict&>(out) = std::move(signer->verdict);
  out.signer_held = signer->signer != nullptr;
  if (out.refusal || !out.signer_held) co_return out;  // a signer not held: the write's foreign key refuses it
  if (out.half_to_come) strip_post_quantum_half(r);
  // A key revoked here revokes nothing first seen after that, but itself
  // (which only ends it sooner); the operator's word stands.
  at.any_revocation_held = true;
  if (!anchor.operators_word() && r.revoking_key_id != r.revoked_key_id && signer_unusable(*signer->signer, at))
    co_return out;
  auto counted = co_await counted_by_signer(parts, r, anchor.operators_word());
  if (!counted) co_return federation_failure<RevocationVerdict>(std::move(counted).error());
  out.count = std::move(counted->count);
  // Whether it counts is not known until the chain's missing link comes,
  // the revoked key itself included (whose row may be written meanwhile:
  // judged without it, the revocation would be stored counting for nothing).
  if (!out.count.counts && counted->missing_link)
    out.refusal = not_held_in_force(
        fmt::format("revocation {}: key {} is not held here, so whether key {} may revoke key {} is not known yet",
                    r.revocation_id, *counted->missing_link, r.revoking_key_id, r.revoked_key_id));
  co_return out;
}

common::Task<common::Result<void, FederationError>> drop_what_the_row_signed(
    std::shared_ptr<const DirectoryService::Parts> parts, const directory::KeyRecord& record) {
  // What verifies under the record's own Ed25519 key is its own; the rest
  // was signed under the keys of the row it replaced.
  store::federation::StoreDirectory::SignedUnder own;
  own.attestation = [key = record.pubkey_ed25519_base64](const directory::Attestation& a) {
    return !checked_under(signature_of({}, a.attestation_envelope, a), key, std::nullopt).refused;
  };
  own.revocation = [key = record.pubkey_ed25519_base64](const directory::Revocation& r) {
    return !checked_under(signature_of({}, r.revocation_envelope, r), key, std::nullopt).refused;
  };
  auto dropped = co_await parts->rows->drop_signed_under_other_keys(record.key_id, std::move(own));
  if (!dropped) co_return federation_failure<void>(std::move(dropped).error());
  if (dropped->attestations + dropped->revocations > 0)
    VLOG_INFO("daskor::engine",
              {{"key_id", record.key_id},
               {"attestations", dropped->attestations},
               {"revocations", dropped->revocations}},
              "what a replaced row no anchor gave signed goes with it: its attestations are removed and its "
              "revocations count for nothing");
  co_return common::Result<void, FederationError>{};
}

namespace {

// Whether a stored revocation counts: as a new one from a source not known
// to be an anchor would be judged, but for its signer's standing (a key that
// revoked itself, or was revoked since, still made the revocations it signed
// while it could) and for what its envelope leaves out (it was stored by an
// earlier rule, whose giver's word it is). None: it cannot be judged now (a
// row it needs does not read), and is named and left for a later open.
struct StoredVerdict {
  std::optional<store::federation::RevocationCount> count;
  std::string why_not_judged;
};

common::Task<StoredVerdict> stored_revocation_counts(std::shared_ptr<const DirectoryService::Parts> parts,
                                                     directory::Revocation r) {
  if (unsigned_revocation(r) || directory::envelope_coverage(r).contradicts())
    co_return StoredVerdict{store::federation::RevocationCount{}};
  auto signer = co_await signing_key_of(*parts, r.revoking_key_id);
  if (!signer) co_return StoredVerdict{std::nullopt, signer.error().message()};
  if (!*signer) co_return StoredVerdict{store::federation::RevocationCount{}};
  const auto& key = (*signer)->key;
  if (checked_under(signature_of(std::string(), r.revocation_envelope, r), key.pubkey_ed25519_base64,
                    key.pubkey_ml_dsa_65_base64)
          .refused)
    co_return StoredVerdict{store::federation::RevocationCount{}};
  auto counted = co_await counted_by_signer(parts, r, false);
  if (!counted) co_return StoredVerdict{std::nullopt, counted.error().message()};
  co_return StoredVerdict{counted->count};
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
      if (!verdict.count) {
        ++out.not_judged;
        if (out.named.size() < RevocationsJudged::kNamed)
          out.named.push_back(NotJudged{r.revocation_id, std::move(verdict.why_not_judged)});
        continue;
      }
      // A count resting on a grant is made when the revocation comes; one
      // stored before is judged without it.
      const bool counts = verdict.count->counts && !verdict.count->on_grant_of;
      verdicts.emplace_back(r.revocation_id, counts);
      ++out.judged;
      if (!counts) ++out.refused;
    }
    after = page->back().revocation_id;
    auto recorded = co_await parts->rows->record_revocation_verdicts(std::move(verdicts));
    if (!recorded) co_return Result<RevocationsJudged>(common::make_unexpected(std::move(recorded).error()));
    if (page->size() < kPage) break;
  }
  // An earlier rule counted a revocation of this engine's own key by a
  // grant holder or a steward; this one counts only its operator's word.
  if (parts->own_key) {
    auto discounted = co_await parts->rows->discount_earlier_revocations_by_others(parts->own_key->key_id);
    if (!discounted) co_return Result<RevocationsJudged>(common::make_unexpected(std::move(discounted).error()));
    for (const auto& r : *discounted) out.own_key_discounted.push_back(r.revocation_id);
  }
  co_return out;
}

DirectoryService::Task<std::vector<directory::KeyRecord>> DirectoryService::settle_rows_judged_at_upgrade() const {
  using Out = std::vector<directory::KeyRecord>;
  auto parts = parts_;
  auto marked = co_await parts->rows->list_standing_lost_at_upgrade();
  if (!marked) co_return Result<Out>(common::make_unexpected(std::move(marked).error()));
  if (marked->empty()) co_return Out{};
  // This engine's own key, and what its registrations root under, are this
  // deployment's own chain: the operator's.
  std::vector<std::string> restored;
  Out lost;
  for (auto& row : *marked) {
    bool own = false;
    if (parts->own_key) {
      std::string next = row.key.key_id;
      std::unordered_set<std::string> seen;
      while (!own && seen.size() < kMaxProvenanceLinks && seen.insert(next).second) {
        if (next == parts->own_key->key_id) {
          own = true;
          break;
        }
        auto link = co_await signing_key_of(*parts, next);
        if (!link) co_return Result<Out>(common::make_unexpected(std::move(link).error()));
        if (!*link || (*link)->key.scrub_key_id == next) break;
        next = (*link)->key.scrub_key_id;
      }
    }
    if (own)
      restored.push_back(row.key.key_id);
    else
      lost.push_back(std::move(row.key));
  }
  auto settled = co_await parts->rows->settle_standing_lost_at_upgrade(std::move(restored));
  if (!settled) co_return Result<Out>(common::make_unexpected(std::move(settled).error()));
  co_return lost;
}

}  // namespace daskor::engine

VISTREL_FRAME_DELETE_WARNING_ON
