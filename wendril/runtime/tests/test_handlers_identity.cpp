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

// Ids start at 1 and are not used again, even when no subscriber is left. A subscriber can go in
// two ways: by unsubscribing, or by its holder letting go of the stream, which needs no call.
TEST(InlineTextSubscribers, IdsGrowAndGoneSubscribersAreDropped) {
  InlineTextSubscribers subscribers;
  // Delivering with no subscriber is allowed, and the text is not kept for those who come later:
  // the first stream's first text is "hello".
  subscribers.deliver("k", "nobody listens");
  auto [first, first_stream] = subscribers.subscribe();
  auto [second, second_stream] = subscribers.subscribe();
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 2u);
  subscribers.deliver("k", "hello");
  EXPECT_EQ(first_stream->try_next()->text, "hello");
  second_stream.reset();  // its holder let go
  // Delivered after the second stream was let go, so the count that follows has only the first
  // subscriber left.
  subscribers.deliver("k", "again");
  EXPECT_EQ(subscribers.count(), 1u);
  EXPECT_TRUE(subscribers.unsubscribe(first));
  // The answer tells whether the id was still subscribed, so repeating the call is harmless and
  // says false.
  EXPECT_FALSE(subscribers.unsubscribe(first));
  auto [third, third_stream] = subscribers.subscribe();
  EXPECT_EQ(third, 3u);
}

// Nobody reads while the texts come in, so five more than the stream's capacity means five lost
// and counted. Draining then yields exactly the capacity: delivery neither waits for the reader
// nor grows the stream.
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
  // Each handover expects one answer, and its callback appends the outcome to the shared list. The
  // list's order and length thus show which durable texts were settled, and that each was settled
  // once.
  auto handover = [&] {
    return std::make_shared<wendril::runtime::Handover>(
        1,
        [answers](bool handled, const std::shared_ptr<wendril::runtime::Handover>&) { answers->push_back(handled); });
  };
  // Room is two places. "old" takes one and the reservation below the other, so a second
  // reservation fails although the reserved place is still empty.
  subscribers.deliver("k", "old");
  auto slots = subscribers.reserve_durable();
  ASSERT_TRUE(slots);
  EXPECT_EQ(slots->size(), 1u);
  EXPECT_FALSE(subscribers.reserve_durable()) << "the reserved room and the text held fill it";
  auto first = handover();
  // The durable text fills the place reserved for it, so it cannot be refused here. The stream now
  // holds "old" and "durable".
  slots->deliver("k", "durable", *first);
  subscribers.deliver("k", "new");  // full: the oldest ephemeral text goes
  // "new" pushed out "old", and "newer" now pushes out "new" rather than the older "durable",
  // which makes two dropped. The stream holds "durable" and "newer".
  subscribers.deliver("k", "newer");
  EXPECT_EQ(stream->dropped(), 2u);
  // A reservation does not push out ephemeral texts to make room: "newer" could be dropped for
  // another ephemeral text, but not for a durable one.
  EXPECT_FALSE(subscribers.reserve_durable());
  auto durable = stream->try_next();
  ASSERT_TRUE(durable && durable->receipt);
  EXPECT_EQ(durable->text, "durable");
  // Taking the text from the stream is not enough to settle it; the reader answers through the
  // receipt.
  durable->receipt->handled();
  EXPECT_EQ(stream->try_next()->text, "newer");
  EXPECT_EQ(*answers, std::vector<bool>{true}) << "taken and answered: handled";
  {
    // The stream was emptied above, so there is room again. "unread" stays in the stream after
    // this scope, holding one of the two places.
    auto later = subscribers.reserve_durable();
    ASSERT_TRUE(later);
    auto second = handover();
    later->deliver("k", "unread", *second);
  }
  {
    // The reservation gives its place back when it goes out of scope. If it did not, this place
    // and "unread" would fill the stream and the next reservation would fail.
    auto unused = subscribers.reserve_durable();  // given back unused
  }
  EXPECT_TRUE(subscribers.reserve_durable());
  subscribers.unsubscribe(id);
  // Once the last hold on the stream is gone, "unread" goes with it and its handover is answered
  // false, so the sender's side is not left without an outcome.
  stream.reset();
  EXPECT_EQ(*answers, (std::vector<bool>{true, false})) << "held unread when the stream went: not handled";
}

// A durable text takes room in every stream or in none: the streams that
// reserved room before one that has none give it back, and that one keeps
// the room it already held.
TEST(InlineTextSubscribers, ADurableTextOneStreamHasNoRoomForTakesNoRoomInTheOthers) {
  // The roomy stream subscribes first, so it has reserved its place by the time the full one
  // refuses. Both streams stay bound to names because a stream its holder let go of would no
  // longer count as a subscriber.
  InlineTextSubscribers subscribers;
  auto [roomy_id, roomy] = subscribers.subscribe(2, wendril::runtime::Overflow::drop_oldest);
  auto [full_id, full] = subscribers.subscribe(1, wendril::runtime::Overflow::drop_oldest);
  // Takes one place in each stream: the roomy one has one left, the full one none.
  auto held = subscribers.reserve_durable();  // the second stream's one place
  ASSERT_TRUE(held);
  // One refusal alone would not show a leak: a place kept by the first failed attempt would be
  // missed only later, when the roomy stream has to supply it.
  for (int attempt = 0; attempt < 3; ++attempt)
    EXPECT_FALSE(subscribers.reserve_durable()) << "the second stream's place is still held, attempt " << attempt;
  // With the full stream gone, a reservation needs only the roomy one's second place; the first is
  // still held by the reservation above.
  subscribers.unsubscribe(full_id);
  EXPECT_TRUE(subscribers.reserve_durable()) << "the refused texts left the first stream's second place free";
}

// The durable texts in progress are bounded: a full set takes no new one
// (the text is refused for now), and a message is held once.
TEST(DeliveriesInProgress, HoldEachMessageOnceUpToTheirBound) {
  // Two places, keyed by sender and message id together. Refusal has two causes here: the repeat
  // of m1 from "a" is refused with a place still free, because it is already held, while m2 from
  // "a" is refused because "a" and "b" fill both places.
  wendril::runtime::DeliveriesInProgress in_progress(2);
  const std::string m1 = "00000000-0000-4000-8000-000000000001", m2 = "nonce:02";
  const wendril::runtime::DeliveriesInProgress::BodyHash body{7};
  EXPECT_TRUE(in_progress.begin({"a", m1}, body));
  EXPECT_FALSE(in_progress.begin({"a", m1}, body));
  EXPECT_TRUE(in_progress.begin({"b", m1}, body)) << "another sender's message of that id";
  EXPECT_FALSE(in_progress.begin({"a", m2}, body));
  EXPECT_EQ(in_progress.body_of({"b", m1}), body);
  // Ending a message frees its place and forgets its body, so m2, refused a moment ago, now gets
  // in.
  in_progress.end({"a", m1});
  EXPECT_FALSE(in_progress.body_of({"a", m1}));
  EXPECT_TRUE(in_progress.begin({"a", m2}, body));
  EXPECT_EQ(in_progress.size(), 2u);
}

// A text whose consumers answered leaves the in-progress bound for one of the
// settling places while it is recorded and acknowledged, and keeps its
// in-progress place only when those are all taken; a copy of it meanwhile
// still finds it held.
TEST(DeliveriesInProgress, ASettlingTextHoldsNoInProgressPlaceWhileSettlingPlacesLast) {
  // One place in progress and two for settling. Each turn of the loop begins a text, finds the
  // single place taken, and moves the text to settling, which is what lets the next turn begin at
  // all.
  wendril::runtime::DeliveriesInProgress held(1, 2);
  const wendril::runtime::DeliveriesInProgress::BodyHash body{7};
  auto key = [](int i) { return wendril::runtime::DeliveryKey{"a", "nonce:" + std::to_string(i)}; };
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(held.begin(key(i), body)) << i;
    EXPECT_FALSE(held.begin(key(9), body)) << "the one in-progress place is taken";
    EXPECT_TRUE(held.settle(key(i))) << i;
    // Settling is not repeatable: true is answered only for the call that moves the text, so a
    // caller can tell that the move was its own.
    EXPECT_FALSE(held.settle(key(i))) << "settled once";
    EXPECT_EQ(held.body_of(key(i)), body) << "a copy of a settling text finds it";
  }
  EXPECT_EQ(held.in_progress(), 0u);
  ASSERT_TRUE(held.begin(key(2), body));
  // Keys 0 and 1 hold both settling places. A false here does not lose the text: it keeps its
  // in-progress place, and so key 3 is refused below.
  EXPECT_FALSE(held.settle(key(2))) << "every settling place taken: it stays in progress";
  EXPECT_FALSE(held.begin(key(3), body));
  EXPECT_FALSE(held.settle(key(8))) << "a key not held";
  // Ending a text that is settling frees a settling place. Key 2 can then move there, which in
  // turn opens the in-progress place for key 3.
  held.end(key(0));
  EXPECT_TRUE(held.settle(key(2)));
  EXPECT_TRUE(held.begin(key(3), body));
  // The size counts both kinds: keys 1 and 2 settling and key 3 in progress make 3, of which one
  // is in progress.
  EXPECT_EQ(held.size(), 3u);
  EXPECT_EQ(held.in_progress(), 1u);
  // The same call ends a text in either state, so the caller need not know which one it reached.
  for (int i : {1, 2, 3}) held.end(key(i));
  EXPECT_EQ(held.size(), 0u);
}

// The smallest record the typed adapter can read and write: one string member, described once in a
// function-local static that the JSON code uses in both directions.
struct Ping {
  std::string word;
  static const auto& json_record() {
    static const auto r = common::json::record<Ping>("Ping", common::json::field("word", &Ping::word));
    return r;
  }
};

class Handlers : public EngineFixture {};

// The handlers are called straight from the registry, with no envelope sent or verified, so what
// is judged is the adapter alone: body to Ping, Ping to bytes, and the error for a body it cannot
// read.
TEST_F(Handlers, TheTypedAdapterReadsTheBodyAndTheLastRegistrationWins) {
  wendril::runtime::HandlerRegistry registry;
  using Handle = wendril::runtime::TypedHandle<Ping, Ping>;
  // The two handlers differ only in the word they put in front, so the answer shows which
  // registration was in force.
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
  // A type without a handler gives an empty answer, which must be checked before it is called; the
  // lambda below may skip that because InlineText was registered above.
  EXPECT_FALSE(registry.handler_for(MessageType::ContentFetch));

  auto wendril = make_wendril(wendril::runtime::MemoryTransport::sink("mem"));
  auto call = [&](std::string body) {
    wendril::model::WendrilEnvelope envelope;
    envelope.body = std::move(body);
    return runtime()->block_on((*registry.handler_for(MessageType::InlineText))(envelope, {}, wendril));
  };
  // White space after the JSON value is accepted, and the reply is written afresh without it. Any
  // other text after the value, as in the next call, makes the whole body invalid rather than
  // being ignored.
  auto ok = call("{\"word\":\"hi\"} \n");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(std::string(ok->begin(), ok->end()), "{\"word\":\"second hi\"}");
  auto bad = call("{\"word\":\"hi\"} x");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("schema invalid: body parse: ")) << bad.error().message();
}

// One listener at a time holds the receiving end of a pair. The first runs in the background while
// a second is tried on the same end, then it is stopped to show what a sender is told when nobody
// listens.
TEST_F(Handlers, TheInMemoryTransportRefusesASecondListen) {
  // Named, not bound: a lambda below captures them (clang 14 refuses a binding).
  auto a_b = wendril::runtime::MemoryTransport::pair("mem");
  auto& a = std::get<0>(a_b);
  auto& b = std::get<1>(a_b);
  auto [stop, watching] = common::make_watch();
  auto [tx, rx] = wendril::runtime::make_inbound_channel(*runtime(), 4);
  // The coroutine takes what it needs as parameters, which are kept in its frame. Captures would
  // live in the lambda object, a temporary that is gone while the listen is still running.
  auto first =
      start([](std::shared_ptr<wendril::runtime::MemoryTransport> t, wendril::runtime::InboundSender s,
               common::WatchReceiver w) -> common::Task<void> { (void)co_await t->listen(s, w); }(b, tx, watching));
  // Without this wait the call below could be the first to listen, and would then block until a
  // stop that is sent only later.
  ASSERT_TRUE(eventually([&] { return b->listening(); }));
  auto second = runtime()->block_on(b->listen(tx, watching));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "transport configuration error: listen called twice");
  // Without a listener the peer is unreachable.
  stop.send(true);
  // The listener ends some time after the stop is sent, not with it; sending before it has ended
  // could still find it there.
  ASSERT_TRUE(eventually([&] { return first->load(); }));
  auto sent = runtime()->block_on(a->send("peer", {1, 2, 3}));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind(), "unreachable");
}

// The same directory is loaded again and again as its files change: the classical seed alone, then
// with an ML-DSA-65 seed beside it, then with a classical seed of the wrong length. A signer is
// made from the files as they are at its load.
TEST_F(Handlers, SeedDirectoriesGiveTheSameKeysAndRefuseBadSeeds) {
  const auto seeds = dir_.path() / "seeds";
  std::filesystem::create_directories(seeds);
  engine_test::write_file((seeds / "ed25519.seed").string(), engine_test::seed_bytes(32, 3));
  auto one = LocalSigner::from_seed_dir(seeds, "node");
  auto two = LocalSigner::from_seed_dir(seeds, "node");
  ASSERT_TRUE(one && two);
  EXPECT_EQ((*one)->ed25519_public_key(), (*two)->ed25519_public_key());
  // The signing key comes from the seed and is the same each time, but the ratchet id is new for
  // each load, so it cannot be used to recognise a node across loads.
  EXPECT_NE((*one)->ratchet_id(), (*two)->ratchet_id());
  EXPECT_FALSE((*one)->has_pqc());
  EXPECT_FALSE((*one)->identity_public_keys()->second);
  // Without the second seed, signing with ML-DSA-65 gives an error of its own type, not an empty
  // signature that a caller might send on.
  auto no_pqc = (*one)->sign_mldsa65(std::vector<std::uint8_t>{1, 2});
  ASSERT_FALSE(no_pqc);
  EXPECT_TRUE(no_pqc.error().is<wendril::model::sign_error::NoPqcKey>()) << no_pqc.error();

  engine_test::write_file((seeds / "ml_dsa_65.seed").string(), engine_test::seed_bytes(32, 9));
  auto hybrid = LocalSigner::from_seed_dir(seeds, "node");
  ASSERT_TRUE(hybrid) << hybrid.error().message();
  EXPECT_TRUE((*hybrid)->has_pqc());
  // 1952 bytes is the length of an ML-DSA-65 public key, so the 32-byte seed was expanded to a
  // full key pair.
  EXPECT_EQ((*hybrid)->identity_public_keys()->second->size(), 1952u);

  // One byte too many is refused, not cut to 32. The ML-DSA-65 seed is still in place and good,
  // but it does not save the load.
  engine_test::write_file((seeds / "ed25519.seed").string(), engine_test::seed_bytes(33, 3));
  auto long_seed = LocalSigner::from_seed_dir(seeds, "node");
  ASSERT_FALSE(long_seed);
  EXPECT_EQ(long_seed.error().message(),
            "config error: load_local_seed: Invalid key: Ed25519 key must be 32 bytes, got 33 bytes");
}

// What a seed directory that cannot give an identity is refused with, in the
// order the files are read, and what a load that got as far as a key logs:
// the classical half before the PQC half is tried, and never a seed byte.
TEST_F(Handlers, ASeedDirectoryIsRefusedWithTheKeyringsTextAndLoadsAreLogged) {
  // Ends in ": " and so is compared as a prefix: the reason that follows the path is left open.
  const std::string pqc_refusal = "config error: load_local_seed: Operation failed: reading ML-DSA-65 seed from {pqc}: ";
  const struct {
    const char* name;
    std::size_t ed25519;  // bytes in ed25519.seed; 0: none
    std::size_t pqc;      // bytes in ml_dsa_65.seed; 0: none
    bool pqc_shared;      // ml_dsa_65.seed readable by others
    std::string error;    // "{ed}", "{pqc}": the paths; a text ending in ": " is a prefix; empty: it loads
    std::vector<std::string> logged;  // the load's INFO events of quelm_keyring::local_seed
  } cases[] = {
      {"classical only", 32, 0, false, "", {"load_local_seed: classical Ed25519 local identity loaded"}},
      {"hybrid",
       32,
       32,
       false,
       "",
       {"load_local_seed: classical Ed25519 local identity loaded",
        "load_local_seed: PQC ML-DSA-65 local identity loaded"}},
      {"no Ed25519 seed", 0, 32, false,
       "config error: load_local_seed: Operation failed: reading Ed25519 local seed from {ed}: No such file or "
       "directory",
       {}},
      {"Ed25519 seed of 31", 31, 0, false,
       "config error: load_local_seed: Invalid key: Ed25519 key must be 32 bytes, got 31 bytes", {}},
      {"ML-DSA-65 seed of 33", 32, 33, false,
       "config error: load_local_seed: Invalid key: ML-DSA-65 seed must be 32 bytes, got 33",
       {"load_local_seed: classical Ed25519 local identity loaded"}},
      {"ML-DSA-65 seed others may read", 32, 32, true, pqc_refusal,
       {"load_local_seed: classical Ed25519 local identity loaded"}},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A directory for each case, so no seed file is left over from the one before; otherwise the
    // case without an Ed25519 seed would find the hybrid case's file and load.
    const auto seeds = dir_.path() / ("seeds-" + std::to_string(round++));
    std::filesystem::create_directories(seeds);
    const std::string ed = (seeds / "ed25519.seed").string(), pqc = (seeds / "ml_dsa_65.seed").string();
    if (c.ed25519) engine_test::write_file(ed, engine_test::seed_bytes(c.ed25519, 3));
    if (c.pqc) engine_test::write_file(pqc, engine_test::seed_bytes(c.pqc, 9));
    // Adds the group's read bit and leaves the owner's bits alone, so the file can still be read
    // by this process; its mode is the reason for the refusal, not a failed open.
    if (c.pqc_shared) std::filesystem::permissions(pqc, std::filesystem::perms::group_read, std::filesystem::perm_options::add);
    // Opened before the load and closed at the end of each turn, so the events checked are those
    // of this case and not of an earlier one.
    common::log::ScopedCapture capture("info");
    auto signer = LocalSigner::from_seed_dir(seeds, "node");
    // Puts the real paths into the expected text. The table cannot hold them, since the
    // directory's name is made in the loop.
    auto fill = [&](std::string text) {
      for (const auto& [mark, path] : {std::pair{std::string("{ed}"), ed}, std::pair{std::string("{pqc}"), pqc}})
        for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark)) text.replace(at, mark.size(), path);
      return text;
    };
    if (c.error.empty()) {
      ASSERT_TRUE(signer) << signer.error().message();
      EXPECT_EQ((*signer)->has_pqc(), c.pqc != 0);
    } else {
      ASSERT_FALSE(signer);
      const std::string expected = fill(c.error);
      if (expected.ends_with(": "))
        EXPECT_TRUE(signer.error().message().starts_with(expected)) << signer.error().message();
      else
        EXPECT_EQ(signer.error().message(), expected);
    }
    std::vector<std::string> logged;
    for (const auto& e : capture.events()) {
      // Only the keyring's own events are compared with the table; those of other targets may come
      // and go, but they too are searched for seeds below.
      if (e.target == "quelm_keyring::local_seed") {
        logged.push_back(e.message);
        EXPECT_EQ(e.level, common::log::Level::Info);
        // The message tells the two halves apart, and each has its own field names. For key id
        // "node" the PQC half logs "node-pqc", with the path of its own seed file.
        const bool classical = e.message.find("classical") != std::string::npos;
        const std::string id_field = classical ? "key_id" : "pqc_key_id";
        const std::string path_field = classical ? "seed_path" : "pqc_seed_path";
        // Checked first because the lines below dereference both fields.
        ASSERT_TRUE(e.field(id_field) && e.field(path_field)) << e.message;
        EXPECT_EQ(*e.field(id_field), classical ? "node" : "node-pqc");
        EXPECT_EQ(*e.field(path_field), classical ? ed : pqc);
        // Exactly the id and the path: a field added to this event would fail here, even one that
        // holds nothing secret.
        EXPECT_EQ(e.fields.size(), 2u);
      }
      // No seed reaches a log, whatever its encoding.
      for (const auto& seed : {engine_test::seed_bytes(32, 3), engine_test::seed_bytes(32, 9)}) {
        // The message and all field values are joined into one line, so a seed is found wherever
        // it was written, as hex or as base64.
        std::string line = e.message;
        for (const auto& f : e.fields) line += " " + f.value;
        EXPECT_EQ(line.find(common::hex_encode(seed)), std::string::npos) << line;
        EXPECT_EQ(line.find(common::base64_encode(seed)), std::string::npos) << line;
      }
    }
    // Compares order and number as well. When the ML-DSA-65 seed is refused the classical event is
    // still there, so that event alone does not mean the load succeeded.
    EXPECT_EQ(logged, c.logged);
  }
}

// A lookup separates "the directory could not answer" from "no such key in force": the second is a
// success with an empty value. A caller must check both layers before using a key.
TEST_F(Handlers, TheDirectoryAnswersOnlyKeysInForce) {
  auto directory = wendril::runtime::engine_verify_directory(cell_->directory());
  auto live = runtime()->block_on(directory->lookup_public_key("peer"));
  ASSERT_TRUE(live) << live.error().message();
  EXPECT_TRUE(live->has_value());
  auto unknown = runtime()->block_on(directory->lookup_public_key("nobody"));
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->has_value());

  // The record is stored without complaint although its validity ended an hour ago; the end is
  // judged on reading. The lookup then answers as it does for a key never stored.
  auto expired = store_test::contract_key("expired");
  expired.valid_until = *common::utc_now().plus(-std::chrono::hours(1));
  ASSERT_TRUE(runtime()->block_on(cell_->directory().put_public_key(expired)));
  auto gone = runtime()->block_on(directory->lookup_public_key("expired"));
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
  // Unlike the lookup, verification says why: the message names the expiry, so an expired key can
  // be told from an unknown one here.
  auto verified = runtime()->block_on(directory->verify_hybrid_via_directory(
      {1, 2, 3}, "expired", "AAAA", std::nullopt, verification::HybridPolicy::ed25519_fallback(), std::nullopt));
  ASSERT_FALSE(verified);
  EXPECT_NE(verified.error().message().find("has expired"), std::string::npos) << verified.error().message();
  // With no accord holder registered the answer is a success with an empty list, not an error.
  auto holders = runtime()->block_on(directory->list_accord_holders());
  ASSERT_TRUE(holders);
  EXPECT_TRUE(holders->empty());
}

}  // namespace
