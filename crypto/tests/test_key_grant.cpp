// Key grants v1 and v2: key schedules and a grant made by an independent
// model, round trips, and every way a grant must refuse to open.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "crypto/key_grant.hpp"
#include "kex_test_support.hpp"
#include "test_vectors_support.hpp"

namespace crypto::key_grant {
namespace key_grant_test {

using crypto::testing::filled;
using crypto::testing::hex;
using crypto::testing::kTagMismatch;
using crypto::testing::load_vectors;
using crypto::testing::to_array;
using crypto::testing::to_hex;

// The byte values run 0 to 31, so a DEK that came back shifted, reversed or cut short would show
// in the hex comparison. The fixed ciphertext in OpensAGrantMadeElsewhere seals exactly these
// bytes, so changing the pattern breaks that test.
std::array<std::uint8_t, kDekSize> sample_dek() {
    std::array<std::uint8_t, kDekSize> dek{};
    for (std::size_t i = 0; i < dek.size(); ++i) dek[i] = static_cast<std::uint8_t>(i);
    return dek;
}

using Recipient = crypto::testing::KexRecipient;

// A version-1 grant to Bob of RFC 7748 section 6.1, with Alice's key as the
// ephemeral one, nonce 100..111 and DEK 0..31, sealed by the independent
// model; also the same grant over a 16-byte value.
TEST(KeyGrantSchedule, OpensAGrantMadeElsewhere) {
    const auto doc = load_vectors("x25519/rfc7748.json")["section6.1_dh"];
    const auto bob_private = to_array<32>(hex(doc["bobPrivate"]));
    // The members are set in the order ciphertext, ephemeral public key, nonce. The 48 ciphertext
    // bytes are the 32 encrypted DEK bytes followed by the 16-byte GCM tag.
    KeyGrantWrap wrap{
        hex("5c0f7dac1b0bd0045516e062bf07e6bf1b7043883e4c8f351a99fb09e299976e058eebb384ae3c9d2a79b17c0a63c25b"),
        to_array<32>(hex(doc["alicePublic"])), to_array<12>(hex("6465666768696a6b6c6d6e6f"))};

    // This checks unwrapping against fixed bytes. A round trip alone would still pass if wrapping
    // and unwrapping shared the same mistake in the key schedule.
    auto dek = unwrap_dek(bob_private, wrap);
    ASSERT_TRUE(dek) << dek.error().message();
    EXPECT_EQ(to_hex(dek->bytes()), to_hex(sample_dek()));

    // This holds 32 bytes: 16 of encrypted value and 16 of tag. The first 16 match the longer
    // ciphertext above because GCM encrypts with a keystream, and the key, the nonce and the first
    // 16 plaintext bytes are the same.
    wrap.ciphertext = hex("5c0f7dac1b0bd0045516e062bf07e6bf10c0c7111b978ab25ea1edc340a83476");
    auto short_dek = unwrap_dek(bob_private, wrap);
    ASSERT_FALSE(short_dek);
    // The tag is valid here, so opening succeeds and the refusal comes from the length check on
    // the opened value. That is why the kind is DekLength and not AeadTagMismatch.
    EXPECT_EQ(short_dek.error().kind(), KeyGrantError::Kind::DekLength);
    EXPECT_EQ(short_dek.error().message(), "key_grant unwrap: expected 32-byte DEK, got 16 bytes");
}

// Wrapping one DEK twice for one recipient must give a new ephemeral key, nonce and ciphertext.
// Nothing in the inputs differs, so the difference has to come from fresh randomness inside the
// wrap.
TEST(KeyGrant, V1RoundTripAndFreshness) {
    const Recipient r;
    auto first = wrap_dek_for_recipient(r.x25519.public_key, sample_dek());
    auto second = wrap_dek_for_recipient(r.x25519.public_key, sample_dek());
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->ciphertext.size(), kWrappedDekSize);
    EXPECT_NE(first->ephemeral_public_key, second->ephemeral_public_key);
    EXPECT_NE(first->nonce, second->nonce);
    EXPECT_NE(first->ciphertext, second->ciphertext);

    // Both grants are opened, which shows that the differing parts are still valid grants and not
    // just differing bytes.
    for (const auto* wrap : {&*first, &*second}) {
        auto dek = unwrap_dek(r.x25519.secret_key, *wrap);
        ASSERT_TRUE(dek) << dek.error().message();
        EXPECT_EQ(to_hex(dek->bytes()), to_hex(sample_dek()));
    }
}

// Each row alters one thing, either the grant or the key used to open it, and all rows must end in
// the same kind and text. A caller therefore learns that the grant did not open, but not which
// part was wrong.
TEST(KeyGrant, V1RefusesWrongKeyAndTampering) {
    const Recipient r;
    const Recipient other;
    auto wrap = wrap_dek_for_recipient(r.x25519.public_key, sample_dek());
    ASSERT_TRUE(wrap);

    // The recipient pointer refers to a key pair inside r or other, which both outlive the table.
    struct Case {
        const char* name;
        std::function<void(KeyGrantWrap&)> change;
        const X25519KeyPair* recipient;
    };
    // The 15-byte and empty rows are too short to hold a 16-byte tag at all. They must still
    // report a tag mismatch, so the short input has to be handled before a tag is split off.
    const std::vector<Case> cases{
        {"another recipient", [](KeyGrantWrap&) {}, &other.x25519},
        {"ciphertext byte", [](KeyGrantWrap& w) { w.ciphertext[3] ^= 1; }, &r.x25519},
        {"tag byte", [](KeyGrantWrap& w) { w.ciphertext.back() ^= 1; }, &r.x25519},
        {"nonce", [](KeyGrantWrap& w) { w.nonce[0] ^= 1; }, &r.x25519},
        {"ephemeral key", [](KeyGrantWrap& w) { w.ephemeral_public_key[5] ^= 1; }, &r.x25519},
        {"truncated below a tag", [](KeyGrantWrap& w) { w.ciphertext.resize(15); }, &r.x25519},
        {"empty ciphertext", [](KeyGrantWrap& w) { w.ciphertext.clear(); }, &r.x25519},
    };
    for (const auto& c : cases) {
        // Every case starts from a new copy of the good grant. Without it the changes would pile
        // up, and a later row could fail because of an earlier one.
        KeyGrantWrap changed = *wrap;
        c.change(changed);
        auto dek = unwrap_dek(c.recipient->secret_key, changed);
        // ASSERT ends the test here if a grant opens, because error() below may be read only from
        // a failed result.
        ASSERT_FALSE(dek) << c.name;
        EXPECT_EQ(dek.error().kind(), KeyGrantError::Kind::AeadTagMismatch) << c.name;
        EXPECT_EQ(dek.error().message(), kTagMismatch) << c.name;
    }
}

TEST(KeyGrant, V2RoundTripAndFreshness) {
    const Recipient r;
    auto first = wrap_dek_for_recipient_v2(r.x25519.public_key, r.mlkem.encapsulation_key, sample_dek());
    auto second = wrap_dek_for_recipient_v2(r.x25519.public_key, r.mlkem.encapsulation_key, sample_dek());
    // The message expression runs only when the assertion fails. At least one result then holds an
    // error, and the conditional picks the second's error just when the first succeeded.
    ASSERT_TRUE(first && second) << (first ? second.error() : first.error()).message();
    EXPECT_EQ(first->ml_kem_ciphertext.size(), kMlKem768CiphertextSize);
    EXPECT_EQ(first->ciphertext.size(), kWrappedDekSize);
    EXPECT_NE(first->ml_kem_ciphertext, second->ml_kem_ciphertext);
    EXPECT_NE(first->ephemeral_public_key, second->ephemeral_public_key);
    EXPECT_NE(first->nonce, second->nonce);

    // Unwrapping v2 takes the recipient's own encapsulation key as well as the two private keys.
    // The tampering test below shows that a wrong one stops the grant from opening.
    auto dek = unwrap_dek_v2(r.x25519.secret_key, r.mlkem.decapsulation_key, r.mlkem.encapsulation_key, *first);
    ASSERT_TRUE(dek) << dek.error().message();
    EXPECT_EQ(to_hex(dek->bytes()), to_hex(sample_dek()));
}

// The two labels keep the versions apart: a v2 grant's parts never open as
// v1 (and the v1 schedule differs from the exchange's classical one).
TEST(KeyGrant, VersionsAreDomainSeparated) {
    // Both derivations get the same three inputs, so a difference between the results can come
    // only from the schedules themselves.
    const auto ss_x = filled<32>(1);
    const auto ephemeral = filled<32>(3);
    const auto recipient = filled<32>(4);
    auto kek = derive_kek_v1(ss_x, ephemeral, recipient);
    auto session = hybrid_kex::derive_classical_session_key(ss_x, ephemeral, recipient);
    ASSERT_TRUE(kek && session);
    // Comparing inside EXPECT_FALSE means a failure prints the expression and not the key bytes.
    EXPECT_FALSE(*kek == *session);

    const Recipient r;
    auto v2 = wrap_dek_for_recipient_v2(r.x25519.public_key, r.mlkem.encapsulation_key, sample_dek());
    ASSERT_TRUE(v2);
    // The v2 ciphertext, ephemeral key and nonce have the sizes v1 expects, so no length check can
    // refuse this grant. Only the tag can, which is what the expected text pins.
    auto as_v1 = unwrap_dek(r.x25519.secret_key, KeyGrantWrap{v2->ciphertext, v2->ephemeral_public_key, v2->nonce});
    ASSERT_FALSE(as_v1);
    EXPECT_EQ(as_v1.error().message(), kTagMismatch);
}

TEST(KeyGrant, V2RefusesWrongKeysAndTampering) {
    const Recipient r;
    const Recipient other;
    auto wrap = wrap_dek_for_recipient_v2(r.x25519.public_key, r.mlkem.encapsulation_key, sample_dek());
    ASSERT_TRUE(wrap);
    // The ML-KEM private key is the 64-byte seed form, as the length message below shows. Both
    // keys are copied into vectors so that rows can pass shortened or empty ones.
    const auto seed = std::vector<std::uint8_t>(r.mlkem.decapsulation_key.begin(), r.mlkem.decapsulation_key.end());
    const auto own_pub = std::vector<std::uint8_t>(r.mlkem.encapsulation_key.begin(), r.mlkem.encapsulation_key.end());

    // Unlike the v1 table, this one carries its expected kind and text. Well-formed but wrong
    // input gives AeadTagMismatch, while input of a bad length or encoding gives Crypto with the
    // reason.
    struct Case {
        const char* name;
        std::function<void(KeyGrantWrapV2&)> change;
        const std::array<std::uint8_t, 32>* x25519_priv;
        std::vector<std::uint8_t> mlkem_priv;
        std::vector<std::uint8_t> mlkem_pub;
        KeyGrantError::Kind kind;
        std::string text;
    };
    const auto none = [](KeyGrantWrapV2&) {};
    // A wrong ML-KEM private key or an altered ML-KEM ciphertext of the right length does not fail
    // in decapsulation. ML-KEM returns an unrelated secret instead, so the error appears later, as
    // a tag mismatch.
    const std::vector<Case> cases{
        {"another X25519 key", none, &other.x25519.secret_key, seed, own_pub, KeyGrantError::Kind::AeadTagMismatch,
         kTagMismatch},
        {"another ML-KEM private key",
         none,
         &r.x25519.secret_key,
         {other.mlkem.decapsulation_key.begin(), other.mlkem.decapsulation_key.end()},
         own_pub,
         KeyGrantError::Kind::AeadTagMismatch,
         kTagMismatch},
        {"another ML-KEM public key",
         none,
         &r.x25519.secret_key,
         seed,
         {other.mlkem.encapsulation_key.begin(), other.mlkem.encapsulation_key.end()},
         KeyGrantError::Kind::AeadTagMismatch,
         kTagMismatch},
        {"ML-KEM ciphertext byte", [](KeyGrantWrapV2& w) { w.ml_kem_ciphertext[100] ^= 4; }, &r.x25519.secret_key, seed,
         own_pub, KeyGrantError::Kind::AeadTagMismatch, kTagMismatch},
        {"sealed byte", [](KeyGrantWrapV2& w) { w.ciphertext[0] ^= 4; }, &r.x25519.secret_key, seed, own_pub,
         KeyGrantError::Kind::AeadTagMismatch, kTagMismatch},
        {"nonce", [](KeyGrantWrapV2& w) { w.nonce[11] ^= 4; }, &r.x25519.secret_key, seed, own_pub,
         KeyGrantError::Kind::AeadTagMismatch, kTagMismatch},
        {"ephemeral key", [](KeyGrantWrapV2& w) { w.ephemeral_public_key[0] ^= 4; }, &r.x25519.secret_key, seed,
         own_pub, KeyGrantError::Kind::AeadTagMismatch, kTagMismatch},
        {"1087-byte ML-KEM ciphertext", [](KeyGrantWrapV2& w) { w.ml_kem_ciphertext.resize(1087); },
         &r.x25519.secret_key, seed, own_pub, KeyGrantError::Kind::Crypto,
         "key_grant crypto: Serialization error: ML-KEM-768 ciphertext wrong length (expected 1088, got 1087)"},
        {"63-byte ML-KEM private key", none, &r.x25519.secret_key,
         std::vector<std::uint8_t>(seed.begin() + 1, seed.end()), own_pub, KeyGrantError::Kind::Crypto,
         "key_grant crypto: Invalid private key: ML-KEM-768 privkey wrong length (expected 64, got 63)"},
        // Our own encapsulation key passes the same checks as a recipient's.
        {"1183-byte own ML-KEM public key", none, &r.x25519.secret_key, seed,
         std::vector<std::uint8_t>(own_pub.begin() + 1, own_pub.end()), KeyGrantError::Kind::Crypto,
         "key_grant crypto: Invalid public key: ML-KEM-768 pubkey wrong length (expected 1184, got 1183)"},
        {"empty own ML-KEM public key",
         none,
         &r.x25519.secret_key,
         seed,
         {},
         KeyGrantError::Kind::Crypto,
         "key_grant crypto: Invalid public key: ML-KEM-768 pubkey wrong length (expected 1184, got 0)"},
        {"own ML-KEM public key with coefficients over q", none, &r.x25519.secret_key, seed,
         std::vector<std::uint8_t>(1184, 0xff), KeyGrantError::Kind::Crypto,
         "key_grant crypto: Invalid public key: ML-KEM-768 pubkey invalid"},
    };
    for (const auto& c : cases) {
        KeyGrantWrapV2 changed = *wrap;
        c.change(changed);
        auto dek = unwrap_dek_v2(*c.x25519_priv, c.mlkem_priv, c.mlkem_pub, changed);
        ASSERT_FALSE(dek) << c.name;
        EXPECT_EQ(dek.error().kind(), c.kind) << c.name;
        EXPECT_EQ(dek.error().message(), c.text) << c.name;
    }
}

// Wrapping must refuse a bad recipient key with the same texts that unwrapping gives for the
// recipient's own key.
TEST(KeyGrant, V2WrapRefusesABadMlKemKey) {
    const Recipient r;
    auto short_key = wrap_dek_for_recipient_v2(
        r.x25519.public_key,
        std::vector<std::uint8_t>(r.mlkem.encapsulation_key.begin() + 1, r.mlkem.encapsulation_key.end()),
        sample_dek());
    ASSERT_FALSE(short_key);
    EXPECT_EQ(short_key.error().message(),
              "key_grant crypto: Invalid public key: ML-KEM-768 pubkey wrong length (expected 1184, got 1183)");

    // Coefficients at or above q fail the modulus check.
    auto not_a_key =
        wrap_dek_for_recipient_v2(r.x25519.public_key, std::vector<std::uint8_t>(1184, 0xff), sample_dek());
    // In an all-0xff key every packed 12-bit coefficient reads 4095, while q is 3329. The length
    // of 1184 is right, so the length check passes and the coefficient check gives the answer.
    ASSERT_FALSE(not_a_key);
    EXPECT_EQ(not_a_key.error().message(), "key_grant crypto: Invalid public key: ML-KEM-768 pubkey invalid");
}

}  // namespace key_grant_test
}  // namespace crypto::key_grant
