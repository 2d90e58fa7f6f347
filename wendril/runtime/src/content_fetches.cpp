/*
 * Pairs a request for content, known by its hash, with the answer of the one peer that was asked.
 * begin reserves the hash and returns a ticket, wait sleeps on that ticket until complete stores
 * an answer or the time runs out, and forget drops a ticket without waiting. The map and the
 * stored answers are guarded by one mutex, which is released before a waiter sleeps or is woken.
 */
#include "wendril/runtime/content_fetches.hpp"

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <optional>

#include "common/log.hpp"
#include "common/wakeup.hpp"
#include "verification/hybrid_verify.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace wendril::runtime {

namespace {
constexpr std::string_view kFetchTarget = "wendril::wendril";

model::WendrilError fetch_config_error(std::string text) { return model::wendril_error::Config{std::move(text)}; }
}  // namespace

struct ContentFetches::Pending {
  std::string peer_key_id;
  std::optional<FetchedContent> answer;
  std::shared_ptr<common::Wakeup> answered = std::make_shared<common::Wakeup>();
};

common::Result<ContentFetches::Ticket, model::WendrilError> ContentFetches::begin(const model::Digest32& sha256,
                                                                                std::string peer_key_id) {
  auto pending = std::make_shared<Pending>();
  pending->peer_key_id = std::move(peer_key_id);
  std::lock_guard lock(mutex_);
  // One fetch per hash, whichever peer is asked, because complete finds its waiter by the hash
  // alone. Both refusals leave the map as it was.
  if (waiting_.contains(sha256))
    return tl::unexpected(fetch_config_error("content fetch already pending for this hash"));
  if (waiting_.size() >= kMaxPendingFetches)
    return tl::unexpected(fetch_config_error(fmt::format("too many content fetches pending ({})", kMaxPendingFetches)));
  waiting_.emplace(sha256, pending);
  return Ticket{sha256, std::move(pending)};
}

// The caller holds the mutex. Comparing the pending pointer as well as the hash keeps an old
// ticket from removing a newer fetch of the same content, and makes a second erase harmless.
void ContentFetches::erase(const Ticket& ticket) {
  auto it = waiting_.find(ticket.sha256);
  if (it != waiting_.end() && it->second == ticket.pending) waiting_.erase(it);
}

void ContentFetches::forget(const Ticket& ticket) {
  std::lock_guard lock(mutex_);
  erase(ticket);
}

common::Task<common::Result<FetchedContent, model::WendrilError>> ContentFetches::wait(
    Ticket ticket, std::chrono::milliseconds timeout) {
  using namespace boost::asio::experimental::awaitable_operators;
  using R = common::Result<FetchedContent, model::WendrilError>;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, timeout);
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (ticket.pending->answer) {
        // The answer is moved out, so the entry goes under the same lock and a ticket can yield
        // its content only once.
        FetchedContent answer = std::move(*ticket.pending->answer);
        erase(ticket);
        co_return R(std::move(answer));
      }
    }
    auto woke = co_await (ticket.pending->answered->wait() || timer.async_wait(boost::asio::use_awaitable));
    // Index 1 means the timer finished first. complete may have stored an answer between that
    // moment and this lock, so the answer is looked for again before giving up; if it is there,
    // the next turn of the loop returns it.
    if (woke.index() == 1) {
      std::lock_guard lock(mutex_);
      if (ticket.pending->answer) continue;  // answered as the time ran out
      erase(ticket);
      // The peer was reached (the request went out); only our wait ran out.
      const auto waited = static_cast<std::uint64_t>(std::max<std::chrono::milliseconds::rep>(0, timeout.count()));
      co_return R(tl::unexpected(fetch_config_error(
          fmt::format("fetch_content timeout after {}",
                      verification::duration_text(verification::HybridDuration::from_millis(waited))))));
    }
  }
}

bool ContentFetches::complete(const model::Digest32& sha256, const std::string& from_key_id, FetchedContent answer) {
  std::shared_ptr<Pending> pending;
  {
    std::lock_guard lock(mutex_);
    auto it = waiting_.find(sha256);
    // False tells the caller that the content was not taken: nobody waits for the hash, or an
    // earlier answer is already stored and is kept.
    if (it == waiting_.end() || it->second->answer) return false;
    if (it->second->peer_key_id != from_key_id) {
      VLOG_WARN(kFetchTarget, {{"from_key_id", from_key_id}, {"asked_key_id", it->second->peer_key_id}},
                "content answer from a peer that was not asked; ignored");
      // The entry stays as it was, so the peer that was asked can still answer within the time
      // left.
      return false;
    }
    it->second->answer = std::move(answer);
    pending = it->second;
  }
  pending->answered->wake();
  return true;
}

}  // namespace wendril::runtime

VISTREL_FRAME_DELETE_WARNING_ON
