#include "wendril/replication/coordinator.hpp"

#include <utility>

#include "common/log.hpp"
#include "wendril/replication/kinds.hpp"

namespace wendril::replication {

namespace protocol_error {
std::string Transport::message() const { return "transport: " + detail; }
std::string Decode::message() const { return "replication protocol decode: " + detail; }
std::string UnexpectedMessage::message() const { return "unexpected message in current session state"; }
std::string NoRoundInProgress::message() const {
  return "no round in progress \u2014 late or mis-routed inbound message";
}
}  // namespace protocol_error

std::string ReplicationProtocolError::message() const { return common::case_message(*this); }

CoordinatorSession::CoordinatorSession(EnvelopeKind kind, std::shared_ptr<DirectoryBridge> bridge,
                                       SessionLimits limits)
    : kind_(kind), bridge_(std::move(bridge)), limits_(limits) {}

common::Task<std::set<Digest32>> CoordinatorSession::list_local(std::vector<EnvelopeRef>& refs) {
  refs = co_await bridge_->local_refs(kind_);
  std::set<Digest32> names;
  for (const auto& r : refs) names.insert(r.envelope_hash);
  co_return names;
}

common::Task<Step> CoordinatorSession::begin_round() {
  model::SummaryMessage summary{kind_, {}};
  local_ = co_await list_local(summary.refs);
  in_round_ = true;
  awaiting_summary_ = true;
  diff_sent_ = false;
  pending_.reset();
  co_return Send{{ReplicationMessage(std::move(summary))}};
}

void CoordinatorSession::end_round() {
  in_round_ = false;
  awaiting_summary_ = false;
  diff_sent_ = false;
  pending_.reset();
}

common::Task<common::Result<Step, ReplicationProtocolError>> CoordinatorSession::handle(ReplicationMessage message,
                                                                                        std::string sender) {
  if (model::kind_of(message) != kind_) co_return Step{Refused{}};

  if (auto* summary = std::get_if<model::SummaryMessage>(&message)) {
    Send send;
    const bool reply_to_ours = in_round_ && awaiting_summary_;
    if (!reply_to_ours) {
      // The peer began this exchange: it gets our records too, unless we
      // answered a summary a moment ago (crossed rounds would bounce).
      const auto now = std::chrono::steady_clock::now();
      if (!last_answer_ || now - *last_answer_ >= limits_.answer_interval) {
        last_answer_ = now;
        model::SummaryMessage ours{kind_, {}};
        local_ = co_await list_local(ours.refs);
        send.messages.emplace_back(std::move(ours));
      }
    }
    model::DiffMessage diff{kind_, {}};
    std::set<Digest32> asked;
    const std::size_t n = std::min(summary->refs.size(), limits_.max_summary_refs);
    for (std::size_t i = 0; i < n; ++i) {
      const auto& hash = summary->refs[i].envelope_hash;
      if (local_.contains(hash) || !asked.insert(hash).second) continue;
      diff.want.push_back(hash);
    }
    // Names asked for in an exchange that crossed this one stay wanted, up to
    // the bound of one summary.
    if (wanted_.size() + asked.size() > limits_.max_summary_refs) wanted_.clear();
    wanted_.merge(asked);
    if (in_round_) {
      awaiting_summary_ = false;
      diff_sent_ = true;
      pending_ = diff.want.size();
    }
    send.messages.emplace_back(std::move(diff));
    co_return Step{std::move(send)};
  }

  const std::vector<Digest32>* want = nullptr;
  if (auto* d = std::get_if<model::DiffMessage>(&message)) want = &d->want;
  if (auto* f = std::get_if<model::FetchMessage>(&message)) want = &f->want;
  if (want) {
    model::DeliverMessage deliver{kind_, {}};
    for (const auto& hash : *want)
      if (auto bytes = bridge_->cached_envelope(kind_, hash)) deliver.envelopes.push_back(std::move(*bytes));
    co_return Step{Send{{ReplicationMessage(std::move(deliver))}}};
  }

  auto& deliver = std::get<model::DeliverMessage>(message);
  RoundOutcome outcome;
  outcome.kind = kind_;
  for (auto& bytes : deliver.envelopes) {
    Delivery delivery;
    delivery.kind = kind_;
    delivery.bytes = std::move(bytes);
    delivery.sender_key_id = sender;
    delivery.wanted = &wanted_;
    const auto name = DirectoryBridge::envelope_hash(kind_, delivery.bytes);
    auto applied = co_await bridge_->apply_envelope(std::move(delivery));
    if (applied.accepted()) {
      ++outcome.applied;
      wanted_.erase(*name);
    } else {
      ++outcome.rejected;
      VLOG_DEBUG("wendril::replication::coordinator",
                 {{"kind", std::string(log_name(kind_))}, {"peer", sender}, {"reason", applied.reason}},
                 "delivered record refused");
    }
  }
  if (in_round_ && !diff_sent_) co_return Step{Send{}};  // a late delivery of an earlier exchange
  if (pending_) {
    outcome.variant = outcome.applied >= *pending_ ? RoundOutcome::Variant::complete : RoundOutcome::Variant::short_;
    outcome.shortfall = outcome.applied >= *pending_ ? 0 : *pending_ - outcome.applied;
  }
  end_round();
  co_return Step{Completed{outcome}};
}

}  // namespace wendril::replication
