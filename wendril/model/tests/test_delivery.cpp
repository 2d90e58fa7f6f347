// Delivery attestations and refusals: the announcement's hash and id, the
// signing bytes, the signatures and the bodies.
#include <gtest/gtest.h>

#include <string>

#include "common/encoding.hpp"
#include "crypto/sha.hpp"
#include "signer_fixture.hpp"
#include "wendril/model/delivery.hpp"

namespace delivery_test {

using namespace wendril::model;
namespace json = common::json;

// Computed outside this code with a one-off Python 3 script (hashlib,
// base64, uuid, struct and the `cryptography` package): the announcement body
// text {"a":1}; its SHA-256; the UUID of its first 16 bytes with
// u[6] = u[6] & 0x0f | 0x40 and u[8] = u[8] & 0x3f | 0x80; the signing bytes
// as tag + struct.pack(">Q", len) + field ... + struct.pack(">q", 1767323045123);
// signed by Ed25519PrivateKey.from_private_bytes(bytes(range(32))).
constexpr const char* kBody = R"({"a":1})";
// This and the constants below belong to kBody, kAt and the "node-a" signer made with number 0.
// Changing one of those inputs means computing the expected values afresh outside this code, not
// copying what a failing test prints.
constexpr const char* kAnnouncementId = "015abd7f-5cc5-4a2d-994b-7590f04ad808";
constexpr const char* kHashBase64 = "AVq9f1zFei3ZS3WQ8ErYCEJzkF7jPsXOvq5iJ2qX+GI=";
constexpr const char* kAttestationBytesSha256 = "d0d53c5329bae3a59eec617de8f2c93099ff049a946a54150d2b2b740c2234e4";
constexpr const char* kAttestationSignature =
    "7TzcDlFRJ8Axpnb90/00K/glWbmuIVw84rzFe7JYsA5Oj4mBLZtOcOce+Y22k82RRTapNIqFHdKJ4mX7hvypCw==";
// Over http_over_tls, with the reason {"kind":"insufficient_accord_signatures","found":1,"required":2}.
constexpr const char* kRefusalBytesSha256 = "e5d2fd459670ac01cf7119a0aa816344ebb1b75cdb70419d78458f0ce2b45138";
constexpr const char* kRefusalSignature =
    "GKqnH21nPW4ooBFnfFFPi35Xx5nxPckus5cs3f3H/N08qIKS8tcJ3RcQdj33Pfgzv6198xqHAQMll8KOq1B1BA==";

// 2026-01-02T03:04:05.123999Z: the sub-millisecond digits are not signed.
const common::UtcTime kAt{1767323045, 123'999'000};

// The signing bytes are compared by digest, apart from the signature. If the digest differs, the
// layout has changed; if just the signature differs, the key or the signing has.
std::string sha256_hex(const std::vector<std::uint8_t>& bytes) { return common::hex_encode(crypto::sha256(bytes)); }

TEST(DeliveryAttestation, MatchesTheIndependentSigningBytesAndSignature) {
  auto signer = signer_fixture::make_signer("node-a", 0, false);
  // The caller hands over the announcement's body text, the medium and the time. The hash, the id,
  // the peer's key id and the signature are derived from those and the signer.
  auto a = attest_delivery(*signer, kBody, TransportMedium::telvane, kAt);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->announcement_id, kAnnouncementId);
  EXPECT_EQ(a->announcement_canonical_hash_base64, kHashBase64);
  EXPECT_EQ(a->peer_key_id, "node-a");
  EXPECT_EQ(sha256_hex(*canonical_bytes(*a)), kAttestationBytesSha256);
  EXPECT_EQ(a->signature_classical_base64, kAttestationSignature);
  EXPECT_FALSE(a->signature_pqc_base64);
  // Same millisecond, same bytes.
  DeliveryAttestation later = *a;
  // Both times fall in millisecond 123, one almost at its end and one at its start. The bytes are
  // equal because the rest is cut off; rounding would have turned 123.999 into 124.
  later.received_at.nanos = 123'000'001;
  EXPECT_EQ(*canonical_bytes(later), *canonical_bytes(*a));
}

TEST(DeliveryAttestation, BodyMembersInNameOrderAndReadBack) {
  auto signer = signer_fixture::make_signer("node-a", 0, false);
  auto a = attest_delivery(*signer, kBody, TransportMedium::http_over_tls, kAt);
  ASSERT_TRUE(a);
  const std::string body = json::to_string(to_value(*a));
  // Searching backwards from position 0 can match just at the start, so this asks whether the body
  // begins with that member.
  EXPECT_EQ(body.rfind(R"({"announcement_canonical_hash_base64":")", 0), 0u) << body;
  // The written time keeps its microseconds although the signature covers milliseconds only, so
  // two bodies can differ here and share the same signed bytes.
  EXPECT_NE(body.find(R"("received_at":"2026-01-02T03:04:05.123999Z","signature_classical_base64":")"),
            std::string::npos);
  EXPECT_NE(body.find(R"(","transport_id":"http_over_tls"})"), std::string::npos);
  // A signer without PQC leaves the member out altogether instead of writing null.
  EXPECT_EQ(body.find("signature_pqc_base64"), std::string::npos);
  auto back = read_delivery_attestation(body);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *a);
}

TEST(DeliveryAttestation, APqcSignerAddsTheSecondHalf) {
  auto signer = signer_fixture::make_signer("node-a", 0, true);
  auto a = attest_delivery(*signer, kBody, TransportMedium::telvane, kAt);
  ASSERT_TRUE(a);
  // The classical signature is the same as that of the signer without PQC, so adding the second
  // half does not change what the first one covers.
  EXPECT_EQ(a->signature_classical_base64, kAttestationSignature);
  ASSERT_TRUE(a->signature_pqc_base64);
  // An ML-DSA-65 signature has 3309 bytes, and 3309 / 3 * 4 is 4412 base64 characters with no
  // padding.
  EXPECT_EQ(a->signature_pqc_base64->size(), 4412u);
  EXPECT_NE(json::to_string(to_value(*a)).find(R"("signature_pqc_base64":")"), std::string::npos);
}

TEST(DeliveryAttestation, TheHashIsOverTheExactText) {
  auto signer = signer_fixture::make_signer("node-a", 0, false);
  auto a = attest_delivery(*signer, R"({"a":1})", TransportMedium::other, kAt);
  // This is the same JSON value with added spaces. Parsing and writing a body again before hashing
  // would make the two equal, so the received text has to be passed on untouched.
  auto b = attest_delivery(*signer, R"({ "a" : 1 })", TransportMedium::other, kAt);
  EXPECT_NE(a->announcement_id, b->announcement_id);
  EXPECT_NE(a->announcement_canonical_hash_base64, b->announcement_canonical_hash_base64);
  for (const auto& id : {a->announcement_id, b->announcement_id}) {
    // In the 8-4-4-4-12 form, character 14 is the high digit of byte 6 and character 19 that of
    // byte 8. The masks set the first to 4 and leave two free bits in the second, hence 8, 9, a or
    // b. These hold for both texts, whatever their hashes.
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
  }
}

TEST(DeliveryAttestation, ReadingFollowsTheRecordRules) {
  auto signer = signer_fixture::make_signer("node-a", 0, false);
  // One value is altered step by step from here on, and each change stays in place for the checks
  // after it, so the order of the steps matters.
  json::Value v = to_value(*attest_delivery(*signer, kBody, TransportMedium::telvane, kAt));
  EXPECT_TRUE(read_delivery_attestation(json::to_string(v)));
  // An explicit null reads like an absent second signature, although the writer leaves the member
  // out.
  v.as_object().insert_or_assign("signature_pqc_base64", nullptr);
  EXPECT_TRUE(read_delivery_attestation(json::to_string(v)));
  v.as_object().insert_or_assign("transport_id", "https");
  EXPECT_EQ(read_delivery_attestation(json::to_string(v)).error().message(),
            "unknown variant `https`, expected one of `telvane`, `tcp_tls`, `http_over_tls`, `other`");
  // The tagged form with null is accepted as well. It also replaces the bad medium from the step
  // before, so that the next refusal can come from the missing time alone.
  v.as_object().insert_or_assign("transport_id", json::Object{{"telvane", nullptr}});
  EXPECT_TRUE(read_delivery_attestation(json::to_string(v)));
  v.as_object().erase("received_at");
  EXPECT_EQ(read_delivery_attestation(json::to_string(v)).error().message(), "missing field `received_at`");
  // Six of eight elements cannot be enough, since just one member, the PQC signature, may be
  // absent.
  EXPECT_EQ(read_delivery_attestation(R"(["id","h","k","p","2026-01-01T00:00:00Z","other"])").error().message(),
            "invalid length 6, expected struct DeliveryAttestation with 8 elements");
}

TEST(DeliveryAttestation, AHashTextThatIsNotThirtyTwoBytesCannotBeSigned) {
  DeliveryAttestation a;
  // This is kHashBase64 without its final padding sign. The decoder insists on padding, so the
  // text counts as not being base64 at all.
  a.announcement_canonical_hash_base64 = "AVq9f1zFei3ZS3WQ8ErYCEJzkF7jPsXOvq5iJ2qX+GI";
  auto not_base64 = canonical_bytes(a);
  ASSERT_FALSE(not_base64);
  EXPECT_TRUE(not_base64.error().is<delivery_bytes_error::HashNotBase64>());
  // The beginning of the message is compared and the rest, which is the decoder's own wording, is
  // left open.
  EXPECT_EQ(not_base64.error().message().rfind("announcement_canonical_hash_base64 base64: ", 0), 0u);
  a.announcement_canonical_hash_base64 = "AAAA";
  // Four characters without padding decode to three bytes. That is good base64 of the wrong
  // length, so it gets a different error, which carries the length found.
  EXPECT_EQ(canonical_bytes(a).error(), delivery_bytes_error::HashLength{3});
  EXPECT_EQ(canonical_bytes(a).error().message(),
            "announcement_canonical_hash_base64 must decode to 32 bytes (got 3)");
}

TEST(MediumOfTransport, MapsTheTransportIds) {
  EXPECT_EQ(medium_of_transport("telvane"), TransportMedium::telvane);
  EXPECT_EQ(medium_of_transport("http"), TransportMedium::http_over_tls);
  // The argument is a transport's id and not a medium's name. The record reader knows a medium
  // called tcp_tls, yet as an id it maps to other, and so does the empty string. No id tried here
  // is refused.
  EXPECT_EQ(medium_of_transport("tcp_tls"), TransportMedium::other);
  EXPECT_EQ(medium_of_transport(""), TransportMedium::other);
}

TEST(DeliveryRefusal, MatchesTheIndependentSigningBytesAndSignature) {
  auto signer = signer_fixture::make_signer("node-a", 0, false);
  // One signature was found where two are required. These numbers are part of the signed bytes, so
  // they must agree with the reason from which the constants were computed.
  const RefusalReason reason{RefusalReason::Kind::insufficient_accord_signatures, 1, 2};
  auto r = attest_refusal(*signer, kBody, TransportMedium::http_over_tls, reason, kAt);
  ASSERT_TRUE(r) << r.error();
  // The bytes signed are checked first, because they hold the reason in its declared order and
  // cannot be rebuilt by copying the reason out of the body checked below.
  EXPECT_EQ(sha256_hex(*canonical_bytes(*r)), kRefusalBytesSha256);
  EXPECT_EQ(r->signature_classical_base64, kRefusalSignature);
  // The body shows the reason's members in name order; the bytes signed it kind first.
  const std::string body = json::to_string(to_value(*r));
  EXPECT_NE(body.find(R"("refusal_reason":{"found":1,"kind":"insufficient_accord_signatures","required":2},)"
                      R"("refused_at":"2026-01-02T03:04:05.123999Z")"),
            std::string::npos)
      << body;
  EXPECT_EQ(json::parse(body)->as_object().size(), 8u);  // no PQC member
}

// A refusal of dispatch's, as a mesh receiver answers a text: made from the
// body's hash, read back whole by its sender; a reason of another kind or
// one that lacks a member does not read.
TEST(DeliveryRefusal, OfDispatchReadsBackWhole) {
  auto signer = signer_fixture::make_signer("node-a", 0, false);
  const RefusalReason reason{RefusalReason::Kind::dispatch_refused, 0, 0, "an inline-text subscriber is full",
                             "consumer_full"};
  // This overload takes the digest of the body, for a caller that no longer has the text or has
  // hashed it already.
  auto r = attest_refusal(*signer, crypto::sha256(kBody), TransportMedium::telvane, reason, kAt);
  ASSERT_TRUE(r) << r.error();
  const auto from_text = attest_refusal(*signer, kBody, TransportMedium::telvane, reason, kAt);
  // Whole records can be compared, signature included, because Ed25519 gives the same signature
  // for the same key and bytes.
  EXPECT_EQ(*r, *from_text);
  auto back = read_delivery_refusal_attestation(json::to_string(to_value(*r)));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, *r);
  // In turn these lack the detail, name an unknown kind, lack the required count, and give the
  // kind as a bare string without its members.
  for (const char* other : {R"({"kind":"dispatch_refused","reason":"no_consumer"})", R"({"kind":"who_knows"})",
                            R"({"kind":"insufficient_accord_signatures","found":1})", R"("dispatch_refused")"}) {
    // A fresh body is made for each reason, and the reason is the one member replaced, so the
    // other members cannot be the cause of a refusal.
    auto body = to_value(*r);
    body.as_object().insert_or_assign("refusal_reason", *json::parse(other));
    EXPECT_FALSE(read_delivery_refusal_attestation(json::to_string(body))) << other;
  }
}

// Fails the half it is told to.
class FailingSigner final : public EnvelopeSigner {
 public:
  // The flag picks the half that fails. Without PQC the classical signing fails; with it the
  // classical half succeeds and the PQC half fails.
  explicit FailingSigner(bool pqc) : pqc_(pqc) {}
  const std::string& key_id() const override { return id_; }
  Ed25519PublicKeyBytes ed25519_public_key() const override { return {}; }
  tl::expected<Ed25519SignatureBytes, SignError> sign_ed25519(std::span<const std::uint8_t>) const override {
    if (!pqc_) return tl::unexpected(SignError(sign_error::KeyHolder{"no key"}));
    // The zeroed signature is good enough here, as signing just has to get past the classical half
    // to reach the second one.
    return Ed25519SignatureBytes{};
  }
  // This must be true for the PQC failure to be seen, since a signer without PQC is not asked for
  // that half.
  bool has_pqc() const override { return pqc_; }
  tl::expected<std::vector<std::uint8_t>, SignError> sign_mldsa65(std::span<const std::uint8_t>) const override {
    return tl::unexpected(SignError(sign_error::KeyHolder{"no pqc key"}));
  }

 private:
  std::string id_ = "n";
  bool pqc_;
};

TEST(DeliveryRecords, SignerFailuresNameTheRecordAndTheHalf) {
  // The message is put together from the record, the half that failed and the signer's own text,
  // so a log line shows which of the four signings went wrong.
  EXPECT_EQ(attest_delivery(FailingSigner(false), kBody, TransportMedium::other, kAt).error().message(),
            "attestation classical sign: no key");
  EXPECT_EQ(attest_delivery(FailingSigner(true), kBody, TransportMedium::other, kAt).error().message(),
            "attestation pqc sign: no pqc key");
  const RefusalReason reason{RefusalReason::Kind::invalid_accord_signature, 0, 0};
  auto classical = attest_refusal(FailingSigner(false), kBody, TransportMedium::other, reason, kAt);
  ASSERT_FALSE(classical);
  EXPECT_EQ(classical.error().message(), "refusal classical sign: no key");
  // The error is also open to code and not just as text: it holds the record and, nested in it,
  // the half that failed.
  const auto& failed = classical.error().as<attest_error::Sign>();
  EXPECT_EQ(failed.record, AttestedRecord::refusal);
  EXPECT_TRUE(failed.error.is<hybrid_sign_error::Classical>());
  EXPECT_EQ(attest_refusal(FailingSigner(true), kBody, TransportMedium::other, reason, kAt).error().message(),
            "refusal pqc sign: no pqc key");
}

}  // namespace delivery_test
