// Each side of a resource transfer on its own: how the sender cuts, serves and
// times out, how the receiver sizes its windows and time-outs, and which
// advertisements and messages either side refuses.
#include <gtest/gtest.h>

#include <cstdint>
#include <variant>
#include <vector>

#include "crypto/sha.hpp"
#include "resource_endpoints.hpp"

namespace telvane_core::resource {
namespace resource_sides_test {

using test_support::ResourceEndpoints;

using test_support::seeded_bytes;

// ---- sender ----

class Sender : public testing::Test {
 protected:
  OutgoingResource make(const Bytes& data, std::optional<ByteView> metadata = std::nullopt, bool compress = false) {
    auto out =
        OutgoingResource::create(data, metadata, std::nullopt, endpoints.sender(), compress, endpoints.random(), 0);
    EXPECT_TRUE(out.has_value());
    return std::move(*out);
  }
  Bytes request(const OutgoingResource& out, std::vector<MapHash> hashes,
                std::optional<MapHash> exhausted = std::nullopt) {
    return PartRequest{exhausted, out.resource_hash(), std::move(hashes)}.pack();
  }
  std::vector<Bytes> serve(OutgoingResource& out, const Bytes& req, std::uint64_t now = 10) {
    auto packets = out.handle_request(req, endpoints.sender(), endpoints.random(), now);
    EXPECT_TRUE(packets.has_value());
    return packets ? *packets : std::vector<Bytes>{};
  }
  // The hashmap update in a packet, decrypted by the receiving end.
  HashmapUpdate update_in(const Bytes& frame, Bytes& storage) {
    auto packet = packet::Packet::unpack(frame);
    EXPECT_EQ(packet->context, packet::PacketContext::ResourceHmu);
    storage = *endpoints.receiver().decrypt(packet->as_bytes());
    return *HashmapUpdate::parse(storage);
  }

  ResourceEndpoints endpoints;
};

TEST_F(Sender, CutsTheEncryptedStreamIntoParts) {
  auto out = make(seeded_bytes(1000, 1));
  EXPECT_EQ(out.transfer_size(), 1056u);  // IV 16, 1004 bytes padded to 1008, tag 32
  EXPECT_EQ(out.data_size(), 1000u);
  ASSERT_EQ(out.part_count(), 3u);
  EXPECT_EQ(out.part(0).size(), 464u);
  EXPECT_EQ(out.part(1).size(), 464u);
  EXPECT_EQ(out.part(2).size(), 128u);
  EXPECT_EQ(out.status(), ResourceStatus::Advertised);
  auto ad = ResourceAdvertisement::unpack(out.advertisement());
  ASSERT_TRUE(ad.has_value());
  EXPECT_EQ(ad->transfer_size, 1056u);
  EXPECT_EQ(ad->parts, 3u);
  EXPECT_EQ(ad->hashmap.size(), 12u);
  EXPECT_TRUE(ad->flags.encrypted);
  EXPECT_FALSE(ad->flags.compressed);
  EXPECT_FALSE(ad->request_id.has_value());
  for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(map_hash(out.part(k), out.random_hash()), out.hashmap()[k]);
}

TEST_F(Sender, MetadataPrefixesThePlainBuffer) {
  const Bytes data = seeded_bytes(100, 2);
  const Bytes metadata = {1, 2, 3, 4, 5};
  auto out = make(data, ByteView(metadata));
  EXPECT_EQ(out.data_size(), 3u + 5 + 100);
  Bytes plain = {0x00, 0x00, 0x05, 1, 2, 3, 4, 5};
  plain.insert(plain.end(), data.begin(), data.end());
  EXPECT_EQ(out.plain_hash(), crypto::sha256(plain));
  Bytes keyed = plain;
  keyed.insert(keyed.end(), out.random_hash().begin(), out.random_hash().end());
  EXPECT_EQ(out.resource_hash(), crypto::sha256(keyed));
  EXPECT_TRUE(ResourceAdvertisement::unpack(out.advertisement())->flags.has_metadata);
}

TEST_F(Sender, RefusesAnInactiveLink) {
  auto pending = link::Link::new_outgoing(DestinationHash{}, endpoints.random());
  auto out = OutgoingResource::create(Bytes{1}, std::nullopt, std::nullopt, pending, false, endpoints.random(), 0);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind(), ResourceErrorKind::LinkNotActive);
}

TEST_F(Sender, ServesEachRequestedPartOnce) {
  auto out = make(seeded_bytes(3000, 3));
  const MapHash h1 = out.hashmap()[1];
  EXPECT_EQ(serve(out, request(out, {h1, h1})).size(), 1u);
  EXPECT_EQ(out.status(), ResourceStatus::Transferring);

  auto idle = make(seeded_bytes(3000, 4));
  EXPECT_TRUE(serve(idle, request(idle, {})).empty());
  EXPECT_EQ(idle.status(), ResourceStatus::Transferring);
  EXPECT_EQ(idle.retries(), 0u);
}

TEST_F(Sender, RefusesMalformedAndForeignRequests) {
  auto out = make(seeded_bytes(3000, 5));
  Bytes foreign = request(out, {out.hashmap()[0]});
  foreign[5] ^= 1;
  Bytes exhausted_short = request(out, {}, MapHash{});
  exhausted_short.resize(36);
  for (const Bytes& bad : {Bytes{}, Bytes(32, 0), foreign, exhausted_short}) {
    auto result = out.handle_request(bad, endpoints.sender(), endpoints.random(), 1);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), ResourceErrorKind::InvalidRequest);
  }
  EXPECT_EQ(out.status(), ResourceStatus::Advertised);  // nothing changed
}

TEST_F(Sender, HashmapUpdatesFollowTheReportedEnd) {
  auto out = make(seeded_bytes(70'000, 6));
  ASSERT_GE(out.part_count(), 148u);
  Bytes storage;
  auto packets = serve(out, request(out, {}, out.hashmap()[73]));
  ASSERT_EQ(packets.size(), 1u);
  auto update = update_in(packets[0], storage);
  EXPECT_EQ(update.segment, 1u);
  ASSERT_EQ(update.hashes.size(), 74u * 4);
  EXPECT_TRUE(std::equal(update.hashes.begin(), update.hashes.begin() + 4, out.hashmap()[74].begin()));
  EXPECT_EQ(out.receiver_min_height(), 0u);

  packets = serve(out, request(out, {}, out.hashmap()[147]));
  ASSERT_EQ(packets.size(), 1u);
  update = update_in(packets[0], storage);
  EXPECT_EQ(update.segment, 2u);
  EXPECT_EQ(update.hashes.size(), (std::min<std::size_t>(out.part_count(), 222) - 148) * 4);
  EXPECT_EQ(out.receiver_min_height(), 72u);
}

TEST_F(Sender, LostPartsAreServedWhileAwaitingTheProof) {
  auto out = make(seeded_bytes(3000, 7));
  std::vector<MapHash> all(out.hashmap().begin(), out.hashmap().end());
  EXPECT_EQ(serve(out, request(out, all)).size(), out.part_count());
  EXPECT_EQ(out.status(), ResourceStatus::AwaitingProof);
  EXPECT_EQ(serve(out, request(out, {all[2]})).size(), 1u);
  EXPECT_EQ(out.status(), ResourceStatus::AwaitingProof);
}

// Copies of a part asked for again count towards the parts that move the
// status to AwaitingProof, so the status is reached while a later part has
// never gone out; every_part_sent() waits for each part's first copy.
TEST_F(Sender, EveryPartSentCountsEachPartOnceWhateverItsCopies) {
  auto out = make(seeded_bytes(3000, 8));
  const std::vector<MapHash> all(out.hashmap().begin(), out.hashmap().end());
  ASSERT_GT(all.size(), 2u);
  for (std::size_t copies = 0; copies + 1 < all.size(); ++copies) {
    EXPECT_FALSE(out.every_part_sent());
    EXPECT_EQ(serve(out, request(out, {all[0]})).size(), 1u);
  }
  EXPECT_EQ(serve(out, request(out, {all[1]})).size(), 1u);
  EXPECT_EQ(out.sent_parts(), all.size());
  EXPECT_EQ(out.status(), ResourceStatus::AwaitingProof);
  EXPECT_FALSE(out.every_part_sent());
  const std::vector<MapHash> rest(all.begin() + 2, all.end());
  EXPECT_EQ(serve(out, request(out, rest)).size(), rest.size());
  EXPECT_TRUE(out.every_part_sent());
}

TEST_F(Sender, ProofMustMatchExactly) {
  auto out = make(seeded_bytes(3000, 8));
  Bytes proof(out.resource_hash().begin(), out.resource_hash().end());
  proof.insert(proof.end(), out.expected_proof().begin(), out.expected_proof().end());
  Bytes first_half = proof, second_half = proof, short_proof = proof, long_proof = proof;
  first_half[3] ^= 0x10;
  second_half[60] ^= 0x01;
  short_proof.pop_back();
  long_proof.push_back(0);
  for (const Bytes& bad : {first_half, second_half, short_proof, long_proof}) {
    auto result = out.handle_proof(bad);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), ResourceErrorKind::InvalidProof);
  }
  EXPECT_EQ(out.status(), ResourceStatus::Advertised);
  EXPECT_TRUE(out.handle_proof(proof).has_value());
  EXPECT_EQ(out.status(), ResourceStatus::Complete);
}

TEST_F(Sender, TimeoutsAndTheirLimits) {
  const std::uint64_t rtt = 100;
  {
    auto out = make(seeded_bytes(1000, 9));
    EXPECT_EQ(out.next_deadline(rtt), 1600u);  // 6 RTT + 1000
    EXPECT_TRUE(std::holds_alternative<outgoing_poll::Nothing>(out.poll_timeout(1599, rtt)));
    std::uint64_t now = 0;
    for (int i = 1; i <= 3; ++i) {
      now = *out.next_deadline(rtt);
      auto poll = out.poll_timeout(now, rtt);
      ASSERT_TRUE(std::holds_alternative<outgoing_poll::ResendAdvertisement>(poll)) << i;
      EXPECT_EQ(std::get<outgoing_poll::ResendAdvertisement>(poll).advertisement, out.advertisement());
    }
    EXPECT_TRUE(std::holds_alternative<outgoing_poll::Failed>(out.poll_timeout(*out.next_deadline(rtt), rtt)));
    EXPECT_EQ(out.status(), ResourceStatus::Failed);
    auto refused = out.handle_request(request(out, {}), endpoints.sender(), endpoints.random(), now);
    EXPECT_EQ(refused.error().kind(), ResourceErrorKind::Cancelled);
    EXPECT_EQ(out.handle_proof(Bytes(64, 0)).error().kind(), ResourceErrorKind::Cancelled);
  }
  {
    auto out = make(seeded_bytes(1000, 10));
    serve(out, request(out, {}), 0);
    EXPECT_EQ(out.next_deadline(rtt), 10'200u);  // 2 RTT + 10 s once requested
    for (int i = 1; i <= 15; ++i) {
      auto poll = out.poll_timeout(*out.next_deadline(rtt), rtt);
      ASSERT_TRUE(std::holds_alternative<outgoing_poll::Nothing>(poll)) << i;
      EXPECT_EQ(out.retries(), static_cast<std::uint64_t>(i));
    }
    EXPECT_TRUE(std::holds_alternative<outgoing_poll::Failed>(out.poll_timeout(*out.next_deadline(rtt), rtt)));
  }
  {
    auto out = make(seeded_bytes(1000, 11));
    serve(out, request(out, {out.hashmap().begin(), out.hashmap().end()}), 0);
    ASSERT_EQ(out.status(), ResourceStatus::AwaitingProof);
    // The proof's wait: retries x 500 + 3 RTT + 10 s.
    EXPECT_EQ(out.next_deadline(rtt), 10'300u);
    EXPECT_TRUE(std::holds_alternative<outgoing_poll::Nothing>(out.poll_timeout(10'299, rtt)));
    auto poll = out.poll_timeout(10'300, rtt);
    ASSERT_TRUE(std::holds_alternative<outgoing_poll::QueryProof>(poll));
    const auto& query = std::get<outgoing_poll::QueryProof>(poll).query;
    EXPECT_TRUE(std::equal(out.resource_hash().begin(), out.resource_hash().end(), query.begin()));
    EXPECT_TRUE(std::equal(out.expected_proof().begin(), out.expected_proof().end(), query.begin() + 32));
    EXPECT_EQ(out.retries(), 1u);
    const std::uint64_t second_query = *out.next_deadline(rtt);
    EXPECT_EQ(second_query, 10'300u + 10'800u);
    poll = out.poll_timeout(second_query, rtt);
    ASSERT_TRUE(std::holds_alternative<outgoing_poll::QueryProof>(poll));
    // Two retries at RTT 100 ms: 2 x 500 + 300 + 10,000.
    EXPECT_EQ(*out.next_deadline(rtt) - second_query, 11'300u);
    // A clock that went backwards is no time at all.
    EXPECT_TRUE(std::holds_alternative<outgoing_poll::Nothing>(out.poll_timeout(5, rtt)));
    for (int i = 3; i <= 15; ++i)
      ASSERT_TRUE(std::holds_alternative<outgoing_poll::QueryProof>(out.poll_timeout(*out.next_deadline(rtt), rtt)));
    EXPECT_TRUE(std::holds_alternative<outgoing_poll::Failed>(out.poll_timeout(*out.next_deadline(rtt), rtt)));
  }
}

// A proof that has not come 3 RTT and a second after the last part is asked
// for early, then again each half second longer, while the proof's wait
// runs; the early queries count no retry and move no deadline, so a slow
// receiver still has the whole wait, and the queries stop where it ends.
// The first comes no sooner than a receiver lacking a part would have asked
// for it again twice (its window's time-out, on the round trip it runs on,
// before and after one retry, and each request's round trip here): a query
// before then, unanswered, says nothing. The queries run on the link's
// round trip, or on twice the time the receiver's first request took when
// that is less: a responder told a round trip of half a second asks a
// receiver that answered at once within about a second, not two and a half.
TEST_F(Sender, AProofIsAskedForEarlyWithinItsWait) {
  struct Case {
    std::uint64_t rtt;
    std::uint64_t receiver_rtt;        // what the receiver's time-outs run on
    std::vector<std::uint64_t> early;  // the early queries after the last part
    std::uint64_t wait;                // the proof's wait (3 RTT + 10 s)
    // When the receiver's request for every part came (the last part went),
    // after the advertisement at 0: half a round trip, or (a responder told
    // a round trip of half a second) one millisecond, when the early
    // queries run on twice that.
    std::uint64_t asked_at;
  };
  // Three parts asked for at once, none stored yet as far as the sender
  // can tell: the receiver's window times out after r × 3 × 4 + 250 ms
  // (262 at r = 1, 1,450 at r = 100), and 500 ms later once more.
  for (const Case& c : {Case{100, 1, {1'300, 3'100, 5'400, 8'200}, 10'300, 50},
                        Case{1, 1, {1'026, 2'529, 4'532, 7'035}, 10'003, 1},
                        Case{2'000, 1, {7'000, 14'500}, 16'000, 1'000},
                        Case{100, 100, {3'600, 5'400, 7'700}, 10'300, 50},
                        Case{500, 1, {2'024, 3'530, 5'536, 8'042, 11'048}, 11'500, 1}}) {
    SCOPED_TRACE(testing::Message() << c.rtt << " " << c.receiver_rtt);
    auto out = make(seeded_bytes(1000, 12));
    serve(out, request(out, {out.hashmap().begin(), out.hashmap().end()}), c.asked_at);
    ASSERT_EQ(out.status(), ResourceStatus::AwaitingProof);
    std::vector<std::uint64_t> asked;
    while (auto due = out.early_query_deadline(c.rtt, c.receiver_rtt)) {
      EXPECT_FALSE(out.poll_early_query(*due - 1, c.rtt, c.receiver_rtt));
      auto query = out.poll_early_query(*due, c.rtt, c.receiver_rtt);
      ASSERT_TRUE(query);
      EXPECT_TRUE(std::equal(out.resource_hash().begin(), out.resource_hash().end(), query->query.begin()));
      EXPECT_TRUE(std::holds_alternative<outgoing_poll::Nothing>(out.poll_timeout(*due, c.rtt)));
      asked.push_back(*due - c.asked_at);
    }
    EXPECT_EQ(asked, c.early);
    EXPECT_EQ(out.retries(), 0u);
    const std::uint64_t wait_ends = c.asked_at + c.wait;
    EXPECT_EQ(out.next_deadline(c.rtt), wait_ends);
    // The wait's own query starts the early ones afresh.
    ASSERT_TRUE(std::holds_alternative<outgoing_poll::QueryProof>(out.poll_timeout(wait_ends, c.rtt)));
    EXPECT_EQ(out.early_query_deadline(c.rtt, c.receiver_rtt),
              wait_ends + 3 * std::min<std::uint64_t>(c.rtt, std::max<std::uint64_t>(2 * c.asked_at, 1)) + 1'000);
    // A proof that comes late completes the transfer all the same.
    const Bytes proof = [&] {
      Bytes p(out.resource_hash().begin(), out.resource_hash().end());
      p.insert(p.end(), out.expected_proof().begin(), out.expected_proof().end());
      return p;
    }();
    EXPECT_TRUE(out.handle_proof(proof).has_value());
    EXPECT_FALSE(out.early_query_deadline(c.rtt, c.receiver_rtt));
  }
  // Before every part went out there is no proof to ask for.
  auto out = make(seeded_bytes(1000, 13));
  EXPECT_FALSE(out.early_query_deadline(100, 100));
  serve(out, request(out, {}), 0);
  EXPECT_FALSE(out.early_query_deadline(100, 100));
}

// Whether a receiver may still be asking for parts, by what its requests
// show: the same parts asked for again are its time-outs (each half a second
// longer); other parts after its first request say it stored some and timed
// one (its time-outs then run on about the round trip its first request
// took, with the shorter factor). The receiver answers an early query at
// once, so a query says nothing as it goes; only three in a row unanswered
// for their time-outs (3 RTT and half a second each, the next one sent as
// the one before is found unanswered) say it is no longer
// taking the resource in (asked_in_vain, told once), and that holds only
// until it asks again: an answer lost counts no more than a request lost.
// (asked_early: a query is out since its last request, judged or not.)
TEST_F(Sender, TheProofIsAskedForInVainOnlyOnceTheReceiverWouldHaveAskedForALostPart) {
  auto out = make(seeded_bytes(3000, 14));  // 7 parts
  std::vector<MapHash> all(out.hashmap().begin(), out.hashmap().end());
  ASSERT_EQ(all.size(), 7u);
  const std::uint64_t rtt = 100, told = 500;
  // Advertised at 0; the first request, for four parts, 40 ms later.
  serve(out, request(out, {all.begin(), all.begin() + 4}), 40);
  EXPECT_EQ(out.first_request_after_ms(), 40u);
  // Nothing stored yet, as the sender sees it: r = 500, factor 4.
  EXPECT_EQ(out.receiver_asks_again_by(told, rtt), 40 + (500 * 4 * 4 + 250) + (500 + 500 * 4 * 4 + 250) + 200);
  // The same four again: one time-out of the receiver's.
  serve(out, request(out, {all.begin(), all.begin() + 4}), 8'300);
  EXPECT_EQ(out.receiver_asks_again_by(told, rtt),
            8'300 + (500 + 500 * 4 * 4 + 250) + (1'000 + 500 * 4 * 4 + 250) + 200);
  // The last three: it stored the first four, so it runs on 2 × 40 ms.
  serve(out, request(out, {all.begin() + 4, all.end()}), 8'400);
  ASSERT_EQ(out.status(), ResourceStatus::AwaitingProof);
  EXPECT_EQ(out.receiver_asks_again_by(told, rtt), 8'400 + (80 * 3 * 2 + 250) + (500 + 80 * 3 * 2 + 250) + 200);
  EXPECT_FALSE(out.asked_in_vain());
  EXPECT_FALSE(out.query_unanswered_deadline(rtt));  // no query out
  EXPECT_FALSE(out.asked_early());
  // Queries in a row, each unanswered for its time-out; the one whose
  // silence says the receiver is no longer taking the resource in.
  auto queries_unanswered = [&](int count) {
    std::uint64_t judged_at = 0;
    for (int i = 0; i < count; ++i) {
      SCOPED_TRACE(i);
      const auto due = out.early_query_deadline(rtt, told);
      if (!due) return judged_at;
      if (i == 0) {
        EXPECT_GE(*due, out.receiver_asks_again_by(told, rtt));
      } else {
        EXPECT_EQ(*due, judged_at);  // the next query as the last one is found unanswered
      }
      EXPECT_TRUE(out.poll_early_query(*due, rtt, told));
      EXPECT_FALSE(out.asked_in_vain()) << "a query said something as it went";
      EXPECT_TRUE(out.asked_early());
      const auto unanswered = out.query_unanswered_deadline(rtt);
      if (!unanswered) return judged_at;
      EXPECT_EQ(*unanswered, *due + 3 * 80 + 500);  // on twice the 40 ms the first request took
      EXPECT_FALSE(out.poll_query_unanswered(*unanswered - 1, rtt));
      const bool in_vain = out.poll_query_unanswered(*unanswered, rtt);
      EXPECT_EQ(in_vain, i == 2);
      EXPECT_EQ(out.asked_in_vain(), i >= 2);
      EXPECT_FALSE(out.poll_query_unanswered(*unanswered + 10'000, rtt)) << "told twice";
      judged_at = *unanswered;
    }
    return judged_at;
  };
  // Two unanswered, then the receiver asks for a part again (its answer to
  // the third query, or its own time-out): it was still taking it in.
  const std::uint64_t second = queries_unanswered(2);
  ASSERT_GT(second, 0u);
  EXPECT_FALSE(out.asked_in_vain());
  serve(out, request(out, {all.begin() + 6, all.end()}), second + 600);
  EXPECT_FALSE(out.asked_in_vain());
  EXPECT_FALSE(out.asked_early());
  EXPECT_FALSE(out.query_unanswered_deadline(rtt));
  // Its earlier silences count no more: three new ones in a row are needed.
  const std::uint64_t third = queries_unanswered(3);
  ASSERT_GT(third, 0u);
  EXPECT_TRUE(out.asked_in_vain());
  EXPECT_FALSE(out.query_unanswered_deadline(rtt));
  // It asks again after all: no longer in vain.
  serve(out, request(out, {all.begin() + 6, all.end()}), third + 100);
  EXPECT_FALSE(out.asked_in_vain());
  // The proof that comes ends the questions.
  Bytes proof(out.resource_hash().begin(), out.resource_hash().end());
  proof.insert(proof.end(), out.expected_proof().begin(), out.expected_proof().end());
  ASSERT_TRUE(out.handle_proof(proof).has_value());
  EXPECT_FALSE(out.asked_in_vain());
  EXPECT_FALSE(out.query_unanswered_deadline(rtt));
}

// ---- receiver ----

// An advertisement for parts the test makes itself: `count` parts of 464
// bytes (each filled with its index), with the first `known` map hashes.
struct Synthetic {
  ResourceAdvertisement ad;
  std::vector<Bytes> parts;
};

Synthetic synthetic(std::uint32_t count, std::size_t known = HASHMAP_MAX_LEN) {
  Synthetic s;
  s.ad.parts = count;
  s.ad.transfer_size = std::uint64_t{count} * 464;
  s.ad.data_size = s.ad.transfer_size;
  s.ad.random_hash = {9, 8, 7, 6};
  s.ad.resource_hash.fill(0xAA);
  s.ad.flags.encrypted = true;
  for (std::uint32_t k = 0; k < count; ++k) {
    Bytes part(464, static_cast<std::uint8_t>(k));
    part[0] = static_cast<std::uint8_t>(k >> 8);
    const MapHash h = map_hash(part, s.ad.random_hash);
    if (k < known) s.ad.hashmap.insert(s.ad.hashmap.end(), h.begin(), h.end());
    s.parts.push_back(std::move(part));
  }
  return s;
}

IncomingStart start(const ResourceAdvertisement& ad, std::uint64_t now = 0) {
  auto started = IncomingResource::create(ad, 431, 464, now);
  EXPECT_TRUE(started.has_value());
  return std::move(*started);
}

TEST(Receiver, AdvertisementsWithinAndBeyondWhatItAccepts) {
  struct Case {
    const char* name;
    std::uint64_t transfer_size;
    std::uint64_t data_size;
    std::uint32_t parts;
    std::uint64_t limit;
    std::optional<ResourceErrorKind> error;
    std::uint64_t part_size = 464;
  };
  const Case cases[] = {
      {"limit equal to the transfer size", 1056, 1000, 3, 1056, std::nullopt},
      {"one byte under", 1056, 1000, 3, 1055, ResourceErrorKind::TooLarge},
      {"one part", 1056, 1000, 1, 1 << 20, std::nullopt},
      {"four parts for three", 1056, 1000, 4, 1 << 20, ResourceErrorKind::InvalidAdvertisement},
      {"empty transfer, one part", 0, 0, 1, 1 << 20, std::nullopt},
      {"plain size beyond the limit", 1056, 1ull << 40, 3, 1 << 20, ResourceErrorKind::TooLarge},
      {"huge data size", 1056, ~0ull, 3, kDefaultMaxResourceSize, ResourceErrorKind::TooLarge},
      {"huge transfer size", ~0ull, 1000, 3, kDefaultMaxResourceSize, ResourceErrorKind::TooLarge},
      {"part count of 2^32 - 1", 1056, 1000, 0xFFFFFFFFu, kDefaultMaxResourceSize,
       ResourceErrorKind::InvalidAdvertisement},
      // Without a part size the count is not measured against it.
      {"no part size, three parts", 1056, 1000, 3, 1 << 20, std::nullopt, 0},
      {"no part size, a part per byte", 1056, 1000, 1056, 1 << 20, std::nullopt, 0},
      {"no part size, empty transfer, one part", 0, 0, 1, 1 << 20, std::nullopt, 0},
      {"no part size, more parts than bytes", 1056, 1000, 1057, 1 << 20, ResourceErrorKind::InvalidAdvertisement, 0},
      {"no part size, part count of 2^32 - 1", 1056, 1000, 0xFFFFFFFFu, kDefaultMaxResourceSize,
       ResourceErrorKind::InvalidAdvertisement, 0},
  };
  for (const auto& c : cases) {
    ResourceAdvertisement ad;
    ad.transfer_size = c.transfer_size;
    ad.data_size = c.data_size;
    ad.parts = c.parts;
    auto started = IncomingResource::create(ad, 431, c.part_size, 0, c.limit);
    EXPECT_EQ(started.has_value(), !c.error.has_value()) << c.name;
    if (c.error && !started) {
      EXPECT_EQ(started.error().kind(), *c.error) << c.name;
    }
  }
}

// Without a part size parts of any length are taken, up to the transfer size.
TEST(Receiver, WithoutAPartSizeTheTransferSizeBoundsTheParts) {
  auto s = synthetic(3);
  s.ad.transfer_size = 2 * 464 + 100;
  auto started = IncomingResource::create(s.ad, 431, 0, 0);
  ASSERT_TRUE(started);
  IncomingResource& r = started->resource;
  EXPECT_TRUE(std::holds_alternative<part_outcome::Stored>(r.receive_part(s.parts[0], 1)));
  EXPECT_TRUE(std::holds_alternative<part_outcome::Stored>(r.receive_part(s.parts[1], 2)));
  // 464 more bytes would pass the 1028 advertised.
  EXPECT_TRUE(std::holds_alternative<part_outcome::Ignored>(r.receive_part(s.parts[2], 3)));
  EXPECT_EQ(r.progress().second, 2.0f / 3.0f);
}

TEST(Receiver, FirstRequestCoversTheWindow) {
  auto small = start(synthetic(3).ad);
  auto request = PartRequest::parse(small.request);
  ASSERT_TRUE(request.has_value());
  EXPECT_FALSE(request->last_map_hash.has_value());
  EXPECT_EQ(request->requested.size(), 3u);
  EXPECT_EQ(small.resource.outstanding(), 3u);

  auto larger = start(synthetic(10).ad);
  EXPECT_EQ(PartRequest::parse(larger.request)->requested.size(), 4u);

  auto ad = synthetic(10).ad;
  ad.hashmap.resize(10);  // two and a half map hashes: two known
  auto partial = start(ad);
  EXPECT_EQ(partial.resource.hashmap_height(), 2u);
  auto exhausted = PartRequest::parse(partial.request);
  ASSERT_TRUE(exhausted->last_map_hash.has_value());
  EXPECT_EQ(exhausted->requested.size(), 2u);
  EXPECT_TRUE(partial.resource.waiting_for_hmu());
}

TEST(Receiver, PartsMatchOnlyWithinTheSearchSpan) {
  auto s = synthetic(12);
  auto started = start(s.ad);
  auto& in = started.resource;
  // consecutive height 0, window 4: indices 0 to 7 are searched.
  EXPECT_TRUE(std::holds_alternative<part_outcome::Ignored>(in.receive_part(s.parts[8], 0)));
  EXPECT_TRUE(std::holds_alternative<part_outcome::Stored>(in.receive_part(s.parts[7], 0)));
  EXPECT_TRUE(std::holds_alternative<part_outcome::Ignored>(in.receive_part(s.parts[7], 0)));  // duplicate
  Bytes longer = s.parts[1];
  longer.push_back(0);
  EXPECT_TRUE(std::holds_alternative<part_outcome::Ignored>(in.receive_part(longer, 0)));
  EXPECT_EQ(in.progress(), (std::pair<std::uint32_t, float>{12, 1.0f / 12}));
}

TEST(Receiver, WindowGrowsAfterWindowPlusFourCompletedWindows) {
  auto s = synthetic(40);
  auto started = start(s.ad);
  auto& in = started.resource;
  std::uint64_t now = 0;
  std::size_t next = 0;
  for (int window = 1; window <= 8; ++window) {
    // The first part 20 ms after the request: 464 bytes in 20 ms is 23 200 B/s.
    now += 20;
    PartOutcome outcome;
    for (int i = 0; i < 4; ++i) outcome = in.receive_part(s.parts[next++], now);
    ASSERT_TRUE(std::holds_alternative<part_outcome::Request>(outcome)) << window;
    EXPECT_EQ(in.rate(), 23'200u);
    EXPECT_EQ(in.window(), window < 8 ? 4u : 5u) << window;
    EXPECT_EQ(in.window_max(), 10u);
  }
}

TEST(Receiver, RateTiersSetTheWindowCeiling) {
  struct Case {
    std::uint64_t delay_ms;
    std::uint64_t rate;
    std::uint64_t window_max;
  };
  // One part of 464 bytes: its window completes at once.
  for (const Case& c : {Case{580, 800, 4}, Case{7, 66'285, 75}, Case{23, 20'173, 10}, Case{0, 0, 4}}) {
    auto s = synthetic(1);
    auto started = start(s.ad, 1000);
    auto outcome = started.resource.receive_part(s.parts[0], 1000 + c.delay_ms);
    EXPECT_TRUE(std::holds_alternative<part_outcome::ReadyToAssemble>(outcome));
    EXPECT_EQ(started.resource.rate(), c.rate) << c.delay_ms;
    EXPECT_EQ(started.resource.window_max(), c.window_max) << c.delay_ms;
    EXPECT_EQ(started.resource.window(), 4u);
    EXPECT_EQ(started.resource.status(), ResourceStatus::Assembling);
  }
}

// The answer to a repeated advertisement: the same request, sent anew, so
// the time-out and the rate run from it, and no retry is counted.
TEST(Receiver, RepeatedRequestIsTheLastOneSentAgain) {
  auto s = synthetic(3);
  auto started = start(s.ad);
  auto& in = started.resource;
  const auto again = in.repeat_request(1000);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, started.request);
  EXPECT_EQ(in.retries(), 0u);
  EXPECT_EQ(in.next_deadline(100), 1000u + 1450);
  // The rate is measured from the repeat, not from the lost first request.
  ASSERT_TRUE(std::holds_alternative<part_outcome::Stored>(in.receive_part(s.parts[0], 1100)));
  EXPECT_EQ(in.rate(), 464u * 1000 / 100);

  ASSERT_TRUE(std::holds_alternative<part_outcome::Stored>(in.receive_part(s.parts[1], 1101)));
  ASSERT_TRUE(std::holds_alternative<part_outcome::ReadyToAssemble>(in.receive_part(s.parts[2], 1102)));
  EXPECT_FALSE(in.repeat_request(1200));
}

TEST(Receiver, TimeoutsGrowWithRetriesAndFailOnTheSixteenth) {
  auto s = synthetic(3);
  auto started = start(s.ad);
  auto& in = started.resource;
  EXPECT_EQ(in.next_deadline(100), 1450u);  // 100 x 3 outstanding x 4 + 250
  ASSERT_TRUE(std::holds_alternative<part_outcome::Stored>(in.receive_part(s.parts[0], 0)));
  EXPECT_EQ(in.next_deadline(100), 650u);  // 100 x 2 x 2 + 250
  EXPECT_TRUE(std::holds_alternative<timeout_outcome::Nothing>(in.check_timeout(649, 100)));
  auto first = in.check_timeout(650, 100);
  ASSERT_TRUE(std::holds_alternative<timeout_outcome::Request>(first));
  EXPECT_EQ(PartRequest::parse(std::get<timeout_outcome::Request>(first).request)->requested.size(), 2u);
  EXPECT_EQ(in.next_deadline(100), 650u + 1150);  // 500 + 400 + 250

  for (std::uint64_t i = 2; i <= 15; ++i) {
    ASSERT_TRUE(std::holds_alternative<timeout_outcome::Request>(in.check_timeout(*in.next_deadline(100), 100)));
    EXPECT_EQ(in.retries(), i);
  }
  // A stored part starts the count again.
  in.receive_part(s.parts[1], *in.next_deadline(100) - 1);
  EXPECT_EQ(in.retries(), 0u);
  for (int i = 1; i <= 15; ++i) in.check_timeout(*in.next_deadline(100), 100);
  EXPECT_EQ(in.status(), ResourceStatus::Transferring);
  EXPECT_TRUE(std::holds_alternative<timeout_outcome::Failed>(in.check_timeout(*in.next_deadline(100), 100)));
  EXPECT_EQ(in.status(), ResourceStatus::Failed);
  EXPECT_FALSE(in.next_deadline(100).has_value());
  EXPECT_TRUE(std::holds_alternative<part_outcome::Ignored>(in.receive_part(s.parts[2], 0)));
  EXPECT_EQ(in.handle_hashmap_update(Bytes(40, 0)).error().kind(), ResourceErrorKind::Cancelled);
}

TEST(Receiver, HashmapUpdatesExtendTheKnownMap) {
  auto s = synthetic(160);
  auto started = start(s.ad);
  auto& in = started.resource;
  EXPECT_EQ(in.hashmap_height(), 74u);
  // Store parts 0..73 in window order.
  for (std::size_t k = 0; k < 74; ++k) {
    ASSERT_FALSE(std::holds_alternative<part_outcome::Ignored>(in.receive_part(s.parts[k], 0))) << k;
  }
  auto exhausted = PartRequest::parse(*in.last_request());
  ASSERT_TRUE(exhausted->last_map_hash.has_value());
  EXPECT_EQ(*exhausted->last_map_hash, map_hash(s.parts[73], s.ad.random_hash));
  EXPECT_TRUE(in.waiting_for_hmu());

  Bytes hashes;
  for (std::size_t k = 74; k < 148; ++k) {
    const auto h = map_hash(s.parts[k], s.ad.random_hash);
    hashes.insert(hashes.end(), h.begin(), h.end());
  }
  const Bytes update = HashmapUpdate{s.ad.resource_hash, 1, hashes}.pack();
  Bytes foreign = update;
  foreign[0] ^= 1;
  Bytes not_array = update;
  not_array[32] = 0x93;
  for (const Bytes& bad : {Bytes(31, 0), foreign, not_array, Bytes(update.begin(), update.begin() + 33)})
    EXPECT_EQ(in.handle_hashmap_update(bad).error().kind(), ResourceErrorKind::InvalidHashmap);
  EXPECT_EQ(in.hashmap_height(), 74u);

  auto request = in.handle_hashmap_update(update);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(in.hashmap_height(), 148u);
  EXPECT_FALSE(in.waiting_for_hmu());
  auto parsed = PartRequest::parse(*request);
  EXPECT_FALSE(parsed->last_map_hash.has_value());
  EXPECT_EQ(parsed->requested.front(), map_hash(s.parts[74], s.ad.random_hash));
  // An update past the last part stops at it.
  const Bytes beyond = HashmapUpdate{s.ad.resource_hash, 2, Bytes(74 * 4, 0x11)}.pack();
  ASSERT_TRUE(in.handle_hashmap_update(beyond).has_value());
  EXPECT_EQ(in.hashmap_height(), 160u);
}

TEST(Receiver, MetadataBelongsToTheFirstSegmentOnly) {
  ResourceEndpoints endpoints;
  const Bytes data = {10, 20, 30};
  const Bytes metadata = {0xAB, 0xCD};
  auto out = OutgoingResource::create(data, ByteView(metadata), std::nullopt, endpoints.sender(), false,
                                      endpoints.random(), 0);
  ASSERT_TRUE(out.has_value());
  for (std::uint32_t segment : {1u, 2u}) {
    auto ad = *ResourceAdvertisement::unpack(out->advertisement());
    ad.segment_index = segment;
    auto started = start(ad);
    for (std::size_t k = 0; k < out->part_count(); ++k) started.resource.receive_part(out->part(k), 0);
    auto assembled = started.resource.assemble(endpoints.receiver());
    ASSERT_TRUE(assembled.has_value());
    if (segment == 1) {
      EXPECT_EQ(assembled->data, data);
      EXPECT_EQ(assembled->metadata, metadata);
    } else {
      EXPECT_EQ(assembled->data, (Bytes{0, 0, 2, 0xAB, 0xCD, 10, 20, 30}));
      EXPECT_FALSE(assembled->metadata.has_value());
    }
    auto proof = started.resource.build_proof();
    ASSERT_TRUE(proof.has_value());
    EXPECT_TRUE(out->handle_proof(*proof).has_value());
  }
}

TEST(Receiver, AssemblyOnlyWhenEveryPartIsThere) {
  auto s = synthetic(4);
  auto started = start(s.ad);
  ResourceEndpoints endpoints;
  EXPECT_EQ(started.resource.assemble(endpoints.receiver()).error().kind(), ResourceErrorKind::InvalidRequest);
  EXPECT_EQ(started.resource.build_proof().error().kind(), ResourceErrorKind::InvalidRequest);
  EXPECT_EQ(started.resource.progress().second, 0.0f);
  started.resource.receive_part(s.parts[0], 0);
  EXPECT_EQ(started.resource.progress().second, 0.25f);
  ResourceAdvertisement empty;
  empty.parts = 0;
  EXPECT_EQ(start(empty).resource.progress(), (std::pair<std::uint32_t, float>{0, 1.0f}));
}

}  // namespace resource_sides_test
}  // namespace telvane_core::resource
