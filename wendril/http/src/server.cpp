#include "wendril/http/server.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <charconv>
#include <atomic>
#include <chrono>
#include <mutex>
#include <unordered_map>

#include "beast_support.hpp"
#include "common/display_text.hpp"
#include "common/encoding.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "common/wakeup.hpp"
#include "deadline.hpp"
#include "lines_by_peer.hpp"
#include "request_reader.hpp"
#include "tls_context.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace wendril::http {

using namespace beast_support;

namespace {

constexpr std::string_view kLog = "wendril::transport::http";
// What a connection buffers ahead of the parser (a head is at most 16 KiB;
// body bytes move on into the body as they arrive).
constexpr std::size_t kReadBufferLimit = 256 * 1024;

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
    if (x != y) return false;
  }
  return true;
}

// How far a connection has got, which decides who makes room when a peer's
// share or the listener's cap is reached: the lowest standing first, and
// none above `reading`.
enum class Standing : std::uint8_t {
  refused = 0,    // can no longer be admitted (the directory refused its certificate): only its refusal is left
  arriving = 1,   // just accepted; under TLS, no ClientHello yet (a client's first bytes, sent at once)
  handshake = 2,  // a TLS handshake under way (since the client's ClientHello)
  unproved = 3,   // no byte of a first request yet, from a client without a certificate
  idle = 4,       // between requests, or an admitted client's wait for its first
  heading = 5,    // a request head on its way (since its first byte)
  reading = 6,    // a request body on its way (since its last bytes came: a body is judged by its progress)
  waiting = 7,    // a body waiting for room in the budget
  verdict = 8,    // the TLS handshake done, the client's certificate being judged: the server's own work
  serving = 9,    // the handler and the answer
  shed = 0xff,    // closed to make room: the session stops at its next step
};

using Clock = std::chrono::steady_clock;

// A connection's standing and since when, in one word (the standing in the
// top byte, the time in whole milliseconds of Clock below) that the session
// and the shedder change only by compare-and-swap, so that they agree on it:
// the shedder takes a connection only in the very standing it judged it by,
// a session that moved on meanwhile keeps its connection, and a session
// finding itself shed stops before its next step.
class StandingWord {
 public:
  StandingWord() : word_(pack(Standing::arriving)) {}
  // The session's step; false once the connection was shed.
  bool move_to(Standing standing) {
    const std::uint64_t next = pack(standing);
    std::uint64_t seen = word_.load(std::memory_order_relaxed);
    while (standing_of(seen) != Standing::shed)
      if (word_.compare_exchange_weak(seen, next, std::memory_order_relaxed)) return true;
    return false;
  }
  std::uint64_t load() const { return word_.load(std::memory_order_relaxed); }
  // The shedder's: sheds the connection if it still stands as `seen`.
  bool claim(std::uint64_t seen) {
    return word_.compare_exchange_strong(seen, static_cast<std::uint64_t>(Standing::shed) << 56,
                                         std::memory_order_relaxed);
  }
  static Standing standing_of(std::uint64_t word) { return static_cast<Standing>(word >> 56); }
  static Clock::time_point since_of(std::uint64_t word) {
    return Clock::time_point(std::chrono::milliseconds(word & kTimeMask));
  }

 private:
  static constexpr std::uint64_t kTimeMask = (std::uint64_t{1} << 56) - 1;
  static std::uint64_t pack(Standing standing) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
    return (static_cast<std::uint64_t>(standing) << 56) | (static_cast<std::uint64_t>(ms) & kTimeMask);
  }
  std::atomic<std::uint64_t> word_;
};

// One peer of the listener, an address or a client certificate's key: how
// many connections it holds, and the bytes its bodies hold of the budget.
struct Peer {
  explicit Peer(std::string n, bool k) : name(std::move(n)), keyed(k) {}
  const std::string name;  // its key in Shared::peers
  const bool keyed;
  std::size_t connections = 0;  // under Shared::mutex
  std::size_t beyond_cap = 0;   // under Shared::mutex: of them, handshakes begun beyond the cap
  std::atomic<std::size_t> body_bytes{0};
  // Under Shared::mutex: the places of the cap's it holds, by which the cap
  // judges it.
  std::size_t at_cap() const { return connections - beyond_cap; }
};

// Takes `more` of `used` while it stays within `limit`.
bool take_within(std::atomic<std::size_t>& used, std::size_t more, std::size_t limit) {
  std::size_t now = used.load();
  do {
    if (more > limit || now > limit - more) return false;
  } while (!used.compare_exchange_weak(now, now + more));
  return true;
}

struct Slot;

// Under TLS, newcomers the listener at its cap has no place for may begin
// their handshake beyond it, this many at once: only once the handshake has
// told whose they are (a key, or the address without client certificates)
// can the listener judge whether they are owed a place.
constexpr std::size_t kHandshakesBeyondCap = 32;

// The key ids (or addresses) whose refused certificates are told at WARN
// within one second; past them the rest share one line a second. So a
// stranger presenting a new name on each connection costs at most 257 lines
// a second, and the peers an operator has to mend at once (far fewer) are
// each told.
constexpr std::size_t kRefusalLinePeers = 256;

// The connections of one listener, so that stopping it closes them all and a
// newcomer can take the place of one that proved nothing, and their peers.
struct Shared {
  // Runs the connections' tasks. Not owned: a listener's last connection
  // ending on a worker must not be what keeps the runtime, nor what ends it.
  std::weak_ptr<common::Runtime> runtime;
  ServerLimits limits;
  std::size_t key_share = 1;      // connections of one key (limits, or their default)
  std::size_t address_share = 1;  // connections of one address
  std::size_t body_share = 0;     // body bytes of one peer
  std::shared_ptr<ServerTls> tls;
  std::vector<HttpRoute> routes;
  ServerAnswers answers;
  // The WARN lines of refused client certificates, per key id.
  LinesByPeer refusal_lines{kRefusalLinePeers};
  std::shared_ptr<ServeStatus> status;         // its count is the connections holding a place
  std::atomic<std::size_t> answering_busy{0};  // 503 answers being written beyond the cap
  common::Wakeup busy_answered;                // one of them is done (the accept loop waits for it)

  struct Entry {
    std::function<void()> close;
    StandingWord* standing;   // the session's, which outlives its entry
    Peer* peer;               // the slot's, which holds it
    const bool* beyond_cap;   // the slot's
  };
  std::mutex mutex;
  std::uint64_t next_id = 0;                                     // under mutex
  std::unordered_map<std::uint64_t, Entry> entries;              // under mutex
  std::unordered_map<std::string, std::shared_ptr<Peer>> peers;  // under mutex; those holding connections
  std::size_t beyond_cap = 0;    // under mutex: the connections counted in status that hold no place of the cap's
  std::size_t peers_at_cap = 0;  // under mutex: the peers holding places of the cap's
  bool stopped = false;          // under mutex
  // How many times a key's connections were closed (close_key), raised
  // under mutex: a handshake whose certificate was judged meanwhile may
  // have been judged under the row that is gone.
  std::atomic<std::uint64_t> keys_closed{0};

  void close_all() {
    std::unordered_map<std::uint64_t, Entry> all;
    {
      std::lock_guard lock(mutex);
      stopped = true;
      all.swap(entries);
    }
    for (auto& [id, entry] : all) entry.close();
  }

  // Every connection admitted as `key`'s gives its place back and closes:
  // at once, or, its request being answered (the envelope it carries judged
  // already), once the answer is written, when the session next takes a
  // step and finds itself shed. Such a connection keeps its entry, so that
  // stopping the listener still closes it.
  ServeControl::Closed close_key(const std::string& key) {
    std::vector<std::function<void()>> closing;
    ServeControl::Closed closed;
    {
      std::lock_guard lock(mutex);
      keys_closed.fetch_add(1);
      const auto found = peers.find("key " + key);
      if (found == peers.end()) return closed;
      const std::shared_ptr<Peer> peer = found->second;  // give_back may take it out of peers
      for (auto it = entries.begin(); it != entries.end();) {
        Entry& entry = it->second;
        if (entry.peer != peer.get()) {
          ++it;
          continue;
        }
        std::uint64_t word = entry.standing->load();
        while (StandingWord::standing_of(word) != Standing::shed && !entry.standing->claim(word))
          word = entry.standing->load();
        if (StandingWord::standing_of(word) == Standing::shed) {  // shed by another meanwhile
          ++it;
          continue;
        }
        give_back(*peer, *entry.beyond_cap);
        if (StandingWord::standing_of(word) == Standing::serving) {
          ++closed.after_answer;
          ++it;
          continue;
        }
        closing.push_back(std::move(entry.close));
        it = entries.erase(it);
      }
    }
    for (auto& close : closing) close();
    closed.now = closing.size();
    return closed;
  }

  // A newcomer taken in: its peer, which counts it, and whether it holds no
  // place of the cap's yet (a handshake beyond it).
  struct Admitted {
    std::shared_ptr<Peer> peer;
    bool beyond_cap = false;
  };

  // A newcomer from `address` takes a place, or none when it is turned
  // away. Its address's share full, the address's own connection that has
  // shown least makes room; the listener full, the one of the peer holding
  // most, of the peers holding more than an equal split of the listener
  // among all that hold places (the newcomer's counted) and no fewer than
  // the newcomer's: a peer that holds no more than its equal split never
  // makes room for another's newcomer. Under TLS a newcomer the full
  // listener has no room for begins its handshake beyond the cap, while
  // fewer than kHandshakesBeyondCap do (take_place_at_cap then judges it).
  std::optional<Admitted> admit(const std::string& address) {
    std::function<void()> close;
    std::shared_ptr<Peer> peer;
    bool beyond = false;
    {
      std::lock_guard lock(mutex);
      peer = peer_named("address " + address, false);
      const bool peer_full = peer->connections >= address_share;
      if (peer_full) {
        close = claim_room({.within = peer.get()});
      } else if (cap_full()) {
        // Of the places of the cap's first: while handshakes may begin
        // beyond it, none of those gives way to another.
        const bool beyond_has_room = tls && beyond_cap < kHandshakesBeyondCap;
        const Candidates over_split{.at_least = std::max(equal_split(*peer) + 1, peer->at_cap()),
                                    .cap_places_only = beyond_has_room};
        close = claim_room(over_split);
        if (!close && !beyond_has_room) {
          forget_if_unused(peer);
          return std::nullopt;
        }
      }
      if (peer_full && !close) {
        forget_if_unused(peer);
        return std::nullopt;
      }
      // (The place made room with was beyond the cap, or none was.)
      beyond = cap_full();
      take_place(peer, beyond);
    }
    if (close) shed(std::move(close));
    return Admitted{std::move(peer), beyond};
  }

  // For a connection whose handshake began beyond the cap, once its peer
  // is known (its key, or its address without client certificates): it
  // takes a place of the cap's when one is free, or the place of a
  // connection that has shown least (one idle between requests at any age)
  // of the peer holding most, among those holding more than an equal split
  // and more than its own peer will; none is owed when its own peer holds
  // its equal split already. not_yet: none can make room now.
  enum class AtCap { placed, not_owed, not_yet };
  AtCap take_place_at_cap(Slot& slot);

  // A client mutual TLS admitted goes on as its key's: false when the key
  // holds its share and none of its connections can make room.
  bool rekey(Slot& slot, const std::string& key);

  // Whether a client presenting a certificate of `key` could go on as its
  // key's (as rekey and take_place_at_cap would find it now), asked before
  // the directory judges the certificate: a key holding its share with none
  // of its connections able to make room has no place for it, whether the
  // certificate is the key's or a stranger's, and neither has a key that
  // is owed no place at the full cap (owed_beyond_cap) when `slot`'s
  // handshake began beyond it.
  bool key_has_room(const std::string& key, const Slot& slot);

  // The slot's place goes back (its session ended), unless it was shed,
  // which gave it back already (under the mutex, as this looks).
  void leave(std::uint64_t id, Peer& peer, const StandingWord& standing, const bool& slot_beyond_cap) {
    std::lock_guard lock(mutex);
    entries.erase(id);
    if (StandingWord::standing_of(standing.load()) != Standing::shed) give_back(peer, slot_beyond_cap);
  }

  void shed(std::function<void()> close) {
    status->shed.fetch_add(1);
    close();
  }

  // Which connections may make room: those of `within`, or (when none is
  // given) those of the peers holding at least `at_least`; only bodies when
  // `bodies`; never `self`; only those holding a place of the cap's when
  // `cap_places_only`; one idle between requests at any age when `idle_now`.
  struct Candidates {
    const Peer* within = nullptr;
    std::size_t at_least = 0;
    std::uint64_t self = 0;
    bool bodies = false;
    bool cap_places_only = false;
    bool idle_now = false;
  };

  // Under mutex: the candidate that makes room and the standing it was
  // judged by, or entries.end(). First, at any age, a connection that can
  // no longer be admitted (refused): of `within`, or of any peer at the
  // cap, whatever that peer holds. Else, of the candidates, one that has
  // stood so for limits.shed_after: in its TLS handshake (since the
  // ClientHello), unproved, idle, with a head on its way, or with a body
  // that has made no progress; and, at any age, one of `within`'s address
  // whose ClientHello has not come (the address's newest connection takes
  // the place of its oldest that has shown nothing) and, when `idle_now`,
  // one idle between requests. One whose certificate is being judged, a
  // body waiting for room and a request being served never make room. The
  // peer holding most places of the cap's first, then the lowest standing,
  // then the oldest.
  std::pair<std::unordered_map<std::uint64_t, Entry>::iterator, std::uint64_t> find_room(const Candidates& which) {
    const auto settled_before = Clock::now() - limits.shed_after;
    const bool arrivals_yield = which.within != nullptr && !which.within->keyed && tls != nullptr;
    auto chosen = entries.end();
    std::uint64_t chosen_word = 0;
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (it->first == which.self || (which.cap_places_only && *it->second.beyond_cap)) continue;
      const Peer& peer = *it->second.peer;
      const std::uint64_t word = it->second.standing->load();
      const Standing standing = StandingWord::standing_of(word);
      const bool refused = standing == Standing::refused && !which.bodies;
      if (which.within ? &peer != which.within : !refused && peer.at_cap() < which.at_least) continue;
      if (!refused) {
        if (standing > Standing::reading || (which.bodies && standing != Standing::reading)) continue;
        const bool settled = StandingWord::since_of(word) <= settled_before;
        if (!settled && !(arrivals_yield && standing == Standing::arriving) &&
            !(which.idle_now && standing == Standing::idle))
          continue;
      }
      if (chosen != entries.end() && !better_room(peer, word, *chosen->second.peer, chosen_word)) continue;
      chosen = it;
      chosen_word = word;
    }
    return {chosen, chosen_word};
  }

  // Whether the candidate `word` of `peer` makes room before the one chosen
  // so far: a refused connection before any other, then the peer holding
  // most, the lowest standing, the oldest.
  static bool better_room(const Peer& peer, std::uint64_t word, const Peer& chosen_peer, std::uint64_t chosen_word) {
    const Standing standing = StandingWord::standing_of(word);
    const Standing chosen_standing = StandingWord::standing_of(chosen_word);
    const bool refused = standing == Standing::refused;
    if (refused != (chosen_standing == Standing::refused)) return refused;
    if (!refused && peer.at_cap() != chosen_peer.at_cap()) return peer.at_cap() > chosen_peer.at_cap();
    if (standing != chosen_standing) return standing < chosen_standing;
    return StandingWord::since_of(word) < StandingWord::since_of(chosen_word);
  }

  // Under mutex: the closer of the connection that makes room (find_room),
  // claimed, or none.
  std::function<void()> claim_room(const Candidates& which) {
    for (;;) {
      auto [chosen, chosen_word] = find_room(which);
      if (chosen == entries.end()) return {};
      if (chosen->second.standing->claim(chosen_word)) {
        // Its place is free from now on, though its session has yet to
        // unwind.
        auto close = std::move(chosen->second.close);
        Peer& peer = *chosen->second.peer;
        const bool chosen_beyond_cap = *chosen->second.beyond_cap;
        entries.erase(chosen);
        give_back(peer, chosen_beyond_cap);
        return close;
      }
      // It moved on as it was judged: judge again.
    }
  }

  // A stalled body (see find_room) of `within`, or of any peer, closed to
  // make room in the budget for `self`'s: whether there was one.
  bool shed_stalled_body(const Peer* within, std::uint64_t self) {
    std::function<void()> close;
    {
      std::lock_guard lock(mutex);
      close = claim_room({.within = within, .self = self, .bodies = true});
    }
    if (!close) return false;
    shed(std::move(close));
    return true;
  }

 private:
  std::shared_ptr<Peer> peer_named(const std::string& name, bool keyed) {
    auto& peer = peers[name];
    if (!peer) peer = std::make_shared<Peer>(name, keyed);
    return peer;
  }
  void forget_if_unused(const std::shared_ptr<Peer>& peer) {
    if (peer->connections == 0) peers.erase(peer->name);
  }
  // Under mutex: every place of the cap's is taken.
  bool cap_full() const { return status->connections.load() - beyond_cap >= limits.max_connections; }
  // Under mutex: whether a connection begun beyond the full cap, joining
  // `peer` now, may wait there for a place of the cap's: only while `peer`,
  // with it and its connections already waiting beyond the cap, holds no
  // more than its equal split. A peer owed one place so waits with one
  // connection, not with one for each of its newcomers, which would hold
  // every handshake that may begin beyond the cap for handshake_timeout
  // and turn a peer holding none away.
  bool owed_beyond_cap(const Peer& peer) const {
    return peer.at_cap() + peer.beyond_cap + 1 <= equal_split(peer);
  }
  // Under mutex: the listener's places divided among the peers holding
  // places of the cap's, `peer` counted (handshakes beyond the cap hold
  // none, and do not thin anyone's split).
  std::size_t equal_split(const Peer& peer) const {
    return limits.max_connections / (peers_at_cap + (peer.at_cap() == 0 ? 1 : 0));
  }
  // Under mutex: `peer` takes a place (again in the table, should the place
  // it made room with have been its last), of the cap's or beyond it.
  void take_place(const std::shared_ptr<Peer>& peer, bool beyond) {
    ++peer->connections;
    status->connections.fetch_add(1);
    if (beyond) {
      ++peer->beyond_cap;
      ++beyond_cap;
    } else if (peer->at_cap() == 1) {
      ++peers_at_cap;
    }
    peers[peer->name] = peer;
  }
  // Under mutex: one of `peer`'s places is free.
  void give_back(Peer& peer, bool beyond) {
    --peer.connections;
    status->connections.fetch_sub(1);
    if (beyond) {
      --peer.beyond_cap;
      --beyond_cap;
    } else if (peer.at_cap() == 0) {
      --peers_at_cap;
    }
    if (peer.connections == 0) peers.erase(peer.name);
  }
  // Under mutex: the slot's handshake begun beyond the cap holds a place of
  // the cap's from now on.
  void to_cap_place(Slot& slot);
};

// Holds a connection's place, its entry among the connections and its peer.
struct Slot {
  Slot(std::shared_ptr<Shared> s, Shared::Admitted admitted)
      : shared(std::move(s)), peer(std::move(admitted.peer)), beyond_cap(admitted.beyond_cap) {}
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() { shared->leave(id, *peer, standing, beyond_cap); }
  // The session's step; false once the connection was shed. A connection
  // refused stays so whatever step its refusal takes.
  bool stand(Standing s) { return standing.move_to(refused ? Standing::refused : s); }
  // From now on the connection stands below every other: nothing it does
  // can admit it any more.
  bool refuse() {
    refused = true;
    return stand(Standing::refused);
  }

  std::shared_ptr<Shared> shared;
  std::shared_ptr<Peer> peer;  // changed by rekey, on the session's own strand, under the mutex
  bool beyond_cap = false;  // a handshake begun beyond the cap (under the mutex)
  std::uint64_t id = 0;
  StandingWord standing;
  bool refused = false;  // the session's own
};

bool Shared::rekey(Slot& slot, const std::string& key) {
  std::function<void()> close;
  {
    std::lock_guard lock(mutex);
    if (StandingWord::standing_of(slot.standing.load()) == Standing::shed) return false;
    auto to = peer_named("key " + key, true);
    if (slot.beyond_cap && cap_full() && !owed_beyond_cap(*to)) {
      forget_if_unused(to);
      return false;
    }
    if (to->connections >= key_share) {
      close = claim_room({.within = to.get(), .self = slot.id});
      if (!close) {
        forget_if_unused(to);
        return false;
      }
    }
    give_back(*slot.peer, slot.beyond_cap);
    take_place(to, slot.beyond_cap);
    slot.peer = std::move(to);
    if (auto entry = entries.find(slot.id); entry != entries.end()) entry->second.peer = slot.peer.get();
  }
  if (close) shed(std::move(close));
  return true;
}

bool Shared::key_has_room(const std::string& key, const Slot& slot) {
  std::lock_guard lock(mutex);
  auto it = peers.find("key " + key);
  if (it == peers.end()) return true;
  const Peer& peer = *it->second;
  if (slot.beyond_cap && cap_full() && !owed_beyond_cap(peer)) return false;
  return peer.connections < key_share || find_room({.within = &peer}).first != entries.end();
}

void Shared::to_cap_place(Slot& slot) {
  slot.beyond_cap = false;
  --beyond_cap;
  --slot.peer->beyond_cap;
  if (slot.peer->at_cap() == 1) ++peers_at_cap;
}

Shared::AtCap Shared::take_place_at_cap(Slot& slot) {
  std::function<void()> close;
  {
    std::lock_guard lock(mutex);
    if (!slot.beyond_cap) return AtCap::placed;
    if (StandingWord::standing_of(slot.standing.load()) == Standing::shed) return AtCap::not_owed;
    if (!cap_full()) {
      to_cap_place(slot);
      return AtCap::placed;
    }
    const std::size_t split = equal_split(*slot.peer);
    const std::size_t own = slot.peer->at_cap() + 1;  // its peer's, with this one
    if (own > split) return AtCap::not_owed;
    close = claim_room({.at_least = split + 1, .self = slot.id, .cap_places_only = true, .idle_now = true});
    if (!close) return AtCap::not_yet;
    // The place given back is the cap's: this connection holds it now.
    to_cap_place(slot);
  }
  shed(std::move(close));
  return AtCap::placed;
}

template <class Stream>
void register_closer(Slot& slot, const std::shared_ptr<Stream>& stream, const std::shared_ptr<Deadline>& deadline) {
  std::weak_ptr<Stream> weak = stream;
  auto executor = beast::get_lowest_layer(*stream).get_executor();
  // Runs on the connection's strand, where the session uses the stream. The
  // deadline lets go of the descriptor first: it must never shut down one
  // that a newer connection was given.
  auto close = [weak, executor, deadline] {
    asio::post(executor, [weak, deadline] {
      deadline->stop();
      if (auto s = weak.lock()) beast::get_lowest_layer(*s).close();
    });
  };
  bool already_stopped;
  {
    std::lock_guard lock(slot.shared->mutex);
    already_stopped = slot.shared->stopped;
    slot.id = ++slot.shared->next_id;
    if (!already_stopped)
      slot.shared->entries.emplace(slot.id, Shared::Entry{close, &slot.standing, slot.peer.get(), &slot.beyond_cap});
  }
  if (already_stopped) close();
}

// What one body may take of the shared budget and of its peer's share.
// The budget is for bodies being read: it lets go once the body is read and
// handed to its handler (handed_on). The peer's share holds on until the
// handler is done with the body (released), so that a peer's bodies waiting
// in their handlers (for room downstream) count against that peer alone.
class BodyShare {
 public:
  enum class Grown { yes, peer_full, budget_full };

  BodyShare(Shared& shared, Slot& slot) : shared_(shared), slot_(slot), peer_(slot.peer) {}
  ~BodyShare() { released(); }
  BodyShare(const BodyShare&) = delete;
  BodyShare& operator=(const BodyShare&) = delete;

  // Whether the share now covers `bytes`, or what it ran into.
  Grown grow_to(std::size_t bytes) {
    if (bytes <= held_) return Grown::yes;
    const std::size_t more = bytes - held_;
    if (!take_within(peer_->body_bytes, more, shared_.body_share)) return Grown::peer_full;
    if (!take_within(shared_.status->body_bytes, more, shared_.limits.body_budget)) {
      peer_->body_bytes.fetch_sub(more);
      return Grown::budget_full;
    }
    held_ = bytes;
    return Grown::yes;
  }

  // The body is read and its handler has it: the budget lets go of it.
  void handed_on() {
    if (std::exchange(in_budget_, false)) shared_.status->body_bytes.fetch_sub(held_);
  }
  // The handler is done with the body: its peer's share lets go too.
  void released() {
    handed_on();
    peer_->body_bytes.fetch_sub(std::exchange(held_, 0));
  }

  // The share of `bytes`, waiting up to the budget's wait; meanwhile a
  // body that has stalled (its peer's, when the peer's share is what runs
  // short) is closed to make room, judged by its own progress, not its age.
  common::Task<bool> take(std::size_t bytes) {
    auto grown = grow_to(bytes);
    if (grown == Grown::yes) co_return true;
    if (!slot_.stand(Standing::waiting)) co_return false;
    const auto deadline = Clock::now() + shared_.limits.body_budget_wait;
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (;;) {
      (void)shared_.shed_stalled_body(grown == Grown::peer_full ? peer_.get() : nullptr, slot_.id);
      pause.expires_after(std::chrono::milliseconds(20));
      (void)co_await pause.async_wait(kTuple);
      grown = grow_to(bytes);
      if (grown == Grown::yes) co_return slot_.stand(Standing::reading);
      if (Clock::now() >= deadline) co_return false;
    }
  }

 private:
  Shared& shared_;
  Slot& slot_;
  std::shared_ptr<Peer> peer_;
  std::size_t held_ = 0;   // of the peer's share, and of the budget while in_budget_
  bool in_budget_ = true;  // the body is being read
};

std::string_view path_of(std::string_view target) {
  auto q = target.find('?');
  return q == std::string_view::npos ? target : target.substr(0, q);
}

template <class Stream>
common::Task<bool> write_response(Stream& stream, Deadline& deadline, HttpResponse response, unsigned version,
                                  bool keep_alive, std::chrono::milliseconds limit, bool head_request = false) {
  const unsigned status = response.status;
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), version};
  // These answers carry no body (nor its headers).
  if (status != 204 && status != 304 && status >= 200) {
    res.set(bhttp::field::content_type, response.content_type);
    res.body() = std::move(response.body);
  }
  // A 503 tells the client when to come back; a handler may say so itself.
  if (status == 503) res.set(bhttp::field::retry_after, "1");
  for (auto& [name, value] : response.headers) res.set(name, value);
  res.keep_alive(keep_alive);
  res.prepare_payload();
  deadline.expire_after(limit);
  if (head_request) {
    // The headers a GET would get, its Content-Length included, and no body.
    bhttp::response_serializer<bhttp::string_body> header_only{res};
    auto [ec, n] = co_await bhttp::async_write_header(stream, header_only, kTuple);
    co_return !ec;
  }
  auto [ec, n] = co_await bhttp::async_write(stream, res, kTuple);
  co_return !ec;
}

// Answers a request the server will not take and closes in stages: its end
// is told at once (TLS's close_notify, then TCP's FIN), so that a client
// waiting for the server to close (one whose request said Connection:
// close) reads the end right after the answer and closes; what the client
// still sends is then read, without keeping it, until it closes or for a
// bounded time, since closing at once would reset the connection under a
// client still writing, and it would lose the answer.
common::Task<void> refuse(ByteStream& stream, Deadline& deadline, HttpResponse refusal, unsigned version,
                          const ServerLimits& limits) {
  if (!co_await write_response(stream, deadline, std::move(refusal), version, false, limits.body_timeout)) co_return;
  deadline.expire_after(std::min(limits.body_timeout, limits.refusal_drain));
  // The close_notify goes first; its wait for the client's ends with the
  // client's own close, its end of stream or the first bytes it still sends
  // (read below).
  if (auto* tls = stream.tls()) (void)co_await tls->async_shutdown(kTuple);
  beast::tcp_stream& tcp = stream.next_layer();
  beast::error_code ignored;
  tcp.socket().shutdown(tcp::socket::shutdown_send, ignored);
  std::vector<char> scratch(16 * 1024);
  std::size_t drained = 0;
  while (drained < 2 * limits.body_limit + (1 << 20)) {
    auto [ec, n] = co_await tcp.async_read_some(asio::buffer(scratch), kTuple);
    if (ec) break;
    drained += n;
  }
}

common::Task<void> refuse(ByteStream& stream, Deadline& deadline, unsigned status, std::string text, unsigned version,
                          const ServerLimits& limits) {
  // (Named before the wait: an aggregate made inside a co_await's arguments
  // is not one GCC 12 destroys exactly once.)
  HttpResponse refusal{status, std::move(text)};
  co_await refuse(stream, deadline, std::move(refusal), version, limits);
}

// A request's body as bytes, read as Beast's vector_body reads it (the same
// checks, the same growth of the vector) but copied in without zero-filling
// the place first: a text's few kilobytes were written twice.
struct RequestBytesBody {
  using value_type = std::vector<std::uint8_t>;

  class reader {
   public:
    template <bool isRequest, class Fields>
    explicit reader(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      if (length) {
        if (*length > body_.max_size()) {
          ec = bhttp::error::buffer_overflow;
          return;
        }
        body_.reserve(static_cast<std::size_t>(*length));
      }
      ec = {};
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      const std::size_t n = beast::buffer_bytes(buffers);
      const std::size_t held = body_.size();
      if (n > body_.max_size() - held) {
        ec = bhttp::error::buffer_overflow;
        return 0;
      }
      // Grown once, as a resize to held + n grows it, then appended to.
      if (n > body_.capacity() - held) body_.reserve(std::min(body_.max_size(), held + std::max(held, n)));
      for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
        const asio::const_buffer part(*it);
        const auto* bytes = static_cast<const std::uint8_t*>(part.data());
        body_.insert(body_.end(), bytes, bytes + part.size());
      }
      ec = {};
      return n;
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using BodyParser = bhttp::request_parser<RequestBytesBody>;

// The longest request line taken, and the header section's bound.
constexpr std::size_t kRequestLineLimit = 8 * 1024;
constexpr std::size_t kHeaderSectionLimit = 16 * 1024;

// The request line's length, as the parser read it: method, target,
// version and the two blanks between.
std::size_t request_line_length(const BodyParser& parser) {
  const auto& head = parser.get();
  return head.method_string().size() + 1 + head.target().size() + 1 + std::string_view("HTTP/1.1").size();
}

// The answer to a request head the parser refused, or none when the client
// went away (or stayed silent) and nothing is owed.
struct HeadRefusal {
  unsigned status;
  std::string text;
};
std::optional<HeadRefusal> head_refusal(const beast::error_code& ec, const BodyParser& parser,
                                        const beast::flat_buffer& buffer) {
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
    // A request line the parser took leaves its target in the message; one
    // it could not take is what the buffer starts with.
    std::size_t line = 0;
    if (!parser.get().target().empty()) {
      line = request_line_length(parser);
    } else {
      const auto data = buffer.cdata();
      const std::string_view seen(static_cast<const char*>(data.data()), data.size());
      const auto line_end = seen.find("\r\n");
      line = line_end == std::string_view::npos ? seen.size() : line_end;
    }
    if (line > kRequestLineLimit) return HeadRefusal{414, "request target too long"};
    return HeadRefusal{431, "request header fields too large"};
  }
  if (ec.category() != bhttp::make_error_code(bhttp::error::bad_method).category()) return std::nullopt;
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || ec == bhttp::error::need_more ||
      ec == bhttp::error::short_read)
    return std::nullopt;
  if (ec == bhttp::error::bad_content_length || ec == bhttp::error::multiple_content_length)
    return HeadRefusal{400, "bad Content-Length"};
  return HeadRefusal{400, "malformed request"};
}

// The session's side of reading a head: the connection stands as heading
// from its first byte on.
struct HeadHooks {
  Slot& slot;
  bool began() { return slot.stand(Standing::heading); }
};

// The session's side of reading a body: its own pace sets its time limit,
// each arrival marks its progress, and it grows within the budget. A
// declared length is taken from the budget before the first byte (the body
// holds that much from then on), a chunked body's as it arrives, the vector
// growing by doubling but never past the body limit, so that what it holds
// is what it counts.
struct BodyHooks {
  const ServerLimits& limits;
  Deadline& deadline;
  Slot& slot;
  BodyParser& parser;
  BodyShare& share;
  Clock::time_point started = Clock::now();
  std::uint64_t bytes = 0;

  void start() { deadline.expire_at(limit()); }
  bool arrived(std::size_t n) {
    bytes += n;
    deadline.expire_at(limit());
    return slot.stand(Standing::reading);
  }
  common::Task<bool> room(std::size_t unseen) {
    constexpr std::size_t kStep = 64 * 1024;
    if (auto declared = parser.content_length())
      co_return co_await share.take(static_cast<std::size_t>(std::min<std::uint64_t>(*declared, limits.body_limit)));
    auto& body = parser.get().body();
    const std::size_t wanted = std::min(body.size() + unseen, limits.body_limit);
    if (wanted <= body.capacity()) co_return true;
    const std::size_t grown = std::min(std::max({wanted, 2 * body.capacity(), kStep}), limits.body_limit);
    if (!co_await share.take(grown)) co_return false;
    body.reserve(grown);
    co_return true;
  }

 private:
  Clock::time_point limit() const {
    const auto whole = started + limits.body_timeout;
    if (limits.body_min_rate == 0) return whole;
    const auto paced = started + limits.body_grace + std::chrono::milliseconds(bytes * 1000 / limits.body_min_rate);
    return std::min(whole, paced);
  }
};

// The text of the 413 to a body over the limit.
std::string too_large_text(const Shared& shared, const BodyParser& parser) {
  if (!shared.answers.body_too_large) return "request body too large";
  // A length past the limit is refused as its field is read, before the
  // head is done: the field, as the request gave it.
  std::optional<std::uint64_t> declared;
  const auto& head = parser.get();
  if (auto field = head.find(bhttp::field::content_length); field != head.end()) {
    const std::string_view digits = field->value();
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec == std::errc() && end == digits.data() + digits.size()) declared = n;
  }
  return shared.answers.body_too_large(declared, shared.limits.body_limit);
}

// `refused`: the answer of a client whose certificate the directory
// refused, which its one request gets unread.
template <class Stream>
common::Task<void> serve_requests(Stream& stream, Deadline& deadline, beast::flat_buffer& buffer, Shared& shared,
                                  Slot& slot, const std::optional<ClientCertIdentity>& client,
                                  const HttpResponse* refused = nullptr) {
  const auto& limits = shared.limits;
  const bool authenticated = client.has_value();
  for (bool first = true;; first = false) {
    if (!slot.stand(first && !authenticated ? Standing::unproved : Standing::idle)) co_return;
    BodyParser parser;
    parser.body_limit(limits.body_limit);
    RequestFeed feed(stream, buffer, parser, kHeaderSectionLimit);
    deadline.expire_after(limits.head_timeout);
    HeadHooks head_hooks{slot};
    const auto head_ec = co_await read_head(feed, head_hooks);
    if (head_ec == bhttp::error::body_limit) {
      co_await refuse(stream, deadline, 413, too_large_text(shared, parser), parser.get().version(), limits);
      co_return;
    }
    if (head_ec) {
      if (auto refusal = head_refusal(head_ec, parser, buffer))
        co_await refuse(stream, deadline, refusal->status, std::move(refusal->text), 11, limits);
      co_return;
    }
    const auto& head = parser.get();
    const unsigned version = head.version();
    if (request_line_length(parser) > kRequestLineLimit) {
      co_await refuse(stream, deadline, 414, "request target too long", version, limits);
      co_return;
    }
    if (refused) {
      co_await refuse(stream, deadline, *refused, version, limits);
      co_return;
    }
    if (!slot.stand(Standing::reading)) co_return;
    std::string target(head.target());
    const HttpRoute* route = nullptr;
    bool path_known = false;
    for (const auto& r : shared.routes) {
      if (r.path != "*" && r.path != path_of(target)) continue;
      path_known = true;
      if (r.method == "*" || r.method == std::string_view(head.method_string())) route = &r;
    }
    if (!route) {
      // The body is not read: the connection closes after the answer.
      HttpResponse unknown{path_known ? 405u : 404u, path_known ? "method not allowed" : "not found"};
      (void)co_await write_response(stream, deadline, std::move(unknown), version, false, limits.body_timeout);
      co_return;
    }
    if (auto expect = head.find(bhttp::field::expect);
        expect != head.end() && ascii_iequal(expect->value(), "100-continue")) {
      bhttp::response<bhttp::empty_body> go_on{bhttp::status::continue_, version};
      deadline.expire_after(limits.body_timeout);
      auto [ec, n] = co_await bhttp::async_write(stream, go_on, kTuple);
      if (ec) co_return;
    }
    BodyShare share(shared, slot);
    BodyHooks body_hooks{limits, deadline, slot, parser, share};
    body_hooks.start();
    switch (co_await read_body(feed, body_hooks)) {
      case BodyEnd::done: break;
      case BodyEnd::too_large:
        co_await refuse(stream, deadline, 413, too_large_text(shared, parser), version, limits);
        co_return;
      case BodyEnd::framing_too_large:
        co_await refuse(stream, deadline, 431, "chunk line or trailer fields too large", version, limits);
        co_return;
      case BodyEnd::no_room:
        co_await refuse(stream, deadline, 503, "too many request bodies at once; retry later", version, limits);
        co_return;
      case BodyEnd::failed: co_return;
    }
    share.handed_on();
    if (!slot.stand(Standing::serving)) co_return;
    const bool keep_alive = parser.get().keep_alive();
    HttpRequest request;
    request.method = std::string(head.method_string());
    request.target = std::move(target);
    // The list is made once, with room for every field: grown a field at a
    // time it was made again at the second, third and fifth.
    request.headers.reserve(static_cast<std::size_t>(std::distance(parser.get().begin(), parser.get().end())));
    for (const auto& field : parser.get())
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    request.body = std::move(parser.get().body());
    request.client = client;
    // The handler may wait for room downstream; that wait holds the
    // connection, which is the back-pressure the sender sees, and the body
    // its peer's share.
    deadline.expire_never();
    HttpResponse response = co_await route->handler(request);
    std::vector<std::uint8_t>().swap(request.body);  // what the handler left of it
    share.released();
    if (!co_await write_response(stream, deadline, std::move(response), version, keep_alive, limits.body_timeout,
                                 head.method() == bhttp::verb::head))
      co_return;
    if (!keep_alive) co_return;
  }
}

// The accepted socket on the session task's own strand, so that the closer
// (posted to the socket's executor) never runs beside the session's steps.
// Closed, on a descriptor that cannot move.
common::Task<tcp::socket> on_session_strand(tcp::socket accepted) {
  tcp::socket socket(co_await asio::this_coro::executor);
  beast::error_code ec;
  const auto protocol = accepted.local_endpoint(ec).protocol();
  if (!ec) {
    const auto fd = accepted.release(ec);
    if (!ec) socket.assign(protocol, fd, ec);
  }
  co_return socket;
}

common::Task<void> plain_session(tcp::socket accepted, std::shared_ptr<Shared> shared, Shared::Admitted admitted) {
  Slot slot(shared, std::move(admitted));
  auto socket = co_await on_session_strand(std::move(accepted));
  if (!socket.is_open()) co_return;
  auto deadline = Deadline::make(socket.get_executor(), socket.native_handle());
  auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
  const DeadlineStop stopping{deadline};
  register_closer(slot, stream, deadline);
  beast::flat_buffer buffer(kReadBufferLimit);
  ByteStream bytes(*stream);
  co_await serve_requests(bytes, *deadline, buffer, *shared, slot, std::nullopt);
  beast::error_code ec;
  stream->socket().shutdown(tcp::socket::shutdown_send, ec);
}

// The address a connection came from, as a log names it.
std::string remote_address(const tcp::socket& socket) {
  beast::error_code ec;
  const auto endpoint = socket.remote_endpoint(ec);
  return ec ? std::string("(gone)") : endpoint.address().to_string();
}

std::string base64_of(const std::array<std::uint8_t, 32>& key) { return common::base64_encode(key); }

// A refused certificate's reason, as its client is answered with it.
std::string verify_reason(const CertError& refusal) {
  auto verify = refusal.as_verify_error();
  return verify ? std::string(verify->kind()) : std::string(refusal.kind());
}

// The WARN of a refused client certificate: which key this node holds for
// the certificate's name and which the certificate carries, so that its
// operator sees at once whether the peer made new keys or a wrong row is
// held. At most one a second per name (per address for a certificate that
// names none), the others at DEBUG: a stranger can make them at will.
void tell_refused_certificate(Shared& shared, const CertError& refusal, const std::string& address) {
  std::optional<std::string> name;
  std::optional<std::array<std::uint8_t, 32>> shown;
  std::optional<std::array<std::uint8_t, 32>> held;
  if (const auto* unknown = refusal.get_if<cert_error::UnknownKey>()) {
    name = unknown->name;
    shown = unknown->shown;
    held = unknown->held;
  } else if (const auto* mismatch = refusal.get_if<cert_error::KeyMismatch>()) {
    name = mismatch->name;
    shown = mismatch->shown;
    held = mismatch->held;
  } else if (const auto* failed = refusal.get_if<cert_error::DirectoryFailed>()) {
    name = failed->name;
    shown = failed->shown;
  }
  const std::string key_id = name ? common::shown_echo(*name) : std::string("(none)");
  const bool told = shared.refusal_lines.admit(name ? "key " + key_id : "address " + address, Clock::now());
  VLOG(told ? common::log::Level::Warn : common::log::Level::Debug, kLog,
       {{"event", "wendril.https.client_certificate_refused"},
        {"key_id", key_id},
        {"address", address},
        {"held_ed25519", held ? base64_of(*held) : std::string("(none)")},
        {"shown_ed25519", shown ? base64_of(*shown) : std::string("(none)")},
        // The word its client is answered with (CertError::as_verify_error).
        {"reason", std::string(verify_reason(refusal))},
        {"error", refusal.message()}},
       "client certificate refused: the client is answered why (logged at most once a second per key id, the "
       "others at DEBUG)");
}

// The session's side of a TLS handshake: from the client's ClientHello on,
// the handshake is under way.
struct ClientHelloHeard final : HandshakeProgress {
  explicit ClientHelloHeard(Slot& s) : slot(s) {}
  void client_hello() override { (void)slot.stand(Standing::handshake); }
  Slot& slot;
};

// A connection whose handshake began beyond the cap, once its peer is
// known: whether it holds a place of the cap's now, waiting (within the
// handshake's time limit, `by`) while none can make room. It stands so that
// no newcomer takes its place meanwhile: the server is judging it.
common::Task<bool> placed_at_cap(Shared& shared, Slot& slot, Clock::time_point by) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    switch (shared.take_place_at_cap(slot)) {
      case Shared::AtCap::placed: co_return true;
      case Shared::AtCap::not_owed: co_return false;
      case Shared::AtCap::not_yet: break;
    }
    if (Clock::now() >= by) co_return false;
    pause.expires_after(std::chrono::milliseconds(10));
    (void)co_await pause.async_wait(kTuple);
  }
}

common::Task<void> tls_session(tcp::socket accepted, std::shared_ptr<Shared> shared, Shared::Admitted admitted_as) {
  Slot slot(shared, std::move(admitted_as));
  const auto admitted_by = Clock::now() + shared->limits.handshake_timeout;
  auto socket = co_await on_session_strand(std::move(accepted));
  if (!socket.is_open()) co_return;
  auto deadline = Deadline::make(socket.get_executor(), socket.native_handle());
  auto stream = std::make_shared<beast::ssl_stream<beast::tcp_stream>>(beast::tcp_stream(std::move(socket)),
                                                                       shared->tls->context);
  const DeadlineStop stopping{deadline};
  register_closer(slot, stream, deadline);
  // The handshake and the client's admission share one time limit.
  deadline->expire_after(shared->limits.handshake_timeout);
  {
    ClientHelloHeard heard(slot);
    const HandshakeWatch watching(stream->native_handle(), heard);
    auto [ec] = co_await stream->async_handshake(asio::ssl::stream_base::server, kTuple);
    if (ec) co_return;
  }
  if (!slot.stand(Standing::verdict)) co_return;
  const std::uint64_t keys_closed_before = shared->keys_closed.load();
  if (auto key = shared->tls->claimed_key(stream->native_handle()); key && !shared->key_has_room(*key, slot)) {
    VLOG_DEBUG(kLog, {{"key", common::shown_echo(*key)}}, "client key holds its share of the connections");
    co_return;
  }
  auto admitted = co_await shared->tls->admit(stream->native_handle());
  if (!admitted) {
    // Told on both sides: this node's log names the key it holds for the
    // certificate's name and the key it was shown, and the client's one
    // request, unread, is answered with why (as the routes' owner words
    // it), so that its sender reads the refusal rather than a connection
    // cut short. Such a connection can no longer be admitted: from now on
    // it makes room for any newcomer, its own address's first.
    tell_refused_certificate(*shared, admitted.error(), remote_address(beast::get_lowest_layer(*stream).socket()));
    std::optional<HttpResponse> answer;
    if (shared->answers.refused_client_certificate)
      answer = shared->answers.refused_client_certificate(admitted.error());
    if (!answer || !slot.refuse()) co_return;
    beast::flat_buffer buffer(kReadBufferLimit);
    ByteStream bytes(*stream);
    co_await serve_requests(bytes, *deadline, buffer, *shared, slot, std::nullopt, &*answer);
    deadline->expire_after(std::chrono::seconds(1));
    auto [refused_ec] = co_await stream->async_shutdown(kTuple);
    (void)refused_ec;
    co_return;
  }
  if (*admitted && !shared->rekey(slot, (*admitted)->name)) {
    VLOG_DEBUG(kLog, {{"key", common::shown_echo((*admitted)->name)}},
               "client key holds its share of the connections");
    co_return;
  }
  // A key's connections closed while the directory judged this certificate
  // (its row replaced) did not find this one, which was not yet the key's:
  // judged again, now that a later closing would find it.
  if (*admitted && shared->keys_closed.load() != keys_closed_before) {
    auto again = co_await shared->tls->admit(stream->native_handle());
    if (!again || !*again || (*again)->name != (*admitted)->name) {
      VLOG_DEBUG(kLog, {{"key", common::shown_echo((*admitted)->name)}},
                 "client certificate refused when judged again after a key's connections were closed");
      co_return;
    }
  }
  if (!co_await placed_at_cap(*shared, slot, admitted_by)) {
    VLOG_DEBUG(kLog, "the listener is at its cap and this client's peer holds its equal split");
    co_return;
  }
  beast::flat_buffer buffer(kReadBufferLimit);
  ByteStream bytes(*stream);
  co_await serve_requests(bytes, *deadline, buffer, *shared, slot, *admitted);
  deadline->expire_after(std::chrono::seconds(1));
  auto [shut_ec] = co_await stream->async_shutdown(kTuple);
  (void)shut_ec;
}

// The answer of a plain listener to a newcomer it has no place for: 503,
// so that the client backs off instead of seeing a reset.
common::Task<void> answer_busy(tcp::socket accepted, std::shared_ptr<Shared> shared) {
  struct Done {
    Shared& shared;
    ~Done() {
      shared.answering_busy.fetch_sub(1);
      shared.busy_answered.wake();
    }
  } done{*shared};
  beast::tcp_stream stream(co_await on_session_strand(std::move(accepted)));
  auto deadline = Deadline::make(stream.get_executor(), stream.socket().native_handle());
  const DeadlineStop stopping{deadline};
  // A short answer and a short drain: this connection holds no place.
  const ServerLimits brief{.body_timeout = std::chrono::seconds(1), .body_limit = 64 * 1024};
  ByteStream bytes(stream);
  co_await refuse(bytes, *deadline, 503, "the server is at its connection limit; retry later", 11, brief);
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

// A connection's task, started like every task of the process: its failure
// is logged by the runtime, and its request gets the shutdown's grace. False
// when the runtime no longer takes tasks (the task, and its socket, are gone).
bool spawn_session(Shared& shared, common::Task<void> session) {
  auto runtime = shared.runtime.lock();
  return runtime && runtime->spawn(std::move(session), common::SpawnOptions{.name = "HTTP connection"});
}

void start_session(tcp::socket socket, const std::shared_ptr<Shared>& shared, const Shared::Admitted& admitted) {
  // A session the runtime refuses is destroyed unstarted: its slot, made in
  // its first step, never was, so its place goes back here.
  auto session = shared->tls ? tls_session(std::move(socket), shared, admitted)
                             : plain_session(std::move(socket), shared, admitted);
  if (!spawn_session(*shared, std::move(session))) shared->leave(0, *admitted.peer, StandingWord(), admitted.beyond_cap);
}

// A newcomer the listener has no place for: a 503 on plain HTTP, else a
// close. At most kBusyAnswersAtOnce such answers are written at once; while
// they are, the listener accepts no one (newcomers wait in the kernel's
// queue), so that none is closed unanswered.
common::Task<void> turn_away(tcp::socket socket, std::shared_ptr<Shared> shared) {
  constexpr std::size_t kBusyAnswersAtOnce = 32;
  shared->status->refused.fetch_add(1, std::memory_order_relaxed);
  if (shared->tls) {
    beast::error_code ignored;
    socket.close(ignored);
    co_return;
  }
  while (shared->answering_busy.load() >= kBusyAnswersAtOnce) co_await shared->busy_answered.wait();
  shared->answering_busy.fetch_add(1);
  if (!spawn_session(*shared, answer_busy(std::move(socket), shared))) shared->answering_busy.fetch_sub(1);
}

bool transient_accept_error(const beast::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory || ec.value() == ENFILE ||
         ec == asio::error::connection_reset;
}

// The client's address as its peer is named: an IPv4 address mapped into
// IPv6 is that IPv4 address.
template <class Socket>
std::string address_of(const Socket& socket) {
  beast::error_code ec;
  auto address = socket.remote_endpoint(ec).address();
  if (ec) return "unknown";
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  return address.to_string();
}

common::Task<std::string> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<Shared> shared) {
  auto executor = co_await asio::this_coro::executor;
  auto& io = io_of(acceptor.get_executor());
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(io), kTuple);
    if (ec) {
      if (!transient_accept_error(ec)) co_return ec.message();
      // Out of descriptors: give connections in flight a moment to end.
      asio::steady_timer pause(executor, std::chrono::milliseconds(50));
      co_await pause.async_wait(kTuple);
      continue;
    }
    shared->status->accepted.fetch_add(1, std::memory_order_relaxed);
    auto admitted = shared->admit(address_of(socket));
    if (!admitted) {
      co_await turn_away(std::move(socket), shared);
      continue;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    start_session(std::move(socket), shared, *admitted);
  }
}

}  // namespace

ServeControl::Closed ServeControl::close_key_connections(const std::string& key_id) {
  KeyCloser closer;
  {
    std::lock_guard lock(mutex_);
    closer = closer_;
  }
  return closer ? closer(key_id) : Closed{};
}

void ServeControl::attach(KeyCloser closer) {
  std::lock_guard lock(mutex_);
  closer_ = std::move(closer);
}

void ServeControl::detach() {
  std::lock_guard lock(mutex_);
  closer_ = nullptr;
}

void ServeStatus::set_failure(std::string text) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(text);
}

void ServeStatus::clear_failure() {
  std::lock_guard lock(mutex_);
  failure_.reset();
}

std::optional<std::string> ServeStatus::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

const std::string* HttpRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (ascii_iequal(n, name)) return &v;
  return nullptr;
}

common::Task<common::Result<void, ServeError>> serve_http(SocketAddress address, ServeOptions options,
                                                          common::WatchReceiver stop) {
  auto executor = co_await asio::this_coro::executor;
  beast::error_code ec;
  auto ip = asio::ip::make_address(address.ip, ec);
  tcp::acceptor acceptor(executor);
  tcp::endpoint endpoint(ip, address.port);
  if (!ec) acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  auto status = options.status ? options.status : std::make_shared<ServeStatus>();
  if (ec) {
    ServeError failed{ServeError::Stage::bind, fmt::format("bind {}: {}", address.to_string(), ec.message())};
    status->set_failure(failed.text);
    co_return tl::unexpected(std::move(failed));
  }
  status->clear_failure();
  status->port.store(acceptor.local_endpoint().port());

  auto shared = std::make_shared<Shared>();
  shared->runtime = common::Runtime::current();
  if (shared->runtime.expired()) {
    ServeError failed{ServeError::Stage::serve, "serve_http must run in a task of the process's runtime"};
    status->set_failure(failed.text);
    co_return tl::unexpected(std::move(failed));
  }
  shared->limits = options.limits;
  const auto share_of = [](std::size_t configured, std::size_t whole, std::size_t parts, std::size_t least) {
    return configured != 0 ? configured : std::max(whole / parts, least);
  };
  shared->key_share = share_of(options.limits.key_connections, options.limits.max_connections, 4, 1);
  shared->address_share = share_of(options.limits.address_connections, options.limits.max_connections, 2, 1);
  shared->body_share =
      share_of(options.limits.peer_body_bytes, options.limits.body_budget, 4, options.limits.body_limit);
  shared->tls = std::move(options.tls);
  shared->routes = std::move(options.routes);
  shared->answers = std::move(options.answers);
  shared->status = status;
  const auto control = std::move(options.control);
  if (control)
    control->attach([weak = std::weak_ptr<Shared>(shared)](const std::string& key_id) {
      const auto held = weak.lock();
      return held ? held->close_key(key_id) : ServeControl::Closed{};
    });

  using namespace asio::experimental::awaitable_operators;
  auto ended = co_await (accept_loop(acceptor, shared) || stop.changed());
  acceptor.close(ec);
  if (control) control->detach();
  shared->close_all();
  status->port.store(0);
  if (ended.index() == 0)
    co_return tl::unexpected(ServeError{ServeError::Stage::serve, fmt::format("accept: {}", std::get<0>(ended))});
  co_return common::Result<void, ServeError>{};
}

}  // namespace wendril::http

VISTREL_FRAME_DELETE_WARNING_ON
