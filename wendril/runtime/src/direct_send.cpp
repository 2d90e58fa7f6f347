#include "wendril/runtime/direct_send.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "common/log.hpp"
#include "common/runtime.hpp"
#include "wendril/runtime/reachability.hpp"
#include "wendril/runtime/transport.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace wendril::runtime {

namespace {

constexpr std::string_view kSendTarget = "wendril::wendril";

// The hand-over of a direct send to its transport, in a span of its own.
common::Task<SendResult> hand_over_send(Transport& transport, const std::string& transport_id,
                                        const std::string& recipient_key_id, std::vector<std::uint8_t> bytes,
                                        bool acknowledgement_unwanted, SendProgress* progress) {
  VSPAN_DEBUG(span, kSendTarget, "transport.send",
              {{"transport_id", transport_id}, {"recipient_key_id", recipient_key_id}, {"bytes", bytes.size()}});
  if (acknowledgement_unwanted)
    co_return co_await transport.send_unacknowledged(recipient_key_id, std::move(bytes), progress);
  co_return co_await transport.send(recipient_key_id, std::move(bytes));
}

}  // namespace

common::Task<common::Result<SendOutcome, model::WendrilError>> send_signed_bytes(
    const DirectSendPath& path, std::string recipient_key_id, model::MessageType message_type,
    std::string envelope_bytes, std::optional<model::Digest32> body_sha256, std::shared_ptr<AnswerRoute> back,
    bool acknowledgement_unwanted, SendProgress* progress) {
  using R = common::Result<SendOutcome, model::WendrilError>;
  if (path.transports.empty())
    co_return R(tl::unexpected(model::WendrilError(model::wendril_error::Config{"no transport configured"})));
  Transport& transport = *path.transports.front();
  const std::string transport_id = transport.id();
  const std::uint64_t size = envelope_bytes.size();
  model::Digest32 digest{};
  if (body_sha256) {
    digest = *body_sha256;
  } else if (auto read_back = model::read_envelope(envelope_bytes)) {
    digest = model::body_sha256(*read_back);
  }
  std::optional<SendResult> answer;
  if (back) answer = co_await back->send_back(std::vector<std::uint8_t>(envelope_bytes.begin(), envelope_bytes.end()));
  if (!answer)
    answer = co_await hand_over_send(transport, transport_id, recipient_key_id,
                                     std::vector<std::uint8_t>(envelope_bytes.begin(), envelope_bytes.end()),
                                     acknowledgement_unwanted, progress);
  SendResult& sent = *answer;
  if (!sent) {
    const std::string error_class(sent.error().error_class());
    path.reachability.record_now(recipient_key_id, transport_id, ReachabilityOutcome::failure(error_class));
    path.metrics.record_send_failure(transport_id, error_class);
    // No destination known (a peer not rooted yet, no URL for it), or a
    // peer never reached (its link never came up, nothing left): the caller
    // hears it, and a loop waiting for the peer to come up is no error of
    // this node's. Nor is an answer that could not go: its sender's recovery
    // (a text sent again is answered again) answers for it, and the caller
    // logs it. Nor is a send the runtime cut short as it stopped (its task
    // cancelled once the shutdown's grace was over), or one the transport's
    // own stop ended (its owner closed it, and the caller waiting was told
    // of that close), which the caller hears and tells. Any other failure is
    // the medium's or the peer's, which the caller hears too.
    const auto* timed_out = sent.error().get_if<model::transport_error::Timeout>();
    const auto* io_failed = sent.error().get_if<model::transport_error::Io>();
    const bool not_reached =
        error_class == model::transport_error::Unreachable::kind || (timed_out != nullptr && timed_out->nothing_sent());
    const bool stopped = (io_failed != nullptr && io_failed->stopped_by_owner) ||
                         common::Runtime::cancelled_at_shutdown(co_await boost::asio::this_coro::cancellation_state);
    const auto level = not_reached ? common::log::Level::Info
                       : back || stopped ? common::log::Level::Debug
                                         : common::log::Level::Warn;
    VLOG(level, kSendTarget,
         {{"event", "wendril.send.transport_error"},
          {"transport_id", transport_id},
          {"error_class", error_class},
          {"error", sent.error().message()}},
         "transport send error");
    co_return R(tl::unexpected(model::WendrilError(model::wendril_error::Transport{std::move(sent.error())})));
  }
  if (sent->refusal) {
    path.reachability.record_now(recipient_key_id, transport_id, ReachabilityOutcome::failure(sent->refusal->code));
    path.metrics.record_send_failure(transport_id, sent->refusal->code);
    co_return R(tl::unexpected(model::WendrilError(model::wendril_error::DestinationUnreachable{
        fmt::format("{}: {}", sent->refusal->code, sent->refusal->detail), true})));
  }
  path.reachability.record_now(recipient_key_id, transport_id, ReachabilityOutcome::success());
  path.metrics.add_transport_bytes_out(transport_id, size);
  path.metrics.record_envelope_sent(model::wire_name(message_type));
  co_return R(SendOutcome{transport_id, size, digest});
}

}  // namespace wendril::runtime

VISTREL_FRAME_DELETE_WARNING_ON
