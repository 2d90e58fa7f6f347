#include "wendril/replication/bridge.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <random>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "common/json.hpp"
#include "common/json_reader.hpp"
#include "common/log.hpp"
#include "common/overloaded.hpp"
#include "crypto/sha.hpp"
#include "daskor/directory/signed_members.hpp"
#include "verification/jcs.hpp"
#include "wendril/replication/kinds.hpp"

namespace wendril::replication {

namespace dir = daskor::directory;
namespace groups = daskor::groups;
using Directory = DirectoryBridge::Directory;

// ---- RefusalWarnings ----------------------------------------------------------

std::optional<std::uint64_t> RefusalWarnings::warn_at(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (last_ && now - *last_ < interval_) {
    ++untold_;
    return std::nullopt;
  }
  last_ = now;
  return std::exchange(untold_, 0);
}

void RefusalWarnings::count(const std::string& peer, EnvelopeKind kind, RefusalStanding standing,
                            std::string_view code) {
  std::lock_guard lock(mutex_);
  auto it = summaries_.find(peer);
  if (it == summaries_.end()) it = summaries_.emplace(peer, Summary{peer}).first;
  Summary& summary = it->second;
  ++summary.refused;
  ++summary.by_standing[static_cast<std::size_t>(standing)];
  ++summary.kinds[std::string(log_name(kind))];
  ++summary.reasons[std::string(code)];
}

std::vector<RefusalWarnings::Summary> RefusalWarnings::take_summaries() {
  std::lock_guard lock(mutex_);
  std::vector<Summary> out;
  for (auto& [peer, summary] : summaries_) out.push_back(std::move(summary));
  summaries_.clear();
  return out;
}

std::string_view standing_name(RefusalStanding standing) {
  switch (standing) {
    case RefusalStanding::for_good: return "for_good";
    case RefusalStanding::waiting: return "waiting";
    case RefusalStanding::for_now: return "for_now";
  }
  return "for_now";
}

// ---- EnvelopeCache -----------------------------------------------------------

void EnvelopeCache::insert(EnvelopeKind kind, const Digest32& hash, std::vector<std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  Key key{kind, hash};
  if (entries_.contains(key)) return;
  while (entries_.size() >= capacity_ && !order_.empty()) {
    entries_.erase(order_.front());
    order_.pop_front();
  }
  entries_.emplace(key, std::move(bytes));
  order_.push_back(key);
}

std::optional<std::vector<std::uint8_t>> EnvelopeCache::find(EnvelopeKind kind, const Digest32& hash) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(Key{kind, hash});
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

bool EnvelopeCache::contains(EnvelopeKind kind, const Digest32& hash) const {
  std::lock_guard lock(mutex_);
  return entries_.contains(Key{kind, hash});
}

bool EnvelopeCache::full() const {
  std::lock_guard lock(mutex_);
  return entries_.size() >= capacity_;
}

std::size_t EnvelopeCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// ---- HeldRecords -------------------------------------------------------------

std::uint64_t HeldRecords::mark(EnvelopeKind kind, const Digest32& name) {
  std::uint64_t m = 0;
  for (int i = 0; i < 8; ++i) m = (m << 8) | name[i];
  return m ^ (static_cast<std::uint64_t>(kind) * 0x9E3779B97F4A7C15ull);
}

void HeldRecords::note(EnvelopeKind kind, const Digest32& name) {
  const std::uint64_t m = mark(kind, name);
  std::lock_guard lock(mutex_);
  if (!marks_.insert(m).second) return;
  order_.push_back(m);
  while (marks_.size() > capacity_ && !order_.empty()) {
    marks_.erase(order_.front());
    order_.pop_front();
  }
}

bool HeldRecords::contains(EnvelopeKind kind, const Digest32& name) const {
  const std::uint64_t m = mark(kind, name);
  std::lock_guard lock(mutex_);
  return marks_.contains(m);
}

void HeldRecords::listed(EnvelopeKind kind, const std::vector<EnvelopeRef>& refs) {
  std::lock_guard lock(mutex_);
  if (marks_.empty()) return;
  std::size_t taken = 0;
  for (const auto& ref : refs) taken += marks_.erase(mark(kind, ref.envelope_hash));
  if (taken == 0 || order_.size() <= 2 * marks_.size() + 1'024) return;
  // The order's marks taken out outnumber those kept: it keeps only these.
  std::erase_if(order_, [&](std::uint64_t m) { return !marks_.contains(m); });
}

std::size_t HeldRecords::size() const {
  std::lock_guard lock(mutex_);
  return marks_.size();
}

// ---- RefusedRecords ----------------------------------------------------------

namespace {

std::uint64_t forgotten_filter_seed() {
  std::random_device random;
  return (std::uint64_t{random()} << 32) ^ random();
}

// A power of two, 64 at least: the filter is whole words, and an odd step
// through it reaches every bit.
std::size_t forgotten_filter_size(std::size_t bits) { return std::bit_ceil(std::max<std::size_t>(bits, 64)); }

}  // namespace

RefusedRecords::RefusedRecords(std::size_t per_peer) : RefusedRecords(Limits{.per_peer = per_peer}) {}

RefusedRecords::RefusedRecords(Limits limits, Clock clock, Seeds seeds)
    : limits_{std::max<std::size_t>(limits.per_peer, 1), forgotten_filter_size(limits.filter_bits),
              limits.generation_span, limits.waiting_retry},
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      seeds_(seeds ? std::move(seeds) : Seeds(forgotten_filter_seed)),
      epoch_(clock_()) {}

std::uint64_t RefusedRecords::mark(EnvelopeKind kind, const Digest32& name) {
  std::uint64_t m = 0;
  for (int i = 0; i < 8; ++i) m = (m << 8) | name[i];
  return m ^ (static_cast<std::uint64_t>(kind) * 0x9E3779B97F4A7C15ull);
}

// Two keys of one mark cost only an extra look at what waits for the other.
std::uint32_t RefusedRecords::key_mark(std::string_view key_id) {
  const std::uint64_t h = std::hash<std::string_view>{}(key_id);
  const auto folded = static_cast<std::uint32_t>(h ^ (h >> 32));
  return folded == 0 ? 1 : folded;  // 0 marks no key
}

std::int64_t RefusedRecords::millis_at(TimePoint now) const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - epoch_).count();
}

std::array<std::size_t, 4> RefusedRecords::filter_bits(const Generation& generation, std::uint64_t mark) const {
  // Every bit of the mark and the generation's seed mixed into every bit (a
  // 64-bit finalizer), then two fields of that step through the filter
  // (double hashing): under a fresh seed a mark's bits are drawn anew.
  auto mixed = [](std::uint64_t x) {
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDull;
    x ^= x >> 33;
    x *= 0xC4CEB9FE1A85EC53ull;
    x ^= x >> 33;
    return x;
  };
  const std::uint64_t h = mixed(mark ^ generation.seed);
  const std::uint64_t size = limits_.filter_bits;
  const std::uint64_t first = h % size;
  const std::uint64_t step = ((h >> 32) % size) | 1;
  std::array<std::size_t, 4> bits{};
  for (std::size_t i = 0; i < bits.size(); ++i) bits[i] = static_cast<std::size_t>((first + i * step) % size);
  return bits;
}

void RefusedRecords::empty_generation(Generation& generation) const {
  if (generation.marks == 0) return;
  std::fill(generation.words.begin(), generation.words.end(), 0);
  generation.marks = 0;
  generation.seed = seeds_();
}

void RefusedRecords::age(Filter& filter, TimePoint now) const {
  const auto span = limits_.generation_span;
  if (filter.current.marks > 0 && now - filter.current.began >= span) {
    // The current one's marks, the latest of them put in just now, stay
    // known for one more span.
    std::swap(filter.current, filter.previous);
    empty_generation(filter.current);
    if (now - filter.previous.began >= 2 * span) empty_generation(filter.previous);
  } else if (filter.previous.marks > 0 && now - filter.previous.began >= 2 * span) {
    empty_generation(filter.previous);
  }
}

std::optional<RefusedRecords::TimePoint> RefusedRecords::in_filter_until(Filter& filter, std::uint64_t mark,
                                                                         TimePoint now) const {
  age(filter, now);
  auto holds = [&](const Generation& generation) {
    if (generation.marks == 0) return false;
    for (std::size_t bit : filter_bits(generation, mark))
      if ((generation.words[bit / 64] >> (bit % 64) & 1) == 0) return false;
    return true;
  };
  const auto span = limits_.generation_span;
  if (holds(filter.current)) return filter.current.began + 2 * span;
  if (holds(filter.previous)) return filter.previous.began + 2 * span;
  return std::nullopt;
}

void RefusedRecords::put_in_filter(Filter& filter, std::uint64_t mark, TimePoint now) const {
  age(filter, now);
  Generation& generation = filter.current;
  if (generation.words.empty()) {
    generation.words.assign(limits_.filter_bits / 64, 0);
    generation.seed = seeds_();
  }
  if (generation.marks == 0) generation.began = now;
  for (std::size_t bit : filter_bits(generation, mark)) generation.words[bit / 64] |= std::uint64_t{1} << (bit % 64);
  ++generation.marks;
}

bool RefusedRecords::learned_since_noted(const Entry& entry) const {
  if (learned_many_at_ && *learned_many_at_ >= entry.noted_at) return true;
  return std::any_of(entry.awaited.begin(), entry.awaited.end(), [&](std::uint32_t key) {
    if (key == 0) return false;
    auto learned = learned_.find(key);
    return learned != learned_.end() && learned->second >= entry.noted_at;
  });
}

void RefusedRecords::apply_learned(Memory& memory, TimePoint now) const {
  const std::int64_t at = millis_at(now);
  // At most once a second: a burst of keys costs one look at the entries.
  if (!memory.learned_pending || (memory.applied_at && at - *memory.applied_at < 1'000)) return;
  bool released = false;
  for (auto& [m, entry] : memory.entries) {
    if (entry.standing != RefusalStanding::waiting || entry.asked_again) continue;
    entry.asked_again = learned_since_noted(entry);
    released = released || entry.asked_again;
  }
  if (released) ++memory.changes;
  memory.learned_pending = false;
  memory.applied_at = at;
}

std::optional<RefusedRecords::TimePoint> RefusedRecords::passed_over(Memory& memory, std::uint64_t m,
                                                                     TimePoint now) const {
  apply_learned(memory, now);
  if (auto it = memory.entries.find(m); it != memory.entries.end()) {
    const Entry& entry = it->second;
    switch (entry.standing) {
      case RefusalStanding::for_good: return TimePoint::max();
      case RefusalStanding::waiting: {
        const auto retry = epoch_ + std::chrono::milliseconds(entry.noted_at) + limits_.waiting_retry;
        if (entry.asked_again || now >= retry) return std::nullopt;
        return retry;
      }
      case RefusalStanding::for_now: return std::nullopt;
    }
  }
  if (auto until = in_filter_until(memory.refused_for_good, m, now)) return until;
  return in_filter_until(memory.waiting, m, now);
}

void RefusedRecords::forget(Memory& memory, std::uint64_t m, const Entry& entry, TimePoint now) {
  if (entry.standing == RefusalStanding::for_good) {
    put_in_filter(memory.refused_for_good, m, now);
    return;
  }
  if (entry.standing != RefusalStanding::waiting || entry.asked_again) return;
  put_in_filter(memory.waiting, m, now);
  for (std::uint32_t key : entry.awaited) {
    if (key == 0 || memory.forgotten_await_every_key) continue;
    memory.forgotten_awaited.insert(key);
    if (memory.forgotten_awaited.size() > kForgottenAwaitedKeysKept) {
      memory.forgotten_awaited.clear();
      memory.forgotten_await_every_key = true;
    }
  }
}

RefusedRecords::Noted RefusedRecords::note(const std::string& peer, EnvelopeKind kind, const Digest32& name,
                                           RefusalStanding standing, std::span<const std::string> awaited,
                                           std::optional<TimePoint> judged_since) {
  const std::uint64_t m = mark(kind, name);
  const auto now = clock_();
  Entry fresh{millis_at(std::min(judged_since.value_or(now), now)), {}, standing, false};
  for (std::size_t i = 0; i < std::min(awaited.size(), fresh.awaited.size()); ++i) fresh.awaited[i] = key_mark(awaited[i]);
  std::lock_guard lock(mutex_);
  ++refusals_;
  ++by_standing_[static_cast<std::size_t>(standing)];
  auto it = peers_.find(peer);
  if (it == peers_.end()) it = peers_.emplace(peer, Memory{}).first;
  Memory& memory = it->second;
  // A key it names that came while the directory judged it: it waits for
  // nothing.
  if (standing == RefusalStanding::waiting) fresh.asked_again = learned_since_noted(fresh);
  if (auto held = memory.entries.find(m); held != memory.entries.end()) {
    if (held->second.standing == RefusalStanding::for_good) fresh.standing = RefusalStanding::for_good;
    held->second = fresh;
    return Noted::again;
  }
  // Forgotten before and known to a filter still: it takes no room.
  const bool known_refused = in_filter(memory.refused_for_good, m, now);
  if (known_refused || in_filter(memory.waiting, m, now)) {
    if (standing == RefusalStanding::for_good && !known_refused) put_in_filter(memory.refused_for_good, m, now);
    return Noted::again;
  }
  const bool forgot_before = memory.forgot;
  while (memory.entries.size() >= limits_.per_peer && !memory.order.empty()) {
    const std::uint64_t oldest = memory.order.front();
    if (auto gone = memory.entries.find(oldest); gone != memory.entries.end()) {
      forget(memory, oldest, gone->second, now);
      memory.entries.erase(gone);
    }
    memory.order.pop_front();
    memory.forgot = true;
  }
  memory.entries.emplace(m, fresh);
  memory.order.push_back(m);
  if (forgot_before) return Noted::maybe_forgotten;
  return memory.forgot ? Noted::filled : Noted::fresh;
}

bool RefusedRecords::passes_over(const std::string& peer, EnvelopeKind kind, const Digest32& name) const {
  return passed_over_until(peer, kind, name).has_value();
}

std::optional<std::chrono::steady_clock::time_point> RefusedRecords::passed_over_until(const std::string& peer,
                                                                                      EnvelopeKind kind,
                                                                                      const Digest32& name) const {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  auto memory = peers_.find(peer);
  if (memory == peers_.end()) return std::nullopt;
  return passed_over(memory->second, mark(kind, name), now);
}

std::optional<std::uint64_t> RefusedRecords::changes(const std::string& peer) const {
  std::lock_guard lock(mutex_);
  auto memory = peers_.find(peer);
  if (memory == peers_.end()) return 0;
  if (memory->second.learned_pending) return std::nullopt;
  return memory->second.changes;
}

void RefusedRecords::key_learned(std::string_view key_id) {
  const bool any = key_id == daskor::engine::kAnyKeyLearned;
  const std::uint32_t key = key_mark(key_id);
  const std::int64_t now = millis_at(clock_());
  std::lock_guard lock(mutex_);
  learned_[key] = now;
  if (any || learned_.size() > kLearnedKeysKept) {
    // A judgment takes less than the time a key is kept: older ones are
    // of no record's judgment under way.
    const std::int64_t kept_for = std::chrono::duration_cast<std::chrono::milliseconds>(kLearnedKeysKeptFor).count();
    std::erase_if(learned_, [&](const auto& learned) { return now - learned.second >= kept_for; });
  }
  if (any || learned_.size() > kLearnedKeysKept) {
    // Any key, or more keys than are kept came lately: whatever waits may
    // wait for one.
    learned_.clear();
    learned_many_at_ = now;
  }
  for (auto& [peer, memory] : peers_) {
    memory.learned_pending = true;
    // What the memory forgot waiting may wait for it: all of that is asked
    // for again, once.
    if (any || memory.forgotten_await_every_key || memory.forgotten_awaited.contains(key)) {
      empty_generation(memory.waiting.current);
      empty_generation(memory.waiting.previous);
      ++memory.changes;
      memory.forgotten_awaited.clear();
      memory.forgotten_await_every_key = false;
    }
  }
}

std::size_t RefusedRecords::size(const std::string& peer) const {
  std::lock_guard lock(mutex_);
  auto memory = peers_.find(peer);
  return memory == peers_.end() ? 0 : memory->second.entries.size();
}

std::uint64_t RefusedRecords::refusals() const {
  std::lock_guard lock(mutex_);
  return refusals_;
}

std::uint64_t RefusedRecords::refusals(RefusalStanding standing) const {
  std::lock_guard lock(mutex_);
  return by_standing_[static_cast<std::size_t>(standing)];
}

namespace {

std::uint64_t seq_of(const common::UtcTime& t) {
  const std::int64_t ms = t.unix_millis();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::optional<Digest32> digest_of_hex(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  auto bytes = common::hex_decode_array<32>(text);
  if (!bytes) return std::nullopt;
  return *bytes;
}

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// A delivered record is read as every signed document is (a repeated
// member name refused, kSignedDocument), so that no reader of the same bytes
// sees another record than the one its signature is checked for.
template <class Wrapper>
std::optional<Wrapper> parse_wrapper(std::span<const std::uint8_t> bytes) {
  auto parsed = common::json::from_text<Wrapper>(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), common::json::kSignedDocument);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// ---- per-kind rules --------------------------------------------------------
//
// Each kind names: its row and wrapper types, how to wrap and unwrap, the
// row's ordering time and row hash, and the directory calls that list it,
// find what is already stored under its identity, and admit it.

template <class Row>
using Rows = std::vector<Row>;

struct KeyKind {
  using Row = dir::KeyRecord;
  using Wrapper = dir::SignedKeyRecord;
  static Wrapper wrap(Row r) { return Wrapper{std::move(r)}; }
  static Row unwrap(Wrapper w) { return std::move(w.record); }
  static common::UtcTime when(const Row& r) { return r.valid_from; }
  static std::string row_hash(const Row& r) { return dir::row_hash_key(r); }
  static common::Task<Rows<Row>> list(const Directory& d, std::string key) {
    auto found = co_await d.lookup_public_key(std::move(key));
    Rows<Row> out;
    if (found && *found) out.push_back(std::move(**found));
    co_return out;
  }
  static common::Task<Rows<Row>> stored(const Directory& d, const Row& r) { return list(d, r.key_id); }
  static auto put(const Directory& d, Row r) { return d.put_public_key(std::move(r)); }
};

struct AttestationKind {
  using Row = dir::Attestation;
  using Wrapper = dir::SignedAttestation;
  static Wrapper wrap(Row r) { return Wrapper{std::move(r)}; }
  static Row unwrap(Wrapper w) { return std::move(w.attestation); }
  static common::UtcTime when(const Row& r) { return r.asserted_at; }
  static std::string row_hash(const Row& r) { return dir::row_hash_attestation(r); }
  // About the key first, then by it.
  static common::Task<Rows<Row>> list(const Directory& d, std::string key) {
    auto about = co_await d.list_attestations_for(key);
    auto by = co_await d.list_attestations_by(std::move(key));
    Rows<Row> out;
    if (about) out = std::move(*about);
    if (by) std::move(by->begin(), by->end(), std::back_inserter(out));
    co_return out;
  }
  static common::Task<Rows<Row>> stored(const Directory& d, const Row& r) { return by_id(d, r.attestation_id); }
  static auto put(const Directory& d, Row r) { return d.put_attestation(std::move(r)); }
  // Read by its own id, where its key's listing is much longer than what a
  // request asks of it.
  static const std::string* row_id(const Row& r) { return &r.attestation_id; }
  static common::Task<Rows<Row>> by_id(const Directory& d, std::string id) {
    auto found = co_await d.get_attestation(std::move(id));
    Rows<Row> out;
    if (found && *found) out.push_back(std::move(**found));
    co_return out;
  }
};

// Whether rows of kind K are read by their own id.
template <class K>
concept ReadById = requires(const typename K::Row& r) {
  K::row_id(r);
};

// The kinds whose listing and stored look-up are one directory listing by a
// key id of the row.
template <class RowT, class WrapperT, auto member, auto when_member, auto key_member, auto list_fn, auto put_fn,
          std::string (*hash_fn)(const RowT&)>
struct ListedKind {
  using Row = RowT;
  using Wrapper = WrapperT;
  static Wrapper wrap(Row r) {
    Wrapper w;
    w.*member = std::move(r);
    return w;
  }
  static Row unwrap(Wrapper w) { return std::move(w.*member); }
  static common::UtcTime when(const Row& r) { return r.*when_member; }
  static std::string row_hash(const Row& r) { return hash_fn(r); }
  static common::Task<Rows<Row>> list(const Directory& d, std::string key) {
    auto rows = co_await (d.*list_fn)(std::move(key));
    co_return rows ? std::move(*rows) : Rows<Row>{};
  }
  static common::Task<Rows<Row>> stored(const Directory& d, const Row& r) { return list(d, r.*key_member); }
  static auto put(const Directory& d, Row r) { return (d.*put_fn)(std::move(r)); }
};

using RevocationKind = ListedKind<dir::Revocation, dir::SignedRevocation, &dir::SignedRevocation::revocation,
                                  &dir::Revocation::revoked_at, &dir::Revocation::revoked_key_id,
                                  &Directory::revocations_for, &Directory::put_revocation, &dir::row_hash_revocation>;
using OccurrenceKind =
    ListedKind<groups::IdentityOccurrence, groups::SignedIdentityOccurrence,
               &groups::SignedIdentityOccurrence::identity_occurrence, &groups::IdentityOccurrence::asserted_at,
               &groups::IdentityOccurrence::identity_key_id, &Directory::list_identity_occurrences_for,
               &Directory::put_identity_occurrence, &groups::row_hash_identity_occurrence>;
using OccurrenceRevocationKind =
    ListedKind<groups::IdentityOccurrenceRevocation, groups::SignedIdentityOccurrenceRevocation,
               &groups::SignedIdentityOccurrenceRevocation::identity_occurrence_revocation,
               &groups::IdentityOccurrenceRevocation::revoked_at, &groups::IdentityOccurrenceRevocation::identity_key_id,
               &Directory::list_identity_occurrence_revocations_for, &Directory::put_identity_occurrence_revocation,
               &groups::row_hash_identity_occurrence_revocation>;
using FamilyRevocationKind =
    ListedKind<groups::FamilyMembershipRevocation, groups::SignedFamilyMembershipRevocation,
               &groups::SignedFamilyMembershipRevocation::family_membership_revocation,
               &groups::FamilyMembershipRevocation::removed_at, &groups::FamilyMembershipRevocation::family_key_id,
               &Directory::list_family_membership_revocations_for, &Directory::put_family_membership_revocation,
               &groups::row_hash_family_membership_revocation>;
using CommunityRevocationKind =
    ListedKind<groups::CommunityMembershipRevocation, groups::SignedCommunityMembershipRevocation,
               &groups::SignedCommunityMembershipRevocation::community_membership_revocation,
               &groups::CommunityMembershipRevocation::removed_at,
               &groups::CommunityMembershipRevocation::community_key_id,
               &Directory::list_community_membership_revocations_for, &Directory::put_community_membership_revocation,
               &groups::row_hash_community_membership_revocation>;
using LocationProofKind =
    ListedKind<groups::LocationProof, groups::SignedLocationProof, &groups::SignedLocationProof::location_proof,
               &groups::LocationProof::asserted_at, &groups::LocationProof::subject_key_id,
               &Directory::list_location_proofs_for, &Directory::put_location_proof, &groups::row_hash_location_proof>;

// Families and communities are listed by member and found by their own key.
template <class RowT, class WrapperT, auto member, auto key_member, auto list_fn, auto lookup_fn, auto put_fn,
          std::string (*hash_fn)(const RowT&)>
struct GroupKind : ListedKind<RowT, WrapperT, member, &RowT::founded_at, key_member, list_fn, put_fn, hash_fn> {
  using Row = RowT;
  static common::Task<Rows<Row>> stored(const Directory& d, const Row& r) {
    auto found = co_await (d.*lookup_fn)(r.*key_member);
    Rows<Row> out;
    if (found && *found) out.push_back(std::move(**found));
    co_return out;
  }
};

using FamilyKind = GroupKind<groups::Family, groups::SignedFamily, &groups::SignedFamily::family,
                             &groups::Family::family_key_id, &Directory::list_families_for_member,
                             &Directory::lookup_family, &Directory::put_family, &groups::row_hash_family>;
using CommunityKind = GroupKind<groups::Community, groups::SignedCommunity, &groups::SignedCommunity::community,
                                &groups::Community::community_key_id, &Directory::list_communities_for_member,
                                &Directory::lookup_community, &Directory::put_community, &groups::row_hash_community>;

// Calls `f` with the rules type of a trust kind.
template <class F>
decltype(auto) with_trust_kind(EnvelopeKind kind, F&& f) {
  switch (kind) {
    case EnvelopeKind::key: return f(KeyKind{});
    case EnvelopeKind::attestation: return f(AttestationKind{});
    case EnvelopeKind::revocation: return f(RevocationKind{});
    case EnvelopeKind::identity_occurrence: return f(OccurrenceKind{});
    case EnvelopeKind::family: return f(FamilyKind{});
    case EnvelopeKind::community: return f(CommunityKind{});
    case EnvelopeKind::identity_occurrence_revocation: return f(OccurrenceRevocationKind{});
    case EnvelopeKind::family_membership_revocation: return f(FamilyRevocationKind{});
    case EnvelopeKind::community_membership_revocation: return f(CommunityRevocationKind{});
    default: return f(LocationProofKind{});
  }
}

// ---- the bulk kinds ----------------------------------------------------------

// Organizations and memberships: role-gated by the key directory and the
// root stewards.
template <class RowT, class WrapperT, auto member, auto list_fn, auto put_fn>
struct RoleGatedKind {
  using Row = RowT;
  using Wrapper = WrapperT;
  static Wrapper wrap(Row r) {
    Wrapper w;
    w.*member = std::move(r);
    return w;
  }
  static const Row& row(const Wrapper& w) { return w.*member; }
  static auto list(const Directory& d, Directory::Since since, std::uint32_t limit) {
    return (d.*list_fn)(since, limit);
  }
  static auto admit(const Directory& d, Wrapper w, const OrgAdmissionProviders& inputs) {
    auto key_directory = inputs.key_directory ? inputs.key_directory() : std::vector<verification::ThresholdMember>{};
    auto stewards = inputs.root_stewards ? inputs.root_stewards() : std::vector<std::string>{};
    return (d.*put_fn)(std::move(w.*member), std::move(key_directory), std::move(stewards));
  }
};
using OrganizationKind =
    RoleGatedKind<groups::Organization, groups::SignedOrganization, &groups::SignedOrganization::organization,
                  &Directory::list_organizations_since, &Directory::put_organization>;
using MembershipKind =
    RoleGatedKind<groups::OrgMembership, groups::SignedOrgMembership, &groups::SignedOrgMembership::org_membership,
                  &Directory::list_org_memberships_since, &Directory::put_org_membership>;

// Partner records: a steward quorum over the roster.
struct PartnerKind {
  using Row = groups::SignedPartnerRecord;
  using Wrapper = groups::SignedPartnerRecord;
  static Wrapper wrap(Row r) { return r; }
  static const groups::PartnerRecord& row(const Wrapper& w) { return w.partner_record; }
  static auto list(const Directory& d, Directory::Since since, std::uint32_t limit) {
    return d.list_signed_partner_records_since(since, limit);
  }
  static auto admit(const Directory& d, Wrapper w, const OrgAdmissionProviders& inputs) {
    auto roster = inputs.steward_roster ? inputs.steward_roster() : std::vector<verification::ThresholdMember>{};
    return d.put_partner_record(std::move(w), std::move(roster));
  }
};

template <class F>
decltype(auto) with_bulk_kind(EnvelopeKind kind, F&& f) {
  switch (kind) {
    case EnvelopeKind::organization: return f(OrganizationKind{});
    case EnvelopeKind::org_membership: return f(MembershipKind{});
    default: return f(PartnerKind{});
  }
}

template <class Wrapper>
std::optional<Digest32> canonical_hash(const Wrapper& wrapper) {
  auto canonical = verification::canonicalize_jcs(common::json::to_value(wrapper));
  if (!canonical) return std::nullopt;
  return crypto::sha256(std::string_view(*canonical));
}

}  // namespace

// ---- DirectoryBridge ---------------------------------------------------------

DirectoryBridge::DirectoryBridge(Directory directory, KeyIdSource key_ids, std::size_t cache_capacity,
                                 std::uint32_t page_limit, std::optional<OrgAdmissionProviders> org_admission,
                                 std::chrono::milliseconds listing_max_age, RefusedRecords::Limits refused_limits,
                                 std::chrono::microseconds listing_reuse_per_record)
    : directory_(std::move(directory)),
      key_ids_(std::move(key_ids)),
      cache_(cache_capacity),
      refused_(std::make_shared<RefusedRecords>(refused_limits)),
      page_limit_(page_limit == 0 ? 1 : page_limit),
      org_admission_(std::move(org_admission)),
      listing_max_age_(listing_max_age),
      listing_reuse_per_record_(listing_reuse_per_record) {
  // The listener runs on the directory writer's thread; it only notes the
  // key, and outlives nothing it reaches.
  keys_learned_ = directory_.on_key_learned([weak = std::weak_ptr<RefusedRecords>(refused_)](const std::string& key) {
    if (auto refused = weak.lock()) refused->key_learned(key);
  });
}

std::optional<std::vector<std::uint8_t>> DirectoryBridge::cached_envelope(EnvelopeKind kind,
                                                                          const Digest32& hash) const {
  return cache_.find(kind, hash);
}

common::Task<std::vector<EnvelopeRef>> DirectoryBridge::local_refs(EnvelopeKind kind) {
  std::uint64_t writes = 0;
  // The count and the stamp are read before listing: a write during the
  // listing makes it stale at once.
  const auto stamp = directory_.replicated_rows_stamp();
  {
    std::lock_guard lock(sources_mutex_);
    writes = writes_[kind];
    auto it = listings_.find(kind);
    if (it != listings_.end() && it->second.writes == writes && it->second.stamp == stamp &&
        std::chrono::steady_clock::now() - it->second.made < it->second.reused_for)
      co_return it->second.refs;
  }
  const auto made = std::chrono::steady_clock::now();
  auto refs = co_await list_directory(kind);
  const auto reused_for = std::min<std::chrono::steady_clock::duration>(
      listing_max_age_, listing_reuse_per_record_ * static_cast<std::int64_t>(refs.size()));
  if (reused_for.count() > 0) {
    std::lock_guard lock(sources_mutex_);
    listings_[kind] = Listing{refs, made, reused_for, writes, stamp};
  }
  co_return refs;
}

common::Task<std::vector<EnvelopeRef>> DirectoryBridge::list_directory(EnvelopeKind kind) {
  std::vector<EnvelopeRef> out;
  auto sources = std::make_shared<Sources>();
  std::shared_ptr<const Sources> previous;
  std::set<Digest32> not_sendable;  // of this kind: never offered
  {
    std::lock_guard lock(sources_mutex_);
    if (auto it = sources_.find(kind); it != sources_.end()) previous = it->second;
    for (auto it = not_sendable_.lower_bound({kind, Digest32{}}); it != not_sendable_.end() && it->first == kind; ++it)
      not_sendable.insert(it->second);
  }
  // Offered by the previous listing: its name was checked then.
  auto checked = [&](const Digest32& hash) {
    return (previous && previous->where.contains(hash)) || cache_.contains(kind, hash);
  };
  // `write` runs only for a record the cache does not hold and has room
  // for: an unchanged listing writes no JSON, and a table larger than the
  // cache does not push out in every listing the rows the next one needs.
  auto offer = [&](const Digest32& hash, std::uint64_t seq, std::uint32_t source, const std::string* id,
                   const auto& write) {
    if (!not_sendable.empty() && not_sendable.contains(hash)) return;
    Sources::Place place{source};
    if (id) place.id = static_cast<std::uint32_t>(sources->ids.size());
    if (!sources->where.emplace(hash, place).second) return;
    if (id) sources->ids.push_back(*id);
    if (sources->rows.size() <= source) sources->rows.resize(source + 1, 0);
    ++sources->rows[source];
    if (!cache_.contains(kind, hash) && !cache_.full()) cache_.insert(kind, hash, bytes_of(write()));
    out.push_back(EnvelopeRef{hash, seq});
  };
  if (is_trust_kind(kind)) {
    sources->keys = key_ids_ ? key_ids_() : std::vector<std::string>{};
    co_await with_trust_kind(kind, [&]<class K>(K) -> common::Task<void> {
      for (std::uint32_t k = 0; k < sources->keys.size(); ++k) {
        auto rows = co_await K::list(directory_, sources->keys[k]);
        for (auto& row : rows) {
          auto hash = digest_of_hex(row.daskor_row_hash);
          if (!hash) continue;  // a row without a usable name cannot be offered
          // A row whose content does not give its stored name would be asked
          // for and refused by every peer in every round: it is not offered,
          // and the operator is told once. Checked once, when the record is
          // first offered.
          if (!checked(*hash) && digest_of_hex(K::row_hash(row)) != hash) {
            note_unoffered(kind, *hash);
            continue;
          }
          const std::uint64_t seq = seq_of(K::when(row));
          const std::string* id = nullptr;
          if constexpr (ReadById<K>) id = K::row_id(row);
          offer(*hash, seq, k, id, [&] { return common::json::to_text(K::wrap(std::move(row))); });
        }
      }
    });
  } else {
    co_await with_bulk_kind(kind, [&]<class K>(K) -> common::Task<void> {
      // Page by asserted_at: a page never ends inside a run of one instant,
      // so resuming after the last instant seen loses nothing.
      Directory::Since since;
      for (;;) {
        auto page = co_await K::list(directory_, since, page_limit_);
        if (!page || page->empty()) co_return;
        const auto source = static_cast<std::uint32_t>(sources->cursors.size());
        sources->cursors.push_back(since);
        const common::UtcTime last = K::row(K::wrap(page->back())).asserted_at;
        for (auto& row : *page) {
          auto wrapper = K::wrap(std::move(row));
          auto hash = canonical_hash(wrapper);
          if (!hash) continue;
          const std::uint64_t seq = seq_of(K::row(wrapper).asserted_at);
          offer(*hash, seq, source, nullptr, [&] { return common::json::to_text(wrapper); });
        }
        if (page->size() < page_limit_ || (since && !(*since < last))) co_return;
        since = last;
      }
    });
  }
  {
    std::lock_guard lock(sources_mutex_);
    sources_[kind] = std::move(sources);
  }
  held_.listed(kind, out);
  co_return out;
}

common::Task<void> DirectoryBridge::read_source(EnvelopeKind kind, const Sources& sources, std::uint32_t source,
                                                const std::set<Digest32>& names,
                                                std::map<Digest32, std::vector<std::uint8_t>>& found) {
  if (is_trust_kind(kind)) {
    if (source >= sources.keys.size()) co_return;
    co_await with_trust_kind(kind, [&]<class K>(K) -> common::Task<void> {
      auto rows = co_await K::list(directory_, sources.keys[source]);
      for (auto& row : rows) {
        auto hash = digest_of_hex(row.daskor_row_hash);
        if (!hash || !names.contains(*hash) || found.contains(*hash)) continue;
        if (digest_of_hex(K::row_hash(row)) != hash) continue;  // as the listing: never offered
        found.emplace(*hash, bytes_of(common::json::to_text(K::wrap(std::move(row)))));
      }
    });
    co_return;
  }
  if (source >= sources.cursors.size()) co_return;
  co_await with_bulk_kind(kind, [&]<class K>(K) -> common::Task<void> {
    auto page = co_await K::list(directory_, sources.cursors[source], page_limit_);
    if (!page) co_return;
    for (auto& row : *page) {
      auto wrapper = K::wrap(std::move(row));
      auto hash = canonical_hash(wrapper);
      if (!hash || !names.contains(*hash) || found.contains(*hash)) continue;
      found.emplace(*hash, bytes_of(common::json::to_text(wrapper)));
    }
  });
}

void DirectoryBridge::note_unoffered(EnvelopeKind kind, const Digest32& name) {
  {
    std::lock_guard lock(sources_mutex_);
    if (unoffered_.size() >= kUnofferedTold || !unoffered_.emplace(kind, name).second) return;
  }
  VLOG_WARN("wendril::replication::bridge", {{"kind", log_name(kind)}, {"record", common::hex_encode(name)}},
            "stored record not offered to peers: its content no longer gives its row hash (a database an earlier "
            "version kept on PostgreSQL rewrote its numbers); a key record is mended by putting it again "
            "(put_public_key), a record of another kind is not offered until it is stored anew from its original");
}

void DirectoryBridge::not_sendable(EnvelopeKind kind, std::span<const std::uint8_t> bytes, std::size_t frame_bytes,
                                   std::size_t limit) {
  auto name = is_trust_kind(kind) ? claimed_name(kind, bytes) : envelope_hash(kind, bytes);
  if (!name) return;
  {
    std::lock_guard lock(sources_mutex_);
    if (not_sendable_.size() >= kUnofferedTold || !not_sendable_.emplace(kind, *name).second) return;
    // The listing made before this is offered no more.
    listings_.erase(kind);
  }
  VLOG_WARN("wendril::replication::bridge",
            {{"kind", log_name(kind)},
             {"record", common::hex_encode(*name)},
             {"bytes", std::to_string(bytes.size())},
             {"frame_bytes", std::to_string(frame_bytes)}},
            "stored record not offered to peers: its delivery would take {} bytes, past the {} a frame may take on "
            "any transport",
            frame_bytes, limit);
}

common::Task<void> DirectoryBridge::read_by_id(EnvelopeKind kind, const Sources& sources,
                                               const std::set<Digest32>& names,
                                               std::map<Digest32, std::vector<std::uint8_t>>& found) {
  co_await with_trust_kind(kind, [&]<class K>(K) -> common::Task<void> {
    if constexpr (ReadById<K>) {
      for (const Digest32& name : names) {
        const auto place = sources.where.find(name);
        if (place == sources.where.end() || place->second.id == Sources::kNoId) continue;
        for (auto& row : co_await K::by_id(directory_, sources.ids[place->second.id])) {
          auto hash = digest_of_hex(row.daskor_row_hash);
          if (hash != name || digest_of_hex(K::row_hash(row)) != hash) continue;  // as the listing: never offered
          found.emplace(*hash, bytes_of(common::json::to_text(K::wrap(std::move(row)))));
        }
      }
    }
  });
}

common::Task<std::vector<std::vector<std::uint8_t>>> DirectoryBridge::envelopes(EnvelopeKind kind,
                                                                              std::vector<Digest32> wanted) {
  std::map<Digest32, std::vector<std::uint8_t>> found;
  // The names the cache lacks, by the source to read them again from.
  std::map<std::uint32_t, std::set<Digest32>> misses;
  std::shared_ptr<const Sources> sources;
  {
    std::lock_guard lock(sources_mutex_);
    if (auto it = sources_.find(kind); it != sources_.end()) sources = it->second;
  }
  for (const auto& hash : wanted) {
    if (found.contains(hash)) continue;
    if (auto bytes = cache_.find(kind, hash)) {
      found.emplace(hash, std::move(*bytes));
      continue;
    }
    if (!sources) continue;
    if (auto it = sources->where.find(hash); it != sources->where.end()) misses[it->second.source].insert(hash);
  }
  // Read records are not cached: the cache keeps what listings put there,
  // and a large request would only evict it. A source that lists many more
  // records than the request asks of it is read record by record where its
  // kind allows.
  constexpr std::size_t kListingWorth = 4;
  for (const auto& [source, names] : misses) {
    const std::size_t listed = source < sources->rows.size() ? sources->rows[source] : 0;
    const auto first = sources->where.find(*names.begin());
    const bool by_id = first != sources->where.end() && first->second.id != Sources::kNoId;
    if (by_id && names.size() * kListingWorth < listed)
      co_await read_by_id(kind, *sources, names, found);
    else
      co_await read_source(kind, *sources, source, names, found);
  }
  std::vector<std::vector<std::uint8_t>> out;
  for (const auto& hash : wanted) {
    auto it = found.find(hash);
    if (it == found.end()) continue;  // not held, or asked for twice
    out.push_back(std::move(it->second));
    found.erase(it);
  }
  co_return out;
}

namespace {

// A delivered record read: a trust kind's row, its row hash and the name
// that gives; a bulk kind's wrapper and the name its canonical form gives.
// None for bytes past the bound, which are not read, or that are no record
// of the kind.
template <class K>
struct ReadRecord {
  typename K::Row row;
  std::string hash;
  Digest32 name{};
};

template <class Wrapper>
std::optional<Wrapper> parse_delivered(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kDeliveredRecordMaxBytes) return std::nullopt;
  return parse_wrapper<Wrapper>(bytes);
}

template <class K>
std::optional<ReadRecord<K>> read_trust_record(std::span<const std::uint8_t> bytes) {
  auto wrapper = parse_delivered<typename K::Wrapper>(bytes);
  if (!wrapper) return std::nullopt;
  ReadRecord<K> read{K::unwrap(std::move(*wrapper))};
  read.hash = K::row_hash(read.row);
  auto name = digest_of_hex(read.hash);
  if (!name) return std::nullopt;
  read.name = *name;
  return read;
}

template <class K>
struct ReadWrapper {
  typename K::Wrapper wrapper;
  Digest32 name{};
};

template <class K>
std::optional<ReadWrapper<K>> read_bulk_record(std::span<const std::uint8_t> bytes) {
  auto wrapper = parse_delivered<typename K::Wrapper>(bytes);
  if (!wrapper) return std::nullopt;
  auto name = canonical_hash(*wrapper);
  if (!name) return std::nullopt;
  return ReadWrapper<K>{std::move(*wrapper), *name};
}

}  // namespace

std::optional<Digest32> DirectoryBridge::envelope_hash(EnvelopeKind kind, std::span<const std::uint8_t> bytes) {
  if (is_trust_kind(kind)) {
    return with_trust_kind(kind, [&]<class K>(K) -> std::optional<Digest32> {
      auto read = read_trust_record<K>(bytes);
      return read ? std::optional(read->name) : std::nullopt;
    });
  }
  return with_bulk_kind(kind, [&]<class K>(K) -> std::optional<Digest32> {
    auto read = read_bulk_record<K>(bytes);
    return read ? std::optional(read->name) : std::nullopt;
  });
}

RefusalStanding refusal_standing(const daskor::FederationError& error, bool identity_held) {
  using F = daskor::FederationError;
  using S = RefusalStanding;
  // Every case is named, so that a case added later is placed here too.
  return error.visit(common::Overloaded{
      // A key not held, or not in force, yet (the signer, a key the record
      // names): it may come.
      [](const F::InvalidArgument&) { return S::waiting; },
      // The directory's trust in the writer, the groups it may write for, a
      // role's holder: each may be granted later.
      [](const F::TrustBelowThreshold&) { return S::waiting; },
      [](const F::WriteScopeRefused&) { return S::waiting; },
      [](const F::OperationalAuthorityNotEstablished&) { return S::waiting; },
      // Dated ahead of this clock: in time it is not.
      [](const F::ClockSkew&) { return S::waiting; },
      [](const F::RateLimited&) { return S::for_now; },
      // The insert failed: another record under the record's identity (held
      // before the write) stays; anything else may have been the database's
      // moment.
      [&](const F::Backend&) { return identity_held ? S::for_good : S::for_now; },
      // The record's own texts, signature and values against rules that do
      // not change, or against what is held and stays held (another record
      // under its identity, a later revocation or revision).
      [](const F::ScrubSignatureInvalid&) { return S::for_good; },
      [](const F::Conflict&) { return S::for_good; },
      [](const F::RevocationRollback&) { return S::for_good; },
      [](const F::PartnerRecordRevisionRollback&) { return S::for_good; },
      [](const F::TextRefused&) { return S::for_good; },
      [](const F::AccordDimensionRequiresAccordHolder&) { return S::for_good; },
      [](const F::DimensionRejected&) { return S::for_good; },
      [](const F::ReservedPrefixEmitterMismatch&) { return S::for_good; },
      [](const F::EnvelopeSchemaViolation&) { return S::for_good; },
      [](const F::AttestationEvidenceRequired&) { return S::for_good; },
      [](const F::HardwareTypeNotAccepted&) { return S::for_good; },
      [](const F::AttestationEvidenceIncomplete&) { return S::for_good; },
      [](const F::AttestationEvidenceStale&) { return S::for_good; },
      [](const F::CohortScopeNotInClosedSet&) { return S::for_good; },
      [](const F::ObservedRegionNotInClosedSet&) { return S::for_good; },
      [](const F::DeviceClassNotInClosedSet&) { return S::for_good; },
      [](const F::ConsensusProtocolUnparseable&) { return S::for_good; },
      [](const F::PaymentProcessorIdentifier&) { return S::for_good; },
      [](const F::PartnerRecordSetNotSorted&) { return S::for_good; },
      // No write of a delivered record answers these; were one to, asking
      // again would not change it.
      [](const F::PeerNotFound&) { return S::for_good; },
      [](const F::HardRemoveWithActiveAttestations&) { return S::for_good; },
  });
}

namespace {

ApplyOutcome refused(std::string reason, std::string_view code, RefusalStanding standing) {
  ApplyOutcome outcome;
  outcome.reason = std::move(reason);
  outcome.code = code;
  outcome.standing = standing;
  return outcome;
}

template <class R>
ApplyOutcome outcome_of(const R& written, bool identity_held = false) {
  if (written) return ApplyOutcome{ApplyStatus::stored};
  return refused(written.error().message(), written.error().kind(),
                 refusal_standing(written.error(), identity_held));
}

common::Task<bool> holds_trust_grant(const Directory& directory, std::string key) {
  auto grant = co_await directory.lookup_trust(std::move(key));
  if (!grant || !*grant) co_return false;
  const auto& row = **grant;
  co_return !row.expires_at || common::utc_now() < *row.expires_at;
}

}  // namespace

std::optional<Digest32> DirectoryBridge::claimed_name(EnvelopeKind kind, std::span<const std::uint8_t> bytes) {
  if (!is_trust_kind(kind)) return std::nullopt;
  common::json::Reader reader(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  auto opens_object = [&] {
    auto next = reader.peek();
    return next && *next == common::json::Token::object && reader.begin_object();
  };
  std::string_view key;
  if (!opens_object()) return std::nullopt;
  if (auto member = reader.next_key(key); !member || !*member || !opens_object()) return std::nullopt;
  for (;;) {
    auto member = reader.next_key(key);
    if (!member || !*member) return std::nullopt;
    if (key == "daskor_row_hash") {
      auto text = reader.read_string();
      return text ? digest_of_hex(*text) : std::nullopt;
    }
    if (!reader.skip_value()) return std::nullopt;
  }
}

namespace {

// Names the outcome of bytes not read whole by the name they claim
// (DirectoryBridge::claimed_name), when the round asked for it. A claim
// costs only the claiming peer's delivery of that name.
void name_claimed(ApplyOutcome& outcome, EnvelopeKind kind, const Delivery& delivery) {
  auto name = DirectoryBridge::claimed_name(kind, delivery.bytes);
  if (!name || (delivery.wanted && !delivery.wanted->contains(*name))) return;
  outcome.name = *name;
  outcome.named = true;
}

// The identity under which the directory holds one record of a kind (its
// id), for the kinds whose write answers another record held under it as
// the insert's failure; null otherwise. A key record, attestation or
// revocation held under its id with other content is the write's Conflict.
const std::string* identity_of(const groups::Family& r) { return &r.family_key_id; }
const std::string* identity_of(const groups::Community& r) { return &r.community_key_id; }
template <class Row>
const std::string* identity_of(const Row&) {
  return nullptr;
}

// The keys a record names whose coming may let it in (its signer first):
// a record that waits is asked for again once the directory holds or
// trusts one of them.
std::vector<std::string> keys_named(const dir::KeyRecord& r) { return {r.scrub_key_id}; }
std::vector<std::string> keys_named(const dir::Attestation& r) {
  return {r.scrub_key_id, r.attesting_key_id, r.attested_key_id};
}
std::vector<std::string> keys_named(const dir::Revocation& r) {
  return {r.scrub_key_id, r.revoking_key_id, r.revoked_key_id};
}
std::vector<std::string> keys_named(const groups::IdentityOccurrence& r) {
  return {r.identity_key_id, r.occurrence_key_id};
}
std::vector<std::string> keys_named(const groups::Family& r) { return {r.family_key_id}; }
std::vector<std::string> keys_named(const groups::Community& r) { return {r.community_key_id}; }
std::vector<std::string> keys_named(const groups::IdentityOccurrenceRevocation& r) {
  return {r.identity_key_id, r.occurrence_key_id};
}
std::vector<std::string> keys_named(const groups::FamilyMembershipRevocation& r) {
  return {r.family_key_id, r.removed_identity_key_id};
}
std::vector<std::string> keys_named(const groups::CommunityMembershipRevocation& r) {
  return {r.community_key_id, r.removed_identity_key_id};
}
std::vector<std::string> keys_named(const groups::LocationProof& r) { return {r.subject_key_id}; }

// Each once, in order.
std::vector<std::string> distinct(std::vector<std::string> keys) {
  std::vector<std::string> out;
  for (auto& key : keys)
    if (!key.empty() && std::find(out.begin(), out.end(), key) == out.end()) out.push_back(std::move(key));
  return out;
}

}  // namespace

common::Task<ApplyOutcome> DirectoryBridge::apply_envelope(Delivery delivery) {
  const EnvelopeKind kind = delivery.kind;
  auto outcome = co_await admit(delivery);
  if (!outcome.named) {
    // Bytes that name no record are known by their own digest.
    outcome.name = crypto::sha256(delivery.bytes);
    outcome.named = true;
  }
  if (outcome.status == ApplyStatus::stored) {
    std::lock_guard lock(sources_mutex_);
    ++writes_[kind];
  }
  // Held now: whether or not a listing offers it, no round asks for it again.
  if (outcome.accepted()) held_.note(kind, outcome.name);
  co_return outcome;
}

template <class K>
common::Task<ApplyOutcome> DirectoryBridge::admit_trust_record(typename K::Row row, Digest32 name, std::string hash,
                                                               std::string sender) {
  auto with_name = [&](ApplyOutcome outcome) {
    outcome.name = name;
    outcome.named = true;
    return outcome;
  };
  // A key record, attestation or revocation that carries no signature of
  // its own is its sender's word alike; one that carries any has it
  // checked by the directory's write.
  if constexpr (std::is_base_of_v<dir::ScrubSignature, typename K::Row>)
    if (!row.carries_signature() && !co_await holds_trust_grant(directory_, sender)) {
      auto outcome = refused("sender holds no trust grant", kNoTrustGrantCode, RefusalStanding::waiting);
      outcome.awaited = {sender};
      co_return with_name(std::move(outcome));
    }
  // A record already stored with this content is held, whatever a second
  // write of it would answer; a group held under its identity with other
  // content makes the insert's failure one for good.
  auto present = co_await K::stored(directory_, row);
  if (std::any_of(present.begin(), present.end(), [&](const auto& r) { return K::row_hash(r) == hash; }))
    co_return with_name(ApplyOutcome{ApplyStatus::already_held});
  const std::string* identity = identity_of(row);
  const bool identity_held = identity && std::any_of(present.begin(), present.end(), [&](const auto& r) {
                               const std::string* held = identity_of(r);
                               return held && *held == *identity;
                             });
  auto named = distinct(keys_named(row));
  // A signed record whose envelope leaves a member out is its sender's word
  // for that member (what an earlier release, or a directory that signs the
  // empty envelope, gives): refused by the directory as a signature's
  // failure from a sender that is no trust anchor, it waits for the
  // sender's grant rather than being refused for good.
  bool senders_word = false;
  if constexpr (std::is_base_of_v<dir::ScrubSignature, typename K::Row>)
    senders_word = row.carries_signature() &&
                   dir::envelope_coverage(row).verdict == dir::EnvelopeCoverage::Verdict::leaves_out;
  auto written = co_await K::put(directory_.delivered_by(sender), std::move(row));
  auto outcome = outcome_of(written, identity_held);
  if (!written && senders_word && written.error().template is<daskor::FederationError::ScrubSignatureInvalid>()) {
    outcome.code = kAnchorsWordCode;
    outcome.standing = RefusalStanding::waiting;
    outcome.awaited = {std::move(sender)};
  } else if (outcome.standing == RefusalStanding::waiting) {
    outcome.awaited = std::move(named);
  }
  co_return with_name(std::move(outcome));
}

common::Task<ApplyOutcome> DirectoryBridge::admit(const Delivery& delivery) {
  const EnvelopeKind kind = delivery.kind;
  constexpr auto for_good = RefusalStanding::for_good;
  if (!is_trust_kind(kind) && !org_admission_)
    co_return refused("no admission inputs for this kind", kNoAdmissionInputsCode, for_good);
  // Bytes past any record's bound are not read: what they would cost to
  // build grows with their shape, and the directory would refuse them.
  if (delivery.bytes.size() > kDeliveredRecordMaxBytes) {
    auto outcome = refused(fmt::format("delivered record of {} bytes: a record's text may take {} bytes, {} with "
                                       "its wrapper",
                                       delivery.bytes.size(), daskor::rules::kRecordTextMaxBytes,
                                       kDeliveredRecordMaxBytes),
                           kRecordTooLargeCode, for_good);
    name_claimed(outcome, kind, delivery);
    co_return outcome;
  }
  if (is_trust_kind(kind)) {
    co_return co_await with_trust_kind(kind, [&]<class K>(K) -> common::Task<ApplyOutcome> {
      auto read = read_trust_record<K>(delivery.bytes);
      if (!read) {
        auto outcome = refused("not a record of this kind", kNotARecordCode, for_good);
        name_claimed(outcome, kind, delivery);
        co_return outcome;
      }
      if (delivery.wanted && !delivery.wanted->contains(read->name)) {
        auto outcome = refused("unwanted hash", kUnwantedCode, RefusalStanding::for_now);
        outcome.name = read->name;
        outcome.named = true;
        co_return outcome;
      }
      if (needs_trusted_sender(kind) && !co_await holds_trust_grant(directory_, delivery.sender_key_id)) {
        auto outcome = refused("sender holds no trust grant", kNoTrustGrantCode, RefusalStanding::waiting);
        outcome.awaited = {delivery.sender_key_id};
        outcome.name = read->name;
        outcome.named = true;
        co_return outcome;
      }
      co_return co_await admit_trust_record<K>(std::move(read->row), read->name, std::move(read->hash),
                                               delivery.sender_key_id);
    });
  }
  co_return co_await with_bulk_kind(kind, [&]<class K>(K) -> common::Task<ApplyOutcome> {
    auto read = read_bulk_record<K>(delivery.bytes);
    if (!read) co_return refused("not a record of this kind", kNotARecordCode, for_good);
    if (delivery.wanted && !delivery.wanted->contains(read->name)) {
      auto outcome = refused("unwanted hash", kUnwantedCode, RefusalStanding::for_now);
      outcome.name = read->name;
      outcome.named = true;
      co_return outcome;
    }
    auto outcome = outcome_of(co_await K::admit(directory_, std::move(read->wrapper), *org_admission_));
    outcome.name = read->name;
    outcome.named = true;
    co_return outcome;
  });
}

}  // namespace wendril::replication
