#pragma once
// DirectoryBridge: the only place where replication touches the federation
// directory. It turns directory rows into what a round exchanges and back:
//
//   auto refs = co_await bridge.local_refs(EnvelopeKind::attestation);  // fills the cache
//   auto bytes = co_await bridge.envelopes(EnvelopeKind::attestation, {refs[0].envelope_hash});
//   auto outcome = co_await bridge.apply_envelope(delivery);            // checked, then stored
//
// Naming: a record of the ten trust kinds is named by the row hash the
// directory keeps with it (daskor_row_hash, 64 hex digits); an organization,
// membership or partner record by the SHA-256 of its wrapper's canonical
// JSON (RFC 8785), since both ends must derive the same name from the same
// text. `seq` is the record's ordering time in milliseconds since 1970 (0
// before), informational only.
//
// Listing: the trust kinds are listed per key id of the key-id source (one
// directory listing per key: each page is one key's rows); the bulk kinds
// page through the directory `page_limit` rows at a time, resuming after
// the last asserted_at seen, so no listing ever asks for a whole table.
// A listing that fails counts as empty (the round then simply offers less);
// a trust-kind row whose content does not hash to its stored name is left
// out, since every peer would refuse it, and logged once at WARN with what
// mends it.
//
// Serving: the cache holds the wire bytes of at most `cache_capacity`
// listed records, put there by listings while it has room (so a table
// larger than it keeps the same rows cached from one listing to the next);
// it only spares work. A wanted record the cache lacks is
// read again from the directory through the listing it came from (the key
// id, or the page cursor, the latest listing of its kind found it under),
// one directory listing per such source and request, so a table of any size
// is served in full while the cache stays bounded; an attestation is read by
// its own id instead where its key's listing holds more than four times the
// request's records of it, so that serving a key of many records costs each
// request what it asks (a round serving a key's N records reads each once,
// not the whole key per request) and holds no more of it at once than four
// times the request's records. The sources are kept per kind for the latest
// listing only: their size follows the table (a short source reference per
// listed record, and an attestation's id), never the rounds.
//
// Reuse: a listing is answered again without reading the directory for
// `listing_reuse_per_record` a record it listed (a millisecond by default),
// `listing_max_age` at most, unless this bridge stored a record of that kind
// since it was made or the directory's stamp of the replicated rows moved
// (DirectoryService::replicated_rows_stamp: any write of them in this
// process, and on SQLite any other connection's commit). So listing a kind
// again costs about the same share of time whatever its size (a record
// takes some tens of microseconds to list, docs/features.md), a write made
// through this process's engine (the operator's) is offered by the next
// listing, and one the stamp does not see (another engine's on PostgreSQL,
// or while no stamp may be had) once the listing ages out: within a second
// for a kind of a thousand records, within `listing_max_age` for any. A max
// age of zero lists afresh each time.
//
// Admission: every delivered record is checked before it is stored. Bytes
// past the bound a record's text may take (kDeliveredRecordMaxBytes) are
// refused for good before they are read, under the name they claim (their
// record's daskor_row_hash, found by a scan that builds nothing); any other
// must parse as the kind's wrapper, which costs at most kReadBytesPerByte
// bytes of heap a byte at the read's peak, and hash to a name the round
// asked for; the kinds without a signature of their own (kinds.hpp), and a
// key record, attestation or revocation that carries none, are taken only
// from a sender holding a trust grant in force; the record then goes
// through the directory's own write for its kind, which runs every
// signature, quorum and freshness check: a key record, attestation or
// revocation is stored only when its signature verifies under a key this
// directory holds in force that may sign it for its kind
// (DirectoryService), a revocation only signed. A record already stored
// with the same content counts as held, not as a failure; a record admitted
// or found held is asked of no peer again (HeldRecords), whether or not a
// listing offers it. Organization,
// membership and partner records need admission inputs
// (`OrgAdmissionProviders`); a bridge without them refuses those kinds. A
// refused record is never cached or listed: the cache fills only from
// listings of what the directory holds.
//
// How a refusal stands (RefusalStanding, by the directory's error kind,
// refusal_standing): for good when nothing a later round changes (a
// signature that does not verify or a signer that may not sign, another
// record held under its identity, a revocation older than one held, a text
// past the directory's bounds, a value outside its closed sets, bytes that
// are no record of the kind); waiting when it waits for a key this
// directory does not hold, or hold in force, yet (the directory's
// InvalidArgument; the sender's trust grant, for a record taken only from a
// trusted sender, and for a signed key record, attestation or revocation
// whose envelope leaves a member out, which the directory refuses as a
// signature's failure from a sender that is no trust anchor,
// kAnchorsWordCode): it is asked for again once the directory comes to hold
// or trust one of the keys the record names (DirectoryService::
// on_key_learned), or an hour after its refusal; for now when the
// directory could not judge it (its database failed, a rate limit): asked
// for again the next round.
//
// Refusals: the bridge remembers the records it refused of each peer (by
// kind and name; bytes that name no record of the kind, by the SHA-256 of
// the bytes), at most kRefusedRecordsKeptPerPeer of each, the oldest
// forgotten first (RefusedRecords), so that each is told once (warned about
// at most once a second over all peers, RefusalWarnings, the rest at DEBUG,
// and every refusal counted in its peer's summary), and a round asks a peer
// for none refused for good nor any that waits. Past the bound a record
// that goes keeps its standing in a filter of the peer's own for an hour
// at least (two at most), so that none refused for good is asked of that
// peer more than once an hour however many it offers; a record the filter
// takes for a refused one is asked for once its generations end.
//
// Ownership: shared by every pair of one replication runtime; it holds the
// directory. Thread-safety: every member may be called from any task at
// once; the cache is behind its own mutex, never held across a directory call.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/task.hpp"
#include "daskor/engine/directory_service.hpp"
#include "daskor/rules/record_texts.hpp"
#include "wendril/model/replication.hpp"

namespace wendril::replication {

using model::Digest32;
using model::EnvelopeKind;
using model::EnvelopeRef;

// The key ids whose records the trust kinds list; called once per listing.
using KeyIdSource = std::function<std::vector<std::string>()>;

// The inputs of organization, membership and partner-record admission.
struct OrgAdmissionProviders {
  std::function<std::vector<verification::ThresholdMember>()> key_directory;
  std::function<std::vector<std::string>()> root_stewards;
  std::function<std::vector<verification::ThresholdMember>()> steward_roster;
};

// One delivered record, with what the round knows about it.
struct Delivery {
  EnvelopeKind kind = EnvelopeKind::key;
  std::vector<std::uint8_t> bytes;
  std::string sender_key_id;             // authenticated by the transport
  const std::set<Digest32>* wanted = nullptr;  // names the round asked for; null: any
};

enum class ApplyStatus : std::uint8_t {
  stored,        // the directory admitted it now
  already_held,  // the same content was stored before
  refused,       // see `reason`
};

// What a refusal says of the record's next delivery by the same peer.
enum class RefusalStanding : std::uint8_t {
  for_good,  // no later round changes it: not asked of that peer again
  waiting,   // it waits for a key (its signer, a key it names, the sender's trust grant) held in force here
  for_now,   // not judged now (the directory's database failed, a rate limit): asked for again next round
};
std::string_view standing_name(RefusalStanding standing);  // "for_good", "waiting", "for_now"

// The bridge's own refusals' codes, beside the directory's error kinds.
inline constexpr std::string_view kRecordTooLargeCode = "record_too_large";
inline constexpr std::string_view kNotARecordCode = "not_a_record_of_the_kind";
inline constexpr std::string_view kUnwantedCode = "unwanted_record";
inline constexpr std::string_view kNoTrustGrantCode = "no_trust_grant";
inline constexpr std::string_view kNoAdmissionInputsCode = "no_admission_inputs";
// A signed record whose envelope leaves a member out, refused by the
// directory as the word of a sender that is no trust anchor: it waits for
// the sender's grant.
inline constexpr std::string_view kAnchorsWordCode = "taken only from a trust anchor: waiting for a grant";

struct ApplyOutcome {
  ApplyStatus status = ApplyStatus::refused;
  std::string reason;  // for refusals: "unwanted hash", "sender holds no trust grant", the directory's text...
  // For refusals: the directory's error kind ("federation_signature_invalid"),
  // or one of the bridge's codes above.
  std::string_view code;
  RefusalStanding standing = RefusalStanding::for_now;
  // A record that waits: the key ids it names, any of which the directory
  // coming to hold or trust asks for it again.
  std::vector<std::string> awaited;
  // The record's name by its bytes; for bytes not read whole the name they
  // claim, when the round asked for it; else the SHA-256 of the bytes
  // (apply_envelope always names its outcome; `named` says it did).
  Digest32 name{};
  bool named = false;
  bool accepted() const { return status != ApplyStatus::refused; }
  bool for_good() const { return !accepted() && standing == RefusalStanding::for_good; }
};

// How a refusal of the directory's write stands (see How a refusal stands
// above): `identity_held` when the directory holds, as read before the
// write, another record under the record's identity (its id), which makes a
// failure of the write's insert (Backend) a conflict, for good.
RefusalStanding refusal_standing(const daskor::FederationError& error, bool identity_held);

// The most bytes a delivered record is read from: the text a record's row
// may take (1,048,576 bytes of compact JSON) and its wrapper's name and
// brackets. Bytes past it are refused for good unread.
inline constexpr std::size_t kDeliveredRecordMaxBytes = daskor::rules::kRecordTextMaxBytes + 64;
// The most heap reading a delivered record takes at its peak, a byte of it,
// whatever its shape: a JSON value costs 40 bytes of heap for as little as
// two of text, and the parser gathers an array's values in room that grows
// by doubling before it moves them into their own, so an array of zeros
// just past a step costs 60 bytes a byte (tests/test_replication_memory.cpp);
// naming the record then holds a copy of its value beside it (40 a byte).
// At most 64 MiB for a record at the bound, one record at a time for each
// pair.
inline constexpr std::size_t kReadBytesPerByte = 64;

// How many refused records a bridge remembers of each peer (RefusedRecords):
// a 64-bit mark of a record's kind and name, when its judgment began, how it
// stands and the keys it waits for, some 64 bytes each with the containers'
// own (4 MiB for a peer at the bound), and, once the bound makes it forget
// one refused for good or waiting, a filter of kForgottenFilterBits bits
// (256 KiB) a generation for each, two generations at most, a generation
// kForgottenGenerationSpan. The peers are those of the runtime's pairs: a
// frame of any other is refused before a round sees it.
inline constexpr std::size_t kRefusedRecordsKeptPerPeer = 65'536;
inline constexpr std::size_t kForgottenFilterBits = std::size_t{1} << 21;
inline constexpr std::chrono::steady_clock::duration kForgottenGenerationSpan = std::chrono::hours(1);
// How long a record that waits is passed over without the directory coming
// to hold or trust a key it names.
inline constexpr std::chrono::steady_clock::duration kWaitingRetry = std::chrono::hours(1);
// Keys a record that waits is asked for again by, at most; the keys learned
// in the last minute that are kept, over all peers, so that a record judged
// while its key came waits for nothing (past them, every record that waits
// is asked for again); and the keys a peer's forgotten records that wait
// name that are kept (past them, any key learned asks for all of those
// again).
inline constexpr std::size_t kKeysAwaitedPerRecord = 3;
inline constexpr std::size_t kLearnedKeysKept = 4'096;
inline constexpr std::chrono::seconds kLearnedKeysKeptFor{60};
inline constexpr std::size_t kForgottenAwaitedKeysKept = 16'384;

// The records refused, by the peer that delivered them, kind and name, with
// how each stands: of each peer at most `per_peer`, the oldest noted first
// out. A record is marked by 64 bits of its name (a SHA-256) and its kind:
// two names of one peer that share a mark (which that peer alone could aim
// at) cost only that peer's delivery of the other, which it could withhold
// anyway. A round asks the peer for none passes_over answers true for: one
// refused for good; one that waits, until a key it names is learned from
// the start of its judgment on (key_learned: the directory came to hold or
// trust it; the entries are looked at for the keys learned at most once a
// second) or `waiting_retry` after its refusal; one refused for now is
// asked for again at once.
//
// Past the bound: a mark refused for good that goes out is put in the
// peer's filter of forgotten refusals, and one that waits (and has not been
// asked for again) in its filter of forgotten records that wait, whose keys
// the memory keeps (kForgottenAwaitedKeysKept; past them it counts every key
// as one they wait for). Each filter is a Bloom filter of `filter_bits` bits
// (four per mark) in generations: a mark goes into the current one, placed
// under that generation's own random seed; `generation_span` after its
// first mark the current generation becomes the previous one, and the
// previous one is dropped, so a mark is known for one span at least and two
// at most, whatever the number of marks. So a record refused for good is
// asked of that peer again at most once a span (by default an hour) however
// many records it offers; the cost of more is the odds that the filter takes
// a record the peer never delivered for one refused, which grow with the
// marks of a span (about 1 in 1.1 million at 16,384; 1 in 230,000 at 24,464,
// a peer of 90,000 refused; 1 in 1,100 at 100,000; 1 in 7 at 500,000; one in
// two at a million): such a record waits until the generations that took it
// are dropped (by default two hours at most), the next placing it anew, so
// none is passed over for good. A key learned that a forgotten record may
// wait for empties that filter: its records are asked for again once.
// Memory: of each peer at most `per_peer` entries, two filters of two
// generations of `filter_bits` bits and kForgottenAwaitedKeysKept key marks;
// of all peers kLearnedKeysKept key marks. Thread-safe.
class RefusedRecords {
 public:
  struct Limits {
    std::size_t per_peer = kRefusedRecordsKeptPerPeer;
    std::size_t filter_bits = kForgottenFilterBits;  // rounded up to a power of two, 64 at least
    std::chrono::steady_clock::duration generation_span = kForgottenGenerationSpan;
    std::chrono::steady_clock::duration waiting_retry = kWaitingRetry;
  };
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // A generation's seed; by default drawn at random, so that no peer can
  // aim at the filter's bits.
  using Seeds = std::function<std::uint64_t()>;
  explicit RefusedRecords(std::size_t per_peer);
  explicit RefusedRecords(Limits limits, Clock clock = {}, Seeds seeds = {});
  // What noting a refusal found.
  enum class Noted : std::uint8_t {
    fresh,           // not remembered of that peer, which has forgotten none
    again,           // remembered, or known to its filters: refused before
    filled,          // fresh, and to keep it the peer's memory forgot its oldest, for the first time
    maybe_forgotten,  // not remembered, and the peer's memory has forgotten some: it may be one of those
  };
  // Notes a refusal of (kind, name) delivered by `peer`, as it stands; a
  // record that waits is asked for again once a key of `awaited` is learned
  // (at most kKeysAwaitedPerRecord of them count) from `judged_since` on,
  // when the directory began to judge it (by default now). A name refused
  // for good once stays so while remembered.
  Noted note(const std::string& peer, EnvelopeKind kind, const Digest32& name, RefusalStanding standing,
             std::span<const std::string> awaited = {},
             std::optional<std::chrono::steady_clock::time_point> judged_since = std::nullopt);
  // Whether a round passes over (kind, name) of `peer`: refused for good,
  // or waiting (above).
  bool passes_over(const std::string& peer, EnvelopeKind kind, const Digest32& name) const;
  // The same, with the time until which it is passed over whatever comes
  // but the keys learned (time_point::max() for a record refused for good
  // and remembered); none when it is not.
  std::optional<std::chrono::steady_clock::time_point> passed_over_until(const std::string& peer, EnvelopeKind kind,
                                                                        const Digest32& name) const;
  // Counts the times a record of `peer` passed over may have become one to
  // ask for again by a key learned, so that what remembers that records were
  // passed over looks again once it changes; none while a key learned is
  // still to be looked at (then any of them may).
  std::optional<std::uint64_t> changes(const std::string& peer) const;
  // The directory came to hold or trust `key_id`: what waits for it is
  // asked for again; daskor::engine::kAnyKeyLearned (a trust gate
  // installed): whatever waits is.
  void key_learned(std::string_view key_id);
  // Remembered of `peer`.
  std::size_t size(const std::string& peer) const;
  // Every refusal noted, remembered or not; those of each standing.
  std::uint64_t refusals() const;
  std::uint64_t refusals(RefusalStanding standing) const;

 private:
  // One Bloom filter in its two generations.
  struct Generation {
    std::vector<std::uint64_t> words;  // none until its first mark
    std::uint64_t seed = 0;
    std::size_t marks = 0;
    std::chrono::steady_clock::time_point began;  // at its first mark
  };
  struct Filter {
    Generation current, previous;
  };
  struct Entry {
    std::int64_t noted_at = 0;  // milliseconds from the memory's epoch: when its judgment began
    std::array<std::uint32_t, kKeysAwaitedPerRecord> awaited{};  // key marks, 0 for none
    RefusalStanding standing = RefusalStanding::for_now;
    bool asked_again = false;  // waiting: a key it names was learned
  };
  struct Memory {
    std::unordered_map<std::uint64_t, Entry> entries;
    std::deque<std::uint64_t> order;
    bool forgot = false;
    Filter refused_for_good;  // forgotten refusals for good
    Filter waiting;           // forgotten records that wait
    // The keys the forgotten records that wait name; `every_key`: more than
    // kForgottenAwaitedKeysKept, so any key learned may be one.
    std::unordered_set<std::uint32_t> forgotten_awaited;
    bool forgotten_await_every_key = false;
    // A key was learned since the entries were last looked at, which they
    // are at most once a second.
    bool learned_pending = false;
    std::uint64_t changes = 0;  // see RefusedRecords::changes
    std::optional<std::int64_t> applied_at;
  };
  using TimePoint = std::chrono::steady_clock::time_point;
  static std::uint64_t mark(EnvelopeKind kind, const Digest32& name);
  static std::uint32_t key_mark(std::string_view key_id);
  std::int64_t millis_at(TimePoint now) const;
  // The generation's four bits of a mark.
  std::array<std::size_t, 4> filter_bits(const Generation& generation, std::uint64_t mark) const;
  // Brings the filter to `now`: a current generation past its span becomes
  // the previous one, and one past two spans is dropped.
  void age(Filter& filter, TimePoint now) const;
  // When the generation that holds the mark is dropped; none when neither holds it.
  std::optional<TimePoint> in_filter_until(Filter& filter, std::uint64_t mark, TimePoint now) const;
  bool in_filter(Filter& filter, std::uint64_t mark, TimePoint now) const {
    return in_filter_until(filter, mark, now).has_value();
  }
  void put_in_filter(Filter& filter, std::uint64_t mark, TimePoint now) const;
  void empty_generation(Generation& generation) const;
  // Whether a key `entry` names was learned once its judgment began.
  bool learned_since_noted(const Entry& entry) const;
  // Marks what waits for a key learned since last looked as asked again.
  void apply_learned(Memory& memory, TimePoint now) const;
  std::optional<TimePoint> passed_over(Memory& memory, std::uint64_t mark, TimePoint now) const;
  void forget(Memory& memory, std::uint64_t mark, const Entry& entry, TimePoint now);
  const Limits limits_;
  const Clock clock_;
  const Seeds seeds_;
  const TimePoint epoch_;
  mutable std::mutex mutex_;
  // Mutable: reading ages the filters and applies the keys learned.
  mutable std::map<std::string, Memory, std::less<>> peers_;
  std::uint64_t refusals_ = 0;
  std::array<std::uint64_t, 3> by_standing_{};
  // Keys learned lately (kLearnedKeysKeptFor), with when; `learned_many_at`:
  // when more than kLearnedKeysKept came at once, so that any may have.
  std::unordered_map<std::uint32_t, std::int64_t> learned_;
  std::optional<std::int64_t> learned_many_at_;
};

// The records a round brought that this directory holds (stored, or found
// held) and its listing may not offer (a record under a key the listing's
// key-id source does not name): a round asks no peer for one of them again.
// A record is marked by 64 bits of its name and its kind; a listing that
// offers it takes it out (the listing then knows it held). At most
// `capacity`, the oldest noted first out: one forgotten that a peer offers
// is asked for once more, found held and noted again. Some 48 bytes a
// record with the containers' own (12 MiB at kHeldRecordsKept).
// Thread-safe.
inline constexpr std::size_t kHeldRecordsKept = 262'144;
class HeldRecords {
 public:
  explicit HeldRecords(std::size_t capacity = kHeldRecordsKept) : capacity_(capacity == 0 ? 1 : capacity) {}
  void note(EnvelopeKind kind, const Digest32& name);
  bool contains(EnvelopeKind kind, const Digest32& name) const;
  // The listing of `kind` offers these: they need no mark of their own.
  void listed(EnvelopeKind kind, const std::vector<EnvelopeRef>& refs);
  std::size_t size() const;

 private:
  static std::uint64_t mark(EnvelopeKind kind, const Digest32& name);
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::unordered_set<std::uint64_t> marks_;
  std::deque<std::uint64_t> order_;  // may name marks taken out since; compacted as it outgrows them
};

// How refused records are told: each at WARN at most once an interval (a
// second) over every peer of one bridge, so that a peer delivering records
// by the thousand that all fail fills no log (a refusal not warned about is
// told at DEBUG, and the next warning counts how many were); and every
// refusal counted in its peer's summary (how many, of each standing, kind
// and reason), which the replication runtime logs once an interval
// (ReplicationSettings::refusal_summary_interval) and at its stop.
// Memory: a summary per peer of the runtime's pairs, its counts per kind
// and reason code. Thread-safe.
class RefusalWarnings {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RefusalWarnings(Clock::duration interval = std::chrono::seconds(1)) : interval_(interval) {}
  // Whether a refusal at `now` is warned about: the number of refusals told
  // at DEBUG since the last warning when it is, none when it is told at
  // DEBUG (and counted for the next warning).
  std::optional<std::uint64_t> warn_at(Clock::time_point now);

  // A peer's refusals since its last summary.
  struct Summary {
    std::string peer;
    std::uint64_t refused = 0;
    std::array<std::uint64_t, 3> by_standing{};  // RefusalStanding's order
    std::map<std::string, std::uint64_t> kinds;    // log names
    std::map<std::string, std::uint64_t> reasons;  // codes (ApplyOutcome::code)
  };
  void count(const std::string& peer, EnvelopeKind kind, RefusalStanding standing, std::string_view code);
  // Every peer's summary since the last call, each with a refusal at least.
  std::vector<Summary> take_summaries();

 private:
  const Clock::duration interval_;
  std::mutex mutex_;
  std::optional<Clock::time_point> last_;
  std::uint64_t untold_ = 0;
  std::map<std::string, Summary, std::less<>> summaries_;
};

// How long a listing is answered again, a record it listed (see Reuse).
inline constexpr std::chrono::microseconds kListingReusePerRecord{1'000};

// Wire bytes of listed records, oldest first out, at most `capacity`.
class EnvelopeCache {
 public:
  explicit EnvelopeCache(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  // Keeps the first bytes of a key; evicts the oldest when full.
  void insert(EnvelopeKind kind, const Digest32& hash, std::vector<std::uint8_t> bytes);
  std::optional<std::vector<std::uint8_t>> find(EnvelopeKind kind, const Digest32& hash) const;
  bool contains(EnvelopeKind kind, const Digest32& hash) const;
  std::size_t size() const;
  bool full() const;

 private:
  using Key = std::pair<EnvelopeKind, Digest32>;
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<Key> order_;
  std::map<Key, std::vector<std::uint8_t>> entries_;
};

class DirectoryBridge {
 public:
  // The engine's directory service: a copy shares its rows and rules.
  using Directory = daskor::engine::DirectoryService;

  DirectoryBridge(Directory directory, KeyIdSource key_ids, std::size_t cache_capacity, std::uint32_t page_limit,
                  std::optional<OrgAdmissionProviders> org_admission = std::nullopt,
                  std::chrono::milliseconds listing_max_age = std::chrono::milliseconds(0),
                  RefusedRecords::Limits refused_limits = {},
                  std::chrono::microseconds listing_reuse_per_record = kListingReusePerRecord);

  // The local records of `kind`, in listing order, each once; never fails.
  common::Task<std::vector<EnvelopeRef>> local_refs(EnvelopeKind kind);
  // The bytes a listing cached for (kind, hash); none when never listed or evicted.
  std::optional<std::vector<std::uint8_t>> cached_envelope(EnvelopeKind kind, const Digest32& hash) const;
  // The bytes of the wanted records this directory holds, in the order
  // asked, from the cache or else read again from the directory; a name the
  // latest listing of `kind` did not offer, or that is no longer stored, is
  // left out. Never fails.
  common::Task<std::vector<std::vector<std::uint8_t>>> envelopes(EnvelopeKind kind, std::vector<Digest32> wanted);
  // Reads the delivered record (its name in the outcome) and admits it, or
  // says why not and how that stands.
  common::Task<ApplyOutcome> apply_envelope(Delivery delivery);
  // The records refused so far (see Refusals above): the coordinator notes
  // each refusal there and asks for none it passes over. The directory's
  // keys learned reach it for as long as the bridge lives.
  RefusedRecords& refused_records() { return *refused_; }
  const RefusedRecords& refused_records() const { return *refused_; }
  // A listed record of `bytes` whose deliver frame (`frame_bytes`) is past
  // what any transport carries (`limit`): the listings leave it out from now
  // on, and it is told once at WARN (as note_unoffered).
  void not_sendable(EnvelopeKind kind, std::span<const std::uint8_t> bytes, std::size_t frame_bytes,
                    std::size_t limit);
  // The records rounds brought that the listing may not offer (HeldRecords):
  // apply_envelope notes each it admits or finds held.
  HeldRecords& held_records() { return held_; }
  const HeldRecords& held_records() const { return held_; }
  // How they are told (at most one a second at WARN; every one in its
  // peer's summary).
  RefusalWarnings& refusal_warnings() { return warnings_; }

  // The name a delivered record's bytes give, read as a delivery is read
  // (kReadBytesPerByte); none when they do not parse as the kind's wrapper
  // or are past kDeliveredRecordMaxBytes, which are not read.
  static std::optional<Digest32> envelope_hash(EnvelopeKind kind, std::span<const std::uint8_t> bytes);
  // The name a trust kind's bytes claim without being read: their record's
  // daskor_row_hash, found by a scan that builds nothing; none for another
  // shape or kind.
  static std::optional<Digest32> claimed_name(EnvelopeKind kind, std::span<const std::uint8_t> bytes);

  const Directory& directory() const { return directory_; }

 private:
  // Where the latest listing of a kind found each record: an index into
  // `keys` (trust kinds) or `cursors` (bulk kinds).
  struct Sources {
    static constexpr std::uint32_t kNoId = 0xFFFFFFFFu;
    struct Place {
      std::uint32_t source = 0;
      std::uint32_t id = kNoId;  // into `ids`: the row's own id, for a kind read by it
    };
    std::vector<std::string> keys;
    std::vector<Directory::Since> cursors;
    std::vector<std::uint32_t> rows;  // records listed under each source
    std::vector<std::string> ids;
    std::map<Digest32, Place> where;
  };
  // The latest listing of a kind, the count of this bridge's stores of
  // that kind it saw, and the directory's stamp of its rows then.
  struct Listing {
    std::vector<EnvelopeRef> refs;
    std::chrono::steady_clock::time_point made;
    std::chrono::steady_clock::duration reused_for{};
    std::uint64_t writes = 0;
    std::optional<Directory::RowsStamp> stamp;  // none: only its age and the count end it
  };
  common::Task<std::vector<EnvelopeRef>> list_directory(EnvelopeKind kind);
  common::Task<ApplyOutcome> admit(const Delivery& delivery);
  // The outcome of a trust kind's record parsed as `row`, its row hash
  // `hash` naming it `name`.
  template <class K>
  common::Task<ApplyOutcome> admit_trust_record(typename K::Row row, Digest32 name, std::string hash,
                                                std::string sender);
  // Reads the records `names` again from source `source` of `sources`;
  // their bytes go to `found`.
  common::Task<void> read_source(EnvelopeKind kind, const Sources& sources, std::uint32_t source,
                                 const std::set<Digest32>& names, std::map<Digest32, std::vector<std::uint8_t>>& found);
  // Tells once, at WARN, of a stored record the listing leaves out because
  // its content no longer gives its name; at most kUnofferedTold records.
  void note_unoffered(EnvelopeKind kind, const Digest32& name);
  static constexpr std::size_t kUnofferedTold = 65'536;
  // Reads the records `names` of a kind read by id (Sources::Place::id) one
  // by one; their bytes go to `found`.
  common::Task<void> read_by_id(EnvelopeKind kind, const Sources& sources, const std::set<Digest32>& names,
                                std::map<Digest32, std::vector<std::uint8_t>>& found);

  Directory directory_;
  KeyIdSource key_ids_;
  EnvelopeCache cache_;
  std::shared_ptr<RefusedRecords> refused_;
  std::shared_ptr<void> keys_learned_;  // the directory's keys learned, told to refused_
  RefusalWarnings warnings_;
  HeldRecords held_;
  mutable std::mutex sources_mutex_;  // guards the four containers below
  std::map<EnvelopeKind, std::shared_ptr<const Sources>> sources_;
  std::map<EnvelopeKind, Listing> listings_;
  std::map<EnvelopeKind, std::uint64_t> writes_;
  std::set<std::pair<EnvelopeKind, Digest32>> unoffered_;  // told of already
  std::set<std::pair<EnvelopeKind, Digest32>> not_sendable_;  // left out of the listings, at most kUnofferedTold
  std::uint32_t page_limit_;
  std::optional<OrgAdmissionProviders> org_admission_;
  std::chrono::milliseconds listing_max_age_;
  std::chrono::microseconds listing_reuse_per_record_;
};

}  // namespace wendril::replication
