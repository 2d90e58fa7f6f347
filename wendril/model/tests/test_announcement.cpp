// Federation announcements: the reader, the accord-signing bytes and the
// accord-carrier gate.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "common/encoding.hpp"
#include "crypto/sha.hpp"
#include "envelope_fixture.hpp"
#include "signer_fixture.hpp"
#include "wendril/model/announcement.hpp"
#include "wendril/model/field_ops.hpp"

namespace announcement_test {

using namespace wendril::model;
using envelope_fixture::Members;
using envelope_fixture::object_of;
using envelope_fixture::plus;
using envelope_fixture::replaced;
using envelope_fixture::without;

// This is the base that both the reader tests and the gate tests start from, as pairs of member
// name and raw JSON text. It leaves out supersedes and accord_signatures, two of the ten members
// the reader knows, so they come out absent and empty. The digest and the size of 215 in the
// signing test are pinned to these values, so changing a signed one here breaks that test.
Members announcement_members() {
  return {{"priority", R"("accord_carrier")"},
          {"kind", R"({"custom":"x\n\"q"})"},
          {"title", R"("T")"},
          {"body", R"("B é")"},
          {"authority_class", R"("root_wa")"},
          {"accord_payload", R"({"payload_bytes":[1,2,255],"rationale":"r"})"},
          {"expires_at", R"("2026-03-01T02:00:00.123456+02:00")"},
          {"evidence_refs", R"(["e1","e2"])"}};
}

FederationAnnouncement read_ok(const std::string& text) {
  // A refused text is recorded as a failure, and the caller then gets a default announcement.
  // ASSERT_TRUE would not compile here, since it needs a function returning void, so callers go on
  // with empty members after a failure and may report further mismatches.
  auto a = read_federation_announcement(text);
  EXPECT_TRUE(a) << text << "\n" << (a ? "" : a.error().to_string());
  return a ? *a : FederationAnnouncement{};
}

TEST(Announcement, ReadsEveryMember) {
  const FederationAnnouncement a = read_ok(object_of(announcement_members()));
  EXPECT_EQ(a.priority, FederationPriority::accord_carrier);
  // The raw literal holds JSON escapes as backslash pairs, and the reader has to decode them. The
  // expected text is therefore four characters: x, a newline, a quote and q.
  EXPECT_EQ(a.kind, (AnnouncementKind{AnnouncementKind::Name::custom, "x\n\"q"}));
  EXPECT_EQ(a.body, "B é");
  EXPECT_EQ(a.authority_class, AuthorityClass::root_wa);
  // The next two lines dereference the payload, so the test has to stop here if it is absent.
  ASSERT_TRUE(a.accord_payload);
  EXPECT_EQ(a.accord_payload->payload_bytes, (std::vector<std::uint8_t>{1, 2, 255}));
  EXPECT_EQ(a.accord_payload->rationale, "r");
  EXPECT_FALSE(a.supersedes);
  // The offset is applied when reading: 02:00 at +02:00 is midnight UTC on 1 March 2026, which is
  // 1772323200. The six fraction digits become 123456000 nanoseconds.
  EXPECT_EQ(a.expires_at, (common::UtcTime{1772323200, 123456000}));
  EXPECT_EQ(a.evidence_refs, (std::vector<std::string>{"e1", "e2"}));
  EXPECT_TRUE(a.accord_signatures.empty());
  // The gate is needed although the announcement has no signatures yet, because the question turns
  // on the priority and not on what was sent along.
  EXPECT_TRUE(needs_accord_gate(a));
}

// Computed outside this code with a one-off Python 3 script: the tag, then
// struct.pack(">Q", len) before each field, b"\x01"/b"\x00" for the optional
// payload and supersedes, struct.pack(">q", 1772323200123) for expires_at,
// the kind as json.dumps({"custom": "x\n\"q"}, separators=(",", ":"),
// ensure_ascii=False); hashed with hashlib.sha256 (215 bytes).
TEST(Announcement, AccordSigningBytesMatchTheIndependentLayout) {
  FederationAnnouncement a = read_ok(object_of(announcement_members()));
  const auto bytes = accord_signing_bytes(a);
  // Size and digest are checked separately, so a field that is lost or added shows as a length
  // before the digest says merely that something differs. The time is signed in milliseconds,
  // 1772323200123, so the 456 microseconds that were read do not enter the bytes.
  EXPECT_EQ(bytes.size(), 215u);
  EXPECT_EQ(common::hex_encode(crypto::sha256(bytes)),
            "5554c7f6e7c87656fc6d9d53bd63211315145571dde977eba0ec32ef1789fe30");
  // Signatures are not covered; an empty supersedes is not an absent one.
  a.accord_signatures.push_back({"k", "sig"});
  // Holders sign before their signatures are attached, so attaching one must leave the bytes as
  // they were. Otherwise the first signature would stop verifying once a second was added.
  EXPECT_EQ(accord_signing_bytes(a), bytes);
  a.supersedes = "";
  // The presence byte changes from 0 to 1 without changing the size, and then an eight-byte length
  // of zero follows, hence exactly eight bytes more.
  EXPECT_EQ(accord_signing_bytes(a).size(), bytes.size() + 8);
  a.supersedes.reset();
  // The supersedes set above is cleared first, so the rationale is the one signed member that
  // differs from the start.
  a.accord_payload->rationale.reset();
  const auto no_rationale = accord_signing_bytes(a);
  // Building the string from the iterators keeps the zero bytes of the length prefixes, where a C
  // string would end at the first one. The search then shows that a missing rationale is left out
  // of the payload's JSON and not written as null.
  const std::string text(no_rationale.begin(), no_rationale.end());
  EXPECT_NE(text.find(R"({"payload_bytes":[1,2,255]})"), std::string::npos);
}

struct ReadCase {
  const char* name;
  std::string input;
  std::string error;  // empty: it reads
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type. Without it a failing case would be printed as raw bytes and not by its name.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class AnnouncementReadTable : public ::testing::TestWithParam<ReadCase> {};

TEST_P(AnnouncementReadTable, ReadsOrRefuses) {
  auto a = read_federation_announcement(GetParam().input);
  if (GetParam().error.empty()) {
    // The streamed part runs just when the check fails, so error() is not called on a result that
    // holds a value.
    EXPECT_TRUE(a) << a.error().to_string();
    return;
  }
  // Reading error() below needs a failed result, so a text that was wrongly accepted has to end
  // the test here.
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), GetParam().error);
}

std::vector<ReadCase> read_cases() {
  // Each case below changes this base in one place or a few, so a refusal can be traced to that
  // change. The message is compared in full, which makes the wording part of what the reader must
  // keep.
  const Members base = announcement_members();
  std::vector<ReadCase> cases;
  // These six members are required. The cases share the name "missing", which is harmless because
  // the suite has no name generator and GoogleTest numbers its tests; the expected message tells
  // them apart.
  for (const char* name : {"priority", "kind", "title", "body", "authority_class", "expires_at"})
    cases.push_back({"missing", object_of(without(base, name)), std::string("missing field `") + name + "`"});
  cases.push_back({"only the required", object_of(without(without(base, "accord_payload"), "evidence_refs")), ""});
  // A kind without content may be written as a bare string or as an object whose value is null.
  // The next case is the reverse: custom carries a text, so its bare name is refused.
  cases.push_back({"kind deprecation tagged", object_of(replaced(base, "kind", R"({"deprecation":null})")), ""});
  cases.push_back({"bare custom", object_of(replaced(base, "kind", R"("custom")")),
                   "invalid type: unit variant, expected newtype variant"});
  cases.push_back({"unknown kind", object_of(replaced(base, "kind", R"("rumour")")),
                   "unknown variant `rumour`, expected one of `deprecation`, `policy_update`, `mission_update`, "
                   "`threat_advisory`, `key_rotation`, `pilot_phase_change`, `accord_carrier`, `custom`"});
  cases.push_back({"unknown priority", object_of(replaced(base, "priority", R"("high")")),
                   "unknown variant `high`, expected one of `informational`, `advisory`, `urgent`, `accord_carrier`"});
  // A repeated member is refused even though both values would read, so neither the first nor the
  // last silently wins.
  cases.push_back({"duplicate title", object_of(plus(base, "title", R"("again")")), "duplicate field `title`"});
  // The unknown member holds a nested object and array, so skipping has to pass over a whole value
  // and not just one token.
  cases.push_back({"unknown member skipped", object_of(plus(base, "note", R"({"a": [1, 2]})")), ""});
  cases.push_back({"payload as base64", object_of(replaced(base, "accord_payload", R"({"payload_bytes":"AQI="})")),
                   R"(invalid type: string "AQI=", expected a sequence)"});
  // 256 is the first value that does not fit a byte. The upper edge, 255, is in the base payload
  // and reads.
  cases.push_back({"payload byte 256", object_of(replaced(base, "accord_payload", R"({"payload_bytes":[256]})")),
                   "invalid value: integer `256`, expected u8"});
  // An empty byte list counts as a payload, and the rationale may be missing too.
  cases.push_back({"empty payload", object_of(replaced(base, "accord_payload", R"({"payload_bytes":[]})")), ""});
  cases.push_back({"signature without key_id",
                   object_of(plus(base, "accord_signatures", R"([{"signature_ed25519_base64":"x"}])")),
                   "missing field `key_id`"});
  cases.push_back({"a second value", object_of(base) + " {}", "trailing characters"});
  // An announcement may also be an array with its members by position. Seven elements stop just
  // before expires_at, which is required, so the length is reported. The next case adds that
  // eighth element and reads, because the two members after it may be left out.
  cases.push_back({"array of seven", R"(["accord_carrier","deprecation","T","B","root_wa",null,null])",
                   "invalid length 7, expected struct FederationAnnouncement with 10 elements"});
  cases.push_back(
      {"array of eight", R"(["accord_carrier","deprecation","T","B","root_wa",null,null,"2026-01-01T00:00:00Z"])", ""});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Members, AnnouncementReadTable, ::testing::ValuesIn(read_cases()));

// ---- the gate -------------------------------------------------------------

struct Holders {
  // The signers differ in id and number, so a signature by one does not verify under the key of
  // another. The last argument leaves out the PQC half, which an accord signature has no place
  // for.
  std::shared_ptr<const KeyPairSigner> h1 = signer_fixture::make_signer("holder-1", 1, false);
  std::shared_ptr<const KeyPairSigner> h2 = signer_fixture::make_signer("holder-2", 2, false);
  std::shared_ptr<const KeyPairSigner> outsider = signer_fixture::make_signer("outsider", 3, false);

  // The outsider is left out on purpose. The gate knows a holder by this pairing of key id and
  // public key, so the outsider's signatures have no entry to be checked against.
  std::vector<AccordHolder> list() const {
    return {{"holder-1", h1->ed25519_public_key()}, {"holder-2", h2->ed25519_public_key()}};
  }
  // With a third argument the signature claims that key id while the key of s still does the
  // signing, which is how a borrowed id is made. The signing result is dereferenced unchecked, so
  // the signer passed in must be able to sign.
  static AccordSignature sign(const KeyPairSigner& s, const FederationAnnouncement& a, const char* as = nullptr) {
    return {as ? as : s.key_id(), common::base64_encode(*s.sign_ed25519(accord_signing_bytes(a)))};
  }
};

struct GateCase {
  // A function is stored and not a list, because the signatures depend on signers and an
  // announcement that exist once the test body runs.
  const char* name;
  // Signatures for the announcement, from the holders.
  std::function<std::vector<AccordSignature>(const Holders&, const FederationAnnouncement&)> signatures;
  // No value means that the gate lets the announcement through.
  std::optional<RefusalReason> expected;
};
void PrintTo(const GateCase& c, std::ostream* os) { *os << c.name; }

class AccordGate : public ::testing::TestWithParam<GateCase> {};

TEST_P(AccordGate, CountsDistinctHoldersWithValidSignatures) {
  const Holders h;
  FederationAnnouncement a = read_ok(object_of(announcement_members()));
  // The signatures are made from the announcement while its own list is still empty, then put into
  // it. This works because the signing bytes leave that list out.
  a.accord_signatures = GetParam().signatures(h, a);
  EXPECT_EQ(accord_gate(a, h.list()), GetParam().expected);
}

using K = RefusalReason::Kind;
// This kind has no counts, and its zeros show neither in the JSON text nor in the debug form. It
// is expected when signatures are present but not one is valid; an empty list gives
// insufficient(0) instead.
const RefusalReason kInvalid{K::invalid_accord_signature, 0, 0};
// Two distinct holders are required, and found is the number of distinct holders with a valid
// signature, not the number of signatures sent.
RefusalReason insufficient(std::uint32_t found) { return {K::insufficient_accord_signatures, found, 2}; }

AccordSignature garbled(AccordSignature s, std::string text) {
  // The key id stays, so the signature still names its holder and fails on its text alone. The
  // argument is a copy, which lets a case garble one signature several times.
  s.signature_ed25519_base64 = std::move(text);
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Signatures, AccordGate,
    ::testing::Values(
        GateCase{"two holders",
                 [](const Holders& h, const auto& a) {
                   return std::vector{Holders::sign(*h.h1, a), Holders::sign(*h.h2, a)};
                 },
                 std::nullopt},
        GateCase{"three, two by one holder",
                 [](const Holders& h, const auto& a) {
                   // Three signatures come from two holders. The repeated one neither raises the
                   // count nor causes a refusal, so the count is exactly the two required.
                   return std::vector{Holders::sign(*h.h1, a), Holders::sign(*h.h1, a), Holders::sign(*h.h2, a)};
                 },
                 std::nullopt},
        GateCase{"one holder twice",
                 [](const Holders& h, const auto& a) {
                   return std::vector{Holders::sign(*h.h1, a), Holders::sign(*h.h1, a)};
                 },
                 insufficient(1)},
        GateCase{"none", [](const Holders&, const auto&) { return std::vector<AccordSignature>{}; }, insufficient(0)},
        GateCase{"only outsiders",
                 [](const Holders& h, const auto& a) { return std::vector{Holders::sign(*h.outsider, a)}; }, kInvalid},
        GateCase{"an outsider signing under a holder's id",
                 [](const Holders& h, const auto& a) {
                   // The claimed id is looked up and the signature checked against that holder's
                   // listed key, so the outsider adds nothing. With holder-2 valid the answer is a
                   // count of 1 and not the invalid kind.
                   return std::vector{Holders::sign(*h.outsider, a, "holder-1"), Holders::sign(*h.h2, a)};
                 },
                 insufficient(1)},
        GateCase{"one valid, one invalid",
                 [](const Holders& h, const auto& a) {
                   // The replacement text is valid base64 but decodes to three bytes. A bad
                   // signature is passed over and does not void the good one beside it.
                   return std::vector{Holders::sign(*h.h1, a), garbled(Holders::sign(*h.h2, a), "AAAA")};
                 },
                 insufficient(1)},
        GateCase{"unpadded, short and long signatures do not count",
                 [](const Holders& h, const auto& a) {
                   AccordSignature s = Holders::sign(*h.h2, a);
                   std::string unpadded = s.signature_ed25519_base64;
                   // An Ed25519 signature has 64 bytes, so its base64 is 88 characters ending in
                   // two padding signs. Erasing from the first one to the end leaves 86.
                   unpadded.erase(unpadded.find('='));
                   auto raw = *common::base64_decode(s.signature_ed25519_base64);
                   auto shorter = raw, longer = raw;
                   // One byte fewer and one byte more give 63 and 65 bytes that are still
                   // well-formed base64, so it is the decoded length that must rule them out.
                   shorter.pop_back();
                   longer.push_back(0);
                   return std::vector{Holders::sign(*h.h1, a), garbled(s, unpadded),
                                      garbled(s, common::base64_encode(shorter)),
                                      garbled(s, common::base64_encode(longer)), garbled(s, "not base64!")};
                 },
                 insufficient(1)},
        GateCase{"a signature over other bytes",
                 [](const Holders& h, FederationAnnouncement a) {
                   // The first holder has to sign before the title changes. The announcement is
                   // this lambda's own copy, so the gate still sees the old title, and the second
                   // signature covers bytes that no longer match.
                   auto first = Holders::sign(*h.h1, a);
                   a.title = "changed";
                   return std::vector{first, Holders::sign(*h.h2, a)};
                 },
                 insufficient(1)}));

TEST(AccordGate, NoHoldersRefuseEvenValidSignatures) {
  const Holders h;
  FederationAnnouncement a = read_ok(object_of(announcement_members()));
  a.accord_signatures = {Holders::sign(*h.h1, a), Holders::sign(*h.h2, a)};
  const RefusalReason none{K::no_accord_holders_configured, 0, 0};
  // Having no holders gets its own reason, so a missing configuration is not reported as a
  // signature that failed.
  EXPECT_EQ(accord_gate(a, std::vector<AccordHolder>{}), none);
  // A later entry of the same key id replaces an earlier one.
  std::vector<AccordHolder> replaced_key = h.list();
  // holder-2 is now listed twice, the second time with the outsider's key. Its genuine signature
  // is checked against that later key and fails, so the count falls from 2 to 1.
  replaced_key.push_back({"holder-2", h.outsider->ed25519_public_key()});
  EXPECT_EQ(accord_gate(a, replaced_key), insufficient(1));
}

TEST(AccordGate, OnlyThePriorityBringsTheGateIn) {
  FederationAnnouncement a = read_ok(object_of(replaced(announcement_members(), "priority", R"("urgent")")));
  // The kind and the priority both have a value named accord_carrier. Here the kind has it while
  // the priority is urgent, and the gate stays out.
  a.kind = AnnouncementKind{AnnouncementKind::Name::accord_carrier, {}};
  EXPECT_FALSE(needs_accord_gate(a));
}

TEST(RefusalReason, DeclaredTextValueAndDebugForms) {
  // The same reason has two JSON spellings, and they must not be swapped. The declared text puts
  // kind first, while the value form below is sorted by name, so found comes before kind.
  EXPECT_EQ(refusal_reason_declared_text(insufficient(1)),
            R"({"kind":"insufficient_accord_signatures","found":1,"required":2})");
  EXPECT_EQ(common::json::to_string(refusal_reason_to_value(insufficient(1))),
            R"({"found":1,"kind":"insufficient_accord_signatures","required":2})");
  EXPECT_EQ(refusal_reason_declared_text(kInvalid), R"({"kind":"invalid_accord_signature"})");
  EXPECT_EQ(refusal_reason_debug(insufficient(1)), "InsufficientAccordSignatures { found: 1, required: 2 }");
  EXPECT_EQ(refusal_reason_debug(kInvalid), "InvalidAccordSignature");
  EXPECT_EQ(refusal_reason_debug({K::no_accord_holders_configured, 0, 0}), "NoAccordHoldersConfigured");
  // Dispatch's refusal: kind first, then the others in name order, in the
  // bytes signed as in the body.
  const RefusalReason dispatch{K::dispatch_refused, 0, 0, "no handler \"yet\"", "no_consumer"};
  // The initializer gives the detail before the reason, after two counts that do not show for this
  // kind. The quotes inside the detail are escaped in the JSON and again in the debug form below.
  EXPECT_EQ(refusal_reason_declared_text(dispatch),
            R"({"kind":"dispatch_refused","detail":"no handler \"yet\"","reason":"no_consumer"})");
  EXPECT_EQ(common::json::to_string(refusal_reason_to_value(dispatch)),
            R"({"detail":"no handler \"yet\"","kind":"dispatch_refused","reason":"no_consumer"})");
  EXPECT_EQ(refusal_reason_debug(dispatch),
            R"(DispatchRefused { detail: "no handler \"yet\"", reason: "no_consumer" })");
}

}  // namespace announcement_test
