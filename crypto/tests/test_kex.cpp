// Hybrid and classical key exchange: key schedules against an independent
// HKDF model, agreement of both sides, suite checks and their texts, and the
// failures that must stay silent (a different key, no error).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "crypto/kex.hpp"
#include "crypto/key_grant.hpp"
#include "kex_test_support.hpp"
#include "test_vectors_support.hpp"

namespace crypto::hybrid_kex {
namespace kex_test {

using crypto::testing::filled;
using crypto::testing::hex;
using crypto::testing::load_vectors;
using crypto::testing::to_array;
using crypto::testing::to_hex;
using Recipient = crypto::testing::KexRecipient;

// The four schedules (exchange and grants, each hybrid and X25519-only).
// Expected values computed with Python's hmac/hashlib (RFC 5869 written out)
// over ss_x = 01*32, ss_k = 02*32, ephemeral = 03*32, responder = 04*32,
// ciphertext = 05*1088, ML-KEM public key = 06*1184.
TEST(KexSchedule, MatchesIndependentHkdf) {
    // Each input has its own fill byte, so a schedule that swaps two inputs or leaves one out
    // gives another key and fails the comparison.
    const auto ss_x = filled<32>(1);
    const auto ss_k = filled<32>(2);
    const auto ephemeral = filled<32>(3);
    const auto responder = filled<32>(4);
    // 1088 and 1184 bytes are the real ML-KEM-768 ciphertext and public key sizes, so the
    // schedules hash inputs of the same lengths as in an exchange.
    const std::vector<std::uint8_t> ciphertext(1088, 5);
    const std::vector<std::uint8_t> mlkem_pub(1184, 6);

    // The result is stored unopened: all four derivations run while the table is built, and a
    // failure is reported later under the name of its row.
    struct Case {
        const char* name;
        CryptoResult<SessionKey> key;
        const char* expected;
    };
    // The X25519-only rows take neither ss_k nor the ML-KEM values. Exchange and grant rows get
    // the same inputs, yet their expected keys differ, so using the schedule of one for the other
    // fails here.
    const std::vector<Case> cases{
        {"hybrid exchange", derive_hybrid_session_key(ss_x, ss_k, ephemeral, responder, ciphertext, mlkem_pub),
         "f17cf4e9572b984ee605fcc1044fbe51f47de2ac879b85224224306c95f73d40"},
        {"classical exchange", derive_classical_session_key(ss_x, ephemeral, responder),
         "6478f12797f89bb4efb28bc0849442a5de3628f9dfd3adaaf399b5ebc54d9cd1"},
        {"grant v1", key_grant::derive_kek_v1(ss_x, ephemeral, responder),
         "f927cdba73e399167ff8431234281d9dc9ff5f824919c9f79055d884756ee606"},
        {"grant v2", key_grant::derive_kek_v2(ss_x, ss_k, ephemeral, responder, ciphertext, mlkem_pub),
         "41fc4988c6b5c469402d4beb90e060cb8eb9a0f7c239ca63fea3cc5ca19a8267"},
    };
    for (const auto& c : cases) {
        // This has to stop the test before the next line, which reads the key through the result;
        // a failed result has none.
        ASSERT_TRUE(c.key) << c.name;
        EXPECT_EQ(to_hex(c.key->bytes()), c.expected) << c.name;
    }
}

// Responder of the classical suite with the RFC 7748 section 6.1 keys: Bob
// responds to Alice's public key as the ephemeral one. Expected key from the
// same independent model, over the RFC's shared secret.
TEST(KexSchedule, ClassicalResponderKnownAnswer) {
    // The schedule takes the responder's public key, but respond_classical is handed only the
    // private one. The known answer therefore also covers the public key the responder works out
    // for itself.
    const auto doc = load_vectors("x25519/rfc7748.json")["section6.1_dh"];
    const auto bob_private = to_array<32>(hex(doc["bobPrivate"]));
    const ClassicalHandshakeMsg message{std::string(kClassicalSuite), to_array<32>(hex(doc["alicePublic"]))};

    auto key = respond_classical(bob_private, message);
    ASSERT_TRUE(key) << key.error().message();
    EXPECT_EQ(to_hex(key->bytes()), "c905cb59e43c2589c16f76c7b98e65c9899713906291be4b7d3e58e70254c04c");
}

// The initiator works from the two public keys alone, the responder from its private keys and the
// message. Equal keys show that both shared secrets and the transcript inputs came out the same on
// the two sides.
TEST(Kex, HybridBothSidesAgree) {
    const Recipient r;
    auto initiation = initiate_hybrid(r.x25519.public_key, r.mlkem.encapsulation_key);
    ASSERT_TRUE(initiation) << initiation.error().message();
    EXPECT_EQ(initiation->message.algorithm, kHybridSuite);
    EXPECT_EQ(initiation->message.mlkem768_ciphertext.size(), kMlKem768CiphertextSize);

    // The encapsulation key is passed beside the private key because the hybrid schedule takes it
    // as an input. It must be the one the initiator used.
    auto key =
        respond_hybrid(r.x25519.secret_key, r.mlkem.decapsulation_key, r.mlkem.encapsulation_key, initiation->message);
    ASSERT_TRUE(key) << key.error().message();
    // Comparing inside EXPECT_TRUE keeps the key bytes out of the failure output; EXPECT_EQ would
    // print both operands.
    EXPECT_TRUE(*key == initiation->key);
    // Two sides that both handed back a default key would agree as well, so agreement alone is not
    // enough.
    EXPECT_FALSE(*key == SessionKey{});
}

TEST(Kex, ClassicalBothSidesAgree) {
    const Recipient r;
    auto initiation = initiate_classical(r.x25519.public_key);
    ASSERT_TRUE(initiation);
    EXPECT_EQ(initiation->message.algorithm, kClassicalSuite);

    auto key = respond_classical(r.x25519.secret_key, initiation->message);
    ASSERT_TRUE(key) << key.error().message();
    EXPECT_TRUE(*key == initiation->key);
}

// Both initiations go to the same recipient, so any difference has to come from randomness drawn
// in each call.
TEST(Kex, EveryInitiationIsFresh) {
    const Recipient r;
    auto first = initiate_hybrid(r.x25519.public_key, r.mlkem.encapsulation_key);
    auto second = initiate_hybrid(r.x25519.public_key, r.mlkem.encapsulation_key);
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->message.x25519_ephemeral_pub, second->message.x25519_ephemeral_pub);
    // The ciphertext needs its own check: the new ephemeral key is enough to change the session
    // key, so a repeated encapsulation would not show in the key comparison below.
    EXPECT_NE(first->message.mlkem768_ciphertext, second->message.mlkem768_ciphertext);
    EXPECT_FALSE(first->key == second->key);

    // Here the ephemeral key pair is the only fresh input. If it were reused for one recipient,
    // the shared secret and both public keys would repeat, and with them the session key.
    auto classical_first = initiate_classical(r.x25519.public_key);
    auto classical_second = initiate_classical(r.x25519.public_key);
    ASSERT_TRUE(classical_first && classical_second);
    EXPECT_NE(classical_first->message.x25519_ephemeral_pub, classical_second->message.x25519_ephemeral_pub);
    EXPECT_FALSE(classical_first->key == classical_second->key);
}

// The suite check compares bytes exactly and comes before anything else:
// even a message whose ciphertext is malformed is refused for its suite.
TEST(Kex, SuiteMismatchTexts) {
    const Recipient r;
    // One good initiation serves as the base. Each case works on a copy, so a change made for one
    // row does not reach the next.
    auto initiation = initiate_hybrid(r.x25519.public_key, r.mlkem.encapsulation_key);
    ASSERT_TRUE(initiation);
    const std::string hybrid(kHybridSuite);
    const std::string classical(kClassicalSuite);

    struct Case {
        const char* name;
        std::string algorithm;
    };
    // Each name is close to the right one in a way that trimming, ignoring case or comparing only
    // a prefix would let through. The truncated row loses the final "1" and ends in "-v".
    const std::vector<Case> cases{
        {"classical suite", classical},
        {"trailing blank", hybrid + " "},
        {"leading blank", " " + hybrid},
        {"upper case", "HYBRID-X25519-MLKEM768-HKDF-SHA256-V1"},
        {"truncated", hybrid.substr(0, hybrid.size() - 1)},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        HybridHandshakeMsg message = initiation->message;
        message.algorithm = c.algorithm;
        // Five bytes would be a ciphertext length error of kind Crypto if decapsulation were
        // reached. Getting AlgorithmMismatch instead shows that the suite is checked first.
        message.mlkem768_ciphertext.resize(5);
        auto key = respond_hybrid(r.x25519.secret_key, r.mlkem.decapsulation_key, r.mlkem.encapsulation_key, message);
        ASSERT_FALSE(key) << c.name;
        EXPECT_EQ(key.error().kind(), HybridKexError::Kind::AlgorithmMismatch) << c.name;
        // The observed name is put into the text unchanged and without quotes, so the empty case
        // reads "observed , expected" followed by the hybrid suite.
        EXPECT_EQ(key.error().message(),
                  "hybrid_kex algorithm mismatch: observed " + c.algorithm + ", expected " + hybrid)
            << c.name;
    }

    // The opposite direction: the ephemeral key is a good one, so only the suite name can be the
    // reason for the refusal. The classical responder uses the same "hybrid_kex" prefix in its
    // text.
    const ClassicalHandshakeMsg wrong{hybrid, initiation->message.x25519_ephemeral_pub};
    auto key = respond_classical(r.x25519.secret_key, wrong);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().message(), "hybrid_kex algorithm mismatch: observed " + hybrid + ", expected " + classical);
}

// Anything but the suite name changes the key without an error.
TEST(Kex, TamperingGivesADifferentKeySilently) {
    const Recipient r;
    // The second recipient supplies keys that are well formed but belong to someone else, so no
    // format or length check can catch them.
    const Recipient other;
    auto initiation = initiate_hybrid(r.x25519.public_key, r.mlkem.encapsulation_key);
    ASSERT_TRUE(initiation);

    // A row carries the inputs that vary. The ML-KEM private key is not among them: the loop uses
    // the recipient's own for every row.
    struct Case {
        const char* name;
        HybridHandshakeMsg message;
        std::array<std::uint8_t, 32> x25519_priv;
        std::vector<std::uint8_t> mlkem_pub;
    };
    const std::vector<std::uint8_t> own_mlkem_pub(r.mlkem.encapsulation_key.begin(), r.mlkem.encapsulation_key.end());
    std::vector<Case> cases;
    cases.push_back({"ephemeral key changed", initiation->message, r.x25519.secret_key, own_mlkem_pub});
    // The row holds its own copy of the message, so flipping a bit after the push leaves the
    // initiation, and the rows added later, as they were.
    cases.back().message.x25519_ephemeral_pub[0] ^= 0x01;
    cases.push_back({"ciphertext changed", initiation->message, r.x25519.secret_key, own_mlkem_pub});
    // The length stays right, and ML-KEM then rejects implicitly: decapsulating an altered
    // ciphertext gives an unrelated secret instead of an error.
    cases.back().message.mlkem768_ciphertext[500] ^= 0x80;
    // Both shared secrets are right in this row. The key differs only because the schedule takes
    // the public key, which shows that the key is bound to it.
    cases.push_back({"another ML-KEM public key",
                     initiation->message,
                     r.x25519.secret_key,
                     {other.mlkem.encapsulation_key.begin(), other.mlkem.encapsulation_key.end()}});
    cases.push_back({"another X25519 private key", initiation->message, other.x25519.secret_key, own_mlkem_pub});

    for (const auto& c : cases) {
        auto key = respond_hybrid(c.x25519_priv, r.mlkem.decapsulation_key, c.mlkem_pub, c.message);
        // The streamed text is evaluated only when the assertion fails, so error() is not called
        // on a result that holds a key.
        ASSERT_TRUE(key) << c.name << ": " << key.error().message();
        EXPECT_FALSE(*key == initiation->key) << c.name;
    }

    auto classical = initiate_classical(r.x25519.public_key);
    ASSERT_TRUE(classical);
    ClassicalHandshakeMsg changed = classical->message;
    // Byte 31 holds the top bits of the little-endian coordinate. 0x40 is bit 254, the highest
    // that X25519 uses; it ignores bit 255, so flipping 0x80 would leave the shared secret
    // unchanged.
    changed.x25519_ephemeral_pub[31] ^= 0x40;
    auto key = respond_classical(r.x25519.secret_key, changed);
    ASSERT_TRUE(key);
    EXPECT_FALSE(*key == classical->key);
}

// Faults found in the ML-KEM material come back as kind Crypto, with the inner error's text after
// the "hybrid_kex crypto: " prefix. The suite name and X25519 keys are good throughout.
TEST(Kex, MlKemLengthErrorsAreCrypto) {
    const Recipient r;
    auto initiation = initiate_hybrid(r.x25519.public_key, r.mlkem.encapsulation_key);
    ASSERT_TRUE(initiation);
    // The private key is in the 64-byte seed form. The copy is a vector so that rows can hold keys
    // of other lengths.
    const std::vector<std::uint8_t> seed(r.mlkem.decapsulation_key.begin(), r.mlkem.decapsulation_key.end());

    struct Case {
        const char* name;
        std::vector<std::uint8_t> mlkem_priv;
        std::size_t ciphertext_size;
        const char* text;
    };
    const std::vector<Case> cases{
        {"1087-byte ciphertext", seed, 1087,
         "hybrid_kex crypto: Serialization error: ML-KEM-768 ciphertext wrong length (expected 1088, got 1087)"},
        {"1089-byte ciphertext", seed, 1089,
         "hybrid_kex crypto: Serialization error: ML-KEM-768 ciphertext wrong length (expected 1088, got 1089)"},
        {"63-byte private key", std::vector<std::uint8_t>(seed.begin(), seed.end() - 1), 1088,
         "hybrid_kex crypto: Invalid private key: ML-KEM-768 privkey wrong length (expected 64, got 63)"},
        // The expanded 2400-byte form is not the seed form.
        {"expanded private key", std::vector<std::uint8_t>(2400, 7), 1088,
         "hybrid_kex crypto: Invalid private key: ML-KEM-768 privkey wrong length (expected 64, got 2400)"},
        // The private key is checked before the ciphertext.
        {"both wrong", std::vector<std::uint8_t>(65, 7), 1087,
         "hybrid_kex crypto: Invalid private key: ML-KEM-768 privkey wrong length (expected 64, got 65)"},
    };
    for (const auto& c : cases) {
        HybridHandshakeMsg message = initiation->message;
        // Starting from 1088 bytes, 1087 cuts off the last byte, 1089 appends one zero byte, and
        // 1088 leaves the ciphertext as it was.
        message.mlkem768_ciphertext.resize(c.ciphertext_size);
        auto key = respond_hybrid(r.x25519.secret_key, c.mlkem_priv, r.mlkem.encapsulation_key, message);
        ASSERT_FALSE(key) << c.name;
        EXPECT_EQ(key.error().kind(), HybridKexError::Kind::Crypto) << c.name;
        EXPECT_EQ(key.error().message(), c.text) << c.name;
    }

    // The initiator checks the recipient's key before it encapsulates to it; one byte short of
    // 1184 is enough for a refusal.
    const std::vector<std::uint8_t> short_pub(r.mlkem.encapsulation_key.begin(), r.mlkem.encapsulation_key.end() - 1);
    auto refused = initiate_hybrid(r.x25519.public_key, short_pub);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "hybrid_kex crypto: Invalid public key: ML-KEM-768 pubkey wrong length (expected 1184, got 1183)");

    // The responder's own encapsulation key, which the session key is bound
    // to, is checked as the initiator checks it: no session key comes back.
    std::vector<std::uint8_t> over_q(r.mlkem.encapsulation_key.begin(), r.mlkem.encapsulation_key.end());
    // ML-KEM packs 12-bit coefficients low bits first: byte 0 gives the low eight bits, the low
    // half of byte 1 the high four. Valid values end at 3328. The OR keeps the upper half of byte
    // 1, which belongs to the second coefficient, and the length stays 1184, so only the value
    // check can refuse this key.
    over_q[0] = 0xff;
    over_q[1] |= 0x0f;  // the first 12-bit coefficient is 4095
    const std::vector<std::pair<std::vector<std::uint8_t>, const char*>> own_pubs{
        {short_pub, "hybrid_kex crypto: Invalid public key: ML-KEM-768 pubkey wrong length (expected 1184, got 1183)"},
        {{}, "hybrid_kex crypto: Invalid public key: ML-KEM-768 pubkey wrong length (expected 1184, got 0)"},
        {over_q, "hybrid_kex crypto: Invalid public key: ML-KEM-768 pubkey invalid"},
    };
    const std::vector<std::uint8_t> seed_key(seed.begin(), seed.end());
    for (const auto& [own_pub, text] : own_pubs) {
        // The private keys and the message are the matching ones, so the public key is the only
        // thing left to refuse.
        auto key = respond_hybrid(r.x25519.secret_key, seed_key, own_pub, initiation->message);
        ASSERT_FALSE(key) << text;
        EXPECT_EQ(key.error().kind(), HybridKexError::Kind::Crypto);
        EXPECT_EQ(key.error().message(), text);
    }
}

// Same X25519 secret and transcript keys, different inputs and labels: the
// two suites never share a key.
TEST(Kex, HybridAndClassicalSchedulesDiffer) {
    const auto ss_x = filled<32>(9);
    const auto ephemeral = filled<32>(3);
    const auto responder = filled<32>(4);
    const std::vector<std::uint8_t> empty;
    // The schedule accepts an empty ciphertext and an empty public key, as the assertion below
    // requires. The length errors seen in the other tests come from the initiate and respond
    // functions.
    auto hybrid = derive_hybrid_session_key(ss_x, filled<32>(0), ephemeral, responder, empty, empty);
    auto classical = derive_classical_session_key(ss_x, ephemeral, responder);
    ASSERT_TRUE(hybrid && classical);
    EXPECT_FALSE(*hybrid == *classical);
}

// The errors are built directly, without an exchange, to fix texts that callers may show or
// compare.
TEST(Kex, ErrorTexts) {
    EXPECT_EQ(HybridKexError(kex_error::MlKemOnlyRejected{}).message(),
              "hybrid_kex: ML-KEM-only mode rejected \u2014 v1 requires X25519 fallback");
    // Formatting an error through fmt gives the same wording as message(), here with short names
    // in place of the suites.
    EXPECT_EQ(fmt::format("{}", HybridKexError(kex_error::AlgorithmMismatch{"a", "b"})),
              "hybrid_kex algorithm mismatch: observed a, expected b");
}

TEST(SecretBytes, MovedFromIsWipedAndComparesByContent) {
    SessionKey key(filled<32>(0xab));
    // The move has to clear its source as well as fill the target; otherwise a second copy of the
    // secret would remain in memory.
    SessionKey moved(std::move(key));
    EXPECT_TRUE(key == SessionKey{});  // NOLINT(bugprone-use-after-move): the wipe is what is tested
    // The right-hand key is built separately from the same bytes, so equality rests on content and
    // not on identity. The next line changes the fill byte to show that different content is told
    // apart.
    EXPECT_TRUE(moved == SessionKey(filled<32>(0xab)));
    EXPECT_FALSE(moved == SessionKey(filled<32>(0xac)));
}

}  // namespace kex_test
}  // namespace crypto::hybrid_kex
