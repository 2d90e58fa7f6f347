#pragma once
// What inbound dispatch checks every envelope against (InboundVerifier): the
// local key id, the size limit, the allowed skew of `sent_at`, the hybrid
// policy, the directory, and the replay window of the (signing key, nonce)
// pairs already accepted (ReplayWindow).
//
// A pair is remembered for as long as an envelope carrying it could still
// pass the `sent_at` check (its `sent_at` plus the allowed skew); a window
// full of such live pairs refuses new envelopes instead of forgetting one.
// With each pair it keeps the verdict its envelope got (PairVerdict), so a
// copy of the envelope hears what the first heard.
//
// Thread-safety: InboundVerifier from any thread (the window has its own
// lock, held for one check and never across a wait); ReplayWindow is not
// locked itself.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/time.hpp"
#include "verification/hybrid_verify.hpp"
#include "wendril/model/envelope.hpp"

namespace wendril::runtime {

class VerifyDirectory;

// The verdict a remembered pair's envelope got, which a copy of the envelope
// hears: still being judged, taken (and then maybe acknowledged; a durable
// text is marked so once its consumers handled it, recorded or not, which
// its copy then hears whatever the ledger holds), or refused
// as it stood, for a reason kept by its row in the refusal table
// (refusal_row). A refusal for now is no verdict: its pair is forgotten, and
// a copy is judged afresh. One byte; a plain value.
class PairVerdict {
 public:
  enum class State : std::uint8_t { judging, taken, acknowledged, refused };
  static constexpr PairVerdict judging() noexcept { return PairVerdict(kJudging); }
  static constexpr PairVerdict taken() noexcept { return PairVerdict(kTaken); }
  static constexpr PairVerdict acknowledged() noexcept { return PairVerdict(kAcknowledged); }
  // `row` is a row of the refusal table, which has fewer than 251.
  static constexpr PairVerdict refused(std::uint8_t row) noexcept {
    return PairVerdict(static_cast<std::uint8_t>(kRefused + row));
  }

  constexpr State state() const noexcept {
    return code_ >= kRefused ? State::refused : static_cast<State>(code_ - kJudging);
  }
  // The refusal's row, for a refused one.
  constexpr std::uint8_t refusal_row() const noexcept { return static_cast<std::uint8_t>(code_ - kRefused); }
  friend constexpr bool operator==(PairVerdict, PairVerdict) = default;

 private:
  friend class ReplayWindow;
  // 0 stays free: the window's mark of a forgotten pair.
  static constexpr std::uint8_t kJudging = 1, kTaken = 2, kAcknowledged = 3, kRefused = 4;
  explicit constexpr PairVerdict(std::uint8_t code) noexcept : code_(code) {}
  std::uint8_t code_;
};

// The pairs already accepted, each until its expiry, with its envelope's
// verdict, in flat storage: a pair is kept as a 120-bit keyed digest of
// (key, nonce) (two SipHash-2-4 sums under keys drawn when the window is
// made, so no peer can aim two of its pairs at one digest), its verdict's
// byte and its expiry: 24 bytes in a slab, 4 in the expiry heap and 5 to
// 11 in the open-addressed index (at most three quarters full), so a full
// window holds at most 40 bytes a pair: 15.4 MB at the default capacity of
// 400,000 (memory_bytes() tells what is held). The storage is reserved once,
// for `capacity` pairs (0 counts as 1), by reserve_storage (the verifier's
// owner calls it as it is built, so that a window that cannot have its
// storage fails the build, naming its capacity, instead of refusing every
// text later; else at the first pair), and never moves:
// its pages are paid as the pairs fill them, the index made again where it
// stands as it doubles, so a full window costs its process what it holds
// and nothing more (storage grown by doubling left each outgrown buffer with
// the allocator: 47 to 55 bytes a pair; tests/test_replay_window_memory.cpp).
// Not locked itself: InboundVerifier holds it under a lock.
class ReplayWindow {
 public:
  enum class Answer : std::uint8_t { fresh, replay, full, expired };
  explicit ReplayWindow(std::size_t capacity);

  // Forgets pairs whose expiry is before `now`, then answers whether the
  // pair is remembered.
  bool seen(std::string_view key, const model::Nonce& nonce, const common::UtcTime& now);
  // The same, with the verdict its envelope got: none when the pair is not
  // remembered (or was forgotten).
  std::optional<PairVerdict> verdict(std::string_view key, const model::Nonce& nonce, const common::UtcTime& now);
  // Gives the remembered pair's envelope its verdict; nothing when the pair
  // is not remembered.
  void judge(std::string_view key, const model::Nonce& nonce, PairVerdict verdict);
  // Forgets the remembered pair: its envelope was refused for now, and the
  // same bytes may pass later. Its place stays held until its expiry, and is
  // taken again by the pair's next record.
  void forget(std::string_view key, const model::Nonce& nonce);
  // Forgets expired pairs, then: replay when remembered (its expiry is not
  // refreshed); expired when `expires_at` lies before the latest instant the
  // window was asked at (such a pair may have been forgotten already, so its
  // envelope cannot be told from a replay of one accepted before); full when
  // `capacity` live pairs are held; else remembers the pair until
  // `expires_at`, as being judged, and answers fresh.
  Answer record(std::string_view key, const model::Nonce& nonce, const common::UtcTime& now,
                const common::UtcTime& expires_at);
  // Forgets expired pairs, then answers whether one more would fit.
  bool has_room(const common::UtcTime& now);
  // Reserves the storage of a full window (its address space; its pages are
  // paid as pairs fill them); false, holding none, when the process cannot
  // have it. Once reserved, nothing the window does allocates.
  bool reserve_storage() noexcept;
  // What reserve_storage takes for a window of `capacity` pairs.
  static std::size_t storage_bytes(std::size_t capacity) noexcept;
  // The latest instant the window was asked at; none before the first.
  const std::optional<common::UtcTime>& clock() const noexcept { return clock_; }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  // The bytes its storage holds: none before it is reserved, then what a
  // full window holds.
  std::size_t memory_bytes() const noexcept;

 private:
  struct Digest {
    std::uint64_t lo = 0;
    std::uint64_t hi = 0;  // 56 bits
  };
  struct Entry {
    std::uint64_t lo = 0;  // a free entry: the index of the next free one
    std::uint64_t hi = 0;  // the digest's 56 bits, under the verdict's byte
    std::int64_t expires_ms = 0;
  };
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  static constexpr std::uint64_t kDigestBits = (std::uint64_t{1} << 56) - 1;
  // The verdict's byte of a forgotten pair still in the index, and of one
  // left in the expiry heap alone (its place taken by a later record).
  static constexpr std::uint8_t kForgotten = 0, kReplaced = 0xFF;
  static std::uint8_t code_of(const Entry& e) noexcept { return static_cast<std::uint8_t>(e.hi >> 56); }
  static void set_code(Entry& e, std::uint8_t code) noexcept {
    e.hi = (e.hi & kDigestBits) | (std::uint64_t{code} << 56);
  }
  Digest digest(std::string_view key, const model::Nonce& nonce) const;
  // The index slot holding the pair, or the empty slot where it would go.
  std::size_t slot_of(const Digest& d) const;
  // The entry holding the pair, or null.
  Entry* find(std::string_view key, const model::Nonce& nonce);
  void erase_slot(std::size_t slot);
  static std::size_t clamped_capacity(std::size_t capacity) noexcept;
  void grow_index();
  void expire(const common::UtcTime& now);

  std::size_t capacity_;
  std::size_t size_ = 0;
  std::optional<common::UtcTime> clock_;
  std::uint64_t keys_[4] = {};  // the two SipHash keys
  std::vector<Entry> entries_;
  std::uint32_t free_ = kNone;        // first free entry
  std::vector<std::uint32_t> index_;  // entry numbers, kNone when empty; a power of two long
  std::vector<std::uint32_t> heap_;   // entry numbers, soonest expiry first
};

// What dispatch checks every envelope against; built once by the Wendril
// builder and shared.
class InboundVerifier {
 public:
  // `max_skew_seconds` is both the `sent_at` check either way and, added to
  // `sent_at`, how long an accepted pair is remembered.
  InboundVerifier(std::shared_ptr<VerifyDirectory> directory, verification::HybridPolicy policy,
                  std::string local_key_id, std::uint64_t max_envelope_bytes, std::uint64_t max_skew_seconds,
                  std::size_t replay_capacity);

  const std::string& local_key_id() const noexcept { return local_key_id_; }
  std::uint64_t max_envelope_bytes() const noexcept { return max_envelope_bytes_; }
  std::uint64_t max_skew_seconds() const noexcept { return max_skew_seconds_; }
  const verification::HybridPolicy& policy() const noexcept { return policy_; }
  const std::shared_ptr<VerifyDirectory>& directory() const noexcept { return directory_; }

  // Whether `sent_at` lies within the allowed skew of `now`, either way (its
  // ends included).
  bool within_skew(const common::UtcTime& sent_at, const common::UtcTime& now) const;
  // Until when an envelope sent at `sent_at` still passes that check: its
  // pair's expiry.
  common::UtcTime passes_until(const common::UtcTime& sent_at) const;

  bool seen(std::string_view key, const model::Nonce& nonce, const common::UtcTime& now) const;
  std::optional<PairVerdict> verdict(std::string_view key, const model::Nonce& nonce,
                                     const common::UtcTime& now) const;
  void judge(std::string_view key, const model::Nonce& nonce, PairVerdict verdict) const;
  void forget(std::string_view key, const model::Nonce& nonce) const;
  ReplayWindow::Answer record(std::string_view key, const model::Nonce& nonce, const common::UtcTime& now,
                              const common::UtcTime& sent_at) const;
  bool has_room(const common::UtcTime& now) const;
  // Reserves the replay window's storage (ReplayWindow::reserve_storage).
  bool reserve_replay_window();
  std::size_t replay_entries() const;
  // The window's clock (ReplayWindow::clock).
  std::optional<common::UtcTime> window_clock() const;

 private:
  std::shared_ptr<VerifyDirectory> directory_;
  verification::HybridPolicy policy_;
  std::string local_key_id_;
  std::uint64_t max_envelope_bytes_;
  std::uint64_t max_skew_seconds_;
  mutable std::mutex mutex_;
  mutable ReplayWindow window_;
};

}  // namespace wendril::runtime
