#include "wendril/runtime/handlers.hpp"

#include "common/wakeup.hpp"

namespace wendril::runtime {

void HandlerRegistry::register_handler(model::MessageType type, ErasedHandler handler) {
  std::lock_guard lock(mutex_);
  handlers_.insert_or_assign(type, std::move(handler));
}

std::optional<ErasedHandler> HandlerRegistry::handler_for(model::MessageType type) const {
  std::lock_guard lock(mutex_);
  auto it = handlers_.find(type);
  if (it == handlers_.end()) return std::nullopt;
  return it->second;
}

InlineTextStream::InlineTextStream() : wakeup_(std::make_shared<common::Wakeup>()) {}
InlineTextStream::~InlineTextStream() = default;

bool InlineTextStream::offer(InlineText text) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    if (queue_.size() >= kInlineTextStreamCapacity) {
      ++dropped_;
      return false;
    }
    queue_.push_back(std::move(text));
  }
  wakeup_->wake();
  return true;
}

void InlineTextStream::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  wakeup_->wake();
}

std::optional<InlineText> InlineTextStream::try_next() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return std::nullopt;
  InlineText t = std::move(queue_.front());
  queue_.pop_front();
  return t;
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
    co_await wakeup_->wait();
  }
}

std::uint64_t InlineTextStream::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

std::pair<std::uint64_t, std::shared_ptr<InlineTextStream>> InlineTextSubscribers::subscribe() {
  auto stream = std::make_shared<InlineTextStream>();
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
    if (stream->offer(InlineText{sender_key_id, text})) ++taken;
    ++it;
  }
  return taken;
}

}  // namespace wendril::runtime
