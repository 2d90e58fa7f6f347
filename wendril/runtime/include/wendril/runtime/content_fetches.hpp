#pragma once
// The content fetches a node waits on (Wendril::fetch_content): each waits
// for the answer of the one peer it asked, which inbound dispatch hands it
// when that peer's ContentBody or ContentMiss arrives.
//
// Bounded: at most kMaxPendingFetches wait at once, one per content hash.
// Ownership: the Wendril object owns its table; a waiting fetch shares its
// entry with the table until its wait ends. Thread-safety: every member from
// any thread; the lock is held for one table step, never across a wait.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "common/task.hpp"
#include "wendril/model/envelope.hpp"
#include "wendril/model/wendril_error.hpp"

namespace wendril::runtime {

// What a peer answered to a content fetch.
struct FetchedContent {
  enum class Kind : std::uint8_t { bytes, content_miss, external };
  Kind kind = Kind::bytes;
  std::vector<std::uint8_t> bytes;  // bytes
  std::string miss_reason;          // content_miss: "NotHeld", "Withdrawn", "Revoked", "PolicyDenied"
  std::string external_uri;         // external
  std::string external_sha256_hex;  // external
};

// The most content fetches waiting at once; a further one is refused.
inline constexpr std::size_t kMaxPendingFetches = 1024;

class ContentFetches {
 public:
  struct Pending;
  // One fetch waiting: what begin() answers and wait() and forget() take.
  struct Ticket {
    model::Digest32 sha256{};
    std::shared_ptr<Pending> pending;
  };

  // A fetch of `sha256` from `peer_key_id` waits from now on. Config
  // "content fetch already pending for this hash" / "too many content
  // fetches pending ({})".
  common::Result<Ticket, model::WendrilError> begin(const model::Digest32& sha256, std::string peer_key_id);
  // Its answer, waited for at most `timeout`: Config "fetch_content timeout
  // after {}" (the time-out as "30s", "1.5s", "250ms", "0ns"). The fetch
  // waits no more either way.
  common::Task<common::Result<FetchedContent, model::WendrilError>> wait(Ticket ticket,
                                                                         std::chrono::milliseconds timeout);
  // A fetch whose request could not be sent waits no more.
  void forget(const Ticket& ticket);
  // Answers the fetch waiting for `sha256` when it was asked of
  // `from_key_id`. False (nothing changes) when none waits for that hash or
  // it was asked of another peer (logged).
  bool complete(const model::Digest32& sha256, const std::string& from_key_id, FetchedContent answer);

 private:
  void erase(const Ticket& ticket);  // under the lock

  std::mutex mutex_;
  std::map<model::Digest32, std::shared_ptr<Pending>> waiting_;
};

}  // namespace wendril::runtime
