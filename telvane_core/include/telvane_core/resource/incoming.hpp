// The receiving side of a resource transfer over one active link.
//
// Created from a decoded advertisement that the node chose to accept, it asks
// for parts in windows of map hashes, stores the parts that arrive, sizes its
// window from the measured rate, asks for more of the hashmap when it runs
// out, asks again after time-outs, and finally joins, decrypts, decompresses
// and verifies the data and builds the proof. The node sends the requests it
// returns (encrypted, context ResourceReq), hands it the payloads of Resource
// and ResourceHmu packets, calls check_timeout() from its tick no later than
// next_deadline(), and after assembly sends the proof (plain, ResourcePrf).
//
// Memory is bounded by what the receiver accepts, never by what the sender
// announces: create() refuses a transfer or plain size above the receiver's
// limit (TooLarge) and a part count the transfer size cannot fill; a part
// longer than the part size is ignored, so the stored parts never exceed the
// transfer size by more than one part (without a part size, a part that would
// take them past the transfer size is ignored); decompression stops at the
// limit.
//
// Not thread-safe: the node owns it through the link and calls it under its
// own lock.
#pragma once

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

// The receiver's limit when the node configures none (16 MiB).
inline constexpr std::uint64_t kDefaultMaxResourceSize = 16 * 1024 * 1024;
// Time-outs in a row that fail the transfer.
inline constexpr std::uint64_t kMaxIncomingRetries = 16;

namespace part_outcome {
// Not a part this resource expects now (or a duplicate): nothing changed.
struct Ignored {};
struct Stored {};
// The window completed: send this request for the next one.
struct Request {
  Bytes request;
};
struct ReadyToAssemble {};
}  // namespace part_outcome
using PartOutcome =
    std::variant<part_outcome::Ignored, part_outcome::Stored, part_outcome::Request, part_outcome::ReadyToAssemble>;

namespace timeout_outcome {
struct Nothing {};
struct Request {
  Bytes request;
};
struct Failed {};
}  // namespace timeout_outcome
using TimeoutOutcome = std::variant<timeout_outcome::Nothing, timeout_outcome::Request, timeout_outcome::Failed>;

struct AssembledResource {
  Bytes data;
  std::optional<Bytes> metadata;
};

struct IncomingStart;

class IncomingResource {
 public:
  // The resource and its first request. `part_size` is this link's MTU - 36;
  // `size_limit` the most this receiver accepts (transfer and plain size).
  static common::Result<IncomingStart, ResourceError> create(const ResourceAdvertisement& advertisement,
                                                             std::size_t link_mdu, std::uint64_t part_size,
                                                             std::uint64_t now_ms,
                                                             std::uint64_t size_limit = kDefaultMaxResourceSize);

  PartOutcome receive_part(ByteView part, std::uint64_t now_ms);
  // The request for the next window (and the hashmap's end, when exhausted).
  Bytes request_next();
  common::Result<Bytes, ResourceError> handle_hashmap_update(ByteView payload);
  TimeoutOutcome check_timeout(std::uint64_t now_ms, std::uint64_t rtt_ms);
  // The last request again, for a sender that advertises this resource anew
  // because none of its requests arrived; counts as sent at `now_ms` (rate and
  // time-out run from it), not as a time-out. Nothing outside Transferring.
  std::optional<Bytes> repeat_request(std::uint64_t now_ms);
  std::optional<std::uint64_t> next_deadline(std::uint64_t rtt_ms) const;
  // Decrypts with the link key; verifies against the resource hash. The parts
  // are released once the data is out.
  common::Result<AssembledResource, ResourceError> assemble(const link::Link& link);
  common::Result<std::array<std::uint8_t, kResourceProofSize>, ResourceError> build_proof() const;
  // (number of parts, fraction present).
  std::pair<std::uint32_t, float> progress() const;

  ResourceStatus status() const { return status_; }
  const ResourceHash& resource_hash() const { return resource_hash_; }
  const ResourceHash& plain_hash() const { return plain_hash_; }
  const std::optional<Bytes>& request_id() const { return request_id_; }
  const std::optional<Bytes>& last_request() const { return last_request_; }
  const ResourceFlags& flags() const { return flags_; }
  std::uint64_t transfer_size() const { return transfer_size_; }
  std::uint64_t data_size() const { return data_size_; }
  std::uint32_t part_count() const { return part_count_; }
  std::uint32_t segment_index() const { return segment_index_; }
  std::uint32_t total_segments() const { return total_segments_; }
  std::uint64_t hashmap_height() const { return hashmap_height_; }
  std::uint64_t consecutive_height() const { return consecutive_height_; }
  std::uint64_t window() const { return window_; }
  std::uint64_t window_max() const { return window_max_; }
  std::uint64_t outstanding() const { return outstanding_; }
  std::uint64_t rate() const { return rate_; }
  std::uint64_t retries() const { return retries_; }
  std::uint64_t part_size() const { return part_size_; }
  std::size_t link_mdu() const { return link_mdu_; }
  bool part_received() const { return part_received_; }
  bool waiting_for_hmu() const { return waiting_for_hmu_; }
  std::uint64_t size_limit() const { return size_limit_; }

 private:
  IncomingResource() = default;
  std::uint64_t timeout_ms(std::uint64_t rtt_ms) const;

  std::vector<std::optional<Bytes>> parts_;
  std::vector<std::optional<MapHash>> hashmap_;
  std::optional<Bytes> request_id_;
  std::optional<Bytes> last_request_;
  // Built when the data is assembled: all the proof needs of the data, which
  // is therefore not kept.
  std::optional<std::array<std::uint8_t, kResourceProofSize>> proof_;
  ResourceHash resource_hash_{};
  ResourceHash plain_hash_{};
  MapHash random_hash_{};
  ResourceFlags flags_;
  std::uint64_t transfer_size_ = 0;
  std::uint64_t data_size_ = 0;
  std::uint64_t size_limit_ = kDefaultMaxResourceSize;
  std::uint32_t part_count_ = 0;
  std::uint32_t segment_index_ = 0;
  std::uint32_t total_segments_ = 0;
  std::uint64_t present_ = 0;
  std::uint64_t stored_bytes_ = 0;
  std::uint64_t hashmap_height_ = 0;
  std::uint64_t consecutive_height_ = 0;
  std::uint64_t window_ = 4;
  std::uint64_t window_max_ = 10;
  std::uint64_t outstanding_ = 0;
  std::uint64_t received_since_request_ = 0;
  std::uint64_t windows_completed_ = 0;
  std::uint64_t rate_ = 0;
  std::uint64_t retries_ = 0;
  std::uint64_t last_activity_ = 0;
  std::optional<std::uint64_t> request_sent_at_;
  std::uint64_t part_size_ = 0;
  std::size_t link_mdu_ = 0;
  bool part_received_ = false;
  bool waiting_for_hmu_ = false;
  ResourceStatus status_ = ResourceStatus::Transferring;
};

struct IncomingStart {
  IncomingResource resource;
  Bytes request;
};

}  // namespace telvane_core::resource
