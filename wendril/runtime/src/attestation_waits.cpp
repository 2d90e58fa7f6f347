/*
 * Lets a sender wait for one peer's answer, an attestation or a refusal, to a text named by its
 * body hash. begin registers a Place, answered_by sleeps on it, and attest or refuse fills the
 * shared Entry under the mutex and then wakes the sleeper. A Place destroyed unanswered leaves its
 * key in a bounded list, so an answer that comes afterwards is reported as late rather than as
 * matching nothing.
 */
#include "wendril/runtime/attestation_waits.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "common/wakeup.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace wendril::runtime {

struct AttestationWaits::Entry {
  std::optional<Answer> answer;
  std::shared_ptr<common::Wakeup> woken = std::make_shared<common::Wakeup>();
};

// begin moves its Place out while still holding the mutex. The emptied source has a null table, so
// its destructor returns before it would lock again and erase the same row twice.
AttestationWaits::Place::Place(Place&& other) noexcept
    : table_(std::exchange(other.table_, nullptr)), it_(other.it_), entry_(std::move(other.entry_)) {}

AttestationWaits::Place::~Place() {
  if (!table_) return;
  std::lock_guard lock(table_->mutex_);
  if (!entry_->answer) table_->gave_up(it_->first);
  table_->waiting_.erase(it_);
}

common::Task<std::optional<AttestationWaits::Answer>> AttestationWaits::Place::answered_by(
    std::chrono::steady_clock::time_point deadline) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  for (;;) {
    {
      std::lock_guard lock(table_->mutex_);
      // Checked before the deadline, so an answer that came just in time wins even if the timer
      // ended the sleep. It is copied, not moved: the entry must still hold it when the destructor
      // decides whether the wait gave up.
      if (entry_->answer) co_return entry_->answer;
    }
    if (std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
    if (table_->before_sleep_) table_->before_sleep_();
    // A wake that came before this wait is kept by the wakeup.
    (void)co_await (entry_->woken->wait() || timer.async_wait(boost::asio::use_awaitable));
  }
}

std::optional<AttestationWaits::Place> AttestationWaits::begin(std::string peer_key_id,
                                                               const model::Digest32& body_sha256) {
  auto entry = std::make_shared<Entry>();
  std::lock_guard lock(mutex_);
  if (waiting_.size() >= capacity_) return std::nullopt;
  auto it = waiting_.emplace(Key{std::move(peer_key_id), body_sha256}, entry);
  return Place(*this, it, std::move(entry));
}

AttestationWaits::Match AttestationWaits::attest(const std::string& peer_key_id, const model::Digest32& body_sha256) {
  return answer(peer_key_id, body_sha256, Answer{});
}

AttestationWaits::Match AttestationWaits::refuse(const std::string& peer_key_id, const model::Digest32& body_sha256,
                                                 Refusal refusal) {
  return answer(peer_key_id, body_sha256, Answer{std::move(refusal)});
}

AttestationWaits::Match AttestationWaits::answer(const std::string& peer_key_id, const model::Digest32& body_sha256,
                                                 Answer answer) {
  std::shared_ptr<common::Wakeup> woken;
  const Key key{peer_key_id, body_sha256};
  {
    std::lock_guard lock(mutex_);
    // Places of one key sit in the order they were taken.
    auto [first, last] = waiting_.equal_range(key);
    for (; first != last; ++first) {
      // One answer ends one wait: with two Places on a key, the first answer ends the older and
      // the second the younger.
      if (first->second->answer) continue;
      first->second->answer = std::move(answer);
      woken = first->second->woken;
      break;
    }
    if (!woken) {
      auto gone = std::find(unanswered_.begin(), unanswered_.end(), key);
      if (gone == unanswered_.end()) return Match::none;
      // Each abandoned wait accounts for a single late answer, so a repeat of it finds no key and
      // gets none.
      unanswered_.erase(gone);
      return Match::late;
    }
  }
  woken->wake();
  return Match::ended;
}

void AttestationWaits::gave_up(Key key) {
  if (capacity_ == 0) return;
  // At capacity the oldest key is dropped, and an answer to it then counts as none. The mutex is
  // already held by the destructor that calls this.
  if (unanswered_.size() >= capacity_) unanswered_.pop_front();
  unanswered_.push_back(std::move(key));
}

std::size_t AttestationWaits::size() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

}  // namespace wendril::runtime

VISTREL_FRAME_DELETE_WARNING_ON
