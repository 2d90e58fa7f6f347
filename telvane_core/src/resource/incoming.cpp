#include "telvane_core/resource/incoming.hpp"

#include <algorithm>
#include <string_view>

#include "common/log.hpp"
#include "crypto/sha.hpp"
#include "resource/bzip2_codec.hpp"
#include "telvane_core/link/link.hpp"
#include "telvane_core/saturating.hpp"

namespace telvane_core::resource {

namespace {

constexpr std::string_view kIncomingLog = "telvane_core::resource::incoming";
// A part may match this many positions past the window.
constexpr std::uint64_t kWindowSlack = 4;
constexpr std::uint64_t kInitialWindow = 4;
constexpr std::uint64_t kInitialWindowMax = 10;
constexpr std::uint64_t kRateSlow = 1000;
constexpr std::uint64_t kRateMedium = 15000;
constexpr std::uint64_t kRateFast = 50000;
constexpr std::uint64_t kWindowMaxSlow = 4;
constexpr std::uint64_t kWindowMaxMedium = 10;
constexpr std::uint64_t kWindowMaxFast = 75;
constexpr std::size_t kSenderPrefixSize = 4;

}  // namespace

common::Result<IncomingStart, ResourceError> IncomingResource::create(const ResourceAdvertisement& ad,
                                                                      std::size_t link_mdu, std::uint64_t part_size,
                                                                      std::uint64_t now_ms, std::uint64_t size_limit) {
  // The plain size is the sender's word, but a transfer we would refuse at
  // the end is refused before anything is sized from it.
  if (ad.transfer_size > size_limit || ad.data_size > size_limit)
    return common::make_unexpected(resource_error::TooLarge{});
  // With a part size the count is what the transfer size needs. Without one
  // the parts may be of any size, but each carries at least a byte: the table
  // sized from the count stays bounded by the transfer size all the same.
  const std::uint64_t needed = part_size == 0
                                   ? std::max<std::uint64_t>(ad.transfer_size, 1)
                                   : std::max<std::uint64_t>((ad.transfer_size + part_size - 1) / part_size, 1);
  if (ad.parts > needed) return common::make_unexpected(resource_error::InvalidAdvertisement{});

  IncomingResource r;
  r.part_count_ = ad.parts;
  r.parts_.resize(ad.parts);
  r.hashmap_.resize(ad.parts);
  const std::size_t known = std::min<std::size_t>(ad.parts, ad.hashmap.size() / 4);
  for (std::size_t i = 0; i < known; ++i) {
    MapHash h;
    std::copy_n(ad.hashmap.begin() + static_cast<std::ptrdiff_t>(4 * i), 4, h.begin());
    r.hashmap_[i] = h;
  }
  r.hashmap_height_ = known;
  r.request_id_ = ad.request_id;
  r.resource_hash_ = ad.resource_hash;
  r.plain_hash_ = ad.plain_hash;
  r.random_hash_ = ad.random_hash;
  r.flags_ = ad.flags;
  r.transfer_size_ = ad.transfer_size;
  r.data_size_ = ad.data_size;
  r.size_limit_ = size_limit;
  r.segment_index_ = ad.segment_index;
  r.total_segments_ = ad.total_segments;
  r.part_size_ = part_size;
  r.link_mdu_ = link_mdu;
  r.window_ = kInitialWindow;
  r.window_max_ = kInitialWindowMax;
  r.last_activity_ = now_ms;
  Bytes request = r.request_next();
  r.request_sent_at_ = now_ms;
  return IncomingStart{std::move(r), std::move(request)};
}

Bytes IncomingResource::request_next() {
  outstanding_ = 0;
  while (consecutive_height_ < part_count_ && parts_[consecutive_height_]) ++consecutive_height_;
  PartRequest request;
  request.resource_hash = resource_hash_;
  bool exhausted = false;
  if (consecutive_height_ < part_count_) {
    const std::uint64_t end = std::min<std::uint64_t>(part_count_, saturating::add(consecutive_height_, window_));
    for (std::uint64_t i = consecutive_height_; i < end; ++i) {
      if (parts_[i]) continue;
      if (!hashmap_[i]) {
        exhausted = true;
        break;
      }
      request.requested.push_back(*hashmap_[i]);
      ++outstanding_;
    }
  }
  if (!exhausted) {
    VLOG_DEBUG(kIncomingLog, "REQ: NOT_EXHAUSTED, outstanding={}, consecutive_height={}, hashmap_height={}, window={}",
               outstanding_, consecutive_height_, hashmap_height_, window_);
  } else {
    MapHash last{};
    if (hashmap_height_ == 0) {
      VLOG_WARN(kIncomingLog, "REQ: HASHMAP_EXHAUSTED but hashmap_height=0!");
    } else if (!hashmap_[hashmap_height_ - 1]) {
      VLOG_WARN(kIncomingLog, "REQ: HASHMAP_EXHAUSTED but last entry is None!");
    } else {
      last = *hashmap_[hashmap_height_ - 1];
      VLOG_DEBUG(kIncomingLog,
                 "REQ: HASHMAP_EXHAUSTED, hashmap_height={}, last_map_hash={:02x}{:02x}{:02x}{:02x}, outstanding={}, "
                 "consecutive_height={}, window={}",
                 hashmap_height_, last[0], last[1], last[2], last[3], outstanding_, consecutive_height_, window_);
    }
    request.last_map_hash = last;
    waiting_for_hmu_ = true;
  }
  Bytes bytes = request.pack();
  received_since_request_ = 0;
  last_request_ = bytes;
  return bytes;
}

PartOutcome IncomingResource::receive_part(ByteView part, std::uint64_t now_ms) {
  if (status_ != ResourceStatus::Transferring) return part_outcome::Ignored{};
  // The sender cuts parts of the link's part size: a longer one is not one of
  // its parts, and storing it would let the parts outgrow the transfer size.
  if (part.size() > part_size_ && part_size_ != 0) return part_outcome::Ignored{};
  // Without a part size, the transfer size is what bounds the stored parts.
  if (part_size_ == 0 && part.size() > transfer_size_ - std::min(stored_bytes_, transfer_size_))
    return part_outcome::Ignored{};
  const MapHash h = map_hash(part, random_hash_);
  const std::uint64_t end = std::min<std::uint64_t>(
      part_count_, saturating::add(saturating::add(consecutive_height_, window_), kWindowSlack));
  std::optional<std::uint64_t> index;
  for (std::uint64_t i = consecutive_height_; i < end; ++i) {
    if (!parts_[i] && hashmap_[i] == h) {
      index = i;
      break;
    }
  }
  if (!index) return part_outcome::Ignored{};

  parts_[*index].emplace(part.begin(), part.end());
  stored_bytes_ += part.size();
  ++present_;
  const std::uint64_t outstanding_before = outstanding_;
  if (outstanding_ > 0) --outstanding_;
  const bool first_since_request = received_since_request_ == 0;
  ++received_since_request_;
  last_activity_ = now_ms;
  part_received_ = true;
  retries_ = 0;

  if (request_sent_at_ && first_since_request && now_ms > *request_sent_at_) {
    const std::uint64_t per_part = part_count_ != 0 ? transfer_size_ / part_count_ : part_size_;
    rate_ = saturating::mul(per_part, 1000) / (now_ms - *request_sent_at_);
  }
  if (outstanding_before >= 2) return part_outcome::Stored{};

  if (++windows_completed_ >= window_ + kWindowSlack) {
    if (window_ < window_max_) ++window_;
    windows_completed_ = 0;
  }
  if (rate_ > kRateFast) {
    window_max_ = kWindowMaxFast;
  } else if (rate_ < kRateSlow) {
    window_max_ = kWindowMaxSlow;
    window_ = std::min(window_, kWindowMaxSlow);
  } else if (rate_ < kRateMedium) {
    window_max_ = kWindowMaxMedium;
    window_ = std::min(window_, kWindowMaxMedium);
  }
  if (present_ == part_count_) {
    status_ = ResourceStatus::Assembling;
    return part_outcome::ReadyToAssemble{};
  }
  if (waiting_for_hmu_) {
    VLOG_DEBUG(kIncomingLog, "Window complete but waiting_for_hmu=true, consecutive_height={}, hashmap_height={}",
               consecutive_height_, hashmap_height_);
    return part_outcome::Stored{};
  }
  Bytes request = request_next();
  request_sent_at_ = now_ms;
  return part_outcome::Request{std::move(request)};
}

common::Result<Bytes, ResourceError> IncomingResource::handle_hashmap_update(ByteView payload) {
  if (status_ == ResourceStatus::Failed) return common::make_unexpected(resource_error::Cancelled{});
  auto update = HashmapUpdate::parse(payload);
  if (!update || update->resource_hash != resource_hash_)
    return common::make_unexpected(resource_error::InvalidHashmap{});
  const std::size_t entries = update->hashes.size() / 4;
  VLOG_DEBUG(kIncomingLog, "HMU received: segment={}, seg_len={}, num_entries={}, hashmap_height_before={}",
             update->segment, update->hashes.size(), entries, hashmap_height_);
  const std::uint64_t first = saturating::mul(update->segment, HASHMAP_MAX_LEN);
  for (std::size_t j = 0; j < entries; ++j) {
    const std::uint64_t index = saturating::add(first, j);
    if (index >= part_count_) break;
    if (!hashmap_[index]) ++hashmap_height_;
    MapHash h;
    std::copy_n(update->hashes.begin() + static_cast<std::ptrdiff_t>(4 * j), 4, h.begin());
    hashmap_[index] = h;
  }
  waiting_for_hmu_ = false;
  retries_ = 0;
  return request_next();
}

std::uint64_t IncomingResource::timeout_ms(std::uint64_t rtt_ms) const {
  using saturating::add;
  using saturating::mul;
  std::uint64_t r = std::max<std::uint64_t>(rtt_ms, 1);
  if (part_count_ != 0 && rate_ != 0) r = std::min(r, mul(transfer_size_, 1000) / part_count_ / rate_);
  const std::uint64_t factor = part_received_ ? 2 : 4;
  return add(add(mul(retries_, 500), mul(mul(r, std::max<std::uint64_t>(outstanding_, 1)), factor)), 250);
}

std::optional<std::uint64_t> IncomingResource::next_deadline(std::uint64_t rtt_ms) const {
  if (status_ != ResourceStatus::Transferring) return std::nullopt;
  return saturating::add(last_activity_, timeout_ms(rtt_ms));
}

TimeoutOutcome IncomingResource::check_timeout(std::uint64_t now_ms, std::uint64_t rtt_ms) {
  if (status_ != ResourceStatus::Transferring) return timeout_outcome::Nothing{};
  if (saturating::elapsed(now_ms, last_activity_) < timeout_ms(rtt_ms)) return timeout_outcome::Nothing{};
  ++retries_;
  VLOG_DEBUG(kIncomingLog,
             "Resource timeout: retry={}/{}, waiting_for_hmu={}, consecutive_height={}, hashmap_height={}, "
             "outstanding={}",
             retries_, kMaxIncomingRetries, waiting_for_hmu_, consecutive_height_, hashmap_height_, outstanding_);
  if (retries_ >= kMaxIncomingRetries) {
    status_ = ResourceStatus::Failed;
    return timeout_outcome::Failed{};
  }
  last_activity_ = now_ms;
  Bytes request = request_next();
  request_sent_at_ = now_ms;
  return timeout_outcome::Request{std::move(request)};
}

std::optional<Bytes> IncomingResource::repeat_request(std::uint64_t now_ms) {
  if (status_ != ResourceStatus::Transferring || !last_request_) return std::nullopt;
  last_activity_ = now_ms;
  request_sent_at_ = now_ms;
  received_since_request_ = 0;
  return last_request_;
}

common::Result<AssembledResource, ResourceError> IncomingResource::assemble(const link::Link& link) {
  if (status_ != ResourceStatus::Assembling) return common::make_unexpected(resource_error::InvalidRequest{});
  std::size_t total = 0;
  for (const auto& p : parts_) {
    if (!p) return common::make_unexpected(resource_error::HashMismatch{});
    total += p->size();
  }
  Bytes stream;
  stream.reserve(total);
  for (const auto& p : parts_) stream.insert(stream.end(), p->begin(), p->end());

  auto decrypted = link.decrypt(stream);
  if (!decrypted) return common::make_unexpected(resource_error::CryptoError{});
  stream = Bytes{};
  Bytes plain = std::move(*decrypted);
  if (plain.size() < kSenderPrefixSize) return common::make_unexpected(resource_error::HashMismatch{});
  plain.erase(plain.begin(), plain.begin() + kSenderPrefixSize);

  if (flags_.compressed) {
    auto out = bzip2_codec::decompress(plain, static_cast<std::size_t>(size_limit_));
    if (out.status == bzip2_codec::DecompressStatus::TooLarge) {
      VLOG_WARN(kIncomingLog, {{"limit", size_limit_}}, "resource expands beyond the size limit; refused");
      return common::make_unexpected(resource_error::TooLarge{});
    }
    if (out.status != bzip2_codec::DecompressStatus::Ok)
      return common::make_unexpected(resource_error::DecompressionFailed{});
    plain = std::move(out.output);
  }

  crypto::Sha256 plain_state;
  plain_state.update(plain);
  if (crypto::Sha256(plain_state).update(random_hash_).finish() != resource_hash_) {
    status_ = ResourceStatus::Corrupt;
    return common::make_unexpected(resource_error::HashMismatch{});
  }
  proof_ = make_resource_proof(std::move(plain_state), resource_hash_);

  AssembledResource out;
  if (segment_index_ == 1 && flags_.has_metadata) {
    if (plain.size() < 3) return common::make_unexpected(resource_error::HashMismatch{});
    const std::size_t length = std::size_t{plain[0]} << 16 | std::size_t{plain[1]} << 8 | plain[2];
    if (plain.size() - 3 < length) return common::make_unexpected(resource_error::HashMismatch{});
    out.metadata.emplace(plain.begin() + 3, plain.begin() + 3 + static_cast<std::ptrdiff_t>(length));
    plain.erase(plain.begin(), plain.begin() + 3 + static_cast<std::ptrdiff_t>(length));
  }
  out.data = std::move(plain);
  status_ = ResourceStatus::Complete;
  // Nothing needs the parts any more; the count of them stays for progress().
  parts_ = {};
  return out;
}

common::Result<std::array<std::uint8_t, kResourceProofSize>, ResourceError> IncomingResource::build_proof() const {
  if (!proof_) return common::make_unexpected(resource_error::InvalidRequest{});
  return *proof_;
}

std::pair<std::uint32_t, float> IncomingResource::progress() const {
  if (part_count_ == 0) return {0, 1.0f};
  return {part_count_, static_cast<float>(present_) / static_cast<float>(part_count_)};
}

}  // namespace telvane_core::resource
