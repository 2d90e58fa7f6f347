// Rounds between two engines over the in-memory transport: convergence for
// every trust kind, what a receiver refuses, time-outs that stall no other
// pair, and stop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/watch.hpp"
#include "daskor/engine/trust_gate.hpp"
#include "replication_fixture.hpp"
#include "wendril/model/replication.hpp"
#include "wendril/runtime/memory_transport.hpp"

namespace replication_test {
namespace {

namespace rep = wendril::replication;
using wendril::runtime::MemoryTransport;

// Runs serve_linked_frames on `node` until the test ends.
struct LinkedListener {
  LinkedListener(Node& node, std::shared_ptr<wendril::runtime::Transport> transport, std::string peer,
                 std::shared_ptr<rep::ReplicationRuntime> replication) {
    auto [tx, rx] = common::make_watch();
    stop_ = std::make_unique<common::WatchSender>(std::move(tx));
    node.runtime()->spawn([](auto rt, auto t, std::string p, auto r, common::WatchReceiver s,
                             std::shared_ptr<std::atomic<bool>> done) -> common::Task<void> {
      co_await rep::serve_linked_frames(std::move(rt), std::move(t), std::move(p), std::move(r), std::move(s));
      *done = true;
    }(node.runtime(), std::move(transport), std::move(peer), std::move(replication), std::move(rx), ended_));
  }
  ~LinkedListener() {
    stop_->send(true);
    eventually([&] { return ended_->load(); });
  }
  std::unique_ptr<common::WatchSender> stop_;
  std::shared_ptr<std::atomic<bool>> ended_ = std::make_shared<std::atomic<bool>>(false);
};

rep::ReplicationSettings settings_for(const std::string& peer, const std::vector<EnvelopeKind>& kinds) {
  rep::ReplicationSettings s;
  for (auto kind : kinds) s.pairs.push_back({peer, kind});
  s.cadence = 1s;
  s.round_timeout = 2s;
  s.key_ids = test_key_ids;
  return s;
}

std::shared_ptr<rep::ReplicationRuntime> start_or_fail(Node& node, std::shared_ptr<wendril::runtime::Transport> t,
                                                       rep::ReplicationSettings s) {
  auto rt = rep::ReplicationRuntime::start(node.runtime(), node.directory_service(), {std::move(t)}, std::move(s));
  if (!rt) throw std::runtime_error(rt.error().message());
  return *rt;
}

class ReplicationRounds : public ::testing::Test {
 protected:
  engine_test::TempDir dir_;
};

// One pair of `kind` over an in-memory link: `initiator` begins the rounds
// with `initiator_peer` (`reports` hears them), `responder` answers them as
// a pair it was given later, with `responder_peer`.
struct OnePair {
  std::shared_ptr<MemoryTransport> to_responder, to_initiator;
  std::shared_ptr<rep::ReplicationRuntime> initiator, responder;
};
OnePair one_pair(Node& initiator, const std::string& initiator_peer, Node& responder, const std::string& responder_peer,
                 EnvelopeKind kind, Reports& reports, std::chrono::milliseconds round_timeout = 2s) {
  OnePair p;
  std::tie(p.to_responder, p.to_initiator) = MemoryTransport::pair("mem");
  auto settings = settings_for(initiator_peer, {kind});
  settings.on_report = reports.sink();
  settings.round_timeout = round_timeout;
  p.initiator = start_or_fail(initiator, p.to_responder, settings);
  p.responder = start_or_fail(responder, p.to_initiator, settings_for(responder_peer, {}));
  p.responder->register_peer(responder_peer, kind);
  return p;
}

TEST_F(ReplicationRounds, EveryTrustKindConvergesAndEveryRowVerifiesOnBothSides) {
  Node a(dir_, "a"), b(dir_, "b");
  a.seed_every_kind();
  // Records only b holds travel the other way in the same rounds.
  b.put_key("dave");
  a.grant_trust("bob");
  b.grant_trust("alice");
  auto [ta, tb] = MemoryTransport::pair("mem");
  auto sa = settings_for("bob", trust_kinds());
  auto sb = settings_for("alice", trust_kinds());
  Reports reports;
  sa.on_report = reports.sink();
  auto ra = start_or_fail(a, ta, sa);
  auto rb = start_or_fail(b, tb, sb);
  {
    LinkedListener la(a, ta, "bob", ra), lb(b, tb, "alice", rb);
    for (auto kind : trust_kinds()) {
      SCOPED_TRACE(std::string(rep::log_name(kind)));
      const std::size_t want = kind == EnvelopeKind::key ? 7 : 1;
      EXPECT_TRUE(within([&] { return a.refs(kind).size() == want && b.refs(kind) == a.refs(kind); }, 30s))
          << "a holds " << a.refs(kind).size() << ", b holds " << b.refs(kind).size();
    }
    a.run(ra->stop());
    b.run(rb->stop());
  }
  if (HasFailure())
    for (const auto& r : reports.all())
      std::cout << rep::log_name(r.kind) << " " << r.result.index() << "\n";
  EXPECT_EQ(ra->stats().refused_unauthenticated + rb->stats().refused_unauthenticated, 0u);
}

TEST_F(ReplicationRounds, ATableSeveralTimesTheCacheConvergesBothWaysInOneRound) {
  // 60 attestations on a, 40 on b, a cache of 16 on each side: every
  // listing leaves the same rows out of the cache, and they must still go.
  Node a(dir_, "a"), b(dir_, "b");
  a.put_attestations(0, 60);
  b.put_attestations(60, 100);
  auto [ta, tb] = MemoryTransport::pair("mem");
  Reports reports;
  auto sa = settings_for("bob", {EnvelopeKind::attestation});
  sa.cache_capacity = 16;
  sa.on_report = reports.sink();
  auto sb = settings_for("alice", {});
  sb.cache_capacity = 16;
  auto ra = start_or_fail(a, ta, sa);
  auto rb = start_or_fail(b, tb, sb);
  rb->register_peer("alice", EnvelopeKind::attestation);
  const auto kind = EnvelopeKind::attestation;
  {
    LinkedListener la(a, ta, "bob", ra), lb(b, tb, "alice", rb);
    // refs() checks that every row verifies.
    EXPECT_TRUE(within([&] { return a.refs(kind).size() == 100 && b.refs(kind) == a.refs(kind); }, 30s))
        << "a holds " << a.refs(kind).size() << ", b holds " << b.refs(kind).size();
    a.run(ra->stop());
    b.run(rb->stop());
  }
  // The first round that completed carried the whole table both ways (a
  // round before it may race the listeners' start).
  const auto all = reports.all();
  const auto first = std::find_if(all.begin(), all.end(),
                                  [](const auto& r) { return std::holds_alternative<rep::RoundOutcome>(r.result); });
  ASSERT_NE(first, all.end());
  const auto& outcome = std::get<rep::RoundOutcome>(first->result);
  EXPECT_EQ(outcome.variant, rep::RoundOutcome::Variant::complete);
  EXPECT_EQ(outcome.applied, 40u);
  EXPECT_EQ(outcome.rejected, 0u);
  EXPECT_LE(first - all.begin(), 2);
}

TEST_F(ReplicationRounds, ARecordTheReceiverRefusesHoldsBackNoneOfTheRestAndIsAskedForOnce) {
  common::log::ScopedCapture capture("warn");
  // a holds ten attestations and one stored past today's record bound (an
  // older engine's row), which b's directory refuses; b pulls.
  Node a(dir_, "a"), b(dir_, "b");
  a.put_attestations(0, 10);
  a.put_attestation_over_the_bound(10);
  ASSERT_EQ(a.refs(EnvelopeKind::attestation).size(), 11u);
  Reports reports;
  auto [tb, ta, rb, ra] = one_pair(b, "alice", a, "bob", EnvelopeKind::attestation, reports);
  std::vector<rep::RoundOutcome> rounds;
  {
    LinkedListener la(a, ta, "bob", ra), lb(b, tb, "alice", rb);
    EXPECT_TRUE(within([&] { return b.refs(EnvelopeKind::attestation).size() == 10; }, 30s))
        << "b holds " << b.refs(EnvelopeKind::attestation).size() << " of the 10 it can take";
    // Rounds after the one that refused the record.
    ASSERT_TRUE(within(
        [&] {
          auto all = reports.completed();
          auto refused = std::find_if(all.begin(), all.end(), [](const auto& o) { return o.rejected > 0; });
          return refused != all.end() && all.end() - refused > 3;
        },
        60s));
    a.run(ra->stop());
    b.run(rb->stop());
    rounds = reports.completed();
  }
  std::size_t applied = 0, rejected = 0;
  for (const auto& o : rounds) {
    applied += o.applied;
    rejected += o.rejected;
  }
  EXPECT_EQ(applied, 10u);
  EXPECT_EQ(rejected, 1u) << "the refused record was asked for again";
  EXPECT_EQ(rb->stats().records_refused, 1u);
  // Once, naming the peer and why.
  std::vector<common::log::Event> warned;
  for (const auto& e : capture.events())
    if (e.message == "delivered record refused") warned.push_back(e);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, common::log::Level::Warn);
  EXPECT_EQ(*warned[0].field("peer"), "alice");
  EXPECT_EQ(*warned[0].field("kind"), "Attestation");
  EXPECT_NE(warned[0].field("reason")->find("1048576 bytes"), std::string::npos) << *warned[0].field("reason");
}

// More refused records than any round holds: `refused` that b refuses for
// good (a's rows written by an older engine), beside ten it takes. Each is
// asked for, refused and counted once; no later round asks for any of them.
// Past the bound of the records a peer's memory keeps (66,000 refused, 65,536
// kept) the ones it forgets are known as refused for good still for the
// filter's generation (an hour, longer than any run of this test), so they
// are not asked for again either. They are warned about at most once a second,
// each warning counting those told at DEBUG since the one before, and the
// memory's filling is told once.
void records_refused_for_good_are_asked_for_once(engine_test::TempDir& dir, const std::string& a_dsn,
                                                 const std::string& b_dsn, std::size_t refused) {
  common::log::ScopedCapture capture("warn");
  const auto began = std::chrono::steady_clock::now();
  Node a(dir, "a", a_dsn), b(dir, "b", b_dsn);
  a.put_attestations(0, 10);
  a.put_attestations_past_the_identifier_bound(10, 10 + static_cast<int>(refused));
  Reports reports;
  // A round that outlasts its time-out asks again for what is still on its
  // way, as it should; thousands of refusals checked on a slow (sanitized)
  // build take longer than the two seconds the other tests give a round.
  auto [tb, ta, rb, ra] = one_pair(b, "alice", a, "bob", EnvelopeKind::attestation, reports, 600s);
  std::vector<rep::RoundOutcome> rounds;
  {
    LinkedListener la(a, ta, "bob", ra), lb(b, tb, "alice", rb);
    // Three complete rounds after the last that refused anything, once all were.
    ASSERT_TRUE(within(
        [&] {
          auto all = reports.completed();
          std::size_t rejected = 0, after = 0;
          for (const auto& o : all) {
            rejected += o.rejected;
            after = o.rejected > 0 ? 0 : after + 1;
          }
          return rejected >= refused && after >= 3;
        },
        1200s));
    a.run(ra->stop());
    b.run(rb->stop());
    rounds = reports.completed();
  }
  EXPECT_EQ(b.refs(EnvelopeKind::attestation).size(), 10u);
  std::size_t applied = 0, rejected = 0;
  for (const auto& o : rounds) {
    applied += o.applied;
    rejected += o.rejected;
  }
  EXPECT_EQ(applied, 10u);
  EXPECT_EQ(rejected, refused) << "a refused record was asked for again";
  EXPECT_EQ(rb->stats().records_refused, refused);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
  std::size_t warned = 0, full = 0;
  std::uint64_t told_between = 0;
  for (const auto& e : capture.events()) {
    if (e.message.starts_with("delivered record refused; the peer's refused records fill their memory")) ++full;
    if (e.message != "delivered record refused") continue;
    ++warned;
    told_between += std::stoull(*e.field("refused_since_last_warning"));
  }
  EXPECT_GE(warned, 1u);
  EXPECT_LE(warned, static_cast<std::size_t>(seconds.count()) + 1) << "at most one a second";
  EXPECT_LE(warned + told_between, std::min(refused, rep::kRefusedRecordsKeptPerPeer)) << "each refusal is told once";
  EXPECT_EQ(full, refused > rep::kRefusedRecordsKeptPerPeer ? 1u : 0u);
}

TEST_F(ReplicationRounds, ThousandsOfRecordsRefusedForGoodAreAskedForOnce) {
  records_refused_for_good_are_asked_for_once(dir_, {}, {}, 5000);
}
TEST_F(ReplicationRounds, ThousandsOfRecordsRefusedForGoodAreAskedForOnceOnPostgres) {
  VISTREL_SKIP_WITHOUT_PG();
  auto a_db = pg_test::Database::migrated();
  auto b_db = pg_test::Database::migrated();
  records_refused_for_good_are_asked_for_once(dir_, a_db.dsn(), b_db.dsn(), 5000);
}
TEST_F(ReplicationRounds, RecordsRefusedForGoodPastTheMemorysBoundAreAskedForOnce) {
  records_refused_for_good_are_asked_for_once(dir_, {}, {}, 66'000);
}
TEST_F(ReplicationRounds, RecordsRefusedForGoodPastTheMemorysBoundAreAskedForOnceOnPostgres) {
  VISTREL_SKIP_WITHOUT_PG();
  auto a_db = pg_test::Database::migrated();
  auto b_db = pg_test::Database::migrated();
  records_refused_for_good_are_asked_for_once(dir_, a_db.dsn(), b_db.dsn(), 66'000);
}

// A receiver pulling one kind from senders that share one engine, each
// sender a runtime of its own that the receiver knows by its own peer id
// (p1, p2, ...) over a link of its own, so that the receiver meets each of
// the engine's records at every peer. The senders know the receiver as bob.
struct Senders {
  std::vector<std::shared_ptr<rep::ReplicationRuntime>> senders;
  std::shared_ptr<rep::ReplicationRuntime> receiver;
  std::vector<std::unique_ptr<LinkedListener>> listeners;

  Senders(Node& receiver_node, Node& sender_node, std::size_t peers, EnvelopeKind kind, Reports& reports,
          std::function<void(rep::ReplicationSettings&)> tune = {}) {
    std::vector<std::shared_ptr<wendril::runtime::Transport>> to_senders;
    std::vector<std::shared_ptr<MemoryTransport>> to_receiver;
    rep::ReplicationSettings r = settings_for("", {});
    for (std::size_t i = 0; i < peers; ++i) {
      auto [ts, tr] = MemoryTransport::pair(fmt::format("mem{}", i));
      to_senders.push_back(ts);
      to_receiver.push_back(tr);
      r.pairs.push_back({peer(i), kind, i});
    }
    // The senders first, listening, so that the receiver's first round finds them.
    for (std::size_t i = 0; i < peers; ++i) {
      senders.push_back(start_or_fail(sender_node, to_receiver[i], settings_for("bob", {})));
      senders.back()->register_peer("bob", kind);
      listeners.push_back(std::make_unique<LinkedListener>(sender_node, to_receiver[i], "bob", senders.back()));
    }
    r.on_report = reports.sink();
    r.round_timeout = 600s;  // what the test asks is that no round fails, not how fast one is
    if (tune) tune(r);
    auto started = rep::ReplicationRuntime::start(receiver_node.runtime(), receiver_node.directory_service(),
                                                  to_senders, r);
    if (!started) throw std::runtime_error(started.error().message());
    receiver = *started;
    for (std::size_t i = 0; i < peers; ++i)
      listeners.push_back(std::make_unique<LinkedListener>(receiver_node, to_senders[i], peer(i), receiver));
  }
  static std::string peer(std::size_t i) { return fmt::format("p{}", i + 1); }
  void stop(Node& receiver_node, Node& sender_node) {
    receiver_node.run(receiver->stop());
    for (auto& s : senders) sender_node.run(s->stop());
    listeners.clear();
  }
};

// The completed rounds of each peer, in order.
std::map<std::string, std::vector<rep::RoundOutcome>> completed_by_peer(const Reports& reports) {
  std::map<std::string, std::vector<rep::RoundOutcome>> out;
  for (const auto& r : reports.all())
    if (auto* o = std::get_if<rep::RoundOutcome>(&r.result)) out[r.peer_key_id].push_back(*o);
  return out;
}

// Whether every peer's last `after` completed rounds refused nothing, and
// every round of each after its first completed one completed too.
bool settled(const Reports& reports, std::size_t peers, std::size_t after) {
  std::map<std::string, std::vector<const rep::RoundReport*>> by_peer;
  const auto all = reports.all();
  for (const auto& r : all) by_peer[r.peer_key_id].push_back(&r);
  if (by_peer.size() < peers) return false;
  for (const auto& [peer, rounds] : by_peer) {
    std::size_t quiet = 0;
    for (const auto* r : rounds) {
      auto* o = std::get_if<rep::RoundOutcome>(&r->result);
      quiet = o && o->rejected == 0 ? quiet + 1 : 0;
    }
    if (quiet < after) return false;
  }
  return true;
}

// Whether every peer's last `last` rounds completed and did no work: none
// asked the peer for a record, applied one or refused one.
// `why`, when given, says which round did what.
bool rounds_at_rest(const Reports& reports, std::size_t peers, std::size_t last, std::string* why = nullptr) {
  const auto by_peer = completed_by_peer(reports);
  if (by_peer.size() < peers) return false;
  for (const auto& [peer, rounds] : by_peer) {
    if (rounds.size() < last) return false;
    for (std::size_t i = rounds.size() - last; i < rounds.size(); ++i) {
      const auto& o = rounds[i];
      if (o.asked != 0 || o.applied != 0 || o.rejected != 0) {
        if (why)
          *why = fmt::format("{} round {} of {}: asked {}, applied {}, rejected {}", peer, i, rounds.size(), o.asked,
                             o.applied, o.rejected);
        return false;
      }
    }
  }
  return true;
}

// `count` records of a signer the receiver does not hold, at each of three
// peers, and one it can take among them: each of the first is asked of each
// peer once, not again every round (it waits for its signer), every round
// with every peer completes, the record it can take arrives in the first
// rounds, and once the receiver holds the signer's key every record arrives,
// asked for again at once rather than an hour on, and is asked for and
// applied no more: rounds at rest do no work.
void records_waiting_for_their_signer_at_three_peers(engine_test::TempDir& dir, const std::string& r_dsn,
                                                      const std::string& s_dsn, int count) {
  Node receiver(dir, "r", r_dsn), sender(dir, "s", s_dsn);
  sender.put_key("sigma");
  sender.put_attestations_by("sigma", 0, count);
  sender.put_attestations(count, count + 1);  // by alice, whom both hold
  constexpr std::size_t kPeers = 3;
  const auto kind = EnvelopeKind::attestation;
  Reports reports;
  // The receiver lists the records of its peers' keys alone (the default):
  // those it takes here, about bob, it holds without offering them.
  Senders link(receiver, sender, kPeers, kind, reports, [](rep::ReplicationSettings& s) { s.key_ids = nullptr; });
  const std::uint64_t waiting = kPeers * static_cast<std::uint64_t>(count);
  // Until each was refused once at each peer and three rounds of each refused
  // nothing, or one was refused twice.
  ASSERT_TRUE(within(
      [&] {
        const auto refused = link.receiver->stats().records_refused;
        return refused > waiting || (refused == waiting && settled(reports, kPeers, 3));
      },
      1200s))
      << link.receiver->stats().records_waiting << " of " << waiting << " refused";
  const auto before = link.receiver->stats();
  EXPECT_EQ(before.records_waiting, waiting) << "a record that waits was asked for again";
  EXPECT_EQ(before.records_refused, waiting);
  EXPECT_EQ(before.rounds_timed_out, 0u);
  EXPECT_EQ(receiver.refs(kind).size(), 1u);
  // The record it could take came in the first rounds of the peer that delivered it.
  for (const auto& [peer, rounds] : completed_by_peer(reports)) {
    const auto first_applied = std::find_if(rounds.begin(), rounds.end(), [](const auto& o) { return o.applied > 0; });
    if (first_applied != rounds.end()) {
      EXPECT_LE(first_applied - rounds.begin(), 1) << peer;
    }
  }
  // Every round of each peer since its first completed one completed.
  std::map<std::string, bool> completed_once;
  for (const auto& r : reports.all()) {
    const bool completed = std::holds_alternative<rep::RoundOutcome>(r.result);
    if (completed_once[r.peer_key_id]) {
      EXPECT_TRUE(completed) << r.peer_key_id << " " << r.result.index();
    }
    completed_once[r.peer_key_id] = completed_once[r.peer_key_id] || completed;
  }

  // At rest, waiting: no round asks for, applies or refuses anything.
  std::string why;
  EXPECT_TRUE(rounds_at_rest(reports, kPeers, 3, &why)) << why;

  receiver.put_key("sigma");
  EXPECT_TRUE(within([&] { return receiver.refs(kind).size() == static_cast<std::size_t>(count) + 1; }, 1200s))
      << receiver.refs(kind).size() << " of " << count + 1;
  // Held now (under a key the receiver's listing does not name): watched
  // over many rounds of each peer, none is asked for or applied again.
  const std::size_t rounds_then = reports.all().size();
  ASSERT_TRUE(within([&] { return reports.all().size() >= rounds_then + kPeers * 30; }, 1200s));
  for (const auto& [peer, rounds] : completed_by_peer(reports)) {
    std::size_t applied = 0;
    for (const auto& o : rounds) applied += o.applied;
    EXPECT_LE(applied, static_cast<std::size_t>(count) + 1) << peer << ": a record applied twice";
  }
  EXPECT_TRUE(rounds_at_rest(reports, kPeers, 20, &why)) << why;
  const auto after = link.receiver->stats();
  EXPECT_EQ(after.records_refused, waiting) << "refused again once the signer was held";
  EXPECT_EQ(after.rounds_timed_out, 0u);
  link.stop(receiver, sender);
}

TEST_F(ReplicationRounds, RecordsWaitingForTheirSignerAtThreePeersAreAskedForOnceAndArriveWithIt) {
  records_waiting_for_their_signer_at_three_peers(dir_, {}, {}, 3000);
}
TEST_F(ReplicationRounds, RecordsWaitingForTheirSignerAtThreePeersAreAskedForOnceAndArriveWithItOnPostgres) {
  VISTREL_SKIP_WITHOUT_PG();
  auto r_db = pg_test::Database::migrated();
  auto s_db = pg_test::Database::migrated();
  records_waiting_for_their_signer_at_three_peers(dir_, r_db.dsn(), s_db.dsn(), 1000);
}

// Past a peer's memory (here 400 records), the records it forgets keep
// their standing in its filters: `count` that wait for their signer and
// `count` refused for good are each asked for once; once the signer's key
// is held, those that wait (the forgotten ones too) arrive, and those
// refused for good are still not asked for.
void forgotten_records_keep_their_standing(engine_test::TempDir& dir, const std::string& r_dsn,
                                           const std::string& s_dsn, int count) {
  Node receiver(dir, "r", r_dsn), sender(dir, "s", s_dsn);
  sender.put_key("sigma");
  sender.put_attestations_by("sigma", 0, count);
  sender.put_attestations_past_the_identifier_bound(count, 2 * count);
  const auto kind = EnvelopeKind::attestation;
  Reports reports;
  Senders link(receiver, sender, 1, kind, reports,
               [](rep::ReplicationSettings& s) { s.refused_records.per_peer = 400; });
  const std::uint64_t each = static_cast<std::uint64_t>(count);
  ASSERT_TRUE(within(
      [&] {
        const auto refused = link.receiver->stats().records_refused;
        return refused > 2 * each || (refused == 2 * each && settled(reports, 1, 3));
      },
      600s));
  auto stats = link.receiver->stats();
  EXPECT_EQ(stats.records_waiting, each);
  EXPECT_EQ(stats.records_refused_for_good, each);
  EXPECT_EQ(stats.records_refused, 2 * each) << "a forgotten record was asked for again";
  receiver.put_key("sigma");
  EXPECT_TRUE(within([&] { return receiver.refs(kind).size() == static_cast<std::size_t>(count); }, 600s))
      << receiver.refs(kind).size() << " of " << count;
  ASSERT_TRUE(within([&] { return link.receiver->stats().records_refused > 2 * each || settled(reports, 1, 3); }, 600s));
  EXPECT_EQ(link.receiver->stats().records_refused, 2 * each) << "a record refused for good was asked for again";
  link.stop(receiver, sender);
}

TEST_F(ReplicationRounds, RecordsPastAPeersMemoryKeepTheirStandingInItsFilters) {
  forgotten_records_keep_their_standing(dir_, {}, {}, 600);
}
TEST_F(ReplicationRounds, RecordsPastAPeersMemoryKeepTheirStandingInItsFiltersOnPostgres) {
  VISTREL_SKIP_WITHOUT_PG();
  auto r_db = pg_test::Database::migrated();
  auto s_db = pg_test::Database::migrated();
  forgotten_records_keep_their_standing(dir_, r_db.dsn(), s_db.dsn(), 600);
}

// Refusals no later round changes, beside a bad signature: an attestation
// whose id the receiver holds with other content, and a revocation older
// than one the receiver holds of the same key (its anti-rollback check).
// Each is asked for once.
void refusals_that_cannot_change_are_asked_for_once(engine_test::TempDir& dir, const std::string& r_dsn,
                                                    const std::string& s_dsn) {
  Node receiver(dir, "r", r_dsn), sender(dir, "s", s_dsn);
  for (Node* node : {&receiver, &sender}) node->put_record(Node::key_signed_by("carol", "alice"));
  auto held = Node::attestation(1);
  ASSERT_TRUE(receiver.run(receiver.directory().put_attestation(held)));
  auto other_content = held;
  other_content.attestation_type = "distrusts";
  other_content = Node::signed_by_attester(std::move(other_content));
  ASSERT_TRUE(sender.run(sender.directory().put_attestation(other_content)));
  // Their signatures cover their envelopes, which name when they were
  // signed; the check compares those times.
  auto signed_at = [](const char* id, std::int64_t seconds) {
    auto r = Node::revocation_by(id, "carol", "alice", false);
    r.scrub_timestamp = at(seconds);
    return store_test::key_records::signed_revocation(std::move(r), Node::signer_of("alice"), "alice");
  };
  auto newer = signed_at("5b6f8e52-3c1a-4d7e-8f90-0000000000b2", 1'700'000'600);
  auto older = signed_at("5b6f8e52-3c1a-4d7e-8f90-0000000000b1", 1'700'000'300);
  ASSERT_TRUE(receiver.run(receiver.directory().put_revocation(newer)));
  ASSERT_TRUE(sender.run(sender.directory().put_revocation(older)));
  auto [ta, tb] = MemoryTransport::pair("mem");
  Reports reports;
  auto sr = settings_for("alice", {EnvelopeKind::attestation, EnvelopeKind::revocation});
  sr.on_report = reports.sink();
  auto rr = start_or_fail(receiver, tb, sr);
  auto rs = start_or_fail(sender, ta, settings_for("bob", {}));
  rs->register_peer("bob", EnvelopeKind::attestation);
  rs->register_peer("bob", EnvelopeKind::revocation);
  {
    LinkedListener ls(sender, ta, "bob", rs), lr(receiver, tb, "alice", rr);
    ASSERT_TRUE(within(
        [&] {
          if (rr->stats().records_refused != 2) return rr->stats().records_refused > 2;
          std::size_t after = 0;
          for (const auto& o : reports.completed()) after = o.rejected > 0 ? 0 : after + 1;
          return after >= 10;
        },
        60s));
    receiver.run(rr->stop());
    sender.run(rs->stop());
  }
  EXPECT_EQ(rr->stats().records_refused, 2u) << "asked for again";
  EXPECT_EQ(rr->stats().records_refused_for_good, 2u);
  EXPECT_EQ(receiver.refs(EnvelopeKind::revocation).size(), 1u);
}

TEST_F(ReplicationRounds, AHeldIdWithOtherContentAndAnOlderRevocationAreAskedForOnce) {
  refusals_that_cannot_change_are_asked_for_once(dir_, {}, {});
}
TEST_F(ReplicationRounds, AHeldIdWithOtherContentAndAnOlderRevocationAreAskedForOnceOnPostgres) {
  VISTREL_SKIP_WITHOUT_PG();
  auto r_db = pg_test::Database::migrated();
  auto s_db = pg_test::Database::migrated();
  refusals_that_cannot_change_are_asked_for_once(dir_, r_db.dsn(), s_db.dsn());
}

// A record the sender's operator writes while rounds run every second
// reaches the receiver within a round or two, whatever the sender holds:
// its listing, answered again for a millisecond a record it listed (a
// minute at 60,000 and more), is not answered again once the write is made.
void a_record_written_later_arrives_within_two_rounds(engine_test::TempDir& dir, int held, const std::string& a_dsn,
                                                      const std::string& b_dsn) {
  Node a(dir, "a", a_dsn), b(dir, "b", b_dsn);
  // Both hold the same `held`, signed once.
  std::vector<daskor::directory::Attestation> records;
  records.reserve(static_cast<std::size_t>(held));
  for (int n = 0; n < held; ++n) records.push_back(Node::attestation(n));
  for (Node* node : {&a, &b})
    for (const auto& record : records) {
      auto written = node->run(node->directory().put_attestation(record));
      ASSERT_TRUE(written) << written.error().message();
    }
  Reports reports;
  auto [tb, ta, rb, ra] = one_pair(b, "alice", a, "bob", EnvelopeKind::attestation, reports, 60s);
  {
    LinkedListener la(a, ta, "bob", ra), lb(b, tb, "alice", rb);
    // In step: rounds that ask for nothing.
    ASSERT_TRUE(within([&] { return rounds_at_rest(reports, 1, 3); }, 120s));
    const std::size_t written_after = reports.all().size();
    const auto written_at = std::chrono::steady_clock::now();
    a.put_attestations(held, held + 1);
    // The round that brought it, counted from the write: the one under way
    // then, or the next.
    std::optional<std::size_t> brought_by;
    ASSERT_TRUE(within(
        [&] {
          const auto all = reports.all();
          for (std::size_t i = written_after; i < all.size(); ++i) {
            const auto* outcome = std::get_if<rep::RoundOutcome>(&all[i].result);
            if (outcome != nullptr && outcome->applied > 0) {
              brought_by = i - written_after + 1;
              return true;
            }
          }
          return false;
        },
        120s));
    EXPECT_LE(*brought_by, 2u) << "brought by round " << *brought_by << " after the write";
    ::testing::Test::RecordProperty(
        "arrived_after_ms",
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - written_at).count()));
    a.run(ra->stop());
    b.run(rb->stop());
  }
  EXPECT_EQ(b.refs(EnvelopeKind::attestation).size(), static_cast<std::size_t>(held) + 1);
}

TEST_F(ReplicationRounds, ARecordWrittenAtAPeerArrivesWithinARoundOrTwo) {
  a_record_written_later_arrives_within_two_rounds(dir_, 5, {}, {});
}
TEST_F(ReplicationRounds, ARecordWrittenAtAPeerHolding70000ArrivesWithinTwoRounds) {
  a_record_written_later_arrives_within_two_rounds(dir_, 70'000, {}, {});
}
TEST_F(ReplicationRounds, ARecordWrittenAtAPeerHolding70000ArrivesWithinTwoRoundsOnPostgres) {
  VISTREL_SKIP_WITHOUT_PG();
  auto a_db = pg_test::Database::migrated();
  auto b_db = pg_test::Database::migrated();
  a_record_written_later_arrives_within_two_rounds(dir_, 70'000, a_db.dsn(), b_db.dsn());
}

// The counts of a summary's "name=n,name=n" field, added to `into`.
void add_counts(const std::string& field, std::map<std::string, std::uint64_t>& into) {
  std::size_t at = 0;
  while (at < field.size()) {
    const std::size_t end = std::min(field.find(',', at), field.size());
    const std::string item = field.substr(at, end - at);
    const std::size_t equals = item.find('=');
    into[item.substr(0, equals)] += std::stoull(item.substr(equals + 1));
    at = end + 1;
  }
}

// A stored record whose delivery no transport carries (4 MB of text, past
// the 8 MiB a frame may take once encoded): the sender stops offering it
// and tells its operator once; the receiver is sent nothing past the bound,
// takes the rest, and its later rounds ask for nothing.
void a_record_no_frame_carries_is_told_once(engine_test::TempDir& dir, const std::string& a_dsn,
                                            const std::string& b_dsn) {
  common::log::ScopedCapture capture("warn");
  Node a(dir, "a", a_dsn), b(dir, "b", b_dsn);
  a.put_attestations(0, 5);
  a.put_attestation_over_the_bound(5, 4'000'000);
  Reports reports;
  auto [tb, ta, rb, ra] = one_pair(b, "alice", a, "bob", EnvelopeKind::attestation, reports, 60s);
  {
    LinkedListener la(a, ta, "bob", ra), lb(b, tb, "alice", rb);
    ASSERT_TRUE(within([&] { return b.refs(EnvelopeKind::attestation).size() == 5; }, 60s));
    const std::size_t rounds_then = reports.all().size();
    ASSERT_TRUE(within([&] { return reports.all().size() >= rounds_then + 6; }, 60s));
    std::string why;
    EXPECT_TRUE(rounds_at_rest(reports, 1, 4, &why)) << why;
    a.run(ra->stop());
    b.run(rb->stop());
  }
  EXPECT_EQ(rb->stats().records_refused, 0u) << "it was sent";
  std::size_t told = 0;
  for (const auto& e : capture.events())
    if (e.message.starts_with("stored record not offered to peers: its delivery would take")) ++told;
  EXPECT_EQ(told, 1u);
}

TEST_F(ReplicationRounds, ARecordNoFrameCarriesIsToldOnceAndOfferedNoMore) {
  a_record_no_frame_carries_is_told_once(dir_, {}, {});
}
TEST_F(ReplicationRounds, ARecordNoFrameCarriesIsToldOnceAndOfferedNoMoreOnPostgres) {
  VISTREL_SKIP_WITHOUT_PG();
  auto a_db = pg_test::Database::migrated();
  auto b_db = pg_test::Database::migrated();
  a_record_no_frame_carries_is_told_once(dir_, a_db.dsn(), b_db.dsn());
}

// Records signed over the empty envelope (what an earlier release, or a
// directory that leaves the envelope out, signs), at a sender the receiver
// grants no trust: each is refused once, as taken only from a trust anchor
// and waiting for a grant (never as a signature failure), passed over while
// it waits, and arrives in the round after the receiver grants the sender,
// or installs a trust gate that admits it: however the sender comes to be an
// anchor.
enum class AnchorMade : std::uint8_t { grant, gate };

// Scores "alice" (the sender, and the records' signer) above any threshold.
class AliceTrusted final : public daskor::directory::TrustScoring {
 public:
  common::Task<common::Result<double, daskor::TrustScoringError>> score_key(std::string key_id,
                                                                            std::uint32_t) override {
    co_return key_id == "alice" ? 1.0 : 0.0;
  }
};

void member_less_records_wait_for_the_senders_grant(engine_test::TempDir& dir, const std::string& r_dsn,
                                                     const std::string& s_dsn, AnchorMade made = AnchorMade::grant) {
  common::log::ScopedCapture capture("warn,wendril::replication::coordinator=info");
  Node receiver(dir, "r", r_dsn), sender(dir, "s", s_dsn);
  constexpr int kRecords = 20;
  for (int n = 0; n < kRecords; ++n) {
    auto a = Node::attestation(n);
    a.attestation_envelope = common::json::Value(common::json::Object{});
    a.scrub_key_id = "alice";
    a.original_content_hash = store_test::key_records::Signer::digest(a.attestation_envelope);
    a.scrub_signature_classical = Node::signer_of("alice").classical(a.attestation_envelope);
    auto written = sender.run(sender.directory().put_attestation(a));  // the sender's operator's word
    ASSERT_TRUE(written) << written.error().message();
  }
  const auto kind = EnvelopeKind::attestation;
  Reports reports;
  auto [tr, ts] = MemoryTransport::pair("mem");
  auto sr = settings_for("alice", {kind});
  sr.on_report = reports.sink();
  sr.refusal_summary_interval = 1s;
  auto rr = start_or_fail(receiver, tr, sr);
  auto rs = start_or_fail(sender, ts, settings_for("bob", {}));
  rs->register_peer("bob", kind);
  {
    LinkedListener ls(sender, ts, "bob", rs), lr(receiver, tr, "alice", rr);
    ASSERT_TRUE(within([&] { return rr->stats().records_refused >= kRecords && rounds_at_rest(reports, 1, 3); },
                       120s))
        << rr->stats().records_refused;
    EXPECT_EQ(rr->stats().records_refused, static_cast<std::uint64_t>(kRecords)) << "asked for again";
    EXPECT_EQ(rr->stats().records_waiting, static_cast<std::uint64_t>(kRecords));
    EXPECT_TRUE(receiver.refs(kind).empty());
    ASSERT_TRUE(within(
        [&] {
          for (const auto& e : capture.events())
            if (e.message == "delivered records refused since the last summary") return true;
          return false;
        },
        30s));
    const std::size_t granted_after = reports.all().size();
    if (made == AnchorMade::grant)
      receiver.grant_trust("alice");
    else
      receiver.directory_service().install_admission_gate(
          daskor::engine::AdmissionGate{std::make_shared<AliceTrusted>(), 0.5, 1});
    ASSERT_TRUE(within([&] { return receiver.refs(kind).size() == static_cast<std::size_t>(kRecords); }, 120s))
        << receiver.refs(kind).size() << " of " << kRecords;
    // The round under way at the grant, the next, and one that may end as
    // the test looks.
    EXPECT_LE(reports.all().size() - granted_after, 3u);
    receiver.run(rr->stop());
    sender.run(rs->stop());
  }
  std::map<std::string, std::uint64_t> codes;
  std::uint64_t waiting = 0;
  for (const auto& e : capture.events()) {
    if (e.message != "delivered records refused since the last summary") continue;
    waiting += std::stoull(*e.field("waiting"));
    add_counts(*e.field("reasons"), codes);
  }
  EXPECT_EQ(codes, (std::map<std::string, std::uint64_t>{
                       {"taken only from a trust anchor: waiting for a grant", kRecords}}));
  EXPECT_EQ(waiting, static_cast<std::uint64_t>(kRecords));
}

TEST_F(ReplicationRounds, MemberLessRecordsOfAGrantlessSenderArriveInTheRoundAfterItsGrant) {
  member_less_records_wait_for_the_senders_grant(dir_, {}, {});
}
TEST_F(ReplicationRounds, MemberLessRecordsOfAGrantlessSenderArriveInTheRoundAfterItsGrantOnPostgres) {
  VISTREL_SKIP_WITHOUT_PG();
  auto r_db = pg_test::Database::migrated();
  auto s_db = pg_test::Database::migrated();
  member_less_records_wait_for_the_senders_grant(dir_, r_db.dsn(), s_db.dsn());
}
TEST_F(ReplicationRounds, MemberLessRecordsOfAGrantlessSenderArriveInTheRoundAfterAGateAdmitsIt) {
  member_less_records_wait_for_the_senders_grant(dir_, {}, {}, AnchorMade::gate);
}
TEST_F(ReplicationRounds, MemberLessRecordsOfAGrantlessSenderArriveInTheRoundAfterAGateAdmitsItOnPostgres) {
  VISTREL_SKIP_WITHOUT_PG();
  auto r_db = pg_test::Database::migrated();
  auto s_db = pg_test::Database::migrated();
  member_less_records_wait_for_the_senders_grant(dir_, r_db.dsn(), s_db.dsn(), AnchorMade::gate);
}


// What a replication peer holding no trust grant could make the directory
// take before: revocations of a key both hold "by" a key that registered it,
// their signatures random bytes; that key's genuine revocation of another key
// re-aimed at it; the record of a key nobody holds, signed by nobody. None is
// stored: each is refused for good, counted and told once, the burst within a
// second told at WARN in the peer's summary (the per-record warning tells one
// a second); the key still verifies, and the forged key signs nothing here. A
// revocation of it by a key with no say over it, signed, is stored and counts
// for nothing.
void a_peers_forgeries_are_refused(engine_test::TempDir& dir, const std::string& a_dsn, const std::string& b_dsn) {
  common::log::ScopedCapture capture("warn,wendril::replication::coordinator=debug");
  Node a(dir, "a", a_dsn), b(dir, "b", b_dsn);
  for (Node* node : {&a, &b}) node->put_record(Node::key_signed_by("carol", "alice"));
  auto re_aimed = Node::revocation_by("5b6f8e52-3c1a-4d7e-8f90-000000000002", "alice-phone", "alice", false);
  re_aimed.revoked_key_id = "carol";
  const std::vector<daskor::directory::Revocation> revocations{
      Node::revocation_by("5b6f8e52-3c1a-4d7e-8f90-000000000001", "carol", "alice", true), re_aimed,
      Node::revocation_by("5b6f8e52-3c1a-4d7e-8f90-000000000003", "carol", "bob", false),
      Node::revocation_by("5b6f8e52-3c1a-4d7e-8f90-000000000004", "carol", "alice", true)};
  for (const auto& r : revocations) a.store_unchecked(r);
  a.store_unchecked(Node::forged_key("dave"));
  // b pulls keys and revocations from a, whose identity it knows as "alice".
  auto [ta, tb] = MemoryTransport::pair("mem");
  Reports reports;
  auto sb = settings_for("alice", {EnvelopeKind::key, EnvelopeKind::revocation});
  sb.on_report = reports.sink();
  sb.refusal_summary_interval = 1s;
  auto rb = start_or_fail(b, tb, sb);
  auto ra = start_or_fail(a, ta, settings_for("bob", {}));
  ra->register_peer("bob", EnvelopeKind::key);
  ra->register_peer("bob", EnvelopeKind::revocation);
  {
    LinkedListener la(a, ta, "bob", ra), lb(b, tb, "alice", rb);
    // Every forgery refused, then three more rounds of each kind.
    ASSERT_TRUE(within(
        [&] {
          if (rb->stats().records_refused < 4) return false;
          auto all = reports.completed();
          std::size_t after = 0;
          for (const auto& o : all) after = o.rejected > 0 ? 0 : after + 1;
          return after >= 6;
        },
        60s));
    // Told within a summary interval of the refusals, before any stop.
    EXPECT_TRUE(within(
        [&] {
          for (const auto& e : capture.events())
            if (e.message == "delivered records refused since the last summary") return true;
          return false;
        },
        30s));
    a.run(ra->stop());
    b.run(rb->stop());
  }
  EXPECT_EQ(rb->stats().records_refused, 4u) << "each refused once, for good";
  EXPECT_EQ(rb->stats().records_refused_for_good, 4u);
  std::uint64_t summed = 0, for_good = 0;
  std::map<std::string, std::uint64_t> kinds, codes;
  for (const auto& e : capture.events()) {
    if (e.message != "delivered records refused since the last summary") continue;
    EXPECT_EQ(e.level, common::log::Level::Warn);
    EXPECT_EQ(*e.field("peer"), "alice");
    summed += std::stoull(*e.field("refused"));
    for_good += std::stoull(*e.field("for_good"));
    add_counts(*e.field("kinds"), kinds);
    add_counts(*e.field("reasons"), codes);
  }
  EXPECT_EQ(summed, 4u) << "the summaries count what the counters do";
  EXPECT_EQ(for_good, 4u);
  EXPECT_EQ(kinds, (std::map<std::string, std::uint64_t>{{"Key", 1}, {"Revocation", 3}}));
  EXPECT_EQ(codes, (std::map<std::string, std::uint64_t>{{"federation_signature_invalid", 4}}));
  auto standing = b.run(b.directory().key_standing("carol"));
  ASSERT_TRUE(standing && *standing);
  EXPECT_EQ((*standing)->unusable, std::nullopt) << *(*standing)->unusable;
  EXPECT_TRUE(b.refs(EnvelopeKind::revocation).empty());
  auto forged = b.run(b.directory().usable_signer("dave"));
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error().message(), "crypto: verify_unknown_key") << "the forged key signs nothing here";
  // Told once each, naming why.
  std::map<std::string, std::vector<std::string>> told;
  for (const auto& e : capture.events())
    if (e.message.starts_with("delivered record refused")) told[*e.field("record")].push_back(*e.field("reason"));
  ASSERT_EQ(told.size(), 4u);
  std::vector<std::string> reasons;
  for (const auto& [record, why] : told) {
    EXPECT_EQ(why.size(), 1u) << record;
    reasons.push_back(why.front());
  }
  std::sort(reasons.begin(), reasons.end());
  EXPECT_THAT(reasons, ::testing::ElementsAre(
                           ::testing::StartsWith("scrub-signature verification failed: key record dave does not verify "
                                                 "under key dave: "),
                           ::testing::StartsWith("scrub-signature verification failed: revocation "
                                                 "5b6f8e52-3c1a-4d7e-8f90-000000000001 does not verify under key alice"),
                           ::testing::StartsWith("scrub-signature verification failed: revocation "
                                                 "5b6f8e52-3c1a-4d7e-8f90-000000000002: its revocation_envelope names "
                                                 "revoked_key_id \"alice-phone\", not the record's \"carol\""),
                           ::testing::StartsWith("scrub-signature verification failed: revocation "
                                                 "5b6f8e52-3c1a-4d7e-8f90-000000000004 does not verify under key alice")));
}

TEST_F(ReplicationRounds, APeersForgeriesAreRefusedCountedAndToldOnce) { a_peers_forgeries_are_refused(dir_, {}, {}); }
TEST_F(ReplicationRounds, APeersForgeriesAreRefusedCountedAndToldOnceOnPostgres) {
  VISTREL_SKIP_WITHOUT_PG();
  auto a_db = pg_test::Database::migrated();
  auto b_db = pg_test::Database::migrated();
  a_peers_forgeries_are_refused(dir_, a_db.dsn(), b_db.dsn());
}

TEST_F(ReplicationRounds, AnUnchangedRoundTransfersNothing) {
  Node a(dir_, "a"), b(dir_, "b");
  a.seed_every_kind();
  b.put_record(Node::key_signed_by("carol", "alice"));
  Reports reports;
  auto [ta, tb, ra, rb] = one_pair(a, "bob", b, "alice", EnvelopeKind::key, reports);
  {
    LinkedListener la(a, ta, "bob", ra), lb(b, tb, "alice", rb);
    // The first round may race the listeners' start; count completed ones.
    ASSERT_TRUE(within([&] { return reports.completed().size() >= 2; }, 15s));
    a.run(ra->stop());
    b.run(rb->stop());
    for (const auto& outcome : reports.completed()) {
      EXPECT_EQ(outcome.variant, rep::RoundOutcome::Variant::complete);
      EXPECT_EQ(outcome.applied, 0u);
      EXPECT_EQ(outcome.rejected, 0u);
    }
  }
}

TEST_F(ReplicationRounds, FramesFromAnyoneButTheAuthenticatedPeerAreRefused) {
  Node b(dir_, "b");
  b.grant_trust("mallory");  // trusted or not, mallory is no peer of this runtime
  auto rb = start_or_fail(b, MemoryTransport::sink("mem"), settings_for("alice", {}));
  rb->register_peer("alice", EnvelopeKind::family);
  auto family = common::json::to_text(daskor::groups::SignedFamily{Node::family()});
  const wendril::model::ReplicationMessage deliver =
      wendril::model::DeliverMessage{EnvelopeKind::family, {std::vector<std::uint8_t>(family.begin(), family.end())}};
  const auto frame = wendril::model::encode_replication_frame(deliver, 1);
  struct Case {
    const char* name;
    std::optional<std::string> sender;
    std::vector<std::uint8_t> bytes;
    rep::FrameVerdict verdict;
  };
  const std::vector<Case> cases{
      {"no authenticated sender", std::nullopt, frame, rep::FrameVerdict::unauthenticated},
      {"an empty identity", std::string(), frame, rep::FrameVerdict::unauthenticated},
      {"a sender that is no peer", std::string("mallory"), frame, rep::FrameVerdict::unknown_pair},
      {"the peer, for a kind it has no pair of", std::string("alice"),
       wendril::model::encode_replication_frame(
           wendril::model::DeliverMessage{EnvelopeKind::community, {}}, 1),
       rep::FrameVerdict::unknown_pair},
      {"the peer, with a broken frame", std::string("alice"), {'Q', 'S', 'Y', 'N', 1, '{'},
       rep::FrameVerdict::undecodable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rb->receive_frame({c.bytes, "mem", c.sender}), c.verdict);
  }
  const auto stats = rb->stats();
  EXPECT_EQ(stats.refused_unauthenticated, 2u);
  EXPECT_EQ(stats.refused_unknown_pair, 2u);
  EXPECT_EQ(stats.refused_undecodable, 1u);
  EXPECT_EQ(stats.frames_queued, 0u);
  EXPECT_TRUE(b.refs(EnvelopeKind::family).empty());
  b.run(rb->stop());
}

// A peer answering with more frames of refs than the initiator queues
// (here 20 pages of 10 refs against a queue of 4): a frame dropped may be
// the reply the round waits for, so the round ends at once as failed and
// says why, and never waits out its time-out.
TEST_F(ReplicationRounds, RepliesPastThePairsQueueEndTheRoundAtOnce) {
  Node a(dir_, "a"), b(dir_, "b");
  a.put_attestations(0, 200);
  const auto kind = EnvelopeKind::attestation;
  auto [tb, ta] = MemoryTransport::pair("mem");
  Reports reports;
  auto sb = settings_for("alice", {kind});
  sb.on_report = reports.sink();
  sb.round_timeout = 60s;
  sb.max_queued_frames = 4;
  sb.session.page_refs = 10;
  auto sa = settings_for("bob", {});
  sa.session.page_refs = 10;
  auto rb = start_or_fail(b, tb, sb);
  auto ra = start_or_fail(a, ta, sa);
  ra->register_peer("bob", kind);
  {
    LinkedListener la(a, ta, "bob", ra), lb(b, tb, "alice", rb);
    ASSERT_TRUE(within([&] { return rb->stats().dropped_queue_full > 0 && !reports.all().empty(); }, 120s));
    EXPECT_TRUE(within([&] { return b.refs(kind).size() == 200u; }, 60s)) << b.refs(kind).size();
    a.run(ra->stop());
    b.run(rb->stop());
  }
  // Rounds may begin before the listeners are up: those end unreachable,
  // and the round that matters is the first that reached the peer.
  const auto all = reports.all();
  const auto reached = std::find_if(all.begin(), all.end(), [](const auto& report) {
    const auto* f = std::get_if<rep::RoundFailed>(&report.result);
    return f == nullptr || f->error.rfind("transport: destination unreachable", 0) != 0;
  });
  ASSERT_NE(reached, all.end()) << "no round reached the peer";
  const auto first = *reached;
  const auto* failed = std::get_if<rep::RoundFailed>(&first.result);
  ASSERT_NE(failed, nullptr) << "the round that lost a reply did not fail"
                             << (std::holds_alternative<rep::RoundTimedOut>(first.result) ? ": it timed out" : "");
  EXPECT_EQ(failed->error,
            "the peer's replies came faster than they were handled: past the 4 frames a pair queues, one was dropped, "
            "so the round ends without it");
  EXPECT_EQ(rb->stats().rounds_timed_out, 0u);
}

TEST_F(ReplicationRounds, ASilentPeerTimesItsRoundOutWithoutStallingTheOtherPairs) {
  common::log::ScopedCapture capture("warn,wendril::replication::scheduler=info");
  Node a(dir_, "a"), b(dir_, "b");
  a.seed_every_kind();
  auto [ta, tb] = MemoryTransport::pair("mem");
  auto silent = MemoryTransport::sink("void");  // takes every frame, never answers
  Reports reports;
  rep::ReplicationSettings sa;
  sa.pairs = {{"silent", EnvelopeKind::key, 1}, {"bob", EnvelopeKind::key, 0}};
  sa.cadence = 1s;
  // One time-out serves both pairs, so it must outlast bob's whole round on
  // a loaded machine: the test asks only that bob's ends first.
  sa.round_timeout = 5s;
  sa.key_ids = test_key_ids;
  sa.on_report = reports.sink();
  auto started = rep::ReplicationRuntime::start(a.runtime(), a.directory_service(), {ta, silent}, sa);
  ASSERT_TRUE(started) << started.error();
  auto ra = *started;
  auto rb = start_or_fail(b, tb, settings_for("alice", {}));
  rb->register_peer("alice", EnvelopeKind::key);
  {
    LinkedListener la(a, ta, "bob", ra), lb(b, tb, "alice", rb);
    ASSERT_TRUE(within(
        [&] {
          auto all = reports.all();
          return std::any_of(all.begin(), all.end(), [](const auto& r) { return r.peer_key_id == "silent"; });
        },
        30s));
    a.run(ra->stop());
    b.run(rb->stop());
  }
  const auto all = reports.all();
  const auto first_silent =
      std::find_if(all.begin(), all.end(), [](const auto& r) { return r.peer_key_id == "silent"; });
  EXPECT_TRUE(std::holds_alternative<rep::RoundTimedOut>(first_silent->result));
  // bob's round finished while the silent pair still waited.
  EXPECT_TRUE(std::any_of(all.begin(), first_silent, [](const auto& r) {
    return r.peer_key_id == "bob" && std::holds_alternative<rep::RoundOutcome>(r.result);
  }));
  EXPECT_EQ(b.refs(EnvelopeKind::key), a.refs(EnvelopeKind::key));
  EXPECT_GE(ra->stats().rounds_timed_out, 1u);
  // The warning is logged inside the round's span, which names the pair.
  std::size_t warned = 0;
  for (const auto& e : capture.events()) {
    if (e.message != "round timed out waiting for peer reply") continue;
    ++warned;
    ASSERT_EQ(e.spans.size(), 1u);
    EXPECT_NE(common::log::format_line(e).find(
                  " WARN anti_entropy_round{peer=silent kind=Key}: wendril::replication::scheduler: round timed out"),
              std::string::npos)
        << common::log::format_line(e);
  }
  EXPECT_GE(warned, 1u);
}

// A round whose summary is held on its way past the pair's next tick (as a
// peer slow to list its records holds its answer) is followed at once by the
// next, whose digests reach the peer a moment after it answered the last.
// The peer answers the digests of every round it is sent, so each round
// completes and none waits out its time-out for a reply that never comes.
void a_round_begun_as_the_peers_late_answer_comes_gets_its_reply(engine_test::TempDir& dir, const std::string& a_dsn,
                                                                 const std::string& b_dsn) {
  Node a(dir, "a", a_dsn), b(dir, "b", b_dsn);
  // In step: each round is the two digest summaries.
  a.put_attestations(0, 3);
  b.put_attestations(0, 3);
  Reports reports;
  const OnePair p = one_pair(b, "alice", a, "bob", EnvelopeKind::attestation, reports, 600s);
  const auto& tb = p.to_responder;
  {
    LinkedListener la(a, p.to_initiator, "bob", p.responder), lb(b, tb, "alice", p.initiator);
    ASSERT_TRUE(within([&] { return !reports.completed().empty(); }, 120s));
    tb->hold_sends(true);
    const auto started = tb->started();
    ASSERT_TRUE(within([&] { return tb->started() > started; }, 120s));
    // Past the tick after the held round's: its overdue tick runs at once.
    const auto held_at = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < held_at + 1s) std::this_thread::sleep_for(20ms);
    const auto before = reports.all().size();
    tb->hold_sends(false);
    // The held round and the two after it.
    EXPECT_TRUE(within([&] { return reports.all().size() >= before + 3; }, 120s))
        << "the round after the held one got no reply";
    a.run(p.responder->stop());
    b.run(p.initiator->stop());
  }
  const auto all = reports.all();
  // The first round may race the listeners' start; the others complete.
  for (std::size_t i = 1; i < all.size(); ++i)
    EXPECT_TRUE(std::holds_alternative<rep::RoundOutcome>(all[i].result))
        << "round " << i << " " << all[i].result.index();
  EXPECT_EQ(p.initiator->stats().rounds_timed_out, 0u);
}

TEST_F(ReplicationRounds, ARoundBegunAsThePeersLateAnswerComesGetsItsReply) {
  a_round_begun_as_the_peers_late_answer_comes_gets_its_reply(dir_, {}, {});
}
TEST_F(ReplicationRounds, ARoundBegunAsThePeersLateAnswerComesGetsItsReplyOnPostgres) {
  VISTREL_SKIP_WITHOUT_PG();
  auto a_db = pg_test::Database::migrated();
  auto b_db = pg_test::Database::migrated();
  a_round_begun_as_the_peers_late_answer_comes_gets_its_reply(dir_, a_db.dsn(), b_db.dsn());
}

TEST_F(ReplicationRounds, StopEndsEveryLoopEvenMidRound) {
  Node a(dir_, "a");
  auto silent = MemoryTransport::sink("void");
  auto s = settings_for("silent", trust_kinds());
  s.round_timeout = 60s;  // stop must not wait for it
  auto ra = start_or_fail(a, silent, s);
  ra->register_peer("other", EnvelopeKind::family);
  ra->register_peer("other", EnvelopeKind::family);    // a registered pair stays as it is
  ra->register_peer("silent", EnvelopeKind::key);      // so does a pair given at start
  EXPECT_EQ(ra->registered_count(), trust_kinds().size() + 1);
  ASSERT_TRUE(eventually([&] { return silent->accepted() >= trust_kinds().size(); }));
  const auto begun = std::chrono::steady_clock::now();
  a.run(ra->stop());
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
  EXPECT_EQ(ra->registered_count(), 0u);
  a.run(ra->stop());  // a second stop returns at once
  ra->register_peer("late", EnvelopeKind::key);
  EXPECT_EQ(ra->registered_count(), 0u);
  EXPECT_EQ(ra->receive_frame({{}, "mem", std::string("silent")}), rep::FrameVerdict::stopped);
}

TEST_F(ReplicationRounds, StartRefusesWhatCannotRun) {
  Node a(dir_, "a");
  auto t = MemoryTransport::sink("mem");
  struct Case {
    const char* name;
    std::function<void(rep::ReplicationSettings&)> change;
    bool no_directory = false;
    bool no_transport = false;
    std::string error;
    std::string_view kind = "invalid_settings";
  };
  const std::vector<Case> cases{
      {"a cadence of 0", [](auto& s) { s.cadence = 0s; }, false, false, "cadence must be at least 1 second"},
      {"a cadence under a second", [](auto& s) { s.cadence = 999ms; }, false, false,
       "cadence must be at least 1 second"},
      {"no round timeout", [](auto& s) { s.round_timeout = 0ms; }, false, false, "round timeout must be positive"},
      {"no directory", [](auto&) {}, true, false, "wendril has no federation_directory wired", "not_wired"},
      {"no transport", [](auto&) {}, false, true, "wendril has no transport wired", "not_wired"},
      {"a pair on a transport that is not there", [](auto& s) { s.pairs.push_back({"p", EnvelopeKind::key, 3}); },
       false, false, "pair p names transport 3 of 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = settings_for("p", {EnvelopeKind::key});
    c.change(s);
    std::vector<std::shared_ptr<wendril::runtime::Transport>> transports;
    if (!c.no_transport) transports.push_back(t);
    auto started = rep::ReplicationRuntime::start(
        a.runtime(), c.no_directory ? std::nullopt : std::optional(a.directory_service()), transports, s);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), c.error);
    EXPECT_EQ(started.error().kind(), c.kind);
  }
  EXPECT_EQ(t->started(), 0u);
}

TEST(ReplicationDefaults, RoundsWaitTenSecondsEveryThirty) {
  const rep::ReplicationSettings s;
  EXPECT_EQ(s.round_timeout, 10s);
  EXPECT_EQ(s.cadence, 30s);
  EXPECT_EQ(s.cache_capacity, 4096u);
}

}  // namespace
}  // namespace replication_test
