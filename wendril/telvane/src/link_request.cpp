// Requests over a link, both ways: a caller's request waits for the listen
// loop to record its answer or time-out (woken by it); a peer's request is
// answered from the handler served for its path.
#include <algorithm>

#include <fmt/format.h>

#include "state.hpp"
#include "telvane_std/interfaces/interface_handle.hpp"
#include "telvane_std/msgpack/value.hpp"
#include "wendril/telvane/telvane_transport.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace wendril::telvane {

namespace te = model::transport_error;

namespace {

// A longer time-out waits this long, which keeps the deadline within the
// clock's range.
constexpr auto kLongestRequestWait = std::chrono::milliseconds(std::chrono::hours(24 * 365));

using Answer = common::Result<std::vector<std::uint8_t>, TransportError>;

TransportError timed_out(std::chrono::milliseconds timeout) {
  return TransportError(te::Timeout{std::chrono::duration_cast<std::chrono::nanoseconds>(timeout)});
}

// The answer or time-out the listen loop recorded for `id`, taken with the
// request's place; nothing while neither came.
std::optional<Answer> take_outcome(TelvaneTransport::State& s, const Hash16& id, std::chrono::milliseconds timeout) {
  std::lock_guard lock(s.mutex);
  if (auto it = s.request_responses.find(id); it != s.request_responses.end()) {
    auto bytes = std::move(it->second);
    s.request_responses.erase(it);
    s.timed_out_requests.erase(id);
    s.awaited_requests.erase(id);
    return Answer(std::move(bytes));
  }
  if (s.timed_out_requests.erase(id) != 0) {
    s.awaited_requests.erase(id);
    return Answer(tl::unexpected(timed_out(timeout)));
  }
  return std::nullopt;
}

// The request's place among the awaited ones, given up however the call
// ends (a caller cancelled mid-wait included), so that nothing is kept for
// an answer no one will take.
class Awaited {
 public:
  Awaited(TelvaneTransport::State& s, const Hash16& id) : s_(s), id_(id) {
    std::lock_guard lock(s_.mutex);
    s_.awaited_requests.insert(id_);
  }
  ~Awaited() {
    std::lock_guard lock(s_.mutex);
    s_.awaited_requests.erase(id_);
    s_.request_responses.erase(id_);
    s_.timed_out_requests.erase(id_);
  }
  Awaited(const Awaited&) = delete;
  Awaited& operator=(const Awaited&) = delete;

 private:
  TelvaneTransport::State& s_;
  Hash16 id_;
};

// The node appends the data to its request as it is, so anything but one
// whole MessagePack value would make a request the peer cannot read.
std::optional<std::string> msgpack_fault(std::span<const std::uint8_t> data) {
  if (data.empty()) return std::nullopt;
  auto decoded = telvane_std::msgpack::decode(data);
  if (!decoded) return decoded.error().message();
  if (decoded->consumed != data.size())
    return fmt::format("{} bytes follow the value", data.size() - decoded->consumed);
  return std::nullopt;
}

std::optional<std::span<const std::uint8_t>> value_or_nil(std::span<const std::uint8_t> data) {
  if (data.empty()) return std::nullopt;
  return data;
}

}  // namespace

common::Task<Answer> TelvaneTransport::link_request(std::vector<std::uint8_t> link_id, std::string path,
                                                    std::vector<std::uint8_t> data,
                                                    std::chrono::milliseconds timeout) const {
  auto state = state_;
  if (link_id.size() != LinkId::kSize)
    co_return tl::unexpected(
        TransportError(te::Config{fmt::format("link_id must be {} bytes, got {}", LinkId::kSize, link_id.size())}));
  if (auto fault = msgpack_fault(data))
    co_return tl::unexpected(
        TransportError(te::Config{fmt::format("request data is not one MessagePack value: {}", *fault)}));
  timeout = std::clamp(timeout, std::chrono::milliseconds(0), kLongestRequestWait);
  const auto link = *LinkId::from_prefix(link_id);

  std::optional<telvane_core::node::RequestError> refused;
  Hash16 id{};
  // Both in place before the request leaves, so that no answer can come
  // first: under the node lock, where the request is handed to the loop.
  std::optional<runtime::KeyedWaiters<Hash16>::Place> place;
  std::optional<Awaited> awaited;
  auto queued = co_await state->driver->with_node_in_order_async(
      [&](telvane_std::node::FileNode& node) -> std::optional<telvane_core::node::NodeOutput> {
        auto sent = node.send_request(link, path, value_or_nil(data), timeout,
                                      telvane_core::at_ms(telvane_std::interfaces::mesh_clock_ms()));
        if (!sent) {
          refused = sent.error();
          return std::nullopt;
        }
        id = sent->request_id;
        place.emplace(state->request_waiters, id);
        awaited.emplace(*state, id);
        return std::move(sent->output);
      });
  if (!queued)
    co_return tl::unexpected(TransportError(te::Io{fmt::format("telvane send_request: {}", queued.error().message())}));
  if (refused)
    co_return tl::unexpected(TransportError(te::Io{fmt::format("telvane send_request: {}", refused->message())}));

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto outcome = take_outcome(*state, id, timeout)) co_return std::move(*outcome);
    if (state->stopped.load())
      co_return tl::unexpected(TransportError(te::Io{fmt::format("telvane send_request: {}", kStoppedText), true}));
    if (!co_await wait_for_change(*place, deadline) && std::chrono::steady_clock::now() >= deadline) {
      if (auto outcome = take_outcome(*state, id, timeout)) co_return std::move(*outcome);  // came at the deadline
      co_return tl::unexpected(timed_out(timeout));
    }
  }
}

void TelvaneTransport::serve_requests(std::string path, RequestHandler handler) {
  const auto path_hash = telvane_core::node::request_path_hash(path);
  {
    std::lock_guard lock(state_->mutex);
    state_->request_handlers[path_hash] = std::move(handler);
  }
  telvane_core::node::RequestHandler entry;
  entry.path = std::move(path);
  entry.policy.kind = telvane_core::node::RequestPolicy::Kind::AllowAll;
  entry.destination_hash = *telvane_core::DestinationHash::from_prefix(state_->destination_hash);
  state_->driver->with_node([&](telvane_std::node::FileNode& node) { node.register_request_handler(entry); });
}

common::Task<void> answer_request(TelvaneTransport::State& s, telvane_core::node::event::RequestReceived request) {
  TelvaneTransport::RequestHandler handler;
  {
    std::lock_guard lock(s.mutex);
    if (auto it = s.request_handlers.find(request.path_hash); it != s.request_handlers.end()) handler = it->second;
  }
  if (!handler) co_return;
  const auto answer = handler(request.data);
  if (auto fault = msgpack_fault(answer)) {
    VLOG_WARN(kLog, {{"path", request.path}, {"error", *fault}}, "request handler answered no MessagePack value");
    co_return;
  }
  std::optional<telvane_core::node::RequestError> refused;
  auto queued = co_await s.driver->with_node_in_order_async(
      [&](telvane_std::node::FileNode& node) -> std::optional<telvane_core::node::NodeOutput> {
        auto response = node.send_response(request.link_id, request.request_id, value_or_nil(answer),
                                           telvane_core::at_ms(telvane_std::interfaces::mesh_clock_ms()));
        if (!response) {
          refused = response.error();
          return std::nullopt;
        }
        return std::move(*response);
      });
  if (refused)
    VLOG_WARN(kLog, {{"link", request.link_id.hex()}, {"error", refused->message()}}, "request answer failed");
  else if (!queued)
    VLOG_WARN(kLog, {{"link", request.link_id.hex()}, {"error", queued.error().message()}}, "request answer failed");
}

}  // namespace wendril::telvane

VISTREL_FRAME_DELETE_WARNING_ON
