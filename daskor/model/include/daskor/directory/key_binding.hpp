// Whom a key speaks for: the directory's one rule, judged when the key is
// used, along its chain of registrations as the directory holds it at that
// moment, as path validation judges a certificate's chain (RFC 5280's model:
// a chain to a trust anchor, checked link by link at use, name constraints,
// revocation by the issuer).
//
//   auto binding = directory::judge_binding("k1", rows_by_id, JudgedAt::at_use(now));
//   if (!binding.speaks) ... binding.text() ...   // why it speaks for no identity
//
// A key row binds the identity it names (identity_type, identity_ref) when,
// walking from it through the key that signed each registration:
//  - every link is in force (started, not expired, not revoked by a
//    revocation that counts), and
//  - the walk reaches a row that is a trust anchor's own word before a
//    self-signed or unsigned row no anchor gave (a stranger's, which binds
//    nothing): a self-signed, unsigned or bare row, or one whose envelope
//    leaves out what it says, that the operator or this engine wrote, or a
//    peer gave on a trust grant still in force. A registration its registrar
//    signed, naming what it says, is that registrar's word, whoever gave it:
//    the walk goes on through its registrar; and
//  - each registration holds: its registrar is held, still under the key it
//    registered it with, and may bind the identity it names: a key of
//    identity type "steward" any identity that no other chain bound when
//    the registration was stored, any other key its own identity only.
// What a row keeps for this (KeyStandingFacts) is recorded when the row is
// stored; what changes (revocations, replacements, re-typing, expiry, the
// end of a grant) is read as it stands when the key is used, so that it
// changes what every key below it speaks for at once.
//
// Pure functions over values; safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/time.hpp"
#include "daskor/directory/key_record.hpp"

namespace daskor::directory {

// The term of a trust grant as the grant holder's row keeps it.
struct GrantTerm {
  std::optional<common::UtcTime> expires_at;  // none: no end
  bool in_force_at(const common::UtcTime& t) const noexcept { return !expires_at || t < *expires_at; }
  friend bool operator==(const GrantTerm&, const GrantTerm&) = default;
};

// What a key row keeps of how it came and how it stands, beside its record.
struct KeyStandingFacts {
  // add_peer_record wrote it: the operator's word for the peer's key.
  bool bare_peer_row = false;
  // A trust anchor gave it: the operator, this engine, or a peer that held
  // a trust grant (given_on_grant) or passed the installed trust gate.
  bool from_anchor = true;
  // The peer whose delivery stored it; none: the operator's write.
  std::optional<std::string> given_by;
  bool given_on_grant = false;
  // The giver's grant as its row holds it now; none: it holds none.
  std::optional<GrantTerm> giver_grant;
  // The registrar's Ed25519 key the registration verified under (none: not
  // recorded, or self-signed).
  std::optional<std::string> registered_under;
  // Its identity was bound through another chain when it was stored.
  bool identity_bound_elsewhere = false;
  // Its registration is its registrar's word: signed by another key, its
  // envelope naming what it says (registered_by_signature below); whoever
  // gave it, whom it speaks for is its chain's to say.
  bool registrar_vouches = false;
  // The earliest effective_at of the revocations of it that count on their
  // own, and of those that count while its giver's grant is in force (its
  // giver revoked what it gave).
  std::optional<common::UtcTime> revoked_from;
  std::optional<common::UtcTime> revoked_on_grant_from;

  // The earliest effective_at of the revocations that count at `t`.
  std::optional<common::UtcTime> revoked_from_at(const common::UtcTime& t) const noexcept;
  // Whether the row is a trust anchor's own word at `t`: its registration is
  // not its registrar's word, an anchor gave it, and the grant it was given
  // on (if any) is in force.
  bool anchors_word_at(const common::UtcTime& t) const noexcept;
  friend bool operator==(const KeyStandingFacts&, const KeyStandingFacts&) = default;
};

// How far a row is in force at an instant, in the order a refusal names the
// first reason: its start (key_validity_start) not reached, its valid_until
// reached, a revocation in effect.
enum class KeyInForce : std::uint8_t { in_force, not_yet_valid, expired, revoked };

// When a chain is judged: at an instant, each revocation counting from its
// effective_at (a key's use), or, for the signer of a record first seen now,
// any revocation that counts whatever its effective_at: no signing time
// outruns a revocation the directory holds.
struct JudgedAt {
  common::UtcTime at;
  bool any_revocation_held = false;
  static JudgedAt at_use(const common::UtcTime& now) { return {now, false}; }
  static JudgedAt signer_of_new_record(const common::UtcTime& signed_at) { return {signed_at, true}; }
};

KeyInForce key_in_force(const KeyRecord& record, const KeyStandingFacts& facts, const JudgedAt& when) noexcept;

// One row of a chain as the caller holds it, borrowed for the judgement.
struct KeyLink {
  const KeyRecord* record = nullptr;
  const KeyStandingFacts* facts = nullptr;
};
// The row of a key id, or a link with null members when it is not held.
using KeyLinkLookup = std::function<KeyLink(std::string_view key_id)>;

// The longest chain the walk follows.
inline constexpr std::size_t kMaxBindingLinks = 64;

struct Binding {
  enum class Refusal : std::uint8_t {
    none,
    not_held,               // the key itself is not held
    not_in_force,           // the key itself is not in force
    link_not_in_force,      // `key_id` may not vouch: `why`
    no_anchor,              // `key_id` is a self-signed or unsigned row no anchor gave
    registrar_not_held,     // `key_id`'s registrar `registrar` is not held
    registrar_rekeyed,      // `registrar`'s row holds another key than it registered `key_id` under
    bound_elsewhere,        // `key_id`'s identity was bound through another chain when it was stored
    may_not_bind,           // `registrar` (not a steward) registered `key_id` for another identity
    cycle,                  // the walk met `key_id` again
    over_depth,             // kMaxBindingLinks links without an end
  };
  bool speaks = false;
  Refusal refusal = Refusal::none;
  std::string key_id;     // the key judged, or the link a refusal names
  std::string registrar;  // the link's registrar, where the refusal names one
  std::string why;        // link_not_in_force: the link's standing ("key k is revoked ...")
  std::string anchor;     // speaks: the link whose anchor's word the binding rests on
  std::string leaf;       // the key judged

  // Why the key speaks for no identity, as the directory words it: "a peer
  // without a trust grant gave it, and its registration roots at no steward
  // a trust anchor of this directory gave", "key s may not vouch for it: key
  // s is revoked (effective_at ...)", ...
  std::string text() const;
};

// The binding of `key_id` judged `when`, over the rows `row_of` holds.
Binding judge_binding(std::string_view key_id, const KeyLinkLookup& row_of, const JudgedAt& when);

// Why a row may not be used `when` ("key {} is not yet valid (valid_from
// {})", "key {} has expired (valid_until {})", "key {} is revoked
// (effective_at {})"); none while it is in force.
std::optional<std::string> key_unusable_text(const KeyRecord& record, const KeyStandingFacts& facts,
                                             const JudgedAt& when);

// Whether a key row's registration is its registrar's word: signed by a key
// other than its own, its envelope naming what the record says
// (envelope_coverage, signed_members.hpp).
bool registered_by_signature(const KeyRecord& record);

// Whether two rows name one identity.
inline bool same_identity(const KeyRecord& a, const KeyRecord& b) noexcept {
  return a.identity_type == b.identity_type && a.identity_ref == b.identity_ref;
}

// The self-signed end of a row's registration chain as held (the key itself
// for a self-signed or unsigned row; the last held link where a registrar
// is missing): the one root every key of a tree shares, by which an
// identity's binding is told from another chain's.
std::string chain_top(std::string_view key_id, const KeyLinkLookup& row_of);

}  // namespace daskor::directory
