#include "wendril/replication/coordinator.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "common/log.hpp"
#include "crypto/sha.hpp"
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

namespace {

constexpr std::string_view kCoordinatorLogTarget = "wendril::replication::coordinator";
constexpr std::uint8_t kMaxPageBits = 12;  // 4096 digests: a digest summary stays small

std::size_t page_of(const Digest32& hash, std::uint8_t bits) {
  if (bits == 0) return 0;
  const unsigned lead = (unsigned(hash[0]) << 8) | hash[1];
  return lead >> (16 - bits);
}

// Both ends must derive the same digest from the same names: SHA-256 over
// the page's hashes in order, its first eight bytes big-endian.
std::vector<std::uint64_t> page_digests(const std::vector<EnvelopeRef>& sorted, std::uint8_t bits) {
  std::vector<std::uint64_t> digests(std::size_t{1} << bits, 0);
  std::vector<std::uint8_t> buffer;
  for (std::size_t i = 0; i < sorted.size();) {
    const std::size_t page = page_of(sorted[i].envelope_hash, bits);
    buffer.clear();
    for (; i < sorted.size() && page_of(sorted[i].envelope_hash, bits) == page; ++i)
      buffer.insert(buffer.end(), sorted[i].envelope_hash.begin(), sorted[i].envelope_hash.end());
    const auto sha = crypto::sha256(buffer);
    std::uint64_t d = 0;
    for (int b = 0; b < 8; ++b) d = (d << 8) | sha[b];
    digests[page] = d == 0 ? 1 : d;  // 0 is kept for the empty page
  }
  return digests;
}

std::uint8_t bits_for(std::size_t count, std::size_t page_refs) {
  std::uint8_t bits = 0;
  while (bits < kMaxPageBits && (count >> bits) > page_refs) ++bits;
  return bits;
}

std::size_t encoded_size(const std::vector<std::uint8_t>& bytes) { return 4 * bytes.size() + 8; }
// A deliver frame's bytes beside its records': its type, kind and brackets.
constexpr std::size_t kDeliverFrameOverhead = 1'024;

}  // namespace

common::Task<void> CoordinatorSession::list_local() {
  auto refs = co_await bridge_->local_refs(kind_);
  listed_ = true;
  // A listing the bridge answered again is sorted already.
  if (refs == listed_as_given_) co_return;
  listed_as_given_ = refs;
  listing_ = std::move(refs);
  std::sort(listing_.begin(), listing_.end(),
            [](const EnvelopeRef& a, const EnvelopeRef& b) { return a.envelope_hash < b.envelope_hash; });
}

bool CoordinatorSession::lists(const Digest32& hash) const {
  auto it = std::lower_bound(listing_.begin(), listing_.end(), hash,
                             [](const EnvelopeRef& r, const Digest32& h) { return r.envelope_hash < h; });
  return it != listing_.end() && it->envelope_hash == hash;
}

std::vector<std::uint64_t> CoordinatorSession::our_digests(std::uint8_t bits) {
  auto ours = page_digests(listing_, bits);
  if (settled_.empty()) return ours;
  if (bits != settled_bits_ || bridge_->refused_records().changes(peer_) != std::optional(settled_changes_)) {
    settled_.clear();
    return ours;
  }
  const auto now = std::chrono::steady_clock::now();
  for (auto it = settled_.begin(); it != settled_.end();) {
    if (ours[it->first] != it->second.ours || now >= it->second.until) {
      it = settled_.erase(it);
      continue;
    }
    ours[it->first] = it->second.theirs;
    ++it;
  }
  return ours;
}

model::SummaryMessage CoordinatorSession::digest_summary(std::uint8_t bits) {
  model::SummaryMessage summary{kind_, {}, model::SummaryPages{bits, our_digests(bits), 0}};
  return summary;
}

void CoordinatorSession::begin_exchange(const model::SummaryPages& theirs) {
  settle_exchange();
  exchange_ = theirs;
  exchange_->ref_pages = 0;
  exchange_changes_ = bridge_->refused_records().changes(peer_);
}

void CoordinatorSession::note_seen(const Digest32& hash, bool held,
                                   std::optional<std::chrono::steady_clock::time_point> passed_over) {
  if (!exchange_) return;
  const std::uint8_t bits = exchange_->bits;
  const std::size_t p = page_of(hash, bits);
  auto [it, fresh] = seen_.try_emplace(p);
  PageSeen& page = it->second;
  if (fresh) {
    auto in_page = [&](const EnvelopeRef& r) { return page_of(r.envelope_hash, bits) < p; };
    page.ours_next = static_cast<std::size_t>(std::partition_point(listing_.begin(), listing_.end(), in_page) -
                                              listing_.begin());
    page.ours_end = static_cast<std::size_t>(
        std::partition_point(listing_.begin(), listing_.end(),
                             [&](const EnvelopeRef& r) { return page_of(r.envelope_hash, bits) <= p; }) -
        listing_.begin());
  }
  if (page.last && !(*page.last < hash)) page.settles = false;  // out of order, or again
  page.last = hash;
  page.hash.update(hash);
  // Each of ours passed by is one the peer's page does not hold.
  while (page.ours_next < page.ours_end && listing_[page.ours_next].envelope_hash < hash) {
    page.settles = false;
    ++page.ours_next;
  }
  if (page.ours_next < page.ours_end && listing_[page.ours_next].envelope_hash == hash) ++page.ours_next;
  if (held) return;
  if (!passed_over) page.settles = false;
  if (passed_over) page.until = std::min(page.until, *passed_over);
}

void CoordinatorSession::settle_exchange() {
  if (!exchange_) return;
  const std::uint8_t bits = exchange_->bits;
  if (bits != settled_bits_) {
    settled_.clear();
    settled_bits_ = bits;
  }
  const auto changes = bridge_->refused_records().changes(peer_);
  if (!changes || changes != exchange_changes_) {
    // A record passed over during the exchange may be one to ask for now.
    settled_.clear();
  } else {
    settled_changes_ = *changes;
    const auto ours = page_digests(listing_, bits);
    for (auto& [p, page] : seen_) {
      const auto sha = page.hash.finish();
      std::uint64_t digest = 0;
      for (int b = 0; b < 8; ++b) digest = (digest << 8) | sha[b];
      if (digest == 0) digest = 1;
      if (page.settles && page.ours_next == page.ours_end && digest == exchange_->digests[p])
        settled_[p] = SettledPage{exchange_->digests[p], ours[p], page.until};
      else
        settled_.erase(p);
    }
    // A page whose digest the peer changed, and of which it sent nothing
    // (it holds none now), is settled no longer.
    for (auto it = settled_.begin(); it != settled_.end();) {
      if (!seen_.contains(it->first) && exchange_->digests[it->first] != it->second.theirs)
        it = settled_.erase(it);
      else
        ++it;
    }
  }
  exchange_.reset();
  seen_.clear();
}

std::vector<ReplicationMessage> CoordinatorSession::differing_pages(const model::SummaryPages& theirs) {
  const auto ours = our_digests(theirs.bits);
  std::vector<ReplicationMessage> frames;
  model::SummaryMessage page{kind_, {}, std::nullopt};
  const std::size_t per_frame = std::max<std::size_t>(1, limits_.page_refs);
  for (const auto& ref : listing_) {
    const std::size_t p = page_of(ref.envelope_hash, theirs.bits);
    if (ours[p] == theirs.digests[p]) continue;
    page.refs.push_back(ref);
    if (page.refs.size() == per_frame) {
      frames.emplace_back(std::move(page));
      page = model::SummaryMessage{kind_, {}, std::nullopt};
    }
  }
  if (!page.refs.empty()) frames.emplace_back(std::move(page));
  return frames;
}

std::optional<model::DiffMessage> CoordinatorSession::diff_of(const std::vector<EnvelopeRef>& refs,
                                                              const std::string& peer) {
  model::DiffMessage diff{kind_, {}};
  const std::size_t n = std::min(refs.size(), limits_.max_summary_refs);
  std::set<Digest32> asked;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& hash = refs[i].envelope_hash;
    // A name still wanted from an earlier exchange is asked for again: its
    // delivery may never have come. One refused for good is not: it would
    // only be refused again; nor one that waits for a key not held yet.
    const bool held = lists(hash) || bridge_->held_records().contains(kind_, hash);
    const auto passed_over = held ? std::nullopt : bridge_->refused_records().passed_over_until(peer, kind_, hash);
    note_seen(hash, held, passed_over);
    if (held || passed_over || !asked.insert(hash).second) continue;
    diff.want.push_back(hash);
  }
  // Names of exchanges long over are forgotten rather than grown without bound.
  if (wanted_.size() + asked.size() > limits_.max_summary_refs) wanted_.clear();
  wanted_.merge(asked);
  if (diff.want.empty()) return std::nullopt;
  return diff;
}

std::optional<Step> CoordinatorSession::maybe_completed() {
  if (!in_round_ || awaiting_summary_ || pages_due_ > 0 || diffs_due_ > 0) return std::nullopt;
  RoundOutcome outcome = outcome_;
  outcome.variant = outcome.applied >= asked_ ? RoundOutcome::Variant::complete : RoundOutcome::Variant::short_;
  outcome.shortfall = outcome.applied >= asked_ ? 0 : asked_ - outcome.applied;
  end_round();
  settle_exchange();
  return Step{Completed{outcome, {}}};
}

common::Task<Step> CoordinatorSession::begin_round() {
  co_await list_local();
  end_round();
  in_round_ = true;
  awaiting_summary_ = true;
  co_return Send{{ReplicationMessage(digest_summary(bits_for(listing_.size(), limits_.page_refs)))}};
}

void CoordinatorSession::end_round() {
  in_round_ = false;
  awaiting_summary_ = false;
  pages_due_ = 0;
  diffs_due_ = 0;
  asked_ = 0;
  outcome_ = RoundOutcome{};
  outcome_.kind = kind_;
}

void CoordinatorSession::note_refusal(const std::string& sender, const ApplyOutcome& applied,
                                      std::chrono::steady_clock::time_point judged_since) {
  const Digest32& remembered = applied.name;
  using Noted = RefusedRecords::Noted;
  const Noted noted =
      bridge_->refused_records().note(sender, kind_, remembered, applied.standing, applied.awaited, judged_since);
  bridge_->refusal_warnings().count(sender, kind_, applied.standing, applied.code);
  // Once per record: a record refused again (one refused for now is asked
  // for every round, one that waits once a key it names comes or an hour
  // on) is told at DEBUG, and so is every record a peer whose memory
  // forgets refuses, once that is told; every one is counted in the peer's
  // summary.
  std::string_view what = "delivered record refused";
  if (noted == Noted::again) what = "delivered record refused again";
  if (noted == Noted::filled)
    what = "delivered record refused; the peer's refused records fill their memory: the oldest go to its filters, "
           "and those it refuses next are told at DEBUG and in its summaries";
  if (noted == Noted::maybe_forgotten) what = "delivered record refused, maybe again: the peer's memory forgets";
  // A fresh refusal is warned about at most once a second (the rest at
  // DEBUG, counted in the next warning); a peer's memory filling, once.
  std::optional<std::uint64_t> untold;
  if (noted == Noted::fresh) untold = bridge_->refusal_warnings().warn_at(std::chrono::steady_clock::now());
  const bool warned = untold || noted == Noted::filled;
  const std::string record = common::hex_encode(remembered);
  const std::string standing(standing_name(applied.standing));
  if (untold)
    VLOG_WARN(kCoordinatorLogTarget,
              {{"kind", log_name(kind_)},
               {"peer", sender},
               {"record", record},
               {"reason", applied.reason},
               {"standing", standing},
               {"refused_since_last_warning", *untold}},
              "{}", what);
  else
    VLOG(warned ? common::log::Level::Warn : common::log::Level::Debug, kCoordinatorLogTarget,
         {{"kind", log_name(kind_)},
          {"peer", sender},
          {"record", record},
          {"reason", applied.reason},
          {"standing", standing}},
         "{}", what);
}

common::Task<common::Result<Step, ReplicationProtocolError>> CoordinatorSession::handle(ReplicationMessage message,
                                                                                        std::string sender) {
  if (model::kind_of(message) != kind_) co_return Step{Refused{}};
  peer_ = sender;

  if (auto* summary = std::get_if<model::SummaryMessage>(&message)) {
    Send send;
    if (summary->pages) {
      const auto& theirs = *summary->pages;
      if (theirs.bits > kMaxPageBits || theirs.digests.size() != (std::size_t{1} << theirs.bits))
        co_return common::unexpected(ReplicationProtocolError(protocol_error::Decode{
            fmt::format("summary of {} page digests at {} bits", theirs.digests.size(), theirs.bits)}));
      // An exchange the peer began is answered from our listing as it stands.
      if (!in_round_) co_await list_local();
      begin_exchange(theirs);
      if (in_round_ && awaiting_summary_) {
        // The reply to our digests: the peer follows with its differing pages.
        awaiting_summary_ = false;
        pages_due_ = theirs.ref_pages;
        send.messages = differing_pages(theirs);
        // In step, or nothing announced to wait for (the peer's round crossed
        // ours, its pages come as answers to our digests): our pages still go out.
        if (auto done = maybe_completed()) {
          std::get<Completed>(*done).messages = std::move(send.messages);
          co_return std::move(*done);
        }
        co_return Step{std::move(send)};
      }
      // Digests that open an exchange (the peer's round waits for ours)
      // always get our digests back, marked as the answer. An answer that no
      // round of ours waits for any more (ours ended before it came) gets
      // our differing pages alone: answering it would send digests the peer
      // takes for opening, and two sides would answer each other for ever.
      auto pages = differing_pages(theirs);
      if (!theirs.answer) {
        auto ours = digest_summary(theirs.bits);
        ours.pages->ref_pages = static_cast<std::uint32_t>(pages.size());
        ours.pages->answer = true;
        send.messages.emplace_back(std::move(ours));
      }
      for (auto& p : pages) send.messages.push_back(std::move(p));
      co_return Step{std::move(send)};
    }
    // One page of the peer's refs.
    if (!listed_) co_await list_local();
    auto diff = diff_of(summary->refs, sender);
    if (in_round_ && !awaiting_summary_) {
      if (pages_due_ > 0) --pages_due_;
      if (diff) {
        ++diffs_due_;
        asked_ += diff->want.size();
        outcome_.asked += diff->want.size();
      }
    }
    if (diff) send.messages.emplace_back(std::move(*diff));
    if (send.messages.empty())
      if (auto done = maybe_completed()) co_return std::move(*done);
    co_return Step{std::move(send)};
  }

  const std::vector<Digest32>* want = nullptr;
  if (auto* d = std::get_if<model::DiffMessage>(&message)) want = &d->want;
  if (auto* f = std::get_if<model::FetchMessage>(&message)) want = &f->want;
  if (want) {
    model::DeliverMessage deliver{kind_, {}};
    std::size_t bytes = 0;
    const std::size_t n = std::min(want->size(), std::max<std::size_t>(1, limits_.page_refs));
    auto envelopes = co_await bridge_->envelopes(kind_, std::vector<Digest32>(want->begin(), want->begin() + n));
    // Every record that fits goes, in the order asked; one that does not is
    // passed over (asked for again later), so a large record holds back no
    // smaller one behind it. One larger than a whole frame goes alone, when
    // nothing else fits.
    std::optional<std::size_t> passed_over;
    for (std::size_t i = 0; i < envelopes.size(); ++i) {
      const std::size_t size = encoded_size(envelopes[i]);
      if (size + kDeliverFrameOverhead > kMaxDeliverFrameBytes) {
        // No transport carries it: not offered again, and told once.
        bridge_->not_sendable(kind_, envelopes[i], size + kDeliverFrameOverhead, kMaxDeliverFrameBytes);
        continue;
      }
      if (bytes + size > limits_.max_deliver_bytes) {
        if (!passed_over) passed_over = i;
        continue;
      }
      bytes += size;
      deliver.envelopes.push_back(std::move(envelopes[i]));
    }
    if (deliver.envelopes.empty() && passed_over) deliver.envelopes.push_back(std::move(envelopes[*passed_over]));
    co_return Step{Send{{ReplicationMessage(std::move(deliver))}}};
  }

  auto& deliver = std::get<model::DeliverMessage>(message);
  for (auto& bytes : deliver.envelopes) {
    Delivery delivery;
    delivery.kind = kind_;
    delivery.bytes = std::move(bytes);
    delivery.sender_key_id = sender;
    delivery.wanted = &wanted_;
    const auto judged_since = std::chrono::steady_clock::now();
    auto applied = co_await bridge_->apply_envelope(std::move(delivery));
    if (applied.accepted()) {
      ++outcome_.applied;
      wanted_.erase(applied.name);  // held now: the bridge's held records name it
      continue;
    }
    ++outcome_.rejected;
    // Not asked for again soon: no longer waited for.
    if (applied.standing != RefusalStanding::for_now) wanted_.erase(applied.name);
    note_refusal(sender, applied, judged_since);
  }
  // A delivery outside a round of ours (or for an earlier exchange) is
  // admitted all the same; it ends nothing.
  if (!in_round_ || awaiting_summary_ || diffs_due_ == 0) co_return Step{Send{}};
  --diffs_due_;
  if (auto done = maybe_completed()) co_return std::move(*done);
  co_return Step{Send{}};
}

}  // namespace wendril::replication
