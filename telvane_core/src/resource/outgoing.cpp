#include "telvane_core/resource/outgoing.hpp"

#include <algorithm>
#include <deque>
#include <string_view>

#include "common/log.hpp"
#include "crypto/sha.hpp"
#include "resource/bzip2_codec.hpp"
#include "telvane_core/identity/token.hpp"
#include "telvane_core/resource/incoming.hpp"
#include "telvane_core/link/link.hpp"
#include "telvane_core/saturating.hpp"

namespace telvane_core::resource {

namespace {

constexpr std::string_view kOutgoingLog = "telvane_core::resource::outgoing";
// Bytes of a link packet around a part: the 19-byte header and the rest of
// the MTU budget a part leaves unused.
constexpr std::uint32_t kPartOverhead = 36;
constexpr std::size_t kRandomPrefixSize = 4;
// Receiver lag kept behind the last map hash it reported.
constexpr std::uint64_t kReceiverLag = 76;
// Advertisement resends before the transfer fails.
constexpr std::uint64_t kMaxAdvRetries = 3;
// Time-outs in a row before the transfer fails.
constexpr std::uint64_t kMaxOutgoingRetries = 15;
// The wait for a proof after every part went out (and after each query
// when it ran out), on top of three round trips and half a second per query
// already made.
constexpr std::uint64_t kProofWaitBaseMs = 10'000;
// An early query of a proof that has not come: three round trips, this and
// half a second per early query already made after the last part (or the
// last query the wait made). A query that comes before the receiver
// assembled (a large resource on a slow machine) finds no proof there and
// is ignored; the next one follows.
constexpr std::uint64_t kEarlyQueryBaseMs = 1'000;
// The time-out of an early query, on top of three round trips: the
// receiver answers one at once (the proof, or its last request), so this
// is room for a loaded machine at either end.
constexpr std::uint64_t kQueryAnswerWaitMs = 500;
// Early queries in a row whose answers never came before the receiver is
// taken for one no longer taking the resource in: an answer (a request, or
// the proof) is lost as easily as the requests before it were, so one
// silence says little; three, each sent as the one before it went
// unanswered, with none of the receiver's own requests between them, say
// it has gone or holds it all.
constexpr std::uint64_t kUnansweredQueriesToGiveWay = 3;
// Fresh random hashes tried when map hashes collide; only a broken random
// source or cipher could make them collide this often.
constexpr int kMaxHashmapAttempts = 64;

}  // namespace

common::Result<OutgoingResource, ResourceError> OutgoingResource::create(ByteView data,
                                                                         std::optional<ByteView> metadata,
                                                                         std::optional<ByteView> request_id,
                                                                         const link::Link& link, bool auto_compress,
                                                                         RandomSource& random, std::uint64_t now_ms) {
  if (link.state() != link::LinkState::Active) return common::make_unexpected(resource_error::LinkNotActive{});
  if (metadata && metadata->size() > kMaxMetadataSize) return common::make_unexpected(resource_error::TooLarge{});
  const auto& key = link.link_key();
  if (!key) return common::make_unexpected(resource_error::CryptoError{});

  OutgoingResource r;
  r.part_size_ = link.mtu() > kPartOverhead ? link.mtu() - kPartOverhead : 1;
  if (request_id) r.request_id_.emplace(request_id->begin(), request_id->end());
  r.has_metadata_ = metadata.has_value();

  // The plaintext is the random prefix and the payload; the plain buffer (what
  // the hashes cover) is built straight after the prefix.
  const std::size_t prefix_size = metadata ? 3 + metadata->size() : 0;
  Bytes plaintext(kRandomPrefixSize + prefix_size + data.size());
  random.fill(std::span(plaintext).first(kRandomPrefixSize));
  auto at = plaintext.begin() + kRandomPrefixSize;
  if (metadata) {
    const std::size_t n = metadata->size();
    *at++ = static_cast<std::uint8_t>(n >> 16);
    *at++ = static_cast<std::uint8_t>(n >> 8);
    *at++ = static_cast<std::uint8_t>(n);
    at = std::copy(metadata->begin(), metadata->end(), at);
  }
  std::copy(data.begin(), data.end(), at);
  const ByteView plain = ByteView(plaintext).subspan(kRandomPrefixSize);
  r.data_size_ = plain.size();
  // Every hash of the resource starts with the plain buffer: one pass over it.
  crypto::Sha256 plain_state;
  plain_state.update(plain);
  r.plain_hash_ = crypto::Sha256(plain_state).finish();

  if (auto_compress && plain.size() <= kMaxCompressSize) {
    if (auto packed = bzip2_codec::compress(plain); packed && packed->size() < plain.size()) {
      plaintext.resize(kRandomPrefixSize + packed->size());
      std::copy(packed->begin(), packed->end(), plaintext.begin() + kRandomPrefixSize);
      r.compressed_ = true;
    }
  }

  std::array<std::uint8_t, identity::kTokenIvSize> iv;
  random.fill(iv);
  auto token = identity::token::encrypt(key->view(), iv, plaintext);
  if (!token) return common::make_unexpected(resource_error::CryptoError{});
  r.stream_ = std::move(*token);

  const std::size_t part_count = (r.stream_.size() + r.part_size_ - 1) / r.part_size_;
  r.hashmap_.reserve(part_count);
  std::deque<std::uint32_t> guard;
  for (int attempt = 0;; ++attempt) {
    if (attempt == kMaxHashmapAttempts) return common::make_unexpected(resource_error::CryptoError{});
    random.fill(r.random_hash_);
    r.resource_hash_ = crypto::Sha256(plain_state).update(r.random_hash_).finish();
    const auto proof = make_resource_proof(plain_state, r.resource_hash_);
    std::copy(proof.begin() + 32, proof.end(), r.expected_proof_.begin());
    r.hashmap_.clear();
    guard.clear();
    bool collided = false;
    for (std::size_t k = 0; k < part_count && !collided; ++k) {
      const MapHash h = map_hash(r.part(k), r.random_hash_);
      const std::uint32_t map_key = map_hash_key(h);
      if (std::find(guard.begin(), guard.end(), map_key) != guard.end()) {
        VLOG_DEBUG(kOutgoingLog, {{"part", k}}, "map hash collision, drawing a new random hash");
        collided = true;
        break;
      }
      guard.push_back(map_key);
      if (guard.size() > COLLISION_GUARD) guard.pop_front();
      r.hashmap_.push_back(h);
    }
    if (!collided) break;
  }

  ResourceAdvertisement ad;
  ad.transfer_size = r.stream_.size();
  ad.data_size = r.data_size_;
  ad.parts = static_cast<std::uint32_t>(part_count);
  ad.resource_hash = r.resource_hash_;
  ad.random_hash = r.random_hash_;
  ad.plain_hash = r.plain_hash_;
  ad.segment_index = 1;
  ad.total_segments = 1;
  ad.request_id = r.request_id_;
  ad.flags.encrypted = true;
  ad.flags.compressed = r.compressed_;
  ad.flags.has_metadata = r.has_metadata_;
  const std::size_t first_segment = std::min(part_count, HASHMAP_MAX_LEN);
  ad.hashmap.reserve(first_segment * 4);
  for (std::size_t k = 0; k < first_segment; ++k)
    ad.hashmap.insert(ad.hashmap.end(), r.hashmap_[k].begin(), r.hashmap_[k].end());
  r.advertisement_ = ad.pack();
  r.last_activity_ = now_ms;
  r.advertised_at_ = now_ms;
  r.handshake_rtt_seen_ms_ = link.handshake_rtt_seen_ms();
  return r;
}

ByteView OutgoingResource::part(std::size_t index) const {
  const std::size_t start = index * part_size_;
  if (start >= stream_.size()) return {};
  return ByteView(stream_).subspan(start, std::min<std::size_t>(part_size_, stream_.size() - start));
}

common::Result<std::vector<Bytes>, ResourceError> OutgoingResource::handle_request(ByteView request_bytes,
                                                                                   link::Link& link,
                                                                                   RandomSource& random,
                                                                                   std::uint64_t now_ms) {
  if (status_ == ResourceStatus::Failed) return common::make_unexpected(resource_error::Cancelled{});
  auto request = PartRequest::parse(request_bytes);
  if (!request || request->resource_hash != resource_hash_)
    return common::make_unexpected(resource_error::InvalidRequest{});
  if (status_ == ResourceStatus::Advertised) status_ = ResourceStatus::Transferring;
  request_received_ = true;
  retries_ = 0;
  note_activity(now_ms);

  std::vector<std::uint32_t> wanted(request->requested.size());
  std::transform(request->requested.begin(), request->requested.end(), wanted.begin(), map_hash_key);
  // The same parts asked for again: the receiver's window timed out, and
  // its next time-out is half a second longer. Other parts after a first
  // request: it stored some, and timed how long one took to come.
  if (!first_request_ms_) {
    first_request_ms_ = now_ms;
  } else if (wanted == last_wanted_) {
    receiver_retries_ = saturating::add(receiver_retries_, 1);
  } else {
    receiver_retries_ = 0;
    receiver_stored_parts_ = true;
  }
  last_wanted_ = wanted;
  last_request_ms_ = now_ms;
  std::vector<Bytes> packets;
  const std::size_t count = hashmap_.size();
  const std::size_t search_end = std::min<std::size_t>(count, saturating::add(receiver_min_height_, COLLISION_GUARD));
  for (std::size_t k = static_cast<std::size_t>(receiver_min_height_); k < search_end; ++k) {
    if (std::find(wanted.begin(), wanted.end(), map_hash_key(hashmap_[k])) == wanted.end()) continue;
    auto packet = link.build_plain_packet(part(k), packet::PacketContext::Resource);
    if (!packet) return common::make_unexpected(resource_error::LinkNotActive{});
    packets.push_back(std::move(*packet));
    ++sent_parts_;
    if (part_went_out_.empty()) part_went_out_.resize(count, false);
    if (!part_went_out_[k]) {
      part_went_out_[k] = true;
      ++distinct_parts_sent_;
    }
  }

  if (request->last_map_hash) {
    std::uint64_t m = std::max<std::uint64_t>(search_end, receiver_min_height_);
    for (std::size_t k = static_cast<std::size_t>(receiver_min_height_); k < search_end; ++k) {
      if (hashmap_[k] == *request->last_map_hash) {
        m = k + 1;
        break;
      }
    }
    receiver_min_height_ = m >= kReceiverLag ? m - kReceiverLag : 0;
    const std::uint64_t segment = m / HASHMAP_MAX_LEN;
    const std::size_t first = static_cast<std::size_t>(std::min<std::uint64_t>(segment * HASHMAP_MAX_LEN, count));
    const std::size_t last = std::min(first + HASHMAP_MAX_LEN, count);
    Bytes hashes;
    hashes.reserve((last - first) * 4);
    for (std::size_t k = first; k < last; ++k) hashes.insert(hashes.end(), hashmap_[k].begin(), hashmap_[k].end());
    const Bytes payload = HashmapUpdate{resource_hash_, segment, hashes}.pack();
    auto packet = link.build_packet(payload, packet::PacketContext::ResourceHmu, random);
    if (!packet) return common::make_unexpected(resource_error::LinkNotActive{});
    packets.push_back(std::move(*packet));
  }

  if (sent_parts_ >= count && status_ != ResourceStatus::AwaitingProof) {
    status_ = ResourceStatus::AwaitingProof;
    retries_ = 0;
  }
  return packets;
}

common::Result<void, ResourceError> OutgoingResource::handle_proof(ByteView proof) {
  if (status_ == ResourceStatus::Failed) return common::make_unexpected(resource_error::Cancelled{});
  if (proof.size() != kResourceProofSize || !std::equal(resource_hash_.begin(), resource_hash_.end(), proof.begin()) ||
      !std::equal(expected_proof_.begin(), expected_proof_.end(), proof.begin() + 32))
    return common::make_unexpected(resource_error::InvalidProof{});
  status_ = ResourceStatus::Complete;
  return {};
}

std::optional<std::uint64_t> OutgoingResource::timeout_of_status(std::uint64_t rtt_ms) const {
  using saturating::add;
  using saturating::mul;
  const std::uint64_t r = std::max<std::uint64_t>(rtt_ms, 1);
  switch (status_) {
    case ResourceStatus::Advertised: return add(mul(6, rtt_or_twice_seen_ms(r, handshake_rtt_seen_ms_)), 1000);
    case ResourceStatus::Transferring: return add(add(mul(retries_, 500), mul(request_received_ ? 2 : 4, r)), 10'000);
    case ResourceStatus::AwaitingProof: return add(add(mul(retries_, 500), mul(3, r)), kProofWaitBaseMs);
    default: return std::nullopt;
  }
}

std::optional<std::uint64_t> OutgoingResource::next_deadline(std::uint64_t rtt_ms) const {
  auto timeout = timeout_of_status(rtt_ms);
  if (!timeout) return std::nullopt;
  return saturating::add(last_activity_, *timeout);
}

void OutgoingResource::note_activity(std::uint64_t now_ms) {
  last_activity_ = now_ms;
  early_queries_ = 0;
  unanswered_queries_ = 0;
}

outgoing_poll::QueryProof OutgoingResource::proof_query() const {
  outgoing_poll::QueryProof query;
  std::copy(resource_hash_.begin(), resource_hash_.end(), query.query.begin());
  std::copy(expected_proof_.begin(), expected_proof_.end(), query.query.begin() + 32);
  return query;
}

OutgoingPoll OutgoingResource::poll_timeout(std::uint64_t now_ms, std::uint64_t rtt_ms, bool receiver_busy) {
  auto timeout = timeout_of_status(rtt_ms);
  if (!timeout || saturating::elapsed(now_ms, last_activity_) < *timeout) return outgoing_poll::Nothing{};
  if (status_ == ResourceStatus::Advertised) {
    if (!receiver_busy && ++adv_retries_ > kMaxAdvRetries) {
      status_ = ResourceStatus::Failed;
      return outgoing_poll::Failed{};
    }
    last_activity_ = now_ms;
    advertised_at_ = now_ms;
    return outgoing_poll::ResendAdvertisement{advertisement_};
  }
  ++retries_;
  note_activity(now_ms);
  if (retries_ > kMaxOutgoingRetries) {
    status_ = ResourceStatus::Failed;
    return outgoing_poll::Failed{};
  }
  if (status_ == ResourceStatus::Transferring) return outgoing_poll::Nothing{};
  return proof_query();
}

std::optional<Bytes> OutgoingResource::advertise_again(std::uint64_t now_ms) {
  if (status_ != ResourceStatus::Advertised) return std::nullopt;
  last_activity_ = now_ms;
  advertised_at_ = now_ms;
  return advertisement_;
}

std::optional<std::uint64_t> OutgoingResource::first_request_after_ms() const {
  if (!first_request_ms_) return std::nullopt;
  return saturating::elapsed(*first_request_ms_, advertised_at_);
}

std::uint64_t OutgoingResource::receiver_window_ms(std::uint64_t receiver_rtt_ms) const {
  using saturating::add;
  using saturating::mul;
  // A receiver's window times out after retries × 500 + r × max(outstanding,
  // 1) × (4 before its first part, else 2) + 250 ms, r its round trip, or
  // less: the time one part took to come after its request, once it stored
  // one after a request (it then asked for other parts), which is about a
  // round trip as this side sees it (the time its first request took to
  // follow the advertisement).
  std::uint64_t r = std::max<std::uint64_t>(receiver_rtt_ms, 1);
  std::uint64_t factor = 4;
  if (receiver_stored_parts_) {
    factor = 2;
    r = rtt_or_twice_seen_ms(r, first_request_after_ms());
  }
  return add(mul(mul(r, std::max<std::uint64_t>(last_wanted_.size(), 1)), factor), 250);
}

std::uint64_t OutgoingResource::receiver_asks_again_by(std::uint64_t receiver_rtt_ms, std::uint64_t rtt_ms) const {
  using saturating::add;
  using saturating::mul;
  // Taken at its longest, for the retries it has made and the one after
  // (the request it then sends may be lost too), each request's way here a
  // round trip.
  const std::uint64_t window = receiver_window_ms(receiver_rtt_ms);
  const std::uint64_t first = add(mul(receiver_retries_, 500), window);
  const std::uint64_t second = add(mul(add(receiver_retries_, 1), 500), window);
  return add(last_request_ms_, add(add(first, second), mul(2, std::max<std::uint64_t>(rtt_ms, 1))));
}

std::uint64_t OutgoingResource::receiver_gives_up_by(std::uint64_t receiver_rtt_ms, std::uint64_t rtt_ms) const {
  using saturating::add;
  using saturating::mul;
  // Its time-outs from the retries it made to its last: n × 500 + window
  // each, n running from receiver_retries_ to kMaxIncomingRetries - 1.
  const std::uint64_t from = std::min(receiver_retries_, kMaxIncomingRetries);
  const std::uint64_t left = kMaxIncomingRetries - from;
  const std::uint64_t halves = (from + kMaxIncomingRetries - 1) * left / 2;  // sum of n over those retries
  const std::uint64_t waits = add(mul(left, receiver_window_ms(receiver_rtt_ms)), mul(halves, 500));
  return add(last_request_ms_, add(waits, mul(2, std::max<std::uint64_t>(rtt_ms, 1))));
}

std::optional<std::uint64_t> OutgoingResource::early_query_deadline(std::uint64_t rtt_ms,
                                                                   std::uint64_t receiver_rtt_ms) const {
  using saturating::add;
  using saturating::mul;
  if (status_ != ResourceStatus::AwaitingProof) return std::nullopt;
  const std::uint64_t r = query_rtt_ms(rtt_ms);
  const std::uint64_t since = early_queries_ == 0 ? last_activity_ : last_early_query_;
  std::uint64_t due = add(since, add(add(mul(3, r), kEarlyQueryBaseMs), mul(early_queries_, 500)));
  // The last query went unanswered for its time-out, and too few did yet to
  // say the receiver is gone: the next one goes at once, so that a lost
  // answer costs its time-out, not the wait between queries.
  if (early_queries_ > 0 && unanswered_queries_ == early_queries_ && unanswered_queries_ < kUnansweredQueriesToGiveWay)
    due = add(last_early_query_, add(mul(3, r), kQueryAnswerWaitMs));
  // Not while a part its receiver lacks may still be asked for: a query
  // then answered by nothing says nothing of the proof.
  if (early_queries_ == 0 && request_received_) due = std::max(due, receiver_asks_again_by(receiver_rtt_ms, rtt_ms));
  const auto wait_ends = next_deadline(rtt_ms);
  if (wait_ends && due >= *wait_ends) return std::nullopt;
  return due;
}

std::optional<outgoing_poll::QueryProof> OutgoingResource::poll_early_query(std::uint64_t now_ms, std::uint64_t rtt_ms,
                                                                            std::uint64_t receiver_rtt_ms) {
  const auto due = early_query_deadline(rtt_ms, receiver_rtt_ms);
  if (!due || now_ms < *due) return std::nullopt;
  ++early_queries_;
  last_early_query_ = now_ms;
  return proof_query();
}

bool OutgoingResource::asked_in_vain() const {
  return status_ == ResourceStatus::AwaitingProof && unanswered_queries_ >= kUnansweredQueriesToGiveWay;
}

std::optional<std::uint64_t> OutgoingResource::query_unanswered_deadline(std::uint64_t rtt_ms) const {
  // Each query is judged once, at its own time-out; the next one goes
  // later (early_query_deadline), so the latest is the one to judge.
  if (status_ != ResourceStatus::AwaitingProof || unanswered_queries_ >= early_queries_ ||
      unanswered_queries_ >= kUnansweredQueriesToGiveWay)
    return std::nullopt;
  return saturating::add(last_early_query_, saturating::add(saturating::mul(3, query_rtt_ms(rtt_ms)), kQueryAnswerWaitMs));
}

std::uint64_t OutgoingResource::query_rtt_ms(std::uint64_t rtt_ms) const {
  // The receiver's first request, about a round trip after the
  // advertisement, shows the real round trip.
  return rtt_or_twice_seen_ms(rtt_ms, first_request_after_ms());
}

std::uint64_t OutgoingResource::rtt_or_twice_seen_ms(std::uint64_t rtt_ms, std::optional<std::uint64_t> seen) {
  const std::uint64_t r = std::max<std::uint64_t>(rtt_ms, 1);
  if (!seen) return r;
  return std::min(r, std::max<std::uint64_t>(saturating::mul(2, *seen), 1));
}

bool OutgoingResource::poll_query_unanswered(std::uint64_t now_ms, std::uint64_t rtt_ms) {
  const auto due = query_unanswered_deadline(rtt_ms);
  if (!due || now_ms < *due) return false;
  ++unanswered_queries_;
  return asked_in_vain();
}

}  // namespace telvane_core::resource
