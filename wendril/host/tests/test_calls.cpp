// The host's send calls between two objects in memory, where what a call
// answers can be set beside what the peer received and acknowledged.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include "common/encoding.hpp"
#include "daskor/ingest/envelope_stages.hpp"
#include "runtime_test_fixture.hpp"
#include "wendril/host/calls.hpp"
#include "wendril/host/feeds.hpp"
#include "wendril/model/envelope.hpp"
#include "wendril/runtime/memory_transport.hpp"

namespace {

using namespace wendril_test;
using daskor::outbound::OutboundStatus;

struct Node : EngineFixture {
  void TestBody() override {}
};

std::string key_of(const wendril::runtime::Wendril& w) {
  auto k = w.signer()->ed25519_public_key();
  return common::base64_encode(std::span<const std::uint8_t>(k.data(), k.size()));
}

// Node A sending to node B in memory, both running, B's texts subscribed.
struct TwoNodes {
  Node a_engine, b_engine;
  std::shared_ptr<wendril::runtime::MemoryTransport> a_transport, b_transport;
  std::shared_ptr<const wendril::runtime::Wendril> a, b;
  decltype(std::declval<wendril::runtime::InlineTextSubscribers&>().subscribe()) subscription;
  common::WatchSender a_stop = common::make_watch().first, b_stop = common::make_watch().first;
  std::shared_ptr<std::atomic<bool>> a_ended, b_ended;

  TwoNodes(std::chrono::milliseconds poll, wendril::runtime::SpeakPipeline speak = {},
           const std::function<void(wendril::runtime::WendrilConfig&)>& tune = {}) {
    a_engine.SetUp();
    b_engine.SetUp();
    std::tie(a_transport, b_transport) = wendril::runtime::MemoryTransport::pair("mem");
    wendril::runtime::WendrilConfig config;
    config.dispatcher_poll_interval = poll;
    config.hybrid_policy = verification::HybridPolicy::ed25519_fallback();
    if (tune) tune(config);
    a = std::make_shared<const wendril::runtime::Wendril>(
        a_engine.make_wendril(a_transport, config, "node-a", 1, {}, std::move(speak)));
    b = std::make_shared<const wendril::runtime::Wendril>(b_engine.make_wendril(b_transport, config, "node-b", 90));
    for (auto* e : {&a_engine, &b_engine}) {
      e->register_key("node-a", key_of(*a));
      e->register_key("node-b", key_of(*b));
    }
    subscription = b->inline_text_subscribers().subscribe();
    a_ended = a_engine.start(a->run(a_stop.subscribe()));
    b_ended = b_engine.start(b->run(b_stop.subscribe()));
  }
  ~TwoNodes() {
    a_stop.send(true);
    b_stop.send(true);
    EXPECT_TRUE(eventually([&] { return a_ended->load() && b_ended->load(); }));
    a_engine.TearDown();
    b_engine.TearDown();
  }
  bool listening() const { return a_transport->listening() && b_transport->listening(); }
  // The next text B's subscriber takes, reported handled (which acknowledges it).
  std::optional<wendril::runtime::InlineText> handled_text() {
    std::optional<wendril::runtime::InlineText> text;
    if (!eventually([&] { return (text = subscription.second->try_next()).has_value(); })) return std::nullopt;
    text->receipt->handled();
    return text;
  }
};

// A pipeline that changes its text (each run numbers it afresh) is run once
// per send: the text the peer gets is the one whose digest the call answers,
// and so the one the acknowledgement names.
TEST(HostCalls, ADurableSendRunsTheSpeakPipelineOnceAndAnswersTheDigestAcknowledged) {
  auto runs = std::make_shared<std::atomic<int>>(0);
  wendril::runtime::SpeakPipeline numbering = [runs](std::string& text, daskor::ingest::PipelineContext&) {
    text += " #" + std::to_string(++*runs);
    return common::Result<void, daskor::ingest::PipelineError>{};
  };
  TwoNodes nodes(20ms, numbering);
  ASSERT_TRUE(eventually([&] { return nodes.listening(); }));

  auto sent = nodes.a_engine.runtime()->block_on(wendril::host::send_durable_inline_text(nodes.a, "node-b", "hello"));
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(runs->load(), 1);
  auto text = nodes.handled_text();
  ASSERT_TRUE(text);
  EXPECT_EQ(text->text, "hello #1");
  ASSERT_TRUE(nodes.a_engine.reaches(sent->queue_id, OutboundStatus::delivered));
  auto row = nodes.a_engine.status(sent->queue_id);
  ASSERT_TRUE(row && row->ack_envelope_bytes);
  auto ack = wendril::model::read_envelope(std::string_view(
      reinterpret_cast<const char*>(row->ack_envelope_bytes->data()), row->ack_envelope_bytes->size()));
  ASSERT_TRUE(ack && ack->in_reply_to);
  EXPECT_EQ(sent->body_sha256, wendril::host::hex_text(ack->in_reply_to->data(), ack->in_reply_to->size()));
  EXPECT_EQ(runs->load(), 1);
}

// With a dispatcher poll and an acknowledgement wait of a minute each, a
// durable send leaves at once and its acknowledgement ends the wait: the
// call answers long before either would have looked again.
TEST(HostCalls, ADurableSendLeavesAtOnceAndItsAcknowledgementEndsTheWait) {
  TwoNodes nodes(60s);
  ASSERT_TRUE(eventually([&] { return nodes.listening(); }));
  auto& runtime = *nodes.a_engine.runtime();
  for (int i = 0; i < 2; ++i) {
    auto sent = runtime.block_on(wendril::host::send_durable_inline_text(nodes.a, "node-b", "soon"));
    ASSERT_TRUE(sent) << sent.error().message();
    auto acked = std::async(std::launch::async, [&] {
      return runtime.block_on(wendril::host::await_acknowledged(nodes.a->queue(), sent->queue_id, 60s));
    });
    ASSERT_TRUE(nodes.handled_text());
    ASSERT_EQ(acked.wait_for(20s), std::future_status::ready);
    auto answer = acked.get();
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_TRUE(*answer);
  }
}

// A row whose receiver answered with an acknowledgement that did not verify
// is not acknowledged, and a wait for it that runs out says what the row
// says: who answered, and which check failed.
TEST(HostCalls, AWaitForARowWhoseAnswerDidNotVerifySaysSo) {
  Node node;
  node.SetUp();
  const auto request = node.row_for(1, 5, true);  // to "peer"
  const std::string queue_id = node.enqueue(request);
  auto& runtime = *node.runtime();
  ASSERT_TRUE(runtime.block_on(node.queue().claim_pending_outbound(1, 30, "test")));
  ASSERT_TRUE(runtime.block_on(node.queue().mark_transport_delivered(queue_id, "mem")));
  auto moved = runtime.block_on(node.queue().refuse_awaiting(
      request.body_sha256, "peer",
      daskor::outbound::AwaitingRefusal{daskor::outbound::RefusalMove::retry,
                                        std::string(daskor::outbound::kAckUnverified),
                                        "peer answered, and its answer did not verify: signature_mismatch: bad",
                                        [](std::int32_t) { return 600; }}));
  ASSERT_TRUE(moved && *moved == queue_id);
  auto queue = std::shared_ptr<const daskor::engine::OutboundService>(&node.queue(), [](auto*) {});
  auto awaited = runtime.block_on(wendril::host::await_acknowledged(queue, queue_id, 1ms, 1ms));
  ASSERT_FALSE(awaited);
  EXPECT_EQ(awaited.error().message(),
            "not acknowledged within 1 ms: the receiver peer answered, and its answer did not verify: "
            "signature_mismatch: bad");
  // Without the whole wait named (an earlier step of it): no verdict yet.
  auto step = runtime.block_on(wendril::host::await_acknowledged(queue, queue_id, 1ms, std::nullopt));
  ASSERT_TRUE(step);
  EXPECT_FALSE(*step);
  node.TearDown();
}

// A durable text the feed gave its reader, let go unsettled, was not
// handled: nothing acknowledges it, and the sender's next attempt (after its
// acknowledgement wait and back-off, a second each here) is handed on again;
// settled, that one is acknowledged and its row delivered.
TEST(HostFeed, ATextLetGoUnsettledIsHandedOnAgainAndItsNextAttemptIsHandled) {
  TwoNodes nodes(20ms, {}, [](wendril::runtime::WendrilConfig& c) {
    c.durable_ack_timeout_seconds = 1;
    c.sweep_ack_timeouts_interval = 50ms;
    c.dispatcher_backoff_base = 1ms;
  });
  nodes.b->inline_text_subscribers().unsubscribe(nodes.subscription.first);
  nodes.subscription.second.reset();
  auto feed = wendril::host::InlineTextFeed::open(nodes.b);
  ASSERT_TRUE(eventually([&] { return nodes.listening(); }));
  auto next_text = [&] {
    auto taken = std::async(std::launch::async, [&] { return feed->next(); });
    if (taken.wait_for(30s) != std::future_status::ready) feed->close();  // next() then answers none
    return taken.get();
  };
  auto sent =
      nodes.a_engine.runtime()->block_on(wendril::host::send_durable_inline_text(nodes.a, "node-b", "unsettled"));
  ASSERT_TRUE(sent) << sent.error().message();
  {
    auto first = next_text();
    ASSERT_TRUE(first && first->receipt);
    EXPECT_EQ(first->text, "unsettled");
  }
  auto again = next_text();
  ASSERT_TRUE(again && again->receipt) << "the next attempt of a text let go is handed on again";
  EXPECT_EQ(again->text, "unsettled");
  auto row = nodes.a_engine.status(sent->queue_id);
  ASSERT_TRUE(row);
  EXPECT_NE(row->status, OutboundStatus::delivered) << "nothing acknowledged the text let go";
  EXPECT_GE(row->attempt_count, 2);
  wendril::host::InlineTextFeed::settle(*again, true);
  EXPECT_TRUE(nodes.a_engine.reaches(sent->queue_id, OutboundStatus::delivered));
  EXPECT_EQ(feed->taken(), 2u);
  EXPECT_TRUE(feed->close()) << "the close that ended a live subscription says so";
  EXPECT_FALSE(feed->close());
}

}  // namespace
