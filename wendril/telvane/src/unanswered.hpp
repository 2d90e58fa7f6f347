#pragma once
// How long a text whose link closed under it still waits for its peer's
// answer over a link of the peer's own, and the table of durable texts whose
// transfer was proved and whose acknowledgement has not come yet. Both run
// on times given by the caller (no clock of their own); the table is not
// thread-safe: the transport's State mutex guards it.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "telvane_core/types.hpp"
#include "wendril/telvane/telvane_transport.hpp"

namespace wendril::telvane {

using telvane_core::LinkId;

// How long after its greeting (greeting_delay after the peer is heard again:
// its node announces as it starts and on each new connection, and it proves
// its identity on each new link to or from it) the answer
// of a peer that lives and handled a text still comes, over a link of its
// own whose request has been pending since the cut. This node's receiver
// sends that request again at the announce this side makes on the
// reconnection and at the greeting; one of the protocol alone sends it
// again only at its establishment time-out (12 s for one hop, counted from
// its last send), so at most that long after it is reached again. Then the
// proof, the answer's advertisement (its copy a second later under loss)
// and its parts: two seconds more.
inline constexpr std::chrono::seconds kLateAnswerAfterGreeting{14};

// The wait for a late answer once its peer was heard again after the link
// closed: the peer is greeted at `greeting`, and its answer comes by
// `until` if it comes at all.
struct HeardAgainWait {
  std::chrono::steady_clock::time_point greeting;
  std::chrono::steady_clock::time_point until;
};

// The wait for the answer to a text whose link closed at `closed_at`, the
// peer's latest announce heard at `latest_heard`: none while the peer was
// not heard since the close (a peer killed, or not reconnected yet).
inline std::optional<HeardAgainWait> heard_again_wait(std::chrono::steady_clock::time_point latest_heard,
                                                      std::chrono::steady_clock::time_point closed_at,
                                                      std::chrono::milliseconds greeting_delay) {
  if (latest_heard < closed_at) return std::nullopt;
  const auto greeting = latest_heard + greeting_delay;
  return HeardAgainWait{greeting, greeting + kLateAnswerAfterGreeting};
}

// A peer key id and the SHA-256 of a text's body: a durable text to it.
using TextOfPeer = std::pair<std::string, std::array<std::uint8_t, 32>>;

// The durable texts whose transfer the peer proved, or every part of which
// went out before their link closed (the peer may hold them whole, their
// proof lost with the link), their send having reported them handed over,
// and whose acknowledgement has not come. A text whose
// link closes can have no acknowledgement that way any more; a live peer
// sends it over a link of its own once it reaches this side again, so the
// text is given up on (due: its row goes again) only once its peer was
// heard again after the close and the late answer's wait after that
// (heard_again_wait) passed without the acknowledgement; never at the close
// itself. A peer not heard again leaves the row to its acknowledgement's
// time-out, as a text whose link stays up is. A text leaves when it is
// answered or its next attempt begins (forget), when it falls due
// (take_due), or, past kMax texts, the longest proved first.
class UnansweredTexts {
 public:
  using Time = std::chrono::steady_clock::time_point;
  static constexpr std::size_t kMax = 4096;

  // `text` was proved on `link` to the peer of `destination` at `proved_at`
  // (its last attempt's, replacing any earlier one's).
  void keep(const TextOfPeer& text, const LinkId& link, const Hash16& destination, Time proved_at) {
    texts_.insert_or_assign(text, Text{link, destination, proved_at, std::nullopt, std::nullopt});
    if (texts_.size() <= kMax) return;
    texts_.erase(std::min_element(texts_.begin(), texts_.end(), [](const auto& a, const auto& b) {
      return a.second.proved_at < b.second.proved_at;
    }));
  }

  void forget(const TextOfPeer& text) { texts_.erase(text); }

  // `links` closed at `at`: their texts now wait for their peer to be heard
  // again (a link's first close counts).
  void closed(const std::vector<LinkId>& links, Time at) {
    for (auto& [text, kept] : texts_)
      if (!kept.closed_at && std::find(links.begin(), links.end(), kept.link) != links.end()) kept.closed_at = at;
  }

  // The peer of `destination` was heard at `at`: its texts whose link closed
  // before wait for their acknowledgement until the late answer's wait after
  // the first announce heard since the close ends. A later announce within
  // the wait leaves its end: a peer killed and started again announces at
  // each start, and one started again every few seconds would otherwise
  // hold the texts its kills took until its restarts stop; a peer that lives
  // and answers later still has its answer taken, and its copy, sent again,
  // is acknowledged without being handed on again. Returns the wait when any
  // text waits so (the peer is to be greeted then), and whether this hearing
  // began the wait of any.
  struct Waiting {
    HeardAgainWait wait;
    bool begun = false;
  };
  std::optional<Waiting> heard(const Hash16& destination, Time at, std::chrono::milliseconds greeting_delay) {
    std::optional<Waiting> waits;
    for (auto& [text, kept] : texts_) {
      if (kept.destination != destination || !kept.closed_at) continue;
      auto wait = heard_again_wait(at, *kept.closed_at, greeting_delay);
      if (!wait) continue;
      const bool begun = (waits && waits->begun) || !kept.due_at;
      waits = Waiting{*wait, begun};
      if (kept.due_at) continue;
      kept.due_at = wait->until;
      if (!next_due_ || wait->until < *next_due_) next_due_ = wait->until;
    }
    return waits;
  }

  // Takes out the texts whose wait ended by `now`, their acknowledgement
  // not come. Costs nothing until the earliest such end.
  std::vector<TextOfPeer> take_due(Time now) {
    std::vector<TextOfPeer> due;
    if (!next_due_ || now < *next_due_) return due;
    next_due_.reset();
    std::erase_if(texts_, [&](const auto& entry) {
      const auto& at = entry.second.due_at;
      if (!at) return false;
      if (now >= *at) {
        due.push_back(entry.first);
        return true;
      }
      if (!next_due_ || *at < *next_due_) next_due_ = *at;
      return false;
    });
    return due;
  }

  bool contains(const TextOfPeer& text) const { return texts_.contains(text); }
  std::size_t size() const { return texts_.size(); }

 private:
  struct Text {
    LinkId link;
    Hash16 destination;
    Time proved_at;
    std::optional<Time> closed_at;  // its link closed
    std::optional<Time> due_at;     // its peer heard again since: given up on then
  };
  std::map<TextOfPeer, Text> texts_;
  std::optional<Time> next_due_;  // the earliest due_at, or earlier
};

}  // namespace wendril::telvane
