/*
 * Keeps one handler per message type and queues inbound texts for their subscribers. An ephemeral
 * text goes through offer and may be dropped; a durable one first reserves a place in every live
 * stream, then is committed with a receipt, or the DurableSlots holding the places gives them
 * back. The registry holds streams weakly, so a stream lives as long as its reader or a pending
 * DurableSlots keeps it. Locks are taken in one order, the registry's before a stream's.
 */
#include "wendril/runtime/handlers.hpp"

#include <algorithm>

#include "common/wakeup.hpp"
#include "wendril/runtime/deliveries.hpp"

namespace wendril::runtime {

void HandlerRegistry::register_handler(model::MessageType type, ErasedHandler handler) {
  std::lock_guard lock(mutex_);
  // A second registration for a type replaces the first.
  handlers_.insert_or_assign(type, std::move(handler));
}

std::optional<ErasedHandler> HandlerRegistry::handler_for(model::MessageType type) const {
  std::lock_guard lock(mutex_);
  auto it = handlers_.find(type);
  if (it == handlers_.end()) return std::nullopt;
  // Handed out as a copy, so the caller runs it without the lock and a later registration does not
  // disturb it.
  return it->second;
}

InlineTextStream::InlineTextStream(std::size_t capacity, Overflow overflow)
    : capacity_(std::max<std::size_t>(capacity, 1)), overflow_(overflow), wakeup_(std::make_shared<common::Wakeup>()) {}

InlineTextStream::~InlineTextStream() {
  // Nobody will read these: their senders hear nothing and retry.
  for (auto& text : queue_)
    if (text.receipt) text.receipt->failed();
}

// Wakes both kinds of reader: coroutines suspended in next and threads blocked in next_within.
// Callers release mutex_ first, so a woken reader can take it at once.
void InlineTextStream::woken() {
  wakeup_->wake();
  arrived_.notify_all();
}

bool InlineTextStream::offer(InlineText text) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    // Reserved places count as used: with capacity 4, three queued texts and one reservation are
    // full.
    if (queue_.size() + reserved_ >= capacity_) {
      // One text is lost either way, the evicted one or the new one. A text offered to a closed
      // stream is not counted.
      ++dropped_;
      // Only an ephemeral text makes room; a durable one was promised its place.
      auto oldest = overflow_ == Overflow::drop_oldest
                        ? std::find_if(queue_.begin(), queue_.end(), [](const InlineText& t) { return !t.receipt; })
                        : queue_.end();
      if (oldest == queue_.end()) return false;
      queue_.erase(oldest);
    }
    queue_.push_back(std::move(text));
  }
  woken();
  return true;
}

// Only a snapshot: another thread may take the place before the caller acts on it. reserve checks
// and takes in one step.
bool InlineTextStream::has_room() const {
  std::lock_guard lock(mutex_);
  return !closed_ && queue_.size() + reserved_ < capacity_;
}

// Each success must be matched by one commit or release, or the stream stays a place short for
// good.
bool InlineTextStream::reserve() {
  std::lock_guard lock(mutex_);
  if (closed_ || queue_.size() + reserved_ >= capacity_) return false;
  ++reserved_;
  return true;
}

void InlineTextStream::release() {
  std::lock_guard lock(mutex_);
  if (reserved_ > 0) --reserved_;
}

void InlineTextStream::commit(InlineText text) {
  {
    std::lock_guard lock(mutex_);
    // The reservation turns into a queued text, so the total is unchanged and no capacity check is
    // needed. It is given up even when the stream has closed.
    if (reserved_ > 0) --reserved_;
    if (!closed_) queue_.push_back(std::move(text));  // the receipt moves with it
  }
  // Closed meanwhile: nobody reads it.
  if (text.receipt) {
    text.receipt->failed();
    return;
  }
  woken();
}

void InlineTextStream::close() {
  {
    std::lock_guard lock(mutex_);
    // Texts already queued stay readable; ended turns true only once they are drained.
    closed_ = true;
  }
  woken();
}

std::optional<InlineText> InlineTextStream::try_next() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return std::nullopt;
  InlineText t = std::move(queue_.front());
  queue_.pop_front();
  return t;
}

std::optional<InlineText> InlineTextStream::next_within(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // Closing ends the wait early. The queue is still looked at first, so texts left from before the
  // close are handed out.
  arrived_.wait_for(lock, limit, [&] { return !queue_.empty() || closed_; });
  if (queue_.empty()) return std::nullopt;
  InlineText t = std::move(queue_.front());
  queue_.pop_front();
  return t;
}

bool InlineTextStream::ended() const {
  std::lock_guard lock(mutex_);
  return closed_ && queue_.empty();
}

common::Task<std::optional<InlineText>> InlineTextStream::next() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (!queue_.empty()) {
        InlineText t = std::move(queue_.front());
        queue_.pop_front();
        co_return t;
      }
      if (closed_) co_return std::nullopt;
    }
    // Reached with the lock released, so senders are not blocked while this is suspended. The loop
    // then looks again, since another reader may have taken the text.
    co_await wakeup_->wait();
  }
}

std::uint64_t InlineTextStream::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

DurableSlots& DurableSlots::operator=(DurableSlots&& other) noexcept {
  if (this != &other) {
    // Gives back the places held so far before taking over the other's; without the self check, an
    // object assigned to itself would lose its own.
    release_all();
    streams_ = std::move(other.streams_);
    other.streams_.clear();
  }
  return *this;
}

DurableSlots::~DurableSlots() { release_all(); }

void DurableSlots::release_all() {
  for (auto& stream : streams_) stream->release();
  streams_.clear();
}

void DurableSlots::deliver(const std::string& sender_key_id, const std::string& text, Handover& handover) {
  // Emptied before the commits, so the destructor does not release places that commit has already
  // used up.
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& stream : streams) stream->commit(InlineText{sender_key_id, text, handover.receipt()});
}

std::pair<std::uint64_t, std::shared_ptr<InlineTextStream>> InlineTextSubscribers::subscribe(std::size_t capacity,
                                                                                            Overflow overflow) {
  auto stream = std::make_shared<InlineTextStream>(capacity, overflow);
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_id_++;
  streams_.emplace(id, stream);
  return {id, std::move(stream)};
}

bool InlineTextSubscribers::unsubscribe(std::uint64_t id) {
  std::shared_ptr<InlineTextStream> stream;
  {
    std::lock_guard lock(mutex_);
    auto it = streams_.find(id);
    if (it == streams_.end()) return false;
    // Null when the reader is already gone; the entry is removed and the answer is still true.
    stream = it->second.lock();
    streams_.erase(it);
  }
  if (stream) stream->close();
  return true;
}

std::size_t InlineTextSubscribers::count() const {
  std::lock_guard lock(mutex_);
  return streams_.size();
}

std::size_t InlineTextSubscribers::deliver(const std::string& sender_key_id, const std::string& text) {
  std::lock_guard lock(mutex_);
  std::size_t taken = 0;
  for (auto it = streams_.begin(); it != streams_.end();) {
    auto stream = it->second.lock();
    if (!stream) {
      it = streams_.erase(it);
      continue;
    }
    // The null receipt marks the text as ephemeral, so a drop_oldest stream may evict it later.
    if (stream->offer(InlineText{sender_key_id, text, nullptr})) ++taken;
    ++it;
  }
  return taken;
}

bool InlineTextSubscribers::room_for_durable(bool other_consumer) const {
  std::lock_guard lock(mutex_);
  bool held = false;
  for (const auto& [id, weak] : streams_) {
    auto stream = weak.lock();
    if (!stream) continue;
    if (!stream->has_room()) return false;
    held = true;
  }
  // With no live stream, the answer rests on other_consumer alone.
  return held || other_consumer;
}

// With no live stream this returns an empty DurableSlots, not nullopt; nullopt means that a stream
// refused.
std::optional<DurableSlots> InlineTextSubscribers::reserve_durable() {
  std::vector<std::shared_ptr<InlineTextStream>> held;
  std::lock_guard lock(mutex_);
  for (auto it = streams_.begin(); it != streams_.end();) {
    auto stream = it->second.lock();
    if (!stream) {
      it = streams_.erase(it);
      continue;
    }
    held.push_back(std::move(stream));
    ++it;
  }
  // All or none, so a refusal never leaves a text with some consumers only:
  // those reserved before the one that has no room give theirs back.
  for (auto stream = held.begin(); stream != held.end(); ++stream) {
    if (!(*stream)->reserve()) {
      // Stops short of the stream that refused: it granted nothing, and a release there would take
      // a place reserved for another text.
      for (auto r = held.begin(); r != stream; ++r) (*r)->release();
      return std::nullopt;
    }
  }
  return DurableSlots(std::move(held));
}

}  // namespace wendril::runtime
