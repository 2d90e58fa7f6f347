#pragma once
// The ephemeral texts whose senders wait for the receiver's answer. Over a
// transport whose send only proves that the bytes arrived (the mesh), an
// ephemeral InlineText is reported sent once the receiver attests it: at the
// moment its dispatch took the text (where HTTPS answers 202), the receiver
// answers with a DeliveryAttestation, signed by the receiver, that names the
// SHA-256 of the text's body; where it refused the text (where HTTPS answers
// 4xx or 503), with a DeliveryRefusalAttestation naming dispatch's reason
// (inbound.hpp). Either names the body in its record
// (announcement_canonical_hash_base64) and carries no `in_reply_to`; a
// receiver of an earlier release sets `in_reply_to` to it instead.
//
//   auto place = waits.begin(recipient, body_hash);     // before the send
//   if (!place) ... too many waiting: nothing sent ...
//   ... hand the envelope to the transport ...
//   auto answer = co_await place->answered_by(deadline);
//   if (!answer) ... no answer in time ... else if (answer->refusal) ... refused ...
//   // inbound dispatch, for an answer of the peer:
//   waits.attest(envelope.signing_key_id, *model::attested_hash(record.announcement_canonical_hash_base64));
//
// An answer names the body, not the envelope, so texts of the same body to
// the same peer waiting at once are told apart by count: each answer ends
// the longest waiting of them that none has ended yet. An answer that finds
// no wait but one that gave up unanswered is late (Match::late, which its
// dispatch counts), and ends nothing.
//
// Bounded: at most `capacity` waits at once (kMaxAttestationWaits unless
// given), each a key and a few pointers, and as many keys of waits that gave
// up (the oldest forgotten first); a further begin() is refused before
// anything is sent. Only this node's own sends take places; what peers send
// only ends waits, so no peer can grow the table.
// Ownership: the Wendril object owns its table; a Place holds its entry and
// removes it when it goes (a wait that ended, timed out or was cancelled
// leaves nothing behind but, unanswered, its key among those that gave up).
// The table must outlive its places.
// Thread-safety: every member from any thread; one Place is used by one task
// at a time; the lock is held for one table step, never across a wait.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/task.hpp"
#include "wendril/model/envelope.hpp"
#include "wendril/runtime/transport.hpp"

namespace wendril::runtime {

// The most ephemeral texts waiting for their attestation at once.
inline constexpr std::size_t kMaxAttestationWaits = 4096;

class AttestationWaits {
 public:
  using Key = std::pair<std::string, model::Digest32>;  // the attesting peer's key id, the body's SHA-256
  struct Entry;
  // What the receiver answered: attested (no refusal), or refused.
  struct Answer {
    std::optional<Refusal> refusal;
  };
  // What became of an answer that came: it ended a wait, it came after its
  // wait gave up, or nothing waits for it here (it answers something else).
  enum class Match : std::uint8_t { ended, late, none };

  class Place {
   public:
    Place(AttestationWaits& table, std::multimap<Key, std::shared_ptr<Entry>>::iterator it,
          std::shared_ptr<Entry> entry)
        : table_(&table), it_(it), entry_(std::move(entry)) {}
    Place(Place&& other) noexcept;
    Place& operator=(Place&&) = delete;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place();

    // The receiver's answer once it came (at once for one that came before
    // the wait); none when `deadline` passes first.
    common::Task<std::optional<Answer>> answered_by(std::chrono::steady_clock::time_point deadline);

   private:
    AttestationWaits* table_;
    std::multimap<Key, std::shared_ptr<Entry>>::iterator it_;
    std::shared_ptr<Entry> entry_;
  };

  explicit AttestationWaits(std::size_t capacity = kMaxAttestationWaits) : capacity_(capacity) {}
  AttestationWaits(const AttestationWaits&) = delete;
  AttestationWaits& operator=(const AttestationWaits&) = delete;

  // A wait for `peer_key_id`'s attestation of the body `body_sha256`, from
  // now on; none when `capacity` waits are held already.
  std::optional<Place> begin(std::string peer_key_id, const model::Digest32& body_sha256);
  // An attestation of `body_sha256` signed by `peer_key_id`: ends the
  // longest waiting wait of that key not yet ended.
  Match attest(const std::string& peer_key_id, const model::Digest32& body_sha256);
  // A refusal of it, the same way.
  Match refuse(const std::string& peer_key_id, const model::Digest32& body_sha256, Refusal refusal);
  // The waits held now.
  std::size_t size() const;
  std::size_t capacity() const noexcept { return capacity_; }
  // For tests that answer a text at a chosen moment: `hook` is called by a
  // place's wait each time it found no answer and is about to sleep (on the
  // waiting task, without the lock). Set before any wait begins.
  void before_each_sleep(std::function<void()> hook) { before_sleep_ = std::move(hook); }

 private:
  Match answer(const std::string& peer_key_id, const model::Digest32& body_sha256, Answer answer);
  void gave_up(Key key);  // under mutex_

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::multimap<Key, std::shared_ptr<Entry>> waiting_;
  std::deque<Key> unanswered_;  // waits that gave up, oldest first; at most capacity_
  std::function<void()> before_sleep_;
};

}  // namespace wendril::runtime
