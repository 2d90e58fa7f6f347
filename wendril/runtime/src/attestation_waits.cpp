#include "wendril/runtime/attestation_waits.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/wakeup.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace wendril::runtime {

struct AttestationWaits::Entry {
  bool attested = false;
  std::shared_ptr<common::Wakeup> woken = std::make_shared<common::Wakeup>();
};

AttestationWaits::Place::Place(Place&& other) noexcept
    : table_(std::exchange(other.table_, nullptr)), it_(other.it_), entry_(std::move(other.entry_)) {}

AttestationWaits::Place::~Place() {
  if (!table_) return;
  std::lock_guard lock(table_->mutex_);
  table_->waiting_.erase(it_);
}

common::Task<bool> AttestationWaits::Place::attested_by(std::chrono::steady_clock::time_point deadline) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  for (;;) {
    {
      std::lock_guard lock(table_->mutex_);
      if (entry_->attested) co_return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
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

bool AttestationWaits::attest(const std::string& peer_key_id, const model::Digest32& body_sha256) {
  std::shared_ptr<common::Wakeup> woken;
  {
    std::lock_guard lock(mutex_);
    // Places of one key sit in the order they were taken.
    auto [first, last] = waiting_.equal_range(Key{peer_key_id, body_sha256});
    for (; first != last; ++first) {
      if (first->second->attested) continue;
      first->second->attested = true;
      woken = first->second->woken;
      break;
    }
  }
  if (!woken) return false;
  woken->wake();
  return true;
}

std::size_t AttestationWaits::size() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

}  // namespace wendril::runtime

VISTREL_FRAME_DELETE_WARNING_ON
