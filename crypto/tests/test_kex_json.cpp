// The key exchange over text: the handshake records' reading rules, the
// written forms, and the four operations with their checks, order and texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "common/encoding.hpp"
#include "common/json.hpp"
#include "crypto/kex_json.hpp"
#include "kex_test_support.hpp"

namespace crypto::hybrid_kex {
namespace kex_json_test {

using crypto::testing::b64;
using crypto::testing::decoder_message;
using crypto::testing::expect_failures;
using crypto::testing::kFailed;
using crypto::testing::kInvalidInput;
using crypto::testing::member;
using crypto::testing::parsed;
using crypto::testing::without_position;

using Recipient = crypto::testing::KexRecipient;

// ---- Records -------------------------------------------------------------------

TEST(KexRecords, HandshakeReadsInAnyOrderAndSkipsUnknownMembers) {
    // The members stand in reverse order with blanks around the object. "extra" is skipped with
    // everything nested in it, and so is session_key_b64, which is no field of this record; that
    // is what lets a whole initiation result be read as a message.
    const auto read = common::json::from_text<HybridHandshakeMsgB64>(
        R"( {"session_key_b64":"c2VjcmV0","mlkem768_ciphertext_b64":"Y3Q=","extra":{"a":[1,{"b":null}]},)"
        R"("x25519_ephemeral_pub_b64":"ZQ==","algorithm":"any suite"} )");
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(read->algorithm, "any suite");  // the reader leaves the suite to the responder
    EXPECT_EQ(read->x25519_ephemeral_pub_b64, "ZQ==");
    EXPECT_EQ(read->mlkem768_ciphertext_b64, "Y3Q=");

    // The array form has no names, so position decides: suite, ephemeral key, ciphertext.
    const auto array = common::json::from_text<HybridHandshakeMsgB64>(R"(["s","ZQ==","Y3Q="])");
    ASSERT_TRUE(array) << array.error().to_string();
    EXPECT_EQ(array->algorithm, "s");
    EXPECT_EQ(array->mlkem768_ciphertext_b64, "Y3Q=");

    // The ciphertext is an unknown member to the classical record and is skipped. A hybrid message
    // can thus be read as a classical one, and it is left to the responder's suite check to refuse
    // it.
    const auto classical = common::json::from_text<ClassicalHandshakeMsgB64>(
        R"({"algorithm":"a","x25519_ephemeral_pub_b64":"ZQ==","mlkem768_ciphertext_b64":"Y3Q="})");
    ASSERT_TRUE(classical);
    EXPECT_EQ(classical->x25519_ephemeral_pub_b64, "ZQ==");
}

TEST(KexRecords, HandshakeRefusals) {
    struct Case {
        const char* json;
        const char* message;
    };
    // When several fields are missing, the first in declaration order is named: the second row
    // lacks two and reports `algorithm`. A repeated known field is an error although unknown ones
    // are skipped, and an array may not have extra elements, since the fourth one counts as
    // trailing characters.
    const std::vector<Case> cases{
        {R"({"algorithm":"a","x25519_ephemeral_pub_b64":"ZQ=="})", "missing field `mlkem768_ciphertext_b64`"},
        {R"({"mlkem768_ciphertext_b64":"Y3Q="})", "missing field `algorithm`"},
        {R"({"algorithm":"a","algorithm":"b","x25519_ephemeral_pub_b64":"ZQ==","mlkem768_ciphertext_b64":"Y3Q="})",
         "duplicate field `algorithm`"},
        {R"({"algorithm":null,"x25519_ephemeral_pub_b64":"ZQ==","mlkem768_ciphertext_b64":"Y3Q="})",
         "invalid type: null, expected a string"},
        {R"({"algorithm":"a","x25519_ephemeral_pub_b64":[1],"mlkem768_ciphertext_b64":"Y3Q="})",
         "invalid type: sequence, expected a string"},
        {R"(["a","ZQ=="])", "invalid length 2, expected struct HybridHandshakeMsgB64 with 3 elements"},
        {R"(["a","ZQ==","Y3Q=","extra"])", "trailing characters"},
        {R"({"algorithm":"a","x25519_ephemeral_pub_b64":"ZQ==","mlkem768_ciphertext_b64":"Y3Q="} x)",
         "trailing characters"},
        {R"("text")", "invalid type: string \"text\", expected struct HybridHandshakeMsgB64"},
    };
    for (const auto& c : cases) {
        const auto read = common::json::from_text<HybridHandshakeMsgB64>(c.json);
        ASSERT_FALSE(read) << c.json;
        // The expected texts give no place in the input, so the position is taken off the reader's
        // message before comparing.
        EXPECT_EQ(without_position(read.error().to_string()), c.message) << c.json;
    }

    // The classical record has two fields, so the count in the text differs from the hybrid one.
    const auto short_classical = common::json::from_text<ClassicalHandshakeMsgB64>(R"(["a"])");
    ASSERT_FALSE(short_classical);
    EXPECT_EQ(without_position(short_classical.error().to_string()),
              "invalid length 1, expected struct ClassicalHandshakeMsgB64 with 2 elements");
}

// The whole text is compared, so member names, their order and the absence of blanks are all
// fixed. The initiation records are flat: the message fields come first, then the session key.
TEST(KexRecords, WrittenCompactInDeclarationOrder) {
    EXPECT_EQ(
        common::json::to_text(HybridKexInitiationB64{"h", "e", "c", "k"}),
        R"({"algorithm":"h","x25519_ephemeral_pub_b64":"e","mlkem768_ciphertext_b64":"c","session_key_b64":"k"})");
    EXPECT_EQ(common::json::to_text(ClassicalKexInitiationB64{"c", "e", "k"}),
              R"({"algorithm":"c","x25519_ephemeral_pub_b64":"e","session_key_b64":"k"})");
    EXPECT_EQ(common::json::to_text(SessionKeyB64{"k"}), R"({"session_key_b64":"k"})");
    // The handshake record has no session key member. It is the form that carries only what the
    // responder needs.
    EXPECT_EQ(common::json::to_text(ClassicalHandshakeMsgB64{"c", "e"}),
              R"({"algorithm":"c","x25519_ephemeral_pub_b64":"e"})");
}

// Converting to text and back must give the same message, or the two sides would derive different
// keys from it.
TEST(KexRecords, BinaryMessagesThroughBase64) {
    const Recipient r;
    auto initiation = initiate_hybrid(r.x25519.public_key, r.mlkem.encapsulation_key);
    ASSERT_TRUE(initiation);
    const HybridHandshakeMsgB64 text = to_b64(initiation->message);
    // Padded base64 writes four characters for every started group of three bytes: 32 bytes make
    // 11 groups and 44 characters, 1088 bytes make 363 groups and 1452.
    EXPECT_EQ(text.x25519_ephemeral_pub_b64.size(), 44u);
    EXPECT_EQ(text.mlkem768_ciphertext_b64.size(), 1452u);
    // Decoding can fail, so this direction returns a result that has to be checked; encoding
    // returns the record itself.
    auto back = from_b64(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->algorithm, initiation->message.algorithm);
    EXPECT_EQ(back->x25519_ephemeral_pub, initiation->message.x25519_ephemeral_pub);
    EXPECT_EQ(back->mlkem768_ciphertext, initiation->message.mlkem768_ciphertext);
}

// ---- Operations ----------------------------------------------------------------

TEST(KexOperations, BothSuitesAgreeThroughText) {
    // The recipient offers its keys in binary and as base64 text; the operations here take the
    // text forms.
    const Recipient r;
    auto hybrid = initiate_hybrid_kex_b64(r.x25519_pub, r.mlkem_pub);
    ASSERT_TRUE(hybrid) << hybrid.error().message();
    // rfind with start position 0 can match only at the very beginning, so this tests for a
    // prefix. The value of the ephemeral key is random and is left out.
    EXPECT_EQ(hybrid->rfind(R"({"algorithm":"hybrid-x25519-mlkem768-hkdf-sha256-v1","x25519_ephemeral_pub_b64":")", 0),
              0u)
        << *hybrid;
    // 44 characters are the padded base64 form of a 32-byte key.
    EXPECT_EQ(member(*hybrid, "session_key_b64").size(), 44u);
    // The whole result object is accepted as the handshake message.
    auto responded = respond_hybrid_kex_b64(r.x25519_priv, r.mlkem_priv, r.mlkem_pub, *hybrid);
    ASSERT_TRUE(responded) << responded.error().message();
    // The complete output is compared, so the responder's result must hold the session key and
    // nothing else.
    EXPECT_EQ(*responded, R"({"session_key_b64":")" + member(*hybrid, "session_key_b64") + "\"}");

    auto classical = initiate_classical_kex_b64(r.x25519_pub);
    ASSERT_TRUE(classical) << classical.error().message();
    EXPECT_EQ(classical->rfind(R"({"algorithm":"classical-x25519-hkdf-sha256-v1","x25519_ephemeral_pub_b64":")", 0),
              0u);
    // Array form: the suite, then the base64 texts.
    const std::string array =
        R"([")" + member(*classical, "algorithm") + R"(",")" + member(*classical, "x25519_ephemeral_pub_b64") + R"("])";
    // The array is put together from the suite and the ephemeral key only, so the responder has to
    // derive the session key by itself.
    auto classical_responded = respond_classical_kex_b64(r.x25519_priv, array);
    ASSERT_TRUE(classical_responded) << classical_responded.error().message();
    EXPECT_EQ(member(*classical_responded, "session_key_b64"), member(*classical, "session_key_b64"));
}

// Another valid ML-KEM key is only known to be wrong by the key it gives;
// something that is no ML-KEM-768 key at all is refused.
TEST(KexOperations, WrongMlKemPublicKeyGivesAnotherKeyWithoutError) {
    const Recipient r;
    const Recipient other;
    auto hybrid = initiate_hybrid_kex_b64(r.x25519_pub, r.mlkem_pub);
    ASSERT_TRUE(hybrid);
    // The private key and the message still belong together, so decapsulation gives the right
    // secret; only the public key that enters the schedule is foreign.
    auto responded = respond_hybrid_kex_b64(r.x25519_priv, r.mlkem_priv, other.mlkem_pub, *hybrid);
    ASSERT_TRUE(responded) << responded.error().message();
    EXPECT_NE(member(*responded, "session_key_b64"), member(*hybrid, "session_key_b64"));
    // The two texts fail at different checks. The empty one decodes to no bytes and has the wrong
    // length. 1184 bytes of 0xff have the right length, but every 12-bit coefficient is 4095,
    // above the largest valid value of 3328.
    for (const auto& [pub, text] : std::vector<std::pair<std::string, std::string>>{
             {std::string(), "ML-KEM-768 pubkey wrong length (expected 1184, got 0)"},
             {b64(std::vector<std::uint8_t>(1184, 0xff)), "ML-KEM-768 pubkey invalid"}}) {
        auto refused = respond_hybrid_kex_b64(r.x25519_priv, r.mlkem_priv, pub, *hybrid);
        ASSERT_FALSE(refused) << text;
        // Only the inner part of the message is looked for; the operation puts its own prefixes in
        // front.
        EXPECT_NE(refused.error().message().find(text), std::string::npos) << refused.error().message();
    }
}

// Each operation's checks in order; the first failure is the one reported.
TEST(KexOperations, FailuresTextsAndOrder) {
    const Recipient r;
    // Real initiations supply the good parts, so a row can break just the part it is about.
    auto hybrid_text = initiate_hybrid_kex_b64(r.x25519_pub, r.mlkem_pub);
    auto classical_text = initiate_classical_kex_b64(r.x25519_pub);
    ASSERT_TRUE(hybrid_text && classical_text);
    const std::string algorithm(kHybridSuite);
    const std::string ephemeral = member(*hybrid_text, "x25519_ephemeral_pub_b64");
    const std::string ciphertext = member(*hybrid_text, "mlkem768_ciphertext_b64");
    // The arguments are put into the JSON without escaping, so they must hold no quotes or
    // backslashes. Base64 texts and suite names meet that.
    const auto hybrid_msg = [&](const std::string& alg, const std::string& e, const std::string& ct) {
        return R"({"algorithm":")" + alg + R"(","x25519_ephemeral_pub_b64":")" + e +
               R"(","mlkem768_ciphertext_b64":")" + ct + R"("})";
    };
    // One byte below and one above the required 32. Both are proper base64, so they get past
    // decoding and fail on length.
    const std::string key31 = b64(std::vector<std::uint8_t>(31, 1));
    const std::string key33 = b64(std::vector<std::uint8_t>(33, 1));
    // A 32-byte key takes 44 characters, the last of them "=". Keeping 43 drops just the padding,
    // which the decoder insists on.
    const std::string unpadded = r.x25519_pub.substr(0, 43);
    // Three bytes of 0xfb split into the 6-bit values 62, 63, 47 and 59, written "+/v7". Replacing
    // "+" by "-" gives a character that the standard alphabet lacks.
    std::string url_safe = b64(std::vector<std::uint8_t>(32, 0xfb));  // "+" in standard form
    std::replace(url_safe.begin(), url_safe.end(), '+', '-');
    // One byte short, but proper base64: it passes the decoding step and can fail only in the
    // exchange itself.
    const std::string ct1087 = b64(std::vector<std::uint8_t>(1087, 1));
    const std::string classical_suite(kClassicalSuite);

    // Each call is wrapped in a lambda so that it runs when its row is checked. Undecodable text,
    // a wrong X25519 length and unreadable JSON give kInvalidInput and name the input; errors from
    // the binary exchange give kFailed behind an operation prefix. Several rows are wrong in more
    // than one place, and the text expected shows which check runs first.
    expect_failures({
        {"initiate: 31-byte key", [&] { return initiate_hybrid_kex_b64(key31, r.mlkem_pub); }, kInvalidInput,
         "recipient_x25519_pub_b64: X25519 key MUST be 32 bytes (got 31)"},
        {"initiate: unpadded key before a bad ML-KEM key", [&] { return initiate_hybrid_kex_b64(unpadded, "*"); },
         kInvalidInput, "recipient_x25519_pub_b64: base64 decode failed: " + decoder_message(unpadded)},
        {"initiate: URL-safe key", [&] { return initiate_classical_kex_b64(url_safe); }, kInvalidInput,
         "recipient_x25519_pub_b64: base64 decode failed: " + decoder_message(url_safe)},
        {"initiate: undecodable ML-KEM key", [&] { return initiate_hybrid_kex_b64(r.x25519_pub, "a b="); },
         kInvalidInput, "recipient_mlkem768_pub_b64: base64 decode failed: " + decoder_message("a b=")},
        {"initiate: empty ML-KEM key", [&] { return initiate_hybrid_kex_b64(r.x25519_pub, ""); }, kFailed,
         "hybrid_kex initiate failed: hybrid_kex crypto: Invalid public key: ML-KEM-768 pubkey wrong length "
         "(expected 1184, got 0)"},
        {"respond: 31-byte private key before everything",
         [&] { return respond_hybrid_kex_b64(key31, "*", "*", "not json"); }, kInvalidInput,
         "recipient_x25519_priv_b64: X25519 key MUST be 32 bytes (got 31)"},
        {"respond: ML-KEM private key before public key",
         [&] { return respond_hybrid_kex_b64(r.x25519_priv, "*", "*", "not json"); }, kInvalidInput,
         "recipient_mlkem768_priv_b64: base64 decode failed: " + decoder_message("*")},
        {"respond: ML-KEM public key before the message",
         [&] { return respond_hybrid_kex_b64(r.x25519_priv, r.mlkem_priv, "*", "not json"); }, kInvalidInput,
         "recipient_mlkem768_pub_b64: base64 decode failed: " + decoder_message("*")},
        {"respond: classical message to the hybrid responder",
         [&] { return respond_hybrid_kex_b64(r.x25519_priv, r.mlkem_priv, r.mlkem_pub, *classical_text); },
         kInvalidInput, "handshake_msg_json parse failed: missing field `mlkem768_ciphertext_b64`"},
        {"respond: missing ciphertext before any key material",
         [&] {
             // The suite is unknown and the ephemeral key cannot be decoded either, but the record
             // is read as a whole before its fields are used, so the missing field is reported.
             return respond_hybrid_kex_b64(r.x25519_priv, r.mlkem_priv, r.mlkem_pub,
                                           R"({"algorithm":"x","x25519_ephemeral_pub_b64":"*"})");
         },
         kInvalidInput, "handshake_msg_json parse failed: missing field `mlkem768_ciphertext_b64`"},
        {"respond: 33-byte ephemeral key before the ciphertext",
         [&] { return respond_hybrid_kex_b64(r.x25519_priv, r.mlkem_priv, r.mlkem_pub, hybrid_msg("x", key33, "*")); },
         kInvalidInput, "x25519_ephemeral_pub_b64: X25519 key MUST be 32 bytes (got 33)"},
        {"respond: unpadded ephemeral key",
         [&] {
             // The suite and the ciphertext are good, so only the lost padding can cause the
             // failure.
             return respond_hybrid_kex_b64(r.x25519_priv, r.mlkem_priv, r.mlkem_pub,
                                           hybrid_msg(algorithm, ephemeral.substr(0, 43), ciphertext));
         },
         kInvalidInput, "x25519_ephemeral_pub_b64: base64 decode failed: " + decoder_message(ephemeral.substr(0, 43))},
        {"respond: undecodable ciphertext before the suite check",
         [&] {
             // The suite "x" is wrong too. Both binary fields are decoded before the responder is
             // called, and the suite check is made there, so the decoding error comes first.
             return respond_hybrid_kex_b64(r.x25519_priv, r.mlkem_priv, r.mlkem_pub, hybrid_msg("x", ephemeral, "*"));
         },
         kInvalidInput, "mlkem768_ciphertext_b64: base64 decode failed: " + decoder_message("*")},
        {"respond: classical suite name in a hybrid message",
         [&] {
             // The ciphertext is also one byte short, but the suite is compared before any length,
             // so only the mismatch is reported.
             return respond_hybrid_kex_b64(r.x25519_priv, r.mlkem_priv, r.mlkem_pub,
                                           hybrid_msg(classical_suite, ephemeral, ct1087));
         },
         kFailed,
         "hybrid_kex respond failed: hybrid_kex algorithm mismatch: observed " + classical_suite + ", expected " +
             algorithm},
        {"respond: 1087-byte ciphertext decodes, then fails the size check",
         [&] {
             // The same short ciphertext under the right suite now gets as far as the length
             // check.
             return respond_hybrid_kex_b64(r.x25519_priv, r.mlkem_priv, r.mlkem_pub,
                                           hybrid_msg(algorithm, ephemeral, ct1087));
         },
         kFailed,
         "hybrid_kex respond failed: hybrid_kex crypto: Serialization error: ML-KEM-768 ciphertext wrong length "
         "(expected 1088, got 1087)"},
        {"respond: expanded ML-KEM private key",
         [&] {
             // ML-KEM key lengths are left to the exchange, so this gives kFailed, while an X25519
             // key of the wrong length is stopped earlier with kInvalidInput.
             return respond_hybrid_kex_b64(r.x25519_priv, b64(std::vector<std::uint8_t>(2400, 3)), r.mlkem_pub,
                                           *hybrid_text);
         },
         kFailed,
         "hybrid_kex respond failed: hybrid_kex crypto: Invalid private key: ML-KEM-768 privkey wrong length "
         "(expected 64, got 2400)"},
        {"respond classical: hybrid result is read, then refused by suite",
         [&] { return respond_classical_kex_b64(r.x25519_priv, *hybrid_text); }, kFailed,
         "classical_kex respond failed: hybrid_kex algorithm mismatch: observed " + algorithm + ", expected " +
             classical_suite},
        {"respond classical: upper-case suite",
         [&] {
             // The ephemeral key is taken from the hybrid message and is well formed, so the
             // letter case of the suite is the only fault. The text repeats the name as it was
             // received.
             return respond_classical_kex_b64(
                 r.x25519_priv,
                 R"({"algorithm":"CLASSICAL-X25519-HKDF-SHA256-V1","x25519_ephemeral_pub_b64":")" + ephemeral + "\"}");
         },
         kFailed,
         "classical_kex respond failed: hybrid_kex algorithm mismatch: observed CLASSICAL-X25519-HKDF-SHA256-V1, "
         "expected " +
             classical_suite},
        {"respond classical: not JSON", [&] { return respond_classical_kex_b64(r.x25519_priv, "{"); }, kInvalidInput,
         "handshake_msg_json parse failed: EOF while parsing an object"},
    });
}

}  // namespace kex_json_test
}  // namespace crypto::hybrid_kex
