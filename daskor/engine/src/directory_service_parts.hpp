// What a DirectoryService holds, for the engine's sources that define its
// members: the directory's rows and the rules installed over them.
//
// Ownership: shared by every copy of one service. Thread-safety: the rows are
// safe from any thread; the gate is read and replaced under its mutex, the
// schema resolver through its slot.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "common/task.hpp"
#include "daskor/directory/key_binding.hpp"
#include "daskor/engine/axis_schemas.hpp"
#include "daskor/engine/directory_service.hpp"
#include "daskor/engine/trust_gate.hpp"
#include "daskor/rules/record_texts.hpp"
#include "daskor/store/federation/federation_directory.hpp"
#include "daskor/store/federation/store_directory.hpp"

namespace daskor::engine {

// The signing keys the directory's look-ups read (a key's row with its
// standing facts, store::federation::SigningKey), by key id, kept while the
// database's stamp of its key rows (db::KeyRowChanges) stays as it was when
// each was read, so that a key's standing and whom it speaks for, judged
// along its chain from kept rows, are dropped with any row of the chain: a revocation, a replacement, a completion, an expiry's
// purge, whatever this process writes of a key's row or its revocations,
// empties it as soon as it has run, before the writing operation returns;
// another engine's write does as the stamp learns of it (on SQLite no row is
// kept while another engine has the file open; on PostgreSQL a notification
// of the commit moves it, and no row is kept while the listener is not
// connected). A key's standing is judged from what is kept at each look-up,
// by the time of that look-up. Unknown keys are not kept. At most
// kHeldSigningKeys keys at once: a full cache starts again empty.
//
// Thread-safety: every member may be called from any thread.
using HeldSigningKey = std::shared_ptr<const store::federation::SigningKey>;

class SigningKeyCache {
 public:
  static constexpr std::size_t kHeldSigningKeys = 4096;

  explicit SigningKeyCache(const db::KeyRowChanges* changes = nullptr) : changes_(changes) {}

  // The stamp a look-up reads its row at, taken before it starts; none:
  // what it reads is not kept.
  std::optional<db::KeyRowStamp> stamp() const noexcept {
    if (changes_ == nullptr) return std::nullopt;
    return changes_->stamp();
  }
  HeldSigningKey find(std::string_view key_id) const { return find_at(key_id).key; }
  // A kept row and the stamp it was read at, which is the stamp now: a
  // caller that uses the row later may ask whether the stamp moved since.
  struct KeptAt {
    HeldSigningKey key;  // null: not kept
    db::KeyRowStamp read_at;
  };
  KeptAt find_at(std::string_view key_id) const {
    const auto now = stamp();
    if (!now) return {};
    std::lock_guard lock(mutex_);
    if (*now != held_at_) {
      held_.clear();
      held_at_ = *now;
      return {};
    }
    auto it = held_.find(key_id);
    if (it == held_.end()) return {};
    return KeptAt{it->second, *now};
  }
  // Keeps what a look-up begun at `read_at` read, unless the stamp moved since.
  void keep(const HeldSigningKey& key, const db::KeyRowStamp& read_at) const {
    std::lock_guard lock(mutex_);
    if (stamp() != read_at) return;
    if (held_at_ != read_at || (held_.size() >= kHeldSigningKeys && !held_.contains(key->key.key_id))) {
      held_.clear();
      held_at_ = read_at;
    }
    held_.insert_or_assign(key->key.key_id, key);
  }

 private:
  struct Hash : std::hash<std::string_view> {
    using is_transparent = void;
  };
  const db::KeyRowChanges* const changes_;
  mutable std::mutex mutex_;
  mutable std::unordered_map<std::string, HeldSigningKey, Hash, std::equal_to<>> held_;  // under mutex_
  mutable db::KeyRowStamp held_at_;  // the stamp held_ was read at
};

struct DirectoryService::Parts {
  // The store's directory: its writes take the service's admissions and say
  // whether they stored the row.
  std::shared_ptr<store::federation::StoreDirectory> rows;
  // What its key look-up read, while no write of the key rows ran since.
  std::optional<SigningKeyCache> signing_keys;
  // The engine's own key, which a replacement may not take from it; none
  // for a service without an identity of its own.
  std::optional<OwnKey> own_key;
  mutable SchemaResolverSlot axis_schemas;
  mutable std::shared_mutex gate_mutex;  // held only while the gate is copied or replaced
  mutable std::optional<AdmissionGate> gate;

  std::optional<AdmissionGate> current_gate() const {
    std::shared_lock lock(gate_mutex);
    return gate;
  }

  // The listeners of on_key_row_replaced and of on_key_learned, by subscription.
  using KeyRowListener = std::function<void(const std::string&)>;
  using KeyRowListeners = std::map<std::uint64_t, std::shared_ptr<const KeyRowListener>>;
  mutable std::mutex listeners_mutex;  // held only while a map changes or is copied
  mutable KeyRowListeners key_row_listeners;
  mutable KeyRowListeners key_learned_listeners;
  mutable std::uint64_t next_listener = 0;

  void tell_key_row_replaced(const std::string& key_id) const { tell(key_row_listeners, key_id); }
  void tell_key_learned(const std::string& key_id) const { tell(key_learned_listeners, key_id); }

  // The keys the installed gate was found to make anchors, so that the
  // first time it does is told as a key learned (what waited for the key's
  // grant is asked for again) and the next ones are not. At most
  // kGateAnchorsKept, emptied when full and when a gate is installed.
  static constexpr std::size_t kGateAnchorsKept = 4'096;
  mutable std::mutex gate_anchors_mutex;
  mutable std::unordered_set<std::string> gate_anchors;
  void gate_made_anchor(const std::string& key_id) const {
    {
      std::lock_guard lock(gate_anchors_mutex);
      if (gate_anchors.contains(key_id)) return;
      if (gate_anchors.size() >= kGateAnchorsKept) gate_anchors.clear();
      gate_anchors.insert(key_id);
    }
    tell_key_learned(key_id);
  }
  void forget_gate_admissions() const {
    std::lock_guard lock(gate_anchors_mutex);
    gate_anchors.clear();
  }
  // Tells every listener of `listeners`, each outside the mutex.
  void tell(const KeyRowListeners& listeners, const std::string& key_id) const {
    std::vector<std::shared_ptr<const KeyRowListener>> copied;
    {
      std::lock_guard lock(listeners_mutex);
      for (const auto& [id, listener] : listeners) copied.push_back(listener);
    }
    for (const auto& listener : copied) (*listener)(key_id);
  }
};

// Why a record's texts may not be stored (rules/record_texts.hpp), as the
// directory refuses it: TextRefused. Every write of the service asks it
// first, before any other rule and before anything is read or written.
template <class Record>
std::optional<FederationError> texts_refused(const Record& record) {
  if (auto refusal = rules::record_text_refusal(record))
    return FederationError(FederationError::TextRefused{std::move(*refusal)});
  return std::nullopt;
}

// The installed gate's judgement of a signed write's `writer_key_id`
// (DirectoryService::admit_writer), over the gate as copied when asked.
common::Task<common::Result<void, FederationError>> gate_admits(std::optional<AdmissionGate> gate,
                                                                std::string writer_key_id);

// The one look-up of a signing key's row with its standing facts, which
// every signature checked against this directory's keys starts from: kept,
// else read (and kept). Null: not held.
common::Task<directory::DirectoryResult<HeldSigningKey>> signing_key_of(const DirectoryService::Parts& parts,
                                                                         std::string key_id);
// signing_key_of's read, for a caller that found the key not kept: the row
// read through the lane, and kept.
common::Task<directory::DirectoryResult<HeldSigningKey>> read_and_keep_signing_key(
    const DirectoryService::Parts& parts, std::string key_id);

// The rows whom a key speaks for is judged over: the key's and those of its
// chain up to where a judgement `when` ends (a trust anchor's word, a
// self-signed or unsigned row), kept or read, one statement for whatever is
// not kept.
class ChainRows {
 public:
  directory::KeyLinkLookup lookup() const;
  HeldSigningKey row(std::string_view key_id) const;
  void add(HeldSigningKey row);

 private:
  std::unordered_map<std::string, HeldSigningKey> rows_;
};
common::Task<directory::DirectoryResult<ChainRows>> chain_rows(const DirectoryService::Parts& parts,
                                                               std::string key_id, directory::JudgedAt when);
// Whom `key_id` speaks for `when`, judged along its chain as held.
common::Task<directory::DirectoryResult<directory::Binding>> binding_of(const DirectoryService::Parts& parts,
                                                                        std::string key_id, directory::JudgedAt when);

// Why a key is a trust anchor of this directory, if it is one: it holds a
// trust grant in force, or passes the installed trust gate (none installed
// passes none).
enum class AnchorBy : std::uint8_t { none, operator_word, grant, gate };
common::Task<common::Result<AnchorBy, FederationError>> key_is_anchor(
    std::shared_ptr<const DirectoryService::Parts> parts, std::string key_id);

// Whether a record's giver is a trust anchor: the operator (a write no peer
// delivered), or a peer holding a trust grant in force or passing the
// installed trust gate (none installed passes none). Asked once, when a rule
// needs it, and kept for the write. The caller keeps it while it is asked.
class Anchor {
 public:
  Anchor(std::shared_ptr<const DirectoryService::Parts> parts, std::optional<std::string> delivered_by)
      : parts_(std::move(parts)), delivered_by_(std::move(delivered_by)) {}
  common::Task<common::Result<bool, FederationError>> holds();
  // Why, once holds() answered: the operator's own write, a peer's grant, the gate.
  AnchorBy by() const noexcept { return by_.value_or(AnchorBy::none); }
  // Why, if holds() answered already; none before.
  std::optional<AnchorBy> known() const noexcept { return by_; }
  bool operators_word() const noexcept { return !delivered_by_; }
  const std::optional<std::string>& delivered_by() const noexcept { return delivered_by_; }

 private:
  std::shared_ptr<const DirectoryService::Parts> parts_;
  std::optional<std::string> delivered_by_;
  std::optional<AnchorBy> by_;
};

// When a record's signer is judged: when it signed (its scrub_timestamp,
// where its envelope names it), but never later than `now` plus the skew a
// record may be dated ahead (rules::kMaxFutureSkewSeconds); `now` where the
// envelope does not name the time. No signing time outruns a revocation the
// directory holds of the signer: any that counts makes it unfit to sign a
// record first seen now, but for the operator's own word.
struct SignerJudgedAt {
  common::UtcTime at;
  bool as_signed = false;
  bool any_revocation_held = true;
  std::string said() const;  // "now", or "at {at}, when it signed"
  directory::JudgedAt when() const { return directory::JudgedAt{at, any_revocation_held}; }
};
SignerJudgedAt judged_at(const common::json::Value& envelope, const common::UtcTime& scrub_timestamp,
                         const common::UtcTime& now, bool operators_word);

// Why a signing key may not sign a record judged `at` ("key {} is not yet
// valid (valid_from {})", "... has expired ...", "... is revoked ..."), by
// the start its row's provenance gives it; none while it may.
std::optional<std::string> signer_unusable(const store::federation::SigningKey& signing, const SignerJudgedAt& at);
// Why a signing key may not verify at `now`; none while it is in force.
std::optional<std::string> signing_key_unusable(const store::federation::SigningKey& signing,
                                                const common::UtcTime& now);

// The checks of the signature a written record carries
// (directory_service_signatures.cpp). Each answers the record's refusal,
// none when its signature holds, or a failure to judge it (Backend, a
// look-up that failed); the write reports the refusal after its own checks,
// as the last word on the record before it is written: ScrubSignatureInvalid
// for a record whose signature does not make it its signer's (it does not
// verify, its signer may not sign it, its envelope says otherwise, or it
// leaves out what the record says and no trust anchor gave it),
// InvalidArgument for a signer this directory holds no key in force for at
// the time it is judged at (it may be held later), or one revoked (a
// revocation that counts may stop counting when the grant it rests on
// ends). `half_to_come`: its post-quantum half does not verify under its
// signer's ML-DSA-65 key, and it is stored without it.
struct SignatureVerdict {
  std::optional<FederationError> refusal;
  bool half_to_come = false;
};

// A key record and its post-quantum half dropped, a row pending its half.
void strip_post_quantum_half(directory::KeyRecord& record);
void strip_post_quantum_half(directory::Revocation& revocation);

// A key record that carries a signature verifies under its own keys when it
// signed itself, else under its signer's, fit to sign when it signed; one
// that carries none is its giver's word, taken from a trust anchor only.
// The record loses a half still to come. What its row keeps of its
// registration: the registrar's key it verified under.
struct KeyRecordVerdict : SignatureVerdict {
  std::optional<std::string> registered_under;
};
common::Task<common::Result<KeyRecordVerdict, FederationError>> check_key_record_signature(
    std::shared_ptr<const DirectoryService::Parts> parts, directory::KeyRecord& record, Anchor& anchor);
// Where a key record's row comes from, judged in its write's own trip
// (StoreDirectory::put_key_row): whether its giver is a trust anchor, and for
// a registration (`registered_under`, the registrar's key) no anchor gave,
// whether its identity was bound through another chain when it came
// (judged against at most 256 rows naming the identity, anchors' first).
struct KeyGiving {
  store::federation::StoreDirectory::KeyGivingQuestion question;
  store::federation::StoreDirectory::KeyProvenanceRule rule;
};
common::Task<common::Result<KeyGiving, FederationError>> key_giving(std::shared_ptr<const DirectoryService::Parts> parts,
                                                                    Anchor& anchor, const directory::KeyRecord& record,
                                                                    std::optional<std::string> registered_under);
// A revocation carries a signature, by its revoking key, fit to sign when
// it signed, and it verifies; `count` says whether it counts: signed by the
// revoked key itself, by a key of the revoked key's registration chain, by
// one of this engine's keys, or put by this engine's operator; signed by the
// peer that gave the revoked key's row while that peer holds a trust grant
// (`on_grant_of`); this engine's own key only by its operator's word. A
// revocation naming a revoked or revoking key this directory does not hold
// is left to the write's foreign keys (`signer_held` false for a revoking
// key it does not hold), once the anti-rollback check has judged it as one
// that may count. It loses a half still to come.
struct RevocationVerdict : SignatureVerdict {
  store::federation::RevocationCount count;
  bool signer_held = true;
};
common::Task<common::Result<RevocationVerdict, FederationError>> check_revocation_signature(
    std::shared_ptr<const DirectoryService::Parts> parts, directory::Revocation& revocation, Anchor& anchor);
// An attestation carries its signature by its attesting key, which this
// directory holds fit to sign when it signed (`attesting_key`, read beside
// the write; `operators_word`: its operator gave it), its envelope says
// what it says (or `anchored`: a trust anchor gave it), and it verifies
// under that key's keys. Pure: the store's write runs it.
directory::DirectoryResult<store::federation::StoreDirectory::AttestationVerdict> attestation_signature_verdict(
    const directory::Attestation& attestation, const store::federation::SigningKey& attesting_key, bool anchored,
    bool operators_word);
// Whether the attesting key may sign the attestation as of the time it is
// judged at (judged_at; `operators_word`: its operator gave it): none when it
// may, else InvalidArgument naming why ("... which may not sign at {t}, when
// it signed: key {} is not yet valid (valid_from {})"). The one judgement of
// an attestation's dating: every attestation's write runs it, a claim this
// engine has just signed too, so that no claim is stored that its
// withdrawal, dated alike, could not follow.
std::optional<FederationError> attestation_dating_refusal(const directory::Attestation& attestation,
                                                          const store::federation::SigningKey& attesting_key,
                                                          bool operators_word);
// Whether the attestation's verdict needs to know if its giver is an anchor:
// it is signed, and its envelope leaves out a member it must name.
bool attestation_leaves_members_out(const directory::Attestation& attestation);

// What an anchor's record that takes the place of a row no anchor gave
// leaves of what was signed under its key id: the squatter's attestations
// and revocations, which do not verify under the record's keys, go with its
// row (store::federation::StoreDirectory::drop_signed_under_other_keys).
common::Task<common::Result<void, FederationError>> drop_what_the_row_signed(
    std::shared_ptr<const DirectoryService::Parts> parts, const directory::KeyRecord& record);

}  // namespace daskor::engine
