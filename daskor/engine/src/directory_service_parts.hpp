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
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "common/task.hpp"
#include "daskor/engine/axis_schemas.hpp"
#include "daskor/engine/directory_service.hpp"
#include "daskor/engine/trust_gate.hpp"
#include "daskor/rules/record_texts.hpp"
#include "daskor/store/federation/federation_directory.hpp"
#include "daskor/store/federation/store_directory.hpp"

namespace daskor::engine {

// The signing keys the directory's one look-up read (a key's row with its
// standing facts, store::federation::SigningKey), by key id, kept while the
// database's stamp of its key rows (db::KeyRowChanges) stays as it was when
// each was read: a revocation, a replacement, a completion, an expiry's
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
  std::optional<store::federation::SigningKey> find(const std::string& key_id) const {
    const auto now = stamp();
    if (!now) return std::nullopt;
    std::lock_guard lock(mutex_);
    if (*now != held_at_) {
      held_.clear();
      held_at_ = *now;
      return std::nullopt;
    }
    auto it = held_.find(key_id);
    if (it == held_.end()) return std::nullopt;
    return it->second;
  }
  // Keeps what a look-up begun at `read_at` read, unless the stamp moved since.
  void keep(const std::string& key_id, const store::federation::SigningKey& key, const db::KeyRowStamp& read_at) const {
    std::lock_guard lock(mutex_);
    if (stamp() != read_at) return;
    if (held_at_ != read_at || (held_.size() >= kHeldSigningKeys && !held_.contains(key_id))) {
      held_.clear();
      held_at_ = read_at;
    }
    held_.insert_or_assign(key_id, key);
  }

 private:
  const db::KeyRowChanges* const changes_;
  mutable std::mutex mutex_;
  mutable std::unordered_map<std::string, store::federation::SigningKey> held_;  // under mutex_
  mutable db::KeyRowStamp held_at_;                                              // the stamp held_ was read at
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
// every signature checked against this directory's keys starts from.
common::Task<directory::DirectoryResult<std::optional<store::federation::SigningKey>>> signing_key_of(
    const DirectoryService::Parts& parts, std::string key_id);

// Whether the key is a trust anchor of this directory: it holds a trust
// grant in force, or passes the installed trust gate (none installed passes
// none).
common::Task<common::Result<bool, FederationError>> key_is_anchor(std::shared_ptr<const DirectoryService::Parts> parts,
                                                                   std::string key_id);

// Whether a record's giver is a trust anchor: the operator (a write no peer
// delivered), or a peer holding a trust grant in force or passing the
// installed trust gate (none installed passes none). Asked once, when a rule
// needs it, and kept for the write. The caller keeps it while it is asked.
class Anchor {
 public:
  Anchor(std::shared_ptr<const DirectoryService::Parts> parts, std::optional<std::string> delivered_by)
      : parts_(std::move(parts)), delivered_by_(std::move(delivered_by)) {}
  common::Task<common::Result<bool, FederationError>> holds();

 private:
  std::shared_ptr<const DirectoryService::Parts> parts_;
  std::optional<std::string> delivered_by_;
  std::optional<bool> known_;
};

// When a record's signer is judged: when it signed (its scrub_timestamp,
// where its envelope names it), but never later than `now` plus the skew a
// record may be dated ahead (rules::kMaxFutureSkewSeconds); `now` where the
// envelope does not name the time.
struct JudgedAt {
  common::UtcTime at;
  bool as_signed = false;
  std::string said() const;  // "now", or "at {at}, when it signed"
};
JudgedAt judged_at(const common::json::Value& envelope, const common::UtcTime& scrub_timestamp,
                   const common::UtcTime& now);

// A steward this directory's anchors gave: a self-signed row of identity
// type "steward" that came from one. Rooting ends at such a row.
bool is_steward_here(const store::federation::SigningKey& key);

// The checks of the signature a written record carries
// (directory_service_signatures.cpp). Each answers the record's refusal,
// none when its signature holds, or a failure to judge it (Backend, a
// look-up that failed); the write reports the refusal after its own checks,
// as the last word on the record before it is written: ScrubSignatureInvalid
// for a record whose signature does not make it its signer's (it does not
// verify, its signer may not sign it, its envelope says otherwise, or it
// leaves out what the record says and no trust anchor gave it),
// InvalidArgument for a signer this directory holds no key in force for at
// the time it is judged at (it may be held later). `half_to_come`: its
// post-quantum half does not verify under its signer's ML-DSA-65 key, and it
// is stored without it.
struct SignatureVerdict {
  std::optional<FederationError> refusal;
  bool half_to_come = false;
};

// A key record and its post-quantum half dropped, a row pending its half.
void strip_post_quantum_half(directory::KeyRecord& record);
void strip_post_quantum_half(directory::Revocation& revocation);

// A key record that carries a signature verifies under its own keys when it
// signed itself, else under its signer's in force when it signed; one that
// carries none is its giver's word, taken from a trust anchor only. The
// record loses a half still to come. `rooted_at_steward`: its registration
// roots at a steward this directory's anchors gave (it is one, or its
// registrar's chain ends at one).
struct KeyRecordVerdict : SignatureVerdict {
  bool rooted_at_steward = false;
};
common::Task<common::Result<KeyRecordVerdict, FederationError>> check_key_record_signature(
    std::shared_ptr<const DirectoryService::Parts> parts, directory::KeyRecord& record, Anchor& anchor);
// A revocation carries a signature, by its revoking key, in force when it
// signed, and it verifies; `counts` says whether it counts (its signer the
// revoked key, a key the revoked key's registration roots under, one of this
// engine's keys or a steward this directory's anchors gave, or an anchor gave
// it). A revocation naming a revoked or revoking key this directory does not
// hold is left to the write's foreign keys (`signer_held` false for a
// revoking key it does not hold), once the anti-rollback check has judged it
// as one that may count. It loses a half still to come.
struct RevocationVerdict : SignatureVerdict {
  bool counts = false;
  bool signer_held = true;
};
common::Task<common::Result<RevocationVerdict, FederationError>> check_revocation_signature(
    std::shared_ptr<const DirectoryService::Parts> parts, directory::Revocation& revocation, Anchor& anchor);
// An attestation carries its signature by its attesting key, which this
// directory holds in force when it signed (`attesting_key`, read beside the
// write), its envelope says what it says (or `anchored`: a trust anchor gave
// it), and it verifies under that key's keys. Pure: the store's write runs
// it.
directory::DirectoryResult<store::federation::StoreDirectory::AttestationVerdict> attestation_signature_verdict(
    const directory::Attestation& attestation, const store::federation::SigningKey& attesting_key, bool anchored);
// Whether the attesting key may sign the attestation as of the time it is
// judged at (judged_at): none when it may, else InvalidArgument naming why
// ("... which may not sign at {t}, when it signed: key {} is not yet valid
// (valid_from {})"). The one judgement of an attestation's dating: every
// attestation's write runs it, a claim this engine has just signed too, so
// that no claim is stored that its withdrawal, dated alike, could not follow.
std::optional<FederationError> attestation_dating_refusal(const directory::Attestation& attestation,
                                                          const store::federation::SigningKey& attesting_key);
// Whether the attestation's verdict needs to know if its giver is an anchor:
// it is signed, and its envelope leaves out a member it must name.
bool attestation_leaves_members_out(const directory::Attestation& attestation);

// Why a signing key may not verify at `at` ("key {} is not yet valid
// (valid_from {})", "... has expired ...", "... is revoked ..."), by the
// start its row's provenance gives it; none while it is in force.
std::optional<std::string> signing_key_unusable(const store::federation::SigningKey& signing,
                                                const common::UtcTime& at);

}  // namespace daskor::engine
