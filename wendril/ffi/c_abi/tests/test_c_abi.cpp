// The C ABI against an assembled transport over a real engine (SQLite): the
// C host's calls, the decoding faults a caller can provoke, peers read back
// from the directory, and the identity, metrics and transports.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "c_abi_test_support.hpp"
#include "c_host.h"
#include "common/encoding.hpp"
#include "crypto/sha.hpp"
#include "runtime_test_fixture.hpp"
#include "wendril/ffi/c_abi/slot.hpp"
#include "wendril/ffi/c_abi/wendril.h"
#include "wendril/runtime/memory_transport.hpp"

namespace {

using namespace wendril_test;
using namespace c_abi_test;
using wendril::runtime::MemoryTransport;
using wendril::runtime::Wendril;

// Fixture for the tests that need a running transport. They talk to the C functions in the wire
// form, with arguments built as raw bytes and answers decoded by a Reader, so a change of layout
// shows up here and not just a change of value.
class CAbi : public CAbiFixture {
 public:
  // Base setup runs first, then a sink transport named "mem" is installed with "canon" as its
  // canonical key id. Tests that need another arrangement call install again, which takes the
  // place of this one.
  void SetUp() override {
    CAbiFixture::SetUp();
    install(MemoryTransport::sink("mem"), {"canon"});
  }
  // Adds a peer with its two optional arguments absent, the last being the policy. The ASSERT
  // leaves just this helper when it fails; the calling test carries on.
  void add_peer(const std::string& key_id) {
    Status s;
    take(wendril_fn_func_peer_add(buf(key_id), buf(kPubkey), buf(kNone), buf(kNone), &s));
    ASSERT_EQ(s.code(), 0) << s.payload();
  }
  // The optional PeerRecord of peer_get, as its fields.
  struct Record {
    // Declared in wire order, though the wire also holds fields that read_record reads and drops.
    std::string key_id, pubkey, identity_type;
    bool active = false;
    std::optional<std::string> alias, notes, transport_identity;
    std::vector<std::string> subscription_filter;
    std::uint32_t max_queue_depth = 0;
    std::int32_t trust = 0;
    bool canonical = false;
  };
  // The bytes carry no field names, so the sequence of reads is the layout. Fields no test looks
  // at must still be consumed: skipping one read would shift those after it. The Reader is taken
  // by reference because list() reads several records from the same one.
  static Record read_record(Reader& r) {
    Record rec;
    rec.key_id = r.string();
    rec.pubkey = r.string();
    rec.identity_type = r.string();
    rec.active = r.boolean();
    (void)r.strings();
    rec.alias = r.optional_string();
    rec.notes = r.optional_string();
    rec.subscription_filter = r.strings();
    rec.max_queue_depth = r.u32();
    (void)r.optional([&] { return r.u32(); });
    (void)r.optional_string();
    rec.trust = r.i32();
    rec.transport_identity = r.optional_string();
    (void)r.optional_string();
    rec.canonical = r.boolean();
    return rec;
  }
  // An absent peer is a successful answer: code 0 and an empty optional, not an error. The
  // finish() check holds the record to its exact size, so a field appended to the wire form fails
  // here even when the known ones read correctly.
  std::optional<Record> get(const std::string& key_id) {
    Status s;
    const std::string bytes = take(wendril_fn_func_peer_get(buf(key_id), &s));
    EXPECT_EQ(s.code(), 0) << s.payload();
    Reader r(bytes);
    auto rec = r.optional([&] { return read_record(r); });
    EXPECT_EQ(r.finish(), std::nullopt);
    return rec;
  }
  // Takes the encoded filter, not a plain name. The answer is a count followed by that many
  // records without an optional tag, unlike peer_get, so read_record is called directly. Whole
  // records are decoded although just the key id is kept, since the next one starts where the last
  // ends.
  std::vector<std::string> list(const std::string& filter) {
    Status s;
    const std::string bytes = take(wendril_fn_func_peer_list(buf(filter), &s));
    EXPECT_EQ(s.code(), 0) << s.payload();
    Reader r(bytes);
    std::vector<std::string> keys;
    const std::size_t n = r.length();
    for (std::size_t i = 0; i < n; ++i) keys.push_back(read_record(r).key_id);
    EXPECT_EQ(r.finish(), std::nullopt);
    return keys;
  }
};

// A plain TEST, not one on the CAbi fixture, so no SetUp has installed a transport before the
// checks run.
TEST(CAbiUninstalled, EveryOperationWaitsForAnInstalledTransport) {
  char err[256] = {0};
  EXPECT_EQ(c_host_check_frame(err, sizeof err), 0) << err;
  EXPECT_EQ(c_host_check_uninstalled(err, sizeof err), 0) << err;

  // The error travels as its index and its message.
  Status s;
  take(wendril_fn_func_identity_hash(&s));
  EXPECT_EQ(s.code(), 1);
  // Code 1 marks an error the interface declares, with a payload of a four-byte big-endian index
  // and then a length-prefixed message. Code 2, in the tests below, carries plain text with no
  // index.
  EXPECT_EQ(s.payload(), be32(1) + str("wendril runtime not initialized (call init_wendril_runtime first)"));
}

TEST_F(CAbi, TheCHostDrivesARunningTransport) {
  char err[256] = {0};
  EXPECT_EQ(c_host_drive("relay-1", kPubkey.c_str(), err, sizeof err), 0) << err;
}

// Feeds malformed argument bytes and compares the full message, because the wording and the
// argument name both reach the caller. The byte counts in a message are what was left against what
// the next read needed.
TEST_F(CAbi, ArgumentsThatCannotBeDecodedAreNamedWithTheirFault) {
  add_peer("p");
  struct Case {
    const char* name;
    std::function<void(CallStatus*)> call;
    std::string message;
  };
  // Some functions take the key id as bare bytes, others with a length in front. peer_remove and
  // peer_set_policy want the second form, here 00 00 00 01 'p'; peer_get and peer_set_alias take
  // plain "p".
  const std::string handle = str("p");
  // Several cases pin the order of checks. Trust 5 followed by "x" reports the enum value, while
  // trust 2 followed by "x" gets as far as the leftover byte. With a 7-byte handle and drain 7
  // both wrong, the handle is named. A policy count of 1000000 with nothing behind it fails at the
  // first element's length, 0 < 4. The policy cut short reads an empty filter list and then finds
  // 2 of the 4 bytes of the queue depth.
  const std::vector<Case> cases = {
      {"boolean 2", [&](CallStatus* s) { wendril_fn_func_peer_remove(buf(handle), 2, s); },
       "Failed to convert arg 'hard':\nunexpected byte for Boolean"},
      {"empty optional", [&](CallStatus* s) { take(wendril_fn_func_queue_depth(buf(""), s)); },
       "Failed to convert arg 'delivery_class':\nnot enough bytes remaining in buffer (0 < 1)"},
      {"optional tag 2", [&](CallStatus* s) { take(wendril_fn_func_queue_depth(buf("\2"), s)); },
       "Failed to convert arg 'delivery_class':\nunexpected tag byte 2 for Optional"},
      {"junk after a value", [&](CallStatus* s) { take(wendril_fn_func_queue_depth(buf(kNone + "x"), s)); },
       "Failed to convert arg 'delivery_class':\njunk data left in buffer after lifting (count: 1)"},
      {"invalid utf-8", [&](CallStatus* s) { wendril_fn_func_peer_set_alias(buf("p"), buf(some(str("\xC3\x28"))), s); },
       "Failed to convert arg 'alias':\ninvalid utf-8 sequence of 1 bytes from index 0"},
      {"surrogate",
       [&](CallStatus* s) { wendril_fn_func_peer_set_notes(buf("p"), buf(some(str("ab\xED\xA0\x80"))), s); },
       "Failed to convert arg 'notes':\ninvalid utf-8 sequence of 1 bytes from index 2"},
      {"cut utf-8", [&](CallStatus* s) { wendril_fn_func_peer_set_alias(buf("p"), buf(some(str("\xE2\x82"))), s); },
       "Failed to convert arg 'alias':\nincomplete utf-8 byte sequence from index 0"},
      {"negative length",
       [&](CallStatus* s) { wendril_fn_func_peer_set_alias(buf("p"), buf(some(std::string("\x80\0\0\0", 4))), s); },
       "Failed to convert arg 'alias':\nout of range integral type conversion attempted"},
      {"trust 0", [&](CallStatus* s) { wendril_fn_func_peer_set_trust(buf("p"), buf(be32(0)), s); },
       "Failed to convert arg 'trust':\nInvalid WendrilPeerTrust enum value: 0"},
      {"trust 5 with junk", [&](CallStatus* s) { wendril_fn_func_peer_set_trust(buf("p"), buf(be32(5) + "x"), s); },
       "Failed to convert arg 'trust':\nInvalid WendrilPeerTrust enum value: 5"},
      {"trust -1", [&](CallStatus* s) { wendril_fn_func_peer_set_trust(buf("p"), buf(be32(0xFFFFFFFF)), s); },
       "Failed to convert arg 'trust':\nInvalid WendrilPeerTrust enum value: -1"},
      {"trust 2 with junk", [&](CallStatus* s) { wendril_fn_func_peer_set_trust(buf("p"), buf(be32(2) + "x"), s); },
       "Failed to convert arg 'trust':\njunk data left in buffer after lifting (count: 1)"},
      {"trust of 3 bytes",
       [&](CallStatus* s) { wendril_fn_func_peer_set_trust(buf("p"), buf(std::string("\0\0\2", 3)), s); },
       "Failed to convert arg 'trust':\nnot enough bytes remaining in buffer (3 < 4)"},
      {"filter active 2",
       [&](CallStatus* s) { take(wendril_fn_func_peer_list(buf(some(kNone + kNone + some("\2"))), s)); },
       "Failed to convert arg 'filter':\nunexpected byte for Boolean"},
      {"transport handle of 7 bytes",
       [&](CallStatus* s) { take(wendril_fn_func_transport_stats(buf(std::string(7, '\0')), s)); },
       "Failed to convert arg 'handle':\nnot enough bytes remaining in buffer (7 < 8)"},
      {"handle reported before drain",
       [&](CallStatus* s) { wendril_fn_func_transport_remove(buf(std::string(7, '\0')), 7, s); },
       "Failed to convert arg 'handle':\nnot enough bytes remaining in buffer (7 < 8)"},
      {"drain 2", [&](CallStatus* s) { wendril_fn_func_transport_remove(buf(std::string(8, '\0') + str("x")), 2, s); },
       "Failed to convert arg 'drain':\nunexpected byte for Boolean"},
      {"policy cut short",
       [&](CallStatus* s) { wendril_fn_func_peer_set_policy(buf(handle), buf(be32(0) + std::string(2, '\0')), s); },
       "Failed to convert arg 'policy':\nnot enough bytes remaining in buffer (2 < 4)"},
      {"filter count beyond the bytes",
       [&](CallStatus* s) { wendril_fn_func_peer_set_policy(buf(handle), buf(be32(1000000)), s); },
       "Failed to convert arg 'policy':\nnot enough bytes remaining in buffer (0 < 4)"},
  };
  for (const auto& c : cases) {
    Status s;
    c.call(&s);
    // Undecodable arguments give code 2, so a binding can tell them from the declared errors that
    // come with code 1.
    EXPECT_EQ(s.code(), 2) << c.name;
    EXPECT_EQ(s.payload(), c.message) << c.name;
  }
  // None of them changed the peer.
  auto peer = get("p");
  // Guards the dereferences below. The "boolean 2" case aimed a removal at this peer, so its being
  // present and active shows that the bad flag stopped the call before it acted.
  ASSERT_TRUE(peer);
  EXPECT_TRUE(peer->active);
  EXPECT_EQ(peer->alias, std::nullopt);
  // 1 is the trust a peer starts with when none is set, the value the listing cases below call
  // untrusted.
  EXPECT_EQ(peer->trust, 1);
}

// A buffer is checked for consistency before its memory is read or released. The same three broken
// shapes go in once as an argument and once to the free function, and both must answer with code
// 2.
TEST_F(CAbi, BrokenBuffersEndTheCallWithoutTouchingThem) {
  struct Case {
    const char* name;
    ByteBuffer buffer;
  };
  // Lives on the stack, so the free function must refuse the buffer by its sizes alone; releasing
  // this address would be undefined behaviour.
  std::uint8_t byte = 0;
  // The members are capacity, length and data, in that order. Length 2 over capacity 1 claims more
  // bytes than were allocated.
  const std::vector<Case> cases = {
      {"null data with capacity", ByteBuffer{3, 0, nullptr}},
      {"null data with length", ByteBuffer{0, 3, nullptr}},
      {"length above capacity", ByteBuffer{1, 2, &byte}},
  };
  for (const auto& c : cases) {
    Status as_arg;
    take(wendril_fn_func_peer_get(c.buffer, &as_arg));
    EXPECT_EQ(as_arg.code(), 2) << c.name;
    EXPECT_TRUE(as_arg.payload().starts_with("ByteBuffer ")) << c.name << ": " << as_arg.payload();
    Status freed;
    wendril_buffer_free(c.buffer, &freed);
    EXPECT_EQ(freed.code(), 2) << c.name;
  }
  Status negative;
  std::uint8_t data[1] = {0};
  // The length is signed, so -1 can be passed even with a valid pointer and has to be refused
  // before it is turned into a size.
  take(wendril_buffer_from_bytes(BorrowedBytes{-1, data}, &negative));
  EXPECT_EQ(negative.code(), 2);
  EXPECT_TRUE(negative.payload().starts_with("bytes length negative or overflowed"));
  Status null_with_length;
  // Null data is refused only together with a non-zero length; the zero-length call below accepts
  // it.
  take(wendril_buffer_from_bytes(BorrowedBytes{4, nullptr}, &null_with_length));
  EXPECT_EQ(null_with_length.code(), 2);
  Status empty;
  // An empty input yields an empty buffer with a null pointer, so null data alone is no sign of
  // failure: the status code decides.
  ByteBuffer none = wendril_buffer_from_bytes(BorrowedBytes{0, nullptr}, &empty);
  EXPECT_EQ(empty.code(), 0);
  EXPECT_EQ(none.data, nullptr);
  // The empty buffer is legal to free, which lets a caller release an answer without looking at
  // its pointer first.
  wendril_buffer_free(ByteBuffer{0, 0, nullptr}, &empty);
  EXPECT_EQ(empty.code(), 0);
}

TEST_F(CAbi, PeersReadBackWhatTheDirectoryHolds) {
  add_peer("p");
  Status s;
  // These three calls share one status that is looked at after the last; the read-back below
  // covers the effect of the first two as well.
  wendril_fn_func_peer_set_trust(buf("p"), buf(be32(3)), &s);
  wendril_fn_func_peer_set_notes(buf("p"), buf(some(str("met at the \"hub\""))), &s);
  // A policy is a list of filters, a queue depth and two optionals. Here that is one filter,
  // "alerts", a depth of 42 and both optionals absent, the same sequence in which read_record
  // meets these fields.
  wendril_fn_func_peer_set_policy(buf(str("p")), buf(be32(1) + str("alerts") + be32(42) + kNone + kNone), &s);
  ASSERT_EQ(s.code(), 0) << s.payload();
  auto peer = get("p");
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->identity_type, "agent");
  EXPECT_EQ(peer->pubkey, kPubkey);
  EXPECT_EQ(peer->trust, 3);  // restricted
  EXPECT_EQ(peer->notes, "met at the \"hub\"");
  EXPECT_EQ(peer->subscription_filter, std::vector<std::string>{"alerts"});
  EXPECT_EQ(peer->max_queue_depth, 42u);
  EXPECT_TRUE(peer->active);
  EXPECT_FALSE(peer->canonical);

  // A policy given with the peer is stored with it.
  take(wendril_fn_func_peer_add(buf("r"), buf(kPubkey), buf(kNone), buf(some(be32(0) + be32(7) + kNone + kNone)), &s));
  ASSERT_EQ(s.code(), 0) << s.payload();
  ASSERT_TRUE(get("r"));
  EXPECT_EQ(get("r")->max_queue_depth, 7u);
  // The flag 1 asks for a hard removal, which deletes the peer. Without it "r" would turn up in
  // the listings below.
  wendril_fn_func_peer_remove(buf(str("r")), 1, &s);
  ASSERT_EQ(s.code(), 0) << s.payload();

  // A removed peer stays listed, inactive; keys of other identity types are
  // listed when the filter names their type, inactive for want of a peer row.
  add_peer("q");
  // The flag 0 asks for a soft removal. "q" becomes the inactive peer that the cases below are
  // expected to find.
  wendril_fn_func_peer_remove(buf(str("q")), 0, &s);
  ASSERT_EQ(s.code(), 0) << s.payload();
  struct ListCase {
    const char* name;
    std::string filter;
    std::vector<std::string> listed;
  };
  // A filter is an optional holding three optionals: trust, identity type and active. Restricted
  // is thus 01, then 01 00 00 00 03, then 00 00. In the inactive case the inner kNone serves as
  // the boolean false byte, giving 01 00 00 01 00. The keys of type "temporary" are absent from
  // the unfiltered list, so leaving the filter out does not mean every key.
  const std::vector<ListCase> lists = {
      {"no filter", kNone, {"p", "q"}},
      {"restricted", some(some(be32(3)) + kNone + kNone), {"p"}},
      {"trusted", some(some(be32(2)) + kNone + kNone), {}},
      {"untrusted", some(some(be32(1)) + kNone + kNone), {"q"}},
      {"of another type", some(kNone + some(str("temporary")) + kNone), {"other-peer", "peer", "sender"}},
      {"active", some(kNone + kNone + some("\1")), {"p"}},
      {"inactive", some(kNone + kNone + some(kNone)), {"q"}},
  };
  // The vectors are compared in order, so the sequence of the listing is part of what is tested.
  for (const auto& c : lists) EXPECT_EQ(list(c.filter), c.listed) << c.name;

  // A soft removal keeps the key and marks the peer inactive.
  wendril_fn_func_peer_remove(buf(str("p")), 0, &s);
  ASSERT_EQ(s.code(), 0) << s.payload();
  peer = get("p");
  ASSERT_TRUE(peer);
  EXPECT_FALSE(peer->active);
  // Empty because "q" was removed softly earlier and "p" just now; both would still appear under
  // the inactive filter.
  EXPECT_EQ(list(some(kNone + kNone + some("\1"))), std::vector<std::string>{});
  EXPECT_EQ(get("nobody"), std::nullopt);
}

// Here the arguments decode, and it is the operation that says no. The answer is then a declared
// error whose kind a binding can branch on, in place of the code 2 text given for malformed bytes.
TEST_F(CAbi, PeerMutationsAnswerTheDirectorysRefusalsAsKinds) {
  add_peer("p");
  // Added after "p" but expected before it in the listing below, so the order follows the key id
  // and not the time of adding. The name matches the canonical id given in SetUp, which is what
  // protects it from a hard removal.
  add_peer("canon");
  using K = std::int32_t;
  struct Case {
    const char* name;
    std::function<void(CallStatus*)> call;
    K kind;
  };
  const std::vector<Case> cases = {
      {"empty key id",
       [](CallStatus* s) { take(wendril_fn_func_peer_add(buf(""), buf(kPubkey), buf(kNone), buf(kNone), s)); },
       WENDRIL_ERROR_INVALID_ARGUMENT},
      {"another key under the same id",
       [](CallStatus* s) {
         // Adding an existing id with a different key must not replace the stored key.
         take(wendril_fn_func_peer_add(buf("p"), buf("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="), buf(kNone),
                                       buf(kNone), s));
       },
       WENDRIL_ERROR_INVALID_ARGUMENT},
      // Text a listing could not read back never enters the directory.
      {"a key id that is not UTF-8",
       [](CallStatus* s) {
         // Invalid UTF-8 in a key id comes back as an invalid argument, whereas in an alias or a
         // note it is a decoding fault with code 2.
         take(wendril_fn_func_peer_add(buf("cabi-\xff\xfe"), buf(kPubkey), buf(kNone), buf(kNone), s));
       },
       WENDRIL_ERROR_INVALID_ARGUMENT},
      {"a key id with a NUL",
       [](CallStatus* s) {
         // The explicit length 7 keeps the NUL and the "x" after it. Built from the literal alone,
         // the string would end at "cabi-" and the case would test an ordinary id.
         take(wendril_fn_func_peer_add(buf(std::string("cabi-\0x", 7)), buf(kPubkey), buf(kNone), buf(kNone), s));
       },
       WENDRIL_ERROR_INVALID_ARGUMENT},
      {"a 10,000-byte key id",
       [](CallStatus* s) {
         take(wendril_fn_func_peer_add(buf(std::string(10000, 'k')), buf(kPubkey), buf(kNone), buf(kNone), s));
       },
       WENDRIL_ERROR_INVALID_ARGUMENT},
      {"alias of an unknown peer", [](CallStatus* s) { wendril_fn_func_peer_set_alias(buf("nobody"), buf(kNone), s); },
       WENDRIL_ERROR_NOT_FOUND},
      {"hard removal of a canonical peer", [](CallStatus* s) { wendril_fn_func_peer_remove(buf(str("canon")), 1, s); },
       WENDRIL_ERROR_CANONICAL_BOOTSTRAP_PEER},
      {"probe", [](CallStatus* s) { take(wendril_fn_func_peer_probe(buf("p"), 10, s)); },
       WENDRIL_ERROR_NOT_IMPLEMENTED},
  };
  for (const auto& c : cases) {
    Status s;
    c.call(&s);
    // The payload is added to the failure text because kinds alone would not show which refusal
    // was met.
    EXPECT_EQ(s.kind(), c.kind) << c.name << ": " << s.payload();
  }
  // Every listing still reads, and holds none of them.
  EXPECT_EQ(list(kNone), (std::vector<std::string>{"canon", "p"}));
  // The canonical peer may still be removed softly; a hard removal of
  // another peer deletes it.
  Status s;
  wendril_fn_func_peer_remove(buf(str("canon")), 0, &s);
  wendril_fn_func_peer_remove(buf(str("p")), 1, &s);
  ASSERT_EQ(s.code(), 0) << s.payload();
  // After a hard removal the lookup finds nothing, while the softly removed "canon" below can
  // still be read.
  EXPECT_EQ(get("p"), std::nullopt);
  ASSERT_TRUE(get("canon"));
  EXPECT_TRUE(get("canon")->canonical);
}

// Without an engine installed with the object, and none live in the process.
TEST_F(CAbi, MutationsNeedAnEngine) {
  // Replaces the transport from SetUp by one without an engine and with no canonical ids.
  install(MemoryTransport::sink("mem"), {}, /*with_engine=*/false);
  Status s;
  wendril_fn_func_peer_set_alias(buf("p"), buf(kNone), &s);
  EXPECT_EQ(s.kind(), WENDRIL_ERROR_UNSUPPORTED);
  Status health;
  // The health summary still answers, with an empty list (count 0) and code 0: it needs no engine,
  // unlike the alias change above.
  EXPECT_EQ(take(wendril_fn_func_peer_health_summary(&health)), be32(0));
  EXPECT_EQ(health.code(), 0);
}

TEST_F(CAbi, IdentityIsTheEnvelopeSignersKeys) {
  Status s;
  const std::string hash = take(wendril_fn_func_identity_hash(&s));
  const auto key = wendril_->signer()->ed25519_public_key();
  // The identity hash is the first 16 of the 32 bytes of SHA-256 over the raw public key. With the
  // length in front, the answer is 20 bytes long.
  const auto digest = crypto::sha256(std::span<const std::uint8_t>(key.data(), key.size()));
  EXPECT_EQ(hash, be32(16) + std::string(reinterpret_cast<const char*>(digest.data()), 16));

  Decoded keys(take(wendril_fn_func_identity_pubkeys(&s)));
  // A map of algorithm name to key bytes; a second algorithm would change this count.
  ASSERT_EQ(keys->length(), 1u);
  EXPECT_EQ(keys->string(), "ed25519");
  EXPECT_EQ(keys->bytes(), std::vector<std::uint8_t>(key.begin(), key.end()));
  keys->finish();

  const std::string ratchet = take(wendril_fn_func_current_ratchet_id(&s));
  // A string that is the whole answer comes without a length prefix, so it is compared as it
  // stands. Strings inside a larger value do carry one.
  EXPECT_EQ(ratchet, wendril_->signer()->ratchet_id());
  EXPECT_EQ(ratchet.size(), 36u);
  const std::string rotated = take(wendril_fn_func_last_rotation_at(&s));
  EXPECT_TRUE(rotated.ends_with("+00:00")) << rotated;
  // Parsing the text must give back exactly the signer's time, so the formatting may not drop any
  // precision the signer keeps.
  EXPECT_EQ(common::parse_rfc3339_utc(rotated), wendril_->signer()->last_rotation_at());
  EXPECT_EQ(s.code(), 0);
}

// Records known outcomes and follows them through three views: overall counters, one summary per
// peer and the health of one transport.
TEST_F(CAbi, MetricsAndPathsComeFromTheTracker) {
  auto& tracker = *wendril_->reachability();
  // Gives the pair a/mem three attempts: a success, then two failures. The order matters, as the
  // last error is read back further down.
  for (int i = 0; i < 3; ++i)
    tracker.record_now("a", "mem",
                       i == 0 ? wendril::runtime::ReachabilityOutcome::success()
                              : wendril::runtime::ReachabilityOutcome::failure("refused"));
  for (int i = 0; i < 5; ++i) tracker.record_now("b", "http", wendril::runtime::ReachabilityOutcome::success());
  tracker.record_now("a", "http", wendril::runtime::ReachabilityOutcome::success());

  Status s;
  Decoded m(take(wendril_fn_func_metrics_snapshot(&s)));
  std::map<std::string, std::uint64_t> counters;
  // length() consumes the count from the stream, so it is read once into n; calling it in the loop
  // condition would eat into the entries.
  for (std::size_t i = 0, n = m->length(); i < n; ++i) {
    auto k = m->string();
    counters[k] = m->u64();
  }
  // Attempts are 3 for a/mem, 5 for b/http and 1 for a/http, 9 in total. Successes are 1 + 5 + 1 =
  // 7.
  EXPECT_EQ(counters, (std::map<std::string, std::uint64_t>{{"inbound.dropped_low_trust_total", 0},
                                                            {"reachability.attempts_total", 9},
                                                            {"reachability.successes_total", 7}}));
  ASSERT_EQ(m->length(), 2u);
  EXPECT_EQ(m->string(), "reachability.peer_medium_count");
  // Doubles travel as their 64-bit pattern, so they are read as an integer and cast bit by bit.
  // The 3.0 counts the distinct pairs a/mem, b/http and a/http.
  EXPECT_EQ(std::bit_cast<double>(m->u64()), 3.0);
  EXPECT_EQ(m->string(), "reachability.window_seconds");
  EXPECT_EQ(std::bit_cast<double>(m->u64()), 300.0);
  EXPECT_TRUE(m->string().ends_with("+00:00"));
  EXPECT_EQ(m->u64(), 300u);
  m->finish();

  // One summary per peer, from its medium with the most attempts.
  Decoded h(take(wendril_fn_func_peer_health_summary(&s)));
  std::map<std::string, std::pair<double, std::uint64_t>> health;
  for (std::size_t i = 0, n = h->length(); i < n; ++i) {
    auto key = h->string();
    const double ratio = std::bit_cast<double>(h->u64());
    (void)h->optional_string();
    (void)h->optional_string();
    const auto attempts = h->u64();
    (void)h->u64();
    health[key] = {ratio, attempts};
  }
  // Peer "a" has 3 attempts on mem and 1 on http, so mem is reported with 1 success in 3. Adding
  // up its media would have given 2 in 4. Comparing doubles exactly works as long as the ratio is
  // the plain quotient.
  EXPECT_EQ(health["a"], std::make_pair(1.0 / 3.0, std::uint64_t{3}));
  EXPECT_EQ(health["b"], std::make_pair(1.0, std::uint64_t{5}));

  // A transport handle is a 64-bit id followed by a name. The id 9 belongs to no installed
  // transport, yet "mem" is found, so health goes by the name.
  Decoded health_of_mem(take(wendril_fn_func_transport_health(buf(be32(0) + be32(9) + str("mem")), &s)));
  EXPECT_EQ(health_of_mem->string(), "up");
  EXPECT_TRUE(health_of_mem->optional_string());
  EXPECT_TRUE(health_of_mem->optional_string());
  EXPECT_EQ(health_of_mem->optional_string(), "refused");
  EXPECT_EQ(health_of_mem->u32(), 1u);
  Status unknown;
  // A name without any recorded attempts is answered with "unknown" and absent fields under a
  // normal status.
  EXPECT_EQ(take(wendril_fn_func_transport_health(buf(std::string(8, '\0') + str("lora")), &unknown)),
            str("unknown") + kNone + kNone + kNone + be32(0));
  EXPECT_EQ(s.code(), 0);
}

TEST_F(CAbi, QueueDepthCountsTheRowsStillToBeDelivered) {
  Status s;
  // The answer is a map with one entry, named "all" when no delivery class is given, and an
  // eight-byte count. An empty queue still yields the entry, with a count of 0.
  EXPECT_EQ(take(wendril_fn_func_queue_depth(buf(kNone), &s)), be32(1) + str("all") + std::string(8, '\0'));
  enqueue(row_for(1));
  enqueue(row_for(2));
  // The number 2 as a big-endian 64-bit integer.
  const std::string two = std::string(7, '\0') + "\2";
  EXPECT_EQ(take(wendril_fn_func_queue_depth(buf(kNone), &s)), be32(1) + str("all") + two);
  // With a class given, the entry takes that name. Both rows count as durable, so the ephemeral
  // entry below stays at 0.
  EXPECT_EQ(take(wendril_fn_func_queue_depth(buf(some(str("durable"))), &s)), be32(1) + str("durable") + two);
  EXPECT_EQ(take(wendril_fn_func_queue_depth(buf(some(str("ephemeral"))), &s)),
            be32(1) + str("ephemeral") + std::string(8, '\0'));
  EXPECT_EQ(s.code(), 0) << s.payload();
}

TEST_F(CAbi, TransportsAreListedAsAssembled) {
  Status s;
  Decoded listing(take(wendril_fn_func_transport_list(&s)));
  ASSERT_EQ(listing->length(), 1u);
  // The first part of the handle: the single assembled transport has id 0, and its name follows.
  EXPECT_EQ(listing->u64(), 0u);
  EXPECT_EQ(listing->string(), "mem");
  EXPECT_EQ(listing->string(), R"({"kind":"mem"})");
  EXPECT_EQ(listing->u32(), 0u);
  EXPECT_EQ(listing->u64(), 0u);
  EXPECT_EQ(listing->u64(), 0u);
  EXPECT_TRUE(listing->string().ends_with("+00:00"));
  EXPECT_EQ(listing->optional_string(), std::nullopt);
  listing->finish();

  // No transport has id 7 or the name "x"; the text is built from the handle alone, without a
  // lookup.
  EXPECT_EQ(take(wendril_fn_func_transport_config_blob(buf(std::string(7, '\0') + "\7" + str("x")), &s)),
            R"({"kind":"x", "id":7})");
  // Eight FF bytes must print as the largest unsigned 64-bit number, not as -1, and the quote in
  // the name must be escaped to keep the JSON valid.
  EXPECT_EQ(take(wendril_fn_func_transport_config_blob(buf(std::string(8, '\xFF') + str("a\"b")), &s)),
            R"({"kind":"a\"b", "id":18446744073709551615})");
  // Without a mesh transport every interface is unknown.
  EXPECT_EQ(take(wendril_fn_func_transport_stats(buf(std::string(8, '\0') + str("telvane")), &s)),
            str("telvane") + str("telvane") + str("unknown") + kNone + kNone + str("full") + std::string(16, '\0') +
                std::string(9, '\0'));
  EXPECT_EQ(s.code(), 0) << s.payload();
}

TEST_F(CAbi, MeshOperationsAreUnsupportedWithoutAMeshTransport) {
  // Some arguments are wrong on purpose: 15 and 20 bytes where an address or link id belongs, and
  // the byte C1, which MessagePack never uses. Unsupported must win over those faults, so the mesh
  // transport is looked for before the contents are judged.
  const std::vector<std::pair<const char*, std::function<void(CallStatus*)>>> calls = {
      {"link_open (15 bytes)",
       [](CallStatus* s) { take(wendril_fn_func_link_open(buf(str(std::string(15, 'a'))), 0, s)); }},
      {"link_count", [](CallStatus* s) { wendril_fn_func_link_count(s); }},
      {"link_request (20 bytes, no MessagePack)",
       [](CallStatus* s) {
         take(wendril_fn_func_link_request(buf(str(std::string(20, 'l'))), buf("/p"), buf(str("\xc1")), 10, s));
       }},
      {"link_teardown", [](CallStatus* s) { wendril_fn_func_link_teardown(buf(str("x")), s); }},
      {"routing_path_table", [](CallStatus* s) { take(wendril_fn_func_routing_path_table(buf(kNone), s)); }},
      {"routing_tunnels", [](CallStatus* s) { take(wendril_fn_func_routing_tunnels(s)); }},
      {"routing_blackhole_add",
       [](CallStatus* s) { wendril_fn_func_routing_blackhole_add(buf(str("")), buf(kNone), buf(kNone), s); }},
      {"routing_blackhole_prune_expired", [](CallStatus* s) { wendril_fn_func_routing_blackhole_prune_expired(s); }},
  };
  for (const auto& [name, call] : calls) {
    Status s;
    call(&s);
    EXPECT_EQ(s.kind(), WENDRIL_ERROR_UNSUPPORTED) << name;
  }
  Status s;
  // Unlike routing_path_table above, this call succeeds without a mesh and returns an empty list.
  EXPECT_EQ(take(wendril_fn_func_path_table(&s)), be32(0));
}

TEST_F(CAbi, ACallFromARuntimeThreadIsRefusedNotDeadlocked) {
  // The coroutine makes a blocking C call on the runtime's own thread, where waiting for the
  // runtime could wait for itself. The expected answer is an immediate code 2. The code is handed
  // back and compared outside the coroutine.
  auto code = runtime()->block_on([]() -> common::Task<int> {
    Status s;
    take(wendril_fn_func_peer_get(buf("p"), &s));
    co_return s.code();
  }());
  EXPECT_EQ(code, 2);
}

TEST_F(CAbi, TheSlotFollowsTheNewestObjectAndItsLifetime) {
  Status before;
  take(wendril_fn_func_current_ratchet_id(&before));
  EXPECT_EQ(before.code(), 0);
  // Copied before the next install, which replaces the object it is read from.
  const std::string first = wendril_->signer()->ratchet_id();
  install(MemoryTransport::sink("mem"));
  Status s;
  EXPECT_EQ(take(wendril_fn_func_current_ratchet_id(&s)), wendril_->signer()->ratchet_id());
  // Shows that the two objects have different ratchet ids; without that, the match above could not
  // tell the new one from the old.
  EXPECT_NE(wendril_->signer()->ratchet_id(), first);
  // The slot must not keep the object alive: once the fixture lets go of it, calls answer as they
  // did before the first install.
  wendril_.reset();
  take(wendril_fn_func_current_ratchet_id(&s));
  EXPECT_EQ(s.kind(), WENDRIL_ERROR_RUNTIME_NOT_INITIALIZED);
}

}  // namespace
