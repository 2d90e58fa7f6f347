// The sending side of a resource transfer over one active link.
//
// create() turns the data (with optional metadata and request id) into one
// token-encrypted stream under the link key, cut into parts of (link MTU - 36)
// bytes, each named by its map hash, and packs the advertisement. The node
// sends the advertisement (encrypted, context ResourceAdv), attaches the
// resource to the link, routes the receiver's part requests (ResourceReq) and
// proof (ResourcePrf) here, and calls poll_timeout() from its tick, no later
// than next_deadline(), and poll_early_query() no later than
// early_query_deadline(). Every operation takes the current time in ms and
// returns the packets to send; nothing here reads a clock or does I/O.
//
// The proof: once every part went out, the resource waits retries × 500 +
// 3 RTT + 10 s for it, as long again after each query it makes when that
// wait runs out, and fails once 15 such waits ran out. A receiver proves the
// resource as it assembles it and keeps the proof to send again, so a proof
// that has not come within 3 RTT and a second was most likely lost: the
// resource asks for it early too, then (3 RTT + 1 s, and half a second more
// each time), while the wait runs, though never before the receiver, had it
// lacked a part, would have asked for it again twice (its own time-outs,
// from its last request: receiver_asks_again_by). The RTT of the early
// queries is the link's, or twice the time the receiver's first request
// took to follow the advertisement when that is less (a responder is told a
// round trip of at least half a second, whatever the real one). An early
// query counts no
// retry and moves no deadline, so a slow receiver has the whole wait for its
// proof. The receiver answers a query at once: with the proof again when it
// holds the whole resource, with its last request when it is still taking
// parts in (this system's receiver; one of the protocol alone answers only
// with the proof). So three early queries in a row that nothing answered
// within their own time-outs (3 RTT and half a second each:
// poll_query_unanswered, no later than query_unanswered_deadline; the next
// query goes as one is found unanswered, until the third), with no
// request of the receiver's since the first, say its receiver is no longer
// taking parts in (asked_in_vain): it holds them all, its proof and the
// answers being lost, or it has gone. A query itself says nothing yet, and
// one unanswered says little: its answer is lost as easily as a request.
//
// The resource owns its encrypted stream; parts are served as slices of it, so
// a request costs no cryptography beyond the hashmap update. Not thread-safe:
// the node owns it through the link and calls it under its own lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "telvane_core/resource/advertisement.hpp"
#include "telvane_core/resource/error.hpp"
#include "telvane_core/types.hpp"

namespace telvane_core::link {
class Link;
}  // namespace telvane_core::link

namespace telvane_core::resource {

// Plain buffers above this are sent uncompressed (64 MiB).
inline constexpr std::uint64_t kMaxCompressSize = 67'108'864;
// The span of map hashes searched for requested parts, and over which map
// hashes must be unique.
inline constexpr std::size_t COLLISION_GUARD = 224;
// Metadata length travels in 3 bytes.
inline constexpr std::size_t kMaxMetadataSize = (std::size_t{1} << 24) - 1;

namespace outgoing_poll {
struct Nothing {};
struct ResendAdvertisement {
  Bytes advertisement;
};
// Asks the receiver for its proof again: resource hash and expected proof.
struct QueryProof {
  std::array<std::uint8_t, kResourceProofSize> query;
};
struct Failed {};
}  // namespace outgoing_poll
using OutgoingPoll = std::variant<outgoing_poll::Nothing, outgoing_poll::ResendAdvertisement, outgoing_poll::QueryProof,
                                  outgoing_poll::Failed>;

class OutgoingResource {
 public:
  // LinkNotActive unless the link is Active; CryptoError when it has no link
  // key or encryption fails; TooLarge for metadata of 2^24 bytes or more.
  static common::Result<OutgoingResource, ResourceError> create(ByteView data, std::optional<ByteView> metadata,
                                                                std::optional<ByteView> request_id,
                                                                const link::Link& link, bool auto_compress,
                                                                RandomSource& random, std::uint64_t now_ms);

  // The part packets a request asks for (plain link packets, context
  // Resource) and, when the receiver ran out of map hashes, a hashmap update
  // (encrypted, context ResourceHmu) after them.
  common::Result<std::vector<Bytes>, ResourceError> handle_request(ByteView request, link::Link& link,
                                                                   RandomSource& random, std::uint64_t now_ms);
  // Completes the transfer on the proof this resource expects.
  common::Result<void, ResourceError> handle_proof(ByteView proof);

  std::optional<std::uint64_t> next_deadline(std::uint64_t rtt_ms) const;
  // `receiver_busy`: the receiver may still be taking in a resource
  // released before this one, and ignores this advertisement until it is
  // done: the advertisement goes again without counting towards failing.
  OutgoingPoll poll_timeout(std::uint64_t now_ms, std::uint64_t rtt_ms, bool receiver_busy = false);
  // The advertisement to send again now, its time-out starting anew, while
  // no request for this resource came yet (a receiver that ignored it,
  // busy with one released before, is done with that one); none after.
  std::optional<Bytes> advertise_again(std::uint64_t now_ms);
  // When the next early query of the proof is due (none unless awaiting
  // the proof, or when the wait would run out first). `receiver_rtt_ms`:
  // the longest round trip the receiver's own time-outs may run on (what
  // this side told it, as the link's initiator; else the link's).
  std::optional<std::uint64_t> early_query_deadline(std::uint64_t rtt_ms, std::uint64_t receiver_rtt_ms) const;
  // The early query, once due; none before.
  std::optional<outgoing_poll::QueryProof> poll_early_query(std::uint64_t now_ms, std::uint64_t rtt_ms,
                                                            std::uint64_t receiver_rtt_ms);
  // When the latest early query's own time-out passes (none while no query
  // is out unjudged since the receiver's last request, or once the
  // resource is asked_in_vain).
  std::optional<std::uint64_t> query_unanswered_deadline(std::uint64_t rtt_ms) const;
  // Judges the latest query once its time-out passed with nothing from the
  // receiver since; true once, as the third such query in a row makes the
  // resource asked_in_vain.
  bool poll_query_unanswered(std::uint64_t now_ms, std::uint64_t rtt_ms);
  // By when a receiver still lacking a part would have asked for it again,
  // twice, from its last request: its window's time-outs, for the retries
  // it made and the one after, on the round trip its time-outs may run on.
  std::uint64_t receiver_asks_again_by(std::uint64_t receiver_rtt_ms, std::uint64_t rtt_ms) const;
  // By when a receiver still lacking a part would have given the resource
  // up, from its last request: every time-out its window has left, on the
  // round trip its time-outs may run on (as receiver_asks_again_by). A
  // resource released to the next transfer while its receiver may still be
  // taking it in is served until then.
  std::uint64_t receiver_gives_up_by(std::uint64_t receiver_rtt_ms, std::uint64_t rtt_ms) const;
  // How long the receiver's first request took to follow the (last)
  // advertisement: about a round trip. None before it came.
  std::optional<std::uint64_t> first_request_after_ms() const;
  // The round trip `rtt_ms` (at least 1), or twice the one `seen` when that is
  // less: a responder is told at least half a second, whatever the real
  // one, and twice what it saw leaves room for a loaded machine.
  static std::uint64_t rtt_or_twice_seen_ms(std::uint64_t rtt_ms, std::optional<std::uint64_t> seen);

  // Every part went out, and the proof was asked for early three times in a
  // row since the receiver's last request, each query's time-out passing
  // unanswered: the receiver asks for no part any more (it holds them all,
  // its proof being lost, or it has gone).
  bool asked_in_vain() const;
  // Every part went out, and the proof was asked for early since the
  // receiver's last request, its answer yet to be judged.
  bool asked_early() const { return status_ == ResourceStatus::AwaitingProof && early_queries_ > 0; }
  // The application would give the link to its next transfer as soon as
  // every part went out, and asked while parts were still to go: it is told
  // when the last of them leaves (Node's ResourceProgress at 1). A transfer
  // nobody waits behind is told nothing, and costs its application no wake.
  void await_all_sent() { all_sent_awaited_ = true; }
  bool all_sent_awaited() const { return all_sent_awaited_; }

  const Bytes& advertisement() const { return advertisement_; }
  const ResourceHash& resource_hash() const { return resource_hash_; }
  const ResourceHash& plain_hash() const { return plain_hash_; }
  const MapHash& random_hash() const { return random_hash_; }
  const ResourceHash& expected_proof() const { return expected_proof_; }
  const std::optional<Bytes>& request_id() const { return request_id_; }
  ResourceStatus status() const { return status_; }
  std::uint64_t transfer_size() const { return stream_.size(); }
  std::uint64_t data_size() const { return data_size_; }
  std::uint64_t part_size() const { return part_size_; }
  std::uint32_t part_count() const { return static_cast<std::uint32_t>(hashmap_.size()); }
  // Part packets sent, copies of a part asked for again counted each time
  // (what moves the status to AwaitingProof).
  std::uint64_t sent_parts() const { return sent_parts_; }
  // Whether each part has gone out at least once: only then may the
  // receiver hold the whole of it. Copies make up sent_parts() before a
  // later window's parts have gone, so the status alone does not tell.
  bool every_part_sent() const { return distinct_parts_sent_ == hashmap_.size(); }
  std::uint64_t receiver_min_height() const { return receiver_min_height_; }
  std::uint64_t retries() const { return retries_; }
  std::uint64_t early_queries() const { return early_queries_; }
  bool compressed() const { return compressed_; }
  bool encrypted() const { return true; }
  bool has_metadata() const { return has_metadata_; }
  const std::vector<MapHash>& hashmap() const { return hashmap_; }
  ByteView part(std::size_t index) const;

 private:
  OutgoingResource() = default;
  std::optional<std::uint64_t> timeout_of_status(std::uint64_t rtt_ms) const;
  outgoing_poll::QueryProof proof_query() const;
  void note_activity(std::uint64_t now_ms);

  Bytes stream_;  // the token: IV, ciphertext, tag
  std::vector<MapHash> hashmap_;
  Bytes advertisement_;
  std::optional<Bytes> request_id_;
  ResourceHash resource_hash_{};
  ResourceHash plain_hash_{};
  ResourceHash expected_proof_{};
  MapHash random_hash_{};
  std::uint64_t data_size_ = 0;
  std::uint64_t part_size_ = 0;
  std::uint64_t sent_parts_ = 0;
  std::vector<bool> part_went_out_;  // by part index, sized on the first request
  std::uint64_t distinct_parts_sent_ = 0;
  std::uint64_t receiver_min_height_ = 0;
  std::uint64_t retries_ = 0;
  std::uint64_t adv_retries_ = 0;
  std::uint64_t last_activity_ = 0;
  // The receiver's window time-out (without its retries' half seconds) and
  // the round trip it runs on, taken at their longest.
  std::uint64_t receiver_window_ms(std::uint64_t receiver_rtt_ms) const;
  // Early queries since last_activity_, and when the last one went.
  std::uint64_t early_queries_ = 0;
  std::uint64_t last_early_query_ = 0;
  // The round trip the early queries and their time-outs run on: the
  // link's, or less, twice the time the receiver's first request took.
  std::uint64_t query_rtt_ms(std::uint64_t rtt_ms) const;
  // What the link's handshake showed of its round trip on this side (a
  // responder's own timing; none on an initiator): the advertisement goes
  // again on it when that is shorter than the link's.
  std::optional<std::uint64_t> handshake_rtt_seen_ms_;
  // Early queries since last_activity_ whose time-outs passed unanswered.
  std::uint64_t unanswered_queries_ = 0;
  // The receiver's last request: when it came, the parts it asked for, and
  // how many requests before it asked for the same ones (its time-outs).
  std::uint64_t last_request_ms_ = 0;
  std::vector<std::uint32_t> last_wanted_;
  std::uint64_t receiver_retries_ = 0;
  // When the advertisement last went, and when the receiver's first
  // request came; whether it asked for other parts since (it stored some).
  std::uint64_t advertised_at_ = 0;
  std::optional<std::uint64_t> first_request_ms_;
  bool receiver_stored_parts_ = false;
  bool compressed_ = false;
  bool has_metadata_ = false;
  bool request_received_ = false;
  bool all_sent_awaited_ = false;
  ResourceStatus status_ = ResourceStatus::Advertised;
};

}  // namespace telvane_core::resource
