// The host's send calls between two objects in memory, where what a call
// answers can be set beside what the peer received and acknowledged.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>

#include "common/encoding.hpp"
#include "daskor/ingest/envelope_stages.hpp"
#include "runtime_test_fixture.hpp"
#include "wendril/host/calls.hpp"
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

// A pipeline that changes its text (each run numbers it afresh) is run once
// per send: the text the peer gets is the one whose digest the call answers,
// and so the one the acknowledgement names.
TEST(HostCalls, ADurableSendRunsTheSpeakPipelineOnceAndAnswersTheDigestAcknowledged) {
  Node a_engine, b_engine;
  a_engine.SetUp();
  b_engine.SetUp();
  auto a_transport_b_transport = wendril::runtime::MemoryTransport::pair("mem");
  auto& a_transport = std::get<0>(a_transport_b_transport);
  auto& b_transport = std::get<1>(a_transport_b_transport);
  auto runs = std::make_shared<std::atomic<int>>(0);
  wendril::runtime::SpeakPipeline numbering = [runs](std::string& text, daskor::ingest::PipelineContext&) {
    text += " #" + std::to_string(++*runs);
    return common::Result<void, daskor::ingest::PipelineError>{};
  };
  wendril::runtime::WendrilConfig config;
  config.dispatcher_poll_interval = 20ms;
  config.hybrid_policy = verification::HybridPolicy::ed25519_fallback();
  auto a = std::make_shared<const wendril::runtime::Wendril>(
      a_engine.make_wendril(a_transport, config, "node-a", 1, {}, numbering));
  auto b = b_engine.make_wendril(b_transport, config, "node-b", 90);
  for (auto* e : {&a_engine, &b_engine}) {
    e->register_key("node-a", key_of(*a));
    e->register_key("node-b", key_of(b));
  }
  auto subscription = b.inline_text_subscribers().subscribe();
  auto& texts = subscription.second;
  auto [a_stop, a_watch] = common::make_watch();
  auto [b_stop, b_watch] = common::make_watch();
  auto a_ended = a_engine.start(a->run(a_watch));
  auto b_ended = b_engine.start(b.run(b_watch));
  ASSERT_TRUE(eventually([&] { return a_transport->listening() && b_transport->listening(); }));

  auto sent = a_engine.runtime()->block_on(wendril::host::send_durable_inline_text(a, "node-b", "hello"));
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(runs->load(), 1);
  std::optional<wendril::runtime::InlineText> text;
  ASSERT_TRUE(eventually([&] { return (text = texts->try_next()).has_value(); }));
  EXPECT_EQ(text->text, "hello #1");
  text->receipt->handled();
  ASSERT_TRUE(a_engine.reaches(sent->queue_id, OutboundStatus::delivered));
  auto row = a_engine.status(sent->queue_id);
  ASSERT_TRUE(row && row->ack_envelope_bytes);
  auto ack = wendril::model::read_envelope(std::string_view(
      reinterpret_cast<const char*>(row->ack_envelope_bytes->data()), row->ack_envelope_bytes->size()));
  ASSERT_TRUE(ack && ack->in_reply_to);
  EXPECT_EQ(sent->body_sha256, wendril::host::hex_text(ack->in_reply_to->data(), ack->in_reply_to->size()));
  EXPECT_EQ(runs->load(), 1);

  a_stop.send(true);
  b_stop.send(true);
  EXPECT_TRUE(eventually([&] { return a_ended->load() && b_ended->load(); }));
  a_engine.TearDown();
  b_engine.TearDown();
}

// With a dispatcher poll and an acknowledgement wait of a minute each, a
// durable send leaves at once and its acknowledgement ends the wait: the
// call answers long before either would have looked again.
TEST(HostCalls, ADurableSendLeavesAtOnceAndItsAcknowledgementEndsTheWait) {
  Node a_engine, b_engine;
  a_engine.SetUp();
  b_engine.SetUp();
  auto a_transport_b_transport = wendril::runtime::MemoryTransport::pair("mem");
  auto& a_transport = std::get<0>(a_transport_b_transport);
  auto& b_transport = std::get<1>(a_transport_b_transport);
  wendril::runtime::WendrilConfig config;
  config.dispatcher_poll_interval = 60s;
  config.hybrid_policy = verification::HybridPolicy::ed25519_fallback();
  auto a = std::make_shared<const wendril::runtime::Wendril>(a_engine.make_wendril(a_transport, config, "node-a", 1));
  auto b = b_engine.make_wendril(b_transport, config, "node-b", 90);
  for (auto* e : {&a_engine, &b_engine}) {
    e->register_key("node-a", key_of(*a));
    e->register_key("node-b", key_of(b));
  }
  auto subscription = b.inline_text_subscribers().subscribe();
  auto& texts = subscription.second;
  auto [a_stop, a_watch] = common::make_watch();
  auto [b_stop, b_watch] = common::make_watch();
  auto a_ended = a_engine.start(a->run(a_watch));
  auto b_ended = b_engine.start(b.run(b_watch));
  ASSERT_TRUE(eventually([&] { return a_transport->listening() && b_transport->listening(); }));

  for (int i = 0; i < 2; ++i) {
    auto sent = a_engine.runtime()->block_on(wendril::host::send_durable_inline_text(a, "node-b", "soon"));
    ASSERT_TRUE(sent) << sent.error().message();
    auto acked = std::async(std::launch::async, [&] {
      return a_engine.runtime()->block_on(wendril::host::await_acknowledged(a->queue(), sent->queue_id, 60s));
    });
    std::optional<wendril::runtime::InlineText> text;
    ASSERT_TRUE(eventually([&] { return (text = texts->try_next()).has_value(); }));
    text->receipt->handled();
    ASSERT_EQ(acked.wait_for(20s), std::future_status::ready);
    auto answer = acked.get();
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_TRUE(*answer);
  }

  a_stop.send(true);
  b_stop.send(true);
  EXPECT_TRUE(eventually([&] { return a_ended->load() && b_ended->load(); }));
  a_engine.TearDown();
  b_engine.TearDown();
}

}  // namespace
