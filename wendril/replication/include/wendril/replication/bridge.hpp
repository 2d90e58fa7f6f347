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
// out, since every peer would refuse it.
//
// Serving: the cache holds the wire bytes of at most `cache_capacity`
// listed records, put there by listings while it has room (so a table
// larger than it keeps the same rows cached from one listing to the next);
// it only spares work. A wanted record the cache lacks is
// read again from the directory through the listing it came from (the key
// id, or the page cursor, the latest listing of its kind found it under),
// one directory listing per such source and request, so a table of any size
// is served in full while the cache stays bounded. The sources are kept per
// kind for the latest listing only: their size follows the table (a short
// source reference per listed record), never the rounds.
//
// Reuse: a listing younger than `listing_max_age` is answered again
// without reading the directory, unless this bridge stored a record of that
// kind since it was made. Writes that do not come through the bridge are
// seen once the listing ages out; a max age of zero lists afresh each time.
//
// Admission: every delivered record is checked before it is stored. Its
// bytes must parse as the kind's wrapper and hash to a name the round asked
// for; the kinds without a signature of their own (kinds.hpp), and a key
// record, attestation or revocation that carries none, are taken only from
// a sender holding a trust grant in force; the record then goes through the
// directory's own write for its kind, which runs every signature, quorum
// and freshness check: a key record, attestation or revocation is stored
// only when its signature verifies under a key this directory holds in
// force that may sign it for its kind (DirectoryService), a revocation only
// signed. A refusal of its signature or of its signer's right (the
// directory's ScrubSignatureInvalid) is for good, as one of its texts or
// its identity is; a signer this directory does not hold in force yet may
// come, and such a record is asked for again. A record already stored with the
// same content counts as held, not as a failure. Organization, membership
// and partner records need admission inputs (`OrgAdmissionProviders`); a
// bridge without them refuses those kinds. A refused record is never cached
// or listed: the cache fills only from listings of what the directory holds.
//
// Refusals: the bridge remembers the records it refused of each peer (by
// kind and name; bytes that name no record of the kind, by the SHA-256 of
// the bytes), at most kRefusedRecordsKeptPerPeer of each, the oldest
// forgotten first, so that each is told once (warned about at most once a
// second over all peers, RefusalWarnings, the rest at DEBUG), and one refused for
// good (its texts past the bounds this directory stores, or another record
// already held under its identity: nothing a later round changes) is not
// asked of that peer again. Past the bound a forgotten one is asked for,
// refused and remembered once more, told at DEBUG: a peer's memory that
// forgets is warned about once instead.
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
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/task.hpp"
#include "daskor/engine/directory_service.hpp"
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

struct ApplyOutcome {
  ApplyStatus status = ApplyStatus::refused;
  std::string reason;  // for refusals: "unwanted hash", "sender holds no trust grant", the directory's text...
  // A refusal no later round changes: the directory refused the record's
  // texts (past its bounds) or its signature (or its signer's right to sign
  // it), or holds another record under its identity.
  bool for_good = false;
  bool accepted() const { return status != ApplyStatus::refused; }
};

// How many refused records a bridge remembers of each peer (RefusedRecords):
// a 64-bit mark of a record's kind and name each, some 56 bytes with the
// containers' own (3.7 MB for a peer at the bound). The peers are those of
// the runtime's pairs: a frame of any other is refused before a round sees
// it.
inline constexpr std::size_t kRefusedRecordsKeptPerPeer = 65'536;

// The records refused, by the peer that delivered them, kind and name: of
// each peer at most `per_peer`, the oldest noted first out. A record is
// marked by 64 bits of its name (a SHA-256) and its kind: two names of one
// peer that share a mark (which that peer alone could aim at) cost only
// that peer's delivery of the other, which it could withhold anyway.
// Thread-safe.
class RefusedRecords {
 public:
  explicit RefusedRecords(std::size_t per_peer) : per_peer_(per_peer == 0 ? 1 : per_peer) {}
  // What noting a refusal found.
  enum class Noted : std::uint8_t {
    fresh,           // not remembered of that peer, which has forgotten none
    again,           // remembered: refused before
    filled,          // fresh, and to keep it the peer's memory forgot its oldest, for the first time
    maybe_forgotten,  // not remembered, and the peer's memory has forgotten some: it may be one of those
  };
  // Notes a refusal of (kind, name) delivered by `peer`. A name refused for
  // good once stays so while remembered.
  Noted note(const std::string& peer, EnvelopeKind kind, const Digest32& name, bool for_good);
  bool refused_for_good(const std::string& peer, EnvelopeKind kind, const Digest32& name) const;
  // Remembered of `peer`.
  std::size_t size(const std::string& peer) const;
  // Every refusal noted, remembered or not.
  std::uint64_t refusals() const;

 private:
  struct Memory {
    std::unordered_map<std::uint64_t, bool> for_good;
    std::deque<std::uint64_t> order;
    bool forgot = false;
  };
  static std::uint64_t mark(EnvelopeKind kind, const Digest32& name);
  const std::size_t per_peer_;
  mutable std::mutex mutex_;
  std::map<std::string, Memory, std::less<>> peers_;
  std::uint64_t refusals_ = 0;
};

// How often refused records are warned about: at most once an interval (a
// second) over every peer of one bridge, so that a peer delivering records
// by the thousand that all fail fills no log. A refusal not warned about is
// told at DEBUG, and the next warning counts how many were. Thread-safe.
class RefusalWarnings {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RefusalWarnings(Clock::duration interval = std::chrono::seconds(1)) : interval_(interval) {}
  // Whether a refusal at `now` is warned about: the number of refusals told
  // at DEBUG since the last warning when it is, none when it is told at
  // DEBUG (and counted for the next warning).
  std::optional<std::uint64_t> warn_at(Clock::time_point now);

 private:
  const Clock::duration interval_;
  std::mutex mutex_;
  std::optional<Clock::time_point> last_;
  std::uint64_t untold_ = 0;
};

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
                  std::chrono::milliseconds listing_max_age = std::chrono::milliseconds(0));

  // The local records of `kind`, in listing order, each once; never fails.
  common::Task<std::vector<EnvelopeRef>> local_refs(EnvelopeKind kind);
  // The bytes a listing cached for (kind, hash); none when never listed or evicted.
  std::optional<std::vector<std::uint8_t>> cached_envelope(EnvelopeKind kind, const Digest32& hash) const;
  // The bytes of the wanted records this directory holds, in the order
  // asked, from the cache or else read again from the directory; a name the
  // latest listing of `kind` did not offer, or that is no longer stored, is
  // left out. Never fails.
  common::Task<std::vector<std::vector<std::uint8_t>>> envelopes(EnvelopeKind kind, std::vector<Digest32> wanted);
  common::Task<ApplyOutcome> apply_envelope(Delivery delivery);
  // The records refused so far (see Refusals above): the coordinator notes
  // each refusal there and asks for no record refused for good.
  RefusedRecords& refused_records() { return refused_; }
  const RefusedRecords& refused_records() const { return refused_; }
  // Which of them are warned about (at most one a second).
  RefusalWarnings& refusal_warnings() { return warnings_; }

  // The name a delivered record's bytes give; none when they do not parse
  // as the kind's wrapper.
  static std::optional<Digest32> envelope_hash(EnvelopeKind kind, std::span<const std::uint8_t> bytes);

  const Directory& directory() const { return directory_; }

 private:
  // Where the latest listing of a kind found each record: an index into
  // `keys` (trust kinds) or `cursors` (bulk kinds).
  struct Sources {
    std::vector<std::string> keys;
    std::vector<Directory::Since> cursors;
    std::map<Digest32, std::uint32_t> where;
  };
  // The latest listing of a kind, and the count of this bridge's stores of
  // that kind it saw.
  struct Listing {
    std::vector<EnvelopeRef> refs;
    std::chrono::steady_clock::time_point made;
    std::uint64_t writes = 0;
  };
  common::Task<std::vector<EnvelopeRef>> list_directory(EnvelopeKind kind);
  common::Task<ApplyOutcome> admit(Delivery delivery);
  // Reads the records `names` again from source `source` of `sources`;
  // their bytes go to `found`.
  common::Task<void> read_source(EnvelopeKind kind, const Sources& sources, std::uint32_t source,
                                 const std::set<Digest32>& names, std::map<Digest32, std::vector<std::uint8_t>>& found);

  Directory directory_;
  KeyIdSource key_ids_;
  EnvelopeCache cache_;
  RefusedRecords refused_{kRefusedRecordsKeptPerPeer};
  RefusalWarnings warnings_;
  mutable std::mutex sources_mutex_;  // guards the three maps below
  std::map<EnvelopeKind, std::shared_ptr<const Sources>> sources_;
  std::map<EnvelopeKind, Listing> listings_;
  std::map<EnvelopeKind, std::uint64_t> writes_;
  std::uint32_t page_limit_;
  std::optional<OrgAdmissionProviders> org_admission_;
  std::chrono::milliseconds listing_max_age_;
};

}  // namespace wendril::replication
