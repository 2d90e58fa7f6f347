/*
 * Judges whether a key speaks for its identity by following the keys that registered it up to one
 * given by a trust anchor. judge_binding looks up each row through the caller's lookup, tests it
 * with key_in_force, and then checks what each registrar may bind. The outcome is a Binding, whose
 * text() words the refusal. All judgements use the instant passed in, not the clock.
 */
#include "daskor/directory/key_binding.hpp"

#include "daskor/directory/signed_members.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace daskor::directory {

// The earliest start of revocation that counts at t. A revocation resting on a grant counts only
// while that grant is in force at t: with starts at 10 and, on the grant, 5, the result is 5 under
// the grant and 10 without it. The result may lie after t, so callers must still compare.
std::optional<common::UtcTime> KeyStandingFacts::revoked_from_at(const common::UtcTime& t) const noexcept {
  std::optional<common::UtcTime> out = revoked_from;
  if (revoked_on_grant_from && giver_grant && giver_grant->in_force_at(t))
    out = out ? std::min(*out, *revoked_on_grant_from) : *revoked_on_grant_from;
  return out;
}

// A key given by an anchor without a grant ends the chain at any time; one given on a grant does
// so only while the grant is in force at t.
bool KeyStandingFacts::anchors_word_at(const common::UtcTime& t) const noexcept {
  if (registrar_vouches || !from_anchor) return false;
  if (!given_on_grant) return true;
  return giver_grant && giver_grant->in_force_at(t);
}

// The first case that applies wins, so a key both expired and revoked is reported as expired.
KeyInForce key_in_force(const KeyRecord& record, const KeyStandingFacts& facts, const JudgedAt& when) noexcept {
  const auto start = key_validity_start(record, facts.bare_peer_row);
  if (start && when.at < *start) return KeyInForce::not_yet_valid;
  // valid_until is exclusive: a key valid until 12:00 is expired at 12:00 exactly.
  if (record.valid_until && !(when.at < *record.valid_until)) return KeyInForce::expired;
  // With any_revocation_held a revocation counts even if its start is still ahead of the judged
  // instant.
  if (auto revoked = facts.revoked_from_at(when.at); revoked && (when.any_revocation_held || !(when.at < *revoked)))
    return KeyInForce::revoked;
  return KeyInForce::in_force;
}

std::optional<std::string> key_unusable_text(const KeyRecord& record, const KeyStandingFacts& facts,
                                             const JudgedAt& when) {
  switch (key_in_force(record, facts, when)) {
    case KeyInForce::in_force: return std::nullopt;
    case KeyInForce::not_yet_valid:
      return fmt::format("key {} is not yet valid (valid_from {})", record.key_id, record.valid_from);
    // valid_until can be dereferenced here, since key_in_force answers expired only where it is
    // set; the same holds for the revocation start below.
    case KeyInForce::expired: return fmt::format("key {} has expired (valid_until {})", record.key_id, *record.valid_until);
    case KeyInForce::revoked:
      return fmt::format("key {} is revoked (effective_at {})", record.key_id, *facts.revoked_from_at(when.at));
  }
  return std::nullopt;
}

// True where another key registered this one, a signature is carried and the signed envelope
// covers the record. A self-signed key gives false.
bool registered_by_signature(const KeyRecord& record) {
  return record.scrub_key_id != record.key_id && record.carries_signature() && envelope_coverage(record).covers();
}

namespace {

bool self_signed(const KeyRecord& r) { return r.scrub_key_id == r.key_id; }

Binding refused(Binding::Refusal why, std::string_view leaf, std::string key_id, std::string registrar = {},
                std::string text = {}) {
  Binding out;
  out.refusal = why;
  out.leaf = std::string(leaf);
  out.key_id = std::move(key_id);
  out.registrar = std::move(registrar);
  out.why = std::move(text);
  return out;
}

}  // namespace

Binding judge_binding(std::string_view key_id, const KeyLinkLookup& row_of, const JudgedAt& when) {
  using R = Binding::Refusal;
  KeyLink link = row_of(key_id);
  if (!link.record) return refused(R::not_held, key_id, std::string(key_id));
  // The path first, link by link up to a trust anchor's word: each in force,
  // each registration vouched for by its registrar's key as held. Then what
  // each registration may bind along it.
  std::vector<KeyLink> path;
  // The starting key counts as seen, so a chain that leads back to it is a cycle: A registered by
  // B, itself registered by A, is refused at the second A.
  std::unordered_set<std::string> seen{std::string(key_id)};
  for (;;) {
    // Tested before the link is added, so a chain of exactly kMaxBindingLinks links still passes.
    if (path.size() == kMaxBindingLinks) return refused(R::over_depth, key_id, std::string(key_id));
    const KeyRecord& row = *link.record;
    const KeyStandingFacts& facts = *link.facts;
    // An empty path means the judged key itself is unusable; otherwise it is a key further up,
    // which gets its own refusal.
    if (auto why = key_unusable_text(row, facts, when))
      return refused(path.empty() ? R::not_in_force : R::link_not_in_force, key_id, row.key_id, {}, std::move(*why));
    path.push_back(link);
    if (facts.anchors_word_at(when.at)) break;
    // A row that no anchor gave must name another key and carry a signature, or there is nothing
    // further to follow.
    if (self_signed(row) || !row.carries_signature()) return refused(R::no_anchor, key_id, row.key_id);
    KeyLink registrar = row_of(row.scrub_key_id);
    if (!registrar.record) return refused(R::registrar_not_held, key_id, row.key_id, row.scrub_key_id);
    // The registration was made under a particular public key. If the registrar's row has since
    // changed to another, the signature no longer speaks for the key now held.
    if (facts.registered_under && *facts.registered_under != registrar.record->pubkey_ed25519_base64)
      return refused(R::registrar_rekeyed, key_id, row.key_id, registrar.record->key_id);
    if (!seen.insert(registrar.record->key_id).second) return refused(R::cycle, key_id, registrar.record->key_id);
    link = registrar;
  }
  // Each link is compared with the one above it; the last was given by an anchor and has no
  // registrar to compare. A path of one link skips the loop.
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    const KeyRecord& row = *path[i].record;
    const KeyRecord& above = *path[i + 1].record;
    // A steward may register keys for other identities; any other key only for its own. The
    // registrar's identity type travels in why for the message.
    if (!same_identity(row, above) && above.identity_type != "steward")
      return refused(R::may_not_bind, key_id, row.key_id, above.key_id, above.identity_type);
    if (path[i].facts->identity_bound_elsewhere) return refused(R::bound_elsewhere, key_id, row.key_id, above.key_id);
  }
  Binding out;
  out.speaks = true;
  out.leaf = std::string(key_id);
  out.key_id = std::string(key_id);
  out.anchor = path.back().record->key_id;
  return out;
}

std::string Binding::text() const {
  using R = Refusal;
  switch (refusal) {
    case R::none: return {};
    case R::not_held: return fmt::format("key {} is not held here", key_id);
    case R::not_in_force: return why;
    case R::link_not_in_force: return fmt::format("key {} of its chain may not vouch for it: {}", key_id, why);
    case R::no_anchor:
      if (key_id == leaf)
        return "a peer without a trust grant gave it, and its registration roots at no steward a trust anchor of "
               "this directory gave";
      return fmt::format("its chain ends at key {}, which no trust anchor of this directory gave", key_id);
    case R::registrar_not_held: return fmt::format("key {} of its chain was registered by key {}, which is not held here", key_id, registrar);
    case R::registrar_rekeyed:
      return fmt::format("key {} of its chain was registered by key {}, whose row holds another key since", key_id,
                         registrar);
    case R::bound_elsewhere:
      return fmt::format("key {} of its chain names an identity another chain had bound when key {} registered it",
                         key_id, registrar);
    case R::may_not_bind:
      return fmt::format(
          "key {} of its chain was registered by key {} for another identity, and a key of identity type {} "
          "registers keys for its own identity only",
          key_id, registrar, why);
    case R::cycle: return fmt::format("its chain comes back to key {}", key_id);
    case R::over_depth: return fmt::format("its chain holds more than {} links", kMaxBindingLinks);
  }
  return {};
}

// Finds the highest held key the chain reaches, without judging validity or anchors. A key that is
// not held gives its own id, and a missing registrar gives the last key found. A cycle of A and B
// started at A stops when A returns and gives B.
std::string chain_top(std::string_view key_id, const KeyLinkLookup& row_of) {
  std::string top(key_id);
  std::unordered_set<std::string> seen;
  KeyLink link = row_of(key_id);
  while (link.record && seen.size() < kMaxBindingLinks && seen.insert(link.record->key_id).second) {
    top = link.record->key_id;
    if (self_signed(*link.record) || !link.record->carries_signature()) break;
    link = row_of(link.record->scrub_key_id);
  }
  return top;
}

}  // namespace daskor::directory
