// Handlers, inline-text subscribers, the typed adapter, the in-memory
// transport's own rules, the signing identity and the verification
// directory's key rules.
#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "daskor/engine/engine_cell.hpp"
#include "runtime_test_fixture.hpp"
#include "wendril/runtime/identity.hpp"
#include "wendril/runtime/memory_transport.hpp"
#include "wendril/runtime/typed_handler.hpp"
#include "wendril/runtime/verify_directory.hpp"

namespace {

using namespace wendril_test;
using wendril::model::MessageType;
using wendril::runtime::InlineTextSubscribers;
using wendril::runtime::LocalSigner;

TEST(InlineTextSubscribers, IdsGrowAndGoneSubscribersAreDropped) {
  InlineTextSubscribers subscribers;
  subscribers.deliver("k", "nobody listens");
  auto [first, first_stream] = subscribers.subscribe();
  auto [second, second_stream] = subscribers.subscribe();
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 2u);
  subscribers.deliver("k", "hello");
  EXPECT_EQ(first_stream->try_next()->text, "hello");
  second_stream.reset();  // its holder let go
  subscribers.deliver("k", "again");
  EXPECT_EQ(subscribers.count(), 1u);
  EXPECT_TRUE(subscribers.unsubscribe(first));
  EXPECT_FALSE(subscribers.unsubscribe(first));
  auto [third, third_stream] = subscribers.subscribe();
  EXPECT_EQ(third, 3u);
}

TEST(InlineTextSubscribers, ASlowSubscriberLosesTextsPastItsBoundNotMemory) {
  InlineTextSubscribers subscribers;
  auto [id, stream] = subscribers.subscribe();
  for (std::size_t i = 0; i < wendril::runtime::kInlineTextStreamCapacity + 5; ++i) subscribers.deliver("k", "t");
  EXPECT_EQ(stream->dropped(), 5u);
  std::size_t held = 0;
  while (stream->try_next()) ++held;
  EXPECT_EQ(held, wendril::runtime::kInlineTextStreamCapacity);
}

// A stream makes room for an ephemeral text by dropping its oldest
// ephemeral one (drop_oldest) but never a durable one, which is handed over
// only into room reserved in every stream at once; a durable text the stream
// still holds when it goes was not handled.
TEST(InlineTextSubscribers, DurableTextsAreNeverDroppedButRefused) {
  InlineTextSubscribers subscribers;
  auto [id, stream] = subscribers.subscribe(2, wendril::runtime::Overflow::drop_oldest);
  auto answers = std::make_shared<std::vector<bool>>();
  auto handover = [&] {
    return std::make_shared<wendril::runtime::Handover>(
        1,
        [answers](bool handled, const std::shared_ptr<wendril::runtime::Handover>&) { answers->push_back(handled); });
  };
  subscribers.deliver("k", "old");
  auto slots = subscribers.reserve_durable();
  ASSERT_TRUE(slots);
  EXPECT_EQ(slots->size(), 1u);
  EXPECT_FALSE(subscribers.reserve_durable()) << "the reserved room and the text held fill it";
  auto first = handover();
  slots->deliver("k", "durable", *first);
  subscribers.deliver("k", "new");  // full: the oldest ephemeral text goes
  subscribers.deliver("k", "newer");
  EXPECT_EQ(stream->dropped(), 2u);
  EXPECT_FALSE(subscribers.reserve_durable());
  EXPECT_EQ(stream->try_next()->text, "durable");
  EXPECT_EQ(stream->try_next()->text, "newer");
  EXPECT_EQ(*answers, std::vector<bool>{true}) << "taken and let go: handled";
  {
    auto later = subscribers.reserve_durable();
    ASSERT_TRUE(later);
    auto second = handover();
    later->deliver("k", "unread", *second);
  }
  {
    auto unused = subscribers.reserve_durable();  // given back unused
  }
  EXPECT_TRUE(subscribers.reserve_durable());
  subscribers.unsubscribe(id);
  stream.reset();
  EXPECT_EQ(*answers, (std::vector<bool>{true, false})) << "held unread when the stream went: not handled";
}

// The durable texts in progress are bounded: a full set takes no new one
// (the text is refused for now), and a message is held once.
TEST(DeliveriesInProgress, HoldEachMessageOnceUpToTheirBound) {
  wendril::runtime::DeliveriesInProgress in_progress(2);
  const std::string m1 = "00000000-0000-4000-8000-000000000001", m2 = "nonce:02";
  const wendril::runtime::DeliveriesInProgress::BodyHash body{7};
  EXPECT_TRUE(in_progress.begin({"a", m1}, body));
  EXPECT_FALSE(in_progress.begin({"a", m1}, body));
  EXPECT_TRUE(in_progress.begin({"b", m1}, body)) << "another sender's message of that id";
  EXPECT_FALSE(in_progress.begin({"a", m2}, body));
  EXPECT_EQ(in_progress.body_of({"b", m1}), body);
  in_progress.end({"a", m1});
  EXPECT_FALSE(in_progress.body_of({"a", m1}));
  EXPECT_TRUE(in_progress.begin({"a", m2}, body));
  EXPECT_EQ(in_progress.size(), 2u);
}

struct Ping {
  std::string word;
  static const auto& json_record() {
    static const auto r = common::json::record<Ping>("Ping", common::json::field("word", &Ping::word));
    return r;
  }
};

class Handlers : public EngineFixture {};

TEST_F(Handlers, TheTypedAdapterReadsTheBodyAndTheLastRegistrationWins) {
  wendril::runtime::HandlerRegistry registry;
  using Handle = wendril::runtime::TypedHandle<Ping, Ping>;
  Handle first = [](Ping p, wendril::runtime::InboundContext,
                    wendril::runtime::Wendril) -> common::Task<common::Result<Ping, wendril::model::HandlerError>> {
    co_return Ping{"first " + p.word};
  };
  Handle second = [](Ping p, wendril::runtime::InboundContext,
                     wendril::runtime::Wendril) -> common::Task<common::Result<Ping, wendril::model::HandlerError>> {
    co_return Ping{"second " + p.word};
  };
  registry.register_handler(MessageType::InlineText, wendril::runtime::typed_handler<Ping, Ping>(first));
  registry.register_handler(MessageType::InlineText, wendril::runtime::typed_handler<Ping, Ping>(second));
  EXPECT_FALSE(registry.handler_for(MessageType::ContentFetch));

  auto wendril = make_wendril(wendril::runtime::MemoryTransport::sink("mem"));
  auto call = [&](std::string body) {
    wendril::model::WendrilEnvelope envelope;
    envelope.body = std::move(body);
    return runtime()->block_on((*registry.handler_for(MessageType::InlineText))(envelope, {}, wendril));
  };
  auto ok = call("{\"word\":\"hi\"} \n");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(std::string(ok->begin(), ok->end()), "{\"word\":\"second hi\"}");
  auto bad = call("{\"word\":\"hi\"} x");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("schema invalid: body parse: ")) << bad.error().message();
}

TEST_F(Handlers, TheInMemoryTransportRefusesASecondListen) {
  // Named, not bound: a lambda below captures them (clang 14 refuses a binding).
  auto a_b = wendril::runtime::MemoryTransport::pair("mem");
  auto& a = std::get<0>(a_b);
  auto& b = std::get<1>(a_b);
  auto [stop, watching] = common::make_watch();
  auto [tx, rx] = wendril::runtime::make_inbound_channel(*runtime(), 4);
  auto first =
      start([](std::shared_ptr<wendril::runtime::MemoryTransport> t, wendril::runtime::InboundSender s,
               common::WatchReceiver w) -> common::Task<void> { (void)co_await t->listen(s, w); }(b, tx, watching));
  ASSERT_TRUE(eventually([&] { return b->listening(); }));
  auto second = runtime()->block_on(b->listen(tx, watching));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "transport configuration error: listen called twice");
  // Without a listener the peer is unreachable.
  stop.send(true);
  ASSERT_TRUE(eventually([&] { return first->load(); }));
  auto sent = runtime()->block_on(a->send("peer", {1, 2, 3}));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind(), "unreachable");
}

TEST_F(Handlers, SeedDirectoriesGiveTheSameKeysAndRefuseBadSeeds) {
  const auto seeds = dir_.path() / "seeds";
  std::filesystem::create_directories(seeds);
  engine_test::write_file((seeds / "ed25519.seed").string(), engine_test::seed_bytes(32, 3));
  auto one = LocalSigner::from_seed_dir(seeds, "node");
  auto two = LocalSigner::from_seed_dir(seeds, "node");
  ASSERT_TRUE(one && two);
  EXPECT_EQ((*one)->ed25519_public_key(), (*two)->ed25519_public_key());
  EXPECT_NE((*one)->ratchet_id(), (*two)->ratchet_id());
  EXPECT_FALSE((*one)->has_pqc());
  EXPECT_FALSE((*one)->identity_public_keys()->second);
  auto no_pqc = (*one)->sign_mldsa65(std::vector<std::uint8_t>{1, 2});
  ASSERT_FALSE(no_pqc);
  EXPECT_TRUE(no_pqc.error().is<wendril::model::sign_error::NoPqcKey>()) << no_pqc.error();

  engine_test::write_file((seeds / "ml_dsa_65.seed").string(), engine_test::seed_bytes(32, 9));
  auto hybrid = LocalSigner::from_seed_dir(seeds, "node");
  ASSERT_TRUE(hybrid) << hybrid.error().message();
  EXPECT_TRUE((*hybrid)->has_pqc());
  EXPECT_EQ((*hybrid)->identity_public_keys()->second->size(), 1952u);

  engine_test::write_file((seeds / "ed25519.seed").string(), engine_test::seed_bytes(33, 3));
  auto long_seed = LocalSigner::from_seed_dir(seeds, "node");
  ASSERT_FALSE(long_seed);
  EXPECT_TRUE(long_seed.error().message().starts_with("config error: load_local_seed: "))
      << long_seed.error().message();
}

TEST_F(Handlers, TheDirectoryAnswersOnlyKeysInForce) {
  auto directory = wendril::runtime::engine_verify_directory(cell_->directory());
  auto live = runtime()->block_on(directory->lookup_public_key("peer"));
  ASSERT_TRUE(live) << live.error().message();
  EXPECT_TRUE(live->has_value());
  auto unknown = runtime()->block_on(directory->lookup_public_key("nobody"));
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->has_value());

  auto expired = store_test::contract_key("expired");
  expired.valid_until = *common::utc_now().plus(-std::chrono::hours(1));
  ASSERT_TRUE(runtime()->block_on(cell_->directory().put_public_key(expired)));
  auto gone = runtime()->block_on(directory->lookup_public_key("expired"));
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
  auto verified = runtime()->block_on(directory->verify_hybrid_via_directory(
      {1, 2, 3}, "expired", "AAAA", std::nullopt, verification::HybridPolicy::ed25519_fallback(), std::nullopt));
  ASSERT_FALSE(verified);
  EXPECT_NE(verified.error().message().find("has expired"), std::string::npos) << verified.error().message();
  auto holders = runtime()->block_on(directory->list_accord_holders());
  ASSERT_TRUE(holders);
  EXPECT_TRUE(holders->empty());
}

}  // namespace
