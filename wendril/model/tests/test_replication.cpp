// Replication messages and their frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>

#include "common/encoding.hpp"
#include "crypto/sha.hpp"
#include "wendril/model/replication.hpp"

namespace replication_test {

using namespace wendril::model;

// Checks replication messages from both ends: typed messages are serialized, framed and decoded
// again, while frames built by hand from JSON text test the decoder apart from the encoder. A
// frame is the four letters QSYN, one version byte and the JSON body. The version follows from the
// message's kind, and the decoder refuses a body whose kind belongs to the other version. Refused
// frames run as a parameterized table that compares the whole error text.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<std::uint8_t> frame_of(std::uint8_t version, std::string_view json) {
  // Sized first: GCC 12 misreads an insert at the end of a vector whose
  // length it knows as a copy past that length.
  const std::uint8_t head[] = {'Q', 'S', 'Y', 'N', version};
  std::vector<std::uint8_t> f(sizeof head + json.size());
  // The inner copy returns the position just past the five header bytes, which is where the JSON
  // starts.
  std::copy(json.begin(), json.end(), std::copy(std::begin(head), std::end(head), f.begin()));
  return f;
}

TEST(Replication, AnEmptyFetchIsFortyFourBytesFramed) {
  const ReplicationMessage m = FetchMessage{EnvelopeKind::key, {}};
  EXPECT_EQ(serialize_replication_message(m), R"({"type":"fetch","kind":"key","want":[]})");
  const auto frame = encode_replication_frame(m, frame_version_of(kind_of(m)));
  EXPECT_EQ(frame, frame_of(1, R"({"type":"fetch","kind":"key","want":[]})"));
  // Five header bytes plus 39 characters of JSON.
  EXPECT_EQ(frame.size(), 44u);
  auto back = decode_replication_frame(frame);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->version, 1);
  EXPECT_EQ(back->message, m);
}

// The frame's SHA-256 and length were computed outside this code with
// Python: b"QSYN" + bytes([2]) + json.dumps({"type": "summary", "kind":
// "partner_record", "refs": [{"envelope_hash": list(range(32)), "seq":
// 2**64 - 1}]}, separators=(",", ":")).encode(), hashed with hashlib.sha256.
TEST(Replication, ASummaryMatchesTheIndependentFrame) {
  EnvelopeRef ref;
  for (std::size_t i = 0; i < 32; ++i) ref.envelope_hash[i] = static_cast<std::uint8_t>(i);
  // The largest u64, 20 digits in the JSON; a signed or floating-point path would change it.
  ref.seq = 18446744073709551615u;
  const ReplicationMessage m = SummaryMessage{EnvelopeKind::partner_record, {ref}};
  const auto frame = encode_replication_frame(m, frame_version_of(kind_of(m)));
  EXPECT_EQ(frame.size(), 189u);
  EXPECT_EQ(common::hex_encode(crypto::sha256(frame)),
            "12ea890885c1fffba4d2e0755e9f6c60e0670026bdcfccea29d50786690fca15");
  EXPECT_EQ(decode_replication_frame(frame)->message, m);
}

TEST(Replication, EveryKindRoundTripsInItsVersion) {
  // Kinds 0 to 9 travel in version 1 and 10 to 12 in version 2. A kind added at the end is not
  // covered until this bound is raised.
  for (std::uint8_t k = 0; k < 13; ++k) {
    const auto kind = static_cast<EnvelopeKind>(k);
    EXPECT_EQ(frame_version_of(kind), k >= 10 ? 2 : 1) << wire_name(kind);
    EXPECT_EQ(envelope_kind_from_wire_name(wire_name(kind)), kind);
    Digest32 h{};
    h[0] = k;
    // Covers a repeated digest, an empty envelope beside a three-byte one, and a summary with no
    // refs or pages: duplicates and empty entries must survive the trip.
    for (const ReplicationMessage& m :
         {ReplicationMessage(DiffMessage{kind, {h, h}}), ReplicationMessage(DeliverMessage{kind, {{}, {1, 2, 3}}}),
          ReplicationMessage(SummaryMessage{kind, {}})}) {
      auto back = decode_replication_frame(encode_replication_frame(m, frame_version_of(kind)));
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_EQ(back->message, m);
    }
  }
  // An envelope is an array of byte numbers, so one empty envelope is [[]], distinct from the
  // empty list [].
  EXPECT_EQ(serialize_replication_message(DeliverMessage{EnvelopeKind::family, {{}}}),
            R"({"type":"deliver","kind":"family","envelopes":[[]]})");
}

// Digests sent back to the peer's say so; those that open an exchange, and
// those of a sender that does not mark them (an earlier release), leave the
// member out and read as opening.
TEST(Replication, DigestsThatAnswerSaySoAndOthersReadAsOpening) {
  SummaryMessage opening{EnvelopeKind::key, {}, SummaryPages{1, {0, 7}, 0}};
  EXPECT_EQ(serialize_replication_message(opening),
            R"({"type":"summary","kind":"key","refs":[],"pages":{"bits":1,"digests":[0,7],"ref_pages":0}})");
  // A copy, so that opening stays unmarked for the round trips below.
  SummaryMessage answer = opening;
  answer.pages->ref_pages = 2;
  answer.pages->answer = true;
  EXPECT_EQ(
      serialize_replication_message(answer),
      R"({"type":"summary","kind":"key","refs":[],"pages":{"bits":1,"digests":[0,7],"ref_pages":2,"answer":true}})");
  for (const ReplicationMessage& m : {ReplicationMessage(opening), ReplicationMessage(answer)}) {
    // Version 1 can be fixed here because both messages have kind key; kinds from 10 on need 2.
    auto back = decode_replication_frame(encode_replication_frame(m, 1));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->message, m);
  }
  auto unmarked = decode_replication_frame(
      frame_of(1, R"({"type":"summary","kind":"key","refs":[],"pages":{"bits":0,"digests":[5],"ref_pages":1}})"));
  ASSERT_TRUE(unmarked) << unmarked.error().message();
  EXPECT_FALSE(std::get<SummaryMessage>(unmarked->message).pages->answer);
}

struct DecodeCase {
  const char* name;
  std::vector<std::uint8_t> frame;
  // Compared as the whole message, so wording and column numbers count.
  std::string error;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// DecodeCase; failures then show the case name rather than a dump of the struct.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class FrameRefusal : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(FrameRefusal, SaysWhy) {
  auto r = decode_replication_frame(GetParam().frame);
  // Stops here if the frame decoded, since there would be no error to read.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), GetParam().error);
}

// Builds one digest of n zero bytes as a JSON array, not n digests: 3 gives [0,0,0] and 0 gives
// [].
std::string hashes(std::size_t n) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) out += i ? ",0" : "0";
  return out + "]";
}

// Versions 0 and 255 carry a body of {} and still report the version, so it is checked before the
// body is parsed. Kind is matched against version after parsing, which is why the last two bodies
// are otherwise valid. Columns count from the start of the JSON, not of the frame: in the gossip
// case the eight characters of {"type": and the eight of "gossip" end at 16, and nope fails at 2,
// where the o breaks the word null.
INSTANTIATE_TEST_SUITE_P(
    Frames, FrameRefusal,
    ::testing::Values(
        DecodeCase{"version 3", frame_of(3, R"({"type":"fetch","kind":"key","want":[]})"),
                   "unknown replication wire-protocol version: 0x3"},
        DecodeCase{"version 0", frame_of(0, "{}"), "unknown replication wire-protocol version: 0x0"},
        DecodeCase{"version 255", frame_of(255, "{}"), "unknown replication wire-protocol version: 0xff"},
        DecodeCase{"short", bytes_of("QSYN"),
                   "replication message decode failed: frame of 4 bytes is shorter than its header"},
        DecodeCase{"bad magic", bytes_of("QSYX\x01{}"),
                   "replication message decode failed: frame does not start with the QSYN magic"},
        DecodeCase{"not JSON", frame_of(1, "nope"),
                   "replication message decode failed: expected ident at line 1 column 2"},
        DecodeCase{"unknown type", frame_of(1, R"({"type":"gossip","kind":"key","want":[]})"),
                   "replication message decode failed: unknown variant `gossip`, expected one of `summary`, `diff`, "
                   "`fetch`, `deliver` at line 1 column 16"},
        DecodeCase{"unknown kind", frame_of(1, R"({"type":"fetch","kind":"keys","want":[]})"),
                   "replication message decode failed: unknown variant `keys`, expected one of `key`, `attestation`, "
                   "`revocation`, `identity_occurrence`, `family`, `community`, `identity_occurrence_revocation`, "
                   "`family_membership_revocation`, `community_membership_revocation`, `location_proof`, "
                   "`organization`, `org_membership`, `partner_record`"},
        DecodeCase{"missing want", frame_of(1, R"({"type":"fetch","kind":"key"})"),
                   "replication message decode failed: missing field `want`"},
        DecodeCase{"hash of 31", frame_of(1, R"({"type":"fetch","kind":"key","want":[)" + hashes(31) + "]}"),
                   "replication message decode failed: invalid length 31, expected an array of length 32"},
        DecodeCase{
            "negative seq",
            frame_of(1, R"({"type":"summary","kind":"key","refs":[{"envelope_hash":)" + hashes(32) + R"(,"seq":-1}]})"),
            "replication message decode failed: invalid value: integer `-1`, expected u64"},
        DecodeCase{"v1 frame of a v2 kind", frame_of(1, R"({"type":"fetch","kind":"organization","want":[]})"),
                   "replication message decode failed: kind organization travels in wire-protocol version 2, not 1"},
        DecodeCase{"v2 frame of a v1 kind", frame_of(2, R"({"type":"fetch","kind":"key","want":[]})"),
                   "replication message decode failed: kind key travels in wire-protocol version 1, not 2"}));

}  // namespace replication_test
