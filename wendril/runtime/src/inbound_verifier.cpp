#include "wendril/runtime/inbound_verifier.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <exception>
#include <span>

#include "crypto/primitives.hpp"
#include "crypto/siphash.hpp"
#include "time_bounds.hpp"

namespace wendril::runtime {

std::size_t ReplayWindow::clamped_capacity(std::size_t capacity) noexcept {
  return std::min<std::size_t>(std::max<std::size_t>(capacity, 1), kNone - 1);
}

ReplayWindow::ReplayWindow(std::size_t capacity) : capacity_(clamped_capacity(capacity)) {
  // Drawn once per window: a peer that cannot know them cannot choose two
  // pairs of one digest.
  crypto::os_rng_fill_ungated(std::span(reinterpret_cast<std::uint8_t*>(keys_), sizeof keys_));
}

ReplayWindow::Digest ReplayWindow::digest(std::string_view key, const model::Nonce& nonce) const {
  // The key's length first, so no key and nonce run into another pair's.
  std::array<std::uint8_t, 8> length{};
  const std::uint64_t n = key.size();
  for (std::size_t i = 0; i < 8; ++i) length[i] = static_cast<std::uint8_t>(n >> (8 * i));
  auto sum = [&](std::uint64_t k0, std::uint64_t k1) {
    crypto::SipHasher h(crypto::SipHasher::Rounds{2, 4}, crypto::SipHashKey{k0, k1});
    h.update(length).update(key).update(nonce);
    return h.finish();
  };
  return Digest{sum(keys_[0], keys_[1]), sum(keys_[2], keys_[3]) & kDigestBits};
}

std::size_t ReplayWindow::slot_of(const Digest& d) const {
  const std::size_t mask = index_.size() - 1;
  for (std::size_t slot = d.lo & mask;; slot = (slot + 1) & mask) {
    const std::uint32_t at = index_[slot];
    if (at == kNone) return slot;
    const Entry& e = entries_[at];
    if (e.lo == d.lo && (e.hi & kDigestBits) == d.hi) return slot;
  }
}

ReplayWindow::Entry* ReplayWindow::find(std::string_view key, const model::Nonce& nonce) {
  if (size_ == 0) return nullptr;
  const std::uint32_t at = index_[slot_of(digest(key, nonce))];
  return at == kNone ? nullptr : &entries_[at];
}

// Linear probing's deletion: the entries after the hole that could sit in
// it move back, so every lookup still finds its entry without tombstones.
void ReplayWindow::erase_slot(std::size_t hole) {
  const std::size_t mask = index_.size() - 1;
  for (std::size_t next = (hole + 1) & mask; index_[next] != kNone; next = (next + 1) & mask) {
    const std::size_t home = entries_[index_[next]].lo & mask;
    // Whether `home` lies cyclically in (hole, next]: then the entry stays.
    const bool stays = hole <= next ? (home > hole && home <= next) : (home > hole || home <= next);
    if (stays) continue;
    index_[hole] = index_[next];
    hole = next;
  }
  index_[hole] = kNone;
}

bool ReplayWindow::reserve_storage() noexcept {
  if (entries_.capacity() != 0) return true;
  // Once, for the window's capacity: storage that grew by doubling would
  // leave each buffer it outgrew with the allocator (a full window cost
  // its process some 55 bytes a pair, where it holds 38.5). Reserved, the
  // pages are paid only as pairs fill them.
  try {
    entries_.reserve(capacity_);
    heap_.reserve(capacity_);
    // The index of a full window: at most three quarters of it in use.
    index_.reserve(std::bit_ceil(std::max<std::size_t>((capacity_ * 4 + 2) / 3, 64)));
  } catch (const std::exception&) {  // bad_alloc, or length_error past the address space
    std::vector<Entry>().swap(entries_);
    std::vector<std::uint32_t>().swap(heap_);
    std::vector<std::uint32_t>().swap(index_);
    return false;
  }
  return true;
}

std::size_t ReplayWindow::storage_bytes(std::size_t capacity) noexcept {
  capacity = clamped_capacity(capacity);
  return capacity * sizeof(Entry) + capacity * sizeof(std::uint32_t) +
         std::bit_ceil(std::max<std::size_t>((capacity * 4 + 2) / 3, 64)) * sizeof(std::uint32_t);
}

void ReplayWindow::grow_index() {
  // Made again where it stands, from the entries: every one that is not in
  // the heap alone (or free) has its slot.
  index_.assign(std::max<std::size_t>(index_.size() * 2, 64), kNone);
  const std::size_t mask = index_.size() - 1;
  for (std::size_t at = 0; at < entries_.size(); ++at) {
    if (code_of(entries_[at]) == kReplaced) continue;
    std::size_t slot = entries_[at].lo & mask;
    while (index_[slot] != kNone) slot = (slot + 1) & mask;
    index_[slot] = static_cast<std::uint32_t>(at);
  }
}

void ReplayWindow::expire(const common::UtcTime& now) {
  if (!clock_ || *clock_ < now) clock_ = now;
  const std::int64_t now_ms = clock_->unix_millis();
  auto later = [this](std::uint32_t a, std::uint32_t b) { return entries_[a].expires_ms > entries_[b].expires_ms; };
  while (!heap_.empty() && entries_[heap_.front()].expires_ms < now_ms) {
    std::pop_heap(heap_.begin(), heap_.end(), later);
    const std::uint32_t at = heap_.back();
    heap_.pop_back();
    Entry& e = entries_[at];
    if (code_of(e) != kReplaced) erase_slot(slot_of(Digest{e.lo, e.hi & kDigestBits}));
    // A free entry has no slot either.
    set_code(e, kReplaced);
    e.lo = free_;
    free_ = at;
    --size_;
  }
}

bool ReplayWindow::seen(std::string_view key, const model::Nonce& nonce, const common::UtcTime& now) {
  return verdict(key, nonce, now).has_value();
}

std::optional<PairVerdict> ReplayWindow::verdict(std::string_view key, const model::Nonce& nonce,
                                                 const common::UtcTime& now) {
  expire(now);
  const Entry* e = find(key, nonce);
  if (e == nullptr || code_of(*e) == kForgotten) return std::nullopt;
  return PairVerdict(code_of(*e));
}

void ReplayWindow::judge(std::string_view key, const model::Nonce& nonce, PairVerdict verdict) {
  Entry* e = find(key, nonce);
  if (e == nullptr) return;
  // A text's consumers may answer before its dispatch marks it taken: taken
  // never undoes acknowledged.
  if (verdict.code_ == PairVerdict::kTaken && code_of(*e) == PairVerdict::kAcknowledged) return;
  set_code(*e, verdict.code_);
}

void ReplayWindow::forget(std::string_view key, const model::Nonce& nonce) {
  if (Entry* e = find(key, nonce)) set_code(*e, kForgotten);
}

ReplayWindow::Answer ReplayWindow::record(std::string_view key, const model::Nonce& nonce, const common::UtcTime& now,
                                          const common::UtcTime& expires_at) {
  expire(now);
  const Digest d = digest(key, nonce);
  const std::size_t held = size_ > 0 ? slot_of(d) : 0;
  Entry* forgotten = nullptr;
  if (size_ > 0 && index_[held] != kNone) {
    forgotten = &entries_[index_[held]];
    if (code_of(*forgotten) != kForgotten) return Answer::replay;
  }
  if (expires_at < *clock_) return Answer::expired;
  if (forgotten != nullptr) {
    // The pair's place, held since it was forgotten, is taken again when it
    // lasts as long as this envelope needs, as the same bytes do; a later
    // expiry (its signer used the nonce again, in another envelope) needs a
    // place of its own, and the old one waits in the heap for its expiry.
    if (expires_at.unix_millis() <= forgotten->expires_ms) {
      set_code(*forgotten, PairVerdict::kJudging);
      return Answer::fresh;
    }
  }
  // Every pair held is still live: forgetting one would let its envelope
  // through again.
  if (size_ >= capacity_) return Answer::full;
  if (forgotten != nullptr) {
    set_code(*forgotten, kReplaced);
    erase_slot(held);
  }
  // A window its owner did not reserve takes its storage now; one that
  // cannot have it holds nothing more.
  if (!reserve_storage()) return Answer::full;
  // At most three quarters of the index in use.
  if ((size_ + 1) * 4 > index_.size() * 3) grow_index();
  std::uint32_t at = free_;
  if (at != kNone) {
    free_ = static_cast<std::uint32_t>(entries_[at].lo);
  } else {
    at = static_cast<std::uint32_t>(entries_.size());
    entries_.emplace_back();
  }
  entries_[at] = Entry{d.lo, d.hi | (std::uint64_t{PairVerdict::kJudging} << 56), expires_at.unix_millis()};
  index_[slot_of(d)] = at;
  heap_.push_back(at);
  std::push_heap(heap_.begin(), heap_.end(),
                 [this](std::uint32_t a, std::uint32_t b) { return entries_[a].expires_ms > entries_[b].expires_ms; });
  ++size_;
  return Answer::fresh;
}

bool ReplayWindow::has_room(const common::UtcTime& now) {
  expire(now);
  return size_ < capacity_;
}

std::size_t ReplayWindow::memory_bytes() const noexcept {
  return entries_.capacity() * sizeof(Entry) + index_.capacity() * sizeof(std::uint32_t) +
         heap_.capacity() * sizeof(std::uint32_t);
}

InboundVerifier::InboundVerifier(std::shared_ptr<VerifyDirectory> directory, verification::HybridPolicy policy,
                                 std::string local_key_id, std::uint64_t max_envelope_bytes,
                                 std::uint64_t max_skew_seconds, std::size_t replay_capacity)
    : directory_(std::move(directory)),
      policy_(std::move(policy)),
      local_key_id_(std::move(local_key_id)),
      max_envelope_bytes_(max_envelope_bytes),
      max_skew_seconds_(max_skew_seconds),
      window_(replay_capacity) {}

bool InboundVerifier::reserve_replay_window() {
  std::lock_guard lock(mutex_);
  return window_.reserve_storage();
}

bool InboundVerifier::seen(std::string_view key, const model::Nonce& nonce, const common::UtcTime& now) const {
  std::lock_guard lock(mutex_);
  return window_.seen(key, nonce, now);
}

std::optional<PairVerdict> InboundVerifier::verdict(std::string_view key, const model::Nonce& nonce,
                                                    const common::UtcTime& now) const {
  std::lock_guard lock(mutex_);
  return window_.verdict(key, nonce, now);
}

void InboundVerifier::judge(std::string_view key, const model::Nonce& nonce, PairVerdict verdict) const {
  std::lock_guard lock(mutex_);
  window_.judge(key, nonce, verdict);
}

void InboundVerifier::forget(std::string_view key, const model::Nonce& nonce) const {
  std::lock_guard lock(mutex_);
  window_.forget(key, nonce);
}

ReplayWindow::Answer InboundVerifier::record(std::string_view key, const model::Nonce& nonce,
                                             const common::UtcTime& now, const common::UtcTime& sent_at) const {
  // Live while an envelope with this sent_at still passes the age check.
  const common::UtcTime expires_at = shifted(sent_at, skew_limit(max_skew_seconds_));
  std::lock_guard lock(mutex_);
  return window_.record(key, nonce, now, expires_at);
}

bool InboundVerifier::has_room(const common::UtcTime& now) const {
  std::lock_guard lock(mutex_);
  return window_.has_room(now);
}

std::optional<common::UtcTime> InboundVerifier::window_clock() const {
  std::lock_guard lock(mutex_);
  return window_.clock();
}

std::size_t InboundVerifier::replay_entries() const {
  std::lock_guard lock(mutex_);
  return window_.size();
}

bool InboundVerifier::within_skew(const common::UtcTime& sent_at, const common::UtcTime& now) const {
  const std::int64_t limit = skew_limit(max_skew_seconds_);
  return !(sent_at > shifted(now, limit) || sent_at < shifted(now, -limit));
}

common::UtcTime InboundVerifier::passes_until(const common::UtcTime& sent_at) const {
  return shifted(sent_at, skew_limit(max_skew_seconds_));
}

}  // namespace wendril::runtime
